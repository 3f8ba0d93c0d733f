// The census of one kind of engine whose dispatcher thread outlives its stop: the
// engine objects alive and the dispatcher threads they started, for the wait that tells
// an owner no engine of the kind is left (SyncDown_WaitDestroyed and its like).
//
// A sync engine's module drops its reference at the stop; the dispatcher holds another
// and lets go of it when it leaves its loop, so the engine is often destroyed on the
// dispatcher itself, which still runs after that (the rest of the destruction, its own
// exit). A wait that only counted the objects could return while that thread still
// frees the engine's members or ends, and a process that exits then has it touch
// freed state or hold blocks the leak check then reports. The census therefore joins
// every dispatcher before its wait says all have ended.
//
// Thread-safe. A census must outlive every dispatcher it started: make it with `new`
// and never destroy it (a detached owner's exit may still find its threads ending).
#ifndef ZQE_CCD_ENGINE_CENSUS_HPP
#define ZQE_CCD_ENGINE_CENSUS_HPP

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>

#include "vpl_th.h"

class EngineCensus {
public:
    EngineCensus() = default;
    EngineCensus(const EngineCensus&) = delete;
    EngineCensus& operator=(const EngineCensus&) = delete;

    // An engine object was made / is being destroyed (its constructor and destructor).
    void EngineMade();
    void EngineGone();

    // Starts fn(arg) on a joinable dispatcher thread with a stack of `stackSize`
    // (Util_SpawnThread's), whose handle the census keeps until a wait or a later start
    // joins it. Returns 0, or the start's error (then fn never runs). Dispatchers that
    // had already returned from their function are joined first.
    int SpawnDispatcher(VPLThread_fn_t fn, void* arg, size_t stackSize);

    // Waits up to `timeoutMs` until no engine object is left and every dispatcher has
    // returned from its function, then joins those threads: when this returns true no
    // dispatcher of the kind runs any more. False when the time ran out (a thread that
    // has not ended is left running). Not from a dispatcher of this census.
    bool WaitAllEnded(int timeoutMs);

private:
    struct Dispatcher {
        uint64_t id = 0;
        VPLDetachableThreadHandle__t handle = VPLDETACHABLETHREAD_HANDLE_INIT;
        bool returned = false;  // from its function: only the thread's own end is left
    };
    struct Launch;
    static void* RunDispatcher(void* launch);
    void Returned(uint64_t id);
    // Takes the dispatchers that returned out of the list (counted in joining_ until
    // JoinTaken); under mutex_.
    std::list<Dispatcher> TakeReturned();
    void JoinTaken(std::list<Dispatcher>& taken);

    std::mutex mutex_;
    std::condition_variable changed_;
    int engines_ = 0;
    int joining_ = 0;
    uint64_t nextId_ = 1;
    std::list<Dispatcher> dispatchers_;
};

#endif
