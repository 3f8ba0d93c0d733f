// The ext tunnel service: one service thread accepts local clients and reaps finished
// connections; each connection has a connection thread (opens the tunnel, then writes
// the client's data into it) and a writer thread (reads the tunnel, sends data packets
// to the client).
//
// The service thread is woken through a private socket pair rather than a loopback
// connection to its own listening port, so no other local process can take the place of
// the wake-up connection. A client whose process runs as another user than the daemon
// is answered with an open response carrying TS_ERR_AUTH_FAILED and disconnected.
#include "ts_ext_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <string>

#include "file_utils.h"
#include "log.h"
#include "ts2_error.h"
#include "ts2_wakeup.h"
#include "ts_client.h"
#include "ts_ext_client.h"
#include "ts_ext_pkt.h"
#include "vpl_socket.h"
#include "vpl_th.h"

namespace ts_ext {

namespace {

// As large as one full data packet's data, so buffers of that size must not live on these threads'
// stacks.
constexpr size_t kThreadStack = 32 * 1024;
// One full tunnel read fills exactly one packet of the largest size a reader accepts: 8 + 4 +
// 32768 = kExtMaxTotalLength.
constexpr size_t kReadBufSize = kExtMaxData;
// The user id whose clients are accepted; a negative value means the daemon's own effective user.
std::atomic<int64_t> g_servedUid{-1};

struct Server;

// One client connection. make_conn creates it, its connection thread and writer thread use it, and
// the service thread frees it after joining the connection thread, which has by then joined the
// writer. The mutex guards handle, closed and writerRunning, which several threads touch.
struct Conn {
    explicit Conn(Server* server, int socket, const sockaddr_in& addr) : server(server), sockfd(socket), addr(addr) {}
    ~Conn() {
        LOG_INFO("%p: in dtor", static_cast<void*>(this));
        if (writerRunning) LOG_ERROR("Writer is still running?!");
        // The descriptor is closed only here, after the threads are done; until then it is merely
        // shut down, so the system cannot give its number to a new client.
        if (sockfd >= 0) VPLSocket_Close(sockfd);
    }
    Server* server;
    VPLDetachableThreadHandle__t thread = VPLDETACHABLETHREAD_HANDLE_INIT;
    uint64_t user_id = 0;
    uint64_t device_id = 0;
    std::string service;
    int sockfd;
    sockaddr_in addr;
    // Set before the connection thread starts and not changed afterwards, so it is read without
    // the mutex.
    bool authorized = false;
    VPLDetachableThreadHandle__t writer = VPLDETACHABLETHREAD_HANDLE_INIT;
    bool writerRunning = false;
    // Once set, the writer stops at its next check and force_close does nothing more.
    bool closed = false;
    std::mutex mutex;
    // Used by the writer for tunnel reads. It is a member, and so on the heap, because it would
    // fill a whole kThreadStack.
    uint8_t readBuf[kReadBufSize];
    // 0 means no open tunnel. Whoever closes the tunnel sets it to 0 under the same lock, so the
    // tunnel is closed once.
    TSIOHandle_t handle = 0;
};

struct Server {
    bool running = false;
    bool stop = false;
    // True from a wake-up until the service thread has cleared it, so many finishing connections
    // cost one signal.
    bool signalPending = false;
    std::map<int, Conn*> conn_map;
    // Connections whose threads are about to return, waiting for the service thread to join and
    // free them.
    std::list<Conn*> conn_reap;
    // Connections made and not yet freed. A stop empties conn_map at once, but the
    // connections' threads still run until they reach conn_reap; the service thread
    // leaves only when none is left, so no thread outlives the server.
    int live = 0;
    // Guards stop, signalPending, conn_map, conn_reap and live. Lock order: a stop takes
    // connection mutexes while holding this one, so no thread may ask for this mutex while it
    // holds a connection's.
    std::mutex mutex;
    int listenfd = -1;
    Ts2::Network::Wakeup wakeup;
    uint16_t port = 0;  // network order
    VPLDetachableThreadHandle__t thread = VPLDETACHABLETHREAD_HANDLE_INIT;
};

std::mutex g_serverMutex;  // guards g_server itself
Server* g_server = nullptr;

// Waits for the socket without a time limit; interrupted polls are retried.
int PollFor(int fd, short events) {
    for (;;) {
        pollfd p{fd, events, 0};
        const int rc = ::poll(&p, 1, -1);
        // A hang-up or socket error also counts as ready; the send or receive that follows then
        // reports it.
        if (rc > 0) return 0;
        if (rc < 0 && (errno == EINTR || errno == EAGAIN)) {
            LOG_WARN("Poll() error: %d. Continuing.", errno);
            continue;
        }
        LOG_ERROR("Poll() error: %d.", errno);
        return TS_ERR_SOCKET;
    }
}

// Sends all the bytes or fails; a partial send continues from where it stopped.
int send_sock(int fd, const std::string& bytes, std::string& errorMsg) {
    size_t done = 0;
    while (done < bytes.size()) {
        if (PollFor(fd, POLLOUT) != 0) {
            errorMsg = "failed to send to client";
            return TS_ERR_SOCKET;
        }
        // MSG_NOSIGNAL turns a vanished client into an error instead of a SIGPIPE that would end
        // the process. MSG_DONTWAIT keeps the waiting in PollFor: if the buffer has filled up
        // again, the loop polls once more.
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        if (n <= 0) {
            errorMsg = "failed to send to client";
            return TS_ERR_SOCKET;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

int recv_sock(int fd, uint8_t* buf, size_t len) {
    size_t done = 0;
    while (done < len) {
        if (PollFor(fd, POLLIN) != 0) return TS_ERR_SOCKET;
        const ssize_t n = ::recv(fd, buf + done, len - done, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        // Zero means the client has closed its end. That is an error here even between two
        // packets, and it is how the reader learns of a disconnect.
        if (n <= 0) return TS_ERR_SOCKET;
        done += static_cast<size_t>(n);
    }
    return 0;
}

int send_pkt(Conn* c, const ts_ext_pkt& pkt) {
    std::string bytes;
    pkt.serialize(bytes);
    std::string err;
    const int rc = send_sock(c->sockfd, bytes, err);
    if (rc != 0) LOG_ERROR("Failed to write the packet: %s", err.c_str());
    return rc;
}

int recv_pkt(Conn* c, std::unique_ptr<ts_ext_pkt>* out) {
    const int rc = ts_ext_read_pkt([c](uint8_t* buf, size_t n) { return recv_sock(c->sockfd, buf, n); }, out);
    if (rc == TS_ERR_BAD_PKT_TYPE) {
        LOG_ERROR("Failed to receive a valid packet: %d", rc);
    } else if (rc != 0) {
        LOG_ERROR("Failed to receive header: %d", rc);
    }
    return rc;
}

void signal_server(Server* s) {
    // Server mutex held by the caller.
    if (s->signalPending) return;
    s->wakeup.Signal();
    s->signalPending = true;
}

// Connection mutex held.
void force_close_locked(Conn* c) {
    // Also true when the reader is answering a close request, in which case the socket must stay
    // usable for the response.
    if (c->closed) {
        LOG_INFO("%p: Socket already closed", static_cast<void*>(c));
        return;
    }
    LOG_INFO("%p: closing sockfd %d", static_cast<void*>(c), c->sockfd);
    if (c->handle != 0) {
        std::string err;
        const int rc = Ts2::TS_Close(c->handle, err);
        if (rc != 0) LOG_ERROR("%p: TS_Close() - %d:%s", static_cast<void*>(c), rc, err.c_str());
        c->handle = 0;
    }
    ::shutdown(c->sockfd, SHUT_RDWR);
    // The shutdown above ends any PollFor wait on this socket, so the connection thread wakes and
    // runs its own cleanup.
    c->closed = true;
}

void force_close(Conn* c) {
    std::lock_guard<std::mutex> lock(c->mutex);
    force_close_locked(c);
}

// Carries data from the tunnel to the client until the connection is closed, a tunnel read fails
// or a send fails. It frees nothing: the connection thread joins it and does the rest.
void* writer_main(void* arg) {
    auto* c = static_cast<Conn*>(arg);
    LOG_INFO("%p: starting", arg);
    for (;;) {
        TSIOHandle_t handle;
        {
            std::lock_guard<std::mutex> lock(c->mutex);
            if (c->closed) break;
            // Copied so that TS_Read can block without the mutex; holding it would shut out the
            // very close that has to end the read.
            handle = c->handle;
        }
        // Reset on each round, because the previous TS_Read may have lowered it.
        size_t len = kReadBufSize;
        std::string err;
        const int rc = Ts2::TS_Read(handle, reinterpret_cast<char*>(c->readBuf), &len, err);
        if (rc != 0) {
            LOG_ERROR("%p: TS_Read() - %d:%s", arg, rc, err.c_str());
            {
                // The server mutex is taken and given back before force_close takes the
                // connection's, which respects the order a stop uses. The entry may already be
                // gone, or belong to another connection, hence both tests.
                std::lock_guard<std::mutex> lock(c->server->mutex);
                auto it = c->server->conn_map.find(c->sockfd);
                if (it != c->server->conn_map.end() && it->second == c) c->server->conn_map.erase(it);
            }
            force_close(c);
            break;
        }
        {
            // The connection may have been closed during the read; the data just read is then
            // dropped.
            std::lock_guard<std::mutex> lock(c->mutex);
            if (c->closed) break;
        }
        const ts_ext_data_pkt pkt(c->readBuf, len);
        if (send_pkt(c, pkt) != 0) {
            LOG_ERROR("%p: send data packet - %d:%s", arg, TS_ERR_SOCKET, "failed to send to client");
            break;
        }
    }
    LOG_INFO("%p: ending", arg);
    return nullptr;
}

// Runs on the connection thread and carries packets from the client to the tunnel. It ends on a
// receive error, a failed tunnel write, a close request or an unexpected type, and each of these
// leads to the same cleanup below the loop.
void reader(Conn* c) {
    LOG_INFO("%p: starting", static_cast<void*>(c));
    for (;;) {
        std::unique_ptr<ts_ext_pkt> pkt;
        const int rc = recv_pkt(c, &pkt);
        if (rc != 0) {
            LOG_INFO("%p: recv_pkt() - %d", static_cast<void*>(c), rc);
            break;
        }
        if (pkt->type == TS_EXT_PKT_DATA) {
            const auto& d = static_cast<const ts_ext_data_pkt&>(*pkt);
            TSIOHandle_t handle;
            {
                std::lock_guard<std::mutex> lock(c->mutex);
                handle = c->handle;
            }
            std::string err;
            // Written without the mutex, so another thread can close the connection meanwhile. If
            // that happened before the copy, handle is 0, which TS_Write refuses, and the loop
            // ends.
            const int w = Ts2::TS_Write(handle, d.data.data(), d.data.size(), err);
            if (w != 0) {
                LOG_ERROR("%p: send data packet - %d:%s", static_cast<void*>(c), w, err.c_str());
                break;
            }
        } else if (pkt->type == TS_EXT_PKT_CLOSE_REQ) {
            int result;
            {
                std::lock_guard<std::mutex> lock(c->mutex);
                // Closing from here on: the writer, woken by the tunnel's close, must not
                // shut the socket down before the close response has gone out.
                c->closed = true;
                std::string err;
                // If the tunnel has already been closed from elsewhere, the client is told 0,
                // success.
                result = c->handle != 0 ? Ts2::TS_Close(c->handle, err) : 0;
                if (result != 0) LOG_ERROR("%p: close TS connection - %d:%s", static_cast<void*>(c), result, err.c_str());
                c->handle = 0;
            }
            if (send_pkt(c, ts_ext_close_resp_pkt(result)) != 0)
                LOG_ERROR("%p: send close resp - %d", static_cast<void*>(c), TS_ERR_SOCKET);
            break;
        } else {
            LOG_ERROR("%p: receive wrong type of packet - %d,%d", static_cast<void*>(c), TS_ERR_BAD_PKT_TYPE,
                      pkt->type);
            break;
        }
    }
    // Held to the end of the function. Closing the tunnel frees a writer waiting in TS_Read, so
    // that conn_main can join it; after a close request the handle is already 0 and is not closed
    // twice.
    std::lock_guard<std::mutex> lock(c->mutex);
    c->closed = true;
    if (c->handle != 0) {
        std::string err;
        const int rc = Ts2::TS_Close(c->handle, err);
        if (rc != 0) LOG_ERROR("%p: TS_Close() - %d:%s", static_cast<void*>(c), rc, err.c_str());
        c->handle = 0;
    }
    // The writer may wait to send to a client that has stopped reading.
    ::shutdown(c->sockfd, SHUT_RDWR);
    LOG_INFO("%p: ending", static_cast<void*>(c));
}

// The connection thread's last step. Queueing, leaving the map and signalling happen under one
// lock, so the service thread sees all of them or none. The connection and server stay valid until
// this thread returns, because the service thread joins it before freeing either.
void add_reap(Conn* c) {
    Server* s = c->server;
    std::lock_guard<std::mutex> lock(s->mutex);
    s->conn_reap.push_back(c);
    // The writer or a stop may have removed the entry already.
    auto it = s->conn_map.find(c->sockfd);
    if (it != s->conn_map.end() && it->second == c) s->conn_map.erase(it);
    signal_server(s);
}

// Takes one client through its whole life: refusal or open request, tunnel open, open response,
// data transfer, cleanup and hand-over to the reap list.
void* conn_main(void* arg) {
    auto* c = static_cast<Conn*>(arg);
    LOG_INFO("%p: starting", arg);
    // The steps sit in a lambda so that each early return still reaches the cleanup and add_reap
    // below; skipping add_reap would leave live above 0 and a stop waiting for good.
    [&] {
        if (!c->authorized) {
            // The request is read first, so that closing the socket afterwards cannot
            // reset the connection before the client has read the refusal.
            std::unique_ptr<ts_ext_pkt> ignored;
            recv_pkt(c, &ignored);
            send_pkt(c, ts_ext_open_resp_pkt(TS_ERR_AUTH_FAILED));
            return;
        }
        std::unique_ptr<ts_ext_pkt> first;
        int rc = recv_pkt(c, &first);
        if (rc != 0) {
            LOG_ERROR("Failed to receive hdr of open request: %d", rc);
            send_pkt(c, ts_ext_open_resp_pkt(rc));
            return;
        }
        // The type decides which class the packet object has, so this test must come before the
        // cast below.
        if (first->type != TS_EXT_PKT_OPEN_REQ) {
            LOG_ERROR("The first received hdr type is wrong: %d", first->type);
            send_pkt(c, ts_ext_open_resp_pkt(TS_ERR_BAD_PKT_TYPE));
            return;
        }
        const auto& req = static_cast<const ts_ext_open_req_pkt&>(*first);
        c->user_id = req.user_id;
        c->device_id = req.device_id;
        c->service = req.service_name;
        LOG_INFO("user_id: %" PRIu64 " device_id: %" PRIu64 " service: %s sockfd %d", c->user_id, c->device_id,
                 c->service.c_str(), c->sockfd);
        TsOpenParms_t parms;
        parms.user_id = c->user_id;
        parms.device_id = c->device_id;
        // The open request names no instance: 0 opens to whichever instance the device
        // runs, and the tunnel addresses the one that answers.
        parms.instance_id = 0;
        parms.service_name = c->service;
        std::string err;
        TSIOHandle_t handle = 0;
        // Opened without the mutex. If a stop arrives meanwhile, force_close finds handle 0 and
        // only shuts the socket down; the open response then fails to send, and the cleanup at the
        // end closes the new tunnel.
        rc = Ts2::TS_Open(parms, &handle, err);
        LOG_INFO("TS_Open finished: %d", rc);
        if (rc != 0) {
            send_pkt(c, ts_ext_open_resp_pkt(rc));
            return;
        }
        {
            std::lock_guard<std::mutex> lock(c->mutex);
            c->handle = handle;
        }
        // Sent before the writer exists, so no data packet can reach the client ahead of the open
        // response.
        if (send_pkt(c, ts_ext_open_resp_pkt(0)) != 0) {
            LOG_ERROR("Failed to send open resp pkt: %d", TS_ERR_SOCKET);
            return;
        }
        const uint32_t a = ntohl(c->addr.sin_addr.s_addr);
        LOG_INFO("%p: %u.%u.%u.%u:%u uid: %" PRIu64 " did: %" PRIu64 " svc: %s ioh: %p", arg, a >> 24, (a >> 16) & 255,
                 (a >> 8) & 255, a & 255, ntohs(c->addr.sin_port), c->user_id, c->device_id, c->service.c_str(),
                 reinterpret_cast<void*>(handle));
        {
            // The writer begins by taking this mutex, so it cannot proceed until its thread handle
            // and writerRunning are set.
            std::lock_guard<std::mutex> lock(c->mutex);
            rc = Util_SpawnThread(writer_main, c, kThreadStack, true, &c->writer);
            if (rc != 0) {
                LOG_ERROR("%p: Util_SpawnThread(writer) - %d", arg, rc);
                return;
            }
            c->writerRunning = true;
        }
        reader(c);
    }();
    {
        std::unique_lock<std::mutex> lock(c->mutex);
        if (c->writerRunning) {
            // The writer needs this mutex to see that it should stop, so joining it with the lock
            // held would deadlock.
            lock.unlock();
            VPLDetachableThread_Join(&c->writer);
            lock.lock();
            c->writerRunning = false;
        }
        // reader() leaves the handle at 0, so a tunnel is still open here only if reader() did not
        // run: the open response could not be sent, or the writer did not start.
        if (c->handle != 0) {
            std::string err;
            const int rc = Ts2::TS_Close(c->handle, err);
            if (rc != 0) LOG_ERROR("%p: TS_Close() - %d:%s", arg, rc, err.c_str());
            c->handle = 0;
        }
    }
    LOG_INFO("%p: ending", arg);
    add_reap(c);
    return nullptr;
}

// Compares the client's user with the served one. When the client's user cannot be found out, the
// answer is no.
bool Authorized(int fd) {
    uid_t uid = 0;
    if (PeerUid(fd, &uid) != 0) {
        LOG_ERROR("Cannot tell the user of the client on fd %d: refused", fd);
        return false;
    }
    const int64_t served = g_servedUid.load();
    const uid_t want = served < 0 ? ::geteuid() : static_cast<uid_t>(served);
    if (uid != want) {
        LOG_ERROR("Client on fd %d runs as user %u, not %u: refused", fd, static_cast<unsigned>(uid),
                  static_cast<unsigned>(want));
        return false;
    }
    return true;
}

// Runs on the service thread. A refused client gets a connection thread too, so waiting for its
// request does not hold up accepting others.
void make_conn(Server* s, int fd, const sockaddr_in& addr) {
    auto* c = new Conn(s, fd, addr);
    c->authorized = Authorized(fd);
    {
        std::lock_guard<std::mutex> lock(s->mutex);
        auto it = s->conn_map.find(fd);
        if (it != s->conn_map.end()) {
            // Cannot happen while a connection keeps its descriptor until it is freed.
            LOG_ERROR("duplicate fd %d", fd);
            s->conn_map.erase(it);
            // Keeps the destructor from closing the same number a second time.
            c->sockfd = -1;
            ::close(fd);
            delete c;
            return;
        }
        s->conn_map[fd] = c;
        // Counted before the thread starts, so live covers each running connection thread.
        ++s->live;
    }
    LOG_INFO("new connection on fd %d", fd);
    const int rc = Util_SpawnThread(conn_main, c, kThreadStack, true, &c->thread);
    if (rc != 0) {
        LOG_ERROR("VPLThread_Create(reader) - %d", rc);
        {
            // No thread will bring this connection to add_reap, so its count and map entry are
            // undone here.
            std::lock_guard<std::mutex> lock(s->mutex);
            s->conn_map.erase(fd);
            --s->live;
        }
        delete c;
    }
}

// The service thread's loop. Each round waits for a wake-up or a client, takes the finished
// connections, acts on a first stop request, joins and frees what it took, and then either leaves
// or accepts one client.
void* do_service(void* arg) {
    auto* s = static_cast<Server*>(arg);
    LOG_INFO("EXT-TS server ready");
    bool stopping = false;
    for (;;) {
        pollfd fds[2] = {{s->wakeup.Fd(), POLLIN, 0}, {s->listenfd, POLLIN, 0}};
        // The wake-up descriptor comes first, so that a count of 1 drops the listener once a stop
        // has begun; a client waiting there would otherwise make poll return at once, over and
        // over.
        const int n = ::poll(fds, stopping ? 1 : 2, -1);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                LOG_WARN("Poll() error: %d. Continuing.", errno);
                continue;
            }
            LOG_ERROR("Poll() error: %d.", errno);
            break;
        }
        std::list<Conn*> reap;
        bool leave = false;
        {
            std::lock_guard<std::mutex> lock(s->mutex);
            // Clearing the signal and taking the list share one lock. A connection queued after
            // the swap finds signalPending false and signals again, so no wake-up is lost.
            if ((fds[0].revents & POLLIN) != 0) {
                s->wakeup.Clear();
                s->signalPending = false;
            }
            reap.swap(s->conn_reap);
            if (s->stop) {
                if (!stopping) {
                    LOG_INFO("Server received stop");
                    // Shuts down each connection still in the map, which wakes its threads; they
                    // finish by themselves and arrive on the reap list. The stopping flag makes
                    // this happen once.
                    for (auto& [fd, c] : s->conn_map) force_close(c);
                    s->conn_map.clear();
                    stopping = true;
                }
                LOG_INFO("conn_map size: %lu, conn_reap size: %lu", static_cast<unsigned long>(s->conn_map.size()),
                         static_cast<unsigned long>(reap.size()));
            }
        }
        // Joined without the server mutex, so other connections can queue themselves meanwhile.
        for (Conn* c : reap) {
            // Its thread has finished its work; joining is quick.
            VPLDetachableThread_Join(&c->thread);
            LOG_INFO("reaping %p", static_cast<void*>(c));
            delete c;
            // Lowered after the delete, so live == 0 means the connections have been freed, not
            // just finished.
            std::lock_guard<std::mutex> lock(s->mutex);
            --s->live;
        }
        {
            std::lock_guard<std::mutex> lock(s->mutex);
            // Connections whose threads have not ended yet are still on their way to the
            // reap list; the stop waits for them through their wake-ups.
            leave = stopping && s->conn_map.empty() && s->conn_reap.empty() && s->live == 0;
        }
        if (leave) break;
        // stopping may have become true in this very round, after both descriptors were polled; a
        // client that was ready then is no longer accepted.
        if (!stopping && (fds[1].revents & POLLIN) != 0) {
            sockaddr_in addr{};
            socklen_t len = sizeof(addr);
            const int fd = ::accept4(s->listenfd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno != EAGAIN && errno != EWOULDBLOCK)
                    LOG_ERROR("Client connection accept error. socket:%i, error:%d", s->listenfd, errno);
                continue;
            }
            make_conn(s, fd, addr);
        }
    }
    LOG_INFO("Server done");
    return nullptr;
}

}  // namespace

void SetServedUidForTest(int64_t uid) { g_servedUid = uid; }

// Finds the user that owns the other end of a connected socket: first from the credentials the
// system keeps, otherwise by looking the connection up in the TCP table. Returns 0 with *uid set,
// or -1 when neither gives an answer.
int PeerUid(int socket, uid_t* uid) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    // The system keeps credentials only for some socket families; pid 0 means none.
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.pid > 0) {
        *uid = cred.uid;
        return 0;
    }
    sockaddr_in local{}, peer{};
    socklen_t ll = sizeof(local), pl = sizeof(peer);
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &ll) != 0 ||
        ::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &pl) != 0 || peer.sin_family != AF_INET) {
        return -1;
    }
    // The client's end of this connection: its local address is our peer, its remote
    // address is us. /proc/net/tcp lists addresses as the raw 32-bit value in hex and
    // ports in hex.
    char want[64];
    // For a client on loopback port 50000 and a service on port 8080, a little-endian machine
    // gives "0100007F:C350 0100007F:1F90". Ports go through ntohs because the table lists them in
    // host order, while addresses stay as stored.
    std::snprintf(want, sizeof(want), "%08X:%04X %08X:%04X", peer.sin_addr.s_addr, ntohs(peer.sin_port),
                  local.sin_addr.s_addr, ntohs(local.sin_port));
    FILE* f = std::fopen("/proc/net/tcp", "r");
    if (f == nullptr) return -1;
    char line[512];
    int rc = -1;
    while (std::fgets(line, sizeof(line), f) != nullptr) {
        unsigned sl = 0;
        char addrs[64] = {0}, rem[32] = {0};
        unsigned st = 0;
        char queues[40], timer[40];
        unsigned retr = 0, owner = 0;
        // The title line does not yield eight fields and is skipped. Each string width is one less
        // than its array, leaving room for the terminator.
        if (std::sscanf(line, " %u: %31s %31s %x %39s %39s %x %u", &sl, addrs, rem, &st, queues, timer, &retr,
                        &owner) != 8) {
            continue;
        }
        std::string both = std::string(addrs) + " " + rem;
        // Both ends must match, since one client address and port can appear in other rows,
        // including this process's own end of the connection in reverse.
        if (both == want) {
            *uid = static_cast<uid_t>(owner);
            rc = 0;
            break;
        }
    }
    std::fclose(f);
    return rc;
}

}  // namespace ts_ext

using namespace ts_ext;

// Gives the port in network byte order, or 0 with TS_ERR_NOT_INIT while no server runs.
int TSExtGetPort(uint16_t* port) {
    std::lock_guard<std::mutex> lock(g_serverMutex);
    if (g_server == nullptr) {
        *port = 0;
        return TS_ERR_NOT_INIT;
    }
    *port = g_server->port;
    return 0;
}

// Calling it again while a server runs returns 0 and changes nothing. The mutex is held
// throughout, so two callers cannot both start one.
int TSExtServer_Init(std::string& errorMsg) {
    errorMsg.clear();
    std::lock_guard<std::mutex> lock(g_serverMutex);
    if (g_server != nullptr) return 0;
    auto* s = new (std::nothrow) Server();
    if (s == nullptr) {
        LOG_ERROR("Failed to allocate memory");
        return TS_ERR_NO_MEM;
    }
    int rc = 0;
    // Each failed step sets rc and returns from the lambda, so all of them share the cleanup
    // below.
    [&] {
        if (!s->wakeup.Valid()) {
            errorMsg = "Failed creating client_signal_sockfd";
            rc = TS_ERR_SOCKET;
            return;
        }
        // Bound to loopback only. Port 0 lets the system choose a free port, which is why it is
        // read back further down.
        s->listenfd = VPLSocket_CreateTcp(htonl(INADDR_LOOPBACK), 0);
        if (s->listenfd == VPLSOCKET_INVALID) {
            LOG_ERROR("Failed to create socket. error:%i", errno);
            errorMsg = "Failed creating client socket";
            rc = TS_ERR_SOCKET;
            return;
        }
        const int one = 1;
        if (VPLSocket_SetSockOpt(s->listenfd, VPLSOCKET_IPPROTO_TCP, VPLSOCKET_TCP_NODELAY, &one, sizeof(one)) != 0) {
            LOG_ERROR("Failed to set TCP_NODELAY on socket. socket:%i, error:%d", s->listenfd, errno);
            errorMsg = "set TCP_NODELAY failed";
            rc = TS_ERR_SOCKET;
            return;
        }
        if (VPLSocket_Listen(s->listenfd, 10) != 0) {
            LOG_ERROR("Failed to listen socket. socket:%i, error:%d", s->listenfd, errno);
            errorMsg = "set VPLSocket_Listen(client_socket) failed";
            rc = TS_ERR_SOCKET;
            return;
        }
        s->port = VPLSocket_GetPort(s->listenfd);
        LOG_INFO("ts-ext client port: %d", ntohs(s->port));
        // Started last, once the fields it uses are set. If this step fails, no thread is using
        // the server, and the cleanup can delete it directly.
        const int t = Util_SpawnThread(do_service, s, kThreadStack, true, &s->thread);
        if (t != 0) {
            LOG_ERROR("VPLThread_Create(ext_server) - %d", t);
            errorMsg = "Unable to start ext_server thread";
            rc = TS_ERR_NO_MEM;
            return;
        }
        s->running = true;
    }();
    if (rc != 0) {
        LOG_ERROR("Failed starting server %d:%s", rc, errorMsg.c_str());
        if (s->listenfd != VPLSOCKET_INVALID) VPLSocket_Close(s->listenfd);
        delete s;
        return rc;
    }
    g_server = s;
    LOG_INFO("TS-EXT server started.");
    return 0;
}

// Blocks until the service thread has freed every connection. g_serverMutex is held during that
// wait, so an Init or GetPort call waits too, and code on the service or connection threads must
// not take this mutex.
void TSExtServer_Shutdown() {
    std::lock_guard<std::mutex> lock(g_serverMutex);
    Server* s = g_server;
    if (s == nullptr) return;
    if (s->running) {
        {
            std::lock_guard<std::mutex> l(s->mutex);
            s->stop = true;
            signal_server(s);
        }
        VPLDetachableThread_Join(&s->thread);
        s->running = false;
    }
    // Read without the server's mutex: after the join, no other thread uses this object.
    if (!s->conn_map.empty()) LOG_ERROR("Conn_map not empty.");
    if (!s->conn_reap.empty()) LOG_ERROR("Conn_reap not empty.");
    // Closed after the join, because the service thread polls and accepts on this descriptor until
    // it sees the stop.
    if (s->listenfd != VPLSOCKET_INVALID) VPLSocket_Close(s->listenfd);
    delete s;
    g_server = nullptr;
}
