// Records and internal functions of the notification-service client, shared by its
// sources and its tests. Not part of the module's interface.
//
// Threads: the device thread owns the TCP socket (the only reader and writer of it);
// the keep-alive thread owns the UDP socket. Locks: the output lock guards the output
// queue, the send counter and the subscription list; the keep-alive lock guards the
// generation, the time-out state, the UDP queue, the server address and the three
// keep-alive tunables' writes; the foreground lock serialises mode changes. Flags shared
// by the threads are atomics.
#ifndef ZQE_ANS_DEVICE_INTERNAL_H
#define ZQE_ANS_DEVICE_INTERNAL_H

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "ans_device.h"
#include "ans_frame.h"
#include "log.h"
#include "vpl_socket.h"
#include "vpl_th.h"
#include "vpl_time.h"
#include "vpl_wakeup.h"

// ---------------------------------------------------------------------------------------
// Log lines: "<UTC time>  ans:  <message>".

#define ANS_LOG(level, fmt, ...)                                                              \
    do {                                                                                      \
        char ans_time_[64];                                                                   \
        ans::TimeText(ans_time_, sizeof(ans_time_));                                          \
        LOGPrint((level), __FILE__, __LINE__, __func__, "%s  ans:  " fmt, ans_time_ __VA_OPT__(, ) __VA_ARGS__); \
    } while (0)
#define ANS_INFO(...) ANS_LOG(LOG_LEVEL_INFO, __VA_ARGS__)
#define ANS_WARN(...) ANS_LOG(LOG_LEVEL_WARN, __VA_ARGS__)
#define ANS_ERROR(...) ANS_LOG(LOG_LEVEL_ERROR, __VA_ARGS__)
#define ANS_ALWAYS(...) ANS_LOG(LOG_LEVEL_ALWAYS, __VA_ARGS__)

// ---------------------------------------------------------------------------------------
// Process-wide tunables: built-in defaults, replaced by the servers' device parameters.

extern std::atomic<int32_t> ans_print_interval;   // s, "I am waiting for data." period
extern std::atomic<int32_t> ans_max_subs;         // entries; 0 unknown
extern std::atomic<int32_t> ans_max_packet_size;  // bytes, kept within 256..65535
extern std::atomic<int32_t> ans_max_query;        // entries; 0 unknown
extern std::atomic<int32_t> ans_partial_timeout;  // s, at least 1
extern std::atomic<int32_t> ans_min_delay;        // s, kept within 1..60
extern std::atomic<int32_t> ans_max_delay;        // s, kept within 10..3600
extern std::atomic<int32_t> ans_base_interval;    // s
extern std::atomic<int32_t> ans_retry_interval;   // s
extern std::atomic<int32_t> ans_retry_count;
extern std::atomic<int32_t> ans_ping_back;        // s
extern std::atomic<int32_t> ans_ping_factor;
extern std::atomic<int32_t> ans_jitter;           // ms
extern std::atomic<int32_t> ans_tcp_ka_probes;    // only logged
extern std::atomic<int32_t> ans_tcp_ka_time;
extern std::atomic<int32_t> ans_tcp_ka_interval;

namespace ans {

constexpr uint32_t kClientMagic = 0x30211affu;
constexpr size_t kMaxEncryptPlaintext = 256;
constexpr size_t kSendChunk = 100000;       // most bytes handed to one send
constexpr int kTimedPingValues = 5;
constexpr size_t kTimedPingPayload = 8 * kTimedPingValues;
constexpr int kMinPingValues = 4;
constexpr uint32_t kUnchanged = 0xFFFFFFFFu;  // a device parameter that changes nothing
constexpr uint16_t kParamFormat = 2;
constexpr uint16_t kCompatParamFormat = 1;
constexpr uint16_t kLoginFormat = 2;
constexpr uint16_t kChallengeFormat = 2;
constexpr int kMinDeviceParams = 24;
constexpr int kMinDeviceStrings = 3;
constexpr uint32_t kMulticastAllClasses = 0xFFFFFFFFu;
constexpr int64_t kNoGeneration = -1;
constexpr int kAnswerSlots = 20;
constexpr int kSentRing = 16;
constexpr int kStampRing = 32;  // send times of the last timed pings built
constexpr size_t kMaxUdpAnswer = 200;
using vpl::kMillisecond;
using vpl::kSecond;
constexpr VPLTime_t kNoSamplesRtt = 500 * kMillisecond;
constexpr VPLTime_t kMinRtt = 20 * kMillisecond;
constexpr VPLTime_t kMaxRttSample = 2 * kSecond;
constexpr VPLTime_t kKeepPollMin = 50 * kMillisecond;
constexpr VPLTime_t kKeepPollMax = 5 * kSecond;
constexpr VPLTime_t kUdpSendFailurePause = 100 * kMillisecond;
constexpr VPLTime_t kModeStep = 100 * kMillisecond;  // steps of mode changes and of stopping
constexpr int kModeSteps = 50;
constexpr VPLTime_t kNoDeadlineWait = (VPLTime_t)200000 * kSecond;

// Results of the byte-level readers (unpack_bytes, do_read) for "nothing".
constexpr int kReadFailed = -1;

// Current timing of the fixed waits (ans_setTimingForTest).
ans_timing_t Timing();

// ---------------------------------------------------------------------------------------
// Random generator of a client: MT19937, used for back-off and jitter only. IVs and other
// values an observer must not guess come from VPL_GetRandomBytes.
class Random {
public:
    Random();
    ~Random();
    Random(const Random&) = delete;
    Random& operator=(const Random&) = delete;

    void Seed(uint32_t seed);
    // bound >= 2: the low 31 bits of the next output modulo bound; bound 0xFFFFFFFF: the
    // whole output; 0 or 1: 0. Thread-safe.
    uint32_t Draw(uint32_t bound);

private:
    VPLMutex__t lock_;
    std::mt19937 mt_;
};

// The seed at open: low 32 bits of t ^ (t >> 19) ^ (t << 11), t in microseconds.
uint32_t ClockSeed(VPLTime_t t);

// ---------------------------------------------------------------------------------------
// Packets

// A packet to be built (the input of Pack).
struct ans_message_t {
    uint32_t type = 0;
    uint32_t length = 0;            // payload bytes; list types: 8 per entry
    const uint8_t* data = nullptr;  // borrowed; list types: host-order 64-bit ids
    uint64_t async_id = 0;
    uint64_t user_id = 0;
    uint64_t target = 0;            // Send_unicast, Request_wakeup
    int16_t value16 = 0;            // Request_sleep_setup
    uint32_t version = 0;           // Set_login_version, Set_param_version
};

// One packet on a queue, or one packet just read.
struct ans_packet_t {
    std::vector<uint8_t> buffer;  // the whole packet from offset 0 (empty while deferred)
    size_t cursor = 0;            // next byte to write
    size_t remaining = 0;         // bytes still to write (read packets: the length)
    bool prepared = false;        // sequence id and digest written
    uint64_t sequence = 0;
    bool deferred = false;        // only the message exists; built when it is written
    ans_message_t message;        // type and async id stay for logging after building
    std::vector<uint8_t> payload_copy;  // what message.data points to while deferred
    const char* label = "control";

    uint16_t Type() const { return static_cast<uint16_t>(message.type); }
};
using PacketPtr = std::unique_ptr<ans_packet_t>;

// A deferred packet owning a copy of the message's payload.
PacketPtr MakeDeferred(const ans_message_t& message);

// The signing record.
struct ans_mac_t {
    const uint8_t* key = nullptr;  // the client's session key
    size_t key_length = 0;
    uint8_t aes_key[kAesKeySize] = {};
};

// ---------------------------------------------------------------------------------------
// Wake-up event of a thread: the platform's wake-up object, which its owner includes in
// every wait.
struct ans_event_t {
    VPLWakeup__t wakeup{};
    bool made = false;                  // MakeEvent ran; DestroyEvent undoes it
    std::atomic<uint32_t> pending{0};   // signals since the last check
    const char* name = "";
};

void MakeEvent(ans_event_t* event, const char* name);
// Closes the event for good: later signals do nothing. Idempotent.
void CloseEvent(ans_event_t* event);
// Closes and releases the event (the record's end).
void DestroyEvent(ans_event_t* event);
// Signals the event (ping_thread). Safe from any thread.
void PingThread(ans_event_t* event);
// The descriptor to include in a wait.
VPLSocket__t EventFd(ans_event_t* event);
// After a wait: clears the pending count, reads the event, and makes a failed event again.
void CheckEvent(ans_event_t* event, uint16_t revents);

// ---------------------------------------------------------------------------------------
// Keep-alive record.

struct ans_answer_slot_t {
    int64_t sequence = -1;
    VPLTime_t arrival = 0;
    int64_t rtt = 0;  // microseconds; 0 no sample
};

struct ans_sent_ping_t {
    VPLTime_t when = 0;
    int64_t sequence = 0;
    const char* label = "";
};

// A timed ping's send time as the wire carries it (wall clock) and as the round trip
// measures it (monotonic clock), so a step of the wall clock cannot bend a sample.
struct ans_ping_stamp_t {
    VPLTime_t wall = 0;
    VPLTime_t monotonic = 0;
    bool used = false;
};

struct ans_keep_alive_t {
    ans_client_t* client = nullptr;
    VPLSocket__t udp_socket = VPLSOCKET_INVALID;
    std::atomic<bool> stop{false};
    std::atomic<bool> finished{false};

    // Under the keep-alive lock.
    int64_t generation = kNoGeneration;
    int64_t timed_out_generation = kNoGeneration;
    bool timeout_flag = false;
    const char* timeout_name = "";
    std::deque<PacketPtr> udp_queue;
    VPLNet_addr_t server_addr = VPLNET_ADDR_INVALID;

    std::atomic<bool> foreground_ack{true};
    uint64_t udp_sequence = 0;           // for the client's whole life
    int64_t last_answer_sequence = -1;
    std::atomic<size_t> last_ping_length{0};
    std::array<ans_answer_slot_t, kAnswerSlots> slots{};
    std::atomic<int64_t> rtt_estimate{static_cast<int64_t>(kNoSamplesRtt)};
    std::array<ans_sent_ping_t, kSentRing> sent{};
    std::array<ans_ping_stamp_t, kStampRing> stamps{};  // under the keep-alive lock
    int stamp_next = 0;
    int sent_count = 0;
    int sent_next = 0;
    std::atomic<VPLTime_t> last_tcp_activity{0};
    VPLTime_t last_udp_receive = 0;
    VPLTime_t last_udp_send = 0;
    std::atomic<uint64_t> answers_received{0};
    std::atomic<bool> tcp_only{false};
    VPLTime_t answer_deadline = 0;
    bool answer_received = false;
    bool send_error_logged = false;

    ans_event_t event;
    VPLMutex__t lock;
};

// ---------------------------------------------------------------------------------------
// The client.

}  // namespace ans

struct ans_client_t {
    std::atomic<uint32_t> magic{0};

    // Copies of the open parameters.
    std::string server_name;
    std::vector<uint8_t> login_blob;
    std::vector<uint8_t> session_key;
    std::string device_type;
    std::string client_name;
    std::string platform = "ios";
    bool verbose = false;
    ans_callbacks_t callbacks{};
    uint16_t server_port = ANS_DEFAULT_SERVER_PORT;
    uint16_t default_keep_port = ANS_DEFAULT_KEEP_ALIVE_PORT;

    ans::Random random;
    std::atomic<bool> reseeded{false};

    // Per connection.
    VPLSocket__t socket = VPLSOCKET_INVALID;
    VPLNet_addr_t server_addr = VPLNET_ADDR_INVALID;
    std::atomic<uint64_t> connection_id{0};
    std::atomic<uint64_t> device_id{0};
    uint64_t param_generation = 0;
    uint64_t server_time = 0;  // microseconds
    uint64_t server_flags = 0;
    std::vector<uint8_t> challenge;
    std::string server_dns;
    std::vector<uint8_t> external_address;
    uint32_t external_port = 0;
    std::atomic<uint32_t> keep_port{ANS_DEFAULT_KEEP_ALIVE_PORT};
    uint64_t packets_received = 0;
    uint64_t send_sequence = 0;  // under the output lock
    int64_t online_generation = ans::kNoGeneration;  // keep-alive generation of this login

    // Flags.
    std::atomic<bool> stop_now{false};
    std::atomic<int> cleanup_sign{0};  // 0 none, 1 asynchronous close, 2 waiting close
    std::atomic<bool> login_blob_sent{false};
    std::atomic<bool> online{false};
    std::atomic<bool> network_changed{false};
    std::atomic<bool> credentials_rejected{false};
    std::atomic<bool> foreground{true};
    std::atomic<bool> enable_tcp_only{true};

    int reconnect_delay = 0;  // seconds

    VPLMutex__t output_lock;
    VPLMutex__t foreground_lock;
    std::deque<ans::PacketPtr> output_queue;
    std::vector<uint64_t> subscriptions;  // under the output lock
    std::unique_ptr<ans::ans_mac_t> mac;

    uint64_t packets_sent = 0;  // statistics, under the output lock
    uint64_t pings_sent = 0;

    ans::ans_keep_alive_t keep_alive;
    int64_t generation_counter = 1;
    std::atomic<VPLTime_t> background_interval{0};  // microseconds; 0 in foreground

    ans::ans_event_t device_event;
    VPLDetachableThreadHandle__t device_thread = VPLDETACHABLETHREAD_HANDLE_INIT;
    // Held by ans_open while it starts the device thread and stores its handle; the
    // device thread takes it once before its first callback, since a callback may close
    // the client, which detaches that handle.
    std::mutex device_thread_stored;
    VPLDetachableThreadHandle__t keep_alive_thread = VPLDETACHABLETHREAD_HANDLE_INIT;
    bool keep_alive_started = false;

    int active_calls = 0;  // entry points inside the client; under the registry lock
};

namespace ans {

// ---------------------------------------------------------------------------------------
// Client records without threads (ans_open adds the threads; tests and the fuzz target
// use the record alone). MakeClientRecord copies the parameters, seeds the generator,
// makes the locks, events and UDP socket; null on failure. FreeClientRecord releases
// everything the record holds.
ans_client_t* MakeClientRecord(const ans_open_params_t& params);
void FreeClientRecord(ans_client_t* client);

// A live handle held for the length of one entry point: refuses handles that are not in
// the registry of open clients or lack the marker, and keeps the client from being freed
// until it is released.
class ClientRef {
public:
    explicit ClientRef(ans_client_t* client);
    ~ClientRef();
    ClientRef(const ClientRef&) = delete;
    ClientRef& operator=(const ClientRef&) = delete;
    explicit operator bool() const { return client_ != nullptr; }
    // Gives the reference up early (ans_close before it joins the device thread).
    void Release();

private:
    ans_client_t* client_;
};

// ---------------------------------------------------------------------------------------
// Frame (signing, fields, reading, writing, the output queue).

// The signing record from the client's session key.
std::unique_ptr<ans_mac_t> MakeMac(const ans_client_t* client);
// The 16-byte AES key: the session key's first 16 bytes, zero-padded.
std::array<uint8_t, kAesKeySize> AesKeyOf(const std::vector<uint8_t>& session_key);

// is_blob_rejection: 1 accept (a Reject_credentials, or a matching digest), 0 reject.
int IsBlobRejection(const ans_mac_t* mac, const uint8_t* packet, size_t length);
// prep_packet: sequence id from *counter (which advances) and digest, once.
void PrepPacket(ans_client_t* client, ans_packet_t* packet, uint64_t* counter);

// The size of an encrypted field body for n plaintext bytes: 16 + n + 2 + padding.
size_t EncryptedFieldSize(size_t n);
// ans_encrypt: the field body (vector and ciphertext), or nothing.
std::optional<std::vector<uint8_t>> Encrypt(ans_client_t* client, const uint8_t* plain, size_t length);
// unpack_encrypted: reads one encrypted field and stores its plaintext; false on failure
// (logged with the field's name).
bool UnpackEncrypted(ans_client_t* client, Reader& reader, std::vector<uint8_t>* out, const char* field);

// The frame checks of read_packet on the first four bytes: 0 when the length is within
// 30..ans_max_packet_size and the check field is its complement, else kReadFailed
// (logged).
int CheckFrameStart(uint16_t check, uint16_t length);
// read_packet: one whole packet from the client's TCP socket, or null.
PacketPtr ReadPacket(ans_client_t* client);
// do_read: count bytes (or fewer when stopping), or kReadFailed.
int DoRead(ans_client_t* client, uint8_t* buf, int count, bool first_bytes);
// write_output: as much of the output queue as the socket takes now. Device thread.
void WriteOutput(ans_client_t* client);
// advance_queue: removes and frees the head, which must be `expected`; returns the new head.
ans_packet_t* AdvanceQueue(ans_client_t* client, bool counted, ans_packet_t* expected);
// Queues at the tail and wakes the device thread; 0 (packet freed) once stopping unless
// `force` (the shutdown packet of a stopping client).
int QueuePacket(ans_client_t* client, PacketPtr packet, const char* label, bool force = false);
// Drops every queued packet.
void EmptyOutputQueue(ans_client_t* client);
// Whether the socket should be polled for writability now.
bool WantsWrite(ans_client_t* client);

// ---------------------------------------------------------------------------------------
// Packets: pack, unpack, tunables.

// pack: a built packet (label "control") or null.
PacketPtr Pack(ans_client_t* client, const ans_message_t& message);
// unpack: the decoded record, or null (refused). Without a client only timed pings
// decode; without a counter no sequence check is made.
std::unique_ptr<ans_unpacked_t> Unpack(ans_client_t* client, const ans_packet_t& packet, uint64_t* expected);

// The device state of a state word and its detail.
void StateOfWord(uint64_t word, uint8_t* state, uint64_t* detail);
// Keeps the reconnect delays, the partial read time-out and the packet size limit within
// their working ranges.
void ClampDelays();
// Restores the built-in defaults.
void ResetTunables();

// ---------------------------------------------------------------------------------------
// Device client.

void DeclareOnline(ans_client_t* client);
void DeclareDown(ans_client_t* client, const char* reason);
// The next delay of a back-off series after waiting `waited` seconds.
int NextBackoff(int waited, int max_delay);
// The random part's bound for a delay (0 when there is none).
int BackoffJitterBound(int delay);
// sleep_seconds: an interruptible wait of n delay-seconds.
void SleepSeconds(ans_client_t* client, int n);
// Queues and writes the subscription list (declare_online).
void SendSubscriptions(ans_client_t* client);

// ---------------------------------------------------------------------------------------
// Keep-alive.

struct ans_keep_params_t {
    int64_t base = 0;     // microseconds
    int64_t retry = 0;
    int retries = 0;
    int factor = 0;
    bool valid = false;
    int64_t retry_window = 0;
    int64_t tcp_limit = 0;  // 0: no TCP check
};
// The parameter snapshot from the given tunables (seconds).
ans_keep_params_t KeepParams(int32_t base, int32_t retry, int32_t retries, int32_t factor);
// The snapshot of the current tunables, under the keep-alive lock.
ans_keep_params_t Snapshot(ans_keep_alive_t* ka);
// Median of the nonzero samples plus three times their median absolute deviation, at
// least 20 ms; 500 ms without samples. Microseconds.
int64_t RttEstimate(const std::vector<int64_t>& samples);
void UpdateRtt(ans_keep_alive_t* ka);
// jittered time: b when t + i is before b; else t + i less `early` milliseconds.
VPLTime_t Jittered(VPLTime_t t, VPLTime_t i, VPLTime_t b, uint32_t early_ms);
// Jittered with the client's generator and ans_jitter.
VPLTime_t JitteredNow(ans_client_t* client, VPLTime_t t, VPLTime_t i, VPLTime_t b);
// Notes that a timed ping sent as `wall` was built at `monotonic`; the oldest note goes.
void NotePingStamp(ans_keep_alive_t* ka, VPLTime_t wall, VPLTime_t monotonic);
// Examines one received datagram; 1 when it is a valid answer (and records it). The
// round trip runs from the monotonic time noted for the echoed send time to `now`; an
// echo of no noted ping gives no sample.
int AcceptAnswer(ans_keep_alive_t* ka, const uint8_t* data, size_t size, VPLTime_t now);
void QueueUdpPing(ans_keep_alive_t* ka, const char* label);
int QueueTcpPing(ans_client_t* client, const char* label);
// A built, unprepared timed ping with the current values.
PacketPtr BuildTimedPing(ans_client_t* client);
void DeclareTimeout(ans_keep_alive_t* ka, int64_t generation, const char* name);
// Whether the keep-alive declared a time-out for the generation of this login.
bool KeepAliveTimedOut(ans_client_t* client, const char** name);
int PollKeepIo(ans_keep_alive_t* ka, VPLTime_t timeout);
void* RunKeepAlive(void* arg);
// Stops the keep-alive thread; with `wait`, wakes it every 100 ms until it finished.
void StopKeepAlive(ans_client_t* client, bool wait);
void FlushUdpQueue(ans_keep_alive_t* ka);
void DumpSends(ans_keep_alive_t* ka, const char* title);
void DumpReceives(ans_keep_alive_t* ka);

}  // namespace ans

#endif
