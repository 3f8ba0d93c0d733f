// The device-to-device login over a connected socket: blocking packet I/O on a thread
// of its own, the serving side (challenge, check of the login, answer) and the
// connecting side (login with the blob, wait for the answer).
#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>

#include "ans_frame.h"
#include "pxd_client.h"
#include "pxd_client_internal.h"
#include "pxd_packet.h"
#include "pxd_util.h"
#include "vpl_error.h"
#include "vpl_th.h"

using namespace pxd;

namespace {

// Sent as the server name of each challenge. The connecting side in this module reads only the
// time, connection id and challenge bytes from that packet.
constexpr const char* kNoCluster = "pxd_invalid_cluster";
// Turns pxd_sync_io_limit into a number of polls: a limit of 3 allows 30 steps of
// pxd_timing().sync_io_step each.
constexpr int kSyncStepsPerSecond = 10;

// The login thread's own copy of the parameters.
struct LoginState {
    // Borrowed for the duration of the exchange. RunLogin closes it after any result but success,
    // so no other step of the login may close it.
    VPLSocket__t socket = VPLSOCKET_INVALID;
    uint32_t context = 0;
    pxd_handler_t callback = nullptr;
    bool server_mode = false;
    int64_t login_id = 0;
    // Shared with the registry, because the record must outlive this state: the thread still
    // reports its end through it after freeing the state.
    pxd_thread_ptr thread;

    // Client side.
    std::vector<uint8_t> blob;
    // Signs the login packet and checks the server's response. It has to match the key inside the
    // blob, or the serving side fails the digest check.
    std::vector<uint8_t> key;

    // Server side.
    uint64_t user_id = 0;
    uint64_t device_id = 0;
    std::string instance_id;
    // Makes the mac that opens the blob. The session key is not configured on this side; it comes
    // out of the blob.
    std::vector<uint8_t> server_key;
};

// Shared by the whole process. The first id is 1, and the 32-bit counter wraps to 0 after
// 4294967295.
std::atomic<uint32_t> g_connection_counter{1};

// The login threads: joinable, and joined once they have ended (at the next login, or
// by the test seam), so that every thread this module starts is also joined.
PxdThreadRegistry& LoginThreads() {
    // Never destroyed: a thread nobody joined may still report its end to it while the
    // program's exit handlers run.
    static PxdThreadRegistry* registry = new PxdThreadRegistry;
    return *registry;
}

// These two results mean that nothing moved yet. sync_io counts them as a wait, while every other
// negative result ends the exchange.
bool IsBlockingResult(int rc) { return rc == VPL_ERR_AGAIN || rc == VPL_ERR_INTR; }

// check_ccd_login: the serving side.
uint64_t CheckCcdLogin(LoginState* s, std::unique_ptr<pxd_blob_t>* blob_out) {
    const long long id = static_cast<long long>(s->login_id);
    const VPLNet_addr_t peer_addr = VPLSocket_GetPeerAddr(s->socket);
    const VPLNet_port_t peer_port = VPLSocket_GetPeerPort(s->socket);

    // Holds what this side sent and who it is, so that the login can be compared with it after the
    // reply. The challenge and connection id must be the very ones put into the packet below.
    pxd_login_expect_t expect;
    expect.user_id = s->user_id;
    expect.device_id = s->device_id;
    expect.instance_id = s->instance_id;
    expect.challenge.resize(kChallengeSize);
    // A login is bound to these bytes, so one recorded from an earlier exchange does not match.
    // Without random bytes the login ends before anything is sent.
    if (pxd_random_challenge(expect.challenge.data()) != 1) {
        PXD_WARN("login %lli:  no random bytes for the challenge", id);
        return PXD_RESULT_OP_FAILED;
    }
    expect.connection_id = pxd_next_connection_id();
    // Serves as a time and as the tag of the exchange: the client copies it into its login, and
    // the answer to that login carries it again.
    const uint64_t server_time = pxd_time_ms();

    // One writer serves the whole exchange, so its sequence number runs on from the challenge to
    // the answer. No mac is set yet, since the session key is known only after the blob has been
    // opened.
    pxd_sync_writer_t writer;
    writer.login_id = s->login_id;
    writer.socket = s->socket;
    pxd_unpacked_t& challenge = writer.record;
    challenge.type = Send_ccd_challenge;
    challenge.version = kVersion;
    challenge.connection_id = expect.connection_id;
    challenge.challenge = expect.challenge;
    challenge.server_name = kNoCluster;
    challenge.server_time = server_time;
    // Tells the client the address it is seen under, as raw bytes in the order the socket layer
    // stores them. Only the port is converted: port 8080 read as 36895 on a little-endian machine
    // goes out as 8080.
    challenge.external_address.resize(sizeof(peer_addr));
    std::memcpy(challenge.external_address.data(), &peer_addr, sizeof(peer_addr));
    challenge.external_port = ntohs(peer_port);
    uint64_t result = sync_write_packet(&writer);
    if (result != PXD_RESULT_SUCCESSFUL) return result;

    // The reader gets no mac, because the key that signs the login is inside that same packet.
    // pxd_verify_ccd_login checks the signature once the blob is open.
    pxd_sync_reader_t reader;
    reader.login_id = s->login_id;
    reader.socket = s->socket;
    reader.tag = server_time;
    reader.expected_type = Send_ccd_login;
    pxd_unpacked_ptr login = sync_read_packet(&reader);
    if (!login) return reader.result;

    const auto server_mac = pxd_new_mac(s->server_key.data(), s->server_key.size());
    // A borrowed pointer: server_mac has to stay alive until the verification below has returned.
    expect.server_mac = server_mac.get();
    std::unique_ptr<pxd_blob_t> blob;
    std::unique_ptr<pxd_mac_t> session;
    pxd_status_t blob_status;
    // The outcomes part in two ways. A bad blob or a wrong device is answered with a rejection
    // packet; a bad echo or digest ends the login without an answer, and the client only sees the
    // connection end.
    switch (pxd_verify_ccd_login(*login, expect, &blob, &session, &blob_status)) {
    case pxd_login_check::kAccepted:
        result = PXD_RESULT_SUCCESSFUL;
        break;
    case pxd_login_check::kBadEcho:
        PXD_INFO("login %lli:  The challenge or the connection id was invalid.", id);
        return PXD_RESULT_OP_FAILED;
    case pxd_login_check::kBadBlob:
        PXD_INFO("login %lli:  The ccd blob was invalid.", id);
        result = PXD_RESULT_CREDENTIALS_REJECTED;
        break;
    case pxd_login_check::kWrongDevice:
        PXD_INFO("login %lli:  The ccd user, device, or instance id was invalid.", id);
        result = PXD_RESULT_CREDENTIALS_REJECTED;
        break;
    case pxd_login_check::kBadDigest:
        return PXD_RESULT_OP_FAILED;
    }

    if (result == PXD_RESULT_CREDENTIALS_REJECTED) {
        // The rejection carries the login's tag, so the client can tell it from a
        // forged or stray packet and report the rejection as such.
        writer.record = {};
        writer.record.type = Reject_ccd_credentials;
        writer.record.tag = server_time;
        writer.record.op_id = login->op_id;
        // The rejection goes out unsigned, because a failed verification hands out no session mac.
        writer.mac = nullptr;
        // The send result is ignored on purpose: the login counts as rejected whether or not the
        // client hears of it.
        sync_write_packet(&writer);
        // Holds back the callback and the closing of the socket, so a rejected login occupies its
        // thread for this long. A limit of 2 waits two pxd_timing().second units; a negative limit
        // counts as 0.
        VPLThread_Sleep(static_cast<VPLTime_t>(std::max(0, pxd_reject_limit.load())) * pxd_timing().second);
        return result;
    }

    // Clears the challenge's fields but keeps the writer's socket and sequence number, which the
    // answer still needs.
    writer.record = {};
    writer.record.type = Send_ccd_response;
    writer.record.tag = server_time;
    writer.record.result = PXD_RESULT_SUCCESSFUL;
    // Signing with the key from the blob shows the client that this side could open it, which
    // takes the server key.
    writer.mac = session.get();
    result = sync_write_packet(&writer);
    // The blob is passed on only when the whole response went out, so the callback never sees one
    // beside a failure.
    if (result == PXD_RESULT_SUCCESSFUL) *blob_out = std::move(blob);
    return result;
}

// run_outgoing: the connecting side.
uint64_t RunOutgoing(LoginState* s) {
    const long long id = static_cast<long long>(s->login_id);
    const auto session = pxd_new_mac(s->key.data(), s->key.size());

    pxd_sync_reader_t reader;
    reader.login_id = s->login_id;
    reader.socket = s->socket;
    reader.mac = session.get();
    // The client does not know the tag yet. It learns it from the challenge's server_time and
    // expects it from then on.
    reader.tag = 0;
    reader.expected_type = Send_ccd_challenge;
    pxd_unpacked_ptr challenge = sync_read_packet(&reader);
    if (!challenge) return reader.result;

    // With a server_time of 1700000000000, the login is sent with that tag and the answer is
    // expected to carry it too.
    const uint64_t tag = challenge->server_time;
    PXD_INFO("login %lli:  received tag %llu", id, static_cast<unsigned long long>(tag));

    pxd_sync_writer_t writer;
    writer.login_id = s->login_id;
    writer.socket = s->socket;
    writer.mac = session.get();
    writer.record.type = Send_ccd_login;
    writer.record.tag = tag;
    writer.record.version = kVersion;
    // The connection id and challenge go back unchanged; the serving side compares both before it
    // looks at the blob.
    writer.record.connection_id = challenge->connection_id;
    writer.record.challenge = challenge->challenge;
    writer.record.blob = s->blob;
    const uint64_t sent = sync_write_packet(&writer);
    if (sent != PXD_RESULT_SUCCESSFUL) return sent;

    // The same reader is used again so that its sequence state carries over from the challenge.
    // Type 0 lets either a response or a rejection through, and a rejection may also come with tag
    // 0.
    reader.tag = tag;
    reader.expected_type = 0;
    reader.accept_untagged_reject = true;
    pxd_unpacked_ptr answer = sync_read_packet(&reader);
    if (!answer) return reader.result;
    // Has to come before the signature check: a rejection is unsigned and would otherwise be
    // reported as a plain failure.
    if (answer->type == Reject_ccd_credentials) {
        PXD_WARN("login %lli:  The server CCD rejected the credentials", id);
        return PXD_RESULT_CREDENTIALS_REJECTED;
    }
    // Checked over the raw bytes that sync_read_packet kept, and before the result inside is used.
    // Only a holder of the session key can produce this signature.
    if (pxd_check_mac(session.get(), answer->packet->data.data(), answer->packet->data.size()) != 1) {
        PXD_WARN("login %lli:  The response signature is invalid", id);
        return PXD_RESULT_OP_FAILED;
    }
    // The server's own code is passed to the callback, so a signed response with another result
    // than 5 still counts as a failed login.
    return answer->result;
}

// pxd_run_login: the login thread.
void* RunLogin(void* arg) {
    // Takes over the state that pxd_login released to this thread, so the copied keys and blob are
    // freed on this thread.
    std::unique_ptr<LoginState> s(static_cast<LoginState*>(arg));
    std::unique_ptr<pxd_blob_t> blob;
    const uint64_t result = s->server_mode ? CheckCcdLogin(s.get(), &blob) : RunOutgoing(s.get());

    pxd_cb_data_t data;
    data.op_context = s->context;
    data.result = result;
    data.socket = s->socket;
    // Null on the client side and after a failure. The record is freed when this function ends, so
    // the handler has to copy what it keeps.
    data.blob = blob.get();
    // The socket is still open during the call, whatever the result. After a failure it remains
    // this thread's to close, so the handler must leave it alone.
    s->callback(&data);
    if (result != PXD_RESULT_SUCCESSFUL) {
        PXD_INFO("login %lli:  failed with code \"%s\" (%d)", static_cast<long long>(s->login_id),
                 pxd_result_name(result), static_cast<int>(result));
        VPLSocket_Close(s->socket);
    }
    // Copied out first, because the next line destroys the state together with its reference to
    // the record.
    const pxd_thread_ptr thread = s->thread;
    s.reset();
    // Comes last, after the state is gone: from here on the registry may join this thread, and
    // whoever waits for it can rely on the login's memory being released.
    LoginThreads().Done(thread.get());
    return nullptr;
}

}  // namespace

uint32_t pxd_next_connection_id() { return g_connection_counter.fetch_add(1); }

// Moves exactly count bytes or fails. Each round polls for one step and then transfers what the
// socket takes or gives, so partial transfers simply continue at buf + done.
uint64_t sync_io(int64_t login_id, VPLSocket__t socket, uint8_t* buf, size_t count, bool send) {
    const long long id = static_cast<long long>(login_id);
    const int max_waits = std::max(0, pxd_sync_io_limit.load()) * kSyncStepsPerSecond;
    // Counts the idle steps of the whole call and is not reset by progress, so a peer that
    // trickles bytes cannot extend the limit. With a limit of 0 the first idle step times out, but
    // data that is already there still gets through.
    int waits = 0;
    size_t done = 0;
    while (done < count) {
        VPLSocket_poll_t entry{socket, static_cast<uint16_t>(send ? VPLSOCKET_POLL_OUT : VPLSOCKET_POLL_RDNORM), 0};
        const int ready = VPLSocket_Poll(&entry, 1, pxd_timing().sync_io_step);
        // Stands for a poll that timed out or was interrupted; both fall through to the wait count
        // below.
        int rc = VPL_ERR_AGAIN;
        if (ready < 0 && !IsBlockingResult(ready)) {
            rc = ready;
        } else if (ready > 0) {
            rc = send ? VPLSocket_Send(socket, buf + done, count - done) : VPLSocket_Recv(socket, buf + done, count - done);
            // The request is never for zero bytes here, so a receive of 0 means that the peer
            // closed. A send of 0 is only a lack of progress and counts as a wait.
            if (rc == 0 && !send) {
                PXD_WARN("login %lli:  The socket was closed", id);
                return PXD_RESULT_CONNECTION_LOST;
            }
            if (rc == 0) rc = VPL_ERR_AGAIN;
        }
        if (rc > 0) {
            done += static_cast<size_t>(rc);
            continue;
        }
        if (!IsBlockingResult(rc)) {
            PXD_WARN("login %lli:  sync_io got an I/O error", id);
            return PXD_RESULT_OP_FAILED;
        }
        if (++waits >= max_waits) {
            PXD_WARN("login %lli:  sync_io timed out", id);
            return PXD_RESULT_TIMED_OUT;
        }
    }
    return PXD_RESULT_SUCCESSFUL;
}

uint64_t sync_write_packet(pxd_sync_writer_t* writer) {
    pxd_status_t status;
    pxd_packet_ptr packet = pxd_pack(writer->record, 0, &status);
    if (!packet) return PXD_RESULT_OP_FAILED;
    // The number is written into the packed bytes before pxd_sign gets them; changing the packet
    // afterwards would spoil its signature. It advances even when sending then fails.
    ans::PutU64(packet->data.data() + kSequenceOffset, writer->sequence++);
    pxd_sign(writer->mac, packet->data);
    const uint64_t result = sync_io(writer->login_id, writer->socket, packet->data.data(), packet->data.size(), true);
    if (result == PXD_RESULT_SUCCESSFUL) {
        PXD_INFO("login %lli:  sent a packet of type %s (%d)", static_cast<long long>(writer->login_id),
                 pxd_type_name(writer->record.type), writer->record.type);
    }
    return result;
}

pxd_unpacked_ptr sync_read_packet(pxd_sync_reader_t* reader) {
    const long long id = static_cast<long long>(reader->login_id);
    // The default for every early return below that sets no code of its own. Only I/O failures
    // replace it, with the code of sync_io.
    reader->result = PXD_RESULT_OP_FAILED;
    uint8_t first[2];
    uint64_t rc = sync_io(reader->login_id, reader->socket, first, sizeof(first), false);
    if (rc != PXD_RESULT_SUCCESSFUL) {
        reader->result = rc;
        PXD_WARN("login %lli:  sync_read_packet failed in I/O:  %d", id, static_cast<int>(rc));
        return nullptr;
    }
    // The packet starts with the complement of its length: 100 (0x0064) arrives as 0xFF9B. The
    // cast drops the high bits that ~ sets after promotion to int, which would otherwise give a
    // huge size.
    const size_t length = static_cast<uint16_t>(~ans::GetU16(first));
    // Checked before the allocation, so the peer cannot ask for more than the maximum. The lower
    // bound also keeps the subtraction and the header reads below within the buffer.
    if (length > pxd_max_packet() || length < kHeaderSize) {
        PXD_WARN("login %lli:  sync_read_packet got a check size of %d", id, static_cast<int>(length));
        return nullptr;
    }
    pxd_packet_ptr packet(new (std::nothrow) pxd_packet_t);
    if (!packet) {
        PXD_WARN("login %lli:  sync_read_packet failed in malloc", id);
        return nullptr;
    }
    try {
        packet->data.assign(length, 0);
    } catch (const std::bad_alloc&) {
        PXD_WARN("login %lli:  malloc failed for a sync_read_packet buffer", id);
        return nullptr;
    }
    // Puts the two bytes already read back in front, since unpacking and the signature check need
    // the packet as it was sent.
    std::memcpy(packet->data.data(), first, sizeof(first));
    rc = sync_io(reader->login_id, reader->socket, packet->data.data() + sizeof(first), length - sizeof(first), false);
    if (rc != PXD_RESULT_SUCCESSFUL) {
        reader->result = rc;
        PXD_WARN("login %lli:  sync_read_packet failed in I/O", id);
        return nullptr;
    }
    packet->log_flag = 1;
    uint64_t expected_tag = reader->tag;
    // Only a rejection with tag 0 gets this exception. A response with tag 0 is still held against
    // the reader's tag.
    if (reader->accept_untagged_reject && pxd_get_type(packet->data.data(), length) == Reject_ccd_credentials &&
        ans::GetU64(packet->data.data() + kTagOffset) == 0) {
        expected_tag = 0;
    }
    pxd_unpacked_ptr u = pxd_unpack(*packet, &reader->sequence, expected_tag);
    if (!u) {
        PXD_WARN("login %lli:  sync_read_packet failed in pxd_unpack", id);
        return nullptr;
    }
    packet->type = u->type;
    packet->op_id = u->op_id;
    // Keeps the raw bytes with the decoded record, for signature checks that can only be made
    // later.
    u->packet = std::move(packet);
    if (reader->expected_type != 0 && u->type != reader->expected_type) {
        PXD_WARN("sync_read_packet expected %s (%d), got %s (%d)", pxd_type_name(reader->expected_type),
                 reader->expected_type, pxd_type_name(u->type), u->type);
        return nullptr;
    }
    // With no single type expected, only the two possible answers to a login pass. Anything else
    // leaves the result at failure.
    if (reader->expected_type == 0 && u->type != Reject_ccd_credentials && u->type != Send_ccd_response) {
        PXD_WARN("login %lli:  sync_read_packet got %s (%d) in response to a login", id, pxd_type_name(u->type),
                 u->type);
        return nullptr;
    }
    reader->result = PXD_RESULT_SUCCESSFUL;
    PXD_INFO("login %lli:  got a packet of type %s (%d)", id, pxd_type_name(u->type), u->type);
    return u;
}

pxd_login_check pxd_verify_ccd_login(const pxd_unpacked_t& login, const pxd_login_expect_t& expect,
                                     std::unique_ptr<pxd_blob_t>* blob, std::unique_ptr<pxd_mac_t>* session,
                                     pxd_status_t* blob_status) {
    // The cheapest check comes first and needs no key. It ties the login to this connection's own
    // challenge before the blob is opened.
    if (login.connection_id != expect.connection_id || login.challenge.size() != kChallengeSize ||
        login.challenge != expect.challenge) {
        return pxd_login_check::kBadEcho;
    }
    std::unique_ptr<pxd_blob_t> b = pxd_unpack_blob(login.blob.data(), login.blob.size(), expect.server_mac, blob_status);
    if (!b) return pxd_login_check::kBadBlob;
    // Only the server half is compared, so a blob made for another device is refused even if it
    // opens. The client's ids are not judged here; they reach the callback in the blob.
    if (b->server_user != expect.user_id || b->server_device != expect.device_id ||
        b->server_instance != expect.instance_id) {
        return pxd_login_check::kWrongDevice;
    }
    // The last step shows that the sender holds the session key and not merely a copy of the blob:
    // the packet's signature must match the key found inside.
    auto mac = pxd_new_mac(b->key.data(), b->key.size());
    if (!login.packet || pxd_check_mac(mac.get(), login.packet->data.data(), login.packet->data.size()) != 1) {
        return pxd_login_check::kBadDigest;
    }
    *blob = std::move(b);
    *session = std::move(mac);
    // The blob and session mac are handed out on this path alone; after any other outcome the
    // caller's pointers are unchanged.
    return pxd_login_check::kAccepted;
}

int pxd_wait_logins_for_test(VPLTime_t timeout) { return LoginThreads().WaitAll(timeout); }

void pxd_login(pxd_login_params_t* params, pxd_status_t* status) {
    pxd_status_t local;
    // A null status is allowed; the outcome is then written to a local and lost.
    if (status == nullptr) status = &local;
    *status = {};
    if (params == nullptr || params->callback == nullptr) {
        *status = {VPL_ERR_INVALID, "The login parameters are invalid"};
        return;
    }
    // A server key of nothing would take blobs signed with an all-zero secret.
    if (params->server_mode && (params->server_key == nullptr || params->server_key_length <= 0)) {
        *status = {VPL_ERR_INVALID, "The server key is missing"};
        return;
    }
    std::unique_ptr<LoginState> s(new (std::nothrow) LoginState);
    if (!s) {
        *status = {VPL_ERR_NOMEM, "malloc failed for the login information"};
        return;
    }
    s->socket = params->socket;
    s->context = params->context;
    s->callback = params->callback;
    s->server_mode = params->server_mode != 0;
    // Only the fields of the chosen side are copied. The catch turns a failed copy into a status,
    // and no thread has been started by then.
    try {
        if (s->server_mode) {
            s->user_id = params->expected.user_id;
            s->device_id = params->expected.device_id;
            // Building a std::string from a null pointer is undefined, so a missing instance id
            // becomes an empty text.
            s->instance_id = params->expected.instance_id != nullptr ? params->expected.instance_id : "";
            s->server_key = pxd_copy_bytes(params->server_key, params->server_key_length);
        } else {
            s->blob = pxd_copy_bytes(params->credentials.blob, params->credentials.blob_length);
            s->key = pxd_copy_bytes(params->credentials.key, params->credentials.key_length);
        }
    } catch (const std::bad_alloc&) {
        *status = {VPL_ERR_NOMEM, s->server_mode ? "malloc failed for the blob key" : "malloc failed for the credentials"};
        return;
    }
    // Written back before the thread starts, so the caller has the id even when the creation
    // fails.
    if (params->login_id == 0) params->login_id = pxd_next_id();
    s->login_id = params->login_id;

    // Joins login threads that ended since the last call, so finished ones do not pile up between
    // logins.
    LoginThreads().Reap();
    auto thread = std::make_shared<pxd_thread_record_t>();
    s->thread = thread;
    const int rc = VPLDetachableThread_Create(&thread->handle, RunLogin, s.get(), nullptr);
    if (rc != VPL_OK) {
        PXD_ERROR("The thread creation for pxd_login failed: %d", rc);
        *status = {rc, "The thread creation failed in pxd_login"};
        // The state is still owned here and is freed on return. No callback follows, and the
        // socket is left open for the caller.
        return;
    }
    // The thread may already have finished and freed the state, so s must not be read any more.
    // That is why the local reference to the record is adopted and not s->thread.
    s.release();  // the login thread owns it now
    // Adopted once its handle is written; the registry joins it only after it is done.
    LoginThreads().Adopt(std::move(thread));
}
