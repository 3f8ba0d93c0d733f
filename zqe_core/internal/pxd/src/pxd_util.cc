// Log time stamps, tunables, ids, mutex wrappers and the I/O of a relay connection.
#include "pxd_util.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "ans_frame.h"
#include "vpl_error.h"
#include "vpl_random.h"

// ---------------------------------------------------------------------------------------
// Time stamps

char* pxd_format_time(char* buf, size_t size, VPLTime_t time) {
    ans::TimeTextOf(time, buf, size);
    return buf;
}

char* pxd_timestamp(char* buf, size_t size) { return pxd_format_time(buf, size, VPLTime_GetWallClockTime()); }

// ---------------------------------------------------------------------------------------
// Tunables

namespace {

// The defaults stand here once because both the definitions of the atomics and pxd_reset_tunables
// use them; a value changed here changes at start and at reset alike.
constexpr int32_t kDefaultProxyRetries = 3;
constexpr int32_t kDefaultProxyWait = 10;
constexpr int32_t kDefaultIdleLimit = 20;
constexpr int32_t kDefaultSyncIoLimit = 6;
constexpr int32_t kDefaultMinConnectDelay = 2;
constexpr int32_t kDefaultMaxConnectDelay = 600;
constexpr int32_t kDefaultThreadRetries = 10;
constexpr int32_t kDefaultMaxPacketSize = 8192;
constexpr int32_t kDefaultPartialTimeout = 20;
constexpr int32_t kDefaultRejectLimit = 5;

using vpl::kMillisecond;
using vpl::kSecond;
// The poll time io_loop starts from before any limit shortens it: 200000 s, a little over 55
// hours, so in effect no limit.
constexpr VPLTime_t kNoDeadlineWait = static_cast<VPLTime_t>(200000) * kSecond;
// Lower bound of a poll in io_loop. A limit that has just passed gives a timeout of 0, and this
// floor keeps the loop from spinning on it, at the price of noticing a limit up to 20 ms late.
constexpr VPLTime_t kMinPoll = 20 * kMillisecond;

// Three values for a struct of four: wait_step is not listed and keeps the 200 ms of its member
// initialiser.
constexpr pxd_timing_t kDefaultTiming{kSecond, 100 * kMillisecond, 200 * kMillisecond};
pxd_timing_t g_timing = kDefaultTiming;

// Atomic because it is raised exactly when a mutex could not be used, so no lock can protect it.
std::atomic<int> g_mutex_failures{0};

// The configuration values in the order the relay server sends them; null: read and
// not used.
struct ConfigEntry {
    const char* label;
    std::atomic<int32_t>* tunable;
};
// The index is the position of the value in the configuration packet, so an entry may not be moved
// or removed, not even a null one: the values after it would land in the wrong tunables.
const ConfigEntry kConfigTable[pxd::kConfigValues] = {
    {"proxy retries", &pxd_proxy_retries},
    {"proxy wait", &pxd_proxy_wait},
    {"idle limit", &pxd_idle_limit},
    {"sync I/O limit", &pxd_sync_io_limit},
    {"min connect delay", &pxd_min_connect_delay},
    {"max connect delay", &pxd_max_connect_delay},
    {"thread retries", &pxd_thread_retries},
    {"packet size", &pxd_max_packet_size},
    {nullptr, nullptr},
    {"partial timeout", &pxd_partial_timeout},
    {"reject limit", &pxd_reject_limit},
    {nullptr, nullptr},
};

}  // namespace

std::atomic<int32_t> pxd_proxy_retries{kDefaultProxyRetries};
std::atomic<int32_t> pxd_proxy_wait{kDefaultProxyWait};
std::atomic<int32_t> pxd_idle_limit{kDefaultIdleLimit};
std::atomic<int32_t> pxd_sync_io_limit{kDefaultSyncIoLimit};
std::atomic<int32_t> pxd_min_connect_delay{kDefaultMinConnectDelay};
std::atomic<int32_t> pxd_max_connect_delay{kDefaultMaxConnectDelay};
std::atomic<int32_t> pxd_thread_retries{kDefaultThreadRetries};
std::atomic<int32_t> pxd_max_packet_size{kDefaultMaxPacketSize};
std::atomic<int32_t> pxd_partial_timeout{kDefaultPartialTimeout};
std::atomic<int32_t> pxd_reject_limit{kDefaultRejectLimit};

// Each store is atomic but the group is not; a thread reading meanwhile could see some defaults
// next to older values.
void pxd_reset_tunables() {
    pxd_proxy_retries = kDefaultProxyRetries;
    pxd_proxy_wait = kDefaultProxyWait;
    pxd_idle_limit = kDefaultIdleLimit;
    pxd_sync_io_limit = kDefaultSyncIoLimit;
    pxd_min_connect_delay = kDefaultMinConnectDelay;
    pxd_max_connect_delay = kDefaultMaxConnectDelay;
    pxd_thread_retries = kDefaultThreadRetries;
    pxd_max_packet_size = kDefaultMaxPacketSize;
    pxd_partial_timeout = kDefaultPartialTimeout;
    pxd_reject_limit = kDefaultRejectLimit;
}

void pxd_apply_configuration(const pxd_unpacked_t& config) {
    for (int i = 0; i < pxd::kConfigValues; ++i) {
        const ConfigEntry& entry = kConfigTable[i];
        const uint32_t value = config.config[i];
        // The range is checked while the value is still unsigned. 2147483648 is skipped here,
        // where the cast would make it negative. A skipped value leaves the tunable as it is,
        // which need not be its default.
        if (entry.tunable == nullptr || value == 0 || value > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) {
            continue;
        }
        int32_t v = static_cast<int32_t>(value);
        if (entry.tunable == &pxd_max_packet_size) {
            // A packet must at least hold its header; a smaller limit would refuse every packet.
            v = std::clamp<int32_t>(v, static_cast<int32_t>(pxd::kHeaderSize), pxd::kMaxWireLength);
        }
        // Stored and logged after the clamp, so the log shows the value in force: a packet size of
        // 100000 appears as 65535.
        entry.tunable->store(v);
        PXD_INFO("updated the \"%s\" parameter to %d", entry.label, v);
    }
}

size_t pxd_max_packet() {
    const int32_t v = pxd_max_packet_size.load();
    // Clamped again on reading because the tunable is a global that can be stored to directly.
    // Without the lower bound, -1 would turn into a huge size_t and lift the limit altogether.
    return static_cast<size_t>(std::clamp<int32_t>(v, 0, pxd::kMaxWireLength));
}

const pxd_timing_t& pxd_timing() { return g_timing; }

void pxd_set_timing_for_test(const pxd_timing_t* timing) { g_timing = timing != nullptr ? *timing : kDefaultTiming; }

int64_t pxd_next_id() {
    static std::atomic<int64_t> s_next{1};
    // fetch_add returns the value before the addition, so the first caller gets 1 and two threads
    // cannot get the same id.
    return s_next.fetch_add(1);
}

int pxd_random_challenge(uint8_t out[pxd::kChallengeSize]) {
    return VPL_GetRandomBytes(out, pxd::kChallengeSize) == VPL_OK ? 1 : 0;
}

uint64_t pxd_time_ms() { return VPLTime_GetWallClockTime() / kMillisecond; }

std::vector<uint8_t> pxd_copy_bytes(const void* data, int length) {
    // The check has to come first: with a negative length the end pointer would lie before the
    // start.
    if (data == nullptr || length <= 0) return {};
    const auto* p = static_cast<const uint8_t*>(data);
    return std::vector<uint8_t>(p, p + length);
}

// ---------------------------------------------------------------------------------------
// Mutex wrappers

void pxd_mutex_init(VPLMutex__t* mutex) {
    const int rc = VPLMutex_Init(mutex);
    if (rc != VPL_OK) {
        ++g_mutex_failures;
        PXD_ERROR("VPLMutex_Init failed: %d", rc);
    }
}

void pxd_mutex_lock(VPLMutex__t* mutex) {
    const int rc = VPLMutex_Lock(mutex);
    if (rc != VPL_OK) {
        ++g_mutex_failures;
        PXD_ERROR("VPLMutex_Lock failed: %d", rc);
    }
}

// Unlike the other two wrappers this one neither logs nor counts a failure; the code goes back to
// the caller, and PxdLock ignores it.
int pxd_mutex_unlock(VPLMutex__t* mutex) { return VPLMutex_Unlock(mutex); }

int pxd_mutex_failures() { return g_mutex_failures.load(); }

// ---------------------------------------------------------------------------------------
// Thread registry

PxdThreadRegistry::PxdThreadRegistry() {
    pxd_mutex_init(&mutex_);
    VPLCond_Init(&cond_);
}

// Joins nothing. A thread that has yet to call Done would find the mutex and the condition
// destroyed, so WaitAll must have returned 1 before.
PxdThreadRegistry::~PxdThreadRegistry() {
    VPLCond_Destroy(&cond_);
    VPLMutex_Destroy(&mutex_);
}

// A quick thread may call Done before its record arrives here. The flag sits in the record and not
// in the list, so the next Reap still finds it.
void PxdThreadRegistry::Adopt(pxd_thread_ptr thread) {
    PxdLock lock(&mutex_);
    threads_.push_back(std::move(thread));
}

// The record must still be owned by someone, the starter or the registry, when this runs. The flag
// only announces the end of the thread; the join in Reap waits for its actual return.
void PxdThreadRegistry::Done(pxd_thread_record_t* thread) {
    PxdLock lock(&mutex_);
    thread->done = true;
    VPLCond_Broadcast(&cond_);
}

void PxdThreadRegistry::Reap() {
    std::vector<pxd_thread_ptr> ended;
    {
        PxdLock lock(&mutex_);
        // Moves the running threads to the front and the ended ones to the back: A done, B
        // running, C done becomes B, then A and C, and the tail is cut off. Taking the records out
        // under the mutex means that two Reap calls at once cannot join the same handle.
        auto done = std::stable_partition(threads_.begin(), threads_.end(), [](const auto& t) { return !t->done; });
        ended.assign(std::make_move_iterator(done), std::make_move_iterator(threads_.end()));
        threads_.erase(done, threads_.end());
    }
    // Joined without the mutex, so a thread still on its way out does not hold up Adopt or Done in
    // others.
    for (auto& t : ended) VPLDetachableThread_Join(&t->handle);
}

int PxdThreadRegistry::WaitAll(VPLTime_t timeout) {
    // The end is fixed once, so repeated wake-ups do not stretch the wait.
    const VPLTime_t end = VPLTime_GetMonotonicTime() + timeout;
    {
        PxdLock lock(&mutex_);
        for (;;) {
            // Looked up again after every wake-up, since one broadcast tells only that some thread
            // ended, and a wait may also return without one. An empty list counts as finished.
            const bool running = std::any_of(threads_.begin(), threads_.end(), [](const auto& t) { return !t->done; });
            if (!running) break;
            const VPLTime_t now = VPLTime_GetMonotonicTime();
            // Threads that did end by now are not joined on this path; they stay in the list for a
            // later Reap.
            if (now >= end) return 0;
            VPLCond_TimedWait(&cond_, &mutex_, end - now);
        }
    }
    // Reap locks the mutex itself, so it may be called only after the block above has released it.
    Reap();
    return 1;
}

// ---------------------------------------------------------------------------------------
// The I/O record

pxd_io_t::pxd_io_t() { pxd_mutex_init(&mutex); }

pxd_io_t::~pxd_io_t() {
    // Must precede the destruction of the mutex, which pxd_free_queue locks.
    pxd_free_queue(this);
    VPLMutex_Destroy(&mutex);
}

namespace {

long long ConnectionId(const pxd_io_t* io) { return static_cast<long long>(io->connection_id); }

// Works on copies of slots that are already free again, and must be called without the I/O mutex,
// so the callback can itself queue a command. With no callback set the commands end silently.
void ReportExpired(pxd_io_t* io, const std::vector<pxd_command_slot_t>& ended, int code) {
    if (io->expire == nullptr) return;
    for (const auto& slot : ended) io->expire(io, slot, code);
}

// Claims a command slot and queues the packet under one hold of the mutex, so no packet can be
// sent, and no answer come in, before its slot is there to be found. Callbacks and the wake-up
// follow once the mutex is free.
int Enqueue(pxd_io_t* io, pxd_packet_ptr packet, pxd_status_t* status, const char* label, bool front) {
    pxd_status_t local;
    if (status == nullptr) status = &local;
    *status = {};
    if (io == nullptr || !packet) {
        *status = {VPL_ERR_INVALID, "The packet is invalid"};
        return 0;
    }
    // Only the pointer is kept, and pxd_write_output prints it when the packet has gone out, so
    // the label must outlive the packet, as a string literal does.
    packet->label = label;
    std::vector<pxd_command_slot_t> taken_over;
    {
        PxdLock lock(&io->mutex);
        if (io->stopping) {
            *status = {VPL_ERR_STOPPING, "The client is stopping."};
            // Released before the packet is freed, because freeing an unsent packet can run its
            // written-callback, which must not happen under the mutex.
            lock.Unlock();
            packet.reset();
            return 0;
        }
        const VPLTime_t now = VPLTime_GetMonotonicTime();
        // Counts as activity even if the table turns out to be full, so a refused command also
        // puts off the idle limit.
        io->last_activity = now;
        int chosen = -1;
        for (int i = 0; i < kCommandSlots; ++i) {
            pxd_command_slot_t& slot = io->slots[i];
            if (!slot.in_use) {
                chosen = i;
                break;
            }
            // The search stops at the first slot that is free or overdue, so at most one command
            // is taken over per call. With the 6 s default, a slot 0 held for 7 s is taken over
            // even if slot 1 is free.
            if (now - slot.queued > io->command_timeout) {
                taken_over.push_back(slot);
                chosen = i;
                break;
            }
        }
        if (chosen < 0) {
            *status = {VPL_ERR_BUSY, "The command slot table is full"};
            lock.Unlock();
            packet.reset();
            return 0;
        }
        io->slots[chosen] = {packet->user_value, packet->op_id, packet->type, true, now};
        if (!front || io->queue.empty()) {
            io->queue.push_back(std::move(packet));
        } else {
            pxd_packet_t* head = io->queue.front().get();
            if (head->prepared && head->cursor > 0) {
                // The head is on the wire already: the new packet goes right after it.
                io->queue.insert(io->queue.begin() + 1, std::move(packet));
            } else {
                // Only the head is ever prepared; give its sequence id back so the ids
                // keep following the wire order.
                if (head->prepared) {
                    head->prepared = false;
                    // Example: the head was prepared as 7 and the counter stands at 8. The counter
                    // goes back to 7, the new packet is prepared as 7, and the old head is
                    // numbered and signed again as 8 when its turn comes.
                    io->send_sequence = head->sequence;
                }
                io->queue.push_front(std::move(packet));
            }
        }
    }
    ReportExpired(io, taken_over, static_cast<int>(PXD_RESULT_TIMED_OUT));
    // Wakes the service thread from its poll; it then looks at the queue again and starts to ask
    // for a writable socket.
    pxd_ping(io->event, label);
    return 1;
}

}  // namespace

int pxd_enqueue_back(pxd_io_t* io, pxd_packet_ptr packet, pxd_status_t* status, const char* label) {
    return Enqueue(io, std::move(packet), status, label, false);
}

int pxd_enqueue_front(pxd_io_t* io, pxd_packet_ptr packet, pxd_status_t* status, const char* label) {
    return Enqueue(io, std::move(packet), status, label, true);
}

// Finding and clearing happen under one lock, so a command ends once, by its answer or by expiry.
// An answer that comes after expiry finds no slot and gets false. slot may be null if the caller
// needs no copy.
bool take_command_slot(pxd_io_t* io, uint64_t op_id, pxd_command_slot_t* slot) {
    PxdLock lock(&io->mutex);
    for (auto& s : io->slots) {
        if (s.in_use && s.op_id == op_id) {
            if (slot != nullptr) *slot = s;
            s = {};
            return true;
        }
    }
    return false;
}

// Empties only the slots. Packets still in the queue stay there and can yet be sent; their answers
// would then find no slot.
void pxd_expire_commands(pxd_io_t* io, int code) {
    std::vector<pxd_command_slot_t> ended;
    {
        PxdLock lock(&io->mutex);
        for (auto& s : io->slots) {
            if (!s.in_use) continue;
            ended.push_back(s);
            s = {};
        }
    }
    ReportExpired(io, ended, code);
}

void pxd_expire_old_commands(pxd_io_t* io) {
    std::vector<pxd_command_slot_t> ended;
    {
        PxdLock lock(&io->mutex);
        // Read with the mutex held, as the stamps in Enqueue are, so no slot carries a later time
        // and the age cannot fall below zero.
        const VPLTime_t now = VPLTime_GetMonotonicTime();
        for (auto& s : io->slots) {
            if (!s.in_use || now - s.queued <= io->command_timeout) continue;
            ended.push_back(s);
            s = {};
        }
    }
    ReportExpired(io, ended, static_cast<int>(PXD_RESULT_TIMED_OUT));
}

void pxd_prep_packet(pxd_io_t* io, pxd_packet_t* packet) {
    // A packet already prepared is left alone, which lets a half-sent one continue at its cursor
    // with the same number.
    if (packet->prepared || packet->data.size() < pxd::kHeaderSize) return;
    packet->prepared = true;
    packet->cursor = 0;
    packet->remaining = packet->data.size();
    packet->sequence = io->send_sequence++;
    packet->tag = io->tag;
    ans::PutU64(packet->data.data() + pxd::kSequenceOffset, packet->sequence);
    ans::PutU64(packet->data.data() + pxd::kTagOffset, packet->tag);
    // Comes last because it is given the data with the number and tag already in place; a change
    // to the bytes afterwards would no longer match the signature.
    pxd_sign(io->mac.get(), packet->data);
}

void pxd_unprepare_queue(pxd_io_t* io) {
    PxdLock lock(&io->mutex);
    // Clearing the flag is enough: pxd_prep_packet sets cursor, remaining, number, tag and
    // signature anew. The send counter is not touched here.
    for (auto& p : io->queue) p->prepared = false;
}

void pxd_free_queue(pxd_io_t* io) {
    std::deque<pxd_packet_ptr> dropped;
    {
        PxdLock lock(&io->mutex);
        dropped.swap(io->queue);
    }
    dropped.clear();  // written-callbacks run here, without the mutex
}

void pxd_write_output(pxd_io_t* io) {
    for (;;) {
        pxd_packet_t* head = nullptr;
        {
            PxdLock lock(&io->mutex);
            // Output queued before the login went out stays put until ready is set. This is also
            // the normal way out, once the queue is empty.
            if (io->queue.empty() || !io->ready) return;
            io->last_activity = VPLTime_GetMonotonicTime();
            head = io->queue.front().get();
            pxd_prep_packet(io, head);
        }
        // Only this thread removes packets while the connection is up, so the head
        // stays valid while the mutex is released.
        while (head->remaining > 0) {
            // Sent without the mutex, so other threads can go on queueing while the socket takes
            // the data.
            const int sent = VPLSocket_Send(io->socket, head->data.data() + head->cursor, head->remaining);
            // Zero and errors are treated alike: pause, then return with the packet still at the
            // head. If 60 of 100 bytes went out, the next call resumes at byte 60. A broken
            // connection is recognised by io_loop, from its poll flags or its read.
            if (sent <= 0) {
                VPLThread_Sleep(pxd_timing().write_backoff);
                return;
            }
            head->cursor += static_cast<size_t>(sent);
            head->remaining -= static_cast<size_t>(sent);
        }
        if (head->type != pxd::Send_timed_ping) {
            PXD_INFO("connection %lli@%s sent      %s (%d), op id %llu (%s)", ConnectionId(io),
                     io->server_address.c_str(), pxd_type_name(head->type), head->type,
                     static_cast<unsigned long long>(head->op_id), head->label);
        }
        head->written_done = true;
        // Runs without the mutex while the packet is still queued, so the callback may queue
        // commands. One put at the front lands behind this packet, whose cursor is above 0.
        if (head->written != nullptr) head->written(head, 1);
        // Declared outside the locked block so that the packet is destroyed after the mutex is
        // released.
        pxd_packet_ptr done;
        {
            PxdLock lock(&io->mutex);
            // Looked up by address, not simply popped, because the queue may have changed while
            // the mutex was free.
            auto it = std::find_if(io->queue.begin(), io->queue.end(),
                                   [head](const pxd_packet_ptr& p) { return p.get() == head; });
            if (it != io->queue.end()) {
                done = std::move(*it);
                io->queue.erase(it);
            }
            io->last_activity = VPLTime_GetMonotonicTime();
        }
    }
}

int io_loop(pxd_io_t* io, uint8_t* buf, int count, bool first_bytes) {
    // A value of 0 or below switches the partial timeout off. The deadline belongs to one call, so
    // the three reads in pxd_read_packet each get their own 20 s by default.
    const int32_t partial_seconds = std::max<int32_t>(0, pxd_partial_timeout.load());
    const VPLTime_t partial = static_cast<VPLTime_t>(partial_seconds) * pxd_timing().second;
    // A new packet may be long in coming; once its first bytes are here the rest must
    // follow within the partial timeout, counted from their arrival.
    VPLTime_t deadline = VPLTIME_INVALID;
    if (partial_seconds > 0 && !first_bytes) deadline = VPLTime_GetMonotonicTime() + partial;

    int got = 0;
    while (got < count && !io->stopping) {
        VPLTime_t now = VPLTime_GetMonotonicTime();
        VPLTime_t timeout = kNoDeadlineWait;
        if (deadline != VPLTIME_INVALID) timeout = deadline > now ? deadline - now : 0;
        VPLTime_t idle_limit = 0;
        // VPLTIME_INVALID stands for no expiry; the std::min below relies on it being larger than
        // a real time.
        VPLTime_t next_expiry = VPLTIME_INVALID;
        bool wants_write = false;
        {
            PxdLock lock(&io->mutex);
            idle_limit = io->idle_limit;
            // Asks for a writable socket only if there is something that may be sent. Otherwise an
            // idle socket, nearly always writable, would end each poll at once.
            wants_write = !io->queue.empty() && io->ready;
            for (const auto& slot : io->slots) {
                // The extra microsecond matches the strict comparison in pxd_expire_old_commands:
                // a command queued at 10 s with a 6 s timeout is still open at 16 s exactly and
                // due one microsecond later.
                if (slot.in_use) next_expiry = std::min(next_expiry, slot.queued + io->command_timeout + 1);
            }
        }
        // Polling for a quarter of the limit bounds how late an idle connection is noticed. With
        // 20 s idle limit the poll lasts 5 s at most; if a command is due in 3 s, the next step
        // cuts it to 3 s.
        if (idle_limit > 0) timeout = std::min(timeout, idle_limit / 4);
        // Wake up for the first command that runs out of time, so it ends when it is due.
        if (next_expiry != VPLTIME_INVALID) timeout = std::min(timeout, next_expiry > now ? next_expiry - now : 0);
        timeout = std::max(timeout, kMinPoll);

        VPLSocket_poll_t entries[2];
        entries[0].fd = io->socket;
        entries[0].events = io->connected ? VPLSOCKET_POLL_RDNORM : 0;
        if (wants_write) entries[0].events |= VPLSOCKET_POLL_OUT;
        entries[0].revents = 0;
        entries[1].fd = pxd_event_socket(io->event);
        entries[1].events = VPLSOCKET_POLL_RDNORM;
        entries[1].revents = 0;
        const int rc = VPLSocket_Poll(entries, 2, timeout);
        pxd_check_event(io->event, entries[1].revents);
        pxd_expire_old_commands(io);
        if ((entries[0].revents & VPLSOCKET_POLL_OUT) != 0) pxd_write_output(io);

        // An interrupted poll is no failure: the flags were set to 0 beforehand, so the pass goes
        // on as if nothing had arrived and the limits are still checked.
        if (rc < 0 && rc != VPL_ERR_AGAIN && rc != VPL_ERR_INTR) {
            PXD_INFO("poll() failed with error code %d", rc);
            return -1;
        }
        if ((entries[0].revents & (VPLSOCKET_POLL_ERR | VPLSOCKET_POLL_HUP | VPLSOCKET_POLL_INVALID)) != 0) {
            PXD_INFO("connection %lli@%s failed    poll flags 0x%x", ConnectionId(io), io->server_address.c_str(),
                     entries[0].revents);
            return -1;
        }
        // Taken afresh, since the poll and a pause in pxd_write_output may have used up time. The
        // deadline is tested before reading, so bytes that arrive too late are not accepted.
        now = VPLTime_GetMonotonicTime();
        if (deadline != VPLTIME_INVALID && now >= deadline) {
            PXD_WARN("connection %lli@%s reached the partial packet timeout.", ConnectionId(io),
                     io->server_address.c_str());
            return -1;
        }
        if ((entries[0].revents & VPLSOCKET_POLL_RDNORM) != 0) {
            const int n = VPLSocket_Recv(io->socket, buf + got, static_cast<size_t>(count - got));
            if (n < 0 && n != VPL_ERR_AGAIN && n != VPL_ERR_INTR) {
                PXD_INFO("connection %lli@%s failed    count %d.", ConnectionId(io), io->server_address.c_str(), n);
                return -1;
            }
            // At least one byte is always requested here, so 0 can only mean that the peer closed
            // the connection.
            if (n == 0) {
                PXD_INFO("connection %lli@%s closed", ConnectionId(io), io->server_address.c_str());
                return -1;
            }
            if (n > 0) {
                if (got == 0 && deadline == VPLTIME_INVALID && partial_seconds > 0) deadline = now + partial;
                got += n;
            }
        }
        {
            PxdLock lock(&io->mutex);
            now = VPLTime_GetMonotonicTime();
            // Bytes received here do not renew last_activity; pxd_read_packet does so once a
            // packet is whole. Setting stopping ends this loop and makes Enqueue refuse further
            // commands.
            if (io->idle_limit > 0 && now > io->last_activity && now - io->last_activity > io->idle_limit &&
                io->queue.empty()) {
                PXD_INFO("closing idle connection %lli@%s.", ConnectionId(io), io->server_address.c_str());
                io->stopping = true;
            }
        }
    }
    return got;
}

pxd_packet_ptr pxd_read_packet(pxd_io_t* io) {
    uint8_t start[4];
    // The flag is tested besides the count because the idle check can set it in the very pass that
    // delivered the last byte.
    if (io_loop(io, start, 2, true) < 2 || io->stopping) return nullptr;
    if (io_loop(io, start + 2, 2, false) < 2 || io->stopping) return nullptr;
    const uint16_t check = ans::GetU16(start);
    const uint16_t length = ans::GetU16(start + 2);
    // Tested before the allocation, which bounds its size, and the lower limit ensures that the
    // header fields read further down lie within the data.
    if (length < pxd::kHeaderSize || length > pxd_max_packet()) {
        PXD_ERROR("connection %lli@%s failed on the packet size check (%d).", ConnectionId(io),
                  io->server_address.c_str(), length);
        return nullptr;
    }
    // The first field is the bitwise complement of the length: 30 is 0x001E, so 0xFFE1 is
    // expected. The cast is needed because ~ works on int and gives -31, which never equals a
    // 16-bit value.
    if (check != static_cast<uint16_t>(~length)) {
        PXD_ERROR("connection %lli@%s:  The lengths didn't match (%d vs %d).", ConnectionId(io),
                  io->server_address.c_str(), check, length);
        return nullptr;
    }
    pxd_packet_ptr packet(new (std::nothrow) pxd_packet_t);
    if (!packet) {
        PXD_ERROR("I failed to malloc the packet structure.");
        return nullptr;
    }
    try {
        packet->data.assign(length, 0);
    } catch (const std::bad_alloc&) {
        PXD_ERROR("malloc failed during read_packet");
        return nullptr;
    }
    // The four bytes already read go back in front, so data holds the whole frame and the offsets
    // count from its first byte.
    std::memcpy(packet->data.data(), start, sizeof(start));
    const int body = static_cast<int>(length) - static_cast<int>(sizeof(start));
    const int got = io_loop(io, packet->data.data() + sizeof(start), body, false);
    if (got != body) {
        PXD_ERROR("connection %lli@%s failed trying to read the body:  %d bytes received, expected %d.",
                  ConnectionId(io), io->server_address.c_str(), got, body);
        return nullptr;
    }
    packet->type = ans::GetU16(packet->data.data() + 4);
    packet->op_id = ans::GetU64(packet->data.data() + pxd::kOpIdOffset);
    packet->sequence = ans::GetU64(packet->data.data() + pxd::kSequenceOffset);
    packet->tag = ans::GetU64(packet->data.data() + pxd::kTagOffset);
    packet->log_flag = io->log_flag;
    packet->remaining = 0;
    {
        PxdLock lock(&io->mutex);
        io->last_activity = VPLTime_GetMonotonicTime();
    }
    return packet;
}

// Does not read from the socket or expire commands, so incoming data waits until io_loop runs
// again.
void sleep_seconds(pxd_io_t* io, int seconds) {
    if (seconds <= 0) return;
    const VPLTime_t end = VPLTime_GetMonotonicTime() + static_cast<VPLTime_t>(seconds) * pxd_timing().second;
    // A failed socket reports its error at once in every poll. Leaving it out from then on lets
    // the rest of the wait pass on the wake-up pair alone instead of in a busy loop.
    bool socket_failed = false;
    while (!io->stopping) {
        const VPLTime_t now = VPLTime_GetMonotonicTime();
        if (now >= end) break;
        bool wants_write = false;
        {
            PxdLock lock(&io->mutex);
            wants_write = !io->queue.empty() && io->ready;
        }
        VPLSocket_poll_t entries[2];
        entries[0].fd = pxd_event_socket(io->event);
        entries[0].events = VPLSOCKET_POLL_RDNORM;
        entries[0].revents = 0;
        int count = 1;
        // The socket takes the second entry so that the wake-up pair stays at index 0 whether one
        // or two are polled.
        if (io->socket != VPLSOCKET_INVALID && !socket_failed && wants_write) {
            entries[1].fd = io->socket;
            entries[1].events = VPLSOCKET_POLL_OUT;
            entries[1].revents = 0;
            count = 2;
        }
        // The result is not needed: the flags start at 0, and the loop checks the clock and the
        // stopping flag again after any return.
        VPLSocket_Poll(entries, count, end - now);
        pxd_check_event(io->event, entries[0].revents);
        if (count == 2) {
            if ((entries[1].revents & (VPLSOCKET_POLL_ERR | VPLSOCKET_POLL_HUP | VPLSOCKET_POLL_INVALID)) != 0) {
                socket_failed = true;
            } else if ((entries[1].revents & VPLSOCKET_POLL_OUT) != 0) {
                pxd_write_output(io);
            }
        }
    }
}
