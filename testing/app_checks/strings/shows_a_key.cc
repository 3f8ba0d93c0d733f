// Offence: a key the table below has no text for, which the screen would show as is.
const char* Title() { return NSLocalizedString("STRING_NOT_IN_THE_TABLE", ""); }
const char* Other() { return NSLocalizedString("STRING_IN_THE_TABLE", ""); }
