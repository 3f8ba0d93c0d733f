// The relay family of the daemon: the records shared by the relay client and the
// device-to-device login, and the device login itself.
//
// Before two daemons exchange tunnel traffic over a TCP socket, the connecting daemon
// (the client side) proves its right to the serving daemon (the server side): it answers
// a fresh challenge with a login blob that the cloud made for this pair of devices and
// signed with the serving device's server key, and signs its answer with the session key
// that the blob carries encrypted. pxd_login runs that exchange over a socket that is
// already connected (a direct TCP connection, the socket won by the peer-to-peer connect,
// p2p.h) on a thread of its own and reports by callback.
//
// Conventions of the module: results are 1/0 or a status pair (an error code of
// vpl_error.h and a static message text); result codes inside packets and callbacks are
// the PXD_RESULT_* values below. Every log line starts with the UTC time and "pxd:";
// keys and blobs never reach a log line.
#ifndef ZQE_PXD_CLIENT_H
#define ZQE_PXD_CLIENT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vpl_socket.h"

// Result codes carried in packets and handed to callbacks (names: pxd_result_name).
enum : uint64_t {
    PXD_RESULT_SUCCEEDED = 0,
    PXD_RESULT_ONLINE = 1,
    PXD_RESULT_SLEEPING = 2,
    PXD_RESULT_OFFLINE = 3,
    PXD_RESULT_QUERY_FAILED = 4,
    PXD_RESULT_SUCCESSFUL = 5,      // success of the relay client and the device login
    PXD_RESULT_OP_FAILED = 6,       // any failure without a better code
    PXD_RESULT_USER_UNAVAILABLE = 7,
    PXD_RESULT_DEVICE_UNAVAILABLE = 8,
    PXD_RESULT_TIMED_OUT = 9,       // blocking I/O beyond its limit; a command's expiry
    PXD_RESULT_SEND_FAILED = 10,
    PXD_RESULT_DEVICE_STARTED = 11,
    PXD_RESULT_INVALID_DEVICE = 12,
    PXD_RESULT_REJECTED = 13,
    PXD_RESULT_CONNECTION_LOST = 14,  // the peer closed, or the connection was lost
    PXD_RESULT_CREDENTIALS_REJECTED = 15,
    PXD_RESULT_QUOTA_EXCEEDED = 16,
};

// The name of a result code ("succeeded", "successful", "credentials rejected", ...);
// "unknown" for any other value. Static text. Thread-safe.
const char* pxd_result_name(uint64_t result);

// The status of an operation: 0 and no message on success, otherwise an error code of
// vpl_error.h and a static text that says what failed.
struct pxd_status_t {
    int error = 0;
    const char* message = nullptr;
};
// The status's message for a log line: "" when it has none.
inline const char* pxd_status_message(const pxd_status_t& status) {
    return status.message != nullptr ? status.message : "";
}

// A device as the relay family names it. The texts are borrowed by the calls that take
// one and copied where they are kept.
struct pxd_identity_t {
    const char* name = nullptr;         // the transport gives ""
    uint64_t user_id = 0;
    uint64_t device_id = 0;
    const char* instance_id = nullptr;  // decimal text of the 32-bit instance id
};

// A login blob and the session key that goes with it (both borrowed by the calls).
struct pxd_credentials_t {
    pxd_identity_t id;
    const void* blob = nullptr;  // opaque to the holder; checked by the serving device
    int blob_length = 0;
    const void* key = nullptr;   // the session key the blob carries for the other side
    int key_length = 0;
};

// An address entry as the relay servers and the device login report it: the address
// bytes as sent (for IPv4 the four bytes in network order, a.b.c.d), the port as a
// number in host order, and a flag byte that is kept but not interpreted.
struct pxd_address_t {
    std::vector<uint8_t> ip_address;
    uint32_t port = 0;
    uint8_t type = 0;
};

// A decoded device login blob: who presents it (the client), whom it is for (the
// server) and the device-to-device session key. The handle, service id and ticket are
// carried but not used.
struct pxd_blob_t {
    uint64_t client_user = 0;
    uint64_t client_device = 0;
    uint64_t server_user = 0;
    uint64_t server_device = 0;
    uint64_t fifth_value = 0;
    std::vector<uint8_t> key;  // the session key; a secret
    std::vector<uint8_t> handle;
    std::vector<uint8_t> service_id;
    std::vector<uint8_t> ticket;
    std::string client_instance;
    std::string server_instance;
};

// What a callback of the relay family receives. It is zeroed before each call; a
// handler reads only the fields its description names. Texts, addresses and the blob
// belong to the caller and are valid only during the call: copy what you keep. A socket
// other than -1 is handed over and belongs to the handler from then on.
struct pxd_cb_data_t {
    uint32_t client_context = 0;  // the context the client was opened with
    uint32_t op_context = 0;      // the attempt's, command's, request's or login's context
    uint64_t result = 0;          // PXD_RESULT_*

    const char* name = nullptr;   // the texts and ids of a server declaration
    uint64_t user_id = 0;
    uint64_t device_id = 0;
    const char* instance_id = nullptr;
    const char* extra = nullptr;
    const char* server_name = nullptr;

    int address_count = 0;
    const pxd_address_t* addresses = nullptr;

    VPLSocket__t socket = VPLSOCKET_INVALID;
    const pxd_blob_t* blob = nullptr;
};

typedef void (*pxd_handler_t)(pxd_cb_data_t* data);

// The handlers of a relay client, in their fixed order. Any may be null.
struct pxd_callback_t {
    pxd_handler_t supplyLocal = nullptr;
    pxd_handler_t supplyExternal = nullptr;
    pxd_handler_t connectDone = nullptr;
    pxd_handler_t lookupDone = nullptr;
    pxd_handler_t incomingRequest = nullptr;
    pxd_handler_t incomingLogin = nullptr;
    pxd_handler_t rejectCcdCreds = nullptr;
    pxd_handler_t rejectPxdCreds = nullptr;
};

// ---------------------------------------------------------------------------------------
// Device-to-device login

struct pxd_login_params_t {
    VPLSocket__t socket = VPLSOCKET_INVALID;  // connected; blocking or not
    uint32_t context = 0;                     // handed back as the callback's op_context
    pxd_handler_t callback = nullptr;         // required
    int server_mode = 0;                      // non-zero: this device serves the login

    // Client side: own identity, the login blob for the server device and its session key.
    pxd_credentials_t credentials;

    // Server side: the identity a blob must name (own user id, device id, instance id
    // text) and this device's server key, which checks and opens the blobs.
    pxd_identity_t expected;
    const void* server_key = nullptr;
    int server_key_length = 0;

    // 0 asks for one from the process-wide id counter; it is written back.
    int64_t login_id = 0;
};

// Runs one device login over params->socket on a thread of its own. The parameters are
// copied (keys, blob and texts deep-copied), so the caller may release its buffers when
// the call returns; the caller must not read or write the socket until the callback.
//
// The callback runs once, on the login thread, with the context, the result and the
// socket: PXD_RESULT_SUCCESSFUL (5) means logged in and the socket belongs to the
// callback's owner from then on; on the server side the record then also holds the
// decoded blob (the client's ids, instance id and the session key). On any other result
// (6 failure, 9 I/O time-out, 14 the peer closed, 15 credentials rejected) the login
// thread closes the socket after the callback has returned.
//
// Status: 0 when the thread was started; VPL_ERR_INVALID for null params or callback;
// VPL_ERR_NOMEM when the copy fails; the thread-creation error otherwise. On a failed
// start no callback follows and the socket stays the caller's. Thread-safe.
void pxd_login(pxd_login_params_t* params, pxd_status_t* status);

// ---------------------------------------------------------------------------------------
// Relay client
//
// A relay client holds one TCP connection to a relay server, on a service thread of its
// own, and reaches the daemon of another device through it when no direct connection is
// possible. It comes in three kinds:
// - outgoing (pxd_open without incoming mode): logs in at the relay, reports its local
//   and external address (supplyLocal, supplyExternal), then runs connection attempts
//   (pxd_connect): the relay forwards the request to the target device, the target joins,
//   the device login runs through the relay and the relayed socket comes back through
//   connectDone together with the target's external address;
// - listening (pxd_open in incoming mode): logs in at the relay and takes the incoming
//   requests that the notification service announces (pxd_receive);
// - made for a request (started by pxd_receive): joins the requester's connection at the
//   relay, serves its device login and hands the socket over through incomingLogin; it
//   runs by itself and ends by itself.
// Every handler runs on the client's service thread without any of its locks held,
// except incomingRequest, which runs on the thread of pxd_receive.

// The relay servers' TCP port.
constexpr uint16_t PXD_RELAY_PORT = 16956;

// A relay client (opaque). Made by pxd_open, ended by pxd_close.
struct pxd_client_t;

struct pxd_open_params_t {
    const char* cluster_name = nullptr;  // relay server host name (required)
    uint16_t server_port = 0;            // 0: PXD_RELAY_PORT
    // Own identity, the relay login blob and the relay session key.
    pxd_credentials_t credentials;
    int is_incoming = 0;                       // non-zero: a listening client
    const pxd_callback_t* callback = nullptr;  // copied; required
    uint32_t opaque = 0;                       // handed back as client_context
};

struct pxd_connect_params_t {
    pxd_identity_t target;          // the device to reach
    pxd_credentials_t credentials;  // the device-to-device blob and session key for it
    const char* server_name = nullptr;  // relay name to announce; null: the client's
    uint32_t opaque = 0;            // the attempt's context (op_context of connectDone)
    int64_t request_id = 0;         // written by pxd_connect
    int address_count = 0;          // own external addresses to announce to the target
    const pxd_address_t* addresses = nullptr;
};

struct pxd_receive_params_t {
    const void* buffer = nullptr;  // the notification service's incoming-request message
    int buffer_length = 0;
    const void* server_key = nullptr;  // this device's server key: checks login blobs
    int server_key_length = 0;
    pxd_client_t* client = nullptr;    // a listening client
    uint32_t opaque = 0;               // op_context of incomingRequest, client_context
                                       // and op_context of incomingLogin
};

// Opens a relay client and starts its service thread, which connects to the relay
// (retrying with a growing back-off until it gets in), logs in and serves the connection.
// The parameters are copied; the caller may release its buffers when the call returns.
// Returns the client (the caller's, to end with pxd_close), or null with the status:
// VPL_ERR_INVALID for missing parameters, VPL_ERR_NOMEM "The client malloc failed" or
// "malloc failed.", or the thread-creation error. Thread-safe.
pxd_client_t* pxd_open(pxd_open_params_t* params, pxd_status_t* status);

// Stops the client's service thread and clears *client. The client is freed at once when
// its thread has already ended, otherwise by the thread as it ends. With `join` the call
// waits for the thread to end; without it the thread ends by itself (and is joined later
// by the module). A null handle does nothing. The status is always 0. No handler of the
// client is called after a joining pxd_close returns, except an attempt's connectDone
// (result 6) from the ending thread before it does. Not for concurrent use with other
// calls on the same client.
void pxd_close(pxd_client_t** client, int join, pxd_status_t* status);

// Starts one connection attempt of an outgoing client to params->target; restarts the
// service thread (and its relay login) first when it has ended after an earlier attempt.
// The outcome comes later through connectDone (result 5 with the socket, or a failure)
// or rejectCcdCreds. Fills params->request_id. Status: VPL_ERR_INVALID for a client in
// incoming mode, a closed client or missing parameters; VPL_ERR_BUSY "A connection
// attempt already was in progress!" (the running attempt goes on); VPL_ERR_TIMEOUT "The
// service thread wouldn't stop."; VPL_ERR_NOMEM; VPL_ERR_STOPPING or VPL_ERR_BUSY from
// the output queue. On failure nothing of the attempt is kept. Safe to call while the
// service thread runs; not concurrently with pxd_close of the same client, and not from
// a handler of the same client (a restart would wait for the calling thread to end).
void pxd_connect(pxd_client_t* client, pxd_connect_params_t* params, pxd_status_t* status);

// Takes an incoming request announced by the notification service on a listening
// client: when the message is for this device's instance, calls incomingRequest (on this
// thread) and starts a client made for the request, whose outcome comes through
// incomingLogin. A message for another instance, or of the text kind, is dropped with
// status 0. Status: VPL_ERR_INVALID "The PXD client is null or not open", "The PXD client
// should be in incoming mode", "The ANS message buffer was corrupt", "The server key is
// missing"; VPL_ERR_NOMEM; the thread-creation error. Thread-safe.
void pxd_receive(pxd_receive_params_t* params, pxd_status_t* status);

// Waits until every thread of the module that nobody joins has ended (the service
// threads of clients made for a request or closed without joining, the device-login
// threads), at most `timeout` in all, and joins them. For a program's stop, after its
// clients were closed: 1 when none runs any more, 0 on time-out. Thread-safe.
int pxd_wait_threads(VPLTime_t timeout);

#endif
