// NSNotificationCenter: observers by name, with an object filter or any sender, told
// synchronously on the posting thread (or on a queue, for the queue form).
//
// Registering the same observer twice delivers twice, as on the platform. Once
// removeObserver returns, the removed registrations are never called again: a removal
// waits for deliveries of them that are running on other threads, so it must not be
// made while holding a lock those observers take, nor on main while such a delivery waits
// for main. A registration may remove itself (or any other) from inside its own call.
//
// Thread safety: every function may be called from any thread.
#ifndef ZQE_PLATFORM_FOUNDATION_NSNOTIFICATIONCENTER_H
#define ZQE_PLATFORM_FOUNDATION_NSNOTIFICATIONCENTER_H

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dispatch/NSObject.h"
#include "dispatch/dispatch.h"
#include "foundation/NSValueBox.h"

// Posted on a thread made by the platform (NSThread, pool threads when the runtime stops)
// just before it ends; object: the NSThread (null for pool threads).
#define NSThreadWillExitNotification "NSThreadWillExitNotification"

class NSNotification {
public:
    NSNotification(std::string name, std::shared_ptr<NSObject> object, NSDictionary userInfo)
        : name_(std::move(name)), object_(std::move(object)), userInfo_(std::move(userInfo)) {}
    const std::string& name() const { return name_; }
    const std::shared_ptr<NSObject>& object() const { return object_; }
    const NSDictionary& userInfo() const { return userInfo_; }

private:
    std::string name_;
    std::shared_ptr<NSObject> object_;
    NSDictionary userInfo_;
};

class NSNotificationCenter {
public:
    using Handler = std::function<void(const NSNotification&)>;
    // The token of a block registration; removeObserver(token) ends it.
    using ObserverToken = std::shared_ptr<NSObject>;

    static NSNotificationCenter& defaultCenter();

    // Calls `handler` for every notification named `name` (empty: every name) posted with
    // `object` as sender (null: any sender). `observer` is the registration's owner,
    // by identity, for removeObserver.
    void addObserver_selector_name_object(const void* observer, Handler handler, const std::string& name,
                                          const NSObject* object);
    // The block form: on `queue` (null: the posting thread). Returns the token.
    ObserverToken addObserverForName_object_queue_usingBlock(const std::string& name, const NSObject* object,
                                                             dispatch_queue_t queue, Handler block);

    // Removes every registration of `observer` (or of the token).
    void removeObserver(const void* observer);
    // Removes the registrations of `observer` for `name` (empty: any) and `object`
    // (null: any).
    void removeObserver_name_object(const void* observer, const std::string& name, const NSObject* object);

    void postNotification(const NSNotification& notification);
    void postNotificationName_object(const std::string& name, std::shared_ptr<NSObject> object) {
        postNotificationName_object_userInfo(name, std::move(object), {});
    }
    void postNotificationName_object_userInfo(const std::string& name, std::shared_ptr<NSObject> object,
                                              NSDictionary userInfo);

    NSNotificationCenter() = default;
    NSNotificationCenter(const NSNotificationCenter&) = delete;
    NSNotificationCenter& operator=(const NSNotificationCenter&) = delete;

private:
    struct Registration;
    void removeIf(const std::function<bool(const Registration&)>& match);

    std::mutex mutex_;
    std::vector<std::shared_ptr<Registration>> registrations_;
};

#endif
