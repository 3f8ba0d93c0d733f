// Not offences: names with their picture in art/ given to the app's image calls, wrapped
// over lines; a ".png" name in a table; a literal that is no picture ("delete" as a
// command) outside any image call; a literal holding "//" before a call; names of
// pictures in comments (barButton("in_a_comment"), "missing.png").
void Bar() { auto menu = barButton("painted"); }
void Slices() {
    QXThreeSlice_Draw(rect, "painted",
                      "tall", "with_extension.png", 15, 15);
}
constexpr const char* kIcons[] = {"with_extension.png", "tall.png"};
std::string Command() { return jsonObjectOf({{"command", "delete"}}); }
void Linked() { open("https://example.invalid/page"); auto i = UIImage::imageNamed("painted"); }
/* A block comment: setOuterImage("not_painted", "missing.png"). */
