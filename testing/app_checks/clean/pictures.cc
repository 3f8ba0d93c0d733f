// Not offences: names with their picture in art/ (one with its extension, two in a choice),
// a name built from a format, a name in a comment (imageNamed("in_a_comment")) and a
// literal after the call's statement on the same line.
UIImagePtr Plain() { return UIImage::imageNamed("painted"); }
UIImagePtr Extended() { return UIImage::imageNamed("with_extension.png"); }
UIImagePtr Chosen(bool tall) { return UIImage::imageNamed(tall ? "tall" : "painted"); }
UIImagePtr Frame(int i) { return UIImage::imageNamed(Format("frame_%d.png", i)); }
UIImagePtr Logged() { auto i = UIImage::imageNamed("painted"); Log("not a picture"); return i; }
