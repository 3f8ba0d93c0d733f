// The response parser over outside bytes (a peer's answer that the relay reads): the
// first byte picks where the input is cut and the piece size of the relay's head
// reading, the rest is the response. Fed whole and cut in two, both parses must agree;
// the relay's reading must find the same head; a head that parsed cleanly must come out
// of the rebuilt head text again. The input is also read as a Content-Length value.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http_message.h"
#include "http_stream.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

bool sameHead(const http_response& a, const http_response& b) {
    return a.head_complete() == b.head_complete() && a.get_code() == b.get_code() && a.headers() == b.headers() &&
           a.malformed() == b.malformed();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t mode = data[0];
    const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);

    // A Content-Length read is digits, commas and the blanks between them, no blank at
    // either end, and its value is spelled by one of its members.
    uint64_t length = 0;
    if (http_parse_content_length(input, length)) {
        check(!input.empty() && input.find_first_not_of("0123456789, \t") == std::string::npos);
        check(input.front() != ' ' && input.front() != '\t' && input.back() != ' ' && input.back() != '\t');
        const std::string first = input.substr(0, input.find_first_of(", \t"));
        check(first.find_first_not_of('0') == std::string::npos ? length == 0
                                                                : first.substr(first.find_first_not_of('0')) ==
                                                                      std::to_string(length));
    }

    http_response whole;
    const size_t taken = whole.add_input(input.data(), input.size());
    // A head taken as sound frames its body by one clear number.
    if (whole.head_complete() && !whole.malformed()) {
        if (const std::string* cl = whole.find_header("Content-Length")) {
            uint64_t n = 0;
            check(http_parse_content_length(*cl, n) && whole.content().size() <= n);
        }
    }
    check(taken <= input.size());
    check(whole.content().size() <= taken);
    check(whole.content().size() == whole.content_received() || !whole.head_complete());
    const size_t headBytes = taken - whole.content().size();

    // Cut in two: the second call sees only what the first left.
    http_response pieces;
    const size_t cut = input.empty() ? 0 : (static_cast<size_t>(mode) * 131) % (input.size() + 1);
    const size_t first = pieces.add_input(input.data(), cut);
    const size_t second = first == cut ? pieces.add_input(input.data() + cut, input.size() - cut) : 0;
    check(sameHead(whole, pieces));
    if (whole.head_complete()) {
        check(first + second == taken);
        check(pieces.content() == whole.content());
    }

    // The relay's way: the head in pieces through the stream, body bytes left over.
    InStringStream in("");
    OutStringStream out;
    HttpStringStream hs(&in, &out);
    const size_t piece = static_cast<size_t>(mode % 16) + 1;
    size_t used = 0;
    for (size_t at = 0; at < input.size() && !hs.IsRespHeadComplete(); at += piece) {
        const size_t n = std::min(piece, input.size() - at);
        const size_t u = hs.ParseRespHead(input.data() + at, n);
        check(u <= n);
        used += u;
        if (!hs.IsRespHeadComplete()) check(u == n);
    }
    check(hs.IsRespHeadComplete() == whole.head_complete());
    if (whole.head_complete()) {
        check(used == headBytes);
        check(hs.GetStatusCode() == whole.get_code());
        check(hs.IsRespHeadMalformed() == whole.malformed());
    }

    // A clean head is passed on as its rebuilt text; read back, it is the same head.
    if (whole.head_complete() && !whole.malformed() && whole.get_code() >= 100 && whole.get_code() <= 599) {
        std::string text;
        whole.header_text(text);
        http_response again;
        check(again.add_input(text.data(), text.size()) == text.size());
        check(again.head_complete());
        check(again.get_code() == whole.get_code());
        check(again.headers() == whole.headers());
        check(!again.malformed());
    }
    return 0;
}
