// Offence: a private header named like one of Qt's.
#include "QXPrivateHelper.h"
