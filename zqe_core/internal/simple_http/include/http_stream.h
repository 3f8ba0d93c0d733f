// The streams of the local HTTP service. Every exchange is one HttpStream: the request
// comes in through it and the response goes out through it, whatever carries the bytes
// (a connected socket, strings, a file to upload, a file to download into). The stream
// parses the request head lazily, one byte at a time so that no body byte is taken from
// the transport early, and keeps the response head so that a handler can set status and
// headers before anything goes out; a relay can instead write a peer's raw response
// bytes, whose head the stream parses and rebuilds on the way through.
//
// Ownership: an HttpStream owns its request and response records only; its inner
// streams, socket and file handles are the creator's, made before it and destroyed
// after it.
//
// Thread safety: a stream is used by one thread at a time, except StopIo, which another
// thread may call to cancel a blocked exchange (the flags are atomics, tested before and
// after each blocking call; the blocked call then returns VPL_ERR_CANCELED).
#ifndef ZQE_HTTP_STREAM_H
#define ZQE_HTTP_STREAM_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "http_message.h"
#include "vpl_socket.h"
#include "vpl_time.h"

// ---------------------------------------------------------------------------------------
// Plain byte streams.

class InStream {
public:
    virtual ~InStream() = default;
    // Bytes placed in `buf` (0 at the end), or a negative code.
    virtual ssize_t Read(char* buf, size_t len) = 0;
    virtual void StopIo() = 0;
    virtual bool IsIoStopped() const = 0;
};

class OutStream {
public:
    virtual ~OutStream() = default;
    // Bytes taken (possibly fewer than asked), or a negative code.
    virtual ssize_t Write(const char* buf, size_t len) = 0;
    virtual void StopIo() = 0;
    virtual bool IsIoStopped() const = 0;
};

// One object that is read and written.
class Stream : public InStream, public OutStream {
public:
    ssize_t Read(char* buf, size_t len) override = 0;
    ssize_t Write(const char* buf, size_t len) override = 0;
    void StopIo() override = 0;
    bool IsIoStopped() const override = 0;
};

// A connected socket (not owned: StopIo only sets the flag; closing is the owner's).
class SocketStream : public Stream {
public:
    explicit SocketStream(VPLSocket__t socket) : socket_(socket) {}
    // One receive: its result; VPL_ERR_CANCELED when stopped before or during it. A
    // failure or the peer's close stops the stream. With a read deadline set, a receive
    // that finds nothing before it gives VPL_ERR_TIMEOUT and stops the stream too.
    ssize_t Read(char* buf, size_t len) override;
    // The monotonic time (VPLTime_GetMonotonicTime) by which a Read must have received
    // something; VPLTIME_INVALID (the default) waits without end. Set by the thread that
    // reads.
    void SetReadDeadline(VPLTime_t deadline) { readDeadline_ = deadline; }
    // One send: its result (a partial write is the caller's to repeat); VPL_ERR_CANCELED
    // when stopped.
    ssize_t Write(const char* buf, size_t len) override;
    // The same, telling the system that more bytes follow at once (MSG_MORE): they may
    // leave together, in one segment, with the next send's.
    ssize_t WriteMore(const char* buf, size_t len);
    // One send of up to `len` bytes of the open file `fd` from `offset` (its file
    // position is neither used nor moved), straight from the file to the socket
    // (sendfile(2): no copy through this process): bytes sent, 0 when the file ends at
    // `offset`, or a negative code like Write's.
    ssize_t SendFile(int fd, uint64_t offset, size_t len);
    // Holds SIGPIPE back for the calling thread for good, so that its SendFile calls need
    // not mask and unmask it each time (a thread that sends many files, such as a
    // connection worker). One a send raises is still taken off again. 0 or a code.
    static int HoldBackPipeSignal();
    void StopIo() override { ioStopped_ = true; }
    bool IsIoStopped() const override { return ioStopped_; }

private:
    // A send's result `n` of `len` bytes: a failure stops the stream.
    ssize_t noteSend(int n, size_t len);
    std::atomic<bool> ioStopped_{false};
    VPLSocket__t socket_;
    VPLTime_t readDeadline_ = VPLTIME_INVALID;
};

// Reads a copy of a text.
class InStringStream : public InStream {
public:
    InStringStream() = default;
    explicit InStringStream(const std::string& text) : in_(text) {}
    ssize_t Read(char* buf, size_t len) override;
    void StopIo() override { ioStopped_ = true; }
    bool IsIoStopped() const override { return ioStopped_; }

private:
    std::atomic<bool> ioStopped_{false};
    std::istringstream in_;
};

// Collects what is written.
class OutStringStream : public OutStream {
public:
    ssize_t Write(const char* buf, size_t len) override;
    void StopIo() override { ioStopped_ = true; }
    bool IsIoStopped() const override { return ioStopped_; }
    // Everything written so far.
    std::string GetOutput() const { return out_.str(); }

private:
    std::atomic<bool> ioStopped_{false};
    std::ostringstream out_;
};

// ---------------------------------------------------------------------------------------
// HttpStream and its kinds.

class HttpStream : public Stream {
public:
    HttpStream() = default;
    ~HttpStream() override;
    HttpStream(const HttpStream&) = delete;
    HttpStream& operator=(const HttpStream&) = delete;

    // Request side. Each first completes the request head (see HeadState).
    // The method / target as it arrived; empty while the head is incomplete.
    const std::string& GetMethod();
    const std::string& GetUri();
    // 0; CCD_ERROR_HTTP_HEAD_INCOMPLETE when the head is incomplete.
    int SetUri(const std::string& uri);
    // 0 and the value; CCD_ERROR_NOT_FOUND when absent; CCD_ERROR_HTTP_HEAD_INCOMPLETE.
    int GetQuery(const std::string& name, std::string& value);
    int GetReqHeader(const std::string& name, std::string& value);
    // 0; sets or replaces, keeping the place of an existing header.
    int SetReqHeader(const std::string& name, const std::string& value);
    // 0; CCD_ERROR_NOT_FOUND when absent.
    int RemoveReqHeader(const std::string& name);
    // Whether the request head is complete, rejected by the parser's limits (the service
    // answers 400 and closes), or missing (the transport ended or failed first).
    enum class HeadState { kComplete, kRejected, kMissing };
    HeadState GetHeadState();
    // Request body bytes that the announced Content-Length (any method) leaves unread by
    // Read; 0 without the header or before the head is complete.
    uint64_t GetReqBodyBytesLeft();

    // Whether the connection ends after this exchange (RFC 9112 9.3): the request asked
    // for it ("Connection: close", or HTTP/1.0 without "keep-alive"), the service decided
    // so (CloseAfterResponse), or the response head says "Connection: close". The head
    // that goes out then always says "Connection: close". Looks at a request head only
    // when it is complete (reads nothing).
    bool ConnectionEnds() const;
    // The service ends the connection after this response.
    void CloseAfterResponse() { closeAfterResponse_ = true; }

    // Response side.
    // 0; sets the status and marks the response head complete.
    int SetStatusCode(int code);
    // The status; 500 until set or parsed.
    int GetStatusCode() const { return response_.get_code(); }
    // 0; sets or replaces the header and marks the response head complete.
    int SetRespHeader(const std::string& name, const std::string& value);
    // 0 and the value; CCD_ERROR_NOT_FOUND when absent.
    int GetRespHeader(const std::string& name, std::string& value) const;
    // Removes a response header (no-op when absent).
    void RemoveRespHeader(const std::string& name);
    // Whether the response head has been completed (parsed or set).
    bool IsRespHeadComplete() const { return response_.head_complete(); }
    // Whether the head went out.
    bool IsRespHeaderWritten() const { return respHdrWritten_; }
    // 0 when the head is written now or was before; WriteRespHdr's error otherwise.
    // `fileBodyFollows`: the caller writes the body from a file (WriteFileBody) right
    // after, so over a socket the head may wait to go out with the body's first bytes, in
    // one segment, instead of a small segment of its own (the connection's end, or the
    // body, sends it).
    int FlushRespHeader(bool fileBodyFollows = false);
    // Forgets a response head that has not gone out yet (status 500, no headers), so an
    // error answer replaces a peer's half-parsed head.
    void ResetResponse() {
        if (!respHdrWritten_) response_ = http_response();
    }
    // Whether the parsed response head had a malformed header line (a relay cannot tell
    // where such a message ends).
    bool IsRespHeadMalformed() const { return response_.malformed(); }
    // Parses bytes of a peer's response head without writing anything (a relay that
    // must see the whole head before it decides how to answer). Returns how many bytes
    // belong to the head; the rest of `buf` is body. Takes nothing once the head is
    // complete.
    size_t ParseRespHead(const char* buf, size_t len);
    uint64_t GetRespBodyBytesWritten() const { return respBodyBytesWritten_; }

    // Stream interface: Read hands out the rebuilt request head, then exactly
    // Content-Length body bytes, then 0. Write takes a response, head first: bytes
    // before the head is complete are parsed as its head; the rebuilt head then goes out
    // once, and the remaining bytes as body, except for a HEAD request, whose answer
    // never has a body (the bytes are taken and dropped). Results: bytes, or a raw
    // operation's negative code (the counters stay as they were).
    ssize_t Read(char* buf, size_t len) override;
    ssize_t Write(const char* buf, size_t len) override;
    // Writes response body bytes as Write does, up to `len` of them read from the open
    // file `fd` at `offset` (its file position is neither used nor moved); the head must
    // be complete, and goes out first if it has not. Bytes taken (fewer than asked is
    // the caller's to repeat; 0 when the file ends at `offset`), or a negative code.
    // Over a socket the bytes go from the file to the socket without a copy here.
    ssize_t WriteFileBody(int fd, uint64_t offset, size_t len);

    // Identity of the exchange.
    void SetUserId(uint64_t id) { userId_ = id; }
    uint64_t GetUserId() const { return userId_; }
    void SetDeviceId(uint64_t id) { deviceId_ = id; }
    uint64_t GetDeviceId() const { return deviceId_; }
    // The peer's IPv4 address (network order); loopback for streams the daemon builds.
    void SetPeerAddr(VPLNet_addr_t addr) { peerAddr_ = addr; }
    VPLNet_addr_t GetPeerAddr() const { return peerAddr_; }

protected:
    // While the head is written: whether a body from a file follows it at once.
    bool fileBodyFollowsHead() const { return fileBodyFollowsHead_; }
    virtual ssize_t ReadReqHdr(char* buf, size_t len) = 0;
    virtual ssize_t ReadReqBody(char* buf, size_t len) = 0;
    virtual ssize_t WriteRespHdr(const char* buf, size_t len) = 0;
    virtual ssize_t WriteRespBody(const char* buf, size_t len) = 0;
    // Body bytes from a file (see WriteFileBody); by default read into a buffer and
    // written with WriteRespBody.
    virtual ssize_t WriteRespBodyFromFile(int fd, uint64_t offset, size_t len);

private:
    bool completeReqHeader();
    int writeHead(bool fileBodyFollows = false);
    bool fileBodyFollowsHead_ = false;
    bool requestAsksClose() const;
    // The request body's length by its Content-Length, 0 when it has none or none readable.
    uint64_t reqBodyLength() const;
    bool isHeadRequest() const { return request_.head_done() && request_.get_method() == "HEAD"; }

    http_request request_;
    http_response response_;
    bool reqHdrDelivered_ = false;
    uint32_t reqHdrBytesDelivered_ = 0;
    uint64_t reqBodyBytesRead_ = 0;
    bool respHdrWritten_ = false;
    uint64_t respBodyBytesWritten_ = 0;
    uint64_t userId_ = 0;
    uint64_t deviceId_ = 0;
    VPLNet_addr_t peerAddr_ = htonl(INADDR_LOOPBACK);
    bool reqEnded_ = false;
    bool closeAfterResponse_ = false;
    std::string emptyText_;
};

// An exchange over a connected socket stream.
class HttpSocketStream : public HttpStream {
public:
    explicit HttpSocketStream(SocketStream* ss) : ss_(ss) {}
    void StopIo() override;
    bool IsIoStopped() const override { return ioStopped_; }

protected:
    ssize_t ReadReqHdr(char* buf, size_t len) override;
    ssize_t ReadReqBody(char* buf, size_t len) override;
    ssize_t WriteRespHdr(const char* buf, size_t len) override;
    ssize_t WriteRespBody(const char* buf, size_t len) override;
    ssize_t WriteRespBodyFromFile(int fd, uint64_t offset, size_t len) override;

private:
    std::atomic<bool> ioStopped_{false};
    SocketStream* ss_;
};

// A request read from one stream, the response written to another (the daemon's own
// requests).
class HttpStringStream : public HttpStream {
public:
    HttpStringStream(InStream* in, OutStream* out) : in_(in), out_(out) {}
    void StopIo() override;
    bool IsIoStopped() const override { return ioStopped_; }

protected:
    ssize_t ReadReqHdr(char* buf, size_t len) override;
    ssize_t ReadReqBody(char* buf, size_t len) override;
    ssize_t WriteRespHdr(const char* buf, size_t len) override;
    ssize_t WriteRespBody(const char* buf, size_t len) override;

private:
    std::atomic<bool> ioStopped_{false};
    InStream* in_;
    OutStream* out_;
};

// Progress of a file kind: (context, bytes of one read or write).
typedef void (*HttpStreamProgressCb)(void* ctx, uint64_t bytes);

// A request whose body is read from an open file; the response goes to a stream.
class HttpFileUploadStream : public HttpStream {
public:
    HttpFileUploadStream(InStream* iss_reqhdr, int file, OutStream* oss_resp)
        : iss_reqhdr_(iss_reqhdr), file_(file), oss_resp_(oss_resp) {}
    void SetProgressCb(HttpStreamProgressCb cb, void* ctx) {
        progressCb_ = cb;
        progressCtx_ = ctx;
    }
    void StopIo() override;
    bool IsIoStopped() const override { return ioStopped_; }

protected:
    ssize_t ReadReqHdr(char* buf, size_t len) override;
    ssize_t ReadReqBody(char* buf, size_t len) override;
    ssize_t WriteRespHdr(const char* buf, size_t len) override;
    ssize_t WriteRespBody(const char* buf, size_t len) override;

private:
    std::atomic<bool> ioStopped_{false};
    InStream* iss_reqhdr_;
    int file_;
    OutStream* oss_resp_;
    HttpStreamProgressCb progressCb_ = nullptr;
    void* progressCtx_ = nullptr;
};

// A request from strings whose response body is written into an open file.
class HttpFileDownloadStream : public HttpStream {
public:
    HttpFileDownloadStream(InStream* issReqHdr, InStream* issReqBody, int file, OutStream* ossResp)
        : issReqHdr_(issReqHdr), issReqBody_(issReqBody), file_(file), ossResp_(ossResp) {}
    void StopIo() override;
    bool IsIoStopped() const override { return ioStopped_; }

protected:
    ssize_t ReadReqHdr(char* buf, size_t len) override;
    ssize_t ReadReqBody(char* buf, size_t len) override;
    ssize_t WriteRespHdr(const char* buf, size_t len) override;
    ssize_t WriteRespBody(const char* buf, size_t len) override;

private:
    std::atomic<bool> ioStopped_{false};
    InStream* issReqHdr_;
    InStream* issReqBody_;
    int file_;
    OutStream* ossResp_;
};

#endif
