// Offence: a table of tab icons names a picture that is not in art/ (a literal ending in
// ".png", wherever it stands).
struct TabInfo {
    const char* icon;
    const char* pressIcon;
};
constexpr TabInfo kTabs[] = {{"painted.png", "not_painted.png"}};
