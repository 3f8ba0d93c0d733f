// The keep-alive of a notification client: UDP timed pings answered within a measured
// round-trip estimate, bounded retries, timed pings over TCP mixed in, a watch on the
// server's TCP traffic, and the foreground/background switch with its background check.
// Also the client's random generator.
#include <algorithm>
#include <cstring>
#include <vector>

#include "ans_device_internal.h"
#include "vpl_error.h"

namespace ans {

// ---------------------------------------------------------------------------------------
// Random generator

Random::Random() { VPLMutex_Init(&lock_); }
Random::~Random() { VPLMutex_Destroy(&lock_); }

// Reseeding restarts the whole output series, so it takes the same lock as Draw and cannot land in
// the middle of another thread's draw.
void Random::Seed(uint32_t seed) {
    MutexAutoLock lock(&lock_);
    mt_.seed(seed);
}

uint32_t Random::Draw(uint32_t bound) {
    constexpr uint32_t kWhole = 0xFFFFFFFFu;
    constexpr uint32_t kLow31 = 0x7FFFFFFFu;
    // This guard also keeps the modulo below from ever dividing by zero.
    if (bound < 2) return 0;
    MutexAutoLock lock(&lock_);
    const uint32_t out = static_cast<uint32_t>(mt_());
    return bound == kWhole ? out : (out & kLow31) % bound;
}

// The result depends on the clock alone, so it suits spreading out delays and nothing that must be
// hard to guess.
uint32_t ClockSeed(VPLTime_t t) { return static_cast<uint32_t>(t ^ (t >> 19) ^ (t << 11)); }

// ---------------------------------------------------------------------------------------
// Pure computations

ans_keep_params_t KeepParams(int32_t base, int32_t retry, int32_t retries, int32_t factor) {
    // With base 30, retry 5, retries 3 and factor 2, the retry window is (3 - 1) * 5 = 10 s and
    // the TCP limit is (30 + 10) * (2 + 1) = 120 s. The seconds are widened to 64 bits before they
    // are multiplied, because microseconds would soon overflow 32 bits.
    ans_keep_params_t p;
    p.base = static_cast<int64_t>(base) * static_cast<int64_t>(kSecond);
    p.retry = static_cast<int64_t>(retry) * static_cast<int64_t>(kSecond);
    p.retries = retries;
    p.factor = std::max(0, factor);
    // When one of the three is zero or negative the set is unusable: RunKeepAlive then waits on
    // its event instead of watching the connection.
    p.valid = base > 0 && retry > 0 && retries > 0;
    // One less than the count, because the first ping of the series goes out at once and only the
    // later ones wait a retry interval.
    p.retry_window = p.valid ? (static_cast<int64_t>(retries) - 1) * p.retry : 0;
    p.tcp_limit = p.factor > 0 ? (p.base + p.retry_window) * (p.factor + 1) : 0;
    return p;
}

ans_keep_params_t Snapshot(ans_keep_alive_t* ka) {
    // Holding the lock over the four loads keeps a writer that also holds it from leaving a mix of
    // old and new values here. The lock is taken inside, so DumpSends calls this before it locks.
    MutexAutoLock lock(&ka->lock);
    return KeepParams(ans_base_interval.load(), ans_retry_interval.load(), ans_retry_count.load(),
                      ans_ping_factor.load());
}

// Takes its vector by value because it sorts it. The vector must not be empty, since the even
// branch would then index before its start. An even count gives the mean of the middle two: 10,
// 20, 40, 50 gives 30.
static int64_t Median(std::vector<int64_t> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

int64_t RttEstimate(const std::vector<int64_t>& samples) {
    std::vector<int64_t> taken;
    for (int64_t s : samples) {
        // Zero marks a slot without a measurement; counting it would drag the estimate down.
        if (s != 0) taken.push_back(s);
    }
    if (taken.empty()) return static_cast<int64_t>(kNoSamplesRtt);
    const int64_t m = Median(taken);
    std::vector<int64_t> deviations;
    for (int64_t s : taken) deviations.push_back(s > m ? s - m : m - s);
    // For samples of 40, 50, 60 and 200 ms the median is 55, the deviations are 15, 5, 5 and 145,
    // and their median is 10, so the estimate is 55 + 3 * 10 = 85 ms. A single slow answer hardly
    // moves it, where a mean would jump.
    const int64_t d = Median(deviations);
    return std::max<int64_t>(m + 3 * d, static_cast<int64_t>(kMinRtt));
}

void UpdateRtt(ans_keep_alive_t* ka) {
    std::vector<int64_t> samples;
    {
        // The samples are copied under the lock and evaluated after it is released, so the sorting
        // holds nobody up. Callers must not hold the keep-alive lock.
        MutexAutoLock lock(&ka->lock);
        for (const auto& slot : ka->slots) samples.push_back(slot.rtt);
    }
    ka->rtt_estimate = RttEstimate(samples);
}

VPLTime_t Jittered(VPLTime_t t, VPLTime_t i, VPLTime_t b, uint32_t early_ms) {
    if (t + i < b) return b;
    const VPLTime_t early = static_cast<VPLTime_t>(early_ms) * kMillisecond;
    // Times are unsigned, so the comparison comes before the subtraction to keep it from wrapping.
    // With t at 100 s, i of 30 s and 500 ms early, the result is 129.5 s.
    return t + i > early ? t + i - early : 0;
}

VPLTime_t JitteredNow(ans_client_t* client, VPLTime_t t, VPLTime_t i, VPLTime_t b) {
    const int32_t jitter = ans_jitter.load();
    // The draw gives 0 to jitter - 1 ms. The test for at least 2 also stops a negative setting
    // from being cast to a huge bound.
    const uint32_t early = jitter >= 2 ? client->random.Draw(static_cast<uint32_t>(jitter)) : 0;
    return Jittered(t, i, b, early);
}

// ---------------------------------------------------------------------------------------
// Pings

void NotePingStamp(ans_keep_alive_t* ka, VPLTime_t wall, VPLTime_t monotonic) {
    MutexAutoLock lock(&ka->lock);
    // The ring overwrites its oldest note, so an answer that comes back after 32 newer pings were
    // built finds no stamp and yields no round-trip sample.
    ka->stamps[ka->stamp_next] = ans_ping_stamp_t{wall, monotonic, true};
    ka->stamp_next = (ka->stamp_next + 1) % kStampRing;
}

PacketPtr BuildTimedPing(ans_client_t* client) {
    ans_keep_alive_t* ka = &client->keep_alive;
    int64_t generation;
    // The wire carries the wall clock; the round trip is measured on the monotonic one.
    const VPLTime_t wall = VPLTime_GetWallClockTime();
    // Noted before the packet exists, so no answer can arrive ahead of its stamp. TCP pings are
    // built here too, on whichever thread asks for them, and so use up places in the same ring.
    NotePingStamp(ka, wall, VPLTime_GetMonotonicTime());
    {
        MutexAutoLock lock(&ka->lock);
        generation = ka->generation;
    }
    // The order is the wire order: AcceptAnswer reads the echoed wall time from index 0 and the
    // connection id from index 2. The estimate travels in milliseconds and the background interval
    // in seconds, though both are held in microseconds.
    const uint64_t values[kTimedPingValues] = {
        wall,
        static_cast<uint64_t>(ka->rtt_estimate.load()) / kMillisecond,
        client->connection_id.load(),
        client->background_interval.load() / kSecond,
        static_cast<uint64_t>(generation),
    };
    uint8_t payload[kTimedPingPayload];
    for (int i = 0; i < kTimedPingValues; ++i) PutU64(payload + 8 * i, values[i]);
    ans_message_t message;
    message.type = Send_timed_ping;
    message.length = sizeof(payload);
    message.data = payload;
    return Pack(nullptr, message);
}

void QueueUdpPing(ans_keep_alive_t* ka, const char* label) {
    ans_client_t* client = ka->client;
    // The ping has to be signed, so without a signing record nothing is queued.
    if (!client->mac) return;
    PacketPtr packet = BuildTimedPing(client);
    if (!packet) return;
    packet->label = label;
    // UDP pings have a counter of their own, apart from the TCP send counter. It is not reset
    // between generations, and neither is last_answer_sequence. Restarting the counter alone would
    // make AcceptAnswer drop the new answers as old ones.
    PrepPacket(client, packet.get(), &ka->udp_sequence);
    MutexAutoLock lock(&ka->lock);
    // A nonzero length is also what lets PollKeepIo start reading the UDP socket.
    ka->last_ping_length = packet->buffer.size();
    ka->udp_queue.push_back(std::move(packet));
}

int QueueTcpPing(ans_client_t* client, const char* label) { return QueuePacket(client, BuildTimedPing(client), label); }

void FlushUdpQueue(ans_keep_alive_t* ka) {
    MutexAutoLock lock(&ka->lock);
    ka->udp_queue.clear();
}

// ---------------------------------------------------------------------------------------
// Status dumps

static void WallText(VPLTime_t monotonic, char* buf, size_t size) {
    const VPLTime_t now = VPLTime_GetMonotonicTime();
    const VPLTime_t wall = VPLTime_GetWallClockTime();
    // Turns a monotonic time into a calendar time by taking its age off the present wall clock: an
    // event 3 s old prints as three seconds ago. A time later than now prints as now, which avoids
    // an unsigned wrap.
    TimeTextOf(monotonic <= now ? wall - (now - monotonic) : wall, buf, size);
}

void DumpSends(ans_keep_alive_t* ka, const char* title) {
    const ans_keep_params_t p = Snapshot(ka);
    MutexAutoLock lock(&ka->lock);
    ANS_WARN("    %s (at %lli)", title, static_cast<long long>(VPLTime_GetMonotonicTime()));
    ANS_WARN("    UDP pings sent:");
    ANS_WARN("           Where           Sequence       When              Interval                When");
    // Until the ring is full the oldest entry is at index 0; afterwards it is the one to be
    // overwritten next. After 20 sends sent_next is 4, so the listing runs from slot 4 to 15 and
    // then from 0 to 3.
    const int first = ka->sent_count < kSentRing ? 0 : ka->sent_next;
    const ans_sent_ping_t* previous = nullptr;
    for (int k = 0; k < ka->sent_count; ++k) {
        const ans_sent_ping_t& s = ka->sent[(first + k) % kSentRing];
        char when[64];
        WallText(s.when, when, sizeof(when));
        if (previous != nullptr) {
            ANS_WARN("        %-16.16s   %8d  %lli  %8d millis    %s", s.label, static_cast<int>(s.sequence),
                     static_cast<long long>(s.when), static_cast<int>((s.when - previous->when) / kMillisecond), when);
        } else {
            ANS_WARN("        %-16.16s   %8d  %lli                     %s", s.label, static_cast<int>(s.sequence),
                     static_cast<long long>(s.when), when);
        }
        previous = &s;
    }
    ANS_WARN("    base %lli, retry %lli, retries %d", static_cast<long long>(p.base), static_cast<long long>(p.retry),
             p.retries);
    ANS_WARN("    TCP limit %lli, rtt estimate %lli", static_cast<long long>(p.tcp_limit),
             static_cast<long long>(ka->rtt_estimate.load()));
}

void DumpReceives(ans_keep_alive_t* ka) {
    MutexAutoLock lock(&ka->lock);
    ANS_WARN("    UDP pings received:");
    ANS_WARN("       Sequence        When            RTT              When");
    for (const auto& slot : ka->slots) {
        // Slots that never held an answer still have sequence -1. The rest print in slot order,
        // which is not always the order of arrival, and an RTT of 0 means no sample.
        if (slot.sequence < 0) continue;
        char when[64];
        WallText(slot.arrival, when, sizeof(when));
        ANS_WARN("       %8d  %lli   %6d   %s", static_cast<int>(slot.sequence), static_cast<long long>(slot.arrival),
                 static_cast<int>(slot.rtt), when);
    }
    char when[64];
    const VPLTime_t last = ka->last_tcp_activity.load();
    WallText(last, when, sizeof(when));
    ANS_WARN("    Last TCP ping or reset:  %llu (%s)", static_cast<unsigned long long>(last), when);
}

// ---------------------------------------------------------------------------------------
// Time-outs

void DeclareTimeout(ans_keep_alive_t* ka, int64_t generation, const char* name) {
    {
        MutexAutoLock lock(&ka->lock);
        // A generation can time out only once, since the next statements clear it. A late verdict
        // on an earlier login no longer matches and is ignored, so it cannot bring down the
        // present one.
        if (generation == kNoGeneration || ka->generation != generation) return;
        ka->generation = kNoGeneration;
        ka->timed_out_generation = generation;
        ka->timeout_flag = true;
        ka->timeout_name = name;
        ka->udp_queue.clear();
        ANS_INFO("I am declaring a %s timeout for client %p", name, static_cast<void*>(ka->client));
    }
    // The dumps take the keep-alive lock themselves, so they run after it is released. The device
    // thread is woken last, when the time-out state that KeepAliveTimedOut reads is complete.
    DumpSends(ka, "Timeout Status:");
    DumpReceives(ka);
    PingThread(&ka->client->device_event);
}

bool KeepAliveTimedOut(ans_client_t* client, const char** name) {
    ans_keep_alive_t* ka = &client->keep_alive;
    MutexAutoLock lock(&ka->lock);
    // The flag alone is not enough: the recorded generation must be the one of the current login,
    // or a time-out left over from the previous connection would end the new one. The name is
    // written only when the result is true.
    if (!ka->timeout_flag || client->online_generation == kNoGeneration ||
        ka->timed_out_generation != client->online_generation) {
        return false;
    }
    *name = ka->timeout_name;
    return true;
}

// ---------------------------------------------------------------------------------------
// UDP

int AcceptAnswer(ans_keep_alive_t* ka, const uint8_t* data, size_t size, VPLTime_t now) {
    ans_client_t* client = ka->client;
    if (!client->mac || size < 4) return 0;
    // The first two bytes hold the complement of the length, so a length of 74 (0x004A) arrives as
    // 0xFFB5. The bounds below must hold before the digest check and the copy use the length.
    const size_t length = static_cast<uint16_t>(~GetU16(data));
    if (length < kMinSignedPacket || length > kMaxUdpAnswer || length > size) return 0;
    // This check also lets a Reject_credentials through without a matching digest, so the type
    // test after Unpack is needed to keep such a packet from counting as an answer.
    if (IsBlobRejection(client->mac.get(), data, length) == 0) return 0;
    ans_packet_t packet;
    packet.buffer.assign(data, data + length);
    auto u = Unpack(nullptr, packet, nullptr);
    if (!u || u->type != Send_timed_ping) return 0;
    // An answer to a ping from an earlier connection says nothing about this one.
    if (u->ping_values[2] != client->connection_id.load()) return 0;

    const int64_t sequence = static_cast<int64_t>(u->ping_sequence);
    {
        MutexAutoLock lock(&ka->lock);
        ans_answer_slot_t& slot = ka->slots[u->ping_sequence % kAnswerSlots];
        // Sequences must rise strictly, so duplicates and answers overtaken by a newer one are
        // dropped. Sequence 47 goes to slot 47 % 20 = 7 and replaces 27 there.
        if (sequence <= ka->last_answer_sequence || sequence <= slot.sequence) return 0;
        slot.sequence = sequence;
        slot.arrival = now;
        const VPLTime_t echoed = u->ping_values[0];
        const ans_ping_stamp_t* stamp = nullptr;
        for (const ans_ping_stamp_t& candidate : ka->stamps) {
            if (candidate.used && candidate.wall == echoed) stamp = &candidate;
        }
        if (stamp != nullptr && stamp->monotonic <= now) {
            // A round trip of zero is stored as 1 microsecond because 0 means no sample. The cap
            // of 2 s keeps one very late answer from stretching the later deadlines too far.
            const VPLTime_t sample = now == stamp->monotonic ? 1 : now - stamp->monotonic;
            slot.rtt = static_cast<int64_t>(std::min(sample, kMaxRttSample));
        } else {
            slot.rtt = 0;
        }
        ka->last_answer_sequence = sequence;
    }
    // Runs after the block above has released the lock, which UpdateRtt takes again.
    UpdateRtt(ka);
    ka->last_udp_receive = now;
    ka->answer_received = true;
    // An answer shows that UDP gets through, so a client that had fallen back to TCP alone goes
    // back to expecting UDP answers.
    ka->tcp_only = false;
    ++ka->answers_received;
    return 1;
}

static void RemakeUdpSocket(ans_keep_alive_t* ka) {
    if (ka->udp_socket != VPLSOCKET_INVALID) VPLSocket_Close(ka->udp_socket);
    ka->udp_socket = VPLSocket_Create(VPL_PF_INET, VPLSOCKET_DGRAM, 1);
}

// Either sign is enough. ans_setForeground clears the interval before it sets the flag on the way
// to foreground, so the client counts as in background until both are done.
static bool InBackground(ans_client_t* client) { return !client->foreground || client->background_interval.load() > 0; }

static void SendHead(ans_keep_alive_t* ka) {
    ans_client_t* client = ka->client;
    int rc = 0;
    {
        MutexAutoLock lock(&ka->lock);
        if (ka->udp_queue.empty()) return;
        ans_packet_t* head = ka->udp_queue.front().get();
        VPLSocket_addr_t to{VPL_PF_INET, ka->server_addr, htons(static_cast<uint16_t>(client->keep_port.load()))};
        // The send happens under the lock because the head packet and the server address are both
        // guarded by it; a concurrent DeclareTimeout could otherwise free the packet during the
        // call.
        rc = VPLSocket_SendTo(ka->udp_socket, head->buffer.data(), head->buffer.size(), &to);
        if (rc == static_cast<int>(head->buffer.size())) {
            const VPLTime_t now = VPLTime_GetMonotonicTime();
            ka->sent[ka->sent_next] = ans_sent_ping_t{now, static_cast<int64_t>(head->sequence), head->label};
            ka->sent_next = (ka->sent_next + 1) % kSentRing;
            ka->sent_count = std::min(ka->sent_count + 1, kSentRing);
            ka->last_udp_send = now;
            ka->udp_queue.pop_front();
            ka->send_error_logged = false;
            // The wait for an answer starts at the real send, not when the ping was queued. This
            // replaces the later, provisional deadline that WatchGeneration sets.
            if (!ka->tcp_only) ka->answer_deadline = now + static_cast<VPLTime_t>(ka->rtt_estimate.load());
            rc = 0;
        } else if (rc >= 0) {
            // A datagram sent short counts as a failure. As with other errors, the packet stays at
            // the head and is tried again.
            rc = VPL_ERR_MSGSIZE;
        }
    }
    if (rc == 0) {
        UpdateRtt(ka);
        return;
    }
    if (rc == VPL_ERR_UNREACH) {
        // Nothing can reach the server until the next login; stop asking for writability.
        client->login_blob_sent = false;
    } else if (!ka->send_error_logged) {
        ANS_WARN("VPLSocket_SendTo returned %d", rc);
        // One warning per run of failures; the next successful send clears the flag.
        ka->send_error_logged = true;
    }
    // The failed packet is still queued and the socket may still poll as writable, so without this
    // pause the thread would spin. The lock is already released here.
    VPLThread_Sleep(kUdpSendFailurePause);
}

int PollKeepIo(ans_keep_alive_t* ka, VPLTime_t timeout) {
    ans_client_t* client = ka->client;
    // The clamp means a call can return before the caller's deadline or up to 50 ms or so after
    // it, so callers loop and compare the clock again.
    const VPLTime_t wait = std::clamp(timeout, kKeepPollMin, kKeepPollMax);
    VPLSocket_poll_t entries[2];
    entries[0].fd = ka->udp_socket;
    entries[0].events = VPLSOCKET_POLL_RDNORM;
    {
        MutexAutoLock lock(&ka->lock);
        // Writability is asked for only when a ping can go out; an idle UDP socket is nearly
        // always writable and would end every poll at once.
        if (!ka->udp_queue.empty() && client->mac && client->login_blob_sent) entries[0].events |= VPLSOCKET_POLL_OUT;
    }
    entries[1].fd = EventFd(&ka->event);
    entries[1].events = VPLSOCKET_POLL_RDNORM;
    (void)VPLSocket_Poll(entries, 2, wait);
    CheckEvent(&ka->event, entries[1].revents);

    // Pings queued before the switch to background are dropped, not sent late.
    if (InBackground(client)) {
        FlushUdpQueue(ka);
    } else if ((entries[0].revents & VPLSOCKET_POLL_OUT) != 0) {
        SendHead(ka);
    }
    if ((entries[0].revents & VPLSOCKET_POLL_RDNORM) == 0 || ka->last_ping_length == 0) return 0;
    uint8_t datagram[kMaxUdpAnswer];
    const int n = VPLSocket_RecvFrom(ka->udp_socket, datagram, sizeof(datagram), nullptr, 0);
    if (n <= 0) {
        // Nothing to read or an interrupted call is normal. Other failures, and an empty datagram,
        // replace the socket.
        if (n == VPL_ERR_AGAIN || n == VPL_ERR_INTR) return 0;
        ANS_WARN("keep-alive RecvFrom returned %d, size %lu", n, static_cast<unsigned long>(sizeof(datagram)));
        RemakeUdpSocket(ka);
        return 0;
    }
    return AcceptAnswer(ka, datagram, static_cast<size_t>(n), VPLTime_GetMonotonicTime());
}

// ---------------------------------------------------------------------------------------
// The thread

namespace {

// Whether generation g is still watched in foreground.
bool Watching(ans_keep_alive_t* ka, int64_t g) {
    // False on stopping, on going to background and when the generation was cleared or replaced.
    // The wait loops test it on every pass, so each of these ends the watch.
    if (ka->stop || InBackground(ka->client)) return false;
    MutexAutoLock lock(&ka->lock);
    return ka->generation == g;
}

// The limit runs from the last noted TCP activity, with the round-trip estimate added as slack. A
// ping factor of 0 makes tcp_limit 0 and turns the check off.
bool TcpExpired(ans_keep_alive_t* ka, const ans_keep_params_t& p, VPLTime_t now) {
    if (p.tcp_limit <= 0) return false;
    const VPLTime_t limit = ka->last_tcp_activity.load() + static_cast<VPLTime_t>(p.tcp_limit) +
                            static_cast<VPLTime_t>(ka->rtt_estimate.load());
    return now > limit;
}

VPLTime_t TcpDeadline(ans_keep_alive_t* ka, const ans_keep_params_t& p) {
    if (p.tcp_limit <= 0) return VPLTIME_INVALID;
    // One microsecond past the limit, since TcpExpired needs the time to be strictly later. Waking
    // exactly at the limit would find nothing expired.
    return ka->last_tcp_activity.load() + static_cast<VPLTime_t>(p.tcp_limit) +
           static_cast<VPLTime_t>(ka->rtt_estimate.load()) + 1;
}

void WaitForEvent(ans_keep_alive_t* ka) {
    // The wait is bounded at 5 s, so RunKeepAlive looks at its state again even if no signal
    // comes.
    VPLSocket_poll_t entry{EventFd(&ka->event), VPLSOCKET_POLL_RDNORM, 0};
    (void)VPLSocket_Poll(&entry, 1, kKeepPollMax);
    CheckEvent(&ka->event, entry.revents);
}

enum class RetryEnd { kResume, kEnd };

// What a retry phase shares with the regular schedule: the generation being watched, the time of
// the next regular ping, and the number of regular pings left until one is doubled over TCP.
struct Phase {
    int64_t g;
    VPLTime_t next_send;
    int k;
};

// Sends up to p.retries pings and waits for one answer. With retry 5 s, 3 retries, a 0.5 s
// estimate and no jitter, pings go out at 0, 5 and 10 s and a silent server times out at 10.5 s.
// kResume sends the caller back to its regular schedule; kEnd ends the watch.
RetryEnd RetryPhase(ans_keep_alive_t* ka, Phase& ph) {
    ans_client_t* client = ka->client;
    ans_keep_params_t p = Snapshot(ka);
    VPLTime_t now = VPLTime_GetMonotonicTime();
    const VPLTime_t retry = static_cast<VPLTime_t>(p.retry);
    const VPLTime_t rtt = static_cast<VPLTime_t>(ka->rtt_estimate.load());
    VPLTime_t next_retry = JitteredNow(client, now, retry, now);
    QueueUdpPing(ka, "start retries");
    VPLTime_t retry_end = now + static_cast<VPLTime_t>(p.retry_window) + rtt;
    int i = 1;
    for (;;) {
        bool answered = false;
        bool expired = false;
        for (;;) {
            now = VPLTime_GetMonotonicTime();
            if (!Watching(ka, ph.g)) return RetryEnd::kEnd;
            if (TcpExpired(ka, p, now)) {
                expired = true;
                break;
            }
            const VPLTime_t wake = std::min({next_retry, retry_end, TcpDeadline(ka, p)});
            if (now >= wake) break;
            if (PollKeepIo(ka, wake - now) != 0) {
                answered = true;
                break;
            }
        }
        now = VPLTime_GetMonotonicTime();
        if (answered) {
            // The next regular ping is a full base interval after this answer.
            ph.next_send = now + static_cast<VPLTime_t>(p.base);
            return RetryEnd::kResume;
        }
        if (expired) {
            DeclareTimeout(ka, ph.g, "TCP");
            return RetryEnd::kEnd;
        }
        const VPLTime_t rtt_now = static_cast<VPLTime_t>(ka->rtt_estimate.load());
        if (now >= retry_end) {
            if (i >= p.retries) {
                // If no UDP answer was ever counted, silence need not mean a dead connection. UDP
                // pings go on at the base interval, but only the TCP limit can now declare a
                // time-out, until an answer clears tcp_only.
                if (client->enable_tcp_only && ka->answers_received == 0) {
                    ka->tcp_only = true;
                    ka->answer_deadline = ph.next_send + static_cast<VPLTime_t>(p.base);
                    ph.next_send = now + static_cast<VPLTime_t>(p.base);
                    return RetryEnd::kResume;
                }
                ANS_WARN("UDP timeout:  current_time %lli, last_udp_receive %llu", static_cast<long long>(now),
                         static_cast<unsigned long long>(ka->last_udp_receive));
                DeclareTimeout(ka, ph.g, "UDP");
                return RetryEnd::kEnd;
            }
            // The window ran out with retries still unsent, as after a late wake-up, so it is
            // moved beyond the next retry instead of giving up early.
            retry_end = std::max(now, next_retry) + rtt_now;
        }
        if (i < p.retries && now >= next_retry) {
            // Counted from the planned time, not from now, so small delays do not add up; after a
            // long delay the result is now at the earliest.
            next_retry = JitteredNow(client, next_retry, retry, now);
            QueueUdpPing(ka, "send retry");
            QueueTcpPing(client, "send retry");
            // Gives the ping just queued at least one full round-trip estimate to be answered.
            retry_end = std::max(retry_end, now + rtt_now);
            ++i;
        }
    }
}

// Watches one login in foreground: a regular ping each base interval, a retry phase when an answer
// is missing, and the TCP limit throughout. Returns when the generation ends, times out or loses
// valid tunables.
void WatchGeneration(ans_keep_alive_t* ka, int64_t g) {
    ans_client_t* client = ka->client;
    ans_keep_params_t p = Snapshot(ka);
    UpdateRtt(ka);
    VPLTime_t now = VPLTime_GetMonotonicTime();
    const VPLTime_t base = static_cast<VPLTime_t>(p.base);
    ka->last_tcp_activity = now;
    ka->answer_received = false;
    ka->last_udp_receive = 0;
    ka->last_udp_send = 0;
    Phase ph{g, JitteredNow(client, now, base, now), p.factor};
    // Provisional, in case the ping cannot be sent yet; SendHead moves the deadline to one
    // round-trip estimate after the send.
    ka->answer_deadline = now + base;
    QueueUdpPing(ka, "start keep-alive");
    if (ph.k == 1) {
        QueueTcpPing(client, "keep_one start");
    } else {
        // With factor 3 the count starts at 2, so the second regular ping is doubled over TCP and
        // then every third. With factor 1 each one is. With factor 0 it starts at -1 and counting
        // down does not reach 0.
        ph.k = p.factor - 1;
    }

    for (;;) {
        if (!Watching(ka, g)) return;
        const bool tcp_only = ka->tcp_only;
        p = Snapshot(ka);
        bool expired = false;
        for (;;) {
            now = VPLTime_GetMonotonicTime();
            if (!Watching(ka, g)) return;
            if (TcpExpired(ka, p, now)) {
                expired = true;
                break;
            }
            VPLTime_t wake = ph.next_send;
            // While an answer is due, its deadline can end the wait early; once it has come, only
            // the next send and the TCP limit matter.
            if (!ka->answer_received && !ka->tcp_only) wake = std::min(wake, ka->answer_deadline);
            wake = std::min(wake, TcpDeadline(ka, p));
            if (now >= wake) break;
            if (PollKeepIo(ka, wake - now) != 0) {
                ka->answer_deadline = ph.next_send + static_cast<VPLTime_t>(p.base);
            }
        }
        if (expired) {
            DeclareTimeout(ka, g, "TCP");
            return;
        }
        if (!ka->answer_received && !tcp_only) {
            if (RetryPhase(ka, ph) == RetryEnd::kEnd) return;
            // On resuming, either an answer was received or tcp_only is set, so the next pass does
            // not fall straight back into retries.
            continue;
        }
        now = VPLTime_GetMonotonicTime();
        if (now >= ph.next_send) {
            ka->answer_received = false;
            ka->last_udp_send = now;
            ph.next_send = JitteredNow(client, ph.next_send, static_cast<VPLTime_t>(p.base), now);
            ka->answer_deadline = now + static_cast<VPLTime_t>(p.base);
            QueueUdpPing(ka, "send normal");
            if (--ph.k == 0) {
                QueueTcpPing(client, "keep_one slow");
                ph.k = p.factor;
            }
        }
        const ans_keep_params_t fresh = Snapshot(ka);
        {
            MutexAutoLock lock(&ka->lock);
            if (ka->generation != g) return;
        }
        // Tunables that became unusable end the watch; RunKeepAlive then waits until they are
        // valid and starts a fresh one.
        if (!fresh.valid) return;
    }
}

}  // namespace

void* RunKeepAlive(void* arg) {
    auto* ka = static_cast<ans_keep_alive_t*>(arg);
    ans_client_t* client = ka->client;
    ANS_ALWAYS("keep-alive thread started");
    while (!ka->stop) {
        // This acknowledgement is what ans_setForeground waits for, so it is refreshed on every
        // pass, before any wait.
        ka->foreground_ack = client->foreground.load();
        int64_t g;
        {
            MutexAutoLock lock(&ka->lock);
            g = ka->generation;
        }
        if (g == kNoGeneration || InBackground(client)) {
            WaitForEvent(ka);
            continue;
        }
        if (!Snapshot(ka).valid) {
            WaitForEvent(ka);
            continue;
        }
        WatchGeneration(ka, g);
        // Pings left from the generation just ended must not go out under the next one.
        FlushUdpQueue(ka);
    }
    ANS_ALWAYS("keep-alive thread done");
    // Set last: StopKeepAlive returns once it sees this, so the thread must not use the record
    // afterwards.
    ka->finished = true;
    return nullptr;
}

void StopKeepAlive(ans_client_t* client, bool wait) {
    ans_keep_alive_t* ka = &client->keep_alive;
    ka->stop = true;
    {
        MutexAutoLock lock(&ka->lock);
        ka->generation = kNoGeneration;
    }
    PingThread(&ka->event);
    // A thread that was never started would never set finished, and the loop below would not end.
    if (!wait || !client->keep_alive_started) return;
    while (!ka->finished) {
        VPLThread_Sleep(kModeStep);
        PingThread(&ka->event);
    }
}

}  // namespace ans

// ---------------------------------------------------------------------------------------
// Foreground and background

int ans_setForeground(ans_client_t* client, int foreground, uint64_t background_interval_us) {
    ans::ClientRef ref(client);
    if (!ref) {
        ANS_ERROR("ans_setForeground was called on an invalid client");
        return 0;
    }
    MutexAutoLock lock(&client->foreground_lock);
    const bool to_foreground = foreground != 0;
    ANS_ALWAYS("ans_setForeground(client %p, %s)", static_cast<void*>(client),
               to_foreground ? "foreground" : "background");
    // A call that changes nothing returns 0 before the interval is stored, so a new interval for a
    // client already in background is not taken over.
    if (to_foreground == client->foreground) return 0;
    ans::ans_keep_alive_t* ka = &client->keep_alive;
    if (to_foreground) {
        client->background_interval = 0;
        client->foreground = true;
        ans::PingThread(&client->device_event);
        ans::PingThread(&ka->event);
        // At most 50 steps of 100 ms, so the caller is held for about 5 s even if the keep-alive
        // thread does not acknowledge.
        for (int i = 0; i < ans::kModeSteps && !ka->foreground_ack && !client->stop_now; ++i) {
            VPLThread_Sleep(ans::kModeStep);
        }
    } else {
        client->background_interval = background_interval_us;
        client->foreground = false;
        // Starts the background period at the switch, so ans_background does not count the silence
        // before it.
        ka->last_tcp_activity = VPLTime_GetMonotonicTime();
        ans::PingThread(&client->device_event);
        ans::PingThread(&ka->event);
        // The ping carries the background interval, so it must be built after the interval is
        // stored. A second one follows when the keep-alive thread has left foreground or the wait
        // ran out.
        ans::QueueTcpPing(client, "set foreground start");
        for (int i = 0; i < ans::kModeSteps && ka->foreground_ack && !client->stop_now; ++i) {
            VPLThread_Sleep(ans::kModeStep);
            ans::PingThread(&ka->event);
        }
        ans::QueueTcpPing(client, "set foreground end");
    }
    return 1;
}

int ans_background(ans_client_t* client) {
    ans::ClientRef ref(client);
    if (!ref) {
        ANS_ERROR("ans_background was called on an invalid client");
        return 0;
    }
    if (client->foreground) {
        ANS_ERROR("ans_background was called on a foreground client");
        return 0;
    }
    ans::ans_keep_alive_t* ka = &client->keep_alive;
    int64_t generation;
    {
        MutexAutoLock lock(&ka->lock);
        generation = ka->generation;
    }
    if (generation == ans::kNoGeneration) {
        ANS_INFO("ans_background has no live socket");
        return 1;
    }
    const VPLTime_t step = ans::Timing().background_step;
    ans::QueueTcpPing(client, "background");
    ans::PingThread(&client->device_event);
    // Gives the device thread time to send the ping and read a reply before the first look at the
    // last activity.
    VPLThread_Sleep(step);
    while (!client->stop_now) {
        const int32_t ping_back = ans_ping_back.load();
        const VPLTime_t w = static_cast<VPLTime_t>(ping_back > 0 ? ping_back : 1) * ans::kSecond;
        const VPLTime_t interval = client->background_interval.load();
        const VPLTime_t last = ka->last_tcp_activity.load();
        const VPLTime_t deadline = last + interval + w;
        const VPLTime_t now = VPLTime_GetMonotonicTime();
        if (now < deadline) {
            // More than w left means the interval itself has not run out. With an interval of 600
            // s, w of 10 s and activity at 0, a call at 590 s returns at once, while one at 605 s
            // polls until 610 s and then times out unless new activity moves the deadline.
            if (deadline - now > w) return 1;
            VPLThread_Sleep(step);
            continue;
        }
        ANS_INFO("background timeout:  time %lli, time_limit %lli, interval %lli, deadline %lli",
                 static_cast<long long>(now), static_cast<long long>(last + interval), static_cast<long long>(interval),
                 static_cast<long long>(deadline));
        {
            MutexAutoLock lock(&ka->lock);
            // Read again because the login may have changed during the sleeps; if there is none
            // now, DeclareTimeout does nothing.
            generation = ka->generation;
        }
        ans::DeclareTimeout(ka, generation, "background");
        VPLThread_Sleep(step);
        return 1;
    }
    return 1;
}
