// Not an offence: a test may name a picture the app never paints.
UIImagePtr Missing() { return UIImage::imageNamed("only_in_a_test"); }
