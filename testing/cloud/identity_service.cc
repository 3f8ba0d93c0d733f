// The identity service: sign-in, session keys, server key, device registration and
// renewal, sign-out. Answers carry the header elements (Version, DeviceId, MessageId,
// TimeStamp, ErrorCode, ErrorMessage) beside the operation's own; an error answer still
// carries every required element (zero or empty), so a client sees the error code and
// not an incomplete answer.
#include <openssl/evp.h>

#include "cloud_services.h"

namespace zqe_cloud {
namespace {

constexpr int kPbkdf2Rounds = 1000;
constexpr size_t kSecretSize = 20;
constexpr size_t kKeySize = 20;

std::string PasswordHash(const std::string& password, const std::string& salt) {
    unsigned char out[32];
    PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                      reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                      kPbkdf2Rounds, EVP_sha256(), sizeof out, out);
    return std::string(reinterpret_cast<char*>(out), sizeof out);
}

uint64_t HeaderId(const XmlElement& r, const char* name) {
    std::optional<std::string> text = r.ChildText(name);
    if (!text) return 0;
    return static_cast<uint64_t>(ParseDecimal64(*text).value_or(0));
}

std::string Text(const XmlElement& r, const char* name) { return r.ChildText(name).value_or(""); }

SoapAnswer Error(int code, std::string message) { return SoapAnswer{code, std::move(message), {}}; }

// The required elements of each answer, written with zero values when the answer is an
// error and the operation's own content is empty.
std::string RequiredOf(const std::string& op) {
    if (op == "Login")
        return XmlOut().Id("SessionHandle", 0).Bytes("SessionSecret", "").Id("UserId", 0).str();
    if (op == "RenewVirtualDeviceCredentials") return XmlOut().Id("IssueDate", 0).Id("SerialNumber", 0).str();
    return std::string();
}

std::optional<SessionRow> RequestSession(CloudContext& ctx, const XmlElement& r, int* why) {
    return ctx.CheckSession(HeaderId(r, "SessionHandle"), Base64Decode(Text(r, "ServiceTicket")), kTicketIas, why);
}

SoapAnswer Login(CloudContext& ctx, const XmlElement& r) {
    std::optional<uint64_t> user = CheckPassword(ctx, Text(r, "Username"), Text(r, "Password"));
    if (!user) return Error(codes::kInvalidLogin, "invalid login");
    const uint64_t deviceId = HeaderId(r, "DeviceId");
    if (deviceId != 0) {
        std::optional<DbRow> d = ctx.db.QueryOne("SELECT user_id FROM devices WHERE id = ?", {Id(deviceId)});
        if (!d || AsId((*d)[0]) != *user) return Error(codes::kInvalidLogin, "device not registered for this user");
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
    if (!s) return Error(why, "session not valid");
    ctx.db.Exec("UPDATE sessions SET expired = 1 WHERE handle = ?", {Id(s->handle)});
    return SoapAnswer{};
}

SoapAnswer GetSessionKey(CloudContext& ctx, const XmlElement& r) {
    int why = 0;
    std::optional<SessionRow> s = RequestSession(ctx, r, &why);
    if (!s) return Error(why, "session not valid");
    const std::string type = Text(r, "Type");
    if (type != "ANS" && type != "PXD" && type != "CCD") return Error(codes::kBadRequest, "unknown key type");
    const uint64_t deviceId = HeaderId(r, "DeviceId") ? HeaderId(r, "DeviceId") : s->deviceId;
    // A CCD key is for reaching the daemon of another device of the same user.
    if (type == "CCD") {
        uint64_t serverUser = 0;
        for (const XmlElement* a : r.ChildrenNamed("KeyAttributes")) {
            if (a->ChildText("AttributeName").value_or("") == "CCDServerUserId")
                serverUser = static_cast<uint64_t>(ParseDecimal64(a->ChildText("AttributeValue").value_or("")).value_or(0));
        }
        if (serverUser != 0 && serverUser != s->userId) return Error(codes::kNotFound, "not the caller's user");
    }
    const std::string key = RandomBytes(kKeySize);
    const std::string blob = type + "-" + Hex(RandomBytes(16));
    const uint32_t instance = static_cast<uint32_t>(RandomId() & 0x7FFFFFFF);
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
    if (!s) return Error(why, "session not valid");
    const uint64_t userId = HeaderId(r, "UserId");
    if (userId != s->userId) return Error(codes::kNotFound, "not the caller's user");
    auto lock = ctx.db.Lock();
    std::optional<DbRow> row =
        ctx.db.QueryOne("SELECT key FROM server_keys WHERE user_id = ? AND device_id = ?", {Id(userId), Id(s->deviceId)});
    std::string key;
    if (row) {
        key = AsText((*row)[0]);
    } else {
        key = RandomBytes(kKeySize);
        ctx.db.Exec("INSERT INTO server_keys (user_id, device_id, key) VALUES (?, ?, ?)",
                    {Id(userId), Id(s->deviceId), key});
    }
    return SoapAnswer{codes::kOk, {}, XmlOut().Bytes("ServerKey", key).str()};
}

SoapAnswer RegisterVirtualDevice(CloudContext& ctx, const XmlElement& r) {
    std::optional<uint64_t> user = CheckPassword(ctx, Text(r, "Username"), Text(r, "Password"));
    if (!user) return Error(codes::kInvalidLogin, "invalid login");
    if (!r.Child("HardwareInfo") || !r.Child("DeviceName")) return Error(codes::kBadRequest, "missing elements");
    const uint64_t deviceId = RandomId();
    const std::string token = RandomBytes(kSecretSize);
    ctx.db.Exec("INSERT INTO devices (id, user_id, registered_name, hardware_info, renewal_token) VALUES (?, ?, ?, ?, ?)",
                {Id(deviceId), Id(*user), Text(r, "DeviceName"), Base64Decode(Text(r, "HardwareInfo")), token});
    // The new device's id travels in the answer's header.
    return SoapAnswer{codes::kOk, {}, XmlOut().Bytes("RenewalToken", token).str(), deviceId};
}

SoapAnswer RenewVirtualDeviceCredentials(CloudContext& ctx, const XmlElement& r) {
    const uint64_t deviceId = HeaderId(r, "DeviceId");
    const std::string token = Base64Decode(Text(r, "RenewalToken"));
    auto lock = ctx.db.Lock();
    std::optional<DbRow> row = ctx.db.QueryOne("SELECT renewal_token FROM devices WHERE id = ?", {Id(deviceId)});
    if (!row || token.empty() || AsText((*row)[0]) != token) return Error(codes::kInvalidLogin, "renewal token not valid");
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

std::optional<uint64_t> CreateUserRecord(CloudContext& ctx, const std::string& name, const std::string& password) {
    if (name.empty()) return std::nullopt;
    auto lock = ctx.db.Lock();
    if (ctx.db.QueryOne("SELECT id FROM users WHERE name = ?", {name})) return std::nullopt;
    const uint64_t id = RandomId();
    const std::string salt = RandomBytes(16);
    ctx.db.Exec("INSERT INTO users (id, name, salt, password_hash, cluster_id, created_ms) VALUES (?, ?, ?, ?, ?, ?)",
                {Id(id), name, salt, PasswordHash(password, salt), ctx.options.clusterId, static_cast<int64_t>(NowMs())});
    return id;
}

std::optional<uint64_t> CheckPassword(CloudContext& ctx, const std::string& name, const std::string& password) {
    std::optional<DbRow> row = ctx.db.QueryOne("SELECT id, salt, password_hash FROM users WHERE name = ?", {name});
    if (!row || password.empty()) return std::nullopt;
    if (PasswordHash(password, AsText((*row)[1])) != AsText((*row)[2])) return std::nullopt;
    return AsId((*row)[0]);
}

SoapService IdentityService(const std::string& domain) {
    SoapService s;
    s.name = "ias";
    s.ns = "urn:ias.wsapi." + domain;
    s.answerSuffix = "Response";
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
