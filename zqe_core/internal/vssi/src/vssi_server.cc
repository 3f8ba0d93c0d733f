// Storage-cluster connections: one per cluster, reached directly or through the proxy,
// session negotiation per login session and cluster, the pending-command table keyed by
// transaction id, the decoding of every storage-command reply, and object notifications.
#include "vssi_server.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>

#include "log.h"
#include "vpl_error.h"

using namespace vssi_proto;

namespace {

// A socket is closed after 15 seconds without received data, provided that no reply is outstanding
// and no object is bound to it.
constexpr VPLTime_t kSocketIdleTimeout = 15 * VPLTime_t{1000000};
// The table grows by this many slots whenever it is full.
constexpr size_t kTableStep = 16;

// The order matters: VSSI_ServiceServers handles the sockets of states from kAuthenticating
// upward. A direct route passes through kAuthenticating, while a proxied one reaches kConnected
// through the proxy callback.
enum ConnState { kIdle = 0, kConnecting = 1, kAuthenticating = 2, kConnected = 3, kLost = 4 };
// Kept per session and cluster, separately from the connection's state: one connection can serve
// several sessions that each negotiate for themselves.
enum Negotiation { kNotNegotiated = 0, kNegotiating = 1, kNegotiated = 2 };

}  // namespace

// One socket of a cluster connection with its send and receive progress. Commands and bound
// objects refer to it by address, so HandleLostConnection clears those references before deleting
// it.
struct VSSI_ServerSocket {
    VPLSocket__t socket = VPLSOCKET_INVALID;
    // Set once a direct route has connected or a proxied one is complete. Until then the socket is
    // neither serviced nor given commands.
    bool active = false;
    bool sending = false;
    VSSI_Message* message = nullptr;  // being sent: the command's, or authMessage
    std::unique_ptr<VSSI_Message> authMessage;
    // Bytes of the message already accepted by the socket; the next write continues from this
    // offset.
    size_t sent = 0;
    VSSI_RecvBuffer rbuf;
    bool headerChecked = false;
    VPLTime_t lastActivity = 0;
    VPLTime_t timeout = kSocketIdleTimeout;
    // Requests still waiting for a reply. While it is above 0 the idle timeout does not apply.
    int outstanding = 0;
};

// What one session needs to talk to one cluster: the negotiated protection, the transaction ids
// and the commands on their way. It holds one reference on its connection.
struct VSSI_SendState {
    uint64_t clusterId = 0;
    VSSI_Session* session = nullptr;
    VSSI_Triple triple = kVssiDefaultTriple;
    int negotiation = kNotNegotiated;
    VSSI_ServerConnection* connection = nullptr;
    // Commands issued before the negotiation has finished. They have no transaction id yet,
    // because the starting value comes from the cluster.
    std::deque<VSSI_Command*> waitQueue;
    VSSI_CommandTable table;
    // Also stored in the table while pending, so cleanup has to take care to delete it once.
    VSSI_Command* negotiateCommand = nullptr;
    // Replaced by each issued command and copied into the connection when it starts connecting.
    std::vector<VSSI_Route> routes;
};

// The link to one cluster, shared by the send states of all sessions that use it. It outlives its
// last reference while a socket is open, so a later command can pick it up again before the idle
// timeout.
struct VSSI_ServerConnection {
    uint64_t clusterId = 0;
    VPLNet_addr_t addr = 0;
    uint16_t port = 0;
    int routeType = 0;
    int state = kIdle;
    // Index of the route to try next; the route in use is the one before it.
    size_t nextRoute = 0;
    // The session in whose name the connection is opened and authenticated, namely the first one
    // that needed it.
    VSSI_Session* requestSession = nullptr;
    std::vector<VSSI_Route> routes;
    int references = 0;
    // Commands that have their id and final message but found no free socket. SendProgress takes
    // them from the front.
    std::deque<VSSI_Command*> queue;
    std::list<VSSI_ServerSocket*> sockets;
};

// ---------------------------------------------------------------------------------------
// Command table

bool VSSI_CommandTable::Insert(VSSI_Command* command) {
    // Growth happens when every slot is taken, so the probe below is sure to meet a free one. A
    // table of 16 becomes 32.
    if (used == slots.size()) {
        try {
            LOG_INFO("Reallocating pending commands table. Was %zu slots, now %zu.", slots.size(),
                     slots.size() + kTableStep);
            // Existing entries keep their places: the probe from xid mod size finds
            // them because lookups probe the whole table.
            slots.resize(slots.size() + kTableStep, nullptr);
        } catch (const std::bad_alloc&) {
            // The table is unchanged and the command still belongs to the caller.
            return false;
        }
    }
    // The id exists from here on, so a caller that prepared its message earlier has to write the
    // id into the header afterwards.
    command->xid = NextXid();
    const size_t n = slots.size();
    for (size_t i = 0; i < n; ++i) {
        // The search starts at the id modulo the size and wraps around: id 35 in 16 slots starts
        // at slot 3.
        VSSI_Command*& slot = slots[(command->xid + i) % n];
        if (slot == nullptr) {
            slot = command;
            ++used;
            return true;
        }
    }
    return false;
}

// Removes and returns the command with this id, or null if there is none; the caller then owns it.
// The search does not stop at empty slots, since removals leave gaps and growth moves the starting
// point. Id 20, stored in slot 4 of 16, is searched from slot 20 once there are 32 and found after
// wrapping.
VSSI_Command* VSSI_CommandTable::Take(uint32_t xid) {
    const size_t n = slots.size();
    for (size_t i = 0; i < n; ++i) {
        VSSI_Command*& slot = slots[(xid + i) % n];
        if (slot != nullptr && slot->xid == xid) {
            VSSI_Command* c = slot;
            slot = nullptr;
            --used;
            return c;
        }
    }
    return nullptr;
}

// ---------------------------------------------------------------------------------------
// Objects

void VSSI_FreeFileState(VSSI_FileState* f) {
    // Unlinks the file state from its object before deleting it. VSSI_FreeObject depends on that,
    // because its loop runs until the object's list is empty. Null is accepted.
    if (f == nullptr) return;
    if (f->object == nullptr) {
        LOG_WARN("Filestate %p destroyed, but object backpointer is null", static_cast<void*>(f));
    } else {
        auto& files = f->object->files;
        auto it = std::find(files.begin(), files.end(), f);
        if (it != files.end()) {
            files.erase(it);
            LOG_DEBUG("Filestate %p for object %p destroyed. Object has %zu files remaining.", static_cast<void*>(f),
                      static_cast<void*>(f->object), files.size());
        } else {
            LOG_WARN("Filestate %p not linked to object %p. Object has %zu files remaining.", static_cast<void*>(f),
                     static_cast<void*>(f->object), files.size());
        }
    }
    delete f;
}

// Frees the files first, while the object still exists, because each of them reaches back into it
// to unlink itself. Null is accepted.
void VSSI_FreeObject(VSSI_Object* o) {
    if (o == nullptr) return;
    while (!o->files.empty()) VSSI_FreeFileState(o->files.front());
    if (o->session != nullptr) {
        o->session->objects.remove(o);
        LOG_DEBUG("Object %p for session %" PRIu64 " destroyed. Session has%s objects.", static_cast<void*>(o),
                  o->session->handle, o->session->objects.empty() ? " no remaining" : "");
    }
    delete o;
}

// ---------------------------------------------------------------------------------------
// Reply decoding

int VSSI_DecodeReply(VSSI_Command& c, uint8_t code, int16_t status, const uint8_t* b, uint32_t n,
                     VSSI_ServerSocket* socket) {
    // Writes the reply's values into the targets the command supplied and returns the result for
    // its callback. A body too short for its layout gives VSSI_ERR_PARAM, and most output targets
    // may be null. The command is not freed here; CompleteCommand does that, guided by the free
    // modes.
    VSSI_CommandTargets& t = c.targets;
    const bool ok = status == 0;
    auto has = [&](uint32_t bytes) { return n >= bytes; };
    // The base version moves along when the caller asks for it; otherwise just the current version
    // changes and the two can differ.
    auto setVersion = [&](uint64_t v, bool base) {
        if (t.object == nullptr) return;
        t.object->currentVersion = v;
        if (base) t.object->baseVersion = v;
    };
    // A length from the reply must fit the body and the caller's buffer, or nothing is copied.
    auto copyData = [&](uint32_t lengthAt, uint32_t dataAt) -> int {
        // On entry *t.length is the capacity of the buffer, on success the number of bytes copied.
        if (!has(lengthAt + 4)) return VSSI_ERR_PARAM;
        const uint32_t len = VSSI_Get32(b + lengthAt);
        // The minimum keeps the subtraction from wrapping below zero. With data starting at 12, a
        // body of 20 bytes allows a length of up to 8; a length of 9 is refused.
        if (len > n - std::min(n, dataAt) || t.length == nullptr || len > *t.length || (len > 0 && !t.buffer)) {
            return VSSI_ERR_PARAM;
        }
        memcpy(t.buffer, b + dataAt, len);
        *t.length = len;
        return 0;
    };
    // The entries' length is at offset 8 and the entries follow from 12. The first test guarantees
    // 12 bytes, so n - 12 cannot wrap. The data is copied, since the reply body does not outlive
    // the completion.
    auto dirState = [&](int format) -> int {
        if (!has(12)) return VSSI_ERR_PARAM;
        const uint32_t len = VSSI_Get32(b + 8);
        if (len > n - 12) return VSSI_ERR_PARAM;
        auto d = std::make_unique<VSSI_DirState>();
        d->format = format;
        d->data.assign(b + 12, b + 12 + len);
        if (t.dirOut != nullptr) *t.dirOut = std::move(d);
        return 0;
    };
    // Cases are grouped by the layout of the reply body, not by the kind of request. Where a
    // version leads the body, it is taken over even from a failed reply.
    switch (code) {
    case 0x80: case 0x85: case 0xD2: case 0xD4: case 0xDC: case 0xE2:
        return status;
    case 0x81:
        if (!ok) return status;
        // 4 bytes of handle and 8 of version make up the 12. Opening sets both versions, so the
        // object starts with them equal.
        if (!has(12) || t.object == nullptr) return VSSI_ERR_PARAM;
        t.object->handle = VSSI_Get32(b);
        setVersion(VSSI_Get64(b + 4), true);
        LOG_INFO("Opened object %" PRIu64 ":%" PRIu64 " version %" PRIu64 " with handle %u.", t.object->id1,
                 t.object->id2, t.object->currentVersion, t.object->handle);
        if (t.objectOut != nullptr) *t.objectOut = t.object;
        return 0;
    case 0x82:
        if (t.object != nullptr) {
            LOG_INFO("Closed object %" PRIu64 ":%" PRIu64 " version %" PRIu64 " with handle %u.", t.object->id1,
                     t.object->id2, t.object->currentVersion, t.object->handle);
        }
        return status;
    case 0x83: case 0x84: case 0x86: case 0xA1: case 0xA2: case 0xA3: case 0xA4: case 0xA5: case 0xA6:
    case 0xB2: case 0xB3: case 0xB4: case 0xC0: case 0xC1: case 0xC2: case 0xD1: case 0xDE: case 0xDF: case 0xE3:
        // A failed reply may still carry a version. It then updates the current one and leaves the
        // base alone, so the object shows that it is behind.
        if (has(8)) setVersion(VSSI_Get64(b), ok);
        return status;
    case 0x90: case 0x95: {
        if (has(8)) setVersion(VSSI_Get64(b), false);
        if (!ok) return status;
        // The 8-byte version comes first, then the length at 8 and the data from 12.
        return copyData(8, 12);
    }
    case 0x92: case 0x96: case 0xE0: {
        if (has(8)) setVersion(VSSI_Get64(b), false);
        if (!ok) return status;
        return dirState(code == 0xE0 ? 2 : 1);
    }
    case 0x93: case 0x97: case 0xE1: {
        if (has(8)) setVersion(VSSI_Get64(b), false);
        if (!ok) return status;
        const bool v2 = code == 0xE1;
        // The 0xE1 layout has a 4-byte value at offset 64 that the others lack, which moves the
        // flag, the two lengths and the name by 4.
        const uint32_t flagAt = v2 ? 68 : 64, lengthsAt = v2 ? 70 : 66, nameAt = v2 ? 74 : 70;
        if (!has(nameAt)) return VSSI_ERR_PARAM;
        const uint32_t metaLen = VSSI_Get16(b + lengthsAt), nameLen = VSSI_Get16(b + lengthsAt + 2);
        // The metadata length is stored ahead of the name length, but the name's bytes come first.
        // The sum is formed in 64 bits. For the shorter layout, a name of 6 and metadata of 4 need
        // a body of at least 70 + 6 + 4 = 80 bytes.
        if (uint64_t{nameAt} + nameLen + metaLen > n) return VSSI_ERR_PARAM;
        if (t.statOut != nullptr) {
            for (int i = 0; i < 4; ++i) t.statOut->values[i] = VSSI_Get64(b + 12 + 8 * i);
            memcpy(t.statOut->hash, b + 44, 20);
            t.statOut->extra = v2 ? VSSI_Get32(b + 64) : 0;
            t.statOut->flag = b[flagAt];
            t.statOut->name.assign(reinterpret_cast<const char*>(b + nameAt), nameLen);
            t.statOut->metadata.assign(b + nameAt + nameLen, b + nameAt + nameLen + metaLen);
        }
        return 0;
    }
    case 0x94: {
        if (has(8)) setVersion(VSSI_Get64(b), false);
        if (!ok) return status;
        return dirState(1);
    }
    case 0xA0:
        // Here the 32-bit value comes first and the version follows at offset 4, the reverse of
        // the layouts above.
        if (has(12)) setVersion(VSSI_Get64(b + 4), false);
        if (!ok) return status;
        if (!has(4)) return VSSI_ERR_PARAM;
        if (t.value32 != nullptr) *t.value32 = VSSI_Get32(b);
        return 0;
    case 0xD0:
        if (!ok) return status;
        if (!has(24)) return VSSI_ERR_PARAM;
        if (t.values64 != nullptr) {
            for (int i = 0; i < 3; ++i) t.values64[i] = VSSI_Get64(b + 8 * i);
        }
        return 0;
    case 0xD3:
        if (!ok) return status;
        if (!has(8)) return VSSI_ERR_PARAM;
        if (t.values64 != nullptr) t.values64[0] = VSSI_Get64(b);
        return 0;
    case 0xD5: {
        // A failed or short reply is read as 0, and 0 also releases the object's bound socket.
        const uint64_t v = ok && has(8) ? VSSI_Get64(b) : 0;
        if (t.values64 != nullptr) t.values64[0] = v;
        if (v == 0 && t.object != nullptr) t.object->boundSocket = nullptr;
        return status;
    }
    case 0xD6: {
        const uint64_t v = has(8) ? VSSI_Get64(b) : 0;
        if (t.values64 != nullptr) t.values64[0] = v;
        if (t.object != nullptr) {
            if (t.bindForNotify) {
                // Remembers the socket the reply came in on. Notifications are passed on when they
                // arrive on this same socket, and the binding keeps the socket from being closed
                // as idle.
                t.object->boundSocket = socket;
                t.object->notify = t.notify;
                t.object->notifyContext = t.notifyContext;
            } else {
                t.object->boundSocket = nullptr;
            }
        }
        return status;
    }
    case 0xD8: {
        // VSSI_ERR_OPEN_FILE_OK is a non-zero status that still means the file was opened. The
        // body is decoded as usual and the status returned unchanged, so the callback can tell the
        // two outcomes apart.
        if (status != 0 && status != VSSI_ERR_OPEN_FILE_OK) return status;
        if (!has(12)) return VSSI_ERR_PARAM;
        if (t.fileState == nullptr || t.fileState->object == nullptr) {
            LOG_ERROR("Open File Reply file_state with null object pointer.");
            return VSSI_ERR_PARAM;
        }
        VSSI_Object* o = t.fileState->object;
        o->baseVersion = o->currentVersion = VSSI_Get64(b);
        t.fileState->handle = VSSI_Get32(b + 8);
        if (t.fileStateOut != nullptr) *t.fileStateOut = t.fileState;
        LOG_INFO("Opened file in object %" PRIu64 ":%" PRIu64 " version %" PRIu64 " returning handle %p", o->id1,
                 o->id2, o->currentVersion, static_cast<void*>(t.fileState));
        return status;
    }
    case 0xD9:
        if (has(8)) setVersion(VSSI_Get64(b), ok);
        // Mode 2 has CompleteCommand free the file state whatever the status, so the caller's
        // handle is gone even after a failed reply.
        t.fileFreeMode = 2;
        return status;
    case 0xDA:
        if (!ok) return status;
        // No version in this layout: the length is at 0 and the data starts at 4.
        return copyData(0, 4);
    case 0xDB:
        if (!ok) return status;
        if (!has(4)) return VSSI_ERR_PARAM;
        if (t.value32 != nullptr) *t.value32 = VSSI_Get32(b);
        return 0;
    default:
        LOG_ERROR("Received reply of unknown type %u.", code);
        return VSSI_ERR_PARAM;
    }
}

// ---------------------------------------------------------------------------------------
// Connections and commands

namespace {

// The end of a command: frees what the targets say, runs the callback and deletes c. The command
// must already be out of its table and queues. Free mode 2 frees regardless of the result, mode 1
// after a failure, so a failed open with mode 1 leaves no object behind.
void CompleteCommand(VSSI_Command* c, int result) {
    const VSSI_CommandTargets& t = c->targets;
    const bool failed = result != 0 && result != VSSI_ERR_OPEN_FILE_OK;
    // The file state goes before the object, because freeing the object would free its file states
    // too.
    if (t.fileFreeMode == 2 || (t.fileFreeMode == 1 && failed)) VSSI_FreeFileState(t.fileState);
    if (t.objectFreeMode == 2 || (t.objectFreeMode == 1 && failed)) VSSI_FreeObject(t.object);
    // Runs after the frees, so the callback must not use a handle that was released here. It may
    // issue new commands.
    if (c->callback != nullptr) c->callback(c->context, result);
    delete c;
}

// Finds or creates the connection to a cluster and takes a reference for the caller, released by
// DestroySendState or when a lost connection is replaced. A lost connection is passed over, so new
// work gets a fresh one while the old one winds down. No network traffic starts here.
VSSI_ServerConnection* GetServerConnection(uint64_t clusterId) {
    for (VSSI_ServerConnection* c : VSSI_GetState().serverConnections) {
        if (c->clusterId == clusterId && c->state != kLost) {
            ++c->references;
            return c;
        }
    }
    auto* c = new (std::nothrow) VSSI_ServerConnection;
    if (c == nullptr) {
        LOG_ERROR("Failed memory allocation on creating server connection node.");
        return nullptr;
    }
    c->clusterId = clusterId;
    c->references = 1;
    // A connection starts with one unopened socket, which ConnectVSServer then finds at the front
    // of the list.
    auto* s = new VSSI_ServerSocket;
    s->lastActivity = VPLTime_GetMonotonicTime();
    c->sockets.push_back(s);
    LOG_INFO("Server connection struct made to server-cluster %" PRIu64 ".", clusterId);
    VSSI_GetState().serverConnections.push_front(c);
    return c;
}

void DeleteServerConnection(VSSI_ServerConnection* c) {
    LOG_INFO("Destroy cluster %" PRIu64 " connection.", c->clusterId);
    // Unlinked first, so that a callback run by the completions below cannot be given this
    // connection again.
    VSSI_GetState().serverConnections.remove(c);
    for (VSSI_ServerSocket* s : c->sockets) {
        if (s->socket != VPLSOCKET_INVALID) {
            VSSI_CloseSocket(s->socket);
            VSSI_Notify();
        }
        delete s;
    }
    for (VSSI_Command* cmd : c->queue) CompleteCommand(cmd, VSSI_ERR_ABORTED);
    delete c;
}

// Returns the session's state for the cluster, creating it with a connection reference on first
// use, or null when memory runs out. Connecting is left to NegotiateSession.
VSSI_SendState* GetSendState(VSSI_Session* session, uint64_t clusterId) {
    for (VSSI_SendState* s : session->sendStates) {
        if (s->clusterId == clusterId) return s;
    }
    auto* s = new (std::nothrow) VSSI_SendState;
    if (s == nullptr) {
        LOG_ERROR("Failed to allocate send context.");
        return nullptr;
    }
    s->clusterId = clusterId;
    s->session = session;
    s->connection = GetServerConnection(clusterId);
    if (s->connection == nullptr) {
        delete s;
        return nullptr;
    }
    session->sendStates.push_back(s);
    LOG_INFO("Adding send state %p to session %" PRIu64 " for cluster %" PRIu64 ".", static_cast<void*>(s),
             session->handle, clusterId);
    return s;
}

// Frees s, so callers must not use it afterwards. It leaves the session's list first, so a command
// issued from one of the callbacks gets a new state. The connection just loses a reference;
// VSSI_ServiceServers deletes it later.
void DestroySendState(VSSI_SendState* s) {
    s->session->sendStates.remove(s);
    if (s->connection != nullptr) --s->connection->references;
    for (VSSI_Command*& slot : s->table.slots) {
        // The pending negotiation sits in the table as well. It is skipped here and deleted once
        // below, without being completed like a user's command.
        if (slot != nullptr && slot != s->negotiateCommand) CompleteCommand(slot, VSSI_ERR_ABORTED);
        slot = nullptr;
    }
    delete s->negotiateCommand;
    for (VSSI_Command* c : s->waitQueue) CompleteCommand(c, VSSI_ERR_ABORTED);
    LOG_INFO("Removed send state %p from session %" PRIu64 " for cluster %" PRIu64 ".", static_cast<void*>(s),
             s->session->handle, s->clusterId);
    delete s;
}

// Fails the commands sent on `socket` (all of them without one) and, when no socket
// was given or a negotiation was among them, the wait queue too.
void ReplyPendingCommands(VSSI_SendState* s, VSSI_ServerSocket* socket, int error) {
    bool negotiation = false;
    for (VSSI_Command*& slot : s->table.slots) {
        if (slot == nullptr || (socket != nullptr && slot->socket != socket)) continue;
        VSSI_Command* c = slot;
        // The slot is emptied before the completion, so a late reply with this id finds no
        // command.
        slot = nullptr;
        --s->table.used;
        LOG_DEBUG("Clearing command %s callback, xid %u.", c->callback ? "with" : "without", c->xid);
        // A negotiation has no user waiting for it and is deleted directly. Its loss also dooms
        // the wait queue, which could go out only after it succeeded.
        if (c->code == kNegotiateSession) {
            negotiation = true;
            if (c == s->negotiateCommand) s->negotiateCommand = nullptr;
            delete c;
            continue;
        }
        CompleteCommand(c, error);
    }
    if (socket == nullptr || negotiation) {
        std::deque<VSSI_Command*> waiting;
        // The queue is taken over as a whole, so a command queued by a callback goes to the new
        // queue and is not failed along with the old ones.
        waiting.swap(s->waitQueue);
        for (VSSI_Command* c : waiting) CompleteCommand(c, error);
    }
}

// Just registers the message; SendProgress writes it once the socket is writable. The socket must
// not be sending already, and m stays owned by its command.
void SendOnSocket(VSSI_ServerSocket* sock, VSSI_Message* m) {
    sock->sending = true;
    sock->message = m;
    sock->sent = 0;
    ++sock->outstanding;
    VSSI_Notify();
}

// Gives the command to the first idle socket or queues it until one is free. c->socket lets
// ReplyPendingCommands find the commands that a lost socket takes down. The command remains in its
// send state's table while it waits for the reply.
void SendCommand(VSSI_ServerConnection* conn, VSSI_Command* c) {
    for (VSSI_ServerSocket* s : conn->sockets) {
        if (s->socket != VPLSOCKET_INVALID && s->active && !s->sending) {
            c->socket = s;
            SendOnSocket(s, c->message.get());
            return;
        }
    }
    conn->queue.push_back(c);
}

// Declared ahead because these functions call each other: a failed route leads to the next
// connect, a finished connect to the negotiation, and a negotiation to a new connect.
void ConnectVSServer(VSSI_ServerConnection* conn);
void HandleLostConnection(VSSI_ServerConnection* conn, VSSI_ServerSocket* socket, int error);
int NegotiateSession(VSSI_SendState* s, const uint8_t* answer, uint8_t answerLength);

// Reached from the authentication reply on a direct route and from ProxyConnected on a proxied
// one. After a failure ConnectVSServer goes on with the following route, since nextRoute has
// already moved past this one.
void ConnectVSServerDone(VSSI_ServerConnection* conn, int result) {
    LOG_INFO("Connection %p result %d.", static_cast<void*>(conn), result);
    if (result != 0) {
        ConnectVSServer(conn);
        return;
    }
    VSSI_ServerSocket* sock = conn->sockets.front();
    // nextRoute was advanced when the route was taken: with the first route in use it is 1, and
    // the route is at index 0.
    conn->routeType = conn->routes[conn->nextRoute - 1].type;
    conn->addr = VPLSocket_GetAddr(sock->socket);
    conn->port = ntohs(VPLSocket_GetPort(sock->socket));
    // Must be set before the loop below, because NegotiateSession sends its request in this state
    // and otherwise just returns.
    conn->state = kConnected;
    sock->active = true;
    sock->outstanding = 0;
    sock->lastActivity = VPLTime_GetMonotonicTime();
    // Not just the requesting session: others may have queued commands for this cluster while it
    // was connecting, and each needs its own negotiation.
    for (VSSI_Session* session : VSSI_GetState().sessions) {
        for (VSSI_SendState* s : session->sendStates) {
            if (s->connection != conn) continue;
            const int rc = NegotiateSession(s, nullptr, 0);
            if (rc != 0) ReplyPendingCommands(s, nullptr, rc);
            // A session has one send state per cluster, so no second one can match. Stopping here
            // also avoids stepping on through a list that the calls above may have changed.
            break;
        }
    }
}

void ProxyConnected(void* context, int result) {
    auto* conn = static_cast<VSSI_ServerConnection*>(context);
    ConnectVSServerDone(conn, result);
}

// Tries the routes from nextRoute on and returns as soon as one is under way; the rest follows in
// callbacks or replies. Because nextRoute is kept in the connection, a later call resumes after
// the failed route. When none is left, the connection is lost and its send states are failed.
void ConnectVSServer(VSSI_ServerConnection* conn) {
    VSSI_ServerSocket* sock = conn->sockets.empty() ? nullptr : conn->sockets.front();
    if (sock == nullptr) {
        sock = new (std::nothrow) VSSI_ServerSocket;
        if (sock == nullptr) {
            LOG_ERROR("Connect to server %" PRIu64 " fails: out of memory.", conn->clusterId);
            conn->state = kLost;
            HandleLostConnection(conn, nullptr, VSSI_ERR_NO_MEM);
            return;
        }
        conn->sockets.push_back(sock);
    }
    // Drops whatever an earlier route left open, since the same socket record is used again.
    VSSI_CloseSocket(sock->socket);
    sock->timeout = kSocketIdleTimeout;
    sock->lastActivity = VPLTime_GetMonotonicTime();
    while (conn->nextRoute < conn->routes.size()) {
        const VSSI_Route& route = conn->routes[conn->nextRoute++];
        if (route.type == kVssiRouteProxy) {
            // The outcome arrives in ProxyConnected, possibly before this call returns.
            // sock->socket is the record being filled in, so sock has to live until then.
            VSSI_OpenProxiedConnection(conn->requestSession, route.host.c_str(), route.port, route.destId, 0, true,
                                       &sock->socket, nullptr, conn, ProxyConnected);
            return;
        }
        if (connect_server(sock->socket, route.host.c_str(), route.port, false) < 0) continue;
        uint8_t body[8];
        VSSI_Put64(body, conn->clusterId);
        // Composed with the default triple because no negotiation has taken place at this point.
        sock->authMessage = VSSI_ComposeMessage(conn->requestSession, kVssiDefaultTriple,
                                                VSSI_PrepareMessage(kAuthenticate, 0, body, sizeof body));
        if (sock->authMessage == nullptr) {
            conn->state = kConnecting;
            VSSI_CloseSocket(sock->socket);
            continue;
        }
        conn->routeType = route.type;
        conn->state = kAuthenticating;
        sock->active = true;
        // Counts the authentication request sent below, which does not pass through SendOnSocket.
        // This keeps the idle timeout from closing the socket before the reply.
        sock->outstanding = 1;
        VSSI_Sendall(sock->socket, sock->authMessage->block.data(), sock->authMessage->length);
        LOG_INFO("Connected to server %" PRIu64 " on socket %i.", conn->clusterId, sock->socket);
        VSSI_Notify();
        return;
    }
    LOG_ERROR("Connect to server %" PRIu64 " fails: all routes failed.", conn->clusterId);
    // Set before the call because HandleLostConnection, when given no socket, relies on the state
    // to tell it that the whole connection is gone.
    conn->state = kLost;
    HandleLostConnection(conn, nullptr, VSSI_ERR_COMM);
}

// Takes the next step towards a negotiated session: replaces a lost connection, starts an idle
// one, or sends the request, with an answer if the cluster posed a challenge. A return of 0 can
// mean that it merely waits for the connect. The connect can also fail inside and destroy s, so
// callers must not use s after a 0.
int NegotiateSession(VSSI_SendState* s, const uint8_t* answer, uint8_t answerLength) {
    if (s->connection == nullptr || s->connection->state == kLost) {
        // The reference on the lost connection is given back before a new one is taken; once it
        // has none left and its sockets are closed, it can be deleted.
        if (s->connection != nullptr) --s->connection->references;
        s->connection = GetServerConnection(s->clusterId);
        if (s->connection == nullptr) return VSSI_ERR_NO_MEM;
    }
    VSSI_ServerConnection* conn = s->connection;
    LOG_INFO("Negotiation needed for session %" PRIu64 " to cluster %" PRIu64 " on connection type %d.",
             s->session->handle, s->clusterId, conn->routeType);
    if (conn->state == kIdle) {
        LOG_INFO("Connecting to server for session %" PRIu64 " to cluster %" PRIu64 ".", s->session->handle,
                 s->clusterId);
        conn->state = kConnecting;
        // A new connection starts with the first route and works on a copy of the list, so later
        // commands that bring other routes do not disturb the attempt in progress.
        conn->nextRoute = 0;
        conn->requestSession = s->session;
        conn->routes = s->routes;
        ConnectVSServer(conn);
        return 0;
    }
    if (conn->state != kConnected) return 0;  // the negotiation follows the connect
    auto* c = new (std::nothrow) VSSI_Command;
    if (c == nullptr) return VSSI_ERR_NO_MEM;
    c->code = kNegotiateSession;
    c->sendState = s;
    // Inserted before the message is built, because the message carries the id assigned here.
    if (!s->table.Insert(c)) {
        delete c;
        return VSSI_ERR_NO_SLOTS;
    }
    // The request always asks for signing and encryption, on the local network too; the
    // cluster still chooses in its reply.
    uint8_t request[4] = {kVssiDefaultTriple.signMode, kVssiDefaultTriple.signType, kVssiDefaultTriple.encType,
                          answerLength};
    c->message = VSSI_ComposeMessage(s->session, kVssiDefaultTriple,
                                     VSSI_PrepareMessage(kNegotiateSession, c->xid, request, 4, answer, answerLength));
    if (c->message == nullptr) {
        // Taken out of the table before the delete, or the slot would keep a dangling pointer.
        s->table.Take(c->xid);
        delete c;
        return VSSI_ERR_NO_MEM;
    }
    // In this state ReceiveOnSocket passes the session's next complete message to
    // NegotiateSessionDone instead of looking up its id.
    s->negotiation = kNegotiating;
    s->negotiateCommand = c;
    SendCommand(conn, c);
    LOG_INFO("Sent negotiation request for session %" PRIu64 " to cluster %" PRIu64 " xid %u.", s->session->handle,
             s->clusterId, c->xid);
    return 0;
}

// Gives a command its id and final form and sends it. It expects a finished negotiation, since
// both the triple and the id counter come from there. Failures reach the user through the
// command's callback, not through a return value.
void QueueNegotiated(VSSI_SendState* s, VSSI_Command* c) {
    if (!s->table.Insert(c)) {
        CompleteCommand(c, VSSI_ERR_NO_SLOTS);
        return;
    }
    // The message was prepared with id 0, so the real id has to be in the header before the
    // message is composed with the session's triple.
    VSSI_Put32(c->message->header() + kOffXid, c->xid);
    c->message = VSSI_ComposeMessage(s->session, s->triple, std::move(c->message));
    if (c->message == nullptr) {
        s->table.Take(c->xid);
        CompleteCommand(c, VSSI_ERR_NO_MEM);
        return;
    }
    SendCommand(s->connection, c);
}

// Handles the three outcomes: a challenge is answered with another request, a refusal fails
// everything that waits, and an acceptance releases the wait queue. In the first two cases s may
// be destroyed, so the caller must not use it afterwards.
void NegotiateSessionDone(VSSI_SendState* s, int16_t status, const uint8_t* body, uint32_t length) {
    LOG_INFO("Negotiation for session %" PRIu64 " cluster %" PRIu64 " result: %d.", s->session->handle, s->clusterId,
             status);
    // The finished request is removed first, because answering a challenge creates a new
    // negotiateCommand.
    if (s->negotiateCommand != nullptr) {
        s->table.Take(s->negotiateCommand->xid);
        delete s->negotiateCommand;
        s->negotiateCommand = nullptr;
    }
    s->negotiation = kNotNegotiated;
    if (status == VSSI_ERR_AGAIN) {
        LOG_INFO("Negotiation for session %" PRIu64 " cluster %" PRIu64 " challenged.", s->session->handle,
                 s->clusterId);
        // Byte 7 holds the challenge's length and the challenge starts at byte 8. A body of 24
        // bytes can carry at most 16, and a larger claimed length is refused.
        const uint8_t challengeLength = length >= 8 ? body[7] : 0;
        int rc = length >= 8 && uint32_t{challengeLength} <= length - 8 ? 0 : VSSI_ERR_PARAM;
        if (rc == 0) rc = NegotiateSession(s, body + 8, challengeLength);
        if (rc != 0) {
            ReplyPendingCommands(s, nullptr, rc);
            DestroySendState(s);
        }
        return;
    }
    // An acceptance needs 7 bytes: 4 for the id counter and 1 each for sign mode, sign type and
    // encryption type.
    if (status != 0 || length < 7) {
        ReplyPendingCommands(s, nullptr, status != 0 ? status : VSSI_ERR_PARAM);
        DestroySendState(s);
        return;
    }
    s->negotiation = kNegotiated;
    s->triple = VSSI_Triple{body[4], body[5], body[6]};
    // The cluster chooses where the transaction ids start, which is why no user command gets an id
    // before this point.
    s->table.counter = VSSI_Get32(body);
    LOG_INFO("Negotiation for session %" PRIu64 " cluster %" PRIu64 " signMode:%u signType:%u encType:%u xid:%u.",
             s->session->handle, s->clusterId, body[4], body[5], body[6], s->table.counter);
    std::deque<VSSI_Command*> waiting;
    waiting.swap(s->waitQueue);
    // Sent in the order in which they were issued.
    for (VSSI_Command* c : waiting) QueueNegotiated(s, c);
}

// Cleans up after a lost socket, or with a null socket after a connection whose state the caller
// has already set to kLost. Commands sent on the socket fail with `error`, and send states without
// any open socket are destroyed. The given socket is freed, so the caller must drop it.
void HandleLostConnection(VSSI_ServerConnection* conn, VSSI_ServerSocket* socket, int error) {
    if (socket != nullptr) {
        LOG_WARN("Closing socket %i to cluster %" PRIu64 ".", socket->socket, conn->clusterId);
        conn->sockets.remove(socket);
        // Losing the socket during authentication means that this route failed, not the
        // connection. A fresh socket goes to the front, where ConnectVSServer expects it, and the
        // next route is tried.
        if (conn->state == kAuthenticating) {
            conn->sockets.push_front(new VSSI_ServerSocket);
            ConnectVSServer(conn);
        } else if (conn->sockets.empty() ||
                   std::none_of(conn->sockets.begin(), conn->sockets.end(),
                                [](VSSI_ServerSocket* s) { return s->socket != VPLSOCKET_INVALID; })) {
            LOG_WARN("Cluster %" PRIu64 " connection lost.", conn->clusterId);
            conn->state = kLost;
        }
    }
    // Read after the retry above, which may itself have run out of routes and set kLost.
    const bool lost = conn->state == kLost;
    for (VSSI_Session* session : VSSI_GetState().sessions) {
        for (VSSI_Object* o : session->objects) {
            if (socket != nullptr && o->boundSocket == socket) {
                o->boundSocket = nullptr;
                // A call with zeros and no data tells the owner that the binding has ended and no
                // more notifications will come through it.
                if (o->notify != nullptr) o->notify(o->notifyContext, 0, 0, nullptr, 0);
            }
        }
        // A copy, because DestroySendState removes entries from the session's list.
        std::vector<VSSI_SendState*> states(session->sendStates.begin(), session->sendStates.end());
        for (VSSI_SendState* s : states) {
            if (s->connection != conn) continue;
            if (lost) {
                s->negotiation = kNotNegotiated;
                s->triple = kVssiDefaultTriple;
            }
            if (socket != nullptr) ReplyPendingCommands(s, socket, error);
            const bool hasSockets = std::any_of(conn->sockets.begin(), conn->sockets.end(),
                                                [](VSSI_ServerSocket* x) { return x->socket != VPLSOCKET_INVALID; });
            if (!hasSockets || lost) {
                ReplyPendingCommands(s, nullptr, error);
                DestroySendState(s);
            }
        }
    }
    if (socket != nullptr) {
        // Closed and deleted last, because the commands and objects above are matched by comparing
        // against this pointer.
        VSSI_CloseSocket(socket->socket);
        delete socket;
    }
    VSSI_Notify();
}

// Looks up without creating, unlike GetSendState: an incoming message must belong to a state that
// already exists.
VSSI_SendState* FindSendState(VSSI_Session* session, VSSI_ServerConnection* conn) {
    for (VSSI_SendState* s : session->sendStates) {
        if (s->clusterId == conn->clusterId) return s;
    }
    return nullptr;
}

// Returns false when the socket was lost (and freed).
bool ReceiveOnSocket(VSSI_ServerConnection* conn, VSSI_ServerSocket* sock, VPLTime_t now) {
    // Reads the next part of a message and, once it is complete, hands it on according to the
    // connection's and the session's state. Until then progress is kept in rbuf, and the rest
    // comes with later calls.
    const int n = VSSI_RecvMessagePart(sock->socket, sock->rbuf);
    if (n == VPL_ERR_AGAIN || n == VPL_ERR_INTR) return true;
    if (n <= 0) {
        if (n == 0) LOG_INFO("Got socket closed for connection %i.", sock->socket);
        else LOG_ERROR("Got socket error %d for connection %i.", n, sock->socket);
        // Running out of memory is reported as such; every other read failure becomes a
        // communication error.
        HandleLostConnection(conn, sock, n == VSSI_ERR_NO_MEM ? VSSI_ERR_NO_MEM : VSSI_ERR_COMM);
        return false;
    }
    sock->lastActivity = now;
    uint8_t* msg = sock->rbuf.data.data();
    VSSI_Session* session = nullptr;
    VSSI_SendState* state = nullptr;
    if (sock->rbuf.HaveHeader()) {
        // The handle in the header selects the session, and with it the data for checking the
        // message. The lookup is repeated for each part, since the session may have ended between
        // two of them.
        const uint64_t handle = VSSI_Get64(msg + kOffHandle);
        for (VSSI_Session* s : VSSI_GetState().sessions) {
            if (s->handle == handle) session = s;
        }
        if (session == nullptr) {
            LOG_ERROR("Got header with unknown session %" PRIu64 " on connection %i.", handle, sock->socket);
            HandleLostConnection(conn, sock, VSSI_ERR_COMM);
            return false;
        }
        state = FindSendState(session, conn);
        if (state == nullptr) {
            LOG_ERROR("Got header with session %" PRIu64 " cluste %" PRIu64 " and no send state on connection %i.",
                      handle, conn->clusterId, sock->socket);
            HandleLostConnection(conn, sock, VSSI_ERR_COMM);
            return false;
        }
        if (!sock->headerChecked && msg[kOffCommand] != kErrorReply) {
            // Uses the triple in force for this session, which is the default until a negotiation
            // has succeeded.
            const int rc = VSSI_VerifyHeader(msg, session, state->triple);
            if (rc != 0) {
                LOG_ERROR("Got invalid header (%d) on connection %i.", rc, sock->socket);
                HandleLostConnection(conn, sock, VSSI_ERR_COMM);
                return false;
            }
        }
        sock->headerChecked = true;
    }
    if (!sock->rbuf.Complete()) return true;
    if (VSSI_VerifyData(msg, sock->rbuf.received, session, state->triple) != 0) {
        LOG_ERROR("Incoming reply type %x has bogus data signature.", msg[kOffCommand]);
        HandleLostConnection(conn, sock, VSSI_ERR_COMM);
        return false;
    }
    const uint8_t code = msg[kOffCommand];
    const int16_t status = static_cast<int16_t>(VSSI_Get16(msg + kOffStatus));
    const uint32_t xid = VSSI_Get32(msg + kOffXid);
    const uint32_t length = VSSI_Get32(msg + kOffBodyLength);
    // The body is copied out so that the socket's buffer can start over before the
    // completions run (they may lose this very socket).
    std::vector<uint8_t> body(msg + kHeaderSize, msg + kHeaderSize + length);
    sock->rbuf.Reset();
    sock->headerChecked = false;
    if (sock->outstanding > 0) --sock->outstanding;
    // The order of the tests decides the meaning: during authentication the message is taken as
    // its reply, during a negotiation as the negotiation's, and its command code is not consulted.
    // Notifications come next, and the rest is matched by transaction id.
    if (conn->state == kAuthenticating) {
        sock->authMessage.reset();
        ConnectVSServerDone(conn, status);
    } else if (state->negotiation == kNegotiating) {
        NegotiateSessionDone(state, status, body.data(), length);
    } else if (code == kNotify) {
        // The fixed part has four 32-bit fields: object handle, data length and two values passed
        // on to the callback. The data starts at 16, so a body of 40 bytes can hold up to 24.
        if (length >= 16) {
            const uint32_t handle = VSSI_Get32(body.data());
            const uint32_t dataLength = VSSI_Get32(body.data() + 4);
            for (VSSI_Object* o : session->objects) {
                if (o->handle == handle && o->boundSocket == sock && o->notify != nullptr && dataLength <= length - 16) {
                    o->notify(o->notifyContext, VSSI_Get32(body.data() + 12), VSSI_Get32(body.data() + 8),
                              reinterpret_cast<const char*>(body.data() + 16), dataLength);
                }
            }
        }
    } else {
        // The command leaves the table before it is decoded and completed, so its callback can
        // issue further commands. An unknown id is logged and ignored, and the connection stays
        // up.
        VSSI_Command* c = state->table.Take(xid);
        if (c == nullptr) {
            LOG_WARN("Incoming reply type %x xid %u for session %" PRIu64 " server %" PRIu64 " not expected.", code, xid,
                     session->handle, conn->clusterId);
        } else {
            const int result = VSSI_DecodeReply(*c, code, status, body.data(), length, sock);
            CompleteCommand(c, result);
        }
    }
    return true;
}

// Writes as much as the socket takes. If 600 of 1000 bytes were accepted, the next round starts at
// 600 with 400 to go. After a finished message the loop carries on with the next queued command.
void SendProgress(VSSI_ServerConnection* conn, VSSI_ServerSocket* sock) {
    while (sock->sending && sock->message != nullptr) {
        const int n = VPLSocket_Send(sock->socket, sock->message->block.data() + sock->sent,
                                     sock->message->length - sock->sent);
        // Nothing was accepted, so the offset stays and the next writable pass resumes there.
        // Errors are not handled here.
        if (n <= 0) return;
        sock->sent += static_cast<size_t>(n);
        if (sock->sent < sock->message->length) continue;
        sock->message = nullptr;
        sock->sending = false;
        if (!conn->queue.empty()) {
            VSSI_Command* c = conn->queue.front();
            conn->queue.pop_front();
            c->socket = sock;
            SendOnSocket(sock, c->message.get());
        } else {
            VSSI_Notify();
        }
    }
}

// Tells whether any session has an object waiting for notifications on this socket. Such a socket
// must stay open although no request is outstanding.
bool HasBoundObjects(VSSI_ServerSocket* sock) {
    for (VSSI_Session* session : VSSI_GetState().sessions) {
        for (VSSI_Object* o : session->objects) {
            if (o->boundSocket == sock) return true;
        }
    }
    return false;
}

}  // namespace

// Entry point for storage commands. A non-zero return means that the callback has already run with
// the same code. A return of 0 means the outcome comes through the callback, which may also have
// run already. The output targets must stay valid until then.
int VSSI_IssueCommand(VSSI_Session* session, uint64_t clusterId, const std::vector<VSSI_Route>& routes, uint8_t code,
                      const std::vector<uint8_t>& body, const VSSI_CommandTargets& targets, void* context,
                      VSSI_Callback callback) {
    VSSI_State& st = VSSI_GetState();
    std::lock_guard<std::recursive_mutex> lock(st.lock);
    auto fail = [&](int rc) {
        if (callback != nullptr) callback(context, rc);
        return rc;
    };
    if (!st.initialized) return fail(VSSI_ERR_NOT_INIT);
    if (!VSSI_SessionRegistered(session)) return fail(VSSI_ERR_NO_SESSION);
    VSSI_SendState* s = GetSendState(session, clusterId);
    if (s == nullptr) return fail(VSSI_ERR_NO_MEM);
    s->routes = routes;
    auto* c = new (std::nothrow) VSSI_Command;
    if (c == nullptr) return fail(VSSI_ERR_NO_MEM);
    c->code = code;
    c->targets = targets;
    c->callback = callback;
    c->context = context;
    c->sendState = s;
    // The id is left at 0 here; QueueNegotiated fills it in when the command is allowed to go out.
    c->message = VSSI_PrepareMessage(code, 0, body.data(), body.size());
    if (c->message == nullptr) {
        delete c;
        return fail(VSSI_ERR_NO_MEM);
    }
    if (s->negotiation == kNegotiated) {
        QueueNegotiated(s, c);
        return 0;
    }
    // Queued before the negotiation starts, so that a connect failing inside NegotiateSession
    // completes this command along with the others.
    s->waitQueue.push_back(c);
    // While a negotiation is running the command just waits for it. During a connect the state is
    // still kNotNegotiated, and NegotiateSession then returns without starting a second connect.
    if (s->negotiation == kNotNegotiated) {
        const int rc = NegotiateSession(s, nullptr, 0);
        if (rc != 0) ReplyPendingCommands(s, nullptr, rc);
    }
    return 0;
}

// One pass over the cluster connections: sends, receives, closes idle sockets and deletes
// connections nobody needs. Both loops walk copies, because losing a connection changes the lists
// behind them.
void VSSI_ServiceServers(VPLTime_t now, VSSI_ReadyTest recvReady, VSSI_ReadyTest sendReady, void* ctx) {
    std::vector<VSSI_ServerConnection*> list(VSSI_GetState().serverConnections.begin(),
                                             VSSI_GetState().serverConnections.end());
    for (VSSI_ServerConnection* conn : list) {
        // Below this state there is nothing to service here; a proxied connect is advanced by
        // VSSI_ServiceProxies.
        if (conn->state >= kAuthenticating) {
            std::vector<VSSI_ServerSocket*> sockets(conn->sockets.begin(), conn->sockets.end());
            for (VSSI_ServerSocket* sock : sockets) {
                if (!sock->active) continue;
                if (sock->socket == VPLSOCKET_INVALID) {
                    LOG_WARN("VSSP connection to cluster %" PRIu64 " disconnected.", conn->clusterId);
                    HandleLostConnection(conn, sock, VSSI_ERR_COMM);
                    continue;
                }
                if (sock->sending && sendReady(sock->socket, ctx)) SendProgress(conn, sock);
                // False means the socket has been freed, so the idle test below must not touch it.
                if (recvReady(sock->socket, ctx) && !ReceiveOnSocket(conn, sock, now)) continue;
                // All three conditions are needed: a slow reply or a bound object keeps the socket
                // open however long it has been silent.
                if (sock->outstanding == 0 && !HasBoundObjects(sock) && sock->lastActivity + sock->timeout < now) {
                    LOG_INFO("VSSP connection %i timed-out inactive. %" PRIu64 "us since last activity.",
                             sock->socket, now - sock->lastActivity);
                    HandleLostConnection(conn, sock, VSSI_ERR_TIMEOUT);
                }
            }
        }
        const bool noSockets = std::none_of(conn->sockets.begin(), conn->sockets.end(),
                                            [](VSSI_ServerSocket* s) { return s->socket != VPLSOCKET_INVALID; });
        // With references gone but a socket still open, the connection is kept for reuse, and the
        // idle timeout closes the socket later.
        if (conn->references <= 0 && noSockets) DeleteServerConnection(conn);
    }
}

void VSSI_CollectServerSockets(VSSI_SocketCollector collector, void* ctx) {
    for (VSSI_ServerConnection* conn : VSSI_GetState().serverConnections) {
        for (VSSI_ServerSocket* s : conn->sockets) {
            // Readability is requested for every open socket, so a close by the server is noticed
            // without a request pending. Writability is requested just while a message is being
            // sent, as an idle socket would otherwise report ready at once.
            if (s->socket != VPLSOCKET_INVALID) collector(s->socket, true, s->sending, ctx);
        }
    }
}

void VSSI_ServerDeadline(VPLTime_t now, VPLTime_t& next) {
    for (VSSI_ServerConnection* conn : VSSI_GetState().serverConnections) {
        for (VSSI_ServerSocket* s : conn->sockets) {
            // The same test as in VSSI_ServiceServers: a socket waiting for a reply or holding a
            // bound object has no idle deadline to wake up for.
            if (s->socket != VPLSOCKET_INVALID && s->outstanding == 0 && !HasBoundObjects(s)) {
                // One microsecond past the limit, because the idle test is strict and would not
                // fire at the limit itself.
                VSSI_LowerDeadline(next, now, s->lastActivity + s->timeout + 1);
            }
        }
    }
}

void VSSI_FreeAllServers() {
    // DeleteServerConnection takes the connection out of the list, which ends the loop. References
    // are not looked at, so send states have to be destroyed beforehand; they would otherwise
    // count down in a deleted connection.
    while (!VSSI_GetState().serverConnections.empty()) {
        DeleteServerConnection(VSSI_GetState().serverConnections.front());
    }
}

// Ends everything the session has on its clusters. Commands are aborted first and objects freed
// last, because pending commands may still point at those objects and may free them on completion.
void VSSI_EndSessionServerState(VSSI_Session* session) {
    std::vector<VSSI_SendState*> states(session->sendStates.begin(), session->sendStates.end());
    for (VSSI_SendState* s : states) {
        ReplyPendingCommands(s, nullptr, VSSI_ERR_ABORTED);
        DestroySendState(s);
    }
    while (!session->objects.empty()) VSSI_FreeObject(session->objects.front());
}
