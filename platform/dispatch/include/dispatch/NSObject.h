// NSObject: the root of the stand-in's classes, and the run-loop services the app code
// reaches through it: performSelector with a delay (and its cancellation), perform on
// the main thread with or without waiting, and @synchronized.
//
// Objects are held by std::shared_ptr (strong references) and std::weak_ptr (weak
// ones); every class derives from NSObject, which is enable_shared_from_this.
//
// A selector is its name (SEL). C++ has no message sending, so the call itself is given
// as a callable beside the selector; the selector (with the target and object) is what
// cancelPreviousPerformRequests matches.
//
// Thread safety: every function may be called from any thread.
#ifndef ZQE_PLATFORM_DISPATCH_NSOBJECT_H
#define ZQE_PLATFORM_DISPATCH_NSOBJECT_H

#include <functional>
#include <memory>
#include <mutex>
#include <string>

using SEL = std::string;

class NSObject : public std::enable_shared_from_this<NSObject> {
public:
    NSObject() = default;
    virtual ~NSObject() = default;
    NSObject(const NSObject&) = delete;
    NSObject& operator=(const NSObject&) = delete;

    // Optional protocol methods are virtuals with default bodies in C++; where a caller
    // asks whether one is implemented, a class answers here (default: no selector).
    virtual bool respondsToSelector(const SEL& selector) const;

    // Runs `call` on the main run loop after `delay` seconds of Clock time (0 or less:
    // after the blocks already queued on main), unless cancelled first. The request keeps
    // this object alive until it ran or was cancelled, as the run loop retains the target.
    // `object` is the argument's identity for cancellation (may be null). The app calls
    // this on the main thread; from another thread the call runs on main just the same.
    void performSelector_withObject_afterDelay(const SEL& selector, std::function<void()> call, const void* object,
                                               double delay);
    void performSelector_afterDelay(const SEL& selector, std::function<void()> call, double delay) {
        performSelector_withObject_afterDelay(selector, std::move(call), nullptr, delay);
    }

    // Drops every delayed request made on `target` not yet run.
    static void cancelPreviousPerformRequestsWithTarget(const NSObject* target);
    // Drops the delayed requests on `target` for `selector` with the argument `object`.
    static void cancelPreviousPerformRequestsWithTarget_selector_object(const NSObject* target, const SEL& selector,
                                                                        const void* object);

    // Runs `call` on the main thread: inline when called there; otherwise queued on the
    // main queue and, with `wait`, waits until it ran. Holding a lock that main needs
    // across a waiting call deadlocks, as on the platform; tests keep main draining
    // through Clock::settle().
    static void performSelectorOnMainThread_waitUntilDone(std::function<void()> call, bool wait);
};

// @synchronized(object): a re-entrant lock for the identity `object` (kept in a fixed
// table of locks; two identities may share a lock, which only costs contention).
// Usage: { auto guard = synchronized(this); ... }
std::unique_lock<std::recursive_mutex> synchronized(const void* object);

#endif
