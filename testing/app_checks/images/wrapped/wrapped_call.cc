// Offence: a call wrapped over two lines, the missing name on the second.
UIImagePtr Placeholder(bool tablet) {
    return UIImage::imageNamed(tablet ? "painted"
                                      : "not_painted");
}
