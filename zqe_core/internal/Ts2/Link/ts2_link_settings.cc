#include "ts2_link_settings.h"

#include <atomic>
#include <mutex>

#include "ts2_error.h"
#include "ts2_packet.h"

namespace Ts2::Link {

namespace {
std::mutex g_mutex;
Settings g_settings;
std::atomic<KeepAliveClock*> g_keepAliveClock{nullptr};
}  // namespace

Settings CurrentSettings() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_settings;
}

void SetSettingsForTest(const Settings* settings) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_settings = settings != nullptr ? *settings : Settings{};
}

void SetKeepAliveClockForTest(KeepAliveClock* clock) { g_keepAliveClock = clock; }

VPLTime_t KeepAliveNow() {
    KeepAliveClock* clock = g_keepAliveClock.load();
    return clock != nullptr ? clock->Now() : VPLTime_GetMonotonicTime();
}

int RecvProtocolOnKeepAliveClock(VPLSocket__t socket, uint16_t* protocol, VPLTime_t timeout) {
    // On the monotonic clock the receive's own wait is the time-out; a test's clock
    // bounds the wait in its own time first, after which the bytes are there to read.
    if (KeepAliveClock* clock = g_keepAliveClock.load(); clock != nullptr) {
        if (const int rc = clock->WaitReadable(socket, timeout); rc != 0) return rc;
    }
    return RecvProtocol(socket, protocol, timeout);
}

}  // namespace Ts2::Link
