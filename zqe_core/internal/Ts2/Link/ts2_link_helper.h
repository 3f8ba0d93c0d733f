// What the connection helpers share: route types, the two socket-handler contracts, the
// helper bases and the id table through which relay-client callbacks reach a helper.
//
// A connection helper produces authenticated TCP sockets to one peer daemon and hands
// each, with its route type and the link's session key, to its owner through a handler.
// Every helper thread ends with one call carrying VPLSOCKET_INVALID, route type 0 and no
// key: after it the owner may call WaitDone and delete the helper. A helper that
// produced a link therefore makes two calls, the link first.
#ifndef ZQE_TS2_LINK_HELPER_H
#define ZQE_TS2_LINK_HELPER_H

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "ts2_local_info.h"
#include "vpl_socket.h"
#include "vpl_th.h"

namespace Ts2::Link {

// A lower route type is the better route; 0 ends a helper's hand-overs.
enum RouteType {
    ROUTE_TYPE_INVALID = 0,
    ROUTE_TYPE_DIN = 1,  // direct TCP on the local network
    ROUTE_TYPE_DEX = 2,  // direct TCP outside it
    ROUTE_TYPE_P2P = 3,  // peer-to-peer TCP set up through the relay
    ROUTE_TYPE_PRX = 4,  // TCP relayed by the relay server
};

// Handed over: a connected socket and a new session key, owned by the receiver from the
// call on; or the final call (invalid socket, ROUTE_TYPE_INVALID, no key). Runs on the
// helper's thread with no lock of the helper held.
typedef void (*ConnectedSocketHandler)(VPLSocket__t socket, RouteType routeType, std::unique_ptr<std::string> sessionKey,
                                       void* helper, void* context);
// The same for incoming links, with the peer's identity from its login (the final
// call's ids may be 0).
typedef void (*AcceptedSocketHandler)(VPLSocket__t socket, RouteType routeType, uint64_t remoteUserId,
                                      uint64_t remoteDeviceId, uint32_t remoteInstanceId,
                                      std::unique_ptr<std::string> sessionKey, void* helper, void* context);

// Base of the outgoing helpers. The ids must not be 0, the handler and local info not
// null (preconditions).
class ConnectHelper {
public:
    ConnectHelper(uint64_t remoteUserId, uint64_t remoteDeviceId, uint32_t remoteInstanceId,
                  ConnectedSocketHandler handler, void* context, LocalInfo* localInfo);
    virtual ~ConnectHelper() = default;
    ConnectHelper(const ConnectHelper&) = delete;
    ConnectHelper& operator=(const ConnectHelper&) = delete;
    // Starts the helper's thread; the outcome comes through the handler. 0, or
    // -14618 when already started, or the spawn error.
    virtual int Connect() = 0;
    // Joins the helper's threads. 0 or the join error.
    virtual int WaitDone() = 0;
    // The owner's stop: wakes the helper's long waits, after which its threads end as on
    // a failure, with no link handed over any more (the final call still comes), so that
    // WaitDone does not sit out those waits. Any thread, any time after construction;
    // nothing for a helper whose waits are all short.
    virtual void Cancel() {}

protected:
    uint64_t remoteUserId;
    uint64_t remoteDeviceId;
    uint32_t remoteInstanceId;
    ConnectedSocketHandler connectedSocketHandler;
    void* connectedSocketHandlerContext;
    LocalInfo* localInfo;
    std::mutex mutex;
};

// Base of the incoming helpers.
class AcceptHelper {
public:
    AcceptHelper(AcceptedSocketHandler handler, void* context, LocalInfo* localInfo);
    virtual ~AcceptHelper() = default;
    AcceptHelper(const AcceptHelper&) = delete;
    AcceptHelper& operator=(const AcceptHelper&) = delete;
    virtual int Accept() = 0;
    virtual int WaitDone() = 0;

protected:
    AcceptedSocketHandler acceptedSocketHandler;
    void* acceptedSocketHandlerContext;
    LocalInfo* localInfo;
    std::mutex mutex;
    std::string sessionKey;  // the peer's session key, from its login
};

// A process-wide table from 32-bit ids to live objects. Each asynchronous relay-client
// operation gets an id as its opaque value; its callback looks the id up under the
// table's lock (Locked) and does its work while holding it, and the waiting thread
// removes the id as soon as its wait ends, so a late callback never reaches an object
// that is gone. Lock order: the table's mutex, then the object's.
template <class T>
class ObjectTracker {
public:
    // Files `object` under a new id (ids start at 1).
    uint32_t Add(T* object) {
        std::lock_guard<std::mutex> lock(mutex_);
        uint32_t id = ++counter_;
        if (id == 0) id = ++counter_;
        map_[id] = object;
        return id;
    }
    void Remove(uint32_t id) {
        std::lock_guard<std::mutex> lock(mutex_);
        map_.erase(id);
    }
    T* Lookup(uint32_t id) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = map_.find(id);
        return it == map_.end() ? nullptr : it->second;
    }
    // Runs fn(object) with the table locked; false (and "Ignoring late callback") when
    // the id is gone.
    template <class Fn>
    bool Locked(uint32_t id, Fn&& fn);

private:
    std::mutex mutex_;
    uint32_t counter_ = 0;
    std::map<uint32_t, T*> map_;
};

void LogLateCallback();

template <class T>
template <class Fn>
bool ObjectTracker<T>::Locked(uint32_t id, Fn&& fn) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = map_.find(id);
    if (it == map_.end()) {
        LogLateCallback();
        return false;
    }
    fn(it->second);
    return true;
}

// A relay-client callback that found its waiter gone: a socket it hands over has no
// owner any more and is closed. Login callbacks hand the socket over only on success;
// on any other result the login thread closes it itself.
void CloseLateSocket(VPLSocket__t socket);
void CloseLateLoginSocket(uint64_t result, VPLSocket__t socket);

// Starts a joinable thread of the link layer (16 KiB asked for); 0 or the spawn error.
int SpawnLinkThread(VPLThread_fn_t fn, void* arg, VPLDetachableThreadHandle__t* handle);

// The identity texts of the relay family: the instance id in decimal.
std::string InstanceText(uint32_t instanceId);
// Parses one unsigned decimal 32-bit instance id; false for anything else.
bool ParseInstance(const char* text, uint32_t* out);

// A binary semaphore that carries one callback result to a waiting thread.
class Semaphore {
public:
    Semaphore();
    ~Semaphore();
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;
    bool Valid() const { return valid_; }
    void Post();
    // 0 when posted, VPL_ERR_TIMEOUT, or another platform error.
    int TimedWait(VPLTime_t timeout);

private:
    VPLSem__t sem_;
    bool valid_ = false;
};

}  // namespace Ts2::Link

#endif
