// The request parser and the request side of an HttpStream over outside bytes (what the
// app or a device on the network sends the local HTTP service): the bytes are fed whole,
// then cut at input-chosen places, and both parses must agree; a rejected head must
// stay within the limits, and the stream must hand out a head the parser accepts again.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);

    http_request whole;
    size_t taken = whole.receive(input.data(), input.size());
    check(taken <= size);
    if (whole.rejected()) check(taken <= HTTP_REQUEST_MAX_HEAD);

    http_request pieces;
    size_t cut = size > 0 ? data[0] % (size + 1) : 0;
    size_t first = pieces.receive(input.data(), cut);
    size_t second = first == cut ? pieces.receive(input.data() + cut, size - cut) : 0;
    check(whole.state() == pieces.state());
    if (!whole.rejected()) check(first + second == taken);
    check(whole.get_uri() == pieces.get_uri());
    check(whole.head_text() == pieces.head_text());

    InStringStream in(input);
    OutStringStream out;
    HttpStringStream hs(&in, &out);
    std::string got;
    char buf[4096];
    for (;;) {
        ssize_t n = hs.Read(buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
        if (got.size() > size + HTTP_REQUEST_MAX_HEAD) break;
    }
    if (hs.GetHeadState() == HttpStream::HeadState::kComplete) {
        http_request again;
        again.receive(got.data(), got.size());
        check(again.head_done());
        check(again.get_method() == whole.get_method());
    }
    hs.SetStatusCode(200);
    hs.SetRespHeader("Content-Length", "0");
    hs.FlushRespHeader();
    return 0;
}
