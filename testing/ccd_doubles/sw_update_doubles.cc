// Recording doubles of the software-update module's start and stop, for the daemon
// core's tests of start and stop orders. The real module is the library `ccd_sw_update`;
// a binary links either that or these.
#include "ccd_doubles.h"
#include "sw_update.hpp"

int SWUpdate_Init() { return ccd_doubles::Call("SWUpdate_Init"); }
int SWUpdate_Quit() { return ccd_doubles::Call("SWUpdate_Quit"); }
