#include "HttpSvc_Ccd_Server.hpp"

#include <arpa/inet.h>
#include <pthread.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <vector>

#include "DeviceStateCache.hpp"
#include "HttpSvc_Ccd_AsyncAgent.hpp"
#include "HttpSvc_Ccd_Dispatcher.hpp"
#include "HttpSvc_Ccd_Handler_rf.hpp"
#include "cache.hpp"
#include "ccd_config.hpp"
#include "ccd_error.h"
#include "ccd_util.hpp"
#include "file_utils.h"
#include "http_stream.h"
#include "log.h"
#include "ts2_local_info.h"
#include "virtual_device.hpp"
#include "vpl_error.h"

// ---------------------------------------------------------------------------------------
// RefCounted

int RefCounted::AddRef() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ++count_;
}

int RefCounted::Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = --count_;
    cond_.notify_all();
    return n;
}

int RefCounted::GetRefCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
}

bool RefCounted::WaitForRefCount(int count, VPLTime_t timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, std::chrono::microseconds(timeout), [&] { return count_ <= count; });
}

namespace HttpSvc {
namespace Ccd {

namespace {

constexpr size_t kWorkerStackSize = 0x20000;
// A connection worker idle this long ends (microseconds).
constexpr VPLTime_t kWorkerIdleTime = 3 * 1000 * 1000;
constexpr int kListenBacklog = 10;
// A pause after a failed accept, so a lasting failure does not spin.
constexpr VPLTime_t kAcceptRetryPause = 10 * 1000;
// After the service's side of a connection is shut down: how long, and how much, of what
// the client still sends is read and dropped before the close (a close with unread bytes
// would reset the connection and could destroy the last answer on its way).
constexpr VPLTime_t kLingerTime = VPLTIME_SECOND;
constexpr size_t kLingerBytes = 1024 * 1024;
// The answer to a connection past its cap, sent without waiting.
const char kRefusal[] = "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

// The connection's byte stream, read ahead: one receive takes whatever has arrived (up
// to the buffer's size) and later reads are served from it. The request parser reads a
// head one byte at a time so that it never takes a body byte from the transport; here
// the bytes it does not take stay in the buffer of the connection, which every request
// on it reads through, so nothing is lost and a head costs one receive, not one a byte.
class ReadAheadSocketStream : public SocketStream {
public:
    explicit ReadAheadSocketStream(VPLSocket__t socket) : SocketStream(socket) {}
    // Whether bytes of the connection are buffered and not read yet.
    bool HasBuffered() const { return pos_ != end_; }
    ssize_t Read(char* buf, size_t len) override {
        if (IsIoStopped() && pos_ == end_) return VPL_ERR_CANCELED;
        if (pos_ == end_) {
            // A large read goes straight to the caller's buffer.
            if (len >= sizeof buffer_) return SocketStream::Read(buf, len);
            ssize_t n = SocketStream::Read(buffer_, sizeof buffer_);
            if (n <= 0) return n;
            pos_ = 0;
            end_ = static_cast<size_t>(n);
        }
        const size_t n = std::min(len, end_ - pos_);
        memcpy(buf, buffer_ + pos_, n);
        pos_ += n;
        return static_cast<ssize_t>(n);
    }

private:
    char buffer_[16 * 1024];
    size_t pos_ = 0;
    size_t end_ = 0;
};

// One request of a connection, whose head must arrive in time: the first byte by
// `firstByteDeadline`, the whole head by `headDeadline` (VPLTIME_INVALID: `headerTimeout`
// after the first byte). Each read of the body must receive something within
// `bodyTimeout`. A send of the answer that fails (the socket's send time-out included)
// sets *sendFailed.
class ConnectionHttpStream : public HttpSocketStream {
public:
    ConnectionHttpStream(ReadAheadSocketStream* ss, VPLTime_t firstByteDeadline, VPLTime_t headDeadline,
                         VPLTime_t headerTimeout, VPLTime_t bodyTimeout, bool* sendFailed)
        : HttpSocketStream(ss), ss_(ss), firstByteDeadline_(firstByteDeadline), headDeadline_(headDeadline),
          headerTimeout_(headerTimeout), bodyTimeout_(bodyTimeout), sendFailed_(sendFailed) {}

protected:
    ssize_t ReadReqHdr(char* buf, size_t len) override {
        if (headDeadline_ == VPLTIME_INVALID && ss_->HasBuffered()) startHead();
        ss_->SetReadDeadline(headDeadline_ != VPLTIME_INVALID ? headDeadline_ : firstByteDeadline_);
        const ssize_t n = HttpSocketStream::ReadReqHdr(buf, len);
        if (n > 0 && headDeadline_ == VPLTIME_INVALID) startHead();
        return n;
    }
    ssize_t ReadReqBody(char* buf, size_t len) override {
        // Buffered bytes are served without waiting; the clock is read only for a receive.
        ss_->SetReadDeadline(ss_->HasBuffered() ? VPLTIME_INVALID : VPLTime_GetMonotonicTime() + bodyTimeout_);
        return HttpSocketStream::ReadReqBody(buf, len);
    }
    ssize_t WriteRespHdr(const char* buf, size_t len) override {
        return noted(HttpSocketStream::WriteRespHdr(buf, len));
    }
    ssize_t WriteRespBody(const char* buf, size_t len) override {
        return noted(HttpSocketStream::WriteRespBody(buf, len));
    }
    ssize_t WriteRespBodyFromFile(int fd, uint64_t offset, size_t len) override {
        return noted(HttpSocketStream::WriteRespBodyFromFile(fd, offset, len));
    }

private:
    void startHead() { headDeadline_ = VPLTime_GetMonotonicTime() + headerTimeout_; }
    ssize_t noted(ssize_t n) {
        if (n < 0) *sendFailed_ = true;
        return n;
    }

    ReadAheadSocketStream* ss_;
    VPLTime_t firstByteDeadline_;
    VPLTime_t headDeadline_;
    VPLTime_t headerTimeout_;
    VPLTime_t bodyTimeout_;
    bool* sendFailed_;
};

void logAddr(const char* what, const void* self, VPLNet_addr_t addr, uint16_t port, int err) {
    const uint32_t a = ntohl(addr);
    LOG_ERROR("%s[%p]: Failed to open service socket at %u.%u.%u.%u:%u: error %d.", what, self, a >> 24,
              (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff, port, err);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Server

bool IsLoopbackAddr(VPLNet_addr_t addr) { return (ntohl(addr) >> 24) == 127; }

// ---------------------------------------------------------------------------------------
// Worker pool

int WorkerPool::Run(const std::shared_ptr<WorkerPool>& pool, VPLThread_fn_t fn, void* arg) {
    std::unique_lock<std::mutex> lock(pool->mutex);
    if (pool->ending) return CCD_ERROR_SHUTTING_DOWN;
    pool->jobs.emplace_back(fn, arg);
    if (pool->idle >= pool->jobs.size()) {
        pool->wake.notify_one();
        return 0;
    }
    if (pool->handles.size() >= pool->maxThreads) return 0;  // the first worker to come free takes it
    auto* self = new (std::nothrow) std::shared_ptr<WorkerPool>(pool);
    VPLDetachableThreadHandle__t handle;
    const int rv = self == nullptr ? CCD_ERROR_NOMEM : Util_SpawnThread(Main, self, pool->stackSize, true, &handle);
    if (rv == 0) {
        pool->handles.push_back(handle);
        return 0;
    }
    delete self;
    if (!pool->handles.empty()) return 0;  // a running worker will take it
    pool->jobs.pop_back();
    return rv;
}

void* WorkerPool::Main(void* arg) {
    std::unique_ptr<std::shared_ptr<WorkerPool>> self(static_cast<std::shared_ptr<WorkerPool>*>(arg));
    WorkerPool& pool = **self;
    // A worker sends file after file: SIGPIPE held back once here, not around each send.
    const int held = SocketStream::HoldBackPipeSignal();
    if (held != 0) LOG_WARN("WorkerPool[%p]: SIGPIPE not held back: err %d", static_cast<void*>(&pool), held);
    std::unique_lock<std::mutex> lock(pool.mutex);
    for (;;) {
        ++pool.idle;
        const bool woken = pool.wake.wait_for(lock, std::chrono::microseconds(kWorkerIdleTime),
                                              [&] { return pool.ending || !pool.jobs.empty(); });
        --pool.idle;
        if (!woken) {
            // Idle too long: a burst of connections does not keep its threads for ever.
            // The worker leaves the pool's handles and ends on its own.
            const pthread_t me = pthread_self();
            for (auto it = pool.handles.begin(); it != pool.handles.end(); ++it) {
                if (pthread_equal(it->thread, me)) {
                    VPLDetachableThread_Detach(&*it);
                    pool.handles.erase(it);
                    break;
                }
            }
            break;
        }
        if (pool.jobs.empty()) break;  // ending, and nothing left to run
        const auto [fn, jobArg] = pool.jobs.front();
        pool.jobs.pop_front();
        lock.unlock();
        fn(jobArg);
        lock.lock();
    }
    return nullptr;
}

void WorkerPool::End(bool join) {
    std::vector<VPLDetachableThreadHandle__t> ended;
    {
        std::lock_guard<std::mutex> lock(mutex);
        ending = true;
        ended.swap(handles);
    }
    wake.notify_all();
    for (VPLDetachableThreadHandle__t& h : ended) {
        const int rv = join ? VPLDetachableThread_Join(&h) : VPLDetachableThread_Detach(&h);
        if (rv != 0) LOG_WARN("WorkerPool[%p]: %s failed: %d", static_cast<void*>(this), join ? "join" : "detach", rv);
    }
}

size_t WorkerPool::Threads() {
    std::lock_guard<std::mutex> lock(mutex);
    return handles.size();
}

// ---------------------------------------------------------------------------------------
// Server

Server::Server(uint64_t userId, Ts2::LocalInfo* localInfo, const HttpServiceLimits& limits)
    : userId(userId), localInfo(localInfo), limits(limits),
      // As many workers as the caps allow connections: with the listen agent's own thread
      // one more than the connections that can be held, so one is always left to accept
      // (or refuse) the next.
      workers(std::make_shared<WorkerPool>(
          static_cast<size_t>(std::max(1, limits.maxLoopbackConnections + limits.maxOtherConnections)),
          kWorkerStackSize)) {
    LOG_INFO("Server[%p]: Created for user[%llu]", static_cast<void*>(this), static_cast<unsigned long long>(userId));
}

Server::~Server() {
    // Workers still there (no stop ran) end on their own; the pool lives until they have.
    workers->End(false);
    if (GetRefCount() > 0) LOG_WARN("Server[%p]: RefCount %d", static_cast<void*>(this), GetRefCount());
    LOG_INFO("Server[%p]: Destroyed", static_cast<void*>(this));
}

int Server::Start(VPLNet_addr_t addr, uint16_t port) {
    const TsOps& ts = Ts_GetOps();
    ts.setEnableTs(__ccdConfig.enableTs);
    const uint64_t deviceId = VirtualDevice_GetDeviceId();
    const uint32_t instanceId = localInfo != nullptr ? localInfo->GetInstanceId() : 0;
    LOG_INFO("TS_Init for UDI <%llu,%llu,%u>", static_cast<unsigned long long>(userId),
             static_cast<unsigned long long>(deviceId), instanceId);
    std::string msg;
    const VPLTime_t second = 1000 * 1000;
    int rv = ts.init(userId, deviceId, instanceId, getRouteInfo, __ccdConfig.dinConnIdleTimeout * second,
                     __ccdConfig.p2pConnIdleTimeout * second, __ccdConfig.prxConnIdleTimeout * second,
                     __ccdConfig.vistelMode, localInfo, msg);
    if (rv != 0) {
        LOG_ERROR("Server[%p]: TS_Init failed: err %d, msg %s", static_cast<void*>(this), rv, msg.c_str());
        Stop(false);
        return rv;
    }
    if (__ccdConfig.enableTs & 0x10) {
        rv = ts.extServerInit(msg);
        if (rv != 0) {
            LOG_ERROR("Server[%p]: TSExtClient_Init failed: err %d, msg %s", static_cast<void*>(this), rv, msg.c_str());
            Stop(false);
            return rv;
        }
    }
    AsyncAgent* async = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (asyncAgent == nullptr) {
            async = new (std::nothrow) AsyncAgent(this, userId);
            if (async != nullptr) {
                async->AddRef();  // the server's
                asyncAgent = async;
                async->AddRef();  // the set's
                agents.insert(async);
                async->AddRef();  // this call's
            }
        } else {
            async = static_cast<AsyncAgent*>(asyncAgent);
            async->AddRef();
        }
    }
    if (async == nullptr) {
        LOG_ERROR("Server[%p]: No memory to create AsyncAgent obj", static_cast<void*>(this));
        Stop(false);
        return CCD_ERROR_NOMEM;
    }
    Handler_rf::SetAsyncAgent(async);
    // Without its queue the agent refuses to start; the rest of the service still runs.
    async->Start();
    Utils::DestroyPtr(async);

    ListenAgent* agent = nullptr;
    bool listening = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (listenAgent == nullptr) {
            agent = new (std::nothrow) ListenAgent(this, userId, addr, port);
            if (agent != nullptr) {
                agent->AddRef();  // the server's
                listenAgent = agent;
                agent->AddRef();  // the set's
                agents.insert(agent);
                agent->AddRef();  // this call's
            }
        }
        listening = listenAgent != nullptr;
    }
    if (!listening) {
        LOG_ERROR("Server[%p]: No memory to create ListenAgent obj", static_cast<void*>(this));
        Stop(false);
        return CCD_ERROR_NOMEM;
    }
    if (agent != nullptr) {
        // Its result is not the server's: without a socket the service runs on port 0.
        agent->Start();
        Utils::DestroyPtr(agent);
    }
    return 0;
}

int Server::Stop(bool userSignedOut) {
    Handler_rf::SetAsyncAgent(nullptr);
    Agent* listen = nullptr;
    Agent* async = nullptr;
    std::unique_lock<std::mutex> lock(mutex);
    stopped = true;
    listen = listenAgent;
    listenAgent = nullptr;
    async = asyncAgent;
    asyncAgent = nullptr;
    while (!agents.empty()) {
        Agent* agent = *agents.begin();
        agents.erase(agents.begin());
        lock.unlock();
        agent->AsyncStop(userSignedOut);
        Utils::DestroyPtr(agent);
        lock.lock();
    }
    lock.unlock();
    Utils::DestroyPtr(listen);
    Utils::DestroyPtr(async);
    const TsOps& ts = Ts_GetOps();
    ts.extServerShutdown();
    ts.shutdown();
    return 0;
}

uint16_t Server::GetPort() {
    ListenAgent* agent = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex);
        agent = static_cast<ListenAgent*>(listenAgent);
        if (agent != nullptr) agent->AddRef();
    }
    if (agent == nullptr) return 0;
    uint16_t port = agent->GetPort();
    Utils::DestroyPtr(agent);
    return port;
}

int Server::AddAgent(Agent* agent) {
    if (agent == nullptr) {
        LOG_WARN("Server[%p]: Null Agent", static_cast<void*>(this));
        return CCD_ERROR_PARAMETER;
    }
    std::lock_guard<std::mutex> lock(mutex);
    if (stopped) return CCD_ERROR_SHUTTING_DOWN;
    if (agents.insert(agent).second) agent->AddRef();
    return 0;
}

int Server::RunOnWorker(VPLThread_fn_t fn, void* arg) { return WorkerPool::Run(workers, fn, arg); }

void Server::EndWorkers(bool join) { workers->End(join); }

size_t Server::WorkerThreads() { return workers->Threads(); }

bool Server::TryAddConnection(VPLNet_addr_t peer) {
    std::lock_guard<std::mutex> lock(mutex);
    if (IsLoopbackAddr(peer)) {
        if (loopbackConnections >= limits.maxLoopbackConnections) return false;
        ++loopbackConnections;
        return true;
    }
    if (otherConnections >= limits.maxOtherConnections) return false;
    int& ofPeer = peerConnections[peer];
    if (ofPeer >= limits.maxConnectionsPerPeer) return false;
    ++ofPeer;
    ++otherConnections;
    return true;
}

void Server::DropConnection(VPLNet_addr_t peer) {
    std::lock_guard<std::mutex> lock(mutex);
    if (IsLoopbackAddr(peer)) {
        if (loopbackConnections > 0) --loopbackConnections;
        return;
    }
    if (otherConnections > 0) --otherConnections;
    const auto it = peerConnections.find(peer);
    if (it != peerConnections.end() && --it->second <= 0) peerConnections.erase(it);
}

int Server::DropAgent(Agent* agent) {
    if (agent == nullptr) {
        LOG_WARN("Server[%p]: Null Agent", static_cast<void*>(this));
        return CCD_ERROR_PARAMETER;
    }
    bool found = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        found = agents.erase(agent) > 0;
    }
    if (found) Utils::DestroyPtr(agent);
    return 0;
}

// ---------------------------------------------------------------------------------------
// Agents

Agent::Agent(Server* server, uint64_t userId) : server(server), userId(userId) { server->AddRef(); }

Agent::~Agent() {
    if (GetRefCount() > 0) LOG_CRITICAL("Agent[%p]: RefCount %d", static_cast<void*>(this), GetRefCount());
    Utils::DestroyPtr(server);  // last: the server may go with it
}

ListenAgent::ListenAgent(Server* server, uint64_t userId, VPLNet_addr_t addr, uint16_t port)
    : Agent(server, userId), addr(addr), port(port) {}

ListenAgent::~ListenAgent() {
    if (GetRefCount() > 0) LOG_WARN("ListenAgent[%p]: RefCount %d", static_cast<void*>(this), GetRefCount());
    {
        std::lock_guard<std::mutex> lock(mutex);
        closeSocketLocked();
    }
    LOG_INFO("ListenAgent[%p]: Destroyed", static_cast<void*>(this));
}

void ListenAgent::logState() {
    LOG_INFO("ListenAgent[%p]: State %x", static_cast<void*>(this),
             static_cast<unsigned>(stopRequested) | threadState << 4 | static_cast<unsigned>(socketOpen) << 8);
}

// REQUIRES: the agent mutex.
int ListenAgent::openSocket(VPLNet_addr_t a, uint16_t p) {
    if (socketOpen) {
        LOG_ERROR("ListenAgent[%p]: Service socket already open", static_cast<void*>(this));
        return CCD_ERROR_ALREADY_INIT;
    }
    VPLSocket__t s = VPLSocket_Create(VPL_PF_INET, VPLSOCKET_STREAM, 0);
    if (s == VPLSOCKET_INVALID) {
        LOG_ERROR("ListenAgent[%p]: Failed to create service socket", static_cast<void*>(this));
        return VPL_ERR_IO;
    }
    int one = 1;
    int rv = VPLSocket_SetSockOpt(s, VPLSOCKET_SOL_SOCKET, VPLSOCKET_SO_REUSEADDR, &one, sizeof one);
    if (rv != 0) {
        LOG_ERROR("ListenAgent[%p]: Failed to set REUSEADDR on socket[%i]: err %d", static_cast<void*>(this), s, rv);
    } else if ((rv = VPLSocket_SetSockOpt(s, VPLSOCKET_IPPROTO_TCP, VPLSOCKET_TCP_NODELAY, &one, sizeof one)) != 0) {
        LOG_ERROR("ListenAgent[%p]: Failed to set TCP_NODELAY on socket[%i]: err %d", static_cast<void*>(this), s, rv);
    } else {
        VPLSocket_addr_t record = {VPL_PF_INET, a, htons(p)};
        if ((rv = VPLSocket_Bind(s, &record)) != 0) {
            LOG_ERROR("ListenAgent[%p]: Failed to bind socket[%i]: err %d", static_cast<void*>(this), s, rv);
        } else if ((rv = VPLSocket_Listen(s, kListenBacklog)) != 0) {
            LOG_ERROR("ListenAgent[%p]: Failed to listen socket[%i]: err %d", static_cast<void*>(this), s, rv);
        }
    }
    if (rv == 0) {
        // A wait for a connection ends after the idle time, so that a worker no longer
        // needed there goes back to the pool (without it, one stays until the stop).
        const timeval idle = {static_cast<time_t>(kWorkerIdleTime / VPLTIME_SECOND),
                              static_cast<suseconds_t>(kWorkerIdleTime % VPLTIME_SECOND)};
        const int set = VPLSocket_SetSockOpt(s, VPLSOCKET_SOL_SOCKET, VPLSOCKET_SO_RCVTIMEO, &idle, sizeof idle);
        if (set != 0) LOG_WARN("ListenAgent[%p]: No accept time-out on socket[%i]: err %d", static_cast<void*>(this), s, set);
    }
    if (rv != 0) {
        VPLSocket_Close(s);
        return rv;
    }
    sock = s;
    socketOpen = true;
    return 0;
}

// REQUIRES: the agent mutex.
void ListenAgent::closeSocketLocked() {
    if (sock == VPLSOCKET_INVALID) return;
    VPLSocket_Close(sock);
    LOG_INFO("ListenAgent[%p]: Closed socket[%i]", static_cast<void*>(this), sock);
    sock = VPLSOCKET_INVALID;
    socketOpen = false;
}

int ListenAgent::Start() {
    int rv;
    {
        std::lock_guard<std::mutex> lock(mutex);
        rv = openSocket(addr, port);
    }
    if (rv != 0 && rv != CCD_ERROR_ALREADY_INIT) {
        logAddr("ListenAgent", this, addr, port, rv);
        AsyncStop(false);
        return rv;
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (threadState != 0) {
            LOG_WARN("ListenAgent[%p]: Thread already spawning/running", static_cast<void*>(this));
        } else {
            threadState = 1;
            logState();
            AddRef();  // the thread's
            rv = Util_SpawnThread(threadMainWrapper, this, kWorkerStackSize, false, nullptr);
            if (rv != 0) {
                LOG_ERROR("ListenAgent[%p]: Failed to spawn thread: err %d", static_cast<void*>(this), rv);
                threadState = 0;
                Release();
            }
        }
    }
    if (rv != 0) {
        AsyncStop(false);
        return rv;
    }
    std::lock_guard<std::mutex> lock(mutex);
    const uint32_t a = ntohl(VPLSocket_GetAddr(sock));
    LOG_INFO("ListenAgent[%p]: Listening at %u.%u.%u.%u:%u on socket %i", static_cast<void*>(this), a >> 24,
             (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff, ntohs(VPLSocket_GetPort(sock)), sock);
    return 0;
}

int ListenAgent::AsyncStop(bool) {
    std::lock_guard<std::mutex> lock(mutex);
    stopRequested = true;
    logState();
    if (threadState != 0 && sock != VPLSOCKET_INVALID) {
        // Wakes the blocked accept; the accept thread closes the socket as it leaves.
        VPLSocket_Shutdown(sock, VPLSOCKET_SHUT_RDWR);
    } else {
        closeSocketLocked();
    }
    return 0;
}

uint16_t ListenAgent::GetPort() {
    std::lock_guard<std::mutex> lock(mutex);
    return sock == VPLSOCKET_INVALID ? 0 : ntohs(VPLSocket_GetPort(sock));
}

void* ListenAgent::threadMainWrapper(void* arg) {
    auto* self = static_cast<ListenAgent*>(arg);
    self->thread_main();
    Utils::DestroyPtr(self);
    return nullptr;
}

void ListenAgent::thread_main() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        threadState = 2;
        logState();
    }
    // This thread serves connections too, file after file: SIGPIPE held back once here.
    const int held = SocketStream::HoldBackPipeSignal();
    if (held != 0) LOG_WARN("ListenAgent[%p]: SIGPIPE not held back: err %d", static_cast<void*>(this), held);
    acceptLoop(true);
}

void* ListenAgent::acceptorMain(void* arg) {
    auto* self = static_cast<ListenAgent*>(arg);
    self->acceptLoop(false);
    Utils::DestroyPtr(self);
    return nullptr;
}

void ListenAgent::startAcceptor() {
    AddRef();  // the job's
    const int rv = server->RunOnWorker(acceptorMain, this);
    if (rv != 0) {
        // The stop has begun, or no thread could start: this thread accepts again after
        // its connection.
        LOG_WARN("ListenAgent[%p]: No worker to accept while a connection is served: err %d", static_cast<void*>(this), rv);
        Release();  // the caller still holds one
    }
}

void ListenAgent::acceptLoop(bool own) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++acceptors;
    }
    for (;;) {
        VPLSocket__t listening;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (stopRequested || sock == VPLSOCKET_INVALID) break;
            listening = sock;
            ++waiting;
        }
        VPLSocket_addr_t peer = {};
        VPLSocket__t conn = VPLSOCKET_INVALID;
        int rv = VPLSocket_Accept(listening, &peer, sizeof peer, &conn);
        bool alone;  // no other thread waits for the next connection
        bool reopened;
        {
            std::lock_guard<std::mutex> lock(mutex);
            --waiting;
            if (stopRequested) {
                if (rv == 0) VPLSocket_Close(conn);
                break;
            }
            alone = waiting == 0;
            reopened = sock != listening;
            // Waited in vain for the idle time while another waits too: not needed.
            if (rv == VPL_ERR_AGAIN && !own && !alone) break;
        }
        if (rv == VPL_ERR_AGAIN) continue;
        if (rv == 0) {
            const uint32_t a = ntohl(peer.addr);
            const bool loopback = IsLoopbackAddr(peer.addr);
            if (!server->TryAddConnection(peer.addr)) {
                // Refused at once: no thread, no waiting for the client.
                LOG_WARN("ListenAgent[%p]: Refused connection from %u.%u.%u.%u:%u: %s connections at their cap",
                         static_cast<void*>(this), a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff,
                         ntohs(peer.port), loopback ? "loopback" : "other or this address's");
                VPLSocket_Send(conn, kRefusal, sizeof kRefusal - 1);
                VPLSocket_Close(conn);
                continue;
            }
            LOG_INFO("ListenAgent[%p]: Accepted connection from %u.%u.%u.%u:%u on socket[%i]", static_cast<void*>(this),
                     a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff, ntohs(peer.port), conn);
            // The listening socket's time-out is for the waits of its accept threads only.
            const timeval none = {0, 0};
            VPLSocket_SetSockOpt(conn, VPLSOCKET_SOL_SOCKET, VPLSOCKET_SO_RCVTIMEO, &none, sizeof none);
            SocketAgent* agent = new (std::nothrow) SocketAgent(server, userId, conn, peer.addr, true);
            if (agent == nullptr) {
                LOG_ERROR("ListenAgent[%p]: No memory to create SocketAgent obj", static_cast<void*>(this));
                server->DropConnection(peer.addr);
                VPLSocket_Close(conn);
                continue;
            }
            agent->AddRef();  // this loop's
            if (server->AddAgent(agent) != 0) {
                agent->AsyncStop(false);
            } else {
                // The next connection must not wait for this one to end.
                if (alone) startAcceptor();
                agent->Serve();
            }
            Utils::DestroyPtr(agent);
            continue;
        }
        // Another thread has opened the socket anew meanwhile: accept on the new one.
        if (reopened) continue;
        LOG_ERROR("ListenAgent[%p]: Failed to accept connection: err %d", static_cast<void*>(this), rv);
        if (rv != VPL_ERR_CONNABORT) {
            VPLThread_Sleep(kAcceptRetryPause);
            continue;
        }
        // The system took the listening socket away (the app was suspended): listen again
        // on the same port.
        std::lock_guard<std::mutex> lock(mutex);
        if (sock != listening) continue;  // another thread did
        const uint16_t current = sock != VPLSOCKET_INVALID ? ntohs(VPLSocket_GetPort(sock)) : port;
        // The other threads waiting on it wake and find the new one.
        if (sock != VPLSOCKET_INVALID) VPLSocket_Shutdown(sock, VPLSOCKET_SHUT_RDWR);
        closeSocketLocked();
        rv = openSocket(addr, current);
        if (rv != 0 && rv != CCD_ERROR_ALREADY_INIT) {
            const uint32_t a = ntohl(addr);
            LOG_ERROR("Unrecoverable error openSocket(%u.%u.%u.%u:%u):%d. Program needs restart.", a >> 24,
                      (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff, current, rv);
            stopRequested = true;
            break;
        }
    }
    std::lock_guard<std::mutex> lock(mutex);
    if (--acceptors > 0) return;
    // The last one out closes the socket.
    closeSocketLocked();
    threadState = 0;
    stopRequested = false;
    logState();
}

SocketAgent::SocketAgent(Server* server, uint64_t userId, VPLSocket__t socket, VPLNet_addr_t peerAddr, bool counted)
    : Agent(server, userId), sock(socket), peerAddr(peerAddr), counted(counted),
      acceptTime(VPLTime_GetMonotonicTime()) {}

SocketAgent::~SocketAgent() {
    if (GetRefCount() > 0) LOG_WARN("SocketAgent[%p]: RefCount %d", static_cast<void*>(this), GetRefCount());
    {
        std::lock_guard<std::mutex> lock(mutex);
        closeSocketLocked();
    }
    dropConnection();
    LOG_INFO("SocketAgent[%p]: Destroyed", static_cast<void*>(this));
}

void SocketAgent::dropConnection() {
    if (counted.exchange(false)) server->DropConnection(peerAddr);
}

void SocketAgent::closeAtOnce() {
    const linger reset = {1, 0};
    std::lock_guard<std::mutex> lock(mutex);
    if (socketClosed) return;
    VPLSocket_SetSockOpt(sock, VPLSOCKET_SOL_SOCKET, VPLSOCKET_SO_LINGER, &reset, sizeof reset);
    closeSocketLocked();
}

void SocketAgent::lingeringClose() {
    VPLSocket__t s;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (stopRequested || socketClosed) return;
        s = sock;
    }
    VPLSocket_Shutdown(s, VPLSOCKET_SHUT_WR);
    const VPLTime_t deadline = VPLTime_GetMonotonicTime() + kLingerTime;
    char buf[16 * 1024];
    size_t dropped = 0;
    bool ended = false;  // the client's end of the connection arrived, nothing is unread
    while (!ended && dropped < kLingerBytes) {
        const VPLTime_t now = VPLTime_GetMonotonicTime();
        if (now >= deadline) break;
        VPLSocket_poll_t entry = {s, VPLSOCKET_POLL_RDNORM, 0};
        const int rv = VPLSocket_Poll(&entry, 1, deadline - now);
        if (rv == VPL_ERR_INTR) continue;
        if (rv <= 0) break;
        const int n = VPLSocket_Recv(s, buf, sizeof buf);
        if (n < 0) break;
        ended = n == 0;
        dropped += static_cast<size_t>(n);
    }
    if (!ended) return;
    // Both directions are done and nothing is left to read: a plain close, without the
    // platform close's checks of pending bytes and its shutdown.
    std::lock_guard<std::mutex> lock(mutex);
    if (socketClosed) return;
    ::close(sock);
    socketClosed = true;
    LOG_INFO("SocketAgent[%p]: Closed socket %i", static_cast<void*>(this), sock);
}

void SocketAgent::logState() {
    LOG_INFO("SocketAgent[%p]: State %x", static_cast<void*>(this),
             static_cast<unsigned>(stopRequested) | threadState << 4);
}

// REQUIRES: the agent mutex.
void SocketAgent::closeSocketLocked() {
    if (sock == VPLSOCKET_INVALID || socketClosed) return;
    VPLSocket_Close(sock);
    socketClosed = true;
    LOG_INFO("SocketAgent[%p]: Closed socket %i", static_cast<void*>(this), sock);
}

int SocketAgent::Start() {
    std::lock_guard<std::mutex> lock(mutex);
    if (threadState != 0) {
        LOG_WARN("Listener[%p]: Thread already spawning/running", static_cast<void*>(this));
        return 0;
    }
    threadState = 1;
    logState();
    AddRef();  // the worker's
    int rv = server->RunOnWorker(threadMainWrapper, this);
    if (rv != 0) {
        LOG_ERROR("SocketAgent[%p]: Failed to start on a worker: err %d", static_cast<void*>(this), rv);
        threadState = 0;
        Release();
        stopRequested = true;
        closeSocketLocked();
    }
    return rv;
}

int SocketAgent::AsyncStop(bool) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!stopRequested) {
            stopRequested = true;
            logState();
        }
        if (threadState != 0 && !socketClosed) {
            // Wakes the thread's blocked read; the thread closes the socket as it leaves.
            VPLSocket_Shutdown(sock, VPLSOCKET_SHUT_RDWR);
        } else {
            closeSocketLocked();
        }
    }
    server->DropAgent(this);
    return 0;
}

void SocketAgent::Serve() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (threadState != 0) return;
        threadState = 1;
        logState();
    }
    AddRef();  // the thread's, released as the run ends
    threadMainWrapper(this);
}

void* SocketAgent::threadMainWrapper(void* arg) {
    auto* self = static_cast<SocketAgent*>(arg);
    self->threadMain();
    Utils::DestroyPtr(self);
    return nullptr;
}

void SocketAgent::threadMain() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        threadState = 2;
        logState();
    }
    int lastStatus = 0;       // of the last answer
    bool sendFailed = false;  // a send of an answer failed: its client does not take it
    {
        const HttpServiceLimits& limits = server->GetLimits();
        const VPLTime_t headerTimeout = static_cast<VPLTime_t>(limits.headerTimeoutMs) * VPLTIME_MILLISECOND;
        const VPLTime_t idleTimeout = static_cast<VPLTime_t>(limits.idleTimeoutMs) * VPLTIME_MILLISECOND;
        const VPLTime_t bodyTimeout = static_cast<VPLTime_t>(limits.bodyTimeoutMs) * VPLTIME_MILLISECOND;
        // Every send of the connection: one that can hand nothing over for this long
        // fails, and the connection ends (one setting, nothing per send).
        const timeval sendTimeout = {static_cast<time_t>(limits.sendTimeoutMs / 1000),
                                     static_cast<suseconds_t>(limits.sendTimeoutMs % 1000) * 1000};
        const int set = VPLSocket_SetSockOpt(sock, VPLSOCKET_SOL_SOCKET, VPLSOCKET_SO_SNDTIMEO, &sendTimeout,
                                             sizeof sendTimeout);
        if (set != 0) LOG_WARN("SocketAgent[%p]: No send time-out on socket %i: err %d", static_cast<void*>(this), sock, set);
        ReadAheadSocketStream ss(sock);
        // The first head within the header time of the connect; each later one's first
        // byte within the idle time of the answer before it.
        VPLTime_t headDeadline = acceptTime + headerTimeout;
        VPLTime_t firstByteDeadline = headDeadline;
        int rv = 0;
        bool ends = false;
        do {
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (stopRequested) break;
            }
            ConnectionHttpStream hs(&ss, firstByteDeadline, headDeadline, headerTimeout, bodyTimeout, &sendFailed);
            LOG_INFO("SocketAgent[%p]: Created HttpSocketStream[%p]", static_cast<void*>(this), static_cast<void*>(&hs));
            hs.SetUserId(userId);
            hs.SetPeerAddr(peerAddr);
            rv = Dispatch(&hs);
            ends = hs.ConnectionEnds();
            lastStatus = hs.GetStatusCode();
            headDeadline = VPLTIME_INVALID;
            firstByteDeadline = VPLTime_GetMonotonicTime() + idleTimeout;
        } while (rv == 0 && !ends);
    }
    // A client that takes nothing of its answer, and one off the loopback network whose
    // request was refused as malformed or forbidden, get nothing more: no more of what
    // they send is read, nothing unsent is kept for them.
    if (sendFailed || (!IsLoopbackAddr(peerAddr) && (lastStatus == 400 || lastStatus == 403)))
        closeAtOnce();
    else
        lingeringClose();
    {
        // Closed before AsyncStop, which then has no socket left to shut down.
        std::lock_guard<std::mutex> lock(mutex);
        closeSocketLocked();
    }
    AsyncStop(false);
    dropConnection();
    std::lock_guard<std::mutex> lock(mutex);
    threadState = 0;
    logState();
}

// ---------------------------------------------------------------------------------------
// Route information

int getRouteInfo(uint64_t userId, uint64_t deviceId, TsRouteInfo* route) {
    *route = TsRouteInfo();
    {
        CacheAutoLock lock;
        int rv = lock.LockForRead();
        if (rv != 0) {
            LOG_ERROR("ROUTE-MGR: Failed to obtain lock");
            return rv;
        }
        const CachePlayer* user = cache_getUserByUserId(userId);
        if (user == nullptr) {
            LOG_ERROR("ROUTE-MGR[%llu] not signed-in", static_cast<unsigned long long>(userId));
            return CCD_ERROR_NOT_SIGNED_IN;
        }
        const ccd::CachedStorageNode* node = Util_FindCachedStorageNode(deviceId, user->details().cached_storage_nodes());
        if (node != nullptr && node->has_addr()) {
            LOG_DEBUG("ROUTE-MGR[%llu]: CachedStorageNode success", static_cast<unsigned long long>(userId));
            const auto& a = node->addr();
            if (a.has_internal_direct_address()) route->directAddr1 = a.internal_direct_address();
            if (a.has_direct_address()) route->directAddr2 = a.direct_address();
            if (a.has_direct_secure_port()) route->directPort = static_cast<uint16_t>(a.direct_secure_port());
            if (a.has_proxy_address()) route->proxyAddr = a.proxy_address();
            if (a.has_proxy_port()) route->proxyPort = static_cast<uint16_t>(a.proxy_port());
        } else {
            LOG_DEBUG("ROUTE-MGR[%llu]: No CachedStorageNode available:%llu, %d",
                      static_cast<unsigned long long>(userId), static_cast<unsigned long long>(deviceId),
                      node != nullptr);
        }
        // The user's storage as cached: the route look-up never asks the directory
        // service while it holds the cache lock.
        const vplex::vsDirectory::UserStorage* storage =
            Util_FindUserStorage(deviceId, user->details().cached_user_storage());
        if (storage != nullptr) {
            if (storage->has_accesshandle()) route->accessHandle = storage->accesshandle();
            if (storage->has_devspecaccessticket()) route->accessTicket = storage->devspecaccessticket();
        }
    }
    ccd::LanDeviceInfo lan;
    int rv = LanDeviceInfoCache::Instance().GetDeviceInfo(deviceId, &lan);
    if (rv == CCD_ERROR_NOT_FOUND) return 0;
    if (rv != 0) return rv;
    const auto& info = lan.route_info();
    if (info.has_ip_v4_address() && info.media_server_port() != 0) {
        route->directAddr1 = info.ip_v4_address();
        route->directPort = static_cast<uint16_t>(info.media_server_port());
    }
    return 0;
}

}  // namespace Ccd
}  // namespace HttpSvc
