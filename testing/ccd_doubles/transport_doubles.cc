// Recording doubles of the tunnel transport's and the storage-service interface's entry
// points that the daemon core calls, for the core's order tests. The real modules are
// `Ts2Alt` (the tunnel front and the ext service) and `vssi`.
#include "ccd_doubles.h"
#include "ts_client.h"
#include "ts_ext_client.h"
#include "vssi_wrap.h"

using ccd_doubles::Call;

int vssi_wrap_start(uint64_t deviceId) {
    ccd_doubles::RecordVssiDeviceId(deviceId);
    return Call("vssi_wrap_start");
}
void vssi_wrap_stop() { Call("vssi_wrap_stop"); }
int TS_GetListenPort(uint16_t* port) {
    if (port != nullptr) *port = 0;
    return Call("TS_GetListenPort");
}
int TSExtGetPort(uint16_t* port) {
    if (port != nullptr) *port = 0;
    return Call("TSExtGetPort");
}
