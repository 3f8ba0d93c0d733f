// Recording doubles of the statistics manager, for the daemon core's order tests. The
// real manager is the library `ccd_stat_mgr`; a binary links either that or these.
#include "StatMgr.hpp"
#include "ccd_doubles.h"

using ccd_doubles::Call;

int StatMgr_Start(uint64_t) { return Call("StatMgr_Start"); }
int StatMgr_Stop() { return Call("StatMgr_Stop"); }
int StatMgr_NotifyConnectionChange() { return Call("StatMgr_NotifyConnectionChange"); }
int StatMgr_AddEventBegin(const std::string&, const std::string&) { return Call("StatMgr_AddEventBegin"); }
int StatMgr_AddEventEnd(const std::string&, const std::string&) { return Call("StatMgr_AddEventEnd"); }
