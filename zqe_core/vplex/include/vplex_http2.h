// VPLHttp2: the daemon's one HTTP and HTTPS client. One object carries exactly one
// request: create it, configure it (SetUri, SetTimeout, SetDebug, AddRequestHeader, in any
// order), run one request operation, read the status, the response headers and (for the
// gathered forms) the body, and destroy it. A second request on the same object is a
// programming error that stops the process ("vplex_http2 handle used more than once:%d").
//
// A request operation blocks its caller until the request has ended. The transfer runs on
// the calling thread (libcurl, OpenSSL flavour), which is therefore the request's thread:
// every callback of the request (receive, receive progress, send progress) runs there,
// in order. Cancel may be called from any other thread at any time.
//
// The client never judges the HTTP status: a 404 with a body is a successful request.
// A request result is 0 (the transfer completed) or one of:
//   VPL_ERR_IO (-9003)               the local end failed: a file write of GetToFile, or a
//                                    send callback that supplied fewer bytes than asked
//   VPL_ERR_BADF (-9004)             Put: the source file could not be read
//   VPL_ERR_EMPTY_URI (-9028)        no URI was set
//   VPL_ERR_UNREACH (-9032)          host not found
//   VPL_ERR_CONNREFUSED (-9039)      cannot connect to the host
//   VPL_ERR_CANCELED (-9087)         Cancel was called (before or during the request)
//   VPL_ERR_NOT_INIT (-9090)         the object has no connection helper
//   VPL_ERR_TIMEOUT (-9096)          the time-out passed without any traffic
//   VPLEX_ERR_UNREACHABLE (-9601)    any other transport failure, and a redirect that
//                                    may not be followed (below)
//   VPLEX_ERR_BAD_RESPONSE (-9605)   a Content-Length that is no number, negative, or
//                                    given twice with different values; a line of the
//                                    response head holding a CR (other than the one
//                                    before its LF) or a NUL, so that no caller reads a
//                                    field cut there; or bytes past the announced length
//                                    that came in the same read as the body's last bytes
//                                    (see below)
//   VPLEX_ERR_SSL_UNTRUSTED (-9610)  the server certificate is not trusted (or not for
//                                    this host)
//   VPLEX_ERR_SSL_DATE (-9611)       the server certificate is outside its dates
//   VPLEX_ERR_TRUNCATED (-9612)      fewer body bytes than the Content-Length announced
//   VPLEX_ERR_RECV_REFUSED (-9613)   the receive callback did not take all bytes
// On failure the status stays what the response gave (0 when none came) and every out
// text is left unchanged, except that Delete copies whatever body was gathered.
//
// A body of announced length ends there (RFC 9112 6.3): the request does not wait for the
// server to close, and bytes past the length are never handed to the caller nor read as
// the next answer (the connection is not used again). Whether the request then fails
// depends only on where the transport's reads fell: extra bytes that came in the same
// read as the body's end fail it with VPLEX_ERR_BAD_RESPONSE; extra bytes that came later
// (another TCP segment or TLS record) are not looked at, and the request succeeds with
// the body of announced length. A body without a length, or with one beyond the 64-bit
// range, is read to the close of the connection.
//
// Connections: requests to the same server (scheme, host and port) made one after the
// other, from one thread or several, share an open connection (HTTP/1.1 keep-alive)
// instead of each opening a TCP connection and a TLS session; requests at the same time
// each get their own. A connection is used again only when its last answer left it fit:
// an answer read to the close, one that announced "Connection: close" (or came as
// HTTP/1.0), a failed or cancelled request, and any byte the server sent after an answer
// end it. A connection made before the last SetCaFile or SetResolveList is not used
// again, and none made by the parent of a forked process is used in the child. Every
// request keeps its own settings (headers, time-out, method, body), and a new TLS
// connection is verified as always; an open one is shared only for the host name and
// port it was verified for. A caller that sends "Connection: close" itself gets that.
// A request is never sent twice behind the caller's back: when the reused connection it
// went out on closes without any answer, it fails with VPLEX_ERR_UNREACHABLE, as a
// dropped answer on a new connection does (the server may have read and acted on it).
// Only a GET or HEAD without a body, which is safe to repeat (RFC 9110 9.2), is then
// sent once more on a new connection, and its answer is the request's.
//
// TLS: the server certificate and host name are always verified, against the system's
// trust store or the CA file of SetCaFile.
//
// Redirects (301, 302, 303, 307, 308 with a Location) are followed, up to 30, by the rules
// of vplex_http_redirect.h, which the app's URL loading follows too: 303 turns the request
// into a GET (a HEAD stays one), and so do 301 and 302 a POST; a body goes on only with
// the method that carried it. A redirect from https to http, to another scheme, or one
// that would send a body to another origin (scheme, host and port) than the first
// request's ends the request with VPLEX_ERR_UNREACHABLE; once a hop leaves the first
// origin, of the headers of AddRequestHeader only those that describe the request (Range,
// If-Range, Accept, User-Agent, ...) are sent, session tickets and the like no longer.
#ifndef ZQE_VPLEX_HTTP2_H
#define ZQE_VPLEX_HTTP2_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vpl_time.h"

class VPLHttp2;

// Receive callback: hands one piece of the response body to the caller and returns the
// number of bytes it took. Any other number than `size` ends the request with
// VPLEX_ERR_RECV_REFUSED; no later piece is delivered.
typedef int32_t (*VPLHttp2_RecvCb)(VPLHttp2* http, void* ctx, const char* buf, uint32_t size);

// Progress callback. Receiving: `total` is the expected body length (-1 when unknown)
// and `sofar` the body bytes received, reported after each piece. Sending: `total` is the
// body size and `sofar` the bytes sent, reported whenever more have gone out.
typedef void (*VPLHttp2_ProgressCb)(VPLHttp2* http, void* ctx, int64_t total, uint64_t sofar);

// Send callback (body producer of PutWithCallback and PostWithCallback): called once,
// before the request starts, to fill `buf` with the whole body of `size` bytes. Returns
// the number of bytes it supplied; anything but `size` fails the request with VPL_ERR_IO
// and nothing is sent.
typedef int64_t (*VPLHttp2_SendCb)(VPLHttp2* http, void* ctx, char* buf, uint64_t size);

class VPLHttp2 {
public:
    // Creates the connection helper. Not copyable.
    VPLHttp2();
    ~VPLHttp2();
    VPLHttp2(const VPLHttp2&) = delete;
    VPLHttp2& operator=(const VPLHttp2&) = delete;

    // Start-up of the HTTP layer (libcurl's global state and the proxy variables of the
    // environment, below). Run once by the daemon before its threads start; safe to call
    // again (later calls do nothing). A request made without it initialises on first
    // use. 0, or VPL_ERR_FAIL when libcurl cannot start.
    static int Init();

    // Proxies: requests go through the proxies that the environment names, as libcurl
    // takes them (libcurl-env(3)): "https_proxy" (or "HTTPS_PROXY") for https, only the
    // lower-case "http_proxy" for http, else "all_proxy" (or "ALL_PROXY") for both; none
    // for the hosts that "no_proxy" (or "NO_PROXY") lists; an empty variable counts as
    // unset. They are read once, by Init or the first request, not for every request.
    // A program that changes them afterwards calls this to read them again (requests
    // then under way keep the old ones; connections made under them are not used again).
    // Safe to call from any thread.
    static void ReadProxyEnvironment();

    // Process-wide settings, read by every request when it starts; safe to call from any
    // thread.
    //
    // The CA certificates (a PEM file) that server certificates are verified against,
    // instead of the system's trust store; an empty path restores the system store.
    // Always 0. Tests and the embedded loopback cloud use it to trust their own CA; it
    // never turns verification off.
    static int SetCaFile(const std::string& path);
    // Host names resolved to fixed addresses instead of through DNS, as entries
    // "HOST:PORT:ADDRESS" separated by commas or white space (an IPv6 address in
    // brackets), e.g. "www.example.test:443:127.0.0.1". An empty text clears the map.
    // The IPv4 entries also become the platform's host map (VPLNet_SetHostMap), so the
    // raw-socket clients (notification, relay) resolve the same names alike.
    // VPL_ERR_INVALID for a malformed entry, leaving the map unchanged; else 0.
    static int SetResolveList(const std::string& entries);
    // The settings in force: the CA file (empty: the system store) and the resolve
    // entries joined by ",". A process that applies settings of its own reads them to
    // take back only what it applied.
    static std::string CaFile();
    static std::string ResolveList();

    // Logs "SetDebug %d"; when on, the request's URI, method and time-out, its header
    // blocks and bodies, and each received piece are logged with their secrets masked
    // (VPL_LogHttpBuffer). Off by default. Returns 0.
    int SetDebug(bool debug);
    // Time-out in microseconds (default 60 s): the request fails with VPL_ERR_TIMEOUT when
    // nothing is received or sent for that long (connecting included). Kept in whole
    // milliseconds; any time-out shorter than 1 ms counts as 1 ms, and VPLTIME_INVALID
    // means no time-out. 0, or VPL_ERR_NOT_INIT without a connection helper.
    int SetTimeout(VPLTime_t timeout);
    // The absolute http or https URI, percent-encoded ASCII (VPLHttp_EncodeUri). An empty
    // URI is ignored. 0, or VPL_ERR_NOT_INIT without a connection helper.
    int SetUri(const std::string& uri);
    // Sets one request header (ASCII); a second value for the same field (compared
    // without regard to case) replaces the first. An empty field is ignored; an empty
    // value sends the field empty. 0, VPL_ERR_INVALID for a field or value holding CR, LF
    // or NUL (or a field holding ':'), or VPL_ERR_NOT_INIT without a connection helper.
    int AddRequestHeader(const std::string& field, const std::string& value);

    // Request operations. Each first marks the object used (useOnce), then runs the
    // request with the method named and returns its result (see the top of this file).
    //
    // GET; the gathered body is copied to `response` when the request succeeded.
    int Get(std::string& response);
    // GET into the file at `filePath`: the body is streamed into a new temporary file in
    // the same folder (a short name of its own, VPLFile_CreateTempBeside, so a target of
    // any name length can be written), which replaces the file at `filePath` only when
    // the request succeeded; otherwise the temporary file is removed and the target left
    // as it was.
    // A failed write (or rename) is the request's result (the translated error, e.g.
    // VPL_ERR_NOSPC, or VPL_ERR_IO); when the temporary file cannot be created, its error
    // (e.g. VPL_ERR_NOENT for a missing folder) is returned and nothing is sent. Progress
    // is reported through `recvProgCb`.
    int GetToFile(const std::string& filePath, VPLHttp2_ProgressCb recvProgCb, void* recvProgCtx);
    // GET handing the body piece by piece to `recvCb`.
    int GetWithCallback(VPLHttp2_RecvCb recvCb, void* recvCtx, VPLHttp2_ProgressCb recvProgCb,
                        void* recvProgCtx);
    // PUT of the file at `filePath`: its size when the request starts is the body's
    // length, and its bytes are read piece by piece as they go out, so a file of any size
    // costs only the transfer's buffers. A file that cannot be opened, or is no regular
    // file, gives VPL_ERR_BADF and "fail to open source file:%s"; one that ends early or
    // cannot be read while sending gives VPL_ERR_IO (the body is never padded). The
    // reply body is copied to `response` when the request succeeded.
    int Put(const std::string& filePath, VPLHttp2_ProgressCb sendProgCb, void* sendProgCtx, std::string& response);
    // PUT of a body of `sendSize` bytes produced by `sendCb` into a heap buffer
    // (VPL_ERR_NOMEM when it cannot be allocated).
    int PutWithCallback(VPLHttp2_SendCb sendCb, void* sendCtx, uint64_t sendSize, VPLHttp2_ProgressCb sendProgCb,
                        void* sendProgCtx, std::string& response);
    // POST of `body`.
    int Post(const std::string& body, std::string& response);
    // POST of a body produced like PutWithCallback's.
    int PostWithCallback(VPLHttp2_SendCb sendCb, void* sendCtx, uint64_t sendSize, VPLHttp2_ProgressCb sendProgCb,
                         void* sendProgCtx, std::string& response);
    // POST of `body`, the reply handed to `recvCb` piece by piece.
    int PostWithReceiveCallback(const std::string& body, VPLHttp2_RecvCb recvCb, void* recvCtx,
                                VPLHttp2_ProgressCb recvProgCb, void* recvProgCtx);
    // DELETE; the gathered body is copied to `response` whether the request succeeded or
    // not.
    int Delete(std::string& response);

    // After the request: the HTTP status of the final response (0 when none arrived).
    int GetStatusCode();
    // The value of the final response's header `name` (compared without regard to case;
    // repeated fields joined with ", "), or none when the response had no such header.
    std::optional<std::string> FindResponseHeader(const std::string& name);

    // Ends the request with VPL_ERR_CANCELED, promptly, from any thread: a running
    // request (resolving, connecting, waiting or transferring) aborts; a request not yet
    // started returns VPL_ERR_CANCELED at once when it starts. Once the request has ended
    // it changes nothing. 0, or VPL_ERR_NOT_INIT without a connection helper.
    int Cancel();

    // Marks the object used; called by every request operation. A second use fails the
    // assertion "vplex_http2 handle used more than once:%d" (the earlier count) and stops
    // the process.
    void useOnce();

    class ConnectionHelper;  // the request's state and its libcurl transfer

private:
    bool hasHelper() const;  // false (with the error line) when there is no connection helper
    int startToConnect(const char* method);
    int runGathered(const char* method, std::string& response);
    void setReceiver(VPLHttp2_RecvCb recvCb, void* recvCtx, VPLHttp2_ProgressCb recvProgCb, void* recvProgCtx);
    int sendBody(const char* method, std::string_view body, VPLHttp2_ProgressCb sendProgCb, void* sendProgCtx,
                 std::string& response);
    int sendFromCallback(const char* method, VPLHttp2_SendCb sendCb, void* sendCtx, uint64_t sendSize,
                         VPLHttp2_ProgressCb sendProgCb, void* sendProgCtx, std::string& response);

    std::unique_ptr<ConnectionHelper> connectionHelper;
    bool debug = false;
    int useCount = 0;
};

#endif
