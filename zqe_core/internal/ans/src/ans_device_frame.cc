// The signed packet frame: field readers and writers, the digest, encrypted fields,
// reading packets from the TCP socket and writing the output queue.
#include <algorithm>
#include <cstring>

#include "ans_device_internal.h"
#include "csl.h"
#include "vpl_error.h"
#include "vpl_random.h"
#include "vplex_assert.h"

namespace ans {

// Take only checks; the caller moves pos_ itself on success. Failure is sticky: the position jumps
// to the end, so a series of reads can run unchecked and the overflow state be tested once
// afterwards. With 3 bytes left, U32 returns 0, and a U16 after it also returns 0 although 2 bytes
// would have fit.
bool Reader::Take(size_t n) {
    if (overflow_ || Left() < n) {
        overflow_ = true;
        pos_ = end_;
        return false;
    }
    return true;
}

uint16_t Reader::U16() {
    // This 0 looks the same as a field that really holds 0; only the overflow state tells them
    // apart.
    if (!Take(2)) return 0;
    uint16_t v = GetU16(data_ + pos_);
    pos_ += 2;
    return v;
}

uint32_t Reader::U32() {
    if (!Take(4)) return 0;
    const uint32_t v = GetU32(data_ + pos_);
    pos_ += 4;
    return v;
}

uint64_t Reader::U64() {
    if (!Take(8)) return 0;
    uint64_t v = GetU64(data_ + pos_);
    pos_ += 8;
    return v;
}

void Reader::Skip(size_t n) {
    // Skipping past the end counts as an overflow instead of stopping quietly at the end.
    if (Take(n)) pos_ += n;
}

// Reads a 2-byte length and then that many bytes. *start points into the reader's own data,
// nothing is copied, so it is valid only as long as that data is. An empty field returns 0 with
// *start set, so callers must test for a negative result, not for zero. On failure *start is left
// untouched.
int Reader::Bytes(const uint8_t** start, const char* field) {
    if (overflow_ || Left() < 2) {
        ANS_ERROR("The packet has no room for the %s (length)", field);
        overflow_ = true;
        pos_ = end_;
        return kReadFailed;
    }
    const size_t length = GetU16(data_ + pos_);
    // The check above guarantees 2 bytes, so the subtraction cannot wrap. With 10 bytes left, a
    // length of 8 passes and 9 fails.
    if (Left() - 2 < length) {
        ANS_ERROR("The packet has no room for the %s", field);
        overflow_ = true;
        pos_ = end_;
        return kReadFailed;
    }
    *start = data_ + pos_ + 2;
    pos_ += 2 + length;
    return static_cast<int>(length);
}

// Each write checks its room first; a write that does not fit is dropped.
void Writer::U16(uint16_t v) {
    // The buffer is never grown here, so the caller must give it its final size first. Unlike in
    // Reader, a failed write leaves the position where it was and a later, smaller write can still
    // land, so the contents count only while overflow_ is false.
    if (pos_ + 2 > buf_.size()) {
        overflow_ = true;
        return;
    }
    PutU16(buf_.data() + pos_, v);
    pos_ += 2;
}

void Writer::U32(uint32_t v) {
    if (pos_ + 4 > buf_.size()) {
        overflow_ = true;
        return;
    }
    PutU32(buf_.data() + pos_, v);
    pos_ += 4;
}

void Writer::U64(uint64_t v) {
    if (pos_ + 8 > buf_.size()) {
        overflow_ = true;
        return;
    }
    PutU64(buf_.data() + pos_, v);
    pos_ += 8;
}

void Writer::Raw(const uint8_t* data, size_t n) {
    if (pos_ + n > buf_.size()) {
        overflow_ = true;
        return;
    }
    // An empty field may come with a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (n > 0) std::memcpy(buf_.data() + pos_, data, n);
    pos_ += n;
}

// Writes the form that Reader::Bytes reads. The prefix has 16 bits, so n must not exceed 65535.
void Writer::Field(const uint8_t* data, size_t n) {
    U16(static_cast<uint16_t>(n));
    Raw(data, n);
}

// The buffer must already have its full size, digest included, because the length field is taken
// from it. Offsets: 0 inverted length, 2 length, 4 type, 6 user id, 14 async id, 22 sequence. A
// 50-byte packet starts with 0xFFCD, 0x0032.
void WriteHeader(std::vector<uint8_t>& buf, uint16_t type, uint64_t user_id, uint64_t async_id) {
    const uint16_t length = static_cast<uint16_t>(buf.size());
    Writer w(buf);
    w.U16(static_cast<uint16_t>(~length));
    w.U16(length);
    w.U16(type);
    w.U64(user_id);
    w.U64(async_id);
    // Holds the place of the sequence number, which PrepPacket fills in just before signing.
    w.U64(0);
}

// ---------------------------------------------------------------------------------------
// Signing

std::array<uint8_t, kAesKeySize> AesKeyOf(const std::vector<uint8_t>& session_key) {
    std::array<uint8_t, kAesKeySize> key{};
    // A longer session key is cut to kAesKeySize and a shorter one is padded with zeros.
    std::copy_n(session_key.begin(), std::min(session_key.size(), kAesKeySize), key.begin());
    return key;
}

std::unique_ptr<ans_mac_t> MakeMac(const ans_client_t* client) {
    auto mac = std::make_unique<ans_mac_t>();
    // The signing key is borrowed from the client, while the AES key below is a copy. Changing
    // client->session_key while this object is in use would leave the pointer stale and the two
    // keys out of step, so the object has to be made again after such a change.
    mac->key = client->session_key.data();
    mac->key_length = client->session_key.size();
    const auto aes = AesKeyOf(client->session_key);
    std::copy(aes.begin(), aes.end(), mac->aes_key);
    return mac;
}

// The last kDigestSize bytes of the packet are reserved for the digest, which covers everything
// before them. Signing must therefore be the last change made to the packet.
void SignPacket(const uint8_t* key, size_t key_length, std::vector<uint8_t>& packet) {
    if (packet.size() < kDigestSize) return;
    const size_t covered = packet.size() - kDigestSize;
    uint8_t digest[kDigestSize];
    if (!FrameDigest(key, key_length, packet.data(), covered, digest)) {
        // A digest that cannot be computed leaves zeros: the server refuses the packet
        // and the connection is judged by the reader.
        std::memset(digest, 0, sizeof(digest));
    }
    std::memcpy(packet.data() + covered, digest, kDigestSize);
}

// Returns 1 when the type at offset 4 is Reject_credentials, and otherwise only when the digest in
// the last kDigestSize bytes matches. The type test comes first, so it also works with a null mac
// or a packet too short to hold a digest.
int IsBlobRejection(const ans_mac_t* mac, const uint8_t* packet, size_t length) {
    if (length < 4) {
        ANS_WARN("The packet was too short (%d)", static_cast<int>(length));
        return 0;
    }
    const uint16_t check = GetU16(packet);
    const uint16_t declared = GetU16(packet + 2);
    if (check != static_cast<uint16_t>(~declared)) {
        ANS_WARN("The check length doesn't match the length.");
    }
    if (length >= 6 && GetU16(packet + 4) == Reject_credentials) {
        return 1;
    }
    if (mac == nullptr || length < kDigestSize) {
        return 0;
    }
    const size_t covered = length - kDigestSize;
    return DigestMatches(mac->key, mac->key_length, packet, covered, packet + covered) ? 1 : 0;
}

// Runs at most once per packet. WriteOutput comes back here when it resumes a partly sent packet,
// and a new sequence number or digest would then contradict the bytes already sent. A packet that
// is too small uses up no sequence number.
void PrepPacket(ans_client_t* client, ans_packet_t* packet, uint64_t* counter) {
    if (packet->prepared || packet->buffer.size() < kMinSignedPacket) return;
    packet->sequence = (*counter)++;
    // The number must be in place before SignPacket runs, because the digest covers it.
    PutU64(packet->buffer.data() + 22, packet->sequence);
    if (client->mac) {
        SignPacket(client->mac->key, client->mac->key_length, packet->buffer);
    } else {
        SignPacket(client->session_key.data(), client->session_key.size(), packet->buffer);
    }
    packet->prepared = true;
    if (client->verbose && packet->Type() != Send_timed_ping) {
        ANS_INFO("assign packet %p (%s, %d) sequence id %llu", static_cast<void*>(packet),
                 PacketTypeName(packet->Type()), packet->Type(), static_cast<unsigned long long>(packet->sequence));
    }
}

// ---------------------------------------------------------------------------------------
// Encrypted fields

size_t EncryptedFieldSize(size_t n) {
    // The 2 extra bytes hold the inner length. With 16-byte blocks, 14 bytes of data give 16 and
    // fill one block, while 15 give 17 and need two, so 32 bytes follow the vector.
    const size_t inner = n + 2;
    const size_t padded = (inner + CSL_AES_BLOCKSIZE_BYTES - 1) / CSL_AES_BLOCKSIZE_BYTES * CSL_AES_BLOCKSIZE_BYTES;
    return kIvSize + padded;
}

// The result is the vector followed by the ciphertext. The encrypted text is a 2-byte length, the
// data and zero padding; the inner length is what lets the receiver drop the padding. Empty input
// is refused, not encrypted as an empty field.
std::optional<std::vector<uint8_t>> Encrypt(ans_client_t* client, const uint8_t* plain, size_t length) {
    if (plain == nullptr || length == 0 || length > kMaxEncryptPlaintext) {
        return std::nullopt;
    }
    const size_t total = EncryptedFieldSize(length);
    std::vector<uint8_t> out(total, 0);
    // The vector must be unpredictable, so it comes from the strong generator rather than
    // the client's Mersenne Twister.
    if (VPL_GetRandomBytes(out.data(), kIvSize) != VPL_OK) {
        ANS_ERROR("aes_SwEncrypt failed:  %d", VPL_ERR_FAIL);
        return std::nullopt;
    }
    std::vector<uint8_t> text(total - kIvSize, 0);
    PutU16(text.data(), static_cast<uint16_t>(length));
    std::memcpy(text.data() + 2, plain, length);
    // Both branches yield the key that AesKeyOf derives; the mac merely holds it ready made.
    const auto key = client->mac ? std::to_array(client->mac->aes_key) : AesKeyOf(client->session_key);
    const int rc = aes_SwEncrypt(key.data(), out.data(), text.data(), text.size(), out.data() + kIvSize);
    if (rc != CSL_AES_OK) {
        ANS_ERROR("aes_SwEncrypt failed:  %d", rc);
        return std::nullopt;
    }
    return out;
}

// The reader moves past the whole field before decryption starts, so a field that fails to decrypt
// has still been consumed.
bool UnpackEncrypted(ans_client_t* client, Reader& reader, std::vector<uint8_t>* out, const char* field) {
    const uint8_t* start = nullptr;
    const int length = reader.Bytes(&start, field);
    if (length < 0) {
        ANS_ERROR("ans_decrypt failed on the %s field", field);
        return false;
    }
    const auto key = client->mac ? std::to_array(client->mac->aes_key) : AesKeyOf(client->session_key);
    int detail = 0;
    switch (DecryptField(key.data(), start, static_cast<size_t>(length), out, &detail)) {
    case FieldCrypt::kOk: return true;
    case FieldCrypt::kBadLength: break;
    case FieldCrypt::kCipherFailed: ANS_ERROR("aes_SwDecrypt failed:  %d", detail); break;
    case FieldCrypt::kBadInnerLength: ANS_ERROR("got message length %d", detail); break;
    case FieldCrypt::kNoMemory: ANS_WARN("malloc failed in ans_decrypt"); break;
    }
    ANS_ERROR("ans_decrypt failed on the %s field", field);
    return false;
}

// ---------------------------------------------------------------------------------------
// Reading

int CheckFrameStart(uint16_t check, uint16_t length) {
    const int max = ans_max_packet_size.load(std::memory_order_relaxed);
    // The length counts the whole frame, header included. Checking it here limits what ReadPacket
    // allocates on the strength of four received bytes.
    if (length < kHeaderSize || static_cast<int>(length) > max) {
        ANS_ERROR("I failed on the packet size sanity check (%d).", length);
        return kReadFailed;
    }
    // The cast matters: ~ works on int, so ~50 is -51 and could never equal a uint16_t. Cut to 16
    // bits it is 65485, the check value for a length of 50.
    if (check != static_cast<uint16_t>(~length)) {
        ANS_ERROR("The lengths didn't match (%d vs %d).", check, length);
        return kReadFailed;
    }
    return 0;
}

// Reads the check value, the length and then the rest of the frame. A null result covers a stop
// request, a failed read and a bad frame alike. The digest is not verified here.
PacketPtr ReadPacket(ans_client_t* client) {
    uint8_t start[4];
    // Only this first read passes first_bytes, since an idle connection between packets is normal
    // once online. After these two bytes a packet has begun, and the partial-packet timeout
    // applies.
    if (DoRead(client, start, 2, true) < 2 || client->stop_now) return nullptr;
    if (DoRead(client, start + 2, 2, false) < 2 || client->stop_now) return nullptr;
    const uint16_t check = GetU16(start);
    const uint16_t length = GetU16(start + 2);
    if (CheckFrameStart(check, length) != 0) return nullptr;

    auto packet = std::make_unique<ans_packet_t>();
    packet->buffer.resize(length);
    // The four bytes already read go back in front, so that the buffer holds the complete frame,
    // as the digest and the fixed offsets need.
    std::memcpy(packet->buffer.data(), start, 4);
    const int body = static_cast<int>(length) - 4;
    const int got = DoRead(client, packet->buffer.data() + 4, body, false);
    if (got != body) {
        ANS_ERROR("I failed trying to read the body:  %d bytes received, expected %d.", got, body);
        return nullptr;
    }
    packet->remaining = length;
    packet->message.type = GetU16(packet->buffer.data() + 4);
    packet->message.async_id = GetU64(packet->buffer.data() + 14);
    packet->label = "control";
    return packet;
}

// DoRead asks for writability only when this is true. A socket with send room is nearly always
// writable, so asking with an empty queue would end each poll at once and make the loop spin.
bool WantsWrite(ans_client_t* client) {
    if (!client->mac || !client->login_blob_sent) return false;
    MutexAutoLock lock(&client->output_lock);
    return !client->output_queue.empty();
}

// Needs VPLTIME_INVALID to compare greater than any real time: an unset time then loses to a set
// one, and the result is unset only if both are.
static VPLTime_t Earlier(VPLTime_t a, VPLTime_t b) { return a < b ? a : b; }

// Collects count bytes and meanwhile sends queued output, so the reading thread is also the
// writing one. A stop request ends it with a short count, so callers must compare the result with
// count and not only look for kReadFailed.
int DoRead(ans_client_t* client, uint8_t* buf, int count, bool first_bytes) {
    const VPLTime_t start = VPLTime_GetMonotonicTime();
    // Once logged in, the wait for a new packet is the keep-alive's to judge.
    const bool partial = !(first_bytes && client->online);
    // The deadline is set once for the whole read, so bytes trickling in do not extend it.
    const VPLTime_t deadline =
        partial ? start + static_cast<VPLTime_t>(std::max(0, ans_partial_timeout.load())) * kSecond : VPLTIME_INVALID;
    const int print_interval = ans_print_interval.load();
    VPLTime_t next_print = print_interval > 0 ? start + static_cast<VPLTime_t>(print_interval) * kSecond : VPLTIME_INVALID;

    int got = 0;
    while (got < count && !client->stop_now) {
        VPLSocket_poll_t entries[2];
        entries[0].fd = client->socket;
        entries[0].events = VPLSOCKET_POLL_RDNORM;
        if (WantsWrite(client)) entries[0].events |= VPLSOCKET_POLL_OUT;
        // QueuePacket signals this event, which ends the poll so that the next pass sees the new
        // packet through WantsWrite.
        entries[1].fd = EventFd(&client->device_event);
        entries[1].events = VPLSOCKET_POLL_RDNORM;

        VPLTime_t now = VPLTime_GetMonotonicTime();
        const VPLTime_t wake = Earlier(deadline, next_print);
        VPLTime_t timeout = kNoDeadlineWait;
        // A wake time that is past or less than a millisecond away would give a useless or wrapped
        // difference, so the wait is never shorter than one millisecond.
        if (wake != VPLTIME_INVALID) timeout = wake > now + kMillisecond ? wake - now : kMillisecond;
        const int rc = VPLSocket_Poll(entries, 2, timeout);
        CheckEvent(&client->device_event, entries[1].revents);
        if ((entries[0].revents & VPLSOCKET_POLL_OUT) != 0) WriteOutput(client);

        if (rc < 0 && rc != VPL_ERR_AGAIN && rc != VPL_ERR_INTR) {
            ANS_INFO("poll() failed with error code %d", rc);
            return kReadFailed;
        }
        const char* name = nullptr;
        // Checked on each pass, data or not, because a wait for a new packet while online has no
        // deadline of its own.
        if (KeepAliveTimedOut(client, &name)) {
            ANS_INFO("keep-alive declared a %s timeout for device %llu", name,
                     static_cast<unsigned long long>(client->device_id.load()));
            return kReadFailed;
        }
        if ((entries[0].revents & (VPLSOCKET_POLL_ERR | VPLSOCKET_POLL_HUP | VPLSOCKET_POLL_INVALID)) != 0) {
            ANS_INFO("failed on poll flags 0x%x", entries[0].revents);
            DumpSends(&client->keep_alive, "The TCP socket failed");
            DumpReceives(&client->keep_alive);
            return kReadFailed;
        }
        now = VPLTime_GetMonotonicTime();
        if (next_print != VPLTIME_INVALID && now >= next_print) {
            ANS_INFO("I am waiting for data.");
            next_print += static_cast<VPLTime_t>(print_interval) * kSecond;
        }
        if (deadline != VPLTIME_INVALID && now >= deadline) {
            ANS_WARN("The packet timeout limit was reached.");
            return kReadFailed;
        }
        if ((entries[0].revents & VPLSOCKET_POLL_RDNORM) != 0) {
            const int n = VPLSocket_Recv(client->socket, buf + got, static_cast<size_t>(count - got));
            if (n < 0 && n != VPL_ERR_AGAIN && n != VPL_ERR_INTR) {
                ANS_WARN("I/O failed with count %d", n);
                return kReadFailed;
            }
            // Zero from a stream socket means the peer closed its side, so the missing bytes
            // cannot arrive.
            if (n == 0) return kReadFailed;
            if (n > 0) got += n;
        }
    }
    return got;
}

// ---------------------------------------------------------------------------------------
// Writing and the queue

PacketPtr MakeDeferred(const ans_message_t& message) {
    auto packet = std::make_unique<ans_packet_t>();
    packet->deferred = true;
    // The copied message still points at the caller's data. The payload is copied below and the
    // pointer moved to the copy, so the caller may free its buffer while the packet waits in the
    // queue.
    packet->message = message;
    if (message.data != nullptr && message.length > 0) {
        packet->payload_copy.assign(message.data, message.data + message.length);
        packet->message.data = packet->payload_copy.data();
    } else {
        packet->message.data = nullptr;
    }
    return packet;
}

// Takes ownership in every case: a packet refused because of a stop is destroyed and 0 returned.
// The label pointer is stored as it is and printed after sending, so the text must outlive the
// packet.
int QueuePacket(ans_client_t* client, PacketPtr packet, const char* label, bool force) {
    if (!packet) return 0;
    if (client->stop_now && !force) return 0;
    packet->label = label;
    {
        MutexAutoLock lock(&client->output_lock);
        client->output_queue.push_back(std::move(packet));
    }
    // The signal must follow the push, or the device thread could wake, find the queue empty and
    // go back to waiting.
    PingThread(&client->device_event);
    return 1;
}

void EmptyOutputQueue(ans_client_t* client) {
    // This destroys the packets, including a head that WriteOutput may be sending without the
    // lock, so it must not run during a send.
    MutexAutoLock lock(&client->output_lock);
    client->output_queue.clear();
}

// The caller holds output_lock and passes the head it has just finished. That packet is destroyed
// here, so the old pointer is dead afterwards; the returned one is the new head, still owned by
// the queue.
ans_packet_t* AdvanceQueue(ans_client_t* client, bool counted, ans_packet_t* expected) {
    ans_packet_t* current = client->output_queue.empty() ? nullptr : client->output_queue.front().get();
    if (current != expected) {
        ANS_ERROR("head of queue %p doesn't match %p", static_cast<void*>(current), static_cast<void*>(expected));
        FAILED_ASSERT("%s", "current == null || current == packet");
    }
    if (current == nullptr) return nullptr;
    if (counted) {
        if (current->Type() == Send_timed_ping) {
            ++client->pings_sent;
        } else {
            ++client->packets_sent;
        }
    }
    client->output_queue.pop_front();
    return client->output_queue.empty() ? nullptr : client->output_queue.front().get();
}

// Builds a deferred head and prepares it. Under the output lock. False when the head
// could not be built.
static bool ReadyHead(ans_client_t* client, ans_packet_t* head) {
    if (head->deferred) {
        PacketPtr built = Pack(client, head->message);
        if (!built) return false;
        // Only the bytes move into the queued packet. The packet keeps its address, so the pointer
        // held by WriteOutput still matches the head in AdvanceQueue.
        head->buffer = std::move(built->buffer);
        head->cursor = 0;
        head->remaining = head->buffer.size();
        head->deferred = false;
        head->prepared = false;
        head->payload_copy.clear();
        // The copy this pointed to has just been cleared.
        head->message.data = nullptr;
    }
    PrepPacket(client, head, &client->send_sequence);
    return true;
}

// The lock is held while the queue is examined, the head built and the counters changed, but not
// while sending, so QueuePacket never waits for the network.
void WriteOutput(ans_client_t* client) {
    MutexAutoLock lock(&client->output_lock);
    if (client->output_queue.empty() || !client->mac || client->socket == VPLSOCKET_INVALID) return;
    ans_packet_t* head = client->output_queue.front().get();
    while (head != nullptr) {
        if (!ReadyHead(client, head)) {
            // Unlocked before the sleep so that other threads can go on queueing. The head stays
            // in place and is tried again on a later call.
            lock.UnlockNow();
            VPLThread_Sleep(Timing().pack_retry);
            return;
        }
        lock.UnlockNow();
        // Only this thread removes packets, so the head stays ours while unlocked.
        while (head->remaining > 0) {
            const size_t chunk = std::min(head->remaining, kSendChunk);
            const int sent = VPLSocket_Send(client->socket, head->buffer.data() + head->cursor, chunk);
            // The cursor and remaining count stay in the packet, so the next call resumes at the
            // same byte. If 3000 of 5000 bytes went out, it continues at offset 3000 with 2000
            // left.
            if (sent <= 0) return;
            head->cursor += static_cast<size_t>(sent);
            head->remaining -= static_cast<size_t>(sent);
        }
        // Logging has to come before AdvanceQueue, which destroys the packet.
        if (head->Type() != Send_timed_ping) {
            ANS_INFO("sent packet %p (%s, %d), id %llu, sequence %llu (%s)", static_cast<void*>(head),
                     PacketTypeName(head->Type()), head->Type(),
                     static_cast<unsigned long long>(head->message.async_id),
                     static_cast<unsigned long long>(head->sequence), head->label);
        }
        lock.Relock(&client->output_lock);
        head = AdvanceQueue(client, true, head);
    }
}

}  // namespace ans
