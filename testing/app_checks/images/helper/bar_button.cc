// Offence: a bar button's picture, named to the list's helper that hands it on to
// imageNamed, has no picture in art/: the button is a blank spot that still takes taps.
void SetupMenu() { _menuButton = barButton("not_painted"); }
