// Feeds arbitrary bytes to the relay family's parsers of outside input: the packet
// unpacker (with and without the sequence and tag checks), the digest check, the device
// login blob (raw, and re-signed so that its fields are reached) and the
// incoming-request message of the notification service. The first byte picks the
// parser, the rest is its input.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "log.h"
#include "pxd_packet.h"
#include "pxd_util.h"

#include <openssl/evp.h>

namespace {

const uint8_t kServerKey[] = "fuzz server key";

uint64_t Get64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
}

void Packet(const uint8_t* data, size_t size) {
    pxd_packet_t packet;
    packet.data.assign(data, data + size);
    packet.log_flag = 1;
    const auto mac = pxd_new_mac(kServerKey, sizeof(kServerKey));
    pxd_check_mac(mac.get(), data, size);
    pxd_get_type(data, size);
    pxd_unpack(packet, nullptr, 0);
    if (size >= 30) {
        // Pass the header checks so the payload decoders run on every input.
        uint64_t sequence = Get64(data + 22);
        pxd_unpack(packet, &sequence, Get64(data + 6));
    }
}

void Blob(const uint8_t* data, size_t size, bool resign) {
    const auto mac = pxd_new_mac(kServerKey, sizeof(kServerKey));
    std::vector<uint8_t> blob(data, data + size);
    if (resign) {
        // The input is the signed part and the digest size; append the digest the
        // cloud would, over the 20-byte secret and the signed part.
        if (blob.size() < 2) return;
        EVP_MD_CTX* sha = EVP_MD_CTX_new();
        uint8_t digest[20];
        unsigned int length = 0;
        EVP_DigestInit_ex(sha, EVP_sha1(), nullptr);
        EVP_DigestUpdate(sha, mac->secret.data(), mac->secret.size());
        EVP_DigestUpdate(sha, blob.data(), blob.size() - 2);
        EVP_DigestFinal_ex(sha, digest, &length);
        EVP_MD_CTX_free(sha);
        blob.insert(blob.end(), digest, digest + sizeof(digest));
    }
    pxd_status_t status;
    pxd_unpack_blob(blob.data(), blob.size(), mac.get(), &status);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t* rest = data + 1;
    const size_t n = size - 1;
    switch (data[0] % 4) {
    case 0:
        Packet(rest, n);
        break;
    case 1:
        Blob(rest, n, true);
        break;
    case 2:
        Blob(rest, n, false);
        break;
    default: {
        pxd_status_t status;
        pxd_unpack_ans(rest, n, &status);
        break;
    }
    }
    return 0;
}
