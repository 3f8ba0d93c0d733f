// Not offences: keys with a text in the table, a key named only in a comment
// ("STRING_IN_A_COMMENT" has no text) and a prefix that a key is built from.
const char* Title() { return NSLocalizedString("STRING_WITH_A_TEXT", ""); }
const char* Signed() { return NSLocalizedStringFromTable("STRING_SIGNED_IN", "SignIn", ""); }
std::string Built(bool many) { return std::string("STRING_COUNT_") + (many ? "PHOTOS" : "PHOTO"); }
