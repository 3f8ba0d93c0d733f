// A text of the app by its key, from the main bundle's default string table: what every
// screen, alert and menu shows. The platform's NSLocalizedString with the translator's
// comment left out (the app never passes one); one helper for the whole app, where every
// file used to keep its own copy under a name of its own.
#ifndef ZQE_APP_BASE_QXLOCALIZED_H
#define ZQE_APP_BASE_QXLOCALIZED_H

#include <string>

#include "foundation/NSBundle.h"

// The key's text, or the key itself when no table has it.
inline std::string QXLocalized(const std::string& key) { return NSLocalizedString(key, ""); }

#endif
