/*
 * Counts the live engines and keeps the handle of each dispatcher thread until it is joined. A
 * dispatcher marks itself as returned; a later SpawnDispatcher or WaitAllEnded moves the marked
 * ones out of the list and joins them without holding the mutex. Until those joins are done
 * joining_ counts them, so that a concurrent wait does not report the end too early.
 */
#include "engine_census.hpp"

#include <chrono>
#include <memory>

#include "file_utils.h"
#include "log.h"

// Belongs to the new thread once it has started; if the start fails, SpawnDispatcher frees it.
struct EngineCensus::Launch {
    EngineCensus* census;
    uint64_t id;
    VPLThread_fn_t fn;
    void* arg;
};

void EngineCensus::EngineMade() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++engines_;
}

void EngineCensus::EngineGone() {
    std::lock_guard<std::mutex> lock(mutex_);
    --engines_;
    changed_.notify_all();
}

void* EngineCensus::RunDispatcher(void* arg) {
    const std::unique_ptr<Launch> launch(static_cast<Launch*>(arg));
    launch->fn(launch->arg);
    launch->census->Returned(launch->id);
    return nullptr;
}

// Only marks the entry, because a thread cannot join itself.
void EngineCensus::Returned(uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Dispatcher& d : dispatchers_)
        if (d.id == id) d.returned = true;
    changed_.notify_all();
}

std::list<EngineCensus::Dispatcher> EngineCensus::TakeReturned() {
    std::list<Dispatcher> taken;
    for (auto it = dispatchers_.begin(); it != dispatchers_.end();) {
        // Taken before the splice, after which `it` belongs to the other list.
        const auto next = std::next(it);
        if (it->returned) taken.splice(taken.end(), dispatchers_, it);
        it = next;
    }
    joining_ += static_cast<int>(taken.size());
    return taken;
}

void EngineCensus::JoinTaken(std::list<Dispatcher>& taken) {
    // Each has returned from its function: what is left of it is the thread's own end.
    for (Dispatcher& d : taken) {
        const int rv = VPLDetachableThread_Join(&d.handle);
        if (rv != 0) LOG_ERROR("Failed to join a dispatcher thread: %d", rv);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    joining_ -= static_cast<int>(taken.size());
    changed_.notify_all();
}

int EngineCensus::SpawnDispatcher(VPLThread_fn_t fn, void* arg, size_t stackSize) {
    std::list<Dispatcher> ended;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ended = TakeReturned();
    }
    JoinTaken(ended);
    std::lock_guard<std::mutex> lock(mutex_);
    auto launch = std::make_unique<Launch>(Launch{this, nextId_++, fn, arg});
    Dispatcher d;
    d.id = launch->id;
    // Under the lock: the thread marks its return only once its handle is kept.
    const int rv = Util_SpawnThread(RunDispatcher, launch.get(), stackSize, true, &d.handle);
    if (rv != 0) return rv;
    launch.release();  // the thread's now
    dispatchers_.push_back(d);
    return 0;
}

bool EngineCensus::WaitAllEnded(int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    // One deadline serves both waits: of 5000 ms, a first wait of 4200 leaves 800 for the other
    // callers' joins.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    const auto allReturned = [this] {
        for (const Dispatcher& d : dispatchers_)
            if (!d.returned) return false;
        return true;
    };
    if (!changed_.wait_until(lock, deadline, [&] { return engines_ == 0 && allReturned(); })) return false;
    std::list<Dispatcher> taken = TakeReturned();
    lock.unlock();
    JoinTaken(taken);
    lock.lock();
    // Another caller may be joining threads of its own: all are ended only once it has.
    return changed_.wait_until(lock, deadline, [&] { return joining_ == 0; });
}
