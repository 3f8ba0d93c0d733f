// Internals of the device login shared with the relay client and the tests: the
// blocking packet I/O of a login thread, and the check of a device login that both the
// direct login and the login served through a relay make.
#ifndef ZQE_PXD_CLIENT_INTERNAL_H
#define ZQE_PXD_CLIENT_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pxd_client.h"
#include "pxd_packet.h"
#include "vpl_socket.h"
#include "vpl_time.h"

// The writing side of a login thread: its send counter, the signing record (none until
// the session key is known) and the record of the next packet.
struct pxd_sync_writer_t {
    int64_t login_id = 0;
    VPLSocket__t socket = VPLSOCKET_INVALID;
    uint64_t sequence = 0;
    const pxd_mac_t* mac = nullptr;
    pxd_unpacked_t record;
};

// The reading side: the expected connection tag and sequence, the expected type (0: a
// Reject_ccd_credentials or a Send_ccd_response) and the result of its last read.
struct pxd_sync_reader_t {
    int64_t login_id = 0;
    VPLSocket__t socket = VPLSOCKET_INVALID;
    uint64_t tag = 0;
    uint64_t sequence = 0;
    const pxd_mac_t* mac = nullptr;
    int expected_type = 0;
    // A rejection with tag 0 is also taken (peers that send it so).
    bool accept_untagged_reject = false;
    uint64_t result = PXD_RESULT_OP_FAILED;
};

// Sends (`send` true) or receives all `count` bytes on the socket. Returns 5 when done;
// 9 after "sync I/O limit" x 10 waits of one step (100 ms) without progress; 14 when the
// peer closed; 6 on another error. Works on blocking and non-blocking sockets.
uint64_t sync_io(int64_t login_id, VPLSocket__t socket, uint8_t* buf, size_t count, bool send);

// Packs the writer's record, numbers it with the writer's counter, signs it (signed
// types) and sends it whole. The result of sync_io; 6 when it cannot be packed.
uint64_t sync_write_packet(pxd_sync_writer_t* writer);

// Reads and unpacks one packet, checking the reader's expectations. Returns the record
// (with its packet) and sets reader->result to 5, or null with the result set.
pxd_unpacked_ptr sync_read_packet(pxd_sync_reader_t* reader);

// What the serving side of a device login expects of a login.
struct pxd_login_expect_t {
    uint64_t user_id = 0;
    uint64_t device_id = 0;
    std::string instance_id;
    const pxd_mac_t* server_mac = nullptr;   // of this device's server key
    std::vector<uint8_t> challenge;          // sent in the challenge
    uint64_t connection_id = 0;              // sent in the challenge
};

// Outcome of the check of a device login by the serving side.
enum class pxd_login_check {
    kAccepted,     // the blob is for this device and the login is signed with its key
    kBadEcho,      // the echoed challenge or connection id differs from the challenge's
    kBadBlob,      // the blob does not verify or decode (status in *blob_status)
    kWrongDevice,  // the blob names another server user, device or instance
    kBadDigest,    // the login is not signed with the blob's session key
};

// Checks a received Send_ccd_login (whose `packet` must be attached) against the
// challenge that was sent and this device's identity and server key. On kAccepted the
// decoded blob is in *blob and the signing record of its session key in *session;
// nothing is logged, the callers word their own lines.
pxd_login_check pxd_verify_ccd_login(const pxd_unpacked_t& login, const pxd_login_expect_t& expect,
                                     std::unique_ptr<pxd_blob_t>* blob, std::unique_ptr<pxd_mac_t>* session,
                                     pxd_status_t* blob_status);

// The next value of the process-wide connection counter of the serving side (from 1).
uint32_t pxd_next_connection_id();

// Waits until every login thread has ended, at most `timeout`, and joins them. 1 when
// none runs any more, 0 on time-out.
int pxd_wait_logins_for_test(VPLTime_t timeout);

// Opens a relay client (pxd_open). With `request` (a decoded incoming-request message)
// the client is made for that request: it joins the requester at the relay named in it,
// serves the device login with `server_mac` (the signing record of this device's server
// key) and ends and frees itself; the returned pointer must not be used then (it may be
// gone already). Status as pxd_open.
pxd_client_t* pxd_do_open(const pxd_open_params_t* params, pxd_status_t* status, const pxd_unpacked_t* request,
                          std::unique_ptr<pxd_mac_t> server_mac);

// Waits until every relay service thread that nobody joins (clients made for a request,
// clients closed without joining) has ended, at most `timeout`, and joins them. 1 when
// none runs any more, 0 on time-out.
int pxd_wait_clients_for_test(VPLTime_t timeout);

#endif
