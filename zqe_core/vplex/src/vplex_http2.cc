#include "vplex_http2.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "vpl_error.h"
#include "vpl_fs.h"
#include "vpl_socket.h"
#include "vpl_time.h"
#include "vplex_error.h"
#include "vplex_http_redirect.h"
#include "vplex_http_util.h"
#include "vplex_trace.h"

// A request writes two information lines, which a log without its information level
// would only throw away: they are not even handed to the trace then.
#define HTTP_LOG(level, ...) VPLTRACE_LOG_KEPT((level), VPLTRACE_GRP_VPL, VPLTRACE_SUBGRP_XML, __VA_ARGS__)
#define HTTP_LOG_ERR(...) HTTP_LOG(VPLTRACE_LEVEL_ERROR, __VA_ARGS__)
#define HTTP_LOG_WARN(...) HTTP_LOG(VPLTRACE_LEVEL_WARN, __VA_ARGS__)
#define HTTP_LOG_INFO(...) HTTP_LOG(VPLTRACE_LEVEL_INFO, __VA_ARGS__)

namespace {

constexpr int64_t kDefaultTimeoutMs = 60 * 1000;
constexpr int64_t kNoTimeout = -1;
// Redirects are followed as a browser would; a loop ends as a transport failure.
constexpr int kMaxRedirects = 30;
// The receive buffer libcurl reserves for the whole transfer. Answers gathered in memory
// and answers read as they come (the SOAP calls) are small: a modest buffer, a few TLS
// records. The streamed downloads (GetToFile, GetWithCallback) take libcurl's largest,
// which keeps a large download at full speed with fewer, larger pieces.
constexpr long kRequestReceiveBuffer = 64 * 1024;
constexpr long kDownloadReceiveBuffer = CURL_MAX_READ_SIZE;
// The longest wait between two looks at the cancel flag and the clock when libcurl has
// nothing sooner; a cancel wakes the wait at once anyway.
constexpr int kMaxPollMs = 1000;
constexpr int kFileMode = 0644;
constexpr size_t kUsualHeaderBlock = 512;

struct Settings {
    std::mutex mutex;
    std::string caFile;
    std::vector<std::string> resolveList;
    // The proxies of the environment, as libcurl would look them up for each transfer
    // (see ReadProxyEnvironment): read once instead, and handed to libcurl explicitly.
    // Empty: no proxy for that scheme; noProxy empty: no host is exempt.
    std::string httpProxy, httpsProxy, noProxy;
    // Counts changes of the settings above: a connection kept from before a change was
    // verified, resolved or proxied under the old ones and is not used again. Changed
    // under the mutex; read without it where only the count matters (twice per request,
    // by every thread that makes one).
    std::atomic<uint64_t> generation{0};
};

Settings& GlobalSettings() {
    static Settings settings;
    return settings;
}

uint64_t SettingsGeneration() { return GlobalSettings().generation.load(std::memory_order_acquire); }

// The first of the variables that is set and not empty, else "" (libcurl takes an empty
// variable for an unset one).
std::string FirstVariable(std::initializer_list<const char*> names) {
    for (const char* name : names) {
        const char* value = getenv(name);
        if (value != nullptr && value[0] != '\0') return value;
    }
    return "";
}

// libcurl's own look-up, made for every transfer when its proxy options are left unset
// (libcurl-env(3), CURLOPT_PROXY(3), CURLOPT_NOPROXY(3)): "<scheme>_proxy", also upper
// case except HTTP_PROXY (which a CGI program's environment lets a request header set),
// then all_proxy or ALL_PROXY; no_proxy or NO_PROXY for the hosts reached directly.
void LoadProxyEnvironment() {
    std::string http = FirstVariable({"http_proxy", "all_proxy", "ALL_PROXY"});
    std::string https = FirstVariable({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"});
    std::string exempt = FirstVariable({"no_proxy", "NO_PROXY"});
    Settings& settings = GlobalSettings();
    std::lock_guard<std::mutex> lock(settings.mutex);
    settings.httpProxy = std::move(http);
    settings.httpsProxy = std::move(https);
    settings.noProxy = std::move(exempt);
    settings.generation.fetch_add(1, std::memory_order_acq_rel);
}

int EnsureCurl() {
    static std::once_flag once;
    static CURLcode result = CURLE_OK;
    // Set once the start-up has run: every request asks, and the C library's once-call
    // costs a call and its checks each time.
    static std::atomic<bool> started{false};
    if (started.load(std::memory_order_acquire)) return result == CURLE_OK ? VPL_OK : VPL_ERR_FAIL;
    std::call_once(once, [] {
        result = curl_global_init(CURL_GLOBAL_DEFAULT);
        LoadProxyEnvironment();
        started.store(true, std::memory_order_release);
    });
    return result == CURLE_OK ? VPL_OK : VPL_ERR_FAIL;
}

// Field names and the other protocol texts compared here are ASCII: folded without the
// locale, and compared without copies (every response header passes through here).
char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ToLower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = AsciiLower(c);
    return out;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    if (a == b) return true;  // names mostly come as they are written
    for (size_t i = 0; i < a.size(); ++i)
        if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
    return true;
}

bool ContainsNoCase(std::string_view text, std::string_view part) {
    if (part.size() > text.size()) return false;
    for (size_t i = 0; i + part.size() <= text.size(); ++i)
        if (EqualsNoCase(text.substr(i, part.size()), part)) return true;
    return false;
}

std::string_view TrimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// One "HOST:PORT:ADDRESS" entry of the resolve map.
bool IsResolveEntry(std::string_view entry) {
    size_t first = entry.find(':');
    if (first == 0 || first == std::string_view::npos) return false;
    size_t second = entry.find(':', first + 1);
    if (second == std::string_view::npos || second == first + 1 || second + 1 >= entry.size()) return false;
    std::string_view port = entry.substr(first + 1, second - first - 1);
    unsigned long value = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned long>(c - '0');
        if (value > 65535) return false;
    }
    if (value == 0) return false;
    for (char c : entry)
        if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F) return false;
    return true;
}

// The caller's request fields in order, kept as one text of "NAME:VALUE\n" lines: a name
// holds no ':' and neither holds a line break (AddRequestHeader), so each line splits at
// its first ':' into the name and the value exactly as they were given. One buffer for
// all of them, compared with the fields of the list a handle holds in one look.
template <typename F>
void ForEachRequestField(std::string_view lines, F&& f) {
    while (!lines.empty()) {
        const size_t end = lines.find('\n');
        const std::string_view line = lines.substr(0, end);
        const size_t colon = line.find(':');
        f(line.substr(0, colon), line.substr(colon + 1));
        lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 1);
    }
}

// Calls f(name, value) for each field of a header block kept as it came, one line per
// field ending in '\n', in order, the value without its surrounding blanks. A line that
// begins with a blank continues the field before it (obsolete line folding) and joins its
// value with one space; a line without a colon is no field.
template <typename F>
void ForEachField(std::string_view block, F&& f) {
    std::string folded;
    std::string_view name, value;
    bool have = false, isFolded = false;
    auto flush = [&] {
        if (have) f(name, isFolded ? std::string_view(folded) : value);
        have = isFolded = false;
    };
    while (!block.empty()) {
        const size_t end = block.find('\n');
        const std::string_view line = block.substr(0, end);
        block.remove_prefix(end == std::string_view::npos ? block.size() : end + 1);
        if (line.empty()) continue;
        if ((line.front() == ' ' || line.front() == '\t') && have) {
            if (!isFolded) folded.assign(value);
            isFolded = true;
            folded.append(" ").append(TrimBlanks(line));
            continue;
        }
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        flush();
        name = line.substr(0, colon);
        value = TrimBlanks(line.substr(colon + 1));
        have = true;
    }
    flush();
}

// Adds one more value of a field to what was found of it: a field sent more than once
// reads as its values joined with ", " in their order.
void JoinFieldValue(std::optional<std::string>& found, std::string_view value) {
    if (found) found->append(", ").append(value);
    else found = std::string(value);
}

// The value of the field `name` of a header block (compared without regard to case); none
// when the block has no such field.
std::optional<std::string> FieldValue(std::string_view block, std::string_view name) {
    std::optional<std::string> value;
    ForEachField(block, [&](std::string_view field, std::string_view text) {
        if (EqualsNoCase(field, name)) JoinFieldValue(value, text);
    });
    return value;
}

struct SlistFree { void operator()(curl_slist* p) const { curl_slist_free_all(p); } };
using SlistPtr = std::unique_ptr<curl_slist, SlistFree>;

// Appends to a libcurl list; false when memory ran out (the list is kept).
bool Append(SlistPtr& list, const std::string& text) {
    curl_slist* grown = curl_slist_append(list.get(), text.c_str());
    if (!grown) return false;
    list.release();
    list.reset(grown);
    return true;
}

// The part of a URL that names its server: scheme and authority ("https://host:port").
std::string_view ServerOf(const std::string& url) {
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    // The C library's scan stops at a NUL too: past one inside the text, it goes on.
    size_t end = scheme + 3;
    while ((end += std::strcspn(url.c_str() + end, "/?#")) < url.size() && url[end] == '\0') ++end;
    return std::string_view(url).substr(0, std::min(end, url.size()));
}

// What decides which options a hop sets on its handle once, when the handle is new or
// was reset (ConnectionHelper::configure): two hops of one kind leave the handle with
// the same such options, so a hop of the kind of the one before sets only its own
// request's values. Plain bytes, so that an engine moves through the pool as a few
// words.
struct HopKind {
    HopKind() = default;
    HopKind(std::string_view name, bool body, bool bodyWithHead, bool progress)
        : body(body), bodyWithHead(bodyWithHead), progress(progress) {
        // The client's methods are short; a longer one is of no kind another hop shares.
        longName = name.size() >= method.size();
        if (!longName) std::copy(name.begin(), name.end(), method.begin());
    }
    std::array<char, 8> method{};  // the name, padded with NULs
    bool longName = false;
    bool body = false;          // a body to send
    bool bodyWithHead = false;  // sent with the request head
    bool progress = false;      // progress reports wanted (see configure)
    bool operator==(const HopKind& other) const {
        return !longName && !other.longName && method == other.method && body == other.body &&
               bodyWithHead == other.bodyWithHead && progress == other.progress;
    }
};

// What a transfer engine keeps for its handles from request to request, at one address
// for the engine's life: the handles' callbacks are given it as their data once, and the
// connections libcurl keeps open call back into it when they close, after the easy
// handle that made them may be gone.
struct EngineState {
    // The request running on the engine (null between requests): every callback of a
    // transfer reaches its request through here.
    VPLHttp2::ConnectionHelper* helper = nullptr;
    char curlError[CURL_ERROR_SIZE] = {};
    // The sockets of the connections libcurl opened for the engine and has not closed.
    std::vector<curl_socket_t> sockets;
    // The server (scheme and authority) the engine last talked to.
    std::string server;

    // What the options of the easy handle hold beyond those of its hop kind, so that a
    // request sets only what differs from the request before.
    // The settings generation the handle's CA file, proxy exemptions and resolve map
    // come from; the proxies and the map as taken from that generation.
    uint64_t generation = UINT64_MAX;
    std::string httpProxy, httpsProxy;
    SlistPtr resolveList;
    // The proxy the handle holds (one of the two above), or none set.
    const std::string* proxyOnHandle = nullptr;
    // The header list the handle holds, and the caller's fields it was made from
    // (ForEachRequestField); not known when the handle holds no list or one filtered for
    // a redirect. The text keeps its room for the next list.
    SlistPtr headerList;
    bool headerFieldsKnown = false;
    std::string headerFields;
    long connectTimeoutMs = 0;  // libcurl's default (0) on a new or reset handle
    // The URL the handle holds (libcurl's own copy of it), empty when none.
    std::string url;
    // The POST body's size and pointer the handle holds (libcurl's defaults: -1, none).
    // The pointer is the last request's body, which may be gone: libcurl reads it only
    // in a transfer, and every POST that sends its body with the head gives its own
    // before that (an equal pointer is its own body at that address).
    curl_off_t postFieldSize = -1;
    const char* postFields = nullptr;

    // The easy handle was reset or replaced: it holds libcurl's defaults.
    void ForgetHandleOptions() {
        generation = UINT64_MAX;
        proxyOnHandle = nullptr;
        headerFieldsKnown = false;
        connectTimeoutMs = 0;
        url.clear();
        postFieldSize = -1;
        postFields = nullptr;
    }
};

// A transfer engine: a multi handle, whose connection cache keeps the connections of its
// transfers open, and the easy handle its requests run on. What the easy handle keeps
// from call to call is its allocations (the receive buffer among them), which a new
// handle would make afresh for every call, and the options that do not change from one
// request to the next: those every hop shares, those of its kind, and the values that
// the next request would set again alike (header list, time-out, proxy). No setting of
// one request carries over into the next: a request sets every value of its own that
// could differ (see configure and endHop), and after a hop that did not end cleanly the
// handle is reset before any other.
struct Engine {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    // Holds the engine's DNS cache in place of the multi handle's. libcurl sweeps the
    // whole cache's table for entries past their time at every transfer, and a multi
    // handle's table is sized for many hosts (71 slots) where a share's is smaller
    // (23): the engine talks to one server at a time. The entries, their time-out and
    // the resolve map behave as in the multi handle's cache; no lock is set, as the
    // engine is used by one thread at a time.
    CURLSH* share = nullptr;
    EngineState* state = nullptr;  // owned; outlives both handles
    long receiveBuffer = 0;  // the receive buffer size `easy` was set up with
    // The kind of the hop `easy` last ran, when that hop ended cleanly: the handle holds
    // the shared options and that hop's own, its pointers taken back. None: the handle
    // is at libcurl's defaults (new, or reset after a hop that did not end cleanly).
    std::optional<HopKind> lastHop;

    // The easy handle was reset, or is gone.
    void ForgetHandleOptions() {
        lastHop.reset();
        if (state) state->ForgetHandleOptions();
    }

    // Ends the easy handle (in no transfer): the next hop makes a new one. Off the path
    // of a request that reuses its handle.
    [[gnu::cold]] void DropHandle() {
        curl_easy_cleanup(easy);
        easy = nullptr;
        ForgetHandleOptions();
    }

    // Ends the handles (the easy one is in no transfer). The connections close first,
    // through the state's callbacks; the share goes once no easy handle uses it.
    void Close() {
        if (multi) curl_multi_cleanup(multi);
        if (easy) curl_easy_cleanup(easy);
        if (share) curl_share_cleanup(share);
        delete state;
        multi = nullptr;
        easy = nullptr;
        share = nullptr;
        state = nullptr;
        lastHop.reset();
    }
};
static_assert(std::is_trivially_copyable_v<Engine>);

// Idle transfer engines, each with the connections libcurl keeps open after its
// transfers (its connection cache). A request borrows one for its whole run, on its own
// thread, and gives it back at the end, so later requests to the same server go out on
// a connection already open and verified instead of a new TCP connection and TLS
// handshake. libcurl decides which connection a request may take: one to the same host
// and port, with the same TLS settings, still alive, and left in a state where the next
// response can be told apart (a response read to the close of its connection, a cancel
// or a failure never leaves one behind). No engine is ever used by two threads at once.
class ConnectionPool {
public:
    // At most this many idle engines, each keeping at most kConnectionsPerEngine
    // connection; an engine idle longer than kMaxIdle is closed when the pool is next
    // used (a server usually drops its side of an idle connection well before).
    static constexpr size_t kMaxIdleEngines = 8;
    // One, so that the connection an engine keeps is the one its last request used,
    // whose socket the pool can look at.
    static constexpr long kConnectionsPerEngine = 1;
    static constexpr VPLTime_t kMaxIdle = 60 * VPLTIME_SECOND;

    static ConnectionPool& Get() {
        // Never destroyed: a request may still be running on another thread while the
        // process exits.
        static ConnectionPool* pool = new ConnectionPool;
        return *pool;
    }

    // An engine for a request to `server`: an idle one that last talked to it, else the
    // most recently used idle one, else a new one. Its multi handle is null when libcurl
    // has no memory; its easy handle may be null (the request makes one).
    Engine Acquire(std::string_view server) {
        const uint64_t generation = SettingsGeneration();
        std::vector<Engine> stale;
        Engine found;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            takeOverAfterFork();
            const VPLTime_t now = VPLTime_GetMonotonicTime();
            const std::array<bool, kMaxIdleEngines> quiet = LookAtKeptConnections();
            size_t index = 0;
            for (auto it = idle_.begin(); it != idle_.end(); ++index) {
                if (it->generation != generation || now - it->returned > kMaxIdle || !quiet[index]) {
                    stale.push_back(std::move(it->engine));
                    it = idle_.erase(it);
                } else {
                    ++it;
                }
            }
            auto pick = std::find_if(idle_.rbegin(), idle_.rend(),
                                     [&](const Idle& e) { return e.engine.state->server == server; });
            if (pick == idle_.rend()) pick = idle_.rbegin();
            if (pick != idle_.rend()) {
                found = std::move(pick->engine);
                idle_.erase(std::next(pick).base());
            }
        }
        if (!stale.empty()) CloseAll(stale);
        if (found.multi) return found;
        return NewEngine();
    }

    // Gives an engine back after a request to `server` made under the settings of
    // `generation` (read when the request started); `socket` is the connection it kept
    // open, or CURL_SOCKET_BAD.
    void Release(Engine engine, std::string_view server, uint64_t generation, curl_socket_t socket) {
        // A streamed download's receive buffer is large: an idle engine does not hold one
        // (its connection stays; the next request makes a handle of its own size).
        if (engine.easy && engine.receiveBuffer > kRequestReceiveBuffer) engine.DropHandle();
        // Into the text the engine already holds: mostly the same server, no allocation.
        try {
            engine.state->server.assign(server);
        } catch (const std::bad_alloc&) {
            engine.Close();
            return;
        }
        const uint64_t current = SettingsGeneration();
        Engine dropped;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            takeOverAfterFork();
            if (generation != current) {
                dropped = std::move(engine);
            } else {
                if (idle_.size() >= kMaxIdleEngines) {
                    dropped = std::move(idle_.front().engine);
                    idle_.erase(idle_.begin());
                }
                idle_.push_back(Idle{std::move(engine), generation, VPLTime_GetMonotonicTime(), socket});
            }
        }
        if (dropped.multi) dropped.Close();
    }

private:
    // A new engine; its multi handle is null when libcurl has no memory.
    [[gnu::cold]] static Engine NewEngine() {
        Engine found;
        found.multi = curl_multi_init();
        found.share = curl_share_init();
        found.state = new (std::nothrow) EngineState;
        if (!found.multi || !found.share || !found.state ||
            curl_share_setopt(found.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK) {
            found.Close();
            return found;
        }
        curl_multi_setopt(found.multi, CURLMOPT_MAXCONNECTS, kConnectionsPerEngine);
        return found;
    }

    [[gnu::cold]] static void CloseAll(std::vector<Engine>& engines) {
        for (Engine& engine : engines) engine.Close();
    }

    struct Idle {
        Engine engine;
        uint64_t generation;
        VPLTime_t returned;
        curl_socket_t socket;
    };

    // For each idle engine in order: true when nothing has come on its kept connection
    // since its last answer. Anything that did (bytes no request asked for, or the
    // server's close) makes the connection unfit: libcurl would read stray bytes as the
    // next answer, which RFC 9112 forbids. One look (a single poll) for them all, however
    // many engines are idle. REQUIRES: mutex_ held.
    std::array<bool, kMaxIdleEngines> LookAtKeptConnections() const {
        std::array<bool, kMaxIdleEngines> quiet;
        quiet.fill(true);
        std::array<pollfd, kMaxIdleEngines> fds;
        std::array<size_t, kMaxIdleEngines> owner;
        nfds_t count = 0;
        for (size_t i = 0; i < idle_.size(); ++i) {
            if (idle_[i].socket == CURL_SOCKET_BAD) continue;
            fds[count] = pollfd{idle_[i].socket, POLLIN, 0};
            owner[count++] = i;
        }
        if (count == 0) return quiet;
        int n;
        do {
            n = ::poll(fds.data(), count, 0);
        } while (n < 0 && errno == EINTR);
        for (nfds_t k = 0; k < count; ++k) quiet[owner[k]] = n == 0 || (n > 0 && fds[k].revents == 0);
        return quiet;
    }

    ConnectionPool() { pthread_atfork(nullptr, nullptr, [] { forked_.store(true, std::memory_order_relaxed); }); }

    // A forked child shares its parent's open connections (the same sockets and TLS
    // states): using one, or even closing it with a TLS close alert, would break the
    // parent's. The child leaves them alone, untouched and still referenced, and starts
    // afresh. REQUIRES: mutex_ held.
    void takeOverAfterFork() {
        if (!forked_.load(std::memory_order_relaxed)) return;
        forked_.store(false, std::memory_order_relaxed);
        for (Idle& e : idle_) inherited_.push_back(e.engine);
        idle_.clear();
    }

    // Set in a child process as it starts (the fork took the pool's state with it).
    static inline std::atomic<bool> forked_{false};
    std::mutex mutex_;
    std::vector<Idle> idle_;  // oldest first
    std::vector<Engine> inherited_;
};

// The texts a request fills that a later request can fill again in the same room: the
// URI, the caller's fields, and the header blocks of the answer. The object of a request
// takes its thread's spare set when it is made and gives its own back, emptied but with
// its room, when it goes, so that call after call on a thread allocates none of them.
struct RequestTexts {
    // Texts that grew beyond this are not kept (a rare long answer head or URI).
    static constexpr size_t kMaxKeptRoom = 4096;
    std::string uri, fields, pendingHeaders, headerContent;

    bool Keepable() const {
        return uri.capacity() <= kMaxKeptRoom && fields.capacity() <= kMaxKeptRoom &&
               pendingHeaders.capacity() <= kMaxKeptRoom && headerContent.capacity() <= kMaxKeptRoom;
    }
    void Clear() {
        uri.clear();
        fields.clear();
        pendingHeaders.clear();
        headerContent.clear();
    }
};

// Set once the thread's spare set is gone (the thread is ending): an object destroyed
// after that, by another thread-local's destructor, keeps its texts to itself.
thread_local bool tSpareTextsGone = false;

struct SpareTexts {
    std::unique_ptr<RequestTexts> texts;
    ~SpareTexts() { tSpareTextsGone = true; }
};

SpareTexts* ThreadSpareTexts() {
    if (tSpareTextsGone) return nullptr;
    thread_local SpareTexts spare;
    return &spare;
}

// The thread's spare set, else a new one (std::bad_alloc when there is no memory).
std::unique_ptr<RequestTexts> TakeRequestTexts() {
    SpareTexts* spare = ThreadSpareTexts();
    if (spare && spare->texts) return std::move(spare->texts);
    return std::make_unique<RequestTexts>();
}

// Keeps `texts` as the thread's spare set when it has none, else lets them go.
void GiveBackRequestTexts(std::unique_ptr<RequestTexts> texts) {
    SpareTexts* spare = ThreadSpareTexts();
    if (!spare || spare->texts || !texts->Keepable()) return;
    texts->Clear();
    spare->texts = std::move(texts);
}

}  // namespace

// The request's state and its transfer. Everything but the cancel request is touched only
// by the request's thread (the caller of the request operation).
class VPLHttp2::ConnectionHelper {
public:
    enum class Sink { kGather, kCallback, kFile };

    ConnectionHelper() = default;
    ~ConnectionHelper();
    ConnectionHelper(const ConnectionHelper&) = delete;
    ConnectionHelper& operator=(const ConnectionHelper&) = delete;

    // Runs the request; returns its result.
    int startConnection();
    void cancelConnection();

    // The URI, the fields and the header blocks below, in the room of earlier requests
    // (RequestTexts).
    // Declared before the references into it.
    std::unique_ptr<RequestTexts> texts = TakeRequestTexts();

    // Configuration.
    VPLHttp2* vplHttp2Interface = nullptr;
    std::string& connectionURIString = texts->uri;
    std::string connectionMethod;
    // The body, if any: the caller's text, which outlives the request operation, or
    // `ownedBody`.
    std::optional<std::string_view> connectionBody;
    std::string ownedBody;  // a body made by a send callback
    // A body read from this open file as it goes out (Put), `bodyFileSize` bytes from
    // its start; -1 when the body, if any, is `connectionBody`. Not owned.
    VPLFile_handle_t bodyFile = -1;
    uint64_t bodyFileSize = 0;
    std::string& requestHeaders = texts->fields;  // ForEachRequestField
    int64_t timeoutMs = kDefaultTimeoutMs;
    bool isDebugging = false;
    Sink sink = Sink::kGather;
    VPLHttp2_RecvCb recvCb = nullptr;
    void* recvCtx = nullptr;
    VPLHttp2_ProgressCb recvProgCb = nullptr;
    void* recvProgCtx = nullptr;
    VPLHttp2_ProgressCb sendProgCb = nullptr;
    void* sendProgCtx = nullptr;
    VPLFile_handle_t file = -1;  // Sink::kFile
    long receiveBufferSize = kRequestReceiveBuffer;

    // Response.
    int responseCode = 0;
    // The final response's header block as it came (ForEachField), names as sent (the
    // traffic log shows them so, and masks by them); looked up without regard to case.
    std::string& headerContent = texts->headerContent;
    int64_t expectedLength = -1;
    uint64_t progress = 0;
    std::string responseData;

    bool hasBody() const { return connectionBody.has_value() || bodyFile >= 0; }
    uint64_t bodySize() const {
        return bodyFile >= 0 ? bodyFileSize : connectionBody ? connectionBody->size() : 0;
    }

    // The generation of the settings the request ran under.
    uint64_t settingsGeneration = UINT64_MAX;

    // Result.
    bool isFinished = false;
    int errorReturnCode = 0;

private:
    static size_t OnHeader(char* data, size_t size, size_t count, void* self);
    static size_t OnData(char* data, size_t size, size_t count, void* self);
    static size_t OnRead(char* buffer, size_t size, size_t count, void* self);
    static int OnSeek(void* self, curl_off_t offset, int origin);
    static int OnProgress(void* self, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow);
    static int OnDebug(CURL* easy, curl_infotype type, char* data, size_t size, void* self);
    static int OnPrereq(void* self, char* conn_primary_ip, char* conn_local_ip, int conn_primary_port,
                        int conn_local_port);
    static int OnSocketOpened(void* state, curl_socket_t socket, curlsocktype purpose);
    static int OnCloseSocket(void* state, curl_socket_t socket);
    static ConnectionHelper* Of(void* state) { return static_cast<EngineState*>(state)->helper; }

    const std::string& hopUrl() const { return redirects == 0 ? connectionURIString : currentUrl; }
    // The rare paths of a request are kept out of line, away from the code that every
    // call runs (which runs with cold caches, between libcurl's and OpenSSL's).
    [[gnu::cold]] CURLcode setSharedOptions(Engine& engine);
    [[gnu::cold]] CURLcode setKindOptions(Engine& engine, bool progress);
    [[gnu::cold]] CURLcode setHeaderList(EngineState& state);
    [[gnu::cold]] bool makeHandle(Engine& engine);
    [[gnu::cold]] void resetHandle(Engine& engine);
    [[gnu::cold]] void logRequest();
    CURLcode configure(Engine& engine);
    void notesOff(CURL* easy);
    void endHop(Engine& engine);
    int runHop(Engine& engine);
    void runTransfer(CURLM* multi);
    [[gnu::cold]] bool planRedirect();
    void endConnection(int result);
    void startHeaderBlock();
    void noteField(std::string_view line, size_t at);
    void headerBlockEnded();
    bool isFinalResponse() const;
    int completionResult();
    [[gnu::cold]] int failureResult(CURLcode code);
    bool deliver(const char* data, size_t len);
    [[gnu::cold]] void logRequestHeaders(const char* label);
    [[gnu::cold]] void logHeaderBlock(const char* label, std::string_view block);

    std::mutex mutex;
    std::atomic<bool> cancelRequested{false};
    CURLM* runningMulti = nullptr;  // guarded by mutex

    CURL* easy_ = nullptr;
    EngineState* state_ = nullptr;  // of the engine the hop runs on
    int pendingStatus = 0;
    std::string& pendingHeaders = texts->pendingHeaders;  // the header block being read (ForEachField)
    bool headersDone = false;   // the final response's header block has ended
    bool bodyComplete = false;  // as many body bytes as announced have arrived
    bool excessBody = false;    // libcurl dropped bytes beyond the announced length
    // The two fields the end of a block reads (Content-Length, Transfer-Encoding), noted
    // where their values lie in the block as its lines come (noteField), so that its end
    // need not look through it again. A block with a folded line, or with either field
    // more than once, is read there the long way (ForEachField).
    struct FieldSpot {
        size_t at = 0, size = 0;
        int count = 0;
    };
    FieldSpot lengthSpot, codingSpot;
    bool foldedLine = false;
    bool transferDone = false;  // libcurl completed the hop's transfer itself
    bool notesOn = false;       // libcurl's verbose notes are on (headerBlockEnded)
    HopKind hopKind;            // of the hop being run (configure)
    curl_socket_t keptSocket = CURL_SOCKET_BAD;  // the connection left open for later requests
    // Redirects, followed here rather than by libcurl so that each hop is checked: https
    // never goes down to http, and neither the body nor the caller's headers (session
    // tickets) go to another origin than the one they were meant for.
    std::string currentUrl;          // the URL of the hop being run after a redirect
    std::string firstOrigin;         // of the URL the caller set
    bool leftFirstOrigin = false;    // a hop left the first origin
    bool keepBodyFields = true;      // the hop carries the caller's body (and its fields)
    bool redirectPending = false;    // the hop ended in a redirect to follow
    int redirects = 0;
    uint64_t sendOffset = 0;
    bool bodyReadFailed = false;  // the body file could not be read to its announced size
    // libcurl sends a request again on a fresh connection when the reused one it went out
    // on closed without an answer. Only a GET or HEAD without a body may go twice; any
    // other request then fails as a dropped answer does, since the server may have acted
    // on it.
    int requestsSent = 0;         // in this hop
    bool resendRefused = false;
    curl_off_t lastSent = 0;
    // The time-out's clock: when traffic was last seen, read once per turn of the
    // transfer (runTransfer); the callbacks of a turn only note that there was some.
    VPLTime_t lastActivity = 0;
    bool traffic = false;
    std::unique_ptr<VPLHttp_LogStream> bodyLog;

    friend class VPLHttp2;
};

VPLHttp2::ConnectionHelper::~ConnectionHelper() { GiveBackRequestTexts(std::move(texts)); }

void VPLHttp2::ConnectionHelper::endConnection(int result) {
    std::lock_guard<std::mutex> lock(mutex);
    if (isFinished) return;
    isFinished = true;
    errorReturnCode = result;
}

void VPLHttp2::ConnectionHelper::cancelConnection() {
    std::lock_guard<std::mutex> lock(mutex);
    cancelRequested = true;
    if (runningMulti) curl_multi_wakeup(runningMulti);
}

void VPLHttp2::ConnectionHelper::logRequestHeaders(const char* label) {
    std::string block;
    ForEachRequestField(requestHeaders, [&](std::string_view name, std::string_view value) {
        block.append(name).append(": ").append(value).append("\n");
    });
    VPL_LogHttpBuffer(label, block.data(), block.size());
}

void VPLHttp2::ConnectionHelper::logHeaderBlock(const char* label, std::string_view fields) {
    std::string block;
    ForEachField(fields, [&](std::string_view name, std::string_view value) {
        block.append(name).append(": ").append(value).append("\n");
    });
    VPL_LogHttpBuffer(label, block.data(), block.size());
}

// The options every hop on a handle shares, set on a new or reset handle, and those of
// the settings generation the engine runs under.
CURLcode VPLHttp2::ConnectionHelper::setSharedOptions(Engine& engine) {
    CURL* const easy = engine.easy;
    EngineState* const state = engine.state;
    CURLcode rc = CURLE_OK;
    auto set = [&](CURLoption option, auto value) {
        if (rc == CURLE_OK) rc = curl_easy_setopt(easy, option, value);
    };
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_NOSIGNAL, 1L);
    // A cancel must not wait for a name lookup that hangs: the resolver thread is left to
    // finish on its own.
    set(CURLOPT_QUICK_EXIT, 1L);
    // libcurl ends the body at its Content-Length, so the connection can carry the next
    // request; this client checks the field by its own, stricter rules as well (a
    // length that is no number, or two different ones, is a bad response). libcurl
    // drops bytes beyond the length that come with the body, and closes the connection;
    // it says so only in its verbose notes, which are read for that and nothing else.
    // The notes are on only from the end of the final response's header block
    // (headerBlockEnded) until the body is complete (OnData), where the body and any
    // excess come: from the start, libcurl would format a dozen notes on every request
    // (connection reuse, the request head, each TLS record), and to the end of the
    // transfer one more (the connection left open), only for them to be dropped here.
    set(CURLOPT_DEBUGFUNCTION, &ConnectionHelper::OnDebug);
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // The handle is made anew for another size (runHop).
    set(CURLOPT_BUFFERSIZE, receiveBufferSize);
    // The easy handle serves request after request: every new TLS connection makes its
    // full handshake, certificate check included, rather than resume an earlier session.
    set(CURLOPT_SSL_SESSIONID_CACHE, 0L);
    set(CURLOPT_HEADERFUNCTION, &ConnectionHelper::OnHeader);
    set(CURLOPT_WRITEFUNCTION, &ConnectionHelper::OnData);
    set(CURLOPT_PREREQFUNCTION, &ConnectionHelper::OnPrereq);
    set(CURLOPT_XFERINFOFUNCTION, &ConnectionHelper::OnProgress);
    set(CURLOPT_READFUNCTION, &ConnectionHelper::OnRead);
    set(CURLOPT_SEEKFUNCTION, &ConnectionHelper::OnSeek);
    // The sockets of the engine's connections, which the pool looks at between requests.
    set(CURLOPT_SOCKOPTFUNCTION, &ConnectionHelper::OnSocketOpened);
    set(CURLOPT_CLOSESOCKETFUNCTION, &ConnectionHelper::OnCloseSocket);
    // Every callback finds the request running on the engine through its state, so none
    // of their data changes from one request to the next.
    for (CURLoption data : {CURLOPT_DEBUGDATA, CURLOPT_HEADERDATA, CURLOPT_WRITEDATA, CURLOPT_PREREQDATA,
                            CURLOPT_XFERINFODATA, CURLOPT_READDATA, CURLOPT_SEEKDATA, CURLOPT_SOCKOPTDATA,
                            CURLOPT_CLOSESOCKETDATA})
        set(data, static_cast<void*>(state));
    set(CURLOPT_ERRORBUFFER, state->curlError);
    set(CURLOPT_SHARE, engine.share);
    if (rc != CURLE_OK) return rc;

    // The settings of SetCaFile and SetResolveList and the proxies of the environment.
    // An engine runs under one generation of them (the pool drops one from before a
    // change), so they are taken once for the handle.
    Settings& settings = GlobalSettings();
    std::lock_guard<std::mutex> lock(settings.mutex);
    // libcurl keeps its own copy of each text.
    if (!settings.caFile.empty()) set(CURLOPT_CAINFO, settings.caFile.c_str());
    // Set, even empty, so that libcurl does not look the environment up again for every
    // transfer: "" exempts no host, as no no_proxy variable does.
    set(CURLOPT_NOPROXY, settings.noProxy.c_str());
    try {
        state->httpProxy = settings.httpProxy;
        state->httpsProxy = settings.httpsProxy;
        SlistPtr resolve;
        for (const std::string& entry : settings.resolveList)
            if (!Append(resolve, entry)) return CURLE_OUT_OF_MEMORY;
        state->resolveList = std::move(resolve);
    } catch (const std::bad_alloc&) {
        return CURLE_OUT_OF_MEMORY;
    }
    if (rc == CURLE_OK) state->generation = settings.generation.load(std::memory_order_relaxed);
    return rc;
}

// Puts the handle back to libcurl's defaults (when it ran a hop before) and gives it the
// shared options and those of the hop's kind: for a hop of another kind than the last
// one, or under other settings, whose options would otherwise stay.
CURLcode VPLHttp2::ConnectionHelper::setKindOptions(Engine& engine, bool progress) {
    CURL* const easy = engine.easy;
    if (engine.lastHop) curl_easy_reset(easy);
    engine.ForgetHandleOptions();
    CURLcode rc = setSharedOptions(engine);
    auto set = [&](CURLoption option, auto value) {
        if (rc == CURLE_OK) rc = curl_easy_setopt(easy, option, value);
    };
    if (progress) set(CURLOPT_NOPROGRESS, 0L);
    if (connectionMethod == std::string_view("GET")) {
        set(CURLOPT_HTTPGET, 1L);
    } else if (connectionMethod == std::string_view("PUT")) {
        set(CURLOPT_UPLOAD, 1L);
    } else if (connectionMethod == std::string_view("POST")) {
        set(CURLOPT_POST, 1L);
    } else {
        set(CURLOPT_CUSTOMREQUEST, connectionMethod.c_str());
    }
    return rc;
}

// Makes the hop's header list from the caller's fields (on a redirect, those that go on)
// and gives it to the handle.
CURLcode VPLHttp2::ConnectionHelper::setHeaderList(EngineState& state) {
    SlistPtr headers;
    bool hasExpect = false;
    try {
        bool appended = true;
        ForEachRequestField(requestHeaders, [&](std::string_view name, std::string_view value) {
            if (!appended) return;
            if (redirects > 0 && !VPLHttpRedirect_FieldGoesOn(name, !leftFirstOrigin, keepBodyFields)) return;
            std::string line(name);
            if (value.empty()) line += ';';
            else line.append(": ").append(value);
            appended = Append(headers, line);
            hasExpect |= EqualsNoCase(name, "Expect");
        });
        if (!appended) return CURLE_OUT_OF_MEMORY;
        // The body goes at once, without waiting for a "100 Continue" that many
        // servers never send. The connection stays open for later requests to the
        // same server (HTTP/1.1's default) unless the caller asked otherwise.
        if (!hasExpect && !Append(headers, "Expect:")) return CURLE_OUT_OF_MEMORY;
        // The list the handle held goes only once the handle holds the new one.
        state.headerFieldsKnown = false;
        const CURLcode rc = curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers.get());
        if (rc != CURLE_OK) return rc;
        state.headerList = std::move(headers);
        if (redirects == 0) {
            state.headerFields = requestHeaders;
            state.headerFieldsKnown = true;
        }
    } catch (const std::bad_alloc&) {
        return CURLE_OUT_OF_MEMORY;
    }
    return CURLE_OK;
}

// Sets the hop's options on the engine's handle. After a clean hop of the same kind
// under the same settings, the handle holds every option the hop needs but its own
// request's values, and only those that differ from the request before are set;
// otherwise the handle is first put back to libcurl's defaults and given the shared
// options and those of the kind.
CURLcode VPLHttp2::ConnectionHelper::configure(Engine& engine) {
    CURL* const easy = engine.easy;
    EngineState& state = *engine.state;
    CURLcode rc = CURLE_OK;
    auto set = [&](CURLoption option, auto value) {
        if (rc == CURLE_OK) rc = curl_easy_setopt(easy, option, value);
    };
    // A POST body in memory goes out with the request head, in one send (and, over TLS,
    // one record) instead of a second turn of the transfer through the read callback.
    const bool bodyWithHead = connectionMethod == std::string_view("POST") && connectionBody.has_value();
    // Progress reports tell how much of the body went out: the caller's send progress,
    // and traffic for the time-out. Receiving needs none: every piece comes through
    // OnData, and a cancel is seen between two turns of the transfer. A body sent with
    // the head, for a caller that asked for no send progress, has its traffic read
    // between the turns instead (runTransfer), which spares libcurl a call per turn.
    const bool progress = hasBody() && (sendProgCb != nullptr || !bodyWithHead);
    hopKind = HopKind{connectionMethod, hasBody(), bodyWithHead, progress};
    if (engine.lastHop != hopKind || state.generation != SettingsGeneration()) {
        rc = setKindOptions(engine, progress);
        if (rc != CURLE_OK) return rc;
    }
    // The engine goes back to the pool only when the settings it ran under are still the
    // current ones.
    settingsGeneration = std::min(settingsGeneration, state.generation);

    // The proxy of the hop's scheme (a redirect may change it); "" for none, which also
    // keeps libcurl from looking the environment up.
    const std::string& url = hopUrl();
    const bool https = url.size() >= 6 && EqualsNoCase(std::string_view(url).substr(0, 6), "https:");
    const std::string* proxy = https ? &state.httpsProxy : &state.httpProxy;
    if (state.proxyOnHandle != proxy) {
        set(CURLOPT_PROXY, proxy->c_str());
        if (rc == CURLE_OK) state.proxyOnHandle = proxy;
    }

    // The header list, made anew only when the fields differ from those of the list the
    // handle holds (calls of one kind mostly send the same ones); a redirect's list is
    // filtered and is never taken for the caller's whole list.
    if (redirects > 0 || !state.headerFieldsKnown || state.headerFields != requestHeaders) {
        rc = setHeaderList(state);
        if (rc != CURLE_OK) return rc;
    }

    // Every request sets these values of its own, so none of them carries over, unless
    // the handle holds the same: the URL, the body and its size, the time-out; and the
    // resolve map always (libcurl takes it in at the start of a transfer).
    if (state.url != url) {
        // Forgotten first: should the copy below fail, the handle's URL is unknown.
        state.url.clear();
        set(CURLOPT_URL, url.c_str());
        if (rc != CURLE_OK) return rc;
        try {
            state.url = url;
        } catch (const std::bad_alloc&) {
            // The handle holds the URL; only the comparison next time is lost.
        }
    }
    if (state.resolveList) set(CURLOPT_RESOLVE, state.resolveList.get());
    const long connectTimeout = timeoutMs == kNoTimeout ? 0L : static_cast<long>(timeoutMs);
    if (state.connectTimeoutMs != connectTimeout) {
        set(CURLOPT_CONNECTTIMEOUT_MS, connectTimeout);
        if (rc == CURLE_OK) state.connectTimeoutMs = connectTimeout;
    }
    const curl_off_t bodySize = static_cast<curl_off_t>(this->bodySize());
    if (connectionMethod == std::string_view("PUT")) {
        set(CURLOPT_INFILESIZE_LARGE, bodySize);
    } else if (connectionMethod == std::string_view("POST")) {
        if (state.postFieldSize != bodySize) {
            set(CURLOPT_POSTFIELDSIZE_LARGE, bodySize);
            if (rc == CURLE_OK) state.postFieldSize = bodySize;
        }
        // Never a null pointer, which would have libcurl read the body from standard input.
        const char* const fields = connectionBody && !connectionBody->empty() ? connectionBody->data() : "";
        if (bodyWithHead && state.postFields != fields) {
            set(CURLOPT_POSTFIELDS, fields);
            if (rc == CURLE_OK) state.postFields = fields;
        }
    }
    return rc;
}

// Whatever way the hop ended, the handle lets go of what the hop gave it before the body
// and this helper are gone. After a clean end (libcurl completed the transfer, sent once,
// and the answer was taken) the hop's options stay for a next hop of the same kind,
// which sets each value of its own request that differs from the handle's (configure);
// the notes go off, as a later request turns them on only where it needs them. The body
// pointer stays (the caller frees the body): libcurl reads it only in a transfer, and a
// later request of the kind gives its own first. After any other end (a
// failure, a cancel, a redirect, a send made again) the handle goes back to libcurl's
// defaults, or is dropped when libcurl would no longer take the shared options on it. A
// reset also clears what libcurl itself counts on a handle across transfers: the sends
// it made again after a reused connection closed, which it stops making after five.
void VPLHttp2::ConnectionHelper::endHop(Engine& engine) {
    CURL* const easy = engine.easy;
    engine.state->helper = nullptr;
    state_ = nullptr;
    const bool clean = transferDone && requestsSent == 1 && isFinished && errorReturnCode == VPL_OK;
    if (!clean) {
        resetHandle(engine);
        return;
    }
    // The hop's handle pointer is already withdrawn (runHop): the engine's is the same.
    notesOff(easy);
    engine.lastHop = hopKind;
}

// After a hop that did not end cleanly (endHop).
void VPLHttp2::ConnectionHelper::resetHandle(Engine& engine) {
    CURL* const easy = engine.easy;
    curl_easy_reset(easy);
    engine.ForgetHandleOptions();
    // A transfer that failed before it had a connection (a scheme libcurl will not
    // speak, a name lookup out of time) leaves libcurl holding its receive buffer,
    // and libcurl then refuses every buffer size on that handle, a reset
    // notwithstanding: no later request could be set up on it. Such a handle goes;
    // the next hop makes a new one.
    if (curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, engine.receiveBuffer) != CURLE_OK) engine.DropHandle();
}

// The traffic log of the request about to go (SetDebug).
void VPLHttp2::ConnectionHelper::logRequest() {
    logRequestHeaders("send header");
    if (connectionBody) VPL_LogHttpBuffer("send body", connectionBody->data(), connectionBody->size());
    if (bodyFile >= 0) HTTP_LOG_INFO("send body: %llu bytes from a file", static_cast<unsigned long long>(bodyFileSize));
    bodyLog = std::make_unique<VPLHttp_LogStream>("receive body");
}

int VPLHttp2::ConnectionHelper::startConnection() {
    int rc = EnsureCurl();
    if (rc != VPL_OK) {
        endConnection(rc);
        return errorReturnCode;
    }
    if (cancelRequested) {
        endConnection(VPL_ERR_CANCELED);
        return errorReturnCode;
    }
    const std::string_view server = ServerOf(connectionURIString);
    ConnectionPool& pool = ConnectionPool::Get();
    Engine engine = pool.Acquire(server);
    if (!engine.multi) {
        HTTP_LOG_ERR("Failed to create the transfer");
        endConnection(VPL_ERR_NOMEM);
        return errorReturnCode;
    }
    struct GiveBack {
        ConnectionPool& pool;
        Engine& engine;
        std::string_view server;
        const uint64_t& generation;
        const curl_socket_t& socket;
        ~GiveBack() { pool.Release(std::move(engine), server, generation, socket); }
    } giveBack{pool, engine, server, settingsGeneration, keptSocket};
    if (isDebugging) logRequest();
    {
        std::lock_guard<std::mutex> lock(mutex);
        runningMulti = engine.multi;
    }
    while (!isFinished) {
        if (cancelRequested) {
            endConnection(VPL_ERR_CANCELED);
            break;
        }
        redirectPending = false;
        rc = runHop(engine);
        if (rc != VPL_OK) endConnection(rc);
        if (!redirectPending) break;
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        runningMulti = nullptr;
    }
    if (bodyLog) bodyLog->Finish();
    return errorReturnCode;
}

// Gives the engine a handle for the request's receive buffer: a handle made for another
// is made anew, so a buffer is never used beyond the size it was made for. False when
// libcurl has no memory.
bool VPLHttp2::ConnectionHelper::makeHandle(Engine& engine) {
    if (engine.easy) engine.DropHandle();
    engine.easy = curl_easy_init();
    engine.receiveBuffer = receiveBufferSize;
    if (engine.easy) return true;
    HTTP_LOG_ERR("Failed to create the transfer");
    return false;
}

// One request of the chain that redirects make: the first, or one to a Location. Returns
// a failure to set it up; the transfer's own result goes through endConnection.
int VPLHttp2::ConnectionHelper::runHop(Engine& engine) {
    if ((!engine.easy || engine.receiveBuffer != receiveBufferSize) && !makeHandle(engine)) return VPL_ERR_NOMEM;
    CURL* const easy = engine.easy;
    CURLM* const multi = engine.multi;
    // Whatever way the hop ends, before the body and this helper are gone (endHop).
    struct EndOfHop {
        ConnectionHelper& helper;
        Engine& engine;
        ~EndOfHop() { helper.endHop(engine); }
    } endOfHop{*this, engine};
    transferDone = false;
    requestsSent = 0;
    resendRefused = false;
    pendingStatus = 0;
    startHeaderBlock();
    headersDone = false;
    bodyComplete = false;
    excessBody = false;
    sendOffset = 0;
    lastSent = 0;
    notesOn = false;
    state_ = engine.state;
    state_->curlError[0] = '\0';
    state_->helper = this;
    easy_ = easy;
    CURLcode setup = configure(engine);
    if (setup != CURLE_OK) {
        HTTP_LOG_ERR("Failed to set up the transfer: %s", curl_easy_strerror(setup));
        easy_ = nullptr;
        return setup == CURLE_OUT_OF_MEMORY ? VPL_ERR_NOMEM : VPLEX_ERR_UNREACHABLE;
    }
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
        easy_ = nullptr;
        return VPLEX_ERR_UNREACHABLE;
    }
    runTransfer(multi);
    // The connection libcurl keeps for later requests, if any: only a transfer libcurl
    // itself completed can leave one (one this client ended is closed on removal).
    // The engine keeps at most one connection, so the one socket still open is that
    // connection's (asking libcurl would have it search its connection cache). Should
    // libcurl ever have closed a socket some other way than through OnCloseSocket,
    // more than one is left: then libcurl says which.
    keptSocket = CURL_SOCKET_BAD;
    if (transferDone) {
        const std::vector<curl_socket_t>& open = engine.state->sockets;
        curl_socket_t socket = CURL_SOCKET_BAD;
        if (open.size() == 1) keptSocket = open.front();
        else if (open.size() > 1 && curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &socket) == CURLE_OK)
            keptSocket = socket;
    }
    curl_multi_remove_handle(multi, easy);
    easy_ = nullptr;
    return VPL_OK;
}

void VPLHttp2::ConnectionHelper::runTransfer(CURLM* multi) {
    // The time-out counts from the first look at the clock, after the first turn (which
    // only starts the work and does not wait), as if that turn had seen traffic.
    traffic = true;
    for (;;) {
        int running = 0;
        CURLMcode mc = curl_multi_perform(multi, &running);
        if (mc != CURLM_OK) {
            HTTP_LOG_INFO("Connection failed with error(%d): %s", static_cast<int>(mc), curl_multi_strerror(mc));
            endConnection(VPLEX_ERR_UNREACHABLE);
            return;
        }
        // A body sent without progress reports (configure): its traffic, for the time-out.
        if (hopKind.body && !hopKind.progress && lastSent < static_cast<curl_off_t>(bodySize())) {
            curl_off_t sent = 0;
            if (curl_easy_getinfo(easy_, CURLINFO_SIZE_UPLOAD_T, &sent) == CURLE_OK && sent > lastSent) {
                lastSent = sent;
                traffic = true;
            }
        }
        // A callback may have ended the request (refusal, excess bytes, a failed write), or
        // the hop with a redirect to follow.
        if (isFinished || redirectPending) return;
        int queued = 0;
        for (CURLMsg* msg; (msg = curl_multi_info_read(multi, &queued)) != nullptr;) {
            if (msg->msg != CURLMSG_DONE) continue;
            CURLcode code = msg->data.result;
            transferDone = code == CURLE_OK;
            endConnection(code == CURLE_OK ? completionResult() : failureResult(code));
            return;
        }
        if (cancelRequested) {
            endConnection(VPL_ERR_CANCELED);
            return;
        }
        int waitMs = kMaxPollMs;
        if (timeoutMs != kNoTimeout) {
            const VPLTime_t limit = static_cast<VPLTime_t>(timeoutMs) * 1000;
            const VPLTime_t now = VPLTime_GetMonotonicTime();
            if (traffic) lastActivity = now;
            traffic = false;
            const VPLTime_t idle = now - lastActivity;
            if (idle >= limit && bodyComplete) {
                // The whole announced body came and nothing after it, but the server
                // keeps the connection open although asked to close it.
                endConnection(VPL_OK);
                return;
            }
            if (idle >= limit) {
                HTTP_LOG_INFO("Connection failed with error(%d): %s", static_cast<int>(CURLE_OPERATION_TIMEDOUT),
                              "no traffic within the time-out");
                endConnection(VPL_ERR_TIMEOUT);
                return;
            }
            const VPLTime_t leftMs = (limit - idle + 999) / 1000;
            if (leftMs < static_cast<VPLTime_t>(waitMs)) waitMs = static_cast<int>(leftMs);
        }
        mc = curl_multi_poll(multi, nullptr, 0, waitMs, nullptr);
        if (mc != CURLM_OK) {
            HTTP_LOG_INFO("Connection failed with error(%d): %s", static_cast<int>(mc), curl_multi_strerror(mc));
            endConnection(VPLEX_ERR_UNREACHABLE);
            return;
        }
    }
}

// The transfer completed: the body length is checked against what was announced.
int VPLHttp2::ConnectionHelper::completionResult() {
    if (excessBody) {
        HTTP_LOG_WARN("Received more data than expected, Content-Length: %lld", static_cast<long long>(expectedLength));
        return VPLEX_ERR_BAD_RESPONSE;
    }
    if (expectedLength < 0) return VPL_OK;
    const long long expected = expectedLength;
    const long long received = static_cast<long long>(progress);
    if (received < expected) {
        HTTP_LOG_WARN("Unexpected Truncation, Content-Length: %lld, received: %lld", expected, received);
        return VPLEX_ERR_TRUNCATED;
    }
    if (received > expected) {
        HTTP_LOG_WARN("Received more data than expected, Content-Length: %lld, received: %lld", expected, received);
        return VPLEX_ERR_BAD_RESPONSE;
    }
    return VPL_OK;
}

int VPLHttp2::ConnectionHelper::failureResult(CURLcode code) {
    HTTP_LOG_INFO("Connection failed with error(%d): %s", static_cast<int>(code),
                  state_->curlError[0] ? state_->curlError : curl_easy_strerror(code));
    switch (code) {
        case CURLE_ABORTED_BY_CALLBACK:
            if (cancelRequested) return VPL_ERR_CANCELED;
            if (resendRefused) HTTP_LOG_WARN("The connection closed without an answer; the request is not sent again");
            return bodyReadFailed ? VPL_ERR_IO : VPLEX_ERR_UNREACHABLE;
        case CURLE_SEND_FAIL_REWIND:
            // The body went out on a reused connection that closed without an answer: as a
            // dropped answer, never sent a second time.
            HTTP_LOG_WARN("The connection closed without an answer; the request is not sent again");
            return VPLEX_ERR_UNREACHABLE;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return VPL_ERR_UNREACH;
        case CURLE_COULDNT_CONNECT:
            return VPL_ERR_CONNREFUSED;
        case CURLE_OPERATION_TIMEDOUT:
            return VPL_ERR_TIMEOUT;
        case CURLE_PEER_FAILED_VERIFICATION: {
            long verify = X509_V_OK;
            curl_easy_getinfo(easy_, CURLINFO_SSL_VERIFYRESULT, &verify);
            return (verify == X509_V_ERR_CERT_HAS_EXPIRED || verify == X509_V_ERR_CERT_NOT_YET_VALID)
                       ? VPLEX_ERR_SSL_DATE
                       : VPLEX_ERR_SSL_UNTRUSTED;
        }
        case CURLE_SSL_CACERT_BADFILE:
            return VPLEX_ERR_SSL_UNTRUSTED;
        case CURLE_PARTIAL_FILE:
            return VPLEX_ERR_TRUNCATED;
        case CURLE_RECV_ERROR:
            // The whole announced body came before the connection broke off (a reset, or a
            // TLS peer that closed without its close_notify): nothing is missing.
            if (bodyComplete) return VPL_OK;
            // The connection broke off inside a body of announced length: cut short.
            if (headersDone && expectedLength >= 0 && progress < static_cast<uint64_t>(expectedLength)) {
                HTTP_LOG_WARN("Unexpected Truncation, Content-Length: %lld, received: %lld",
                              static_cast<long long>(expectedLength), static_cast<long long>(progress));
                return VPLEX_ERR_TRUNCATED;
            }
            return VPLEX_ERR_UNREACHABLE;
        case CURLE_WEIRD_SERVER_REPLY:
            // A response began but its header block cannot be read (libcurl refuses a
            // Content-Length that is negative or no number before this client sees it).
            if (pendingStatus == 0) return VPLEX_ERR_UNREACHABLE;
            if (pendingStatus >= 200) responseCode = pendingStatus;
            return VPLEX_ERR_BAD_RESPONSE;
        case CURLE_OUT_OF_MEMORY:
            return VPL_ERR_NOMEM;
        default:
            return VPLEX_ERR_UNREACHABLE;
    }
}

// libcurl hands every header block it reads here: interim (1xx) responses and the
// redirects followed are passed over, as the final response is all the caller sees.
bool VPLHttp2::ConnectionHelper::isFinalResponse() const {
    if (pendingStatus < 200) return false;
    switch (pendingStatus) {
        case 301: case 302: case 303: case 307: case 308: {
            bool located = false;
            ForEachField(pendingHeaders, [&](std::string_view name, std::string_view value) {
                located |= EqualsNoCase(name, "Location") && !value.empty();
            });
            return !located;
        }
        default:
            return true;
    }
}

namespace {

struct UrlFree { void operator()(CURLU* p) const { curl_url_cleanup(p); } };
using UrlPtr = std::unique_ptr<CURLU, UrlFree>;

// One part of a parsed URL, lower-cased; empty when it has none.
std::string UrlPart(CURLU* url, CURLUPart part, unsigned int flags = 0) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, flags) != CURLUE_OK || text == nullptr) return "";
    std::string out = ToLower(text);
    curl_free(text);
    return out;
}

// The origin (scheme, host and port) of a parsed URL.
std::string Origin(CURLU* url) {
    return UrlPart(url, CURLUPART_SCHEME) + "://" + UrlPart(url, CURLUPART_HOST) + ":" +
           UrlPart(url, CURLUPART_PORT, CURLU_DEFAULT_PORT);
}

enum class LengthField { kNumber, kOutOfRange, kNotANumber };

// Reads a Content-Length field: a decimal number, or the same number several times
// (the field sent twice, joined with ", "). A sign, or a value beyond the 64-bit range,
// is a number this client does not take; anything else (letters, an empty text, two
// different numbers) is no length at all.
LengthField ParseContentLength(std::string_view text, long long* value) {
    bool first = true;
    LengthField result = LengthField::kNumber;
    long long seen = 0;
    while (true) {
        const size_t comma = text.find(',');
        std::string_view item = TrimBlanks(text.substr(0, comma));
        bool negative = false;
        if (!item.empty() && (item.front() == '+' || item.front() == '-')) {
            negative = item.front() == '-';
            item.remove_prefix(1);
        }
        if (item.empty()) return LengthField::kNotANumber;
        long long v = 0;
        bool overflow = false;
        for (char c : item) {
            if (c < '0' || c > '9') return LengthField::kNotANumber;
            if (v > (LLONG_MAX - (c - '0')) / 10) overflow = true;
            else v = v * 10 + (c - '0');
        }
        if (negative || overflow || v == LLONG_MAX) result = LengthField::kOutOfRange;
        if (!first && (v != seen || negative)) return LengthField::kNotANumber;
        seen = negative ? -v : v;
        first = false;
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    *value = seen;
    return result;
}

}  // namespace

// A redirect ended the hop: works out the next one, or ends the request when the
// redirect may not be followed. True when a next hop is set.
bool VPLHttp2::ConnectionHelper::planRedirect() {
    std::string location;
    ForEachField(pendingHeaders, [&](std::string_view name, std::string_view value) {
        if (EqualsNoCase(name, "Location")) location = value;
    });
    UrlPtr from(curl_url()), to(curl_url());
    if (!from || !to) {
        endConnection(VPL_ERR_NOMEM);
        return false;
    }
    // A relative Location is taken against the URL of the hop that answered.
    const std::string& answered = hopUrl();
    if (curl_url_set(from.get(), CURLUPART_URL, answered.c_str(), 0) != CURLUE_OK ||
        curl_url_set(to.get(), CURLUPART_URL, answered.c_str(), 0) != CURLUE_OK ||
        curl_url_set(to.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) {
        HTTP_LOG_WARN("Redirect to a location that is no URL");
        endConnection(VPLEX_ERR_UNREACHABLE);
        return false;
    }
    const std::string fromScheme = UrlPart(from.get(), CURLUPART_SCHEME);
    const std::string toScheme = UrlPart(to.get(), CURLUPART_SCHEME);
    const std::string toOrigin = Origin(to.get());
    // The first redirect answers the URL the caller set.
    if (firstOrigin.empty()) firstOrigin = Origin(from.get());
    const VPLHttpRedirect_Next plan = VPLHttpRedirect_Plan(
        {pendingStatus, connectionMethod, hasBody(), fromScheme, toScheme, toOrigin == firstOrigin});
    switch (plan.refusal) {
    case VPLHttpRedirect_Refusal::kNone:
        break;
    case VPLHttpRedirect_Refusal::kScheme:
        HTTP_LOG_WARN("Refused a redirect to scheme %s", toScheme.c_str());
        endConnection(VPLEX_ERR_UNREACHABLE);
        return false;
    case VPLHttpRedirect_Refusal::kDowngrade:
        HTTP_LOG_WARN("Refused a redirect from https to http (%s)", toOrigin.c_str());
        endConnection(VPLEX_ERR_UNREACHABLE);
        return false;
    case VPLHttpRedirect_Refusal::kBodyElsewhere:
        HTTP_LOG_WARN("Refused to send the request body to another host on redirect (%s)", toOrigin.c_str());
        endConnection(VPLEX_ERR_UNREACHABLE);
        return false;
    }
    if (++redirects > kMaxRedirects) {
        HTTP_LOG_WARN("Too many redirects (%d)", kMaxRedirects);
        endConnection(VPLEX_ERR_UNREACHABLE);
        return false;
    }
    char* next = nullptr;
    if (curl_url_get(to.get(), CURLUPART_URL, &next, 0) != CURLUE_OK || next == nullptr) {
        endConnection(VPLEX_ERR_UNREACHABLE);
        return false;
    }
    currentUrl = next;
    curl_free(next);
    if (plan.method != connectionMethod || !plan.keepBody) {
        connectionMethod = plan.method;
        connectionBody.reset();
        bodyFile = -1;
    }
    // The caller's headers carry session tickets meant for the host it named.
    leftFirstOrigin |= toOrigin != firstOrigin;
    keepBodyFields = plan.keepBody;
    redirectPending = true;
    return true;
}

void VPLHttp2::ConnectionHelper::startHeaderBlock() {
    pendingHeaders.clear();
    lengthSpot = codingSpot = FieldSpot{};
    foldedLine = false;
}

// A field line of the block being read, kept at `at` in it.
void VPLHttp2::ConnectionHelper::noteField(std::string_view line, size_t at) {
    if (line.front() == ' ' || line.front() == '\t') {
        foldedLine = true;
        return;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    const std::string_view name = line.substr(0, colon);
    FieldSpot* const spot = EqualsNoCase(name, "Content-Length")      ? &lengthSpot
                            : EqualsNoCase(name, "Transfer-Encoding") ? &codingSpot
                                                                       : nullptr;
    if (spot == nullptr) return;
    const std::string_view value = TrimBlanks(line.substr(colon + 1));
    spot->at = at + static_cast<size_t>(value.data() - line.data());
    spot->size = value.size();
    ++spot->count;
}

namespace {

// The Transfer-Encoding and Content-Length fields of a block with folded or repeated
// fields, read the long way (headerBlockEnded).
[[gnu::cold]] void ReadLengthFields(std::string_view block, std::optional<std::string>& te,
                                    std::optional<std::string>& cl) {
    ForEachField(block, [&](std::string_view name, std::string_view value) {
        std::optional<std::string>* field = EqualsNoCase(name, "Content-Length")      ? &cl
                                            : EqualsNoCase(name, "Transfer-Encoding") ? &te
                                                                                       : nullptr;
        if (field != nullptr) JoinFieldValue(*field, value);
    });
}

}  // namespace

void VPLHttp2::ConnectionHelper::headerBlockEnded() {
    if (pendingStatus < 200) {
        startHeaderBlock();
        return;
    }
    if (!isFinalResponse()) {
        planRedirect();
        startHeaderBlock();
        return;
    }
    headersDone = true;
    // From here on libcurl's notes tell of bytes beyond the announced length (see
    // setSharedOptions); they go off again once the body is complete (OnData), or at the
    // end of the hop (endHop).
    curl_easy_setopt(easy_, CURLOPT_VERBOSE, 1L);
    notesOn = true;
    responseCode = pendingStatus;
    HTTP_LOG_INFO("@Response status code: %d", responseCode);
    if (isDebugging) logHeaderBlock("receive header", pendingHeaders);

    // Copied rather than swapped: both texts keep their room for the next request.
    headerContent.assign(pendingHeaders);

    expectedLength = -1;
    // A body-less status has no body whatever its Content-Length says; a chunked body's
    // length is not its Content-Length.
    const bool bodyless = responseCode == 204 || responseCode == 304 || connectionMethod == std::string_view("HEAD");
    // Both fields where their lines put them; or, for a block with folded or repeated
    // fields, in one look at the whole block.
    std::optional<std::string> te, cl;
    if (foldedLine || lengthSpot.count > 1 || codingSpot.count > 1) ReadLengthFields(headerContent, te, cl);
    const auto fieldText = [&](const std::optional<std::string>& joined,
                               const FieldSpot& spot) -> std::optional<std::string_view> {
        if (joined) return std::string_view(*joined);
        if (spot.count == 1) return std::string_view(headerContent).substr(spot.at, spot.size);
        return std::nullopt;
    };
    const std::optional<std::string_view> coding = fieldText(te, codingSpot), length = fieldText(cl, lengthSpot);
    const bool chunked = coding && ContainsNoCase(*coding, "chunked");
    if (length && !bodyless && !chunked) {
        long long value = -1;
        switch (ParseContentLength(*length, &value)) {
            case LengthField::kNumber:
                expectedLength = value;
                HTTP_LOG_INFO("@Got expectedLength from Content-Length: %lld", value);
                break;
            case LengthField::kOutOfRange:
                HTTP_LOG_WARN("@Got unexpected Content-Length in header: %.*s", static_cast<int>(length->size()),
                              length->data());
                break;
            case LengthField::kNotANumber:
                // Where the body ends cannot be told: nothing of it can be trusted.
                HTTP_LOG_WARN("@Got unexpected Content-Length in header: %.*s", static_cast<int>(length->size()),
                              length->data());
                endConnection(VPLEX_ERR_BAD_RESPONSE);
                startHeaderBlock();
                return;
        }
    }
    if (expectedLength == -1 && !bodyless) {
        curl_off_t platformLength = -1;
        curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &platformLength);
        expectedLength = platformLength >= 0 ? platformLength : -1;
        HTTP_LOG_INFO("@Got expectedLength from expectedContentLength: %lld", static_cast<long long>(expectedLength));
    }
    progress = 0;
    if (expectedLength == 0) bodyComplete = true;
    startHeaderBlock();
}

size_t VPLHttp2::ConnectionHelper::OnHeader(char* data, size_t size, size_t count, void* self) {
    auto* h = Of(self);
    const size_t len = size * count;
    h->traffic = true;
    std::string_view line(data, len);
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // libcurl hands over one line, up to its first LF: what is left to look for is a CR or
    // a NUL inside it, each found by the C library many bytes at a time.
    if (std::memchr(line.data(), '\r', line.size()) != nullptr ||
        std::memchr(line.data(), '\0', line.size()) != nullptr) {
        // libcurl ends a line at its LF only: a CR left inside (or a NUL) could end it for
        // the next reader of the field, a relay's client among them, and start a field or
        // an answer of its own there. The answer is not read on (RFC 9110 5.5).
        HTTP_LOG_WARN("Response head line with a CR or a NUL inside: the response is refused");
        if (h->pendingStatus >= 200) h->responseCode = h->pendingStatus;
        h->endConnection(VPLEX_ERR_BAD_RESPONSE);
        return 0;
    }
    try {
        if (line.substr(0, 5) == "HTTP/") {
            h->pendingStatus = VPLHttp_StatusCodeOf(line).value_or(0);
            h->startHeaderBlock();
            // Room for a usual header block at once, not grown field by field.
            h->pendingHeaders.reserve(kUsualHeaderBlock);
        } else if (line.empty()) {
            h->headerBlockEnded();
            // A redirect to follow, or a response refused on its headers: no body needed.
            if (h->isFinished || h->redirectPending) return 0;
        } else {
            // Kept as it came; read by ForEachField.
            const size_t at = h->pendingHeaders.size();
            h->pendingHeaders.append(line).push_back('\n');
            h->noteField(line, at);
        }
    } catch (const std::bad_alloc&) {
        h->endConnection(VPL_ERR_NOMEM);
        return 0;
    }
    return len;
}

// Hands one received piece on; false when the request ended because of it.
bool VPLHttp2::ConnectionHelper::deliver(const char* data, size_t len) {
    switch (sink) {
        case Sink::kGather:
            try {
                responseData.append(data, len);
            } catch (const std::bad_alloc&) {
                endConnection(VPL_ERR_NOMEM);
                return false;
            }
            return true;
        case Sink::kCallback:
            // Pieces are at most the receive buffer's size, far below 2^31.
            if (recvCb(vplHttp2Interface, recvCtx, data, static_cast<uint32_t>(len)) != static_cast<int32_t>(len)) {
                endConnection(VPLEX_ERR_RECV_REFUSED);
                return false;
            }
            return true;
        case Sink::kFile:
            while (len > 0) {
                ssize_t written = VPLFile_Write(file, data, len);
                if (written <= 0) {
                    int rc = written < 0 ? static_cast<int>(written) : VPL_ERR_IO;
                    HTTP_LOG_ERR("Failed to write the response to file: %d", rc);
                    endConnection(rc);
                    return false;
                }
                data += written;
                len -= static_cast<size_t>(written);
            }
            return true;
    }
    return true;
}

size_t VPLHttp2::ConnectionHelper::OnData(char* data, size_t size, size_t count, void* self) {
    auto* h = Of(self);
    const size_t len = size * count;
    if (h->isFinished) return 0;
    h->traffic = true;
    h->progress += len;
    if (h->bodyLog) h->bodyLog->Log(data, len);
    if (h->recvProgCb) h->recvProgCb(h->vplHttp2Interface, h->recvProgCtx, h->expectedLength, h->progress);
    if (!h->deliver(data, len)) return 0;
    if (h->expectedLength >= 0) {
        const uint64_t expected = static_cast<uint64_t>(h->expectedLength);
        if (h->progress > expected) {
            h->endConnection(h->completionResult());
            return 0;
        }
        if (h->progress == expected) {
            h->bodyComplete = true;
            // libcurl reads nothing past the length, and would have told of an excess
            // in this read before handing the piece over: no note is needed any more.
            h->notesOff(h->easy_);
        }
    }
    return len;
}

size_t VPLHttp2::ConnectionHelper::OnRead(char* buffer, size_t size, size_t count, void* self) {
    auto* h = Of(self);
    if (h->cancelRequested) return CURL_READFUNC_ABORT;
    if (h->bodyFile >= 0) {
        // Read piece by piece where the transfer stands, so a body of any size costs only
        // libcurl's upload buffer. A file that ends before its announced size (it shrank
        // since the upload began) or cannot be read fails the request: its body is
        // never padded.
        const uint64_t left = h->bodyFileSize - h->sendOffset;
        const size_t want = static_cast<size_t>(std::min<uint64_t>(size * count, left));
        if (want == 0) return 0;
        ssize_t n;
        do {
            n = ::pread(h->bodyFile, buffer, want, static_cast<off_t>(h->sendOffset));
        } while (n < 0 && errno == EINTR);
        if (n <= 0) {
            HTTP_LOG_ERR("Failed to read the body file at %llu: %d",
                         static_cast<unsigned long long>(h->sendOffset), n < 0 ? errno : 0);
            h->bodyReadFailed = true;
            return CURL_READFUNC_ABORT;
        }
        h->sendOffset += static_cast<uint64_t>(n);
        return static_cast<size_t>(n);
    }
    const std::string_view body = *h->connectionBody;
    size_t n = std::min(size * count, body.size() - h->sendOffset);
    std::copy_n(body.data() + h->sendOffset, n, buffer);
    h->sendOffset += n;
    return n;
}

// Redirects are followed here, each hop sending its body from the start, and no
// authentication is negotiated: libcurl asks to rewind only to send the body again on a
// fresh connection after a reused one closed without an answer. The server may have
// acted on the first, so the body is never sent twice: the request fails
// (CURLE_SEND_FAIL_REWIND) as a dropped answer does.
int VPLHttp2::ConnectionHelper::OnSeek(void*, curl_off_t, int) { return CURL_SEEKFUNC_CANTSEEK; }

// Called before each sending of the hop's request: a second one is libcurl's resend
// after a reused connection closed without an answer, allowed only for a GET or HEAD
// without a body (safe and idempotent, RFC 9110 9.2); any other request fails instead.
int VPLHttp2::ConnectionHelper::OnPrereq(void* self, char*, char*, int, int) {
    auto* h = Of(self);
    const bool mayResend = (h->connectionMethod == std::string_view("GET") || h->connectionMethod == std::string_view("HEAD")) && !h->hasBody();
    if (++h->requestsSent > 1 && !mayResend) {
        h->resendRefused = true;
        return CURL_PREREQFUNC_ABORT;
    }
    return CURL_PREREQFUNC_OK;
}

int VPLHttp2::ConnectionHelper::OnDebug(CURL*, curl_infotype type, char* data, size_t size, void* self) {
    static constexpr std::string_view kExcess = "Excess found";
    ConnectionHelper* h = Of(self);
    if (h && type == CURLINFO_TEXT && size >= kExcess.size() && std::string_view(data, kExcess.size()) == kExcess)
        h->excessBody = true;
    return 0;
}

void VPLHttp2::ConnectionHelper::notesOff(CURL* easy) {
    if (!notesOn) return;
    curl_easy_setopt(easy, CURLOPT_VERBOSE, 0L);
    notesOn = false;
}

// A new socket of one of the engine's connections (libcurl's own options are on it).
int VPLHttp2::ConnectionHelper::OnSocketOpened(void* state, curl_socket_t socket, curlsocktype purpose) {
    if (purpose == CURLSOCKTYPE_IPCXN) {
        try {
            static_cast<EngineState*>(state)->sockets.push_back(socket);
        } catch (const std::bad_alloc&) {
            return CURL_SOCKOPT_ERROR;
        }
    }
    return CURL_SOCKOPT_OK;
}

// libcurl closes a socket of the engine's: during a transfer, or when the engine ends.
int VPLHttp2::ConnectionHelper::OnCloseSocket(void* state, curl_socket_t socket) {
    std::vector<curl_socket_t>& open = static_cast<EngineState*>(state)->sockets;
    open.erase(std::remove(open.begin(), open.end(), socket), open.end());
    return ::close(socket);
}

int VPLHttp2::ConnectionHelper::OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
    auto* h = Of(self);
    if (h->cancelRequested) return 1;
    if (ulnow > h->lastSent) {
        h->lastSent = ulnow;
        h->traffic = true;
        if (h->sendProgCb && h->hasBody())
            h->sendProgCb(h->vplHttp2Interface, h->sendProgCtx, static_cast<int64_t>(h->bodySize()),
                          static_cast<uint64_t>(ulnow));
    }
    return 0;
}

// ---------------------------------------------------------------------------------------

VPLHttp2::VPLHttp2() {
    try {
        connectionHelper = std::make_unique<ConnectionHelper>();
        connectionHelper->vplHttp2Interface = this;
    } catch (const std::bad_alloc&) {
        // Every operation reports the missing helper.
    }
}

VPLHttp2::~VPLHttp2() = default;

int VPLHttp2::Init() { return EnsureCurl(); }

void VPLHttp2::ReadProxyEnvironment() {
    // The first request (or Init) reads them too: a later one must not read them again.
    EnsureCurl();
    LoadProxyEnvironment();
}

int VPLHttp2::SetCaFile(const std::string& path) {
    Settings& settings = GlobalSettings();
    std::lock_guard<std::mutex> lock(settings.mutex);
    settings.caFile = path;
    settings.generation.fetch_add(1, std::memory_order_acq_rel);
    return VPL_OK;
}

int VPLHttp2::SetResolveList(const std::string& entries) {
    std::vector<std::string> list;
    size_t pos = 0;
    while (pos < entries.size()) {
        size_t end = entries.find_first_of(", \t\r\n", pos);
        if (end == std::string::npos) end = entries.size();
        if (end > pos) {
            std::string entry = entries.substr(pos, end - pos);
            if (!IsResolveEntry(entry)) {
                HTTP_LOG_ERR("Invalid resolve entry: %s", entry.c_str());
                return VPL_ERR_INVALID;
            }
            list.push_back(std::move(entry));
        }
        pos = end + 1;
    }
    std::string hosts;
    for (const std::string& entry : list) {
        const size_t first = entry.find(':'), second = entry.find(':', first + 1);
        const std::string address = entry.substr(second + 1);
        in_addr v4{};
        if (inet_pton(AF_INET, address.c_str(), &v4) == 1) hosts += entry.substr(0, first) + ":" + address + ",";
    }
    if (VPLNet_SetHostMap(hosts.c_str()) != VPL_OK) return VPL_ERR_INVALID;
    Settings& settings = GlobalSettings();
    std::lock_guard<std::mutex> lock(settings.mutex);
    settings.resolveList = std::move(list);
    settings.generation.fetch_add(1, std::memory_order_acq_rel);
    return VPL_OK;
}

std::string VPLHttp2::CaFile() {
    Settings& settings = GlobalSettings();
    std::lock_guard<std::mutex> lock(settings.mutex);
    return settings.caFile;
}

std::string VPLHttp2::ResolveList() {
    Settings& settings = GlobalSettings();
    std::lock_guard<std::mutex> lock(settings.mutex);
    std::string out;
    for (const std::string& entry : settings.resolveList) out += (out.empty() ? "" : ",") + entry;
    return out;
}

int VPLHttp2::SetDebug(bool on) {
    HTTP_LOG_INFO("SetDebug %d", on ? 1 : 0);
    debug = on;
    if (connectionHelper) connectionHelper->isDebugging = on;
    return VPL_OK;
}

int VPLHttp2::SetTimeout(VPLTime_t timeout) {
    if (!hasHelper()) return VPL_ERR_NOT_INIT;
    if (timeout == VPLTIME_INVALID) {
        connectionHelper->timeoutMs = kNoTimeout;
    } else {
        // Whole milliseconds, never rounded down to "no time-out"; and bounded so that it
        // fits every clock computation.
        uint64_t ms = std::min<uint64_t>(timeout / 1000, static_cast<uint64_t>(INT32_MAX));
        connectionHelper->timeoutMs = static_cast<int64_t>(ms == 0 ? 1 : ms);
    }
    return VPL_OK;
}

int VPLHttp2::SetUri(const std::string& uri) {
    if (!hasHelper()) return VPL_ERR_NOT_INIT;
    if (!uri.empty()) connectionHelper->connectionURIString = uri;
    return VPL_OK;
}

int VPLHttp2::AddRequestHeader(const std::string& field, const std::string& value) {
    if (!hasHelper()) return VPL_ERR_NOT_INIT;
    if (field.empty()) return VPL_OK;
    // A line break would let the text start a header (or a request) of its own.
    if (VPLHttp_HasLineBreakOrNul(field) || VPLHttp_HasLineBreakOrNul(value) || field.find(':') != std::string::npos) {
        HTTP_LOG_ERR("Invalid request header: %s", field.c_str());
        return VPL_ERR_INVALID;
    }
    std::string& lines = connectionHelper->requestHeaders;
    for (size_t start = 0; start < lines.size();) {
        const size_t end = lines.find('\n', start);
        const size_t colon = lines.find(':', start);
        if (EqualsNoCase(std::string_view(lines).substr(start, colon - start), field)) {
            // The new spelling and value, where the first stood.
            lines.replace(start, end - start, field + ':' + value);
            return VPL_OK;
        }
        start = end + 1;
    }
    // Room first: the text never keeps half a field.
    lines.reserve(lines.size() + field.size() + value.size() + 2);
    lines.append(field).append(1, ':').append(value).append(1, '\n');
    return VPL_OK;
}

void VPLHttp2::useOnce() {
    int before = useCount++;
    if (before != 0) FAILED_ASSERT("vplex_http2 handle used more than once:%d", before);
}

int VPLHttp2::startToConnect(const char* method) {
    if (!hasHelper()) return VPL_ERR_NOT_INIT;
    if (connectionHelper->connectionURIString.empty()) {
        HTTP_LOG_ERR("URI is empty");
        return VPL_ERR_EMPTY_URI;
    }
    connectionHelper->connectionMethod = method;
    if (debug) {
        HTTP_LOG_INFO("connection URI: %s", connectionHelper->connectionURIString.c_str());
        HTTP_LOG_INFO("connection method: %s", method);
        HTTP_LOG_INFO("connection timeout: %d", static_cast<int>(connectionHelper->timeoutMs));
    }
    return connectionHelper->startConnection();
}

bool VPLHttp2::hasHelper() const {
    if (connectionHelper) return true;
    HTTP_LOG_ERR("connectionHelper is not initialized");
    return false;
}

int VPLHttp2::runGathered(const char* method, std::string& response) {
    int rc = startToConnect(method);
    if (rc == VPL_OK) response.swap(connectionHelper->responseData);
    return rc;
}

void VPLHttp2::setReceiver(VPLHttp2_RecvCb recvCb, void* recvCtx, VPLHttp2_ProgressCb recvProgCb,
                           void* recvProgCtx) {
    if (!connectionHelper) return;
    connectionHelper->sink = recvCb ? ConnectionHelper::Sink::kCallback : ConnectionHelper::Sink::kGather;
    connectionHelper->recvCb = recvCb;
    connectionHelper->recvCtx = recvCtx;
    connectionHelper->recvProgCb = recvProgCb;
    connectionHelper->recvProgCtx = recvProgCtx;
}

int VPLHttp2::sendBody(const char* method, std::string_view body, VPLHttp2_ProgressCb sendProgCb, void* sendProgCtx,
                       std::string& response) {
    if (connectionHelper) {
        connectionHelper->connectionBody = body;
        connectionHelper->sendProgCb = sendProgCb;
        connectionHelper->sendProgCtx = sendProgCtx;
    }
    return runGathered(method, response);
}

int VPLHttp2::sendFromCallback(const char* method, VPLHttp2_SendCb sendCb, void* sendCtx, uint64_t sendSize,
                               VPLHttp2_ProgressCb sendProgCb, void* sendProgCtx, std::string& response) {
    if (!connectionHelper) return sendBody(method, {}, sendProgCb, sendProgCtx, response);
    if (!sendCb) return VPL_ERR_INVALID;
    std::string& body = connectionHelper->ownedBody;
    try {
        body.resize(static_cast<size_t>(sendSize));
    } catch (const std::exception&) {
        HTTP_LOG_ERR("Failed to allocate a body of %llu bytes", static_cast<unsigned long long>(sendSize));
        return VPL_ERR_NOMEM;
    }
    // A short body would go out padded with whatever the buffer held: refuse it.
    int64_t supplied = sendCb(this, sendCtx, body.data(), sendSize);
    if (supplied < 0 || static_cast<uint64_t>(supplied) != sendSize) {
        HTTP_LOG_ERR("Send callback supplied %lld of %llu bytes", static_cast<long long>(supplied),
                     static_cast<unsigned long long>(sendSize));
        return VPL_ERR_IO;
    }
    return sendBody(method, body, sendProgCb, sendProgCtx, response);
}

int VPLHttp2::Get(std::string& response) {
    useOnce();
    return runGathered("GET", response);
}

int VPLHttp2::GetToFile(const std::string& filePath, VPLHttp2_ProgressCb recvProgCb, void* recvProgCtx) {
    useOnce();
    if (!hasHelper()) return VPL_ERR_NOT_INIT;
    if (connectionHelper->connectionURIString.empty()) {
        HTTP_LOG_ERR("URI is empty");
        return VPL_ERR_EMPTY_URI;
    }
    // The body goes to a new file beside the target, which replaces the target only once
    // the whole body has been written: a failed or cut-short download never leaves a
    // partial file under the target's name.
    std::string tempPath(filePath.size() + 32, '\0');
    VPLFile_handle_t fd = VPLFile_CreateTempBeside(filePath.c_str(), kFileMode, tempPath.data(), tempPath.size());
    if (!VPLFile_IsValidHandle(fd)) {
        HTTP_LOG_ERR("Failed to create a file beside %s: %d", filePath.c_str(), fd);
        return fd;
    }
    tempPath.resize(std::strlen(tempPath.c_str()));
    connectionHelper->sink = ConnectionHelper::Sink::kFile;
    connectionHelper->file = fd;
    connectionHelper->receiveBufferSize = kDownloadReceiveBuffer;
    connectionHelper->recvProgCb = recvProgCb;
    connectionHelper->recvProgCtx = recvProgCtx;
    int rc = startToConnect("GET");
    int closed = VPLFile_Close(fd);
    connectionHelper->file = -1;
    if (rc == VPL_OK && closed != VPL_OK) {
        HTTP_LOG_ERR("Failed to write %s: %d", tempPath.c_str(), closed);
        rc = closed;
    }
    if (rc == VPL_OK) {
        rc = VPLFile_Rename(tempPath.c_str(), filePath.c_str());
        if (rc != VPL_OK) HTTP_LOG_ERR("Failed to rename %s to %s: %d", tempPath.c_str(), filePath.c_str(), rc);
    }
    if (rc != VPL_OK) VPLFile_Delete(tempPath.c_str());
    return rc;
}

int VPLHttp2::GetWithCallback(VPLHttp2_RecvCb recvCb, void* recvCtx, VPLHttp2_ProgressCb recvProgCb,
                              void* recvProgCtx) {
    useOnce();
    setReceiver(recvCb, recvCtx, recvProgCb, recvProgCtx);
    if (connectionHelper) connectionHelper->receiveBufferSize = kDownloadReceiveBuffer;
    return startToConnect("GET");
}

int VPLHttp2::Put(const std::string& filePath, VPLHttp2_ProgressCb sendProgCb, void* sendProgCtx,
                  std::string& response) {
    useOnce();
    if (!hasHelper()) return VPL_ERR_NOT_INIT;
    VPLFile_handle_t fd = VPLFile_Open(filePath.c_str(), O_RDONLY | O_CLOEXEC, 0);
    VPLFS_stat_t st;
    if (!VPLFile_IsValidHandle(fd) || VPLFS_FStat(fd, &st) != VPL_OK || st.type != VPLFS_TYPE_FILE) {
        if (VPLFile_IsValidHandle(fd)) VPLFile_Close(fd);
        HTTP_LOG_ERR("fail to open source file:%s", filePath.c_str());
        return VPL_ERR_BADF;
    }
    // The size at the start is the size announced; the bytes are read as they go out.
    connectionHelper->bodyFile = fd;
    connectionHelper->bodyFileSize = static_cast<uint64_t>(st.size);
    connectionHelper->sendProgCb = sendProgCb;
    connectionHelper->sendProgCtx = sendProgCtx;
    int rc = runGathered("PUT", response);
    connectionHelper->bodyFile = -1;
    VPLFile_Close(fd);
    return rc;
}

int VPLHttp2::PutWithCallback(VPLHttp2_SendCb sendCb, void* sendCtx, uint64_t sendSize, VPLHttp2_ProgressCb sendProgCb,
                              void* sendProgCtx, std::string& response) {
    useOnce();
    return sendFromCallback("PUT", sendCb, sendCtx, sendSize, sendProgCb, sendProgCtx, response);
}

int VPLHttp2::Post(const std::string& body, std::string& response) {
    useOnce();
    return sendBody("POST", body, nullptr, nullptr, response);
}

int VPLHttp2::PostWithCallback(VPLHttp2_SendCb sendCb, void* sendCtx, uint64_t sendSize,
                               VPLHttp2_ProgressCb sendProgCb, void* sendProgCtx, std::string& response) {
    useOnce();
    return sendFromCallback("POST", sendCb, sendCtx, sendSize, sendProgCb, sendProgCtx, response);
}

int VPLHttp2::PostWithReceiveCallback(const std::string& body, VPLHttp2_RecvCb recvCb, void* recvCtx,
                                      VPLHttp2_ProgressCb recvProgCb, void* recvProgCtx) {
    useOnce();
    if (connectionHelper) connectionHelper->connectionBody = body;
    setReceiver(recvCb, recvCtx, recvProgCb, recvProgCtx);
    return startToConnect("POST");
}

int VPLHttp2::Delete(std::string& response) {
    useOnce();
    int rc = startToConnect("DELETE");
    if (connectionHelper) response.swap(connectionHelper->responseData);
    return rc;
}

int VPLHttp2::GetStatusCode() { return connectionHelper ? connectionHelper->responseCode : 0; }

std::optional<std::string> VPLHttp2::FindResponseHeader(const std::string& name) {
    if (!connectionHelper) return std::nullopt;
    return FieldValue(connectionHelper->headerContent, name);
}

int VPLHttp2::Cancel() {
    if (!hasHelper()) return VPL_ERR_NOT_INIT;
    connectionHelper->cancelConnection();
    return VPL_OK;
}
