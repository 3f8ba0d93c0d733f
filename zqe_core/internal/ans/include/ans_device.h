// The device client of the cloud's notification service.
//
// One client keeps one long-lived TCP connection from this device to the notification
// server, over which the server pushes notifications and device states, and this device
// subscribes to other devices' states and asks for wake-ups. Every packet is signed with
// the session key (SHA-1 over key and packet); some fields are AES-128-CBC encrypted with
// the key's first 16 bytes. A second, UDP path carries timed pings that prove the route
// to the server still works (the keep-alive); when they go unanswered the client drops
// the connection and reconnects with back-off.
//
// A client is a handle made by ans_open and ended by ans_close. It runs two threads of
// its own: the device thread (connects, logs in, reads and dispatches packets,
// reconnects) and the keep-alive thread. It reports through the callback table given at
// open; callbacks run on the device thread (one exception is noted) with no lock of the
// client held, and may call the functions below on the same client, except the waiting
// form of ans_close.
//
// Handles: every function checks that its handle names a live client (a registry of open
// clients plus a validity marker), so a call with a closed or never-opened handle is
// logged and refused instead of touching freed memory. The owner still keeps its handle
// under its own lock and clears it before an asynchronous close, so that none of its
// threads keeps using a handle it has given up.
//
// Results follow the module's convention: 1 for done or accepted, 0 for refused.
//
// Every log line of the module starts with the UTC time and "ans:"; secrets (session
// key, login blob) never reach a log line.
#ifndef ZQE_ANS_DEVICE_H
#define ZQE_ANS_DEVICE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vpl_th.h"
#include "vpl_time.h"

// The client handle; its layout is private to the module.
struct ans_client_t;

namespace ans {

// Packet types of the notification service.
enum PacketType : uint16_t {
    Send_state_list = 1,
    Send_unicast = 6,
    Send_multicast = 7,
    Send_response = 9,
    Send_timed_ping = 12,
    Send_login_blob = 26,
    Send_challenge = 27,
    Send_subscriptions = 33,
    Request_wakeup = 34,
    Send_ping = 35,
    Set_device_compat = 36,
    Set_device_params = 37,
    Query_device_list = 39,
    Send_state_compat = 42,
    Send_device_update = 43,
    Send_sleep_setup = 53,
    Request_sleep_setup = 54,
    Reject_credentials = 57,
    Set_login_version = 62,
    Set_param_version = 63,
    Send_device_shutdown = 67,
};

// Device states carried in state lists and updates.
enum DeviceState : uint8_t {
    DEVICE_ONLINE = 1,
    DEVICE_SLEEPING = 2,
    DEVICE_OFFLINE = 3,
    DEVICE_QUERY_FAILED = 4,
};

// The name of a packet type ("Send_unicast", ...), "unknown" for any other number.
const char* PacketTypeName(int type);
// The name of a device state ("online", "sleeping", "offline", "query failed"),
// "unknown" otherwise.
const char* DeviceStateName(int state);
// The name of a Send_response result code (1 "online" .. 13 "operation rejected"),
// "unknown" for 0 and above 13.
const char* ResultName(uint64_t code);

}  // namespace ans

// A decoded packet as the callbacks receive it. The client owns it and frees it when the
// callback returns; `message` points into the received packet, freed at the same time,
// so a callback that keeps anything copies it.
struct ans_unpacked_t {
    uint16_t type = 0;       // as delivered (see the callbacks)
    uint64_t user_id = 0;    // the user the packet is for
    uint64_t async_id = 0;   // the originator's id of the packet (op id of a response)
    uint64_t device_id = 0;  // Send_unicast, Send_device_update
    uint64_t result = 0;     // Send_response

    // One device (Send_device_update).
    uint8_t state = 0;
    uint64_t detail = 0;

    // A list of devices (Send_state_list, Send_state_compat): `count` entries each.
    int count = 0;
    std::vector<uint64_t> devices;
    std::vector<uint8_t> states;
    std::vector<uint64_t> details;

    // The notice of a Send_unicast or Send_multicast.
    const uint8_t* message = nullptr;
    int message_length = 0;

    // Sleep (wake-up) configuration (Send_sleep_setup).
    std::vector<uint8_t> wakeup_key;
    std::vector<uint8_t> sleep_packet;
    std::vector<uint8_t> mac_address;
    std::string sleep_host;
    int16_t sleep_value16 = 0;
    uint32_t sleep_value32 = 0;
    uint32_t wakeup_type = 0;

    // Timed ping: the packet's sequence id and its first three values (send time in
    // microseconds, round-trip estimate in milliseconds, connection id).
    uint64_t ping_sequence = 0;
    uint64_t ping_values[3] = {0, 0, 0};
};

// The owner's callbacks. Every entry may be null. All run on the device thread except
// `subscriptions_rejected`, which ans_setSubscriptions may also call on its caller's
// thread. The client relies on no result.
struct ans_callbacks_t {
    // A TCP connection is up (before the challenge is read); the local IPv4 address of
    // its socket, network byte order. The result is ignored.
    int (*connection_active)(ans_client_t* client, uint32_t local_addr);
    // A notice arrived (type 6 Send_unicast or 7 Send_multicast).
    void (*receive_notification)(ans_client_t* client, ans_unpacked_t* unpacked);
    // A sleep configuration arrived (type 53).
    void (*receive_sleep_setup)(ans_client_t* client, ans_unpacked_t* unpacked);
    // Device states arrived: type 42 for a list, 43 for one device.
    void (*receive_device_state)(ans_client_t* client, ans_unpacked_t* unpacked);
    // A connection ended; once more when the client stops.
    void (*connection_down)(ans_client_t* client);
    // The very last call of the device thread; the handle is dead once it returns.
    void (*connection_closed)(ans_client_t* client);
    // The server's ping packet from the device parameters (valid during the call).
    void (*set_ping_packet)(ans_client_t* client, const uint8_t* bytes, int length);
    // The server refused the login (Reject_credentials).
    void (*reject_credentials)(ans_client_t* client);
    // The login is complete: the first device parameters of a connection arrived.
    void (*login_completed)(ans_client_t* client);
    // A subscription list was longer than the server accepts; it was dropped.
    void (*subscriptions_rejected)(ans_client_t* client);
    // A Send_response arrived; delivered with its type set to 1.
    void (*receive_response)(ans_client_t* client, ans_unpacked_t* unpacked);
};

// What ans_open needs. Everything is copied; the caller keeps ownership of its buffers.
struct ans_open_params_t {
    const char* server_name = nullptr;  // host name (or dotted address) of the server
    const void* blob = nullptr;         // login blob, sent unchanged at login
    int blob_length = 0;
    const void* key = nullptr;          // session key: signs packets, encrypts fields
    int key_length = 0;
    const char* device_type = nullptr;  // not used by the client (the daemon passes "default")
    const char* client_name = nullptr;  // sent at login after the platform name ("ccd")
    int verbose = 0;                    // non-zero: extra INFO lines
    ans_callbacks_t callbacks{};

    // TCP port of the notification server. 0 takes the service's port 443.
    uint16_t server_port = 0;
    // UDP keep-alive port used until the server names one in its device parameters.
    // 0 takes the service's default 80.
    uint16_t keep_alive_port = 0;
};

#define ANS_DEFAULT_SERVER_PORT 443
#define ANS_DEFAULT_KEEP_ALIVE_PORT 80

// Opens a client: copies the parameters, makes its sockets and events and starts its two
// threads, which begin connecting at once. Returns the handle, or null when a copy, the
// keep-alive socket or a thread could not be made (nothing is left running then). A null
// `params` or server name is refused with null. Thread-safe.
ans_client_t* ans_open(const ans_open_params_t* params);

// Replaces the list of devices whose states the client wants. `count` ids are copied.
// Refused (0, and `subscriptions_rejected` is called on the caller's thread) for a
// negative count or one above the server's limit once the server has named it. When the
// limit is known the list is queued for sending now with the async id; otherwise 1 and
// the list goes out at the next login. 0 also for an invalid handle, and when the list
// would be queued but the client is stopping. Thread-safe.
int ans_setSubscriptions(ans_client_t* client, uint32_t async_id_high, uint32_t async_id_low,
                         const uint64_t* device_ids, int count);

// Queues a request to wake the device `target` (its id as two 32-bit halves). 1 queued;
// 0 for an invalid handle or a stopping client. Thread-safe.
int ans_requestWakeup(ans_client_t* client, uint32_t target_high, uint32_t target_low);

// Switches between foreground (non-zero `foreground`) and background mode with the
// background interval in microseconds. Background mode rests the UDP keep-alive and
// tells the server the interval in two TCP timed pings; the owner then checks the
// connection with ans_background. Waits up to about 5 s for the keep-alive thread to
// take the new mode. 1 when the mode changed; 0 when it was already so or the handle is
// invalid. Thread-safe (one change at a time).
int ans_setForeground(ans_client_t* client, int foreground, uint64_t background_interval_us);

// The background check: sends a TCP timed ping and waits (about 1 s) for signs of life.
// When nothing came from the server for longer than the background interval plus the
// server's ping-back time, the connection is declared timed out and the client
// reconnects. 1 when the check ran (or there is no connection); 0 for an invalid handle
// or a client in foreground. Blocks its caller for one or more seconds. Thread-safe.
int ans_background(ans_client_t* client);

// Tells the client that a network became connected: a wait between connection attempts
// ends at once and the back-off starts again at its shortest delay; an established
// connection is kept. 1; 0 for an invalid handle. Thread-safe.
int ans_onNetworkConnected(ans_client_t* client);

// Closes the client. With `wait` non-zero the call returns once the device thread has
// finished (after `connection_down` and `connection_closed`) and the client is freed;
// it must not be called from a callback (the join of the device thread by itself fails,
// is logged, and the client is then never freed). With `wait` 0 the call returns at once
// and the device thread frees the client after `connection_closed`; this is the form to
// use from a callback. Either way the handle is invalid as soon as the call starts. An
// invalid handle is logged and ignored. Thread-safe.
void ans_close(ans_client_t* client, int wait);

// Waits up to `timeout` (microseconds) until the device threads of every client closed
// without waiting have ended (after their `connection_closed`). 1 when none is left, 0
// when the time ran out. For an owner that stops: no callback of a client it closed
// comes after 1. Thread-safe; not from a callback.
int ans_wait_threads(VPLTime_t timeout);

// ---------------------------------------------------------------------------------------
// Test seams

// Lengths of the client's fixed waits, so tests need not sleep for whole seconds.
struct ans_timing_t {
    VPLTime_t delay_second;     // one second of reconnect delay (1 s)
    VPLTime_t shutdown_linger;  // wait after queueing Send_device_shutdown (1 s)
    VPLTime_t background_step;  // the waits of ans_background (1 s)
    VPLTime_t pack_retry;       // pause after a queued message failed to build (200 ms)
};

// Replaces the timing for every client of the process; null restores the defaults.
// Call while no client is open.
void ans_setTimingForTest(const ans_timing_t* timing);

// Restores every process-wide tunable (replaced by the servers' device parameters) to
// its built-in default. Call while no client is open.
void ans_resetTunablesForTest(void);

// How ans_open starts a client's device thread and stores its handle, in place of
// VPLDetachableThread_Create; null restores it. Lets a test store the handle late, as a
// slow scheduler may. Call while no client is open.
typedef int (*ans_thread_creator_t)(VPLDetachableThreadHandle__t* thread, VPLThread_fn_t fn, void* arg,
                                    const VPLThread__attr_t* attr);
void ans_setDeviceThreadCreatorForTest(ans_thread_creator_t create);

#endif
