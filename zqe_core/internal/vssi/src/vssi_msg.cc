// Storage-service messages: preparing, signing, encrypting and checking them, the
// session keys, and the proxy request.
#include <openssl/crypto.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "csl.h"
#include "log.h"
#include "vpl_random.h"
#include "vssi_internal.h"

using namespace vssi_proto;

namespace {

// HMAC-SHA1 of data with a key of any length, the whole 20 bytes.
bool Hmac(const uint8_t* key, size_t keyLength, const void* data, size_t length, uint8_t out[20]) {
    // The steps run in a fixed order: key, input, result. False means that `out` does not hold a
    // usable digest.
    CSL_HmacContext ctx;
    if (CSL_ResetHmacKey(&ctx, key, keyLength) != CSL_OK) return false;
    if (length > 0 && CSL_InputHmac(&ctx, data, length) != CSL_OK) return false;
    return CSL_ResultHmac(&ctx, out) == CSL_OK;
}

// Signatures are compared in constant time so that a forger learns nothing from how
// long a rejection takes.
bool SigEqual(const uint8_t* a, const uint8_t* b) { return CRYPTO_memcmp(a, b, kSigSize) == 0; }

// Encrypts in place with the start of the header as initialization vector, so the header must be
// final before this is called. `bodyLength` must be a multiple of 16, which VSSI_ComposeMessage
// sees to by rounding.
void EncryptData(const VSSI_Session* session, uint8_t* message, size_t bodyLength) {
    if (bodyLength == 0) return;
    uint8_t* body = message + kHeaderSize;
    if (aes_SwEncrypt(session->encryptionKey, message, body, bodyLength, body) != CSL_AES_OK) {
        LOG_ERROR("Failed to encrypt data.");
    }
}

// Reverses EncryptData in place. The first 16 header bytes must be the same as when the sender
// encrypted, or the first block comes out wrong.
void DecryptData(const VSSI_Session* session, uint8_t* message, size_t bodyLength) {
    if (bodyLength == 0) return;
    uint8_t iv[16];
    memcpy(iv, message, sizeof iv);  // the header as received
    uint8_t* body = message + kHeaderSize;
    if (aes_SwDecrypt(session->encryptionKey, iv, body, bodyLength, body) != CSL_AES_OK) {
        LOG_ERROR("Failed to decrypt data.");
    }
}

}  // namespace

bool VSSI_IsPrivateAddress(VPLNet_addr_t addr) {
    const uint32_t a = ntohl(addr);
    const uint8_t b0 = static_cast<uint8_t>(a >> 24), b1 = static_cast<uint8_t>(a >> 16);
    return b0 == 10 || (b0 == 172 && b1 >= 16 && b1 <= 31) || (b0 == 192 && b1 == 168) ||
           (b0 == 169 && b1 == 254) || a == 0x7F000001u;
}

// Writes the leading `outLength` bytes of the HMAC. Data of length 0 is not hashed but gets a
// signature of zeros.
void VSSI_SignBuffer(const void* data, size_t length, const uint8_t* key, size_t keyLength, uint8_t* out,
                     size_t outLength) {
    // The digest has 20 bytes; a larger request is cut to that, and the bytes of `out` beyond it
    // stay untouched.
    if (outLength > 20) outLength = 20;
    if (length == 0) {
        memset(out, 0, outLength);
        return;
    }
    uint8_t full[20];
    if (!Hmac(key, keyLength, data, length, full)) {
        memset(out, 0, outLength);
        return;
    }
    memcpy(out, full, outLength);
}

// Both keys are an HMAC, under the session secret, of a label, the device id and the session
// handle. Secret and handle must be set before the call, and both ends need the same device id to
// reach the same keys.
void VSSI_DeriveKeys(VSSI_Session* session, uint64_t deviceId) {
    char text[128];
    uint8_t digest[20];
    // The numbers are written as 16 upper-case hexadecimal digits with leading zeros, so a handle
    // of 0x1F becomes 000000000000001F. Another spelling would give other keys.
    int n = snprintf(text, sizeof text, "%s %016" PRIX64 " %016" PRIX64, kEncryptionKeyLabel, deviceId,
                     session->handle);
    Hmac(session->secret, sizeof session->secret, text, static_cast<size_t>(n), digest);
    // The cipher key takes the first 16 of the 20 digest bytes; the signing key below uses all 20.
    memcpy(session->encryptionKey, digest, sizeof session->encryptionKey);
    n = snprintf(text, sizeof text, "%s %016" PRIX64 " %016" PRIX64, kSigningKeyLabel, deviceId, session->handle);
    Hmac(session->secret, sizeof session->secret, text, static_cast<size_t>(n), session->signingKey);
}

// Builds an unsigned, plain message from up to three parts, laid end to end; a null part is
// skipped whatever its length. The handle and signatures stay zero until VSSI_ComposeMessage.
// Returns null when the block cannot be allocated.
std::unique_ptr<VSSI_Message> VSSI_PrepareMessage(uint8_t command, uint32_t xid, const void* p1, size_t l1,
                                                  const void* p2, size_t l2, const void* p3, size_t l3) {
    const size_t length = (p1 ? l1 : 0) + (p2 ? l2 : 0) + (p3 ? l3 : 0);
    // Bytes missing to the next multiple of 16: a length of 20 gives 12, a length of 32 gives 0
    // thanks to the outer remainder.
    const size_t pad = (16 - length % 16) % 16;
    auto message = std::make_unique<VSSI_Message>();
    try {
        message->block.assign(kHeaderSize + length + pad, 0);
    } catch (const std::bad_alloc&) {
        LOG_ERROR("Unable to allocate outgoing message.");
        return nullptr;
    }
    uint8_t* h = message->header();
    h[kOffVersion] = 2;
    h[kOffCommand] = command;
    VSSI_Put32(h + kOffXid, xid);
    VSSI_Put64(h + kOffDeviceId, VSSI_GetState().deviceId);
    // The length without padding; VSSI_ComposeMessage raises it if the body is to be encrypted.
    VSSI_Put32(h + kOffBodyLength, static_cast<uint32_t>(length));
    uint8_t* at = message->body();
    for (auto [p, l] : {std::pair{p1, l1}, std::pair{p2, l2}, std::pair{p3, l3}}) {
        if (p == nullptr || l == 0) continue;
        memcpy(at, p, l);
        at += l;
    }
    // The pad bytes carry no meaning but are encrypted with the body; they come from the
    // strong generator so that nothing about the plain text is predictable.
    if (pad > 0 && VPL_GetRandomBytes(at, pad) != 0) memset(at, 0, pad);
    // The padding is in the block but not counted, so a message that stays unencrypted goes out
    // without it.
    message->length = kHeaderSize + length;
    return message;
}

// Takes over the message and returns it ready to send. The order is fixed: set handle and length,
// sign the body, sign the header, encrypt. It expects a message from VSSI_PrepareMessage, whose
// block has room for the rounded body.
std::unique_ptr<VSSI_Message> VSSI_ComposeMessage(const VSSI_Session* session, VSSI_Triple triple,
                                                  std::unique_ptr<VSSI_Message> message) {
    if (message == nullptr || session == nullptr) return nullptr;
    uint8_t* h = message->header();
    VSSI_Put64(h + kOffHandle, session->handle);
    uint32_t bodyLength = VSSI_Get32(h + kOffBodyLength);
    if (triple.encType == 1) {
        // Rounds up to whole cipher blocks: 20 becomes 35 / 16 * 16 = 32. The new length goes into
        // the header before signing, so both signatures cover the padded form.
        bodyLength = (bodyLength + 15) / 16 * 16;
        VSSI_Put32(h + kOffBodyLength, bodyLength);
        message->length = kHeaderSize + bodyLength;
    }
    memset(h + kOffBodySig, 0, 2 * kSigSize);
    // The body is signed as plain text, padding included; the receiver must decrypt before
    // comparing.
    if (triple.signMode == 2 && triple.signType == 1) {
        VSSI_SignBuffer(message->body(), bodyLength, session->signingKey, 20, h + kOffBodySig, kSigSize);
    }
    // Comes after the body signature so that the header signature covers that one too. Its own
    // field is still zero at this point, which VSSI_VerifyHeader reproduces.
    if (triple.signMode != 0 && triple.signType == 1) {
        VSSI_SignBuffer(h, kHeaderSize, session->signingKey, 20, h + kOffHeaderSig, kSigSize);
    }
    // The body is encrypted in place: the block already has room for the padding.
    if (triple.encType == 1) EncryptData(session, message->block.data(), bodyLength);
    return message;
}

// Recomputes the header signature and compares it with the one received. Versions 1 and 2 use the
// signing key, version 0 the session secret.
int VSSI_VerifyHeader(uint8_t* header, const VSSI_Session* session, VSSI_Triple triple) {
    const uint8_t version = header[kOffVersion];
    // A triple without header signing ends the check here, but not for version 0, which is
    // compared whatever the triple says.
    if (version != 0 && !(triple.signMode != 0 && triple.signType == 1)) return 0;
    uint8_t saved[kSigSize];
    memcpy(saved, header + kOffHeaderSig, kSigSize);
    // The signature was made with this field at zero. The field stays cleared in the caller's
    // header afterwards.
    memset(header + kOffHeaderSig, 0, kSigSize);
    const uint8_t* key;
    size_t keyLength = 20;
    if (version == 1 || version == 2) {
        key = session->signingKey;
    } else if (version == 0) {
        key = session->secret;
    } else {
        return VSSI_ERR_BAD_VERSION;
    }
    uint8_t sig[kSigSize];
    VSSI_SignBuffer(header, kHeaderSize, key, keyLength, sig, kSigSize);
    return SigEqual(sig, saved) ? 0 : VSSI_ERR_BAD_SIGNATURE;
}

// Decrypts the body in place, if the triple asks for it, and then checks its signature. Call it
// once per message: a second call would decrypt plain text. The buffer is changed even when the
// signature turns out wrong.
int VSSI_VerifyData(uint8_t* message, size_t total, const VSSI_Session* session, VSSI_Triple triple) {
    const uint32_t bodyLength = VSSI_Get32(message + kOffBodyLength);
    if (bodyLength == 0) return 0;
    // Keeps the decryption and the hash within the bytes that were received.
    if (total < kHeaderSize + bodyLength) return VSSI_ERR_PARAM;
    const uint8_t version = message[kOffVersion];
    uint8_t sig[kSigSize];
    if (version == 1 || version == 2) {
        if (triple.encType == 1) {
            // A cipher needs whole blocks; a body that is not cannot be ours.
            if (bodyLength % 16 != 0) return VSSI_ERR_BAD_SIGNATURE;
            DecryptData(session, message, bodyLength);
        }
        if (triple.signMode == 2 && triple.signType == 1) {
            VSSI_SignBuffer(message + kHeaderSize, bodyLength, session->signingKey, 20, sig, kSigSize);
            if (!SigEqual(sig, message + kOffBodySig)) return VSSI_ERR_BAD_SIGNATURE;
        }
        return 0;
    }
    // Version 0 bodies are signed with the session secret and are not decrypted, whatever the
    // triple says.
    if (version == 0) {
        VSSI_SignBuffer(message + kHeaderSize, bodyLength, session->secret, 20, sig, kSigSize);
        return SigEqual(sig, message + kOffBodySig) ? 0 : VSSI_ERR_BAD_SIGNATURE;
    }
    return VSSI_ERR_BAD_VERSION;
}

// Sends a version 0 message, signed with the session secret because the derived keys are not used
// for that version. It is built on the stack and goes out unencrypted.
int VSSI_SendProxyRequest(const VSSI_Session* session, uint64_t destination, uint8_t connectionType,
                          uint16_t localPort, VPLSocket__t socket) {
    LOG_INFO("Sending proxy request preamble for proxy connection to cluster %" PRIu64 ".", destination);
    uint8_t header[kHeaderSize] = {};
    // Eleven bytes: destination in 0 to 7, local port in 8 and 9, connection type in 10.
    uint8_t body[11] = {};
    VSSI_Put64(body, destination);
    VSSI_Put16(body + 8, localPort);
    body[10] = connectionType;
    header[kOffVersion] = 0;
    header[kOffCommand] = kProxyRequest;
    VSSI_Put64(header + kOffDeviceId, VSSI_GetState().deviceId);
    VSSI_Put64(header + kOffHandle, session->handle);
    VSSI_Put32(header + kOffBodyLength, sizeof body);
    VSSI_SignBuffer(body, sizeof body, session->secret, 20, header + kOffBodySig, kSigSize);
    // Last step on the header, since it covers all fields above and the body signature.
    VSSI_SignBuffer(header, kHeaderSize, session->secret, 20, header + kOffHeaderSig, kSigSize);
    int rc = VSSI_Sendall(socket, header, sizeof header);
    if (rc != static_cast<int>(sizeof header)) {
        LOG_ERROR("Unable to write proxy request header on connection %i, error %d.", socket, rc);
        return VSSI_ERR_COMM;
    }
    rc = VSSI_Sendall(socket, body, sizeof body);
    if (rc != static_cast<int>(sizeof body)) {
        LOG_ERROR("Unable to write proxy request body on connection %i, error %d.", socket, rc);
        // The header has already gone out by now, so the stream holds half a request after this
        // failure.
        return VSSI_ERR_COMM;
    }
    return 0;
}

// The buffer must hold a whole header. The length comes from the peer, so it is capped before
// anything is allocated for it; a body of 100 bytes makes the expected total kHeaderSize + 100, an
// empty one leaves it at the header alone.
int VSSI_AcceptHeaderLength(VSSI_RecvBuffer& buffer) {
    const uint32_t bodyLength = VSSI_Get32(buffer.data.data() + kOffBodyLength);
    if (bodyLength > kMaxBody) {
        LOG_ERROR("Message body of %u bytes is above the limit of %u.", bodyLength, kMaxBody);
        return VSSI_ERR_PARAM;
    }
    buffer.expected = kHeaderSize + bodyLength;
    return 0;
}

// Each call does one receive toward `expected`, which is the header size at first and the whole
// message once the header is in. Call Reset before reading the next message: on a complete one
// there are no bytes left to ask for.
int VSSI_RecvMessagePart(VPLSocket__t socket, VSSI_RecvBuffer& buffer) {
    try {
        // The block grows here, on the call after the header was accepted, and is not shrunk by
        // Reset. Growing may move it, so pointers into `data` do not outlast a call.
        if (buffer.data.size() < buffer.expected) buffer.data.resize(buffer.expected);
    } catch (const std::bad_alloc&) {
        LOG_ERROR(buffer.data.empty() ? "Failed allocation for incoming response."
                                      : "Failed memory allocation on reading reply.");
        return VSSI_ERR_NO_MEM;
    }
    // Asking for no more than is missing leaves the start of the next message in the socket.
    const int n = VPLSocket_Recv(socket, buffer.data.data() + buffer.received, buffer.expected - buffer.received);
    if (n <= 0) return n;
    const bool hadHeader = buffer.HaveHeader();
    buffer.received += static_cast<size_t>(n);
    // True just once per message, on the receive that completes the header, so the length is taken
    // a single time.
    if (!hadHeader && buffer.HaveHeader()) {
        const int rc = VSSI_AcceptHeaderLength(buffer);
        if (rc != 0) return rc;
    }
    return n;
}
