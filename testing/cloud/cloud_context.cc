/*
 * Carries the state and helpers that the loopback cloud's services share. A service takes a
 * pending fault from the table, checks the caller's session against the database, and bends its
 * finished reply with the fault's transport part. A dataset change bumps the stored version, then
 * queues one notice row per other signed-in device and wakes the notification server through a
 * callback. The notice builders produce the bytes of those rows by hand, as a kind byte followed
 * by protobuf-style fields. The fault table locks itself, while sequences of database statements
 * rely on the database lock.
 */
#include "cloud_context.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <chrono>
#include <stdexcept>

#include "cloud_xml.h"

namespace zqe_cloud {

void FaultTable::Add(const Fault& fault) {
    // Keeps every stored count at 1 or more, which the countdown in Take relies on.
    if (fault.count <= 0) return;
    std::lock_guard<std::mutex> lock(mu_);
    // Older faults for the same call are dropped before the new one is appended, so it is the only
    // one left. Without replace, faults for one call queue up and are used in order of arrival.
    if (fault.replace)
        std::erase_if(faults_, [&](const Fault& f) { return f.service == fault.service && f.operation == fault.operation; });
    faults_.push_back(fault);
}

std::optional<Fault> FaultTable::Take(const std::string& service, const std::string& operation) {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (it->service != service || it->operation != operation) continue;
        // Copied first because the erase below destroys the entry. With count 2, the first call
        // leaves 1 and the second reaches 0 and removes it.
        Fault taken = *it;
        if (--it->count <= 0) faults_.erase(it);
        ++taken_[{service, operation}];
        return taken;
    }
    return std::nullopt;
}

int FaultTable::Taken(const std::string& service, const std::string& operation) {
    std::lock_guard<std::mutex> lock(mu_);
    // Uses find, since operator[] would insert a zero entry for every call asked about.
    const auto it = taken_.find({service, operation});
    return it == taken_.end() ? 0 : it->second;
}

std::string CloudContext::ClusterHost(int64_t cluster) const {
    return "www-c" + std::to_string(cluster) + "." + options.domain;
}

std::string CloudContext::VcsUrlPrefix(int64_t cluster) const {
    return "https://" + ClusterHost(cluster) + ":" + std::to_string(ports.vcs);
}

std::optional<SessionRow> CloudContext::CheckSession(uint64_t handle, const std::string& ticket,
                                                     const char* serviceId, int* why) {
    int ignored = 0;
    // Points at a local when the caller wants no reason, so the writes below need no null check.
    if (!why) why = &ignored;
    *why = codes::kSessionInvalid;
    std::optional<DbRow> row =
        db.QueryOne("SELECT user_id, device_id, secret, expired FROM sessions WHERE handle = ?", {Id(handle)});
    if (!row) return std::nullopt;
    SessionRow s{handle, AsId((*row)[0]), AsId((*row)[1]), AsText((*row)[2])};
    // Checked before the expiry state, so a wrong ticket for an unlinked session reports
    // kSessionInvalid and not kDeviceUnlinked.
    if (ServiceTicket(s.secret, serviceId) != ticket) return std::nullopt;
    if (AsInt((*row)[3]) == kSessionUnlinked) *why = codes::kDeviceUnlinked;
    if (AsInt((*row)[3]) != kSessionLive) return std::nullopt;
    *why = codes::kOk;
    return s;
}

void CloudContext::NotifyUser(uint64_t userId, uint64_t exceptDevice, const std::string& payload) {
    {
        // Held from the query to the last insert, so the device list cannot change between them.
        // The block ends before the callback, which therefore runs without this lock.
        auto lock = db.Lock();
        // DISTINCT gives a device with several live sessions a single notice. Sessions with device
        // id 0 are left out, so passing 0 as exceptDevice excludes no real device.
        std::vector<DbRow> devices = db.Query(
            "SELECT DISTINCT device_id FROM sessions WHERE user_id = ? AND expired = 0 AND device_id != ? "
            "AND device_id != 0",
            {Id(userId), Id(exceptDevice)});
        for (const DbRow& d : devices)
            db.Exec("INSERT INTO notices (user_id, device_id, payload) VALUES (?, ?, ?)", {Id(userId), d[0], payload});
    }
    if (noticesQueued) noticesQueued();
}

int64_t CloudContext::DatasetChanged(uint64_t datasetId, uint64_t byDevice) {
    // The version is raised in one statement and read back in the next. Without the caller's
    // database lock, another change could slip between them and two callers would get the same
    // number. The time is stored in microseconds.
    db.Exec("UPDATE datasets SET version = version + 1, last_updated = ? WHERE id = ?",
            {static_cast<int64_t>(NowMs() * 1000), Id(datasetId)});
    std::optional<DbRow> row = db.QueryOne("SELECT version, user_id FROM datasets WHERE id = ?", {Id(datasetId)});
    // For an unknown dataset the update touched no row; 0 is returned and nobody is notified.
    if (!row) return 0;
    NotifyUser(AsId((*row)[1]), byDevice, notice::DatasetContentUpdate(AsId((*row)[1]), datasetId));
    return AsInt((*row)[0]);
}

std::string RandomBytes(size_t n) {
    std::string out(n, '\0');
    // RAND_bytes reports success as 1. Any other result throws, so a buffer still full of zeros is
    // never returned as random.
    if (n && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
        throw std::runtime_error("no random bytes");
    return out;
}

uint64_t RandomId() {
    for (;;) {
        std::string b = RandomBytes(8);
        uint64_t v = 0;
        // The cast to uint8_t stops a negative char from sign-extending and overwriting the higher
        // bytes.
        for (char c : b) v = (v << 8) | static_cast<uint8_t>(c);
        // Drops two of the 64 bits, which leaves a value below 2^62. Zero is drawn again.
        v >>= 2;
        if (v != 0) return v;
    }
}

std::string Sha1(std::string_view bytes) {
    unsigned char d[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
    return std::string(reinterpret_cast<char*>(d), sizeof d);
}

std::string Sha256(std::string_view bytes) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
    return std::string(reinterpret_cast<char*>(d), sizeof d);
}

std::string Hex(std::string_view bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (char c : bytes) {
        // High half first, so byte 0xAF gives "af". The cast keeps bytes from 0x80 up from
        // becoming negative indexes.
        out += kDigits[static_cast<uint8_t>(c) >> 4];
        out += kDigits[static_cast<uint8_t>(c) & 15];
    }
    return out;
}

std::string ServiceTicket(const std::string& secret, const char* serviceId) {
    // The hash runs over the base64 text, not the raw secret, and the result is 20 raw bytes. A
    // caller's ticket must be in that raw form to compare equal.
    return Sha1(Base64Encode(secret) + serviceId);
}

uint64_t NowMs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

namespace notice {
namespace {

constexpr char kSyncAgent = 2;
constexpr char kSessionExpired = 11;

void Fixed64(std::string* out, char tag, uint64_t v) {
    *out += tag;
    // Lowest byte first, as protobuf encodes fixed64.
    for (int i = 0; i < 8; ++i) *out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// One entry of the sync-agent notice's list `field`: a record of one to three ids.
std::string Entry(int field, std::initializer_list<uint64_t> ids) {
    std::string record;
    char tag = 0x09;  // field 1, fixed64
    for (uint64_t id : ids) {
        Fixed64(&record, tag, id);
        // Adding 8 raises the field number by one and keeps the wire type: 0x09, 0x11, 0x19 for
        // fields 1 to 3.
        tag = static_cast<char>(tag + 8);
    }
    std::string out(1, kSyncAgent);
    // Wire type 2 marks a length-delimited field, so list 3 gives 0x1A.
    out += static_cast<char>((field << 3) | 2);
    // A single length byte is enough: each id takes 9 bytes, so three ids make 27, well below the
    // 128 where a varint needs a second byte.
    out += static_cast<char>(record.size());
    return out + record;
}

}  // namespace

std::string DatasetContentUpdate(uint64_t userId, uint64_t datasetId) { return Entry(3, {userId, datasetId}); }
std::string DatasetUpdate(uint64_t userId, uint64_t datasetId) { return Entry(2, {userId, datasetId}); }
std::string SubscriptionUpdate(uint64_t userId, uint64_t deviceId, uint64_t datasetId) {
    return Entry(4, {userId, deviceId, datasetId});
}
std::string DeviceUnlinked(uint64_t userId, uint64_t deviceId) { return Entry(5, {userId, deviceId}); }
std::string DeviceLinked(uint64_t userId, uint64_t deviceId) { return Entry(7, {userId, deviceId}); }
std::string DeviceUpdate(uint64_t userId, uint64_t deviceId) { return Entry(8, {userId, deviceId}); }
std::string StorageNodeUpdate(uint64_t userId, uint64_t nodeDeviceId) {
    // The second entry loses its kind byte so both records sit in one message: 21 bytes plus 11
    // make 32.
    return Entry(6, {userId, nodeDeviceId}) + Entry(1, {userId}).substr(1);  // one kind byte, two records
}

std::string SessionExpired(uint64_t handle, bool deviceUnlinked) {
    std::string out(1, kSessionExpired);
    // Highest byte first, unlike the ids in Fixed64.
    for (int i = 7; i >= 0; --i) out += static_cast<char>((handle >> (8 * i)) & 0xFF);
    if (deviceUnlinked) out += std::string("\x08\x01", 2);
    return out;
}

}  // namespace notice

fake::HttpReply WithTransportFault(const std::optional<Fault>& fault, fake::HttpReply reply) {
    if (!fault) return reply;
    if (fault->delayMs) reply.delay = std::chrono::milliseconds(*fault->delayMs);
    if (fault->drop) reply.dropConnection = true;
    // Cut and stall points come from the full body, so garble, which shortens it, has to stay
    // last. For 100 bytes both points are 50.
    if (fault->cut) reply.cutAfter = reply.body.size() / 2;
    if (fault->stall) reply.stallAfter = reply.body.size() / 2;
    if (fault->garble) reply.body.resize(reply.body.size() / 2);
    return reply;
}

std::string PercentDecode(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // Both digits must be inside the text, so a trailing "%4" is copied as it stands. The
        // digit checks also keep stoi from throwing. A plus sign is not turned into a space.
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::optional<std::string> QueryParam(const std::string& target, const std::string& name) {
    size_t q = target.find('?');
    if (q == std::string::npos) return std::nullopt;
    std::string_view query(target);
    query = query.substr(q + 1);
    while (!query.empty()) {
        size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        size_t eq = pair.find('=');
        // Pairs are split before decoding, so "%26" inside a value does not end it. A name without
        // an equals sign gives an empty string, while a missing name gives nullopt.
        if (PercentDecode(pair.substr(0, eq)) == name)
            return eq == std::string_view::npos ? std::string() : PercentDecode(pair.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        query = query.substr(amp + 1);
    }
    return std::nullopt;
}

}  // namespace zqe_cloud
