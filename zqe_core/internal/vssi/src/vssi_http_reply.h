// The incremental reader of one HTTP/1.1 reply to a range read: status line and header
// lines up to the empty line, then the body by content length or in chunks. Private to
// the module; shared with its fuzz target.
#ifndef ZQE_VSSI_HTTP_REPLY_H
#define ZQE_VSSI_HTTP_REPLY_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct VSSI_HttpReply {
    // Parsed from the head.
    std::string statusLine;
    std::vector<std::string> headers;
    bool chunked = false;
    uint64_t contentLength = 0;
    bool lengthUnreadable = false;  // a Content-Length that is no one decimal number
    bool close = false;
    int result = 0;
    // Where the body goes: up to `bufferSize` bytes are copied to `buffer`.
    char* buffer = nullptr;
    size_t bufferSize = 0;
    size_t copied = 0;
    uint64_t bodyTaken = 0;

    enum class Phase { Head, Body, ChunkSize, ChunkData, ChunkEnd, Trailer, Done };
    Phase phase = Phase::Head;
    std::string line;        // the line being collected
    uint64_t chunkLeft = 0;  // bytes of the current chunk still to come
};

// Limits of what a reply's head may hold; beyond them the reply is refused.
constexpr size_t kVssiHttpMaxLine = 8192;
constexpr size_t kVssiHttpMaxHeaders = 100;

// Takes the status line and header lines: sets result, chunked, content length, close.
int VSSI_ParseHTTPReply(VSSI_HttpReply& reply);

// Feeds received bytes. Returns 1 when the reply is complete (*consumed tells how many
// bytes belonged to it), 0 when more are needed (all consumed), or a negative code for a
// reply that cannot be read (VSSI_ERR_NO_MEM for a head over the limits, VSSI_ERR_HTTP
// for a Content-Length that is no one decimal number or a malformed chunk size).
int VSSI_HttpReplyFeed(VSSI_HttpReply& reply, const char* data, size_t length, size_t* consumed);

#endif
