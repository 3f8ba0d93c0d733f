// The waits and time-outs of the link layer (end points, connection helpers, listeners),
// in one record so tests can shorten them. The defaults are the transport's own. And the
// clock of the end points' keep-alive, which a test may drive itself.
//
// Thread safety: Settings() and KeepAliveNow() may be called from any thread;
// SetSettingsForTest and SetKeepAliveClockForTest only while no object of the link layer
// runs.
#ifndef ZQE_TS2_LINK_SETTINGS_H
#define ZQE_TS2_LINK_SETTINGS_H

#include <cstdint>

#include "vpl_socket.h"
#include "vpl_time.h"

namespace Ts2::Link {

constexpr VPLTime_t kSecond = 1000000;

struct Settings {
    // End point.
    VPLTime_t negotiationWait = 30 * kSecond;   // Start's wait for the negotiation
    VPLTime_t sendTimeout = 30 * kSecond;       // every send on a link
    VPLTime_t recvTimeout = 30 * kSecond;       // the rest of a packet or LCP message
    VPLTime_t protocolWait = 30 * kSecond;      // next protocol field; an Echo request after it
    VPLTime_t echoWait = 10 * kSecond;          // next protocol field while an Echo is unanswered
    VPLTime_t noIncomingLimit = 35 * kSecond;   // silence that ends a link
    VPLTime_t idleSecond = kSecond;             // the unit of the configured idle limits
    // Direct links.
    VPLTime_t connectPrivate = 4 * kSecond;     // connect to a private address
    VPLTime_t connectOther = 5 * kSecond;       // connect to any other address
    VPLTime_t loginWait = 10 * kSecond;         // device login on a direct or p2p socket
    // Relay and peer-to-peer links.
    VPLTime_t externalAddrWait = 10 * kSecond;  // the relay's report of this device's address
    VPLTime_t relayedConnWait = 30 * kSecond;   // the relayed connection (connecting side)
    VPLTime_t p2pWait = 30 * kSecond;           // the simultaneous connect
    VPLTime_t incomingRequestWait = 10 * kSecond;
    VPLTime_t incomingLoginWait = 30 * kSecond;
    // The relay servers' TCP port (0: the relay client's default).
    uint16_t relayPort = 0;
};

// A copy of the settings in force.
Settings CurrentSettings();
// Replaces them (null: the defaults).
void SetSettingsForTest(const Settings* settings);

// A clock a test drives in place of the monotonic one for an end point's keep-alive: the
// times it keeps of the last traffic, and the wait for the peer's next protocol field
// whose time-out sends an Echo request or ends the link. With it a test states the
// timeline in the link's own time however late a loaded machine runs the worker.
class KeepAliveClock {
public:
    virtual ~KeepAliveClock() = default;
    virtual VPLTime_t Now() = 0;
    // Waits until `socket` is readable (bytes, end of stream or an error) or `timeout` has
    // passed on this clock: 0 or TS_ERR_TIMEOUT.
    virtual int WaitReadable(VPLSocket__t socket, VPLTime_t timeout) = 0;
};

// Installs `clock` (null: the monotonic clock again); the caller keeps it alive while
// any end point runs.
void SetKeepAliveClockForTest(KeepAliveClock* clock);
// Now on the keep-alive clock: the monotonic time unless a test installed its own.
VPLTime_t KeepAliveNow();
// Reads the next 2-byte protocol field within `timeout` on the keep-alive clock, as
// RecvProtocol does (TS_ERR_TIMEOUT when none came).
int RecvProtocolOnKeepAliveClock(VPLSocket__t socket, uint16_t* protocol, VPLTime_t timeout);

}  // namespace Ts2::Link

#endif
