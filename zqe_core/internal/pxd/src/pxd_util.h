// Shared machinery of the relay family: log lines, the process-wide tunables and ids,
// the mutex wrappers, and the I/O of one relay connection (the I/O record, its output
// queue and command slots, the writer, the reader and the service thread's wait).
//
// Threads of a relay connection: any thread may queue commands; only the connection's
// service thread reads its socket, writes output, expires commands and calls the expiry
// callback. The I/O mutex guards the queue, the slots, the flags, the counters, the tag
// and the signing record; callbacks run after it is released.
#ifndef ZQE_PXD_UTIL_H
#define ZQE_PXD_UTIL_H

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "log.h"
#include "pxd_event.h"
#include "pxd_packet.h"
#include "vpl_socket.h"
#include "vpl_th.h"
#include "vpl_time.h"

// ---------------------------------------------------------------------------------------
// Log lines: "<UTC time>  pxd:  <message>".

// The wall-clock time now, or `time` (microseconds since 1970), as
// "YYYY/MM/DD hh:mm:ss.mmm UTC" in buf, always terminated. Returns buf.
char* pxd_timestamp(char* buf, size_t size);
char* pxd_format_time(char* buf, size_t size, VPLTime_t time);

#define PXD_LOG(level, fmt, ...)                                                                    \
    do {                                                                                            \
        char pxd_time_[64];                                                                         \
        pxd_timestamp(pxd_time_, sizeof(pxd_time_));                                                \
        LOGPrint((level), __FILE__, __LINE__, __func__, "%s  pxd:  " fmt, pxd_time_ __VA_OPT__(, ) __VA_ARGS__); \
    } while (0)
#define PXD_INFO(...) PXD_LOG(LOG_LEVEL_INFO, __VA_ARGS__)
#define PXD_WARN(...) PXD_LOG(LOG_LEVEL_WARN, __VA_ARGS__)
#define PXD_ERROR(...) PXD_LOG(LOG_LEVEL_ERROR, __VA_ARGS__)
#define PXD_ALWAYS(...) PXD_LOG(LOG_LEVEL_ALWAYS, __VA_ARGS__)

// ---------------------------------------------------------------------------------------
// Tunables: process-wide values shared by every relay client and device login, with
// built-in defaults, replaced by the relay server's Set_pxd_configuration.

extern std::atomic<int32_t> pxd_proxy_retries;      // attempts, 3
extern std::atomic<int32_t> pxd_proxy_wait;         // s, 10
extern std::atomic<int32_t> pxd_idle_limit;         // s, 20
extern std::atomic<int32_t> pxd_sync_io_limit;      // s, 6: blocking I/O of the device login
extern std::atomic<int32_t> pxd_min_connect_delay;  // s, 2
extern std::atomic<int32_t> pxd_max_connect_delay;  // s, 600
extern std::atomic<int32_t> pxd_thread_retries;     // steps of 200 ms, 10
extern std::atomic<int32_t> pxd_max_packet_size;    // bytes, 8192
extern std::atomic<int32_t> pxd_partial_timeout;    // s, 20
extern std::atomic<int32_t> pxd_reject_limit;       // s, 5

// Restores every tunable to its default. Call while no relay client or login runs.
void pxd_reset_tunables();

// Applies the values of a Set_pxd_configuration in their order (proxy retries, proxy
// wait, idle limit, sync I/O limit, min and max connect delay, thread retries, packet
// size, one value not used, partial timeout, reject limit); only values above 0 are
// taken, each change logged. The packet size is kept within 30..65535.
void pxd_apply_configuration(const pxd_unpacked_t& config);

// The current maximum packet size, within the width of the length field.
size_t pxd_max_packet();

// Fixed waits, replaceable by tests so they need not sleep for whole seconds.
struct pxd_timing_t {
    VPLTime_t second;         // one second of the tunables in seconds (1 s)
    VPLTime_t sync_io_step;   // one step of the device login's blocking I/O (100 ms)
    VPLTime_t write_backoff;  // pause after a send that took nothing (200 ms)
    // One step of the relay client's waits for its service thread (the end of a stopping
    // thread, the release of a client made for a request): 200 ms.
    VPLTime_t wait_step = 200 * 1000;
};
const pxd_timing_t& pxd_timing();
// Replaces the timing for the whole process; null restores the defaults. Call while no
// relay client or login runs.
void pxd_set_timing_for_test(const pxd_timing_t* timing);

// The next value of the process-wide 64-bit id counter (from 1): request ids of the relay
// client and login ids. Thread-safe.
int64_t pxd_next_id();

// 16 challenge bytes from the strong random source. 1, or 0 when it cannot deliver.
int pxd_random_challenge(uint8_t out[pxd::kChallengeSize]);

// Wall-clock time in milliseconds (the server time of challenges).
uint64_t pxd_time_ms();

// An owned copy of the `length` bytes at `data` (a caller's C buffer); empty when `data`
// is null or `length` is not positive. Throws std::bad_alloc.
std::vector<uint8_t> pxd_copy_bytes(const void* data, int length);

// ---------------------------------------------------------------------------------------
// Mutex wrappers: a failure to initialise or lock is logged, counted and survived.

void pxd_mutex_init(VPLMutex__t* mutex);
void pxd_mutex_lock(VPLMutex__t* mutex);
int pxd_mutex_unlock(VPLMutex__t* mutex);
// How many initialise or lock failures were seen.
int pxd_mutex_failures();

// Holds a VPLMutex__t through the wrappers for one scope.
class PxdLock {
public:
    explicit PxdLock(VPLMutex__t* mutex) : mutex_(mutex) { pxd_mutex_lock(mutex_); }
    ~PxdLock() { Unlock(); }
    PxdLock(const PxdLock&) = delete;
    PxdLock& operator=(const PxdLock&) = delete;
    void Unlock() {
        if (mutex_ != nullptr) pxd_mutex_unlock(mutex_);
        mutex_ = nullptr;
    }

private:
    VPLMutex__t* mutex_;
};

// ---------------------------------------------------------------------------------------
// Threads that their starter does not join itself (device logins, clients made for a
// request, clients closed without waiting): each is adopted by a registry once started,
// marks itself done as its last step, and is joined by the registry afterwards.

struct pxd_thread_record_t {
    VPLDetachableThreadHandle__t handle = VPLDETACHABLETHREAD_HANDLE_INIT;
    bool done = false;  // under the registry's mutex
};
using pxd_thread_ptr = std::shared_ptr<pxd_thread_record_t>;

class PxdThreadRegistry {
public:
    PxdThreadRegistry();
    ~PxdThreadRegistry();
    PxdThreadRegistry(const PxdThreadRegistry&) = delete;
    PxdThreadRegistry& operator=(const PxdThreadRegistry&) = delete;

    // Takes a started thread (its handle written). Thread-safe.
    void Adopt(pxd_thread_ptr thread);
    // Called by the thread itself as its last step. Thread-safe.
    void Done(pxd_thread_record_t* thread);
    // Joins the adopted threads that are done. Thread-safe; not from an adopted thread.
    void Reap();
    // Waits until every adopted thread is done, at most `timeout`, and joins them. 1
    // when none runs any more, 0 on time-out.
    int WaitAll(VPLTime_t timeout);

private:
    VPLMutex__t mutex_;
    VPLCond__t cond_;
    std::vector<pxd_thread_ptr> threads_;
};

// ---------------------------------------------------------------------------------------
// I/O of one relay connection.

struct pxd_client_t;  // the relay client that embeds the record (relay client sources)
struct pxd_io_t;

constexpr int kCommandSlots = 20;
constexpr VPLTime_t kCommandTimeout = 6 * VPLTIME_SECOND;
constexpr size_t kServerAddressMax = 128;

// A command waiting for its answer.
struct pxd_command_slot_t {
    uint32_t user_value = 0;
    uint64_t op_id = 0;
    int type = 0;
    bool in_use = false;
    VPLTime_t queued = 0;  // monotonic microseconds
};

// Reports a command that ended without an answer: `code` 9 when it expired, 14 when the
// connection was lost. Runs on the service thread (or the queueing thread for a slot
// taken over) without the I/O mutex.
typedef void (*pxd_expiry_fn)(pxd_io_t* io, const pxd_command_slot_t& slot, int code);

struct pxd_io_t {
    pxd_io_t();
    ~pxd_io_t();
    pxd_io_t(const pxd_io_t&) = delete;
    pxd_io_t& operator=(const pxd_io_t&) = delete;

    pxd_client_t* client = nullptr;           // the owner, for the expiry callback
    VPLSocket__t socket = VPLSOCKET_INVALID;  // of the relay connection; read by the service thread
    int log_flag = 1;                         // packets carry it; attempts are logged
    VPLTime_t command_timeout = kCommandTimeout;
    pxd_event_t* event = nullptr;             // the owner's wake-up pair (not owned)
    pxd_expiry_fn expire = nullptr;

    VPLMutex__t mutex;  // guards everything below
    std::unique_ptr<pxd_mac_t> mac;  // signing record of the session; none before a challenge
    VPLTime_t idle_limit = 0;        // microseconds; 0 none
    VPLTime_t last_activity = 0;     // monotonic: a packet read, written or queued
    uint64_t tag = 0;                // connection tag
    uint64_t send_sequence = 0;
    uint64_t connection_id = 0;
    std::array<pxd_command_slot_t, kCommandSlots> slots{};
    std::deque<pxd_packet_ptr> queue;
    std::atomic<bool> stopping{false};
    std::atomic<bool> connected{false};  // the socket is open and is read
    std::atomic<bool> ready{false};      // the login went out; only then is output written
    std::string server_address = "<unconnected>";  // for log lines
};

// Queues a command at the tail (back) or the head (front: the login packets) and wakes
// the service thread. The queue takes the packet in every case: when it is refused
// (0, status VPL_ERR_STOPPING "The client is stopping." or VPL_ERR_BUSY "The command
// slot table is full") the packet is freed. A slot held longer than the command
// timeout is taken over and its command reported to the expiry callback with 9.
// Thread-safe.
int pxd_enqueue_back(pxd_io_t* io, pxd_packet_ptr packet, pxd_status_t* status, const char* label);
int pxd_enqueue_front(pxd_io_t* io, pxd_packet_ptr packet, pxd_status_t* status, const char* label);

// Finds the slot of the answer's op id: copies it to *slot, frees it and returns true;
// false when no command waits with that op id. Thread-safe.
bool take_command_slot(pxd_io_t* io, uint64_t op_id, pxd_command_slot_t* slot);

// Ends every open command and reports each with `code`. Thread-safe.
void pxd_expire_commands(pxd_io_t* io, int code);

// Ends the commands queued longer than the command timeout ago, reporting each with 9.
void pxd_expire_old_commands(pxd_io_t* io);

// Numbers, tags and signs the packet for this connection (once until it is marked
// unprepared again). Under the I/O mutex.
void pxd_prep_packet(pxd_io_t* io, pxd_packet_t* packet);

// Marks every queued packet unprepared, so that the next connection numbers, tags and
// signs them again from their first byte. Thread-safe.
void pxd_unprepare_queue(pxd_io_t* io);

// Drops every queued packet (their written-callbacks get 0). Thread-safe.
void pxd_free_queue(pxd_io_t* io);

// Writes queued packets while the socket takes them. Service thread.
void pxd_write_output(pxd_io_t* io);

// Reads one whole packet from the relay socket, or null (the connection failed, the
// frame was refused, or the stopping flag is set). Service thread.
pxd_packet_ptr pxd_read_packet(pxd_io_t* io);

// Reads `count` bytes into buf, serving the output queue, the wake-up pair and command
// expiry while it waits. Returns count (fewer when the stopping flag was set), or -1.
// Service thread.
int io_loop(pxd_io_t* io, uint8_t* buf, int count, bool first_bytes);

// Waits `seconds` (pxd_timing().second each) on the service thread while serving the
// wake-up pair and the output queue; leaves early when the stopping flag is set.
// Measured on the monotonic clock, so a step of the wall clock neither ends nor
// stretches it. Nothing for seconds <= 0.
void sleep_seconds(pxd_io_t* io, int seconds);

#endif
