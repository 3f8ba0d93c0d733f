// HTTP utilities shared by the daemon's modules: percent-encoding and decoding of URIs,
// splitting a URI path into segments, the status code of a status line, and the traffic logger that masks secrets before a
// header block or body reaches the log.
//
// Thread safety: the functions keep no state and may be called from any thread. A
// VPLHttp_LogStream belongs to one transfer (REQUIRES: external synchronization).
#ifndef ZQE_VPLEX_HTTP_UTIL_H
#define ZQE_VPLEX_HTTP_UTIL_H

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Replaces `out` with `in` percent-encoded: letters, digits and "-._~" are copied, and so
// is every character of `extraSafeChars` (null: none; callers pass "/" for paths);
// every other byte becomes "%" and two upper-case hexadecimal digits.
void VPLHttp_EncodeUri(std::string& out, std::string_view in, const char* extraSafeChars);

// Decodes `in` ("%XX" escapes, "+" as a space) into `out` and returns 0. A byte that is
// no hexadecimal digit inside an escape, or an escape cut off by the end, gives
// VPL_ERR_INVALID (with an error trace line) and leaves `out` unchanged.
int VPLHttp_DecodeUri(std::string_view in, std::string& out);

// Replaces `segments` with the path segments of `uri`, a path beginning with "/" and
// possibly followed by "?query": "/a/b?x=1" gives "a", "b"; "/a//b" gives "a", "", "b";
// "/a/" gives "a", ""; "/a/?x" gives "a"; "/" gives "". A URI that does not begin with "/"
// gives no segments.
void VPLHttp_SplitUri(std::string_view uri, std::vector<std::string>& segments);

// The status code of a status line such as "HTTP/1.1 200 OK" (its line end removed): the
// three digits after the first space, when a space or the end of the line follows them;
// none for anything else ("200abc", "2000", "20", "+200", a second space before them).
std::optional<int> VPLHttp_StatusCodeOf(std::string_view statusLine);

// True when `text` holds a CR, an LF or a NUL: in a field or a line of a head, each could
// end the line for one reader and not for another, and start a field or a message of its
// own there.
bool VPLHttp_HasLineBreakOrNul(std::string_view text);

// Logs one header block or body at the trace's always-on level, as
// "HTTP <label>: len=<n>[ (filtered)], text=<text>": secrets are first masked (the value
// between an opening marker such as "<Password>" and its closing marker becomes one "*");
// the text stops at the first byte that is not printable ASCII, tab, CR or LF, with
// "[[binary data]]" after it; a fully printable text loses one trailing LF and then one
// trailing CR. The labels used are "send header", "send body", "receive header" and
// "receive body".
void VPL_LogHttpBuffer(const char* label, const void* buf, size_t len);

// Logs a body that arrives in pieces, one log line per piece, like VPL_LogHttpBuffer, but
// with the secret filter's state carried from each piece to the next: a value opened in
// one piece is masked until its closing marker in a later one, and a marker split across
// two pieces is still found (the bytes that may begin a marker are held back and lead
// the next line). Not copyable.
class VPLHttp_LogStream {
public:
    explicit VPLHttp_LogStream(const char* label);
    ~VPLHttp_LogStream();  // Finish()
    VPLHttp_LogStream(const VPLHttp_LogStream&) = delete;
    VPLHttp_LogStream& operator=(const VPLHttp_LogStream&) = delete;

    // Logs one piece.
    void Log(const void* piece, size_t len);
    // Logs the bytes still held back, if any (masked when they are inside a value). Later
    // calls do nothing until the next Log.
    void Finish();

private:
    const char* label_;
    int open_ = -1;     // the marker pair whose value the stream is inside, -1 outside
    std::string held_;  // bytes held back from the last piece
};

#endif
