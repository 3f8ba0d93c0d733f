// The notification-service packets: the type table, pack, unpack and the tunables that
// the device-parameter packets carry.
#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "ans_device_internal.h"
#include "vpl_socket.h"

// Converts between in-memory messages and the byte packets of the notification service, and holds
// the process-wide tunables that server packets can change. Pack works out the exact size for a
// message type, writes header and body, and leaves the trailing digest area zeroed. Unpack checks
// the sequence number, decodes the body by type, confirms that the decoder stopped exactly where
// the payload ends, and only then changes the client. Challenges and device parameters are
// therefore parsed into local structs first and applied afterwards. The tunables are atomics
// shared by every client in the process, so a value taken from one connection's packet affects all
// the others.
std::atomic<int32_t> ans_print_interval{120};
std::atomic<int32_t> ans_max_subs{0};
std::atomic<int32_t> ans_max_packet_size{8192};
std::atomic<int32_t> ans_max_query{0};
std::atomic<int32_t> ans_partial_timeout{20};
std::atomic<int32_t> ans_min_delay{4};
std::atomic<int32_t> ans_max_delay{600};
std::atomic<int32_t> ans_base_interval{0};
std::atomic<int32_t> ans_retry_interval{0};
std::atomic<int32_t> ans_retry_count{0};
std::atomic<int32_t> ans_ping_back{0};
std::atomic<int32_t> ans_ping_factor{1};
std::atomic<int32_t> ans_jitter{200};
std::atomic<int32_t> ans_tcp_ka_probes{0};
std::atomic<int32_t> ans_tcp_ka_time{0};
std::atomic<int32_t> ans_tcp_ka_interval{0};

namespace ans {

namespace {

// Bounds that ClampDelays enforces on the received delays. A received minimum delay of 0 becomes 1
// and one of 100 becomes 60.
constexpr int kMinDelayLow = 1, kMinDelayHigh = 60;
constexpr int kMaxDelayLow = 10, kMaxDelayHigh = 3600;
constexpr int kMinPartialTimeout = 1;                          // s
constexpr int kMinMaxPacketSize = 256, kMaxMaxPacketSize = 65535;  // bytes; the frame's length is 16 bits

// Pairs a wire type number with its log text. PacketTypeName searches the pairs in turn, so their
// order carries no meaning and the type numbers may have gaps.
struct TypeName {
    int type;
    const char* name;
};

constexpr TypeName kTypeNames[] = {
    {Send_state_list, "Send_state_list"},       {Send_unicast, "Send_unicast"},
    {Send_multicast, "Send_multicast"},         {Send_response, "Send_response"},
    {Send_timed_ping, "Send_timed_ping"},       {Send_login_blob, "Send_login_blob"},
    {Send_challenge, "Send_challenge"},         {Send_subscriptions, "Send_subscriptions"},
    {Request_wakeup, "Request_wakeup"},         {Send_ping, "Send_ping"},
    {Set_device_compat, "Set_device_compat"},   {Set_device_params, "Set_device_params"},
    {Query_device_list, "Query_device_list"},   {Send_state_compat, "Send_state_compat"},
    {Send_device_update, "Send_device_update"}, {Send_sleep_setup, "Send_sleep_setup"},
    {Request_sleep_setup, "Request_sleep_setup"}, {Reject_credentials, "Reject_credentials"},
    {Set_login_version, "Set_login_version"},   {Set_param_version, "Set_param_version"},
    {Send_device_shutdown, "Send_device_shutdown"},
};

// Indexed directly by the result code from a Send_response packet, so the order is part of the
// protocol: code 5 reads "successful" and code 6 "op failed". Inserting an entry in the middle
// would mislabel every later code.
constexpr const char* kResultNames[] = {
    "unknown", "online", "sleeping", "offline", "query failed", "successful", "op failed",
    "user unavailable", "device unavailable", "timed out", "send failed", "device started",
    "invalid device id given", "operation rejected",
};

// A received 32-bit tunable replaces the current one unless it says "unchanged".
void SetTunable(std::atomic<int32_t>& tunable, const char* name, uint32_t value) {
    // The sentinel is compared while the value is still unsigned, before the cast to int32_t. A
    // server can thus leave one tunable alone while it sets its neighbours.
    if (value == kUnchanged) return;
    // The value is stored without a range check. Callers run ClampDelays once the whole set is in,
    // which brings the bounded tunables back into range.
    tunable.store(static_cast<int32_t>(value));
    ANS_INFO("set %-20s to %4d", name, static_cast<int32_t>(value));
}

// Where a tunable sits in a device-parameter packet.
struct TunableSlot {
    // Position in the decoded array of 32-bit values, not a byte offset in the packet. SetTunables
    // uses it unchecked.
    size_t index;
    std::atomic<int32_t>* tunable;
    const char* name;
};

// The stringized name keeps the logged text identical to the variable's name. The macro is
// undefined again after the tables.
#define ANS_SLOT(index, tunable) {index, &tunable, #tunable}

// Format 2. The keep-alive's three (7 to 9) are written under the keep-alive lock.
constexpr TunableSlot kParamSlots[] = {
    ANS_SLOT(0, ans_print_interval), ANS_SLOT(1, ans_max_subs),      ANS_SLOT(2, ans_max_packet_size),
    ANS_SLOT(3, ans_max_query),      ANS_SLOT(4, ans_partial_timeout), ANS_SLOT(5, ans_min_delay),
    ANS_SLOT(6, ans_max_delay),      ANS_SLOT(10, ans_tcp_ka_time),   ANS_SLOT(11, ans_tcp_ka_interval),
    ANS_SLOT(12, ans_tcp_ka_probes), ANS_SLOT(15, ans_ping_back),     ANS_SLOT(16, ans_ping_factor),
    ANS_SLOT(22, ans_jitter),
};
// Kept in a table of their own so that ApplyParams can hold the keep-alive lock for just these
// three, which then change together as seen by other holders of that lock.
constexpr TunableSlot kParamKeepAliveSlots[] = {
    ANS_SLOT(7, ans_base_interval), ANS_SLOT(8, ans_retry_interval), ANS_SLOT(9, ans_retry_count),
};
// The older layout: seven values, and four more with the extension.
constexpr TunableSlot kCompatSlots[] = {
    ANS_SLOT(0, ans_print_interval), ANS_SLOT(1, ans_max_subs),   ANS_SLOT(2, ans_max_packet_size),
    ANS_SLOT(3, ans_partial_timeout), ANS_SLOT(4, ans_min_delay), ANS_SLOT(5, ans_max_delay),
};
// The compat layout carries only the retry interval of the three keep-alive values, so the base
// interval and the retry count keep what they had.
constexpr TunableSlot kCompatKeepAliveSlots[] = {ANS_SLOT(6, ans_retry_interval)};
// Indices 7 to 10 exist only when DecodeCompat found the extension and appended four values. Using
// this table on the plain seven values would read past the end of the vector.
constexpr TunableSlot kCompatExtensionSlots[] = {
    ANS_SLOT(7, ans_tcp_ka_probes), ANS_SLOT(8, ans_tcp_ka_time), ANS_SLOT(9, ans_tcp_ka_interval),
    ANS_SLOT(10, ans_max_query),
};

#undef ANS_SLOT

// Applies one slot table to a decoded value array. The table's length is deduced from the array
// reference, so adding a slot needs no separate count.
template <size_t N>
void SetTunables(const TunableSlot (&slots)[N], const std::vector<uint32_t>& values) {
    // There is no bounds check here: the decoder must already have guaranteed a value for the
    // highest index in the table.
    for (const auto& slot : slots) SetTunable(*slot.tunable, slot.name, values[slot.index]);
}

// Forces a tunable into the inclusive range from low to high. A value already inside is stored
// back unchanged.
void Clamp(std::atomic<int32_t>& tunable, int low, int high) {
    const int32_t v = tunable.load();
    tunable.store(std::clamp<int32_t>(v, low, high));
}

// Dereferences the client for the local device id, so it must not be null. Unpack ensures this by
// turning away every type except the timed ping when it has no client.
void LogDeviceState(ans_client_t* client, uint64_t device, uint8_t state, uint64_t detail) {
    ANS_INFO("device %llu:  %s (%d) @ %llu, local device %llu", static_cast<unsigned long long>(device),
             DeviceStateName(state), state, static_cast<unsigned long long>(detail),
             static_cast<unsigned long long>(client->device_id.load()));
}

std::string AddressText(const std::vector<uint8_t>& raw) {
    // Only a four-byte address can be copied into the structure below. An absent or longer one is
    // shown as unknown and does not fail the parameter packet.
    if (raw.size() != 4) return "<unknown>";
    VPLNet_addr_t addr;
    std::memcpy(&addr, raw.data(), 4);
    char text[32];
    // The result is copied into the returned string before the local text buffer goes out of
    // scope.
    return VPLNet_AddrToString(&addr, text, sizeof(text)) != nullptr ? text : "<unknown>";
}

// A Set_param_version 2, queued and written at once.
void AnswerParamVersion(ans_client_t* client) {
    // Tells the server which parameter format this client reads. It is sent when a
    // Set_device_params packet has another format, and after a compat packet that carried the
    // extension.
    ans_message_t message;
    message.type = Set_param_version;
    message.version = kParamFormat;
    QueuePacket(client, Pack(client, message), "control");
    WriteOutput(client);
}

// Outcome of a type's decoder.
enum class Decoded { kOk, kRefused, kIgnored };

// Reads the list in which each device id is followed at once by its state word. Any shortfall
// refuses the whole packet, and since the results go only into the unpacked record, a refusal
// leaves the client's fields as they were.
Decoded DecodeStateList(ans_client_t* client, Reader& r, size_t rest, ans_unpacked_t* u) {
    if (rest < 22) {
        ANS_ERROR("The packet doesn't contain the list length.");
        return Decoded::kRefused;
    }
    const int count = r.U16();
    // Each entry takes 17 bytes: an 8-byte device id, an 8-byte state word and one byte that is
    // skipped. Three entries need 51 bytes plus the digest. Checking before the resize keeps a
    // false count from reserving space for entries that did not arrive.
    if (r.Left() < static_cast<size_t>(count) * 17 + kDigestSize) {
        ANS_ERROR("The packet doesn't contain the results.");
        return Decoded::kRefused;
    }
    u->count = count;
    u->devices.resize(count);
    u->states.resize(count);
    u->details.resize(count);
    for (int i = 0; i < count; ++i) {
        u->devices[i] = r.U64();
        StateOfWord(r.U64(), &u->states[i], &u->details[i]);
        r.Skip(1);
        LogDeviceState(client, u->devices[i], u->states[i], u->details[i]);
    }
    return Decoded::kOk;
}

// Reads the layout with two parallel lists: a count and all the ids, then a second count and all
// the state words. The state at index i belongs to the id at index i.
Decoded DecodeStateCompat(ans_client_t* client, Reader& r, size_t rest, ans_unpacked_t* u) {
    if (rest < 22) {
        ANS_ERROR("The packet doesn't contain the list length.");
        return Decoded::kRefused;
    }
    const int count = r.U16();
    // This bound and the one on the state list do not set the digest aside. If the lists reach
    // into it, the end position no longer matches and Unpack refuses the packet.
    if (r.Left() < static_cast<size_t>(count) * 8) {
        ANS_ERROR("The packet doesn't contain the device list.");
        return Decoded::kRefused;
    }
    u->count = count;
    u->devices.resize(count);
    for (int i = 0; i < count; ++i) u->devices[i] = r.U64();
    if (r.Left() < 2) {
        ANS_ERROR("The packet doesn't contain the state list length.");
        return Decoded::kRefused;
    }
    // Unequal counts would leave ids without a state or states without an id, so the packet is
    // refused instead of being cut to the shorter list.
    if (r.U16() != count) {
        ANS_ERROR("The device count doesn't match the state count.");
        return Decoded::kRefused;
    }
    if (r.Left() < static_cast<size_t>(count) * 8) {
        ANS_ERROR("The packet doesn't contain the state list.");
        return Decoded::kRefused;
    }
    u->states.resize(count);
    u->details.resize(count);
    for (int i = 0; i < count; ++i) {
        StateOfWord(r.U64(), &u->states[i], &u->details[i]);
        LogDeviceState(client, u->devices[i], u->states[i], u->details[i]);
    }
    return Decoded::kOk;
}

Decoded DecodeMessage(Reader& r, ans_unpacked_t* u) {
    const uint8_t* start = nullptr;
    const int length = r.Bytes(&start, "message");
    if (length < 0) return Decoded::kRefused;
    // Only the pointer is kept and no copy is made here, so treat the message as usable no longer
    // than the received packet's buffer.
    u->message = start;
    u->message_length = length;
    return Decoded::kOk;
}

// Decodes the wakeup type, three encrypted fields and the sleep host in wire order. The reader
// only moves forward, so these steps cannot be rearranged. The first field that fails refuses the
// packet.
Decoded DecodeSleepSetup(ans_client_t* client, Reader& r, size_t rest, ans_unpacked_t* u) {
    if (rest < 24) {
        ANS_ERROR("no vexa type");
        return Decoded::kRefused;
    }
    u->wakeup_type = r.U32();
    if (!UnpackEncrypted(client, r, &u->mac_address, "mac address")) return Decoded::kRefused;
    if (!UnpackEncrypted(client, r, &u->sleep_packet, "sleep packet")) return Decoded::kRefused;
    if (!UnpackEncrypted(client, r, &u->wakeup_key, "wakeup key")) return Decoded::kRefused;
    const uint8_t* host = nullptr;
    const int host_length = r.Bytes(&host, "sleep ip");
    if (host_length < 0) return Decoded::kRefused;
    u->sleep_host.assign(reinterpret_cast<const char*>(host), static_cast<size_t>(host_length));
    // The two trailing values are optional: absent ones read as 0.
    if (r.Left() >= kDigestSize + 4) u->sleep_value16 = static_cast<int16_t>(r.U32());
    // The remaining length is tested again because the first optional value has already consumed
    // four bytes. A tail of exactly four bytes sets only the 16-bit value, and this one stays at
    // its default. Counting the digest in the test keeps its bytes from being read as a value.
    if (r.Left() >= kDigestSize + 4) u->sleep_value32 = r.U32();
    return Decoded::kOk;
}

// The parsed Send_challenge, applied only once the packet is known to be whole.
struct Challenge {
    uint64_t connection_id = 0;
    uint64_t server_time_ms = 0;
    // Stays 1 when the packet uses the other format, or when it lists only two parameters.
    uint64_t flags = 1;
    std::vector<uint8_t> bytes;
};

// Accepts two layouts. With kChallengeFormat a counted list of 64-bit values comes first; with any
// other format number just the connection id does. Both end in the challenge bytes, which must not
// be empty.
Decoded DecodeChallenge(Reader& r, size_t rest, Challenge* c) {
    if (rest < 12) {
        ANS_ERROR("The challenge packet is incomplete.");
        return Decoded::kRefused;
    }
    const uint16_t format = r.U16();
    if (format == kChallengeFormat) {
        const int count = r.U16();
        // The connection id and the server time are mandatory, so a count below 2 is refused. The
        // length test covers the whole declared list, including values that are merely skipped.
        if (count < 2 || r.Left() < static_cast<size_t>(count) * 8) {
            ANS_ERROR("The challenge parameters are incomplete.");
            return Decoded::kRefused;
        }
        c->connection_id = r.U64();
        c->server_time_ms = r.U64();
        if (count >= 3) c->flags = r.U64();
        // Steps over values this code does not know, so a longer list still ends at the right
        // place: a count of 5 skips 16 bytes. With a count of 2 the difference is -1, which max
        // turns into 0; converted to size_t as it stands it would become a huge skip.
        r.Skip(static_cast<size_t>(std::max(0, count - 3)) * 8);
    } else {
        c->connection_id = r.U64();
    }
    const uint8_t* start = nullptr;
    const int length = r.Bytes(&start, "challenge");
    if (length < 1) {
        if (length == 0) ANS_ERROR("The challenge packet is incomplete.");
        return Decoded::kRefused;
    }
    c->bytes.assign(start, start + length);
    return Decoded::kOk;
}

// Runs after the whole packet has been accepted, so a malformed challenge never replaces the
// stored connection id or challenge bytes. Pack later returns both in the login packet.
void ApplyChallenge(ans_client_t* client, const Challenge& c) {
    client->server_flags = c.flags;
    char when[64];
    TimeTextOf(c.server_time_ms * kMillisecond, when, sizeof(when));
    ANS_ALWAYS("got server time %s", when);
    ANS_ALWAYS("got server flags 0x%llx", static_cast<unsigned long long>(c.flags));
    client->connection_id = c.connection_id;
    ANS_ALWAYS("This socket is ANS connection %llu", static_cast<unsigned long long>(c.connection_id));
    client->challenge = c.bytes;
}

// Device parameters (types 36 and 37), applied only once the packet is whole.
struct Params {
    uint16_t format = 0;
    int count = 0;
    std::vector<uint32_t> values;
    std::vector<uint8_t> ping_packet;
    bool has_ping = false;
    std::string dns;
    std::vector<uint8_t> external;
};

bool ReadString(Reader& r, std::vector<uint8_t>* out, const char* field) {
    const uint8_t* start = nullptr;
    const int length = r.Bytes(&start, field);
    if (length < 0) return false;
    out->assign(start, start + length);
    return true;
}

// Only a body too short for the fixed parts is refused. A different format, a low count or a
// missing string is ignored instead, which Unpack hands to its caller as a ping. Nothing is
// applied in either case.
Decoded DecodeParams(Reader& r, size_t rest, Params* p) {
    if (rest < 26) {
        ANS_ERROR("The device configuration is incomplete -- version mismatch?");
        return Decoded::kRefused;
    }
    p->format = r.U16();
    if (p->format != kParamFormat) {
        ANS_INFO("device parameters type mismatch %d vs %d", p->format, kParamFormat);
        return Decoded::kIgnored;
    }
    p->count = r.U16();
    // ApplyParams indexes the values up to 23 without a check of its own and relies on this
    // minimum. Any slot with a higher index needs its own count test there.
    if (p->count < kMinDeviceParams) {
        ANS_WARN("short device parameter count:  %d", p->count);
        return Decoded::kIgnored;
    }
    // The extra 2 bytes are the string count that follows the values. With 24 values at least 98
    // bytes must be left.
    if (r.Left() < static_cast<size_t>(p->count) * 4 + 2) {
        ANS_WARN("short device parameter packet (string)");
        return Decoded::kIgnored;
    }
    p->values.resize(p->count);
    for (int i = 0; i < p->count; ++i) p->values[i] = r.U32();
    const int strings = r.U16();
    if (strings < kMinDeviceStrings) {
        ANS_WARN("short string count");
        return Decoded::kIgnored;
    }
    if (!ReadString(r, &p->ping_packet, "ping packet")) {
        ANS_WARN("short ping packet");
        return Decoded::kIgnored;
    }
    p->has_ping = true;
    std::vector<uint8_t> dns;
    if (!ReadString(r, &dns, "server DNS")) {
        ANS_WARN("short extra string");
        return Decoded::kIgnored;
    }
    p->dns.assign(dns.begin(), dns.end());
    if (!ReadString(r, &p->external, "external address")) {
        ANS_WARN("short extra string");
        return Decoded::kIgnored;
    }
    // Strings beyond the required ones are read and dropped. They still have to be consumed, or
    // the reader would stop short of the payload end and Unpack would refuse the packet.
    for (int i = kMinDeviceStrings; i < strings; ++i) {
        std::vector<uint8_t> extra;
        if (!ReadString(r, &extra, "extra string")) {
            ANS_WARN("short extra string");
            return Decoded::kIgnored;
        }
    }
    return Decoded::kOk;
}

// Puts a complete format 2 packet into effect. The tunables, ids, ports and addresses are all
// stored before the keep-alive event is signalled, the callback runs and the client is declared
// online, so each of these finds the new values.
void ApplyParams(ans_client_t* client, const Params& p) {
    const auto& v = p.values;
    SetTunables(kParamSlots, v);
    {
        MutexAutoLock lock(&client->keep_alive.lock);
        SetTunables(kParamKeepAliveSlots, v);
    }
    // 64-bit values arrive as two 32-bit halves, upper half first. The cast has to come before the
    // shift, as shifting a 32-bit value by 32 is undefined. An upper half of 1 and a lower half of
    // 2 give 4294967298.
    const uint64_t device = (static_cast<uint64_t>(v[13]) << 32) | v[14];
    ANS_INFO("set %-20s to %llu", "param_upper", static_cast<unsigned long long>(v[13]));
    ANS_INFO("set %-20s to %llu", "param_lower", static_cast<unsigned long long>(v[14]));
    client->device_id = device;
    ANS_INFO("set %-20s to %llu", "device_id", static_cast<unsigned long long>(device));
    client->param_generation = (static_cast<uint64_t>(v[17]) << 32) | v[18];
    ANS_INFO("set %-20s to %llu", "generation", static_cast<unsigned long long>(client->param_generation));
    const uint64_t server_ms = (static_cast<uint64_t>(v[19]) << 32) | v[20];
    client->server_time = server_ms * kMillisecond;
    ANS_INFO("set %-20s to %llu", "server_time", static_cast<unsigned long long>(server_ms));
    if (v[21] != kUnchanged) {
        client->keep_port = v[21];
        ANS_INFO("set %-20s to %4d", "keep_port", static_cast<int>(v[21]));
    }
    if (v[23] != kUnchanged) {
        client->external_port = v[23];
        ANS_INFO("set %-20s to %4d", "external_port", static_cast<int>(v[23]));
    }
    // Value 24 is optional. The count is tested first because a packet with the minimum number of
    // values may not contain it.
    if (p.count > kMinDeviceParams && v[24] != kUnchanged) {
        client->enable_tcp_only = v[24] != 0;
        ANS_INFO("set %-20s to %4d", "enable_tcp_only", static_cast<int>(v[24]));
    }
    // Must follow SetTunables, which stores the received numbers unchecked.
    ClampDelays();

    client->server_dns = p.dns;
    client->external_address = p.external;
    ANS_ALWAYS("The server is %s, generation %llu, cluster %s", p.dns.empty() ? "<unknown>" : p.dns.c_str(),
               static_cast<unsigned long long>(client->param_generation), client->server_name.c_str());
    char when[64];
    TimeTextOf(client->server_time, when, sizeof(when));
    ANS_ALWAYS("The server time is %s", when);
    ANS_ALWAYS("Connection %llu is for device %llu", static_cast<unsigned long long>(client->connection_id.load()),
               static_cast<unsigned long long>(device));
    ANS_INFO("This client's external address is %s:%d", AddressText(p.external).c_str(),
             static_cast<int>(client->external_port));

    // The exchange returns the old flag, so only the first parameter packet reseeds the generator,
    // even if two threads arrive here together. Mixing the ids into the clock seed gives devices
    // that start at the same moment different sequences, and folding in the upper half lets all 64
    // bits count.
    if (!client->reseeded.exchange(true)) {
        const VPLTime_t t = VPLTime_GetWallClockTime();
        const uint64_t mix = device ^ client->connection_id.load() ^ client->param_generation;
        client->random.Seed(ClockSeed(t) ^ static_cast<uint32_t>(mix) ^ static_cast<uint32_t>(mix >> 32));
    }
    PingThread(&client->keep_alive.event);
    if (client->callbacks.set_ping_packet != nullptr) {
        client->callbacks.set_ping_packet(client, p.ping_packet.data(), static_cast<int>(p.ping_packet.size()));
    }
    DeclareOnline(client);
}

// Reads the older layout: a format number, seven values and perhaps the extension. The minimum of
// 50 bytes is 2 for the format, 28 for the values and 20 that remain for the digest.
Decoded DecodeCompat(Reader& r, size_t rest, Params* p) {
    if (rest < 50) {
        ANS_ERROR("The device configuration is incomplete -- version mismatch?");
        return Decoded::kRefused;
    }
    p->format = r.U16();
    if (p->format != kCompatParamFormat) {
        ANS_ERROR("device parameters type mismatch");
        return Decoded::kIgnored;
    }
    p->values.resize(7);
    for (auto& v : p->values) v = r.U32();
    // The extension has no flag of its own. Anything left beyond the digest is taken to be four
    // more values and a ping packet, and if those do not fit the packet is ignored.
    if (r.Left() > kDigestSize) {
        for (int i = 0; i < 4; ++i) p->values.push_back(r.U32());
        if (r.Overflow() || !ReadString(r, &p->ping_packet, "compat ping packet")) return Decoded::kIgnored;
        p->has_ping = true;
    }
    return Decoded::kOk;
}

void ApplyCompat(ans_client_t* client, const Params& p) {
    SetTunables(kCompatSlots, p.values);
    {
        MutexAutoLock lock(&client->keep_alive.lock);
        SetTunables(kCompatKeepAliveSlots, p.values);
    }
    ClampDelays();
    // Without the extension only the first seven values take effect: the client is not declared
    // online here and no answer is sent.
    if (!p.has_ping) return;
    // This may come after ClampDelays because none of the four extension tunables is among those
    // it bounds.
    SetTunables(kCompatExtensionSlots, p.values);
    if (client->callbacks.set_ping_packet != nullptr) {
        client->callbacks.set_ping_packet(client, p.ping_packet.data(), static_cast<int>(p.ping_packet.size()));
    }
    DeclareOnline(client);
    AnswerParamVersion(client);
}

}  // namespace

const char* PacketTypeName(int type) {
    for (const auto& entry : kTypeNames) {
        if (entry.type == type) return entry.name;
    }
    return "unknown";
}

const char* DeviceStateName(int state) {
    switch (state) {
    case DEVICE_ONLINE: return "online";
    case DEVICE_SLEEPING: return "sleeping";
    case DEVICE_OFFLINE: return "offline";
    case DEVICE_QUERY_FAILED: return "query failed";
    default: return "unknown";
    }
}

const char* ResultName(uint64_t code) {
    constexpr uint64_t count = sizeof(kResultNames) / sizeof(kResultNames[0]);
    // The code is a 64-bit number from the wire, so it is compared with the table's length before
    // indexing. Codes from 14 upwards read "unknown".
    return code < count ? kResultNames[code] : "unknown";
}

// Splits a state word that has two meanings. A number up to 30 is a state code; anything larger
// means sleeping, and the word itself becomes the detail. A word of 1000 gives DEVICE_SLEEPING
// with detail 1000, while a plain DEVICE_SLEEPING code gives detail 0.
void StateOfWord(uint64_t word, uint8_t* state, uint64_t* detail) {
    constexpr uint64_t kLargestState = 30;
    const uint8_t s = ((word >> 32) == 0 && word <= kLargestState) ? static_cast<uint8_t>(word) : static_cast<uint8_t>(DEVICE_SLEEPING);
    *state = s;
    *detail = (s == DEVICE_SLEEPING && word != DEVICE_SLEEPING) ? word : 0;
}

void ClampDelays() {
    Clamp(ans_min_delay, kMinDelayLow, kMinDelayHigh);
    Clamp(ans_max_delay, kMaxDelayLow, kMaxDelayHigh);
    // The tunables are the process's: a packet size that no login fits or a partial
    // read time-out of nothing would stop every later login, not only this one.
    Clamp(ans_partial_timeout, kMinPartialTimeout, std::numeric_limits<int32_t>::max());
    Clamp(ans_max_packet_size, kMinMaxPacketSize, kMaxMaxPacketSize);
}

void ResetTunables() {
    // These values repeat the initializers at the top, so a changed default has to be changed in
    // both places.
    ans_print_interval = 120;
    ans_max_subs = 0;
    ans_max_packet_size = 8192;
    ans_max_query = 0;
    ans_partial_timeout = 20;
    ans_min_delay = 4;
    ans_max_delay = 600;
    ans_base_interval = 0;
    ans_retry_interval = 0;
    ans_retry_count = 0;
    ans_ping_back = 0;
    ans_ping_factor = 1;
    ans_jitter = 200;
    ans_tcp_ka_probes = 0;
    ans_tcp_ka_time = 0;
    ans_tcp_ka_interval = 0;
}

// ---------------------------------------------------------------------------------------
// pack

PacketPtr Pack(ans_client_t* client, const ans_message_t& m) {
    // Builds a packet in two passes: the first switch validates the message and computes the size,
    // the second writes the body. A new type needs a case in both, and a null result means the
    // message was rejected. Header and digest together take 50 bytes, so a unicast is 50 plus 8
    // for the target, 2 for the field length and n for the data.
    const size_t n = m.length;
    size_t size = 0;
    std::optional<std::vector<uint8_t>> encrypted;
    switch (m.type) {
    case Send_unicast: size = 60 + n; break;
    case Send_multicast: size = 56 + n; break;
    case Send_timed_ping:
        if (n != kTimedPingPayload) {
            ANS_ERROR("The count is wrong for a timed ping.");
            return nullptr;
        }
        size = 92;
        break;
    case Send_login_blob:
        if (client == nullptr) return nullptr;
        size = 68 + client->challenge.size() + n + client->platform.size() + client->client_name.size();
        break;
    case Send_subscriptions: size = 52 + n; break;
    case Request_wakeup: size = 58; break;
    case Send_ping:
    case Send_device_shutdown: size = 50; break;
    case Query_device_list: {
        // The length is in bytes and each id takes 8, so fewer than 8 bytes make an empty query,
        // which is rejected. A subscription list may be empty and is sent with a count of 0.
        const int entries = static_cast<int>(n / 8);
        const int max = ans_max_query.load();
        if (entries == 0) {
            ANS_ERROR("The device list length (%d) is invalid.", static_cast<int>(n));
            return nullptr;
        }
        // A limit of 0 or less means that the number of entries is not restricted here; the packet
        // size limit below still applies.
        if (max > 0 && entries > max) {
            ANS_ERROR("The device list (%d entries) is too long.", entries);
            return nullptr;
        }
        size = 52 + n;
        break;
    }
    case Request_sleep_setup:
        if (n == 0 || m.data == nullptr) {
            ANS_ERROR("The mac address wasn't specified.");
            return nullptr;
        }
        // Encryption happens in the sizing pass because the length of the encrypted data has to be
        // known before the buffer is allocated.
        if (client == nullptr || !(encrypted = Encrypt(client, m.data, n))) {
            ANS_ERROR("The mac address encryption call failed.");
            return nullptr;
        }
        size = 56 + encrypted->size();
        break;
    case Set_login_version:
    case Set_param_version: size = 52; break;
    default:
        ANS_ERROR("pack() got an unexpected packet type %d", static_cast<int>(m.type));
        return nullptr;
    }
    const int max = ans_max_packet_size.load();
    // A negative limit is raised to 0 first, as its conversion to size_t would otherwise admit
    // every size. With the default of 8192 a subscription list can hold 1017 ids, which makes 8188
    // bytes.
    if (size > static_cast<size_t>(std::max(0, max)) || size > kMaxWireLength) {
        ANS_ERROR("That packet size (%d) is too large", static_cast<int>(size));
        return nullptr;
    }

    auto packet = std::make_unique<ans_packet_t>();
    std::vector<uint8_t>& buf = packet->buffer;
    buf.assign(size, 0);
    WriteHeader(buf, static_cast<uint16_t>(m.type), m.user_id, m.async_id);
    Writer w(buf, kHeaderSize);
    const bool verbose = client != nullptr && client->verbose;
    switch (m.type) {
    case Send_unicast:
        w.U64(m.target);
        w.Field(m.data, n);
        break;
    case Send_multicast:
        w.U32(kMulticastAllClasses);
        w.Field(m.data, n);
        break;
    case Send_timed_ping:
        w.U16(kTimedPingValues);
        w.Raw(m.data, n);
        break;
    case Send_login_blob:
        w.U16(kLoginFormat);
        w.U64(client->connection_id.load());
        w.Field(client->challenge.data(), client->challenge.size());
        w.Field(m.data, n);
        w.Field(reinterpret_cast<const uint8_t*>(client->platform.data()), client->platform.size());
        w.Field(reinterpret_cast<const uint8_t*>(client->client_name.data()), client->client_name.size());
        break;
    case Send_subscriptions:
    case Query_device_list: {
        const int entries = static_cast<int>(n / 8);
        w.U16(static_cast<uint16_t>(entries));
        for (int i = 0; i < entries; ++i) {
            uint64_t id;
            // Copied with memcpy because the data is a plain byte pointer and may not be aligned
            // for a 64-bit read.
            std::memcpy(&id, m.data + 8 * i, 8);
            w.U64(id);
            if (m.type == Send_subscriptions) {
                ANS_INFO("send subscriptions[%d] = %llu", i, static_cast<unsigned long long>(id));
            } else if (verbose) {
                ANS_INFO("query device %llu", static_cast<unsigned long long>(id));
            }
        }
        break;
    }
    case Request_wakeup: w.U64(m.target); break;
    case Request_sleep_setup:
        // Widened with its sign, so -1 goes out as 0xFFFFFFFF. DecodeSleepSetup narrows its own
        // 16-bit value back from 32 bits in the same way.
        w.U32(static_cast<uint32_t>(static_cast<int32_t>(m.value16)));
        w.Field(encrypted->data(), encrypted->size());
        break;
    case Set_login_version:
    case Set_param_version: w.U16(static_cast<uint16_t>(m.version)); break;
    default: break;
    }
    // Confirms that both passes agree. It also catches id lists whose length is not a multiple of
    // 8: 12 bytes are sized as 64, but one id and the count fill only 60, so no packet is
    // returned.
    if (w.Overflow() || w.Pos() + kDigestSize != size) {
        ANS_ERROR("The packet size (type %s, %d) doesn't match the expected size.", PacketTypeName(m.type),
                  static_cast<int>(size));
        return nullptr;
    }
    packet->message.type = m.type;
    packet->message.async_id = m.async_id;
    // The whole packet is still to be written.
    packet->remaining = size;
    return packet;
}

// ---------------------------------------------------------------------------------------
// unpack

std::unique_ptr<ans_unpacked_t> Unpack(ans_client_t* client, const ans_packet_t& packet, uint64_t* expected) {
    const std::vector<uint8_t>& buf = packet.buffer;
    const size_t length = buf.size();
    if (length < kHeaderSize) {
        ANS_ERROR("The packet (%s, %d) is the wrong size - count %d - version mismatch?", "unknown", 0,
                  static_cast<int>(length));
        return nullptr;
    }
    // Header fields are read at fixed offsets: the type at 4, the user id at 6, the async id at 14
    // and the sequence number at 22. The length check above has to come first.
    const uint16_t type = GetU16(buf.data() + 4);
    const uint64_t sequence = GetU64(buf.data() + 22);
    // A null pointer turns the sequence check off. Otherwise the number must match exactly, and it
    // is used up before the body is decoded, so a packet refused further down has still advanced
    // the counter.
    if (expected != nullptr) {
        if (sequence != *expected) {
            ANS_ERROR("I was expecting sequence number %llu, but got %llu.", static_cast<unsigned long long>(*expected),
                      static_cast<unsigned long long>(sequence));
            return nullptr;
        }
        ++*expected;
    }
    // The timed ping is the one type that can be decoded without a client. The later cases depend
    // on this and use the client without a test.
    if (client == nullptr && type != Send_timed_ping) return nullptr;

    auto u = std::make_unique<ans_unpacked_t>();
    u->type = type;
    u->user_id = GetU64(buf.data() + 6);
    u->async_id = GetU64(buf.data() + 14);
    const size_t rest = length - kHeaderSize;
    Reader r(buf.data(), length, kHeaderSize);
    Challenge challenge;
    Params params;

    Decoded d = Decoded::kOk;
    switch (type) {
    case Send_state_list: d = DecodeStateList(client, r, rest, u.get()); break;
    case Send_state_compat: d = DecodeStateCompat(client, r, rest, u.get()); break;
    case Send_device_update:
        if (rest < 36) {
            ANS_ERROR("The device information is not present.");
            d = Decoded::kRefused;
            break;
        }
        u->device_id = r.U64();
        StateOfWord(r.U64(), &u->state, &u->detail);
        LogDeviceState(client, u->device_id, u->state, u->detail);
        break;
    case Send_unicast:
        if (rest < 28) {
            ANS_ERROR("The packet doesn't contain a device id.");
            d = Decoded::kRefused;
            break;
        }
        u->device_id = r.U64();
        d = DecodeMessage(r, u.get());
        break;
    case Send_multicast:
        if (rest < 24) {
            ANS_ERROR("The packet doesn't contain a class mask.");
            d = Decoded::kRefused;
            break;
        }
        (void)r.U32();
        d = DecodeMessage(r, u.get());
        break;
    case Send_response:
        if (rest < 28) {
            ANS_ERROR("The response is not present.");
            d = Decoded::kRefused;
            break;
        }
        u->result = r.U64();
        ANS_INFO("op id %llu returned \"%s\" (%llu)", static_cast<unsigned long long>(u->async_id),
                 ResultName(u->result), static_cast<unsigned long long>(u->result));
        break;
    case Send_timed_ping: {
        if (rest < 54) {
            ANS_ERROR("The ping parameters are not present.");
            d = Decoded::kRefused;
            break;
        }
        const int count = r.U16();
        // Checks that all the declared values are present, then that there are enough of them. The
        // first three are kept and the rest are skipped.
        if (r.Left() < static_cast<size_t>(count) * 8) {
            ANS_ERROR("The ping parameters don't match the count.");
            d = Decoded::kRefused;
            break;
        }
        if (count < kMinPingValues) {
            ANS_ERROR("The ping parameter count (%d) is not valid.", count);
            d = Decoded::kRefused;
            break;
        }
        u->ping_sequence = sequence;
        for (int i = 0; i < 3; ++i) u->ping_values[i] = r.U64();
        r.Skip(static_cast<size_t>(count - 3) * 8);
        break;
    }
    case Send_ping:
        if (client->verbose) {
            ANS_INFO("received a ping at %llu", static_cast<unsigned long long>(VPLTime_GetWallClockTime()));
        }
        break;
    case Send_sleep_setup: d = DecodeSleepSetup(client, r, rest, u.get()); break;
    case Reject_credentials: break;
    case Send_challenge: d = DecodeChallenge(r, rest, &challenge); break;
    case Set_device_compat: d = DecodeCompat(r, rest, &params); break;
    case Set_device_params: d = DecodeParams(r, rest, &params); break;
    default:
        ANS_ERROR("I got an unknown packet type %d - version mismatch?", type);
        d = Decoded::kIgnored;
        break;
    }
    if (d == Decoded::kRefused) return nullptr;
    // An ignored packet is handed back as a ping, so the caller carries on with the connection.
    // This returns before the position check, which would fail because the decoder stopped
    // partway, and before the activity time and packet count are updated.
    if (d == Decoded::kIgnored) {
        u->type = Send_ping;
        // Only a format mismatch is answered with the supported version. A short packet in the
        // right format gets no answer.
        if (type == Set_device_params && params.format != kParamFormat) AnswerParamVersion(client);
        return u;
    }

    // Challenges and credential rejections carry no trailing digest, so their payload runs to the
    // end of the buffer.
    const bool is_signed = type != Send_challenge && type != Reject_credentials;
    const size_t payload_end = is_signed ? length - std::min(length, kDigestSize) : length;
    // The decoder must have consumed the payload exactly. One surplus or missing byte refuses the
    // packet, and this happens before any of the apply steps below.
    if (r.Overflow() || r.Pos() != payload_end) {
        ANS_ERROR("The packet (%s, %d) is the wrong size - count %d - version mismatch?", PacketTypeName(type), type,
                  static_cast<int>(r.Pos()));
        return nullptr;
    }

    // Reached without a client only for a timed ping, which has no client state to update.
    if (client == nullptr) return u;
    switch (type) {
    case Send_challenge: ApplyChallenge(client, challenge); break;
    case Reject_credentials: client->credentials_rejected = true; break;
    case Set_device_params: ApplyParams(client, params); break;
    case Set_device_compat: ApplyCompat(client, params); break;
    default: break;
    }
    // Only packets that passed every check count as activity on the connection.
    client->keep_alive.last_tcp_activity = VPLTime_GetMonotonicTime();
    ++client->packets_received;
    if (type != Send_timed_ping) {
        ANS_INFO("got packet %llu (%s, %d, %d bytes) for device %llu.", static_cast<unsigned long long>(u->async_id),
                 PacketTypeName(type), type, static_cast<int>(length),
                 static_cast<unsigned long long>(client->device_id.load()));
    }
    return u;
}

}  // namespace ans
