#include "http_stream.h"

#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "ccd_error.h"
#include "log.h"
#include "vpl_error.h"
#include "vpl_fs.h"

// ---------------------------------------------------------------------------------------
// Plain streams

ssize_t SocketStream::Read(char* buf, size_t len) {
    if (ioStopped_) return VPL_ERR_CANCELED;
    if (readDeadline_ != VPLTIME_INVALID) {
        // Wait for something to read, or for the peer's close, until the deadline.
        for (;;) {
            const VPLTime_t now = VPLTime_GetMonotonicTime();
            if (now >= readDeadline_) {
                LOG_INFO("SocketStream[%p]: Nothing received from socket[%i] within its time limit",
                         static_cast<void*>(this), socket_);
                ioStopped_ = true;
                return VPL_ERR_TIMEOUT;
            }
            VPLSocket_poll_t entry = {socket_, VPLSOCKET_POLL_RDNORM, 0};
            const int rv = VPLSocket_Poll(&entry, 1, readDeadline_ - now);
            if (ioStopped_) return VPL_ERR_CANCELED;
            if (rv > 0) break;
            if (rv < 0 && rv != VPL_ERR_INTR) {
                LOG_ERROR("SocketStream[%p]: Failed to wait for socket[%i]: err %d", static_cast<void*>(this), socket_, rv);
                ioStopped_ = true;
                return rv;
            }
        }
    }
    int n = VPLSocket_Recv(socket_, buf, len);
    if (ioStopped_) return VPL_ERR_CANCELED;
    if (n < 0) {
        LOG_ERROR("SocketStream[%p]: Failed to read from socket[%i]: err %d", static_cast<void*>(this), socket_, n);
        ioStopped_ = true;
    } else if (n == 0) {
        LOG_INFO("SocketStream[%p]: No bytes received from socket[%i]", static_cast<void*>(this), socket_);
        ioStopped_ = true;
    }
    return n;
}

ssize_t SocketStream::Write(const char* buf, size_t len) {
    if (ioStopped_) return VPL_ERR_CANCELED;
    return noteSend(VPLSocket_Send(socket_, buf, len), len);
}

ssize_t SocketStream::WriteMore(const char* buf, size_t len) {
    if (ioStopped_) return VPL_ERR_CANCELED;
    // As VPLSocket_Send, with the flag the platform layer's send does not take.
    ssize_t n;
    do {
        n = ::send(socket_, buf, std::min(len, static_cast<size_t>(INT_MAX)), MSG_NOSIGNAL | MSG_MORE);
    } while (n < 0 && errno == EINTR);
    return noteSend(n < 0 ? VPLError_XlatErrno(errno) : static_cast<int>(n), len);
}

ssize_t SocketStream::noteSend(int n, size_t len) {
    if (ioStopped_) return VPL_ERR_CANCELED;
    if (n <= 0) {
        LOG_ERROR("SocketStream[%p]: Failed to send to socket[%i]: err %d", static_cast<void*>(this), socket_, n);
        ioStopped_ = true;
    } else if (static_cast<size_t>(n) < len) {
        LOG_WARN("SocketStream[%p]: Partial write: %d/%lu", static_cast<void*>(this), n, static_cast<unsigned long>(len));
    }
    return n;
}

namespace {
// Whether the calling thread holds SIGPIPE back for good (SocketStream::HoldBackPipeSignal).
thread_local bool pipeHeldBack = false;

// Takes a SIGPIPE that is pending for the calling thread, which holds it back, off again.
void takePendingPipe() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    const timespec now = {0, 0};
    while (sigtimedwait(&pipe, nullptr, &now) < 0 && errno == EINTR) {
    }
}
}  // namespace

int SocketStream::HoldBackPipeSignal() {
    if (pipeHeldBack) return 0;
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    const int rv = pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    if (rv != 0) return VPLError_XlatErrno(rv);
    pipeHeldBack = true;
    return 0;
}

ssize_t SocketStream::SendFile(int fd, uint64_t offset, size_t len) {
    if (ioStopped_) return VPL_ERR_CANCELED;
    // sendfile(2) takes no MSG_NOSIGNAL: a peer that went away would raise SIGPIPE, which
    // ends the process. A thread that holds the signal back for good only takes one the
    // send raised off again; on any other the signal is held back while it sends, and one
    // the send raised is taken off again before it is let through.
    sigset_t pipe, old, pending;
    bool pipeWasPending = false;
    if (!pipeHeldBack) {
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, &old);
        sigpending(&pending);
        pipeWasPending = sigismember(&pending, SIGPIPE) == 1;
    }
    off_t at = static_cast<off_t>(offset);
    ssize_t n;
    do {
        n = ::sendfile(socket_, fd, &at, std::min(len, static_cast<size_t>(INT_MAX)));
    } while (n < 0 && errno == EINTR);
    const int err = n < 0 ? errno : 0;
    if (err == EPIPE && !pipeWasPending) takePendingPipe();
    if (!pipeHeldBack) pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (ioStopped_) return VPL_ERR_CANCELED;
    if (n < 0) {
        LOG_ERROR("SocketStream[%p]: Failed to send a file to socket[%i]: errno %d", static_cast<void*>(this), socket_,
                  err);
        ioStopped_ = true;
        return VPLError_XlatErrno(err);
    }
    return n;
}

ssize_t InStringStream::Read(char* buf, size_t len) {
    if (ioStopped_) return VPL_ERR_CANCELED;
    in_.read(buf, static_cast<std::streamsize>(len));
    std::streamsize n = in_.gcount();
    if (in_.bad()) return -1;
    if (in_.fail() && !in_.eof()) return -1;
    if (in_.eof()) in_.clear(std::ios::eofbit);
    return static_cast<ssize_t>(n);
}

ssize_t OutStringStream::Write(const char* buf, size_t len) {
    if (ioStopped_) return VPL_ERR_CANCELED;
    out_.write(buf, static_cast<std::streamsize>(len));
    if (!out_) return -1;
    return static_cast<ssize_t>(len);
}

// ---------------------------------------------------------------------------------------
// HttpStream

HttpStream::~HttpStream() {
    LOG_INFO("HttpStream[%p]: in: %llu out: %llu status: %d", static_cast<void*>(this),
             static_cast<unsigned long long>(reqHdrBytesDelivered_ + reqBodyBytesRead_),
             static_cast<unsigned long long>(respBodyBytesWritten_), response_.get_code());
}

bool HttpStream::completeReqHeader() {
    // One byte at a time: not one byte of the body may be taken from the transport here.
    while (!reqEnded_ && !request_.head_done() && !request_.rejected()) {
        char c;
        ssize_t n = ReadReqHdr(&c, 1);
        if (n <= 0) {
            reqEnded_ = true;
            break;
        }
        request_.receive(&c, 1);
    }
    return request_.head_done();
}

HttpStream::HeadState HttpStream::GetHeadState() {
    if (completeReqHeader()) return HeadState::kComplete;
    return request_.rejected() ? HeadState::kRejected : HeadState::kMissing;
}

const std::string& HttpStream::GetMethod() { return completeReqHeader() ? request_.get_method() : emptyText_; }

const std::string& HttpStream::GetUri() { return completeReqHeader() ? request_.get_uri() : emptyText_; }

int HttpStream::SetUri(const std::string& uri) {
    if (!completeReqHeader()) return CCD_ERROR_HTTP_HEAD_INCOMPLETE;
    request_.set_uri(uri);
    return 0;
}

int HttpStream::GetQuery(const std::string& name, std::string& value) {
    if (!completeReqHeader()) return CCD_ERROR_HTTP_HEAD_INCOMPLETE;
    const std::string* v = request_.find_query(name);
    if (v == nullptr) return CCD_ERROR_NOT_FOUND;
    value = *v;
    return 0;
}

int HttpStream::GetReqHeader(const std::string& name, std::string& value) {
    if (!completeReqHeader()) return CCD_ERROR_HTTP_HEAD_INCOMPLETE;
    const std::string* v = request_.find_header(name);
    if (v == nullptr) return CCD_ERROR_NOT_FOUND;
    value = *v;
    return 0;
}

int HttpStream::SetReqHeader(const std::string& name, const std::string& value) {
    if (!completeReqHeader()) return CCD_ERROR_HTTP_HEAD_INCOMPLETE;
    request_.set_header(name, value);
    return 0;
}

int HttpStream::RemoveReqHeader(const std::string& name) {
    if (!completeReqHeader()) return CCD_ERROR_HTTP_HEAD_INCOMPLETE;
    return request_.erase_header(name) ? 0 : CCD_ERROR_NOT_FOUND;
}

namespace {

// Whether a Connection field value lists `option` (comma-separated, any case).
bool hasConnectionOption(const std::string* value, const char* option) {
    if (value == nullptr) return false;
    size_t pos = 0;
    while (pos <= value->size()) {
        size_t end = value->find(',', pos);
        if (end == std::string::npos) end = value->size();
        size_t b = pos, e = end;
        while (b < e && ((*value)[b] == ' ' || (*value)[b] == '\t')) ++b;
        while (e > b && ((*value)[e - 1] == ' ' || (*value)[e - 1] == '\t')) --e;
        if (e - b == std::strlen(option) && strncasecmp(value->c_str() + b, option, e - b) == 0) return true;
        pos = end + 1;
    }
    return false;
}

}  // namespace

bool HttpStream::requestAsksClose() const {
    if (!request_.head_done()) return false;
    const std::string* connection = request_.find_header("Connection");
    if (hasConnectionOption(connection, "close")) return true;
    return request_.get_version() == "HTTP/1.0" && !hasConnectionOption(connection, "keep-alive");
}

bool HttpStream::ConnectionEnds() const {
    return closeAfterResponse_ || requestAsksClose() || hasConnectionOption(response_.find_header("Connection"), "close");
}

uint64_t HttpStream::reqBodyLength() const {
    // A request the service parsed holds one clear number; one a module built may hold
    // anything, and what is no number frames no body.
    const std::string* cl = request_.find_header("Content-Length");
    uint64_t n = 0;
    if (cl != nullptr && !http_parse_content_length(*cl, n)) return 0;
    return n;
}

uint64_t HttpStream::GetReqBodyBytesLeft() {
    if (!completeReqHeader()) return 0;
    const uint64_t n = reqBodyLength();
    return n > reqBodyBytesRead_ ? n - reqBodyBytesRead_ : 0;
}

int HttpStream::SetStatusCode(int code) {
    response_.set_status_code(code);
    response_.set_head_complete();
    return 0;
}

int HttpStream::SetRespHeader(const std::string& name, const std::string& value) {
    response_.replace_header(name, value);
    response_.set_head_complete();
    return 0;
}

int HttpStream::GetRespHeader(const std::string& name, std::string& value) const {
    const std::string* v = response_.find_header(name);
    if (v == nullptr) return CCD_ERROR_NOT_FOUND;
    value = *v;
    return 0;
}

void HttpStream::RemoveRespHeader(const std::string& name) { response_.erase_header(name); }

int HttpStream::writeHead(bool fileBodyFollows) {
    if (closeAfterResponse_ || requestAsksClose()) response_.replace_header("Connection", "close");
    std::string head;
    response_.header_text(head);
    // A HEAD request's answer has no body to wait for.
    fileBodyFollowsHead_ = fileBodyFollows && !isHeadRequest();
    size_t done = 0;
    int rv = 0;
    while (done < head.size()) {
        ssize_t n = WriteRespHdr(head.data() + done, head.size() - done);
        if (n <= 0) {
            rv = n < 0 ? static_cast<int>(n) : VPL_ERR_IO;
            break;
        }
        done += static_cast<size_t>(n);
    }
    fileBodyFollowsHead_ = false;
    if (rv != 0) return rv;
    respHdrWritten_ = true;
    return 0;
}

size_t HttpStream::ParseRespHead(const char* buf, size_t len) {
    if (response_.head_complete()) return 0;
    size_t before = response_.content().size();
    size_t accepted = response_.add_input(buf, len);
    size_t bodyBytes = response_.content().size() - before;
    response_.content().clear();
    return accepted - bodyBytes;
}

int HttpStream::FlushRespHeader(bool fileBodyFollows) { return respHdrWritten_ ? 0 : writeHead(fileBodyFollows); }

ssize_t HttpStream::Read(char* buf, size_t len) {
    completeReqHeader();
    size_t result = 0;
    if (!reqHdrDelivered_) {
        std::string head = request_.head_text();
        if (reqHdrBytesDelivered_ < head.size()) {
            size_t n = std::min(len, head.size() - reqHdrBytesDelivered_);
            std::memcpy(buf, head.data() + reqHdrBytesDelivered_, n);
            reqHdrBytesDelivered_ += static_cast<uint32_t>(n);
            result = n;
        } else {
            reqHdrDelivered_ = true;
        }
    }
    if (result < len) {
        const uint64_t total = reqBodyLength();
        if (reqBodyBytesRead_ != total) {
            size_t want = static_cast<size_t>(std::min<uint64_t>(len - result, total - reqBodyBytesRead_));
            ssize_t n = ReadReqBody(buf + result, want);
            if (n < 0) return n;
            reqBodyBytesRead_ += static_cast<uint64_t>(n);
            return static_cast<ssize_t>(result) + n;
        }
    }
    return static_cast<ssize_t>(result);
}

ssize_t HttpStream::Write(const char* buf, size_t len) {
    size_t consumed = 0;
    if (!response_.head_complete()) {
        size_t before = response_.content().size();
        size_t accepted = response_.add_input(buf, len);
        size_t bodyBytes = response_.content().size() - before;
        consumed = accepted - bodyBytes;
        if (!response_.head_complete()) return static_cast<ssize_t>(consumed);
        // The body bytes the parser kept are written below with the rest.
        response_.content().clear();
    }
    if (consumed == len) return static_cast<ssize_t>(consumed);
    if (!respHdrWritten_) {
        int rv = writeHead();
        if (rv < 0) return rv;
    }
    // The answer to HEAD is the head alone: a body here would be read as the start of
    // the next response on the connection.
    if (isHeadRequest()) return static_cast<ssize_t>(len);
    ssize_t n = WriteRespBody(buf + consumed, len - consumed);
    if (n < 0) return n;
    respBodyBytesWritten_ += static_cast<uint64_t>(n);
    return static_cast<ssize_t>(consumed) + n;
}

ssize_t HttpStream::WriteFileBody(int fd, uint64_t offset, size_t len) {
    if (!response_.head_complete()) return CCD_ERROR_HTTP_HEAD_INCOMPLETE;
    if (!respHdrWritten_) {
        int rv = writeHead(len > 0);
        if (rv < 0) return rv;
    }
    if (len == 0) return 0;
    // As in Write: the answer to HEAD never has a body.
    if (isHeadRequest()) return static_cast<ssize_t>(len);
    ssize_t n = WriteRespBodyFromFile(fd, offset, len);
    if (n < 0) return n;
    respBodyBytesWritten_ += static_cast<uint64_t>(n);
    return n;
}

ssize_t HttpStream::WriteRespBodyFromFile(int fd, uint64_t offset, size_t len) {
    char buf[64 * 1024];
    ssize_t n;
    do {
        n = ::pread(fd, buf, std::min(len, sizeof buf), static_cast<off_t>(offset));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return VPL_ERR_IO;
    if (n == 0) return 0;
    return WriteRespBody(buf, static_cast<size_t>(n));
}

// ---------------------------------------------------------------------------------------
// Kinds

namespace {

// Stops each inner stream that still runs.
void stopInner(InStream* in) {
    if (in != nullptr && !in->IsIoStopped()) in->StopIo();
}
void stopInner(OutStream* out) {
    if (out != nullptr && !out->IsIoStopped()) out->StopIo();
}

}  // namespace

void HttpSocketStream::StopIo() {
    ioStopped_ = true;
    if (ss_ != nullptr && !ss_->IsIoStopped()) ss_->StopIo();
}
ssize_t HttpSocketStream::ReadReqHdr(char* buf, size_t len) { return ss_ ? ss_->Read(buf, len) : CCD_ERROR_NOT_INIT; }
ssize_t HttpSocketStream::ReadReqBody(char* buf, size_t len) { return ss_ ? ss_->Read(buf, len) : CCD_ERROR_NOT_INIT; }
ssize_t HttpSocketStream::WriteRespHdr(const char* buf, size_t len) {
    if (ss_ == nullptr) return CCD_ERROR_NOT_INIT;
    return fileBodyFollowsHead() ? ss_->WriteMore(buf, len) : ss_->Write(buf, len);
}
ssize_t HttpSocketStream::WriteRespBody(const char* buf, size_t len) {
    if (ss_ == nullptr) return CCD_ERROR_NOT_INIT;
    // A socket send may take part of a body; the rest is sent here so that a caller's
    // count is the whole piece or an error.
    size_t done = 0;
    while (done < len) {
        ssize_t n = ss_->Write(buf + done, len - done);
        if (n < 0) return n;
        if (n == 0) return VPL_ERR_IO;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

ssize_t HttpSocketStream::WriteRespBodyFromFile(int fd, uint64_t offset, size_t len) {
    if (ss_ == nullptr) return CCD_ERROR_NOT_INIT;
    return ss_->SendFile(fd, offset, len);
}

void HttpStringStream::StopIo() {
    ioStopped_ = true;
    stopInner(in_);
    stopInner(out_);
}
ssize_t HttpStringStream::ReadReqHdr(char* buf, size_t len) { return in_ ? in_->Read(buf, len) : CCD_ERROR_NOT_INIT; }
ssize_t HttpStringStream::ReadReqBody(char* buf, size_t len) { return in_ ? in_->Read(buf, len) : CCD_ERROR_NOT_INIT; }
ssize_t HttpStringStream::WriteRespHdr(const char* buf, size_t len) {
    return out_ ? out_->Write(buf, len) : CCD_ERROR_NOT_INIT;
}
ssize_t HttpStringStream::WriteRespBody(const char* buf, size_t len) {
    return out_ ? out_->Write(buf, len) : CCD_ERROR_NOT_INIT;
}

void HttpFileUploadStream::StopIo() {
    ioStopped_ = true;
    stopInner(iss_reqhdr_);
    stopInner(oss_resp_);
}
ssize_t HttpFileUploadStream::ReadReqHdr(char* buf, size_t len) { return iss_reqhdr_->Read(buf, len); }
ssize_t HttpFileUploadStream::ReadReqBody(char* buf, size_t len) {
    if (ioStopped_) return VPL_ERR_CANCELED;
    ssize_t n = VPLFile_Read(file_, buf, len);
    if (n > 0 && progressCb_ != nullptr) progressCb_(progressCtx_, static_cast<uint64_t>(n));
    return n;
}
ssize_t HttpFileUploadStream::WriteRespHdr(const char* buf, size_t len) { return oss_resp_->Write(buf, len); }
ssize_t HttpFileUploadStream::WriteRespBody(const char* buf, size_t len) { return oss_resp_->Write(buf, len); }

void HttpFileDownloadStream::StopIo() {
    ioStopped_ = true;
    stopInner(issReqHdr_);
    stopInner(issReqBody_);
    stopInner(ossResp_);
}
ssize_t HttpFileDownloadStream::ReadReqHdr(char* buf, size_t len) { return issReqHdr_->Read(buf, len); }
ssize_t HttpFileDownloadStream::ReadReqBody(char* buf, size_t len) { return issReqBody_->Read(buf, len); }
ssize_t HttpFileDownloadStream::WriteRespHdr(const char* buf, size_t len) { return ossResp_->Write(buf, len); }
ssize_t HttpFileDownloadStream::WriteRespBody(const char* buf, size_t len) {
    if (ioStopped_) return VPL_ERR_CANCELED;
    return VPLFile_Write(file_, buf, len);
}
