// The notification-service device client: open and close, the device thread (connect,
// log in, read and dispatch, reconnect with back-off), subscriptions and wake-ups.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "ans_device_internal.h"
#include "vpl_error.h"
#include "vplex_assert.h"

namespace ans {

// ---------------------------------------------------------------------------------------
// Timing and log time

namespace {

// The values follow the field order of ans_timing_t: delay_second, shutdown_linger and
// background_step get one second each, pack_retry 200 ms.
constexpr ans_timing_t kDefaultTiming{kSecond, kSecond, kSecond, 200 * kMillisecond};
// A test may set the timing while clients closed without waiting still end on their
// own threads, which read it.
std::mutex g_timingMutex;
ans_timing_t g_timing = kDefaultTiming;
// Null selects VPLDetachableThread_Create. ans_open loads the pointer once per client, so a change
// affects only clients opened afterwards.
std::atomic<ans_thread_creator_t> g_deviceThreadCreator{nullptr};

// The device threads of clients closed without waiting that have not yet ended: such a
// close leaves its thread to say goodbye to the server and call the owner's callbacks,
// which an owner that stops must wait for. Never destroyed: an owner that does not wait
// may let the process exit while such a thread still counts itself out.
struct LiveThreads {
    std::mutex mutex;
    std::condition_variable ended;
    int count = 0;
};
LiveThreads& Live() {
    // Built on the first call; the language lets exactly one of several racing threads run the
    // initialisation while the others wait for it.
    static auto* live = new LiveThreads;
    return *live;
}

// ans_close adds 1 for a close without waiting and RunDevice takes it back as its last step. With
// two such closes the count goes to 2, the first thread to end makes it 1 and wakes nobody, the
// second makes it 0 and wakes the waiters. Changing the count and notifying under the same mutex
// means that ans_wait_threads cannot miss the drop to 0 between its test and its wait.
void ChangeLiveThreads(int by) {
    LiveThreads& live = Live();
    std::lock_guard<std::mutex> lock(live.mutex);
    live.count += by;
    if (live.count == 0) live.ended.notify_all();
}

}  // namespace

// Returns a copy, so the lock is not held during a wait and a wait in progress keeps the lengths
// it started with.
ans_timing_t Timing() {
    std::lock_guard<std::mutex> lock(g_timingMutex);
    return g_timing;
}

// A four-digit year gives 27 characters, so a buffer of 28 holds the text and its terminator;
// snprintf cuts the text short in a smaller one.
void TimeTextOf(VPLTime_t wallClock, char* buf, size_t size) {
    VPLTime_CalendarTime_t t;
    VPLTime_ConvertToCalendarTimeUtc(wallClock, &t);
    snprintf(buf, size, "%04d/%02d/%02d %02d:%02d:%02d.%03d UTC", t.year, t.month, t.day, t.hour, t.min, t.sec,
             t.msec);
}

void TimeText(char* buf, size_t size) { TimeTextOf(VPLTime_GetWallClockTime(), buf, size); }

// ---------------------------------------------------------------------------------------
// Registry of open clients

namespace {

// Guards the set of live handles and also the magic and active_calls fields of the records, which
// have to change in step with the set.
VPLMutex__t g_registry_lock = VPLMUTEX_INIT;
// Signalled when a client's active_calls falls to 0. All clients share it, so a waiter has to test
// its own client's count again after waking.
VPLCond__t g_registry_cond = VPLCOND_INIT;
std::unordered_set<ans_client_t*>& Registry() {
    static std::unordered_set<ans_client_t*> live;
    return live;
}

void Register(ans_client_t* client) {
    MutexAutoLock lock(&g_registry_lock);
    client->magic = kClientMagic;
    Registry().insert(client);
}

// Makes the handle invalid for every later call.
void Invalidate(ans_client_t* client) {
    // Calls that already hold a ClientRef are not stopped by this; DrainCalls waits for them.
    // Invalidating has to come before draining, or new calls could enter after the count had
    // reached 0.
    MutexAutoLock lock(&g_registry_lock);
    client->magic = 0;
    Registry().erase(client);
}

// Waits until no entry point is inside the client any more.
void DrainCalls(ans_client_t* client) {
    MutexAutoLock lock(&g_registry_lock);
    while (client->active_calls > 0) VPLCond_TimedWait(&g_registry_cond, &g_registry_lock, VPLTIME_INVALID);
}

}  // namespace

ClientRef::ClientRef(ans_client_t* client) : client_(nullptr) {
    MutexAutoLock lock(&g_registry_lock);
    // The order of the tests matters: the pointer may refer to freed memory, so it is only looked
    // up as a value in the set, and magic is read only once the set has confirmed it. Raising the
    // count under the same lock leaves no gap in which the client could be freed between the check
    // and its use.
    if (client != nullptr && Registry().count(client) != 0 && client->magic == kClientMagic) {
        ++client->active_calls;
        client_ = client;
    }
}

ClientRef::~ClientRef() { Release(); }

// May run twice on one reference: ans_close gives its reference up before joining, and the
// destructor then finds null and does nothing.
void ClientRef::Release() {
    if (client_ == nullptr) return;
    MutexAutoLock lock(&g_registry_lock);
    // The broadcast happens with the lock held. DrainCalls cannot return until the lock is
    // released, so this thread has finished with the record by the time another one frees it.
    if (--client_->active_calls == 0) VPLCond_Broadcast(&g_registry_cond);
    client_ = nullptr;
}

// ---------------------------------------------------------------------------------------
// Client records

namespace {

// Every mutex of a record, so that making and freeing one cannot disagree.
std::array<VPLMutex__t*, 3> RecordLocks(ans_client_t* client) {
    // A mutex of this kind added to the record belongs in this list, with the array size raised to
    // match. device_thread_stored is a std::mutex, which makes and destroys itself, and so is not
    // listed.
    return {&client->output_lock, &client->foreground_lock, &client->keep_alive.lock};
}

}  // namespace

// Copies what the caller passed, so its buffers may go once ans_open returns. A null string
// becomes an empty one, and a null or non-positive-length blob or key leaves the vector empty. The
// result is owned by the caller and ends in FreeClientRecord.
ans_client_t* MakeClientRecord(const ans_open_params_t& params) {
    auto client = std::make_unique<ans_client_t>();
    client->server_name = params.server_name != nullptr ? params.server_name : "";
    if (params.blob != nullptr && params.blob_length > 0) {
        const auto* blob = static_cast<const uint8_t*>(params.blob);
        client->login_blob.assign(blob, blob + params.blob_length);
    }
    if (params.key != nullptr && params.key_length > 0) {
        const auto* key = static_cast<const uint8_t*>(params.key);
        client->session_key.assign(key, key + params.key_length);
    }
    client->device_type = params.device_type != nullptr ? params.device_type : "";
    client->client_name = params.client_name != nullptr ? params.client_name : "";
    client->verbose = params.verbose != 0;
    client->callbacks = params.callbacks;
    client->server_port = params.server_port != 0 ? params.server_port : ANS_DEFAULT_SERVER_PORT;
    client->default_keep_port = params.keep_alive_port != 0 ? params.keep_alive_port : ANS_DEFAULT_KEEP_ALIVE_PORT;
    // The working port, as opposed to the configured one: DeclareDown sets it back to
    // default_keep_port, so a port learned on one connection is not carried into the next.
    client->keep_port = client->default_keep_port;
    client->random.Seed(ClockSeed(VPLTime_GetWallClockTime()));
    client->keep_alive.client = client.get();

    // Made before the locks and events, so that on failure the unique_ptr can simply delete the
    // record with nothing else to undo.
    client->keep_alive.udp_socket = VPLSocket_Create(VPL_PF_INET, VPLSOCKET_DGRAM, 1);
    if (client->keep_alive.udp_socket == VPLSOCKET_INVALID) {
        ANS_ERROR("VPLSocket_Create(keep-alive) failed");
        return nullptr;
    }
    for (VPLMutex__t* lock : RecordLocks(client.get())) {
        const int rc = VPLMutex_Init(lock);
        if (rc != VPL_OK) ANS_ERROR("VPLMutex_Init failed: %d", rc);
    }
    MakeEvent(&client->device_event, "device");
    MakeEvent(&client->keep_alive.event, "keep-alive");
    return client.release();
}

// Reached by three routes: a failed ans_open, a waiting ans_close after its join, and EndOfThread
// after a close without waiting. In each case the keep-alive thread must have ended or never
// started, because the events, sockets and locks it works with go away here.
void FreeClientRecord(ans_client_t* client) {
    if (client == nullptr) return;
    CloseEvent(&client->device_event);
    CloseEvent(&client->keep_alive.event);
    if (client->socket != VPLSOCKET_INVALID) VPLSocket_Close(client->socket);
    if (client->keep_alive.udp_socket != VPLSOCKET_INVALID) VPLSocket_Close(client->keep_alive.udp_socket);
    client->output_queue.clear();
    client->keep_alive.udp_queue.clear();
    DestroyEvent(&client->device_event);
    DestroyEvent(&client->keep_alive.event);
    for (VPLMutex__t* lock : RecordLocks(client)) {
        // A lock whose initialisation failed does not carry the live marker and is passed over,
        // since destroying it would act on a mutex that was never made.
        if (lock->isInitialized == VPL_MARKER_LIVE) VPLMutex_Destroy(lock);
    }
    delete client;
}

// ---------------------------------------------------------------------------------------
// Back-off

int BackoffJitterBound(int delay) {
    // Integer division makes delays under 8 free of jitter: 7 / 4 is 1, which becomes 0, while 8
    // gives 2 and 20 gives 5. SyncOpenSocket draws no random number for a bound of 0.
    const int quarter = delay / 4;
    return quarter < 2 ? 0 : quarter;
}

// Doubles the time actually waited, up to the maximum: with a maximum of 60, 5 becomes 10 and 40
// becomes 60.
int NextBackoff(int waited, int max_delay) { return std::min(waited * 2, max_delay); }

// Waits n delay_seconds on the device thread but stays responsive: a stop or a network change ends
// it early, and queued output is still written if a socket is open. It leaves network_changed set
// for the caller. After such an early end SyncOpenSocket tries at once, and if that attempt fails
// it clears the flag and goes back to the shortest delay.
void SleepSeconds(ans_client_t* client, int n) {
    if (n <= 0) return;
    // The end is fixed before the loop, so wake-ups for the event or for output do not lengthen
    // the wait; each poll gets only the time that remains.
    const VPLTime_t end = VPLTime_GetMonotonicTime() + static_cast<VPLTime_t>(n) * Timing().delay_second;
    while (!client->stop_now && !client->network_changed) {
        const VPLTime_t now = VPLTime_GetMonotonicTime();
        if (now >= end) break;
        VPLSocket_poll_t entries[2];
        // ans_close and ans_onNetworkConnected signal this event after setting their flags.
        // Without it in the poll, the flags would be noticed only when the whole delay had passed.
        entries[0].fd = EventFd(&client->device_event);
        entries[0].events = VPLSOCKET_POLL_RDNORM;
        entries[1].fd = client->socket;
        entries[1].events = 0;
        // Writability is asked for only while output is waiting. An idle socket is nearly always
        // writable, so asking regardless would end each poll at once and turn the wait into a busy
        // loop.
        if (client->socket != VPLSOCKET_INVALID && WantsWrite(client)) entries[1].events = VPLSOCKET_POLL_OUT;
        (void)VPLSocket_Poll(entries, 2, end - now);
        CheckEvent(&client->device_event, entries[0].revents);
        if ((entries[1].revents & VPLSOCKET_POLL_OUT) != 0) WriteOutput(client);
    }
}

// ---------------------------------------------------------------------------------------
// Connecting

namespace {

// Makes one TCP connection, retrying with back-off. Invalid only when stopping.
VPLSocket__t SyncOpenSocket(ans_client_t* client, VPLNet_addr_t* addr_out) {
    const char* server = client->server_name.c_str();
    const int port = client->server_port;
    ANS_ALWAYS("starting a connection attempt to %s:%d", server, port);
    // Local to this call, it grows with failed attempts to connect. client->reconnect_delay is a
    // separate back-off, kept by DeclareDown for connections that were made and then lost.
    int delay = ans_min_delay.load();
    while (!client->stop_now) {
        // Once the delay has reached its maximum the failure warnings stop, so a long outage does
        // not fill the log with them.
        const bool quiet = !client->verbose || delay >= ans_max_delay.load();
        if (client->verbose) ANS_INFO("I am attempting to connect to %s:%d", server, port);
        VPLSocket__t sock = VPLSocket_Create(VPL_PF_INET, VPLSOCKET_STREAM, 1);
        if (sock == VPLSOCKET_INVALID) {
            if (!quiet) ANS_WARN("I failed to create a socket.");
        } else {
            // The name is looked up again for each attempt, so a changed address is picked up
            // without reopening the client.
            const VPLNet_addr_t addr = VPLNet_ResolveAddress(server);
            if (addr == VPLNET_ADDR_INVALID) {
                if (!quiet) ANS_WARN("I failed to get an address for the server.");
            } else {
                VPLSocket_addr_t to{VPL_PF_INET, addr, htons(static_cast<uint16_t>(port))};
                const int rc = VPLSocket_Connect(sock, &to, sizeof(to));
                if (rc == VPL_OK) {
                    *addr_out = addr;
                    // The open socket passes to the caller here; the failure paths below close
                    // theirs before waiting.
                    return sock;
                }
                if (!quiet) {
                    char text[32] = "";
                    VPLNet_AddrToString(&addr, text, sizeof(text));
                    ANS_WARN("The connect attempt to %s(%s):%d failed:  %d (%s)", server, text, port, rc,
                             rc == VPL_ERR_TIMEOUT ? "timeout" : "unknown");
                }
            }
            VPLSocket_Close(sock);
        }
        if (client->stop_now) break;
        // Testing and clearing in one step keeps a change reported at this moment from being lost.
        // The next attempt then starts without a wait and with the shortest delay.
        if (client->network_changed.exchange(false)) {
            delay = ans_min_delay.load();
            continue;
        }
        const int bound = BackoffJitterBound(delay);
        // Jitter keeps devices that lost the server together from returning in step. A delay of 8
        // has a bound of 2; if the draw is 1, the wait is 9 and the next delay 18, as the doubling
        // starts from the jittered value. Jitter is added after the cap, so a wait can exceed the
        // maximum.
        const int wait = delay + static_cast<int>(bound > 0 ? client->random.Draw(static_cast<uint32_t>(bound)) : 0);
        if (client->verbose && delay < ans_max_delay.load()) ANS_INFO("I will try again in %ds.", wait);
        SleepSeconds(client, wait);
        delay = NextBackoff(wait, ans_max_delay.load());
    }
    return VPLSOCKET_INVALID;
}

// Readies the record for a new connection and only then tells the owner. The keep-alive state and
// the queue are put right before the socket is stored, and connection_active is called with
// neither lock held, so the owner may call back into the client.
void Connected(ans_client_t* client, VPLSocket__t sock, VPLNet_addr_t addr) {
    {
        MutexAutoLock lock(&client->keep_alive.lock);
        client->keep_alive.server_addr = addr;
        client->keep_alive.timeout_flag = false;
        client->keep_alive.timed_out_generation = kNoGeneration;
        // No generation is current until DeclareOnline hands one out, so between connecting and
        // the end of the login the keep-alive has no connection to time.
        client->keep_alive.generation = kNoGeneration;
    }
    {
        MutexAutoLock lock(&client->output_lock);
        // Packets may have been queued during the back-off. Each is rewound to its first byte and
        // marked unprepared, because a cursor left part-way would begin the new stream in the
        // middle of a packet.
        for (auto& packet : client->output_queue) {
            packet->prepared = false;
            packet->cursor = 0;
            packet->remaining = packet->buffer.size();
        }
    }
    client->server_addr = addr;
    client->socket = sock;
    const VPLNet_addr_t local = VPLSocket_GetAddr(sock);
    char remote_text[32] = "";
    char local_text[32] = "";
    VPLNet_AddrToString(&addr, remote_text, sizeof(remote_text));
    VPLNet_AddrToString(&local, local_text, sizeof(local_text));
    ANS_INFO("I am connected to %s(%s):%d via %s:%d", client->server_name.c_str(), remote_text,
             static_cast<int>(client->server_port), local_text, static_cast<int>(ntohs(VPLSocket_GetPort(sock))));
    if (client->callbacks.connection_active != nullptr) client->callbacks.connection_active(client, local);
}

// Delivers one accepted packet to its callback.
void Dispatch(ans_client_t* client, ans_unpacked_t* u) {
    // Runs on the device thread after the signature check and Unpack. The type may be rewritten
    // before delivery, so callbacks see the type described at ans_callbacks_t and not always the
    // one received.
    const auto& cb = client->callbacks;
    const unsigned long long async_id = u->async_id;
    bool called = false;
    switch (u->type) {
    case Send_state_list:
    case Send_state_compat:
        ANS_INFO("received a device state list (asyncId=%llu)", async_id);
        // Both list types reach the owner as Send_state_compat (42), which leaves it one number
        // for a list beside 43 for a single device.
        u->type = Send_state_compat;
        if (cb.receive_device_state != nullptr) cb.receive_device_state(client, u);
        called = true;
        break;
    case Send_unicast:
        ANS_INFO("received notification (asyncId=%llu) for user %llu", async_id,
                 static_cast<unsigned long long>(u->user_id));
        if (cb.receive_notification != nullptr) cb.receive_notification(client, u);
        called = true;
        break;
    case Send_multicast:
        ANS_INFO("received multicast (asyncId=%llu) for user %llu", async_id,
                 static_cast<unsigned long long>(u->user_id));
        if (cb.receive_notification != nullptr) cb.receive_notification(client, u);
        called = true;
        break;
    case Send_response:
        // 1 is also the number of Send_state_list; there is no clash, because responses have a
        // callback of their own and lists are delivered as 42.
        u->type = 1;
        if (cb.receive_response != nullptr) cb.receive_response(client, u);
        called = true;
        break;
    case Send_device_update:
        ANS_INFO("received a device update (asyncId=%llu)", async_id);
        if (cb.receive_device_state != nullptr) cb.receive_device_state(client, u);
        called = true;
        break;
    case Send_sleep_setup:
        ANS_INFO("received a requested sleep configuration (asyncId=%llu)", async_id);
        if (cb.receive_sleep_setup != nullptr) cb.receive_sleep_setup(client, u);
        called = true;
        break;
    case Reject_credentials:
        ANS_INFO("received a credentials rejection (asyncId=%llu)", async_id);
        if (cb.reject_credentials != nullptr) cb.reject_credentials(client);
        called = true;
        break;
    // Packet types without a callback are no error here and the connection carries on.
    default: break;
    }
    if (called) ANS_INFO("callback completed");
}

// One connection from the challenge to its end. Returns the packets read in the loop.
int RunConnection(ans_client_t* client) {
    // A result of -1 means that the setup failed and DeclareDown has already run, back-off
    // included. A result of 0 or more leaves the socket open for RunDevice to deal with. The
    // challenge is not part of the count.
    uint64_t first_counter = 0;
    PacketPtr first = ReadPacket(client);
    if (!first) {
        DeclareDown(client, "I failed to read the challenge");
        return -1;
    }
    // Only the challenge may come unsigned at the start: anything else before the signing
    // record exists could not be verified, so it is not acted on.
    if (first->Type() != Send_challenge || !Unpack(client, *first, &first_counter)) {
        DeclareDown(client, "The challenge packet was invalid");
        return -1;
    }
    // The signing record outlives a connection: it is made after the first valid challenge, reused
    // on reconnects and dropped in EndOfThread.
    if (!client->mac) client->mac = MakeMac(client);
    if (!client->mac) {
        DeclareDown(client, "The MAC setup failed");
        return -1;
    }
    ans_message_t login;
    login.type = Send_login_blob;
    login.length = static_cast<uint32_t>(client->login_blob.size());
    login.data = client->login_blob.data();
    PacketPtr blob = Pack(client, login);
    if (!blob) {
        DeclareDown(client, "The blob send failed");
        return -1;
    }
    blob->label = "control";
    {
        MutexAutoLock lock(&client->output_lock);
        // Put at the front because other threads may have queued packets while there was no
        // connection, and the login has to reach the server before them.
        client->output_queue.push_front(std::move(blob));
    }
    client->login_blob_sent = true;
    WriteOutput(client);

    uint64_t counter = 0;
    int read = 0;
    // A rejected login ends this connection but not the thread: RunDevice declares it down, and
    // after the back-off the same blob is tried again.
    while (!client->stop_now && !client->credentials_rejected) {
        PacketPtr packet = ReadPacket(client);
        if (!packet) break;
        ++read;
        // Here 0 means that the signature did not verify. The test comes before Unpack, so no
        // field of such a packet is acted on, and the connection is given up instead of just the
        // packet.
        if (IsBlobRejection(client->mac.get(), packet->buffer.data(), packet->buffer.size()) == 0) {
            ANS_WARN("The packet signature is invalid");
            break;
        }
        std::unique_ptr<ans_unpacked_t> u = Unpack(client, *packet, &counter);
        if (!u) break;
        Dispatch(client, u.get());
    }
    return read;
}

// True when the client was closed without waiting (the thread freed it).
bool EndOfThread(ans_client_t* client) {
    ANS_ALWAYS("client %p is stopping", static_cast<void*>(client));
    // The socket is still open here when the stop interrupted a working connection, because
    // RunDevice then leaves out its own DeclareDown. After a connection that had already been
    // declared down there is nobody to notify and the linger is skipped.
    if (client->socket != VPLSOCKET_INVALID) {
        ans_message_t shutdown;
        shutdown.type = Send_device_shutdown;
        QueuePacket(client, Pack(client, shutdown), "control", true);
        // Give the shutdown notice its moment on the wire before the socket closes.
        const VPLTime_t end = VPLTime_GetMonotonicTime() + Timing().shutdown_linger;
        for (VPLTime_t now = VPLTime_GetMonotonicTime(); now < end; now = VPLTime_GetMonotonicTime()) {
            // With no output left the poll asks for no event, yet errors and hang-ups are still
            // reported, so the linger ends early once the connection has gone.
            VPLSocket_poll_t entry{client->socket, static_cast<uint16_t>(WantsWrite(client) ? VPLSOCKET_POLL_OUT : 0), 0};
            (void)VPLSocket_Poll(&entry, 1, end - now);
            if ((entry.revents & VPLSOCKET_POLL_OUT) != 0) WriteOutput(client);
            if ((entry.revents & (VPLSOCKET_POLL_ERR | VPLSOCKET_POLL_HUP | VPLSOCKET_POLL_INVALID)) != 0) break;
        }
    }
    // Runs even when there was no connection, which gives the owner its final connection_down.
    // With stop_now set, it skips the back-off.
    DeclareDown(client, "This thread is stopping");
    ASSERT(client->stop_now);

    // The keep-alive thread works on memory inside this record, so it is stopped and joined before
    // the events are closed and long before the record is freed.
    StopKeepAlive(client, true);
    if (client->keep_alive_started) {
        const int rc = VPLDetachableThread_Join(&client->keep_alive_thread);
        if (rc != VPL_OK) ANS_ERROR("The join with the keep-alive thread failed: %d", rc);
    }
    EmptyOutputQueue(client);
    CloseEvent(&client->device_event);
    CloseEvent(&client->keep_alive.event);
    client->mac.reset();
    client->challenge.clear();

    // The sign says who frees the record: 1 means this thread, 2 the caller of ans_close that is
    // joining it. ans_close stores the sign before stop_now, so a stop made there finds it already
    // set.
    while (client->cleanup_sign == 0) {
        ANS_INFO("I am waiting for the cleanup sign.");
        VPLThread_Sleep(kSecond);
    }
    // No entry point may still be inside the client when it goes away.
    DrainCalls(client);
    // Kept in a local because the record may not be read after it has been freed. With sign 2 the
    // record stays until the joining caller frees it.
    const bool free_here = client->cleanup_sign == 1;
    if (client->callbacks.connection_closed != nullptr) client->callbacks.connection_closed(client);
    if (free_here) FreeClientRecord(client);
    ANS_INFO("The device thread is exiting.");
    return free_here;
}

// Alternates between connecting and serving one connection until the client stops, then winds the
// client up. Taking device_thread_stored once at the start holds the thread back until ans_open
// has stored its handle, which an ans_close from a callback needs.
void* RunDevice(void* arg) {
    auto* client = static_cast<ans_client_t*>(arg);
    { std::lock_guard<std::mutex> stored(client->device_thread_stored); }
    ANS_ALWAYS("client %p has started, device type %s", static_cast<void*>(client), client->platform.c_str());
    client->reconnect_delay = ans_min_delay.load();
    while (!client->stop_now) {
        VPLNet_addr_t addr = VPLNET_ADDR_INVALID;
        VPLSocket__t sock = SyncOpenSocket(client, &addr);
        if (sock == VPLSOCKET_INVALID) break;
        Connected(client, sock, addr);
        const int read = RunConnection(client);
        if (read < 0) continue;  // already declared down
        // A connection that brought fewer than four packets after the challenge keeps the grown
        // delay, so a server that accepts and soon drops the device is still approached ever more
        // slowly. With a minimum of 2 and a current delay of 16, three packets lead to a wait of
        // 32, while four reset the delay to 2, which DeclareDown doubles to 4.
        constexpr int kLivelyConnection = 4;
        if (read >= kLivelyConnection) client->reconnect_delay = ans_min_delay.load();
        // When stopping, the socket is left open so that EndOfThread can still send the shutdown
        // notice over it.
        if (!client->stop_now) DeclareDown(client, "The device socket failed");
    }
    // The last step of a thread its client's close left behind: the client is freed.
    if (EndOfThread(client)) ChangeLiveThreads(-1);
    return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Online and down

void SendSubscriptions(ans_client_t* client) {
    // The list is copied under the lock and used after its release: subscriptions_rejected may
    // call ans_setSubscriptions, which takes output_lock itself, and queueing must not happen with
    // it held.
    std::vector<uint64_t> list;
    {
        MutexAutoLock lock(&client->output_lock);
        list = client->subscriptions;
        const int max = ans_max_subs.load();
        if (list.empty()) {
            ANS_INFO("This client has no device subscriptions");
            return;
        }
        // A limit of 0 or less means the server has not named one, and the list goes out as it is.
        // With a limit of 100, 100 ids are sent and 101 are dropped; the stored list is cleared
        // too, so it is not rejected again at the next login.
        if (max > 0 && static_cast<int64_t>(list.size()) > max) {
            ANS_ERROR("The subscription list is too large (%d).", static_cast<int>(list.size()));
            client->subscriptions.clear();
            list.clear();
        }
    }
    if (list.empty()) {
        if (client->callbacks.subscriptions_rejected != nullptr) client->callbacks.subscriptions_rejected(client);
        return;
    }
    ans_message_t message;
    message.type = Send_subscriptions;
    // Eight bytes per id: three subscriptions make a length of 24.
    message.length = static_cast<uint32_t>(list.size() * 8);
    message.data = reinterpret_cast<const uint8_t*>(list.data());
    QueuePacket(client, MakeDeferred(message), "control");
    WriteOutput(client);
}

// Takes effect once per connection: exchange lets the first call through, later ones return at
// once, and DeclareDown clears the flag for the next connection.
void DeclareOnline(ans_client_t* client) {
    if (client->online.exchange(true)) return;
    ANS_INFO("login completed for client %p", static_cast<void*>(client));
    if (client->callbacks.login_completed != nullptr) client->callbacks.login_completed(client);
    SendSubscriptions(client);
    ans_keep_alive_t* ka = &client->keep_alive;
    {
        MutexAutoLock lock(&ka->lock);
        // Each login takes the next number, so a timeout recorded for an earlier connection can be
        // told from one that concerns this connection.
        ka->generation = client->generation_counter++;
        client->online_generation = ka->generation;
        ka->timed_out_generation = kNoGeneration;
        ka->timeout_flag = false;
    }
    // Signalled after the lock is released, so the woken keep-alive thread finds the new
    // generation and can take the lock straight away.
    PingThread(&ka->event);
    if (client->background_interval.load() > 0) QueueTcpPing(client, "declare_online");
}

// Ends a connection and also serves the wait before the next one: it logs, forgets what the server
// had told it, closes the socket, informs the owner and sleeps through the back-off. When it
// returns, the device thread may connect at once. It blocks, so it belongs on the device thread.
void DeclareDown(ans_client_t* client, const char* reason) {
    ans_keep_alive_t* ka = &client->keep_alive;
    ANS_WARN("declare_down:  %s.", reason);
    ANS_WARN("device %llu, cluster %s, host %s, connection %llu", static_cast<unsigned long long>(client->device_id.load()),
             client->server_name.c_str(), client->server_dns.empty() ? "unknown" : client->server_dns.c_str(),
             static_cast<unsigned long long>(client->connection_id.load()));
    bool timed_out;
    {
        MutexAutoLock lock(&ka->lock);
        timed_out = ka->timeout_flag;
    }
    // The ping history helps to explain a drop that was not expected; it is left out when the
    // client is stopping or the keep-alive timeout was itself the cause.
    if (!client->stop_now && !timed_out) {
        ANS_WARN("Keep-Alive Status:");
        DumpSends(ka, "The connection is down");
        DumpReceives(ka);
    }
    client->server_dns.clear();
    client->external_address.clear();
    client->device_id = 0;
    client->param_generation = 0;
    client->server_time = 0;
    ka->answers_received = 0;
    ka->tcp_only = false;
    client->keep_port = client->default_keep_port;
    if (client->socket != VPLSOCKET_INVALID) {
        VPLSocket_Close(client->socket);
        client->socket = VPLSOCKET_INVALID;
    }
    {
        MutexAutoLock lock(&ka->lock);
        ka->generation = kNoGeneration;
        client->online_generation = kNoGeneration;
    }
    // Packets meant for the old connection are not carried over. Subscriptions survive because
    // client->subscriptions keeps them and DeclareOnline sends them again.
    EmptyOutputQueue(client);
    if (client->callbacks.connection_down != nullptr) client->callbacks.connection_down(client);

    if (!client->stop_now) {
        // A network change reported since the last failure starts again at the shortest delay.
        // Otherwise the delay doubles: from 4, with a maximum of 60, the waits are 8, 16, 32 and
        // then 60.
        if (client->network_changed.exchange(false)) {
            client->reconnect_delay = ans_min_delay.load();
        } else {
            client->reconnect_delay = NextBackoff(client->reconnect_delay, ans_max_delay.load());
        }
        if (client->verbose) ANS_INFO("I will try again in %ds.", client->reconnect_delay);
        SleepSeconds(client, client->reconnect_delay);
    }
    client->connection_id = 0;
    {
        MutexAutoLock lock(&client->output_lock);
        client->send_sequence = 0;
    }
    client->credentials_rejected = false;
    client->login_blob_sent = false;
    // Must be cleared before the next login, or DeclareOnline would return at once and neither
    // login_completed nor the subscriptions would follow.
    client->online = false;
    PingThread(&ka->event);
}

}  // namespace ans

// ---------------------------------------------------------------------------------------
// Interface

ans_client_t* ans_open(const ans_open_params_t* params) {
    if (params == nullptr || params->server_name == nullptr) return nullptr;
    ANS_INFO("ans_open(%s)", params->server_name);
    ans_client_t* client = ans::MakeClientRecord(*params);
    if (client == nullptr) return nullptr;

    // Started before the client is registered, so a failure here needs no more than freeing the
    // record: no other thread has seen the handle yet.
    int rc = VPLDetachableThread_Create(&client->keep_alive_thread, ans::RunKeepAlive, &client->keep_alive, nullptr);
    if (rc != VPL_OK) {
        ANS_ERROR("The keep-alive thread creation failed: %d", rc);
        ans::FreeClientRecord(client);
        return nullptr;
    }
    client->keep_alive_started = true;
    // Registered before the device thread runs, so its callbacks may call back in at once.
    ans::Register(client);
    {
        // Held while the thread is created and its handle stored. RunDevice takes the same mutex
        // first, so no callback can lead ans_close to join or detach a handle that has not been
        // written.
        std::lock_guard<std::mutex> stored(client->device_thread_stored);
        const ans_thread_creator_t create = ans::g_deviceThreadCreator.load();
        rc = (create != nullptr ? create : VPLDetachableThread_Create)(&client->device_thread, ans::RunDevice, client,
                                                                       nullptr);
    }
    if (rc != VPL_OK) {
        ANS_ERROR("The device thread creation failed: %d", rc);
        // Undoes the steps in an order that matters: refuse new calls, stop and join the
        // keep-alive thread, let calls already inside leave, and only then free the record.
        ans::Invalidate(client);
        ans::StopKeepAlive(client, true);
        VPLDetachableThread_Join(&client->keep_alive_thread);
        ans::DrainCalls(client);
        ans::FreeClientRecord(client);
        return nullptr;
    }
    // The record may be gone already (a callback of the device thread can close the client
    // at once, and an asynchronous close frees it there): only the caller's name is read.
    ANS_ALWAYS("client %p is now live for %s", static_cast<void*>(client), params->server_name);
    return client;
}

int ans_setSubscriptions(ans_client_t* client, uint32_t async_id_high, uint32_t async_id_low,
                         const uint64_t* device_ids, int count) {
    ans::ClientRef ref(client);
    if (!ref) {
        ANS_ERROR("ans_setSubscriptions was called on an invalid client");
        return 0;
    }
    // Used only where output_lock is not held, since the owner's callback may call back into the
    // client.
    auto reject = [&](int max) {
        ANS_ERROR("The subscription count (%d of %d) is invalid.", count, max);
        if (client->callbacks.subscriptions_rejected != nullptr) client->callbacks.subscriptions_rejected(client);
        return 0;
    };
    // A null pointer is accepted with a count of 0, which stands for an empty list and so
    // withdraws all subscriptions.
    if (count < 0 || (count > 0 && device_ids == nullptr)) return reject(ans_max_subs.load());
    ANS_ALWAYS("setting %d subscription%s for client %p, device %llu", count, count == 1 ? "" : "s",
               static_cast<void*>(client), static_cast<unsigned long long>(client->device_id.load()));
    std::vector<uint64_t> ids(device_ids, device_ids + count);
    for (int i = 0; i < count; ++i) {
        ANS_INFO("declare subscriptions[%d] = %llu", i, static_cast<unsigned long long>(ids[i]));
    }
    // The server's limit is read under the lock that the login's own send of the list
    // takes: a login completing meanwhile either finds this list, or has set the limit
    // (it comes before the login completes) and so this call sends the list itself.
    // Read before the list was stored, a login in between sent nothing and this call
    // nothing either, and the subscriptions waited for the next login.
    int max = 0;
    {
        MutexAutoLock lock(&client->output_lock);
        max = ans_max_subs.load();
        // Only an acceptable list is stored, so a refused one leaves the earlier subscriptions in
        // place for the next login.
        if (max <= 0 || count <= max) client->subscriptions = ids;
    }
    if (max > 0 && count > max) return reject(max);
    // With no limit known yet, the stored list is enough: SendSubscriptions sends it when the
    // login completes.
    if (max <= 0) return 1;
    ans::ans_message_t message;
    message.type = ans::Send_subscriptions;
    message.length = static_cast<uint32_t>(ids.size() * 8);
    message.data = reinterpret_cast<const uint8_t*>(ids.data());
    // The high half is widened before the shift, because shifting a 32-bit value by 32 is
    // undefined. Halves 1 and 2 give 0x100000002.
    message.async_id = (static_cast<uint64_t>(async_id_high) << 32) | async_id_low;
    return ans::QueuePacket(client, ans::MakeDeferred(message), "send_message");
}

int ans_requestWakeup(ans_client_t* client, uint32_t target_high, uint32_t target_low) {
    ans::ClientRef ref(client);
    if (!ref) {
        ANS_ERROR("ans_requestWakeup was called on an invalid client");
        return 0;
    }
    ANS_ALWAYS("requesting a wakeup via client %p", static_cast<void*>(client));
    ans::ans_message_t message;
    message.type = ans::Request_wakeup;
    message.target = (static_cast<uint64_t>(target_high) << 32) | target_low;
    // Unlike subscriptions, the request is kept nowhere but in the queue, so one still waiting
    // there when the connection goes down is not repeated.
    return ans::QueuePacket(client, ans::MakeDeferred(message), "send_message");
}

int ans_onNetworkConnected(ans_client_t* client) {
    ans::ClientRef ref(client);
    if (!ref) {
        ANS_ERROR("ans_onNetworkConnected was called on an invalid client");
        return 0;
    }
    ANS_ALWAYS("declaring a network status change for client %p", static_cast<void*>(client));
    // Set before the event is signalled, so the woken thread sees it. If a connection is up, it is
    // left alone and DeclareDown uses the flag at the next drop to choose the shortest delay.
    client->network_changed = true;
    ans::PingThread(&client->device_event);
    return 1;
}

void ans_close(ans_client_t* client, int wait) {
    ans::ClientRef ref(client);
    if (!ref) {
        ANS_ERROR("ans_close was called on an invalid client");
        return;
    }
    ANS_ALWAYS("ans_close(%p, %s, %s)", static_cast<void*>(client), client->server_name.c_str(),
               wait ? "wait" : "async");
    // From here new calls are refused, while the reference held by this call keeps the record in
    // existence for the steps below.
    ans::Invalidate(client);
    ans::StopKeepAlive(client, false);
    if (wait) {
        // The sign is stored before stop_now, so the device thread does not reach the end of its
        // work without knowing who frees the record. The event comes last, to wake a thread whose
        // flags are already in place.
        client->cleanup_sign = 2;
        client->stop_now = true;
        ans::PingThread(&client->device_event);
        // The device thread frees nothing with this sign, but it waits for entry points
        // to leave: give ours up before joining.
        ref.Release();
        const int rc = VPLDetachableThread_Join(&client->device_thread);
        if (rc != VPL_OK) {
            ANS_ERROR("The join with the device thread failed: %d", rc);
            // The device thread may still be running and using the record, so it is not freed.
            return;
        }
        ans::FreeClientRecord(client);
    } else {
        // Detached before the sign is given, because the handle lies inside the record that the
        // device thread frees after seeing the sign.
        VPLDetachableThread_Detach(&client->device_thread);
        // Counted before the thread can see the sign that has it free the client.
        ans::ChangeLiveThreads(1);
        // This call's reference lasts until it returns, and DrainCalls waits for it, so the record
        // is still there for the two steps that follow.
        client->cleanup_sign = 1;
        client->stop_now = true;
        ans::PingThread(&client->device_event);
    }
    ANS_INFO("ans_close done");
}

int ans_wait_threads(VPLTime_t timeout) {
    ans::LiveThreads& live = ans::Live();
    std::unique_lock<std::mutex> lock(live.mutex);
    // The condition is tested before waiting, so the call returns 1 at once when nothing is
    // pending, and a timeout of 0 is a plain query. Only closes without waiting are counted, and
    // from within ans_close, so an owner calls this after its closes have returned.
    return live.ended.wait_for(lock, std::chrono::microseconds(timeout), [&] { return live.count == 0; }) ? 1 : 0;
}

void ans_setTimingForTest(const ans_timing_t* timing) {
    std::lock_guard<std::mutex> lock(ans::g_timingMutex);
    // The struct is copied, so the test's own object need not outlive the call.
    ans::g_timing = timing != nullptr ? *timing : ans::kDefaultTiming;
}

void ans_resetTunablesForTest(void) { ans::ResetTunables(); }

void ans_setDeviceThreadCreatorForTest(ans_thread_creator_t create) { ans::g_deviceThreadCreator.store(create); }
