// Input: one selector byte, then the payload.
//   selector % kReaders picks the reader; each reader checks its own invariants and
//   aborts on a breach.
//   0, 1: the payload as a status-200 reply, read with the full repair (0) or the
//         backslash doubling (1): a reply that parses as it is is read unrepaired and
//         gives that very value; the full repair is idempotent, keeps every byte other
//         than a backslash in order and never more than doubles the length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cloud/QXLocalReply.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

std::string withoutBackslashes(const std::string& s) {
    std::string out;
    for (char c : s)
        if (c != '\\') out += c;
    return out;
}

void readReply(const std::string& payload, QXReplyRepair repair) {
    const QXLocalReply reply = QXReadLocalReply(payload, 200, repair);
    bool ok = false;
    const NSValueBox plain = NSValueBox::JSONObjectWithData(payload, &ok);
    if (payload.empty()) {
        check(reply.result == QX_ERROR_EMPTY_REPLY && reply.json.isNil());
    } else if (ok) {
        check(reply.result == 0 && !reply.repaired && reply.json == plain);
    } else if (reply.result == 0) {
        check(reply.repaired);
    } else {
        check(reply.result == QX_ERROR_JSON_READ && reply.json.isNil());
    }
    const std::string once = QXRepairedJSONText(payload, repair);
    check(once.size() <= 2 * payload.size());
    check(withoutBackslashes(once) == withoutBackslashes(payload));
    if (repair == QXReplyRepair::FixIncorrectJSON) check(QXRepairedJSONText(once, repair) == once);
}

constexpr unsigned kReaders = 2;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string payload(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % kReaders) {
        case 0:
            readReply(payload, QXReplyRepair::FixIncorrectJSON);
            break;
        case 1:
            readReply(payload, QXReplyRepair::DoubleBackslashes);
            break;
    }
    return 0;
}
