// The interface's owner thread in the daemon: polls every socket the interface wants,
// runs its service pass and sleeps until its next deadline. Other threads wake it through
// the platform's wake-up object and a small command queue.
#include "vssi_wrap.h"

#include <pthread.h>

#include <cinttypes>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "log.h"
#include "vpl_error.h"
#include "vpl_wakeup.h"
#include "vssi.h"

namespace {

constexpr size_t kMaxCommands = 256;
constexpr char kCmdUpdate = 'U';
constexpr char kCmdStop = 'X';

// One roster entry: a socket and the poll events wanted for it, as of the last update command.
struct SocketState {
    VPLSocket__t socket;
    uint16_t events;
};

// startStop covers initialized and thread, queueLock covers the queue. They must stay separate:
// vssi_wrap_stop holds startStop while it joins the handler thread, which needs queueLock to read
// the stop command.
struct WrapState {
    std::mutex startStop;
    bool initialized = false;
    std::thread thread;
    // The wake-up is a kernel object of this process (an eventfd), not a loopback
    // listener: nothing outside the process can connect to it or wake the thread.
    VPLWakeup__t wakeup{};
    std::mutex queueLock;
    std::deque<char> queue;
};

WrapState& W() {
    static WrapState w;
    return w;
}

struct PollSpec {
    std::vector<VPLSocket_poll_t> entries;  // [0] the wake-up, then the roster
};

// Starts at 1 so that the wake-up entry is never taken for a socket. A socket opened since the
// poll is not found, and the callers then report it as not ready.
const VPLSocket_poll_t* Find(VPLSocket__t socket, const PollSpec* spec) {
    for (size_t i = 1; i < spec->entries.size(); ++i) {
        if (spec->entries[i].fd == socket) return &spec->entries[i];
    }
    LOG_DEBUG("Net socket %i not in pollspec!", socket);
    return nullptr;
}

void Collect(VPLSocket__t socket, bool wantRecv, bool wantSend, void* ctx) {
    if (!wantRecv && !wantSend) return;
    auto* roster = static_cast<std::vector<SocketState>*>(ctx);
    roster->push_back({socket, static_cast<uint16_t>((wantRecv ? VPLSOCKET_POLL_RDNORM : 0) |
                                                     (wantSend ? VPLSOCKET_POLL_OUT : 0))});
}

// The handler thread's loop: poll, run the service pass, then take commands. The roster starts
// empty and is filled only by an update command. The loop ends on a stop command or on a poll
// error it does not know.
void NetHandlerRun() {
    std::vector<SocketState> roster;
    for (;;) {
        const VPLTime_t timeout = VSSI_HandleSocketsTimeout();
        PollSpec spec;
        spec.entries.reserve(roster.size() + 1);
        spec.entries.push_back({VPLWakeup_Fd(&W().wakeup), VPLSOCKET_POLL_RDNORM, 0});
        for (const SocketState& s : roster) spec.entries.push_back({s.socket, s.events, 0});
        const int rc = VPLSocket_Poll(spec.entries.data(), static_cast<int>(spec.entries.size()), timeout);
        if (rc < 0) {
            // A socket in the roster may have been closed since it was built. Going on to the
            // command queue lets a waiting update replace the stale roster.
            if (rc == VPL_ERR_NOTSOCK || rc == VPL_ERR_INVALID || rc == VPL_ERR_AGAIN || rc == VPL_ERR_INTR) {
                LOG_WARN("Poll() error: %d. Continuing.", rc);
            } else {
                LOG_ERROR("Poll() error: %d.", rc);
                return;
            }
        } else {
            // Without the drain the wake-up would stay readable and every later poll would return
            // at once. The service pass below also runs when the poll merely timed out, which is
            // how deadlines are served.
            if (rc > 0 && spec.entries[0].revents != 0) VPLWakeup_Drain(&W().wakeup, spec.entries[0].revents);
            VSSI_HandleSockets(vssi_wrap_socket_recv_ready, vssi_wrap_socket_send_ready, &spec);
        }
        bool update = false;
        {
            std::lock_guard<std::mutex> lock(W().queueLock);
            while (!W().queue.empty()) {
                const char c = W().queue.front();
                if (c == kCmdStop) {
                    LOG_INFO("Net handler stop. time to go...");
                    return;  // commands behind it are left
                }
                W().queue.pop_front();
                // Several waiting updates lead to a single rebuild. It is done after queueLock is
                // released, since that mutex is not recursive and cmdq_enqueue takes it too.
                if (c == kCmdUpdate) update = true;
            }
        }
        if (update) {
            roster.clear();
            VSSI_ForEachSocket(Collect, &roster);
        }
    }
}

// The command is queued before the signal. The other way round, the thread could drain the
// wake-up, find no command and go back to sleep.
void cmdq_enqueue(char command) {
    {
        std::lock_guard<std::mutex> lock(W().queueLock);
        if (W().queue.size() < kMaxCommands) {
            W().queue.push_back(command);
        } else {
            LOG_WARN("Net handler new req notice failed: command queue full.");
        }
    }
    VPLWakeup_Signal(&W().wakeup);
}

}  // namespace

// Errors and hang-ups count as readable, so that the receive side runs into the failure and closes
// the socket. ctx is the PollSpec of the current round.
int vssi_wrap_socket_recv_ready(VPLSocket__t socket, void* ctx) {
    const VPLSocket_poll_t* e = Find(socket, static_cast<const PollSpec*>(ctx));
    return e != nullptr && (e->revents & (VPLSOCKET_POLL_RDNORM | VPLSOCKET_POLL_ERR | VPLSOCKET_POLL_HUP |
                                          VPLSOCKET_POLL_INVALID | 0x800)) != 0;
}

int vssi_wrap_socket_send_ready(VPLSocket__t socket, void* ctx) {
    const VPLSocket_poll_t* e = Find(socket, static_cast<const PollSpec*>(ctx));
    return e != nullptr && (e->revents & VPLSOCKET_POLL_OUT) != 0;
}

void vssi_wrap_update_sockets() { cmdq_enqueue(kCmdUpdate); }

// Calling it again while running does nothing and returns 0. If a later step fails, the earlier
// ones are undone, so a new attempt can begin from scratch.
int vssi_wrap_start(uint64_t deviceId) {
    WrapState& w = W();
    std::lock_guard<std::mutex> lock(w.startStop);
    if (w.initialized) {
        LOG_INFO("Already initialized, returning OK.");
        return 0;
    }
    int rc = VSSI_Init(deviceId, vssi_wrap_update_sockets);
    if (rc != 0) {
        LOG_ERROR("Failed to initialize VSSI: %d.", rc);
        return rc;
    }
    rc = VPLWakeup_Init(&w.wakeup);
    if (rc != 0) {
        LOG_ERROR("create_private_sockets:%d", rc);
        VPLWakeup_Destroy(&w.wakeup);
        VSSI_Cleanup();
        return rc;
    }
    {
        // The handler leaves its stop command in the queue when it ends. Uncleared, it would make
        // the new thread quit in its first round.
        std::lock_guard<std::mutex> q(w.queueLock);
        w.queue.clear();
    }
    try {
        w.thread = std::thread([] {
            pthread_setname_np(pthread_self(), "vssi_wrapper");
            NetHandlerRun();
        });
    } catch (const std::system_error& e) {
        LOG_ERROR("Failed to init net handler thread: %d.", e.code().value());
        VPLWakeup_Destroy(&w.wakeup);
        VSSI_Cleanup();
        return VPL_ERR_FAIL;
    }
    w.initialized = true;
    LOG_INFO("Started vssi_wrapper.");
    return 0;
}

// The thread is joined before anything it uses is torn down. The wake-up goes after VSSI_Cleanup,
// because the notification callback given to VSSI_Init signals it. It must not be called on the
// handler thread, which cannot join itself.
void vssi_wrap_stop() {
    LOG_INFO("vssi_wrap_stop being told to stop.");
    WrapState& w = W();
    std::lock_guard<std::mutex> lock(w.startStop);
    if (!w.initialized) {
        LOG_INFO("Not initialized.");
        return;
    }
    cmdq_enqueue(kCmdStop);
    if (w.thread.joinable()) w.thread.join();
    LOG_INFO("vssi_wrap thread stopped.");
    VSSI_Cleanup();
    VPLWakeup_Destroy(&w.wakeup);
    w.initialized = false;
}
