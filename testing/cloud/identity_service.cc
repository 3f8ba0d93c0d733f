// The identity service: sign-in, session keys, server key, device registration and
// renewal, sign-out. Answers carry the header elements (Version, DeviceId, MessageId,
// TimeStamp, ErrorCode, ErrorMessage) beside the operation's own; an error answer still
// carries every required element (zero or empty), so a client sees the error code and
// not an incomplete answer.
#include <openssl/evp.h>

#include <stdexcept>

#include "cloud_services.h"
#include "fake_peer_util.h"

namespace zqe_cloud {
namespace {

// The count is not stored with the user row, so changing it makes every password hash already kept
// fail to match.
constexpr int kPbkdf2Rounds = 1000;
// Used for session secrets and also for a new device's renewal token.
constexpr size_t kSecretSize = 20;
constexpr size_t kKeySize = 20;

// Returns 32 raw bytes, not hex. The length is passed explicitly because a zero byte may occur
// anywhere in the hash and would otherwise cut the string short.
std::string PasswordHash(const std::string& password, const std::string& salt) {
    unsigned char out[32];
    PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                      reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                      kPbkdf2Rounds, EVP_sha256(), sizeof out, out);
    return std::string(reinterpret_cast<char*>(out), sizeof out);
}

// Folds absent and malformed into 0. Login and GetSessionKey read a DeviceId of 0 as "no device
// given", so this service cannot tell a garbled id from a missing one.
uint64_t HeaderId(const XmlElement& r, const char* name) {
    std::optional<std::string> text = r.ChildText(name);
    if (!text) return 0;
    return static_cast<uint64_t>(ParseDecimal64(*text).value_or(0));
}

// For elements where missing and empty may be handled alike; callers that need the difference look
// at r.Child or r.ChildText themselves.
std::string Text(const XmlElement& r, const char* name) { return r.ChildText(name).value_or(""); }

// The required elements of each answer, written with zero values when the answer is an
// error and the operation's own content is empty.
std::string RequiredOf(const std::string& op) {
    // The names must match the keys in the operations table, as the wrapper passes the operation
    // name through. Other operations have no required elements listed and add nothing to an error.
    if (op == "Login")
        return XmlOut().Id("SessionHandle", 0).Bytes("SessionSecret", "").Id("UserId", 0).str();
    if (op == "RenewVirtualDeviceCredentials") return XmlOut().Id("IssueDate", 0).Id("SerialNumber", 0).str();
    return std::string();
}

// Missing elements are not refused separately: they become handle 0 and an empty ticket, and
// CheckSession decides. When no session is returned, `why` holds the code for the answer.
std::optional<SessionRow> RequestSession(CloudContext& ctx, const XmlElement& r, int* why) {
    return ctx.CheckSession(HeaderId(r, "SessionHandle"), Base64Decode(Text(r, "ServiceTicket")), kTicketIas, why);
}

// Opens a session for a user, optionally bound to a device, and returns the random secret made for
// it. Each sign-in adds a new session; earlier ones of the same device are left as they are.
SoapAnswer Login(CloudContext& ctx, const XmlElement& r) {
    std::optional<uint64_t> user = CheckPassword(ctx, Text(r, "Username"), Text(r, "Password"));
    if (!user) return SoapFailure(codes::kInvalidLogin, "invalid login");
    const uint64_t deviceId = HeaderId(r, "DeviceId");
    // Signing in without a device is allowed, and the session is then stored with device 0. A
    // client without a device id yet can get one from RegisterVirtualDevice, which needs no
    // session.
    if (deviceId != 0) {
        std::optional<DbRow> d = ctx.db.QueryOne("SELECT user_id FROM devices WHERE id = ?", {Id(deviceId)});
        // An unknown device and one of another user get the same answer, with the same code as a
        // wrong password.
        if (!d || AsId((*d)[0]) != *user)
            return SoapFailure(codes::kInvalidLogin, "device not registered for this user");
    }
    const uint64_t handle = RandomId();
    const std::string secret = RandomBytes(kSecretSize);
    ctx.db.Exec("INSERT INTO sessions (handle, user_id, device_id, secret, created_ms) VALUES (?, ?, ?, ?, ?)",
                {Id(handle), Id(*user), Id(deviceId), secret, static_cast<int64_t>(NowMs())});
    std::optional<DbRow> u = ctx.db.QueryOne("SELECT name, cluster_id FROM users WHERE id = ?", {Id(*user)});
    const std::string name = u ? AsText((*u)[0]) : std::string();
    XmlOut out;
    out.Id("SessionHandle", handle)
        .Bytes("SessionSecret", secret)
        .Text("AccountId", "acct-" + std::to_string(*user))
        .Id("UserId", *user)
        .Text("DisplayName", name)
        .Text("StorageRegion", "loopback")
        .Int("StorageClusterId", u ? AsInt((*u)[1]) : ctx.options.clusterId);
    return SoapAnswer{codes::kOk, {}, out.str()};
}

SoapAnswer Logout(CloudContext& ctx, const XmlElement& r) {
    int why = 0;
    std::optional<SessionRow> s = RequestSession(ctx, r, &why);
    if (!s) return SoapFailure(why, "session not valid");
    // The row is marked, not deleted. Queries for live sessions filter on expired = 0, so
    // UnlinkDevice will not send this session a notice and GetSessionKey will not pick it as a
    // target.
    ctx.db.Exec("UPDATE sessions SET expired = 1 WHERE handle = ?", {Id(s->handle)});
    return SoapAnswer{};
}

// The instance id of a session: the same for every key the session is given, so the
// device's notification, relay and device-to-device credentials agree.
uint32_t InstanceOf(uint64_t handle) {
    std::string b;
    // Takes the handle's bytes lowest first: 0x0102 gives 02 01 and six zeros. The order is part
    // of the result, so changing it would give running sessions other instance ids.
    for (int i = 0; i < 8; ++i) b += static_cast<char>(handle >> (8 * i));
    const std::string d = Sha1(b);
    // Reads the first four digest bytes as a big-endian number and clears the top bit, so the
    // result also fits a signed 32-bit field: FF 00 00 01 gives 0x7F000001. The casts to uint8_t
    // stop bytes of 0x80 and above from being sign-extended into the higher ones.
    return ((static_cast<uint32_t>(static_cast<uint8_t>(d[0])) << 24) | (static_cast<uint8_t>(d[1]) << 16) |
            (static_cast<uint8_t>(d[2]) << 8) | static_cast<uint8_t>(d[3])) & 0x7FFFFFFF;
}

// The device's server key, made on first use. REQUIRES: the database lock.
std::string ServerKeyOf(CloudContext& ctx, uint64_t userId, uint64_t deviceId) {
    std::optional<DbRow> row =
        ctx.db.QueryOne("SELECT key FROM server_keys WHERE user_id = ? AND device_id = ?", {Id(userId), Id(deviceId)});
    // An existing key is returned unchanged. GetServerKey hands this key to the device and
    // DeviceLoginBlob encrypts with it, so both must keep getting the same one.
    if (row) return AsText((*row)[0]);
    const std::string key = RandomBytes(kKeySize);
    ctx.db.Exec("INSERT INTO server_keys (user_id, device_id, key) VALUES (?, ?, ?)", {Id(userId), Id(deviceId), key});
    return key;
}

// An encrypted field of the relay family: 16-byte vector, then AES-128-CBC of the
// 16-bit length, the bytes and zero padding, under the first 16 bytes of `key`.
std::string EncryptedField(const std::string& key, const std::string& plain) {
    unsigned char aes[16] = {0};
    // A key of 20 bytes is cut to its first 16; a shorter one leaves the remaining bytes zero.
    for (size_t i = 0; i < 16 && i < key.size(); ++i) aes[i] = static_cast<unsigned char>(key[i]);
    std::string text;
    // The length goes first, high byte first, so a reader can drop the zero padding. Two bytes
    // hold at most 65535, which limits `plain`.
    text += static_cast<char>(plain.size() >> 8);
    text += static_cast<char>(plain.size() & 0xFF);
    text += plain;
    // Rounds up to whole 16-byte blocks, length included. A 20-byte key makes 22 bytes and grows
    // to 32; "CCD" makes 5 and grows to 16.
    text.resize((text.size() + 15) / 16 * 16, '\0');
    const std::string iv = RandomBytes(16);
    std::string out(text.size(), '\0');
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int n = 0, m = 0;
    // The text is already a multiple of the block size, so OpenSSL's own padding is switched off.
    // Left on, it would add another block and write past `out`, which is sized to the text
    // exactly.
    const bool ok = c && EVP_EncryptInit_ex(c, EVP_aes_128_cbc(), nullptr, aes, reinterpret_cast<const unsigned char*>(iv.data())) == 1 &&
                    EVP_CIPHER_CTX_set_padding(c, 0) == 1 &&
                    EVP_EncryptUpdate(c, reinterpret_cast<unsigned char*>(out.data()), &n,
                                      reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size())) == 1 &&
                    EVP_EncryptFinal_ex(c, reinterpret_cast<unsigned char*>(out.data()) + n, &m) == 1;
    EVP_CIPHER_CTX_free(c);
    if (!ok) throw std::runtime_error("AES failed");
    fake::BeWriter w;
    w.str(iv + out);
    return std::string(w.b.begin(), w.b.end());
}

// The device login blob for `client` to log in at the daemon of `serverDevice`, signed
// and its key fields encrypted with that device's server key.
std::string DeviceLoginBlob(const std::string& serverKey, uint64_t clientUser, uint64_t clientDevice, uint32_t clientInstance,
                            uint64_t serverUser, uint64_t serverDevice, uint32_t serverInstance,
                            const std::string& sessionKey, uint64_t handle) {
    fake::BeWriter w;
    w.u16(44).u16(3).u64(clientUser).u64(clientDevice).u64(serverUser).u64(serverDevice).u64(0).u16(5);
    std::string handleBytes;
    // High byte first here, unlike the order InstanceOf hashes. The two uses are independent and
    // must not share a helper that assumes one order.
    for (int i = 7; i >= 0; --i) handleBytes += static_cast<char>(handle >> (8 * i));
    // Each call draws its own vector, so equal contents do not give equal fields. The order of the
    // four is part of the blob's layout.
    std::string fields = EncryptedField(serverKey, sessionKey) + EncryptedField(serverKey, handleBytes) +
                         EncryptedField(serverKey, "CCD") + EncryptedField(serverKey, RandomBytes(20));
    w.raw(fields.data(), fields.size());
    w.str(std::to_string(clientInstance)).str(std::to_string(serverInstance));
    // The signing secret is brought to exactly 20 bytes, with zeros added to a shorter server key.
    // Encryption uses only the first 16 of the same key.
    std::string secret = serverKey.substr(0, 20);
    secret.resize(20, '\0');
    // Covers everything written up to this point, so it must be computed before the digest's own
    // length and bytes are appended. A field added later than this would not be signed.
    const auto digest = fake::KeyedSha1(secret, w.b.data(), w.b.size());
    w.u16(20).raw(digest.data(), digest.size());
    return std::string(w.b.begin(), w.b.end());
}

// Issues a fresh random key of one of three types and records it in session_keys under its blob.
// For ANS and PXD the blob is a random label; for CCD it is a signed login blob meant for another
// device of the same user.
SoapAnswer GetSessionKey(CloudContext& ctx, const XmlElement& r) {
    int why = 0;
    std::optional<SessionRow> s = RequestSession(ctx, r, &why);
    if (!s) return SoapFailure(why, "session not valid");
    const std::string type = Text(r, "Type");
    if (type != "ANS" && type != "PXD" && type != "CCD") return SoapFailure(codes::kBadRequest, "unknown key type");
    // A DeviceId in the request takes precedence; without one, or with 0, the key is issued for
    // the session's device.
    const uint64_t deviceId = HeaderId(r, "DeviceId") ? HeaderId(r, "DeviceId") : s->deviceId;
    const std::string key = RandomBytes(kKeySize);
    const uint32_t instance = InstanceOf(s->handle);
    std::string blob;
    // ServerKeyOf requires this lock. It is held to the end, so the target device's lookup, its
    // server key and the new row belong to one state.
    auto lock = ctx.db.Lock();
    if (type == "CCD") {
        // A key for reaching the daemon of another device of the same user.
        uint64_t serverUser = 0, serverDevice = 0;
        // Attributes other than the two named are ignored, and a repeated one keeps its last
        // value. Missing or malformed values stay 0.
        for (const XmlElement* a : r.ChildrenNamed("KeyAttributes")) {
            const std::string name = a->ChildText("AttributeName").value_or("");
            const uint64_t value =
                static_cast<uint64_t>(ParseDecimal64(a->ChildText("AttributeValue").value_or("")).value_or(0));
            if (name == "CCDServerUserId") serverUser = value;
            if (name == "CCDServerDeviceId") serverDevice = value;
        }
        std::optional<DbRow> d = ctx.db.QueryOne("SELECT user_id FROM devices WHERE id = ?", {Id(serverDevice)});
        // Both the user named in the request and the owner of the target device must be the
        // session's user.
        if (serverUser != s->userId || !d || AsId((*d)[0]) != s->userId)
            return SoapFailure(codes::kNotFound, "no such device of the caller's user");
        // The target's instance id comes from its newest session still live, matching what that
        // device was given itself. With no live session the blob carries instance 0.
        std::optional<DbRow> target = ctx.db.QueryOne(
            "SELECT handle FROM sessions WHERE device_id = ? AND expired = 0 ORDER BY created_ms DESC LIMIT 1",
            {Id(serverDevice)});
        // The same key goes to the client directly and into the blob encrypted under the target's
        // server key. That lets both devices hold it without the client ever receiving the server
        // key here.
        blob = DeviceLoginBlob(ServerKeyOf(ctx, serverUser, serverDevice), s->userId, deviceId, instance, serverUser,
                               serverDevice, target ? InstanceOf(AsId((*target)[0])) : 0, key, s->handle);
    } else {
        blob = type + "-" + Hex(RandomBytes(16));
    }
    ctx.db.Exec(
        "INSERT INTO session_keys (blob, kind, key, user_id, device_id, instance_id, session_handle) "
        "VALUES (?, ?, ?, ?, ?, ?, ?)",
        {blob, type, key, Id(s->userId), Id(deviceId), static_cast<int64_t>(instance), Id(s->handle)});
    XmlOut out;
    out.Bytes("SessionKey", key).Bytes("EncryptedSessionKey", blob).Int("InstanceId", instance);
    return SoapAnswer{codes::kOk, {}, out.str()};
}

SoapAnswer GetServerKey(CloudContext& ctx, const XmlElement& r) {
    int why = 0;
    std::optional<SessionRow> s = RequestSession(ctx, r, &why);
    if (!s) return SoapFailure(why, "session not valid");
    const uint64_t userId = HeaderId(r, "UserId");
    if (userId != s->userId) return SoapFailure(codes::kNotFound, "not the caller's user");
    auto lock = ctx.db.Lock();
    // The device comes from the session and not from the request, so a device gets its own key
    // only. The first call creates it, unless a CCD key request for this device did so before.
    const std::string key = ServerKeyOf(ctx, userId, s->deviceId);
    return SoapAnswer{codes::kOk, {}, XmlOut().Bytes("ServerKey", key).str()};
}

SoapAnswer RegisterVirtualDevice(CloudContext& ctx, const XmlElement& r) {
    std::optional<uint64_t> user = CheckPassword(ctx, Text(r, "Username"), Text(r, "Password"));
    if (!user) return SoapFailure(codes::kInvalidLogin, "invalid login");
    // Only presence is tested; an empty element passes and is stored empty.
    if (!r.Child("HardwareInfo") || !r.Child("DeviceName")) return SoapFailure(codes::kBadRequest, "missing elements");
    const uint64_t deviceId = RandomId();
    const std::string token = RandomBytes(kSecretSize);
    // Writes identity data only. Class, maker flag and the linked state are set later by
    // LinkDevice in the directory service.
    ctx.db.Exec("INSERT INTO devices (id, user_id, registered_name, hardware_info, renewal_token) VALUES (?, ?, ?, ?, ?)",
                {Id(deviceId), Id(*user), Text(r, "DeviceName"), Base64Decode(Text(r, "HardwareInfo")), token});
    // The new device's id travels in the answer's header.
    return SoapAnswer{codes::kOk, {}, XmlOut().Bytes("RenewalToken", token).str(), deviceId};
}

// Trades a renewal token for new device credentials and the next token. It needs no session,
// because the token itself identifies the caller as the device.
SoapAnswer RenewVirtualDeviceCredentials(CloudContext& ctx, const XmlElement& r) {
    const uint64_t deviceId = HeaderId(r, "DeviceId");
    const std::string token = Base64Decode(Text(r, "RenewalToken"));
    // Makes the comparison and the replacement one step, so of two requests with the same token
    // under this lock only the first succeeds.
    auto lock = ctx.db.Lock();
    std::optional<DbRow> row = ctx.db.QueryOne("SELECT renewal_token FROM devices WHERE id = ?", {Id(deviceId)});
    // The test for an empty token keeps a request without one from matching a device whose stored
    // token is empty.
    if (!row || token.empty() || AsText((*row)[0]) != token)
        return SoapFailure(codes::kInvalidLogin, "renewal token not valid");
    // The presented token stops working once `next` is stored; the client has to keep the one from
    // this answer for its next renewal.
    const std::string secret = RandomBytes(32), clear = "device-" + std::to_string(deviceId), next = RandomBytes(20);
    ctx.db.Exec("UPDATE devices SET secret_credentials = ?, clear_credentials = ?, renewal_token = ? WHERE id = ?",
                {secret, clear, next, Id(deviceId)});
    XmlOut out;
    out.Bytes("SecretDeviceCredentials", secret)
        .Bytes("ClearDeviceCredentials", clear)
        .Bytes("RenewalToken", next)
        .Id("IssueDate", NowMs())
        .Id("SerialNumber", RandomId());
    return SoapAnswer{codes::kOk, {}, out.str()};
}

}  // namespace

// Adds the user row alone; CreateAccountRecord is the caller that adds the datasets. No value
// means the name is empty or taken.
std::optional<uint64_t> CreateUserRecord(CloudContext& ctx, const std::string& name, const std::string& password) {
    if (name.empty()) return std::nullopt;
    // Covers the name check and the insert, so a name cannot be taken in between by another holder
    // of the lock.
    auto lock = ctx.db.Lock();
    if (ctx.db.QueryOne("SELECT id FROM users WHERE name = ?", {name})) return std::nullopt;
    const uint64_t id = RandomId();
    // A salt of its own for each user makes equal passwords give different hashes; it is stored
    // because CheckPassword must repeat the computation.
    const std::string salt = RandomBytes(16);
    ctx.db.Exec("INSERT INTO users (id, name, salt, password_hash, cluster_id, created_ms) VALUES (?, ?, ?, ?, ?, ?)",
                {Id(id), name, salt, PasswordHash(password, salt), ctx.options.clusterId, static_cast<int64_t>(NowMs())});
    return id;
}

std::optional<uint64_t> CheckPassword(CloudContext& ctx, const std::string& name, const std::string& password) {
    std::optional<DbRow> row = ctx.db.QueryOne("SELECT id, salt, password_hash FROM users WHERE name = ?", {name});
    // An empty password is refused before hashing, even for a user whose record was created with
    // one.
    if (!row || password.empty()) return std::nullopt;
    if (PasswordHash(password, AsText((*row)[1])) != AsText((*row)[2])) return std::nullopt;
    return AsId((*row)[0]);
}

SoapService IdentityService(const std::string& domain) {
    SoapService s;
    s.name = "ias";
    s.ns = "urn:ias.wsapi." + domain;
    s.answerSuffix = "Response";
    // Header elements and content are written side by side with no enclosing element. DeviceId
    // appears only when the handler set one, as RegisterVirtualDevice does. On an error the
    // handler's content is replaced by the zero-valued elements of RequiredOf.
    s.wrap = [](const std::string& op, const SoapAnswer& a) {
        XmlOut header;
        header.Text("Version", "2.0");
        if (a.deviceId != 0) header.Id("DeviceId", a.deviceId);
        header.Text("MessageId", "cloud-" + std::to_string(NowMs()))
            .Id("TimeStamp", NowMs())
            .Int("ErrorCode", a.errorCode);
        if (a.errorCode != codes::kOk) header.Text("ErrorMessage", a.errorMessage);
        return header.str() + (a.errorCode == codes::kOk ? a.content : RequiredOf(op));
    };
    // The names here are what clients call, and they also reach RequiredOf through the wrapper, so
    // a renamed operation must be changed in both places.
    s.operations = {
        {"Login", Login},
        {"Logout", Logout},
        {"GetSessionKey", GetSessionKey},
        {"GetServerKey", GetServerKey},
        {"RegisterVirtualDevice", RegisterVirtualDevice},
        {"RenewVirtualDeviceCredentials", RenewVirtualDeviceCredentials},
    };
    return s;
}

}  // namespace zqe_cloud
