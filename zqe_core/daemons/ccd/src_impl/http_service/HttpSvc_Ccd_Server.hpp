// The server of one signed-in user's local HTTP service and its agents. Starting the
// server starts the tunnel transport for the user and the listening agent, which accepts
// connections and gives each to a socket agent, run on a worker thread of the server's
// pool; that thread hands one request after the other to Dispatch until the connection
// ends, then waits for the next connection. The pool holds at most as many workers as
// the connection caps allow connections, started as needed and reused, so a
// connection costs no thread start; HttpService::Stop joins them all.
//
// Bounds (HttpServiceLimits): the listening agent counts the open connections, loopback
// and others apart and the others per address, and refuses one past its cap at once; a
// connection whose request head does not arrive in time, or whose request body stops
// coming, is closed by its own thread (each read waits with a deadline), and so is one
// whose client stops taking the answer (the socket's send time-out, set once at the
// start). A connection ends after an answer when HttpStream::ConnectionEnds says so
// ("Connection: close" either way, HTTP/1.0 without keep-alive); it is then shut down
// for sending first and what the client still sends is read and dropped for a moment,
// so the answer is not lost to a reset. A connection whose client stopped taking its
// answer, and one off the loopback network after a 400 or a 403, are closed at once
// instead, with a reset: such a client may not hold the thread with more bytes, nor the
// system's memory with an answer it does not take.
//
// Lifetime: the server and every agent are reference counted (RefCounted); every holder
// of a pointer, a running thread included, owns one reference, and the last release
// deletes the object (HttpSvc::Utils::DestroyPtr). Stop shuts every socket down, which
// wakes the blocked accept and reads; each thread closes its own socket and drops its
// references as it leaves. WaitForThreads waits, bounded, until the threads are gone.
//
// Thread safety: all members may be called from any thread. The server, agent and count
// mutexes are leaf locks, held briefly and never across blocking input or output.
#ifndef ZQE_HTTPSVC_CCD_SERVER_HPP
#define ZQE_HTTPSVC_CCD_SERVER_HPP

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "HttpService.hpp"
#include "HttpSvc_Ts.hpp"
#include "vpl_socket.h"
#include "vpl_th.h"

namespace Ts2 {
class LocalInfo;
}

class RefCounted {
public:
    // The new count.
    int AddRef();
    int Release();
    int GetRefCount() const;
    // Waits until the count is at most `count` or `timeout` passed; true when reached.
    bool WaitForRefCount(int count, VPLTime_t timeout) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cond_;
    int count_ = 0;
};

namespace HttpSvc {
namespace Utils {
// Releases one reference of `p` (none: nothing) and deletes it with the last.
template <class T>
void DestroyPtr(T* p) {
    if (p != nullptr && p->Release() <= 0) delete p;
}
}  // namespace Utils

namespace Ccd {

class Agent;

// Worker threads that run jobs one after the other, reused from job to job: at most
// `maxThreads`, each started when a job finds no idle one, each ending after 3 s without
// a job, each holding SIGPIPE back for good (its sends of files need not mask it each
// time). A job past that bound waits for the first worker to come free. Held by a shared pointer, which each worker keeps
// too, so that workers left to finish on their own never outlive it.
class WorkerPool {
public:
    WorkerPool(size_t maxThreads, size_t stackSize) : maxThreads(maxThreads), stackSize(stackSize) {}
    // Runs fn(arg) on a worker. 0, CCD_ERROR_SHUTTING_DOWN once End has run, or the thread
    // start's code when no worker can run it.
    static int Run(const std::shared_ptr<WorkerPool>& pool, VPLThread_fn_t fn, void* arg);
    // Ends the workers once the jobs given have run; with `join` waits for them, else
    // lets them end on their own.
    void End(bool join);
    size_t Threads();

private:
    static void* Main(void* arg);

    const size_t maxThreads;
    const size_t stackSize;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::pair<VPLThread_fn_t, void*>> jobs;
    std::vector<VPLDetachableThreadHandle__t> handles;
    size_t idle = 0;
    bool ending = false;
};

class Server : public RefCounted {
public:
    Server(uint64_t userId, Ts2::LocalInfo* localInfo, const HttpServiceLimits& limits = HttpServiceLimits());
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Starts the tunnel transport and the listening agent on `addr` (network order) and
    // `port` (host order). 0, or the transport's or CCD_ERROR_NOMEM's code after stopping
    // again. A listening socket that cannot be opened is logged; the server still counts
    // as started and GetPort gives 0.
    int Start(VPLNet_addr_t addr, uint16_t port);
    // Stops every agent (without waiting) and the tunnel transport. `userSignedOut` is
    // passed to the agents. 0.
    int Stop(bool userSignedOut);
    // The listening port (host order), 0 without a listening socket.
    uint16_t GetPort();
    // The agent set: AddAgent takes a reference; CCD_ERROR_PARAMETER for null, and
    // CCD_ERROR_SHUTTING_DOWN once Stop has run (the caller then stops the agent).
    int AddAgent(Agent* agent);
    int DropAgent(Agent* agent);
    uint64_t GetUserId() const { return userId; }
    const HttpServiceLimits& GetLimits() const { return limits; }
    // Takes a place for a new connection from `peer` (network order): of the loopback
    // kind or the other, and for the other of that address; false when a cap is reached.
    // Every place taken is given back once with DropConnection.
    bool TryAddConnection(VPLNet_addr_t peer);
    void DropConnection(VPLNet_addr_t peer);
    // Runs an agent's job on a worker of the pool (see WorkerPool::Run).
    int RunOnWorker(VPLThread_fn_t fn, void* arg);
    // Ends the pool's workers after the last connection: with `join` (every agent is
    // gone) waits for them; else they end on their own once their agents have.
    void EndWorkers(bool join);
    // The workers started so far.
    size_t WorkerThreads();

private:
    std::mutex mutex;
    uint64_t userId;
    Ts2::LocalInfo* localInfo;
    const HttpServiceLimits limits;
    int loopbackConnections = 0;
    int otherConnections = 0;
    std::map<VPLNet_addr_t, int> peerConnections;  // of the others, by address
    std::set<Agent*> agents;
    std::shared_ptr<WorkerPool> workers;
    Agent* asyncAgent = nullptr;
    Agent* listenAgent = nullptr;
    bool stopped = false;
};

class Agent : public RefCounted {
public:
    Agent(Server* server, uint64_t userId);
    virtual ~Agent();
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;

    virtual int Start() = 0;
    // Asks the agent to stop and returns 0 at once.
    virtual int AsyncStop(bool userSignedOut) = 0;

protected:
    std::mutex mutex;
    Server* server;
    uint64_t userId;
};

class ListenAgent : public Agent {
public:
    ListenAgent(Server* server, uint64_t userId, VPLNet_addr_t addr, uint16_t port);
    ~ListenAgent() override;
    // Opens the listening socket and starts the accept thread; 0 or a code. Each thread
    // that accepts a connection serves it itself; while it does, another waits for the
    // next one (a worker of the server's pool, started when none is waiting).
    int Start() override;
    int AsyncStop(bool userSignedOut) override;
    // The local port of the listening socket (host order), 0 without one.
    uint16_t GetPort();

private:
    int openSocket(VPLNet_addr_t addr, uint16_t port);
    void closeSocketLocked();
    static void* threadMainWrapper(void* arg);
    void thread_main();
    // A worker's turn at accepting (a job of the server's pool).
    static void* acceptorMain(void* arg);
    // Accepts and serves connections until the stop; a thread other than the agent's own
    // leaves once it has waited for a connection in vain while another waits too.
    void acceptLoop(bool own);
    // Has a worker of the pool wait for connections too.
    void startAcceptor();
    void logState();

    VPLNet_addr_t addr;
    uint16_t port;
    bool socketOpen = false;
    int threadState = 0;  // 0 idle, 1 spawning, 2 running
    bool stopRequested = false;
    VPLSocket__t sock = VPLSOCKET_INVALID;
    int acceptors = 0;  // threads in the accept loop
    int waiting = 0;    // of them, those waiting for a connection
};

class SocketAgent : public Agent {
public:
    // `counted`: the agent holds a place of the server's connection count for its kind
    // (loopback or not by `peerAddr`) and gives it back when its connection ends.
    SocketAgent(Server* server, uint64_t userId, VPLSocket__t socket, VPLNet_addr_t peerAddr, bool counted);
    ~SocketAgent() override;
    // Starts the connection's run on a worker; 0 or a code.
    int Start() override;
    // Runs the connection on the calling thread until it ends.
    void Serve();
    // Shuts the connection down (the thread closes it) and leaves the server's set.
    int AsyncStop(bool userSignedOut) override;

private:
    static void* threadMainWrapper(void* arg);
    void threadMain();
    void closeSocketLocked();
    void logState();
    void dropConnection();
    // Shuts the sending side down and drops what the client still sends, for a moment.
    void lingeringClose();
    // Closes with a reset: nothing more is read or sent.
    void closeAtOnce();

    VPLSocket__t sock;
    VPLNet_addr_t peerAddr;
    std::atomic<bool> counted;
    const VPLTime_t acceptTime;
    bool socketClosed = false;
    int threadState = 0;
    bool stopRequested = false;
};

// The tunnel transport's route callback: how to reach the storage node of `deviceId`,
// from the cache only (never refreshed while the cache lock is held) and the LAN device
// cache. 0, the lock's code, CCD_ERROR_NOT_SIGNED_IN (empty record), or a LAN cache
// error other than not found.
int getRouteInfo(uint64_t userId, uint64_t deviceId, TsRouteInfo* route);

// Whether `addr` (network order) is a loopback address (127.0.0.0/8).
bool IsLoopbackAddr(VPLNet_addr_t addr);

}  // namespace Ccd
}  // namespace HttpSvc

#endif
