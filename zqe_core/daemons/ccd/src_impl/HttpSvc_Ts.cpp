/*
 * Keeps one process-wide pointer to a table of tunnel operations, read through Ts_GetOps and
 * swapped through Ts_SetOps. Until another table is set, stubs answer: initialisation succeeds,
 * while opening, reading, writing or closing a tunnel fails with a message.
 */
#include "HttpSvc_Ts.hpp"

#include <atomic>

#include "log.h"
#include "ts2_error.h"

namespace HttpSvc {
namespace {

void noEnable(int32_t) {}
int noInit(uint64_t, uint64_t, uint32_t, TsRouteInfoCallback, VPLTime_t, VPLTime_t, VPLTime_t, int32_t,
           Ts2::LocalInfo*, std::string&) {
    LOG_INFO("No tunnel stack is built in; relays to other devices are refused");
    return 0;
}
void noShutdown() {}
int noExtInit(std::string&) { return 0; }
int noOpen(const TsOpenParms&, TsHandle&, std::string& msg) {
    msg = "tunnel transport not initialised";
    return TS_ERR_NOT_INIT;
}
int noRead(TsHandle, char*, size_t&, std::string& msg) {
    msg = "no such tunnel";
    return TS_ERR_NO_HANDLE;
}
int noWrite(TsHandle, const char*, size_t, std::string& msg) {
    msg = "no such tunnel";
    return TS_ERR_NO_HANDLE;
}
int noClose(TsHandle, std::string& msg) {
    msg = "no such tunnel";
    return TS_ERR_INVALID;
}
void noRemove(uint64_t) {}
void noUpdate(uint64_t, uint64_t) {}
void noRefresh(uint64_t, bool) {}

// Filled by position, so the order must match the members of TsOps; noShutdown serves two slots.
const TsOps kDefault = {noEnable, noInit, noShutdown, noExtInit, noShutdown, noOpen,
                        noRead,   noWrite, noClose,   noRemove,  noUpdate,   noRefresh};

std::atomic<const TsOps*> installed{&kDefault};

}  // namespace

const TsOps& Ts_GetOps() { return *installed.load(); }

// Stores the pointer without a copy, so the table must outlive its use; null brings the stubs
// back.
void Ts_SetOps(const TsOps* ops) { installed.store(ops != nullptr ? ops : &kDefault); }

}  // namespace HttpSvc
