// Holds the answers of a fake server's handler until the test lets them go, by key (a
// request's target, say) or all at once.
//
// A connection's thread may still be inside the handler, waking from its wait, after the
// test's body has ended (the server's Stop comes later, in the fixture's tear-down, or not
// at all when the server outlives the test), so nothing the handler touches may live on
// the test's stack: the handler captures the gate's shared pointer by value.
//
//   auto gate = fake::ReplyGate::Create();
//   fake::ReplyGate::OpenAtExit openAtExit{gate};  // a held answer never delays Stop
//   server.SetHandler([gate](const fake::HttpRequest& r) {
//       gate->Wait(r.target, kWait);
//       return reply;
//   });
//   ASSERT_TRUE(gate->WaitAsked("/a.jpg", kWait));
//   gate->Open("/a.jpg");
#ifndef ZQE_TESTING_REPLY_GATE_H
#define ZQE_TESTING_REPLY_GATE_H

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace fake {

class ReplyGate {
public:
    static std::shared_ptr<ReplyGate> Create() { return std::make_shared<ReplyGate>(); }

    // In the handler: notes that `key` was asked for and waits until it, or every key, is
    // let go. False when `timeout` passed first.
    bool Wait(const std::string& key, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        asked_.insert(key);
        changed_.notify_all();
        return changed_.wait_for(lock, timeout, [&] { return all_ || open_.count(key) != 0; });
    }

    // Waits until `key` has been asked for; false when `timeout` passed first.
    bool WaitAsked(const std::string& key, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return asked_.count(key) != 0; });
    }

    // Lets the answers for `key` go, those held now and those asked for later.
    void Open(const std::string& key) {
        std::lock_guard lock(mutex_);
        open_.insert(key);
        changed_.notify_all();
    }

    // Lets every answer go, now and from then on.
    void OpenAll() {
        std::lock_guard lock(mutex_);
        all_ = true;
        changed_.notify_all();
    }

    // Opens the gate wholly when it goes out of scope, on every way out of a test.
    struct OpenAtExit {
        std::shared_ptr<ReplyGate> gate;
        ~OpenAtExit() { gate->OpenAll(); }
    };

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::set<std::string> asked_, open_;  // guarded by mutex_
    bool all_ = false;                    // guarded by mutex_
};

}  // namespace fake

#endif
