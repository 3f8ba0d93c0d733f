// Offence: the second of two names has no picture in art/, so that screen shows a blank.
UIImagePtr Background(bool tall) { return UIImage::imageNamed(tall ? "painted" : "not_painted"); }
