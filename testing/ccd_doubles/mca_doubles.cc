// Recording double of the media catalog's close, for the daemon core's tests of stop
// orders. The real catalog is the library `ccd_mca`; a binary links either that or this.
#include "ccd_doubles.h"
#include "mca.hpp"

void MCALogout() { ccd_doubles::Call("MCALogout"); }
