/*
 * Delivers notifications to registered handlers, either on the posting thread or through a
 * dispatch queue. A post copies the matching registrations under the center's lock and calls them
 * after releasing it, so handlers may themselves post, add or remove. Each registration has a
 * second lock that tracks the threads inside its handler. Removal takes the entry off the list,
 * marks it removed, then waits for calls on other threads to end. Static initialization also
 * installs a hook that posts a notification when a thread is about to exit.
 */
#include "foundation/NSNotificationCenter.h"

#include <algorithm>
#include <thread>

#include "dispatch/NSOperation.h"

struct NSNotificationCenter::Registration {
    // Compared by address and not owned, as is object below.
    const void* observer;
    std::string name;
    const NSObject* object;
    // Null means the handler runs on the posting thread.
    dispatch_queue_t queue;
    Handler handler;

    std::mutex mutex;
    std::condition_variable idle;
    bool removed = false;                       // guarded by mutex
    // A thread appears once per nested call, since a handler may post a notification that reaches
    // itself.
    std::vector<std::thread::id> delivering;    // threads inside handler, guarded by mutex

    bool matches(const NSNotification& n) const {
        return (name.empty() || name == n.name()) && (!object || object == n.object().get());
    }

    // Calls the handler unless removed; removal waits for calls in progress.
    void deliver(const NSNotification& n) {
        {
            // Testing the flag and recording the thread under one lock leaves no gap: remove()
            // either stops this call or sees it and waits.
            std::lock_guard lock(mutex);
            if (removed) return;
            delivering.push_back(std::this_thread::get_id());
        }
        // A destructor does this so that a throwing handler still wakes waiters. It erases a
        // single entry, leaving those of outer nested calls.
        struct Leave {
            Registration* r;
            ~Leave() {
                std::lock_guard lock(r->mutex);
                r->delivering.erase(std::find(r->delivering.begin(), r->delivering.end(), std::this_thread::get_id()));
                r->idle.notify_all();
            }
        } leave{this};
        handler(n);
    }

    // Once this returns, no other thread is in the handler and no new call can start. The caller
    // must not hold a lock the handler needs, or the wait cannot end.
    void remove() {
        std::unique_lock lock(mutex);
        removed = true;
        auto self = std::this_thread::get_id();
        // A call on this very thread (a handler removing itself) cannot be waited for.
        idle.wait(lock, [&] {
            return std::all_of(delivering.begin(), delivering.end(), [&](auto id) { return id == self; });
        });
    }
};

namespace {
// The token of a block registration: its identity is the registration's observer.
class BlockObserverToken : public NSObject {};
}  // namespace

namespace {
// Threads about to end say so, as the platform's threads do.
const bool kThreadExitPosted = [] {
    Dispatch_SetThreadWillExitHook([] {
        NSNotificationCenter::defaultCenter().postNotificationName_object(NSThreadWillExitNotification,
                                                                          NSThread::currentThread());
    });
    return true;
}();
}  // namespace

NSNotificationCenter& NSNotificationCenter::defaultCenter() {
    // Not destroyed, so threads that exit during shutdown can still post.
    static auto* center = new NSNotificationCenter;
    return *center;
}

void NSNotificationCenter::addObserver_selector_name_object(const void* observer, Handler handler,
                                                            const std::string& name, const NSObject* object) {
    if (!handler) return;
    auto r = std::make_shared<Registration>();
    r->observer = observer;
    r->name = name;
    r->object = object;
    r->handler = std::move(handler);
    std::lock_guard lock(mutex_);
    registrations_.push_back(std::move(r));
}

NSNotificationCenter::ObserverToken NSNotificationCenter::addObserverForName_object_queue_usingBlock(
    const std::string& name, const NSObject* object, dispatch_queue_t queue, Handler block) {
    // Its address serves as the observer, so passing the token's pointer to removeObserver ends
    // the registration. The registration does not keep the token alive.
    auto token = std::make_shared<BlockObserverToken>();
    // A null block still yields a token, with nothing registered under it.
    if (!block) return token;
    auto r = std::make_shared<Registration>();
    r->observer = token.get();
    r->name = name;
    r->object = object;
    r->queue = std::move(queue);
    r->handler = std::move(block);
    std::lock_guard lock(mutex_);
    registrations_.push_back(std::move(r));
    return token;
}

void NSNotificationCenter::removeIf(const std::function<bool(const Registration&)>& match) {
    std::vector<std::shared_ptr<Registration>> removed;
    {
        std::lock_guard lock(mutex_);
        // The stable variant keeps the remaining registrations in the order they were added, which
        // is the order of delivery.
        auto keep = std::stable_partition(registrations_.begin(), registrations_.end(),
                                          [&](const auto& r) { return !match(*r); });
        removed.assign(keep, registrations_.end());
        registrations_.erase(keep, registrations_.end());
    }
    // Runs after mutex_ is released: a handler being waited for may need that lock to post or
    // register.
    for (auto& r : removed) r->remove();
}

void NSNotificationCenter::removeObserver(const void* observer) {
    if (!observer) return;
    removeIf([&](const Registration& r) { return r.observer == observer; });
}

void NSNotificationCenter::removeObserver_name_object(const void* observer, const std::string& name,
                                                      const NSObject* object) {
    if (!observer) return;
    removeIf([&](const Registration& r) {
        // An empty name or null object in the request matches every registration of this observer.
        // A given name must be equal, so registrations made for all names stay.
        return r.observer == observer && (name.empty() || r.name == name) && (!object || r.object == object);
    });
}

void NSNotificationCenter::postNotification(const NSNotification& n) {
    std::vector<std::shared_ptr<Registration>> targets;
    {
        std::lock_guard lock(mutex_);
        for (auto& r : registrations_)
            if (r->matches(n)) targets.push_back(r);
    }
    for (auto& r : targets) {
        if (r->queue) {
            // The copies keep registration and notification alive until the queue runs. A removal
            // in the meantime still counts, because deliver() checks the flag then.
            dispatch_async(r->queue, [r, n] { r->deliver(n); });
        } else {
            r->deliver(n);
        }
    }
}

void NSNotificationCenter::postNotificationName_object_userInfo(const std::string& name,
                                                                std::shared_ptr<NSObject> object,
                                                                NSDictionary userInfo) {
    postNotification(NSNotification(name, std::move(object), std::move(userInfo)));
}
