// Feeds arbitrary bytes to the ext tunnel service's packet reader as a client's stream:
// packets are read one after the other until the input ends or a packet is refused;
// every packet read is written out again and read back, which must give the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "ts_ext_pkt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t at = 0;
    const auto read = [&](uint8_t* buf, size_t n) {
        if (size - at < n) return -1;
        std::memcpy(buf, data + at, n);
        at += n;
        return 0;
    };
    for (;;) {
        std::unique_ptr<ts_ext::ts_ext_pkt> pkt;
        if (ts_ext::ts_ext_read_pkt(read, &pkt) != 0) break;
        std::string bytes;
        pkt->serialize(bytes);
        if (bytes.size() > ts_ext::kExtMaxTotalLength) std::abort();
        size_t back = 0;
        std::unique_ptr<ts_ext::ts_ext_pkt> again;
        const int rc = ts_ext::ts_ext_read_pkt(
            [&](uint8_t* buf, size_t n) {
                if (bytes.size() - back < n) return -1;
                std::memcpy(buf, bytes.data() + back, n);
                back += n;
                return 0;
            },
            &again);
        if (rc != 0 || back != bytes.size()) std::abort();
        std::string twice;
        again->serialize(twice);
        if (twice != bytes) std::abort();
    }
    return 0;
}
