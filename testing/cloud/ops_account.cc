// The ops service's account operations: registration, the confirmation-mail resend, the
// feedback log upload and the account pages (forgotten password, agreement, privacy,
// how to sign up). Each is a fault operation named by the last word of its path.
//
// What the operations received is kept in the table ops_account_requests of the state
// database (operation, method, target, Content-Type, body), so tests read it from the
// SQLite file. The registration's target is kept with both password values replaced by
// "*": the cloud never writes a password in clear anywhere.
#include <string_view>

#include "cloud_services.h"

namespace zqe_cloud {
namespace {

using json = nlohmann::ordered_json;

constexpr const char* kRequestsTable =
    "CREATE TABLE IF NOT EXISTS ops_account_requests (id INTEGER PRIMARY KEY AUTOINCREMENT, operation TEXT NOT NULL, "
    "method TEXT NOT NULL, target TEXT NOT NULL, content_type TEXT NOT NULL, body BLOB NOT NULL)";

// Statuses of the registration reply.
constexpr int kRegistered = 0;
constexpr int kAlreadyRegistered = 914;
constexpr int kDataFormat = 5002;

fake::HttpReply Page(const std::string& title) {
    return fake::HttpReply::Text(200, "<html><head><title>" + title + "</title></head><body><div class=\"maintitle2\">" +
                                          title + "</div></body></html>",
                                 "text/html");
}

// The query of `target` with the values of the named parameters replaced by "*". Values
// reach the service escaped, so a value ends at the next "&".
std::string MaskedTarget(const std::string& target, std::initializer_list<std::string_view> names) {
    const size_t q = target.find('?');
    if (q == std::string::npos) return target;
    std::string out = target.substr(0, q + 1);
    size_t at = q + 1;
    while (at <= target.size()) {
        size_t end = target.find('&', at);
        if (end == std::string::npos) end = target.size();
        std::string pair = target.substr(at, end - at);
        const size_t eq = pair.find('=');
        const std::string name = PercentDecode(pair.substr(0, eq));
        for (std::string_view secret : names)
            if (eq != std::string::npos && name == secret) pair = pair.substr(0, eq + 1) + "*";
        out += pair;
        if (end == target.size()) break;
        out += "&";
        at = end + 1;
    }
    return out;
}

void Record(CloudContext& ctx, const std::string& operation, const fake::HttpRequest& r, const std::string& target,
            const std::string& body) {
    auto lock = ctx.db.Lock();
    ctx.db.Exec(kRequestsTable);
    ctx.db.Exec("INSERT INTO ops_account_requests (operation, method, target, content_type, body) VALUES (?, ?, ?, ?, ?)",
                {operation, r.method, target, r.Header("Content-Type").value_or(""), body});
}

// The eight fields of the form, read from the query as the service reads them.
fake::HttpReply Register(CloudContext& ctx, const fake::HttpRequest& r) {
    Record(ctx, "register", r, MaskedTarget(r.target, {"userPwd", "reenterUserPwd"}), "");
    auto field = [&](const char* name) { return QueryParam(r.target, name).value_or(""); };
    const std::string email = field("userEmail"), password = field("userPwd");
    json errors = json::array();
    if (email.find('@') == std::string::npos || email.front() == '@' || email.back() == '@' ||
        email != field("reenterUserEmail"))
        errors.push_back("invalidEmail");
    if (password.size() < 6 || password.size() > 64 || password != field("reenterUserPwd")) errors.push_back("rangePwd");
    if (field("userFirstName").empty() || field("userLastName").empty() || field("countryCode").size() != 2)
        errors.push_back("missingField");
    if (!errors.empty()) return JsonReply(200, {{"statusCode", kDataFormat}, {"actionErrors", errors}});
    if (!CreateAccountRecord(ctx, email, password))
        return JsonReply(200, {{"statusCode", kAlreadyRegistered}, {"actionErrors", json::array()}});
    return JsonReply(200, {{"statusCode", kRegistered}});
}

}  // namespace

std::optional<fake::HttpReply> HandleOpsAccount(CloudContext& ctx, const fake::HttpRequest& r) {
    const std::string path = r.target.substr(0, r.target.find('?'));
    struct Operation {
        const char* path;
        const char* method;
        const char* word;
    };
    static constexpr Operation kOperations[] = {
        {"/ops/json/register", "POST", "register"},
        {"/ops/json/resendconfirmemail", "POST", "resendconfirmemail"},
        {"/ops/json/logUpload", "POST", "logUpload"},
        {"/ops/forgotpassword", "GET", "forgotpassword"},
        {"/ops/showEula", "GET", "showEula"},
        {"/ops/showPrivacy", "GET", "showPrivacy"},
        {"/ops/what", "GET", "what"},
    };
    const Operation* op = nullptr;
    for (const Operation& o : kOperations)
        if (path == o.path) op = &o;
    if (!op) return std::nullopt;
    if (r.method != op->method) return JsonReply(405, {{"error", "method not allowed"}});
    std::optional<Fault> fault = ctx.faults.Take("ops", op->word);
    if (fault && fault->error) {
        const int e = *fault->error;
        return WithTransportFault(fault, e >= 100 && e <= 599 ? JsonReply(e, {{"error", "injected fault"}})
                                                              : JsonReply(200, {{"statusCode", e}}));
    }
    fake::HttpReply reply;
    try {
        const std::string word = op->word;
        if (word == "register") {
            reply = Register(ctx, r);
        } else if (word == "resendconfirmemail") {
            Record(ctx, word, r, r.target, "");
            const std::optional<std::string> email = QueryParam(r.target, "userEmail");
            reply = email && ctx.db.QueryOne("SELECT id FROM users WHERE name = ?", {*email})
                        ? JsonReply(200, {{"statusCode", 0}})
                        : JsonReply(404, {{"error", "no such account"}});
        } else if (word == "logUpload") {
            Record(ctx, word, r, r.target, r.body);
            const std::string type = r.Header("Content-Type").value_or("");
            reply = type.rfind("multipart/form-data; boundary=", 0) == 0 && r.body.find("name=\"Upload\"") != std::string::npos
                        ? JsonReply(200, {{"statusCode", 0}})
                        : JsonReply(400, {{"error", "not a log upload"}});
        } else {
            Record(ctx, word, r, r.target, "");
            reply = Page(word);
        }
    } catch (const std::exception& e) {
        reply = JsonReply(500, {{"error", e.what()}});
    }
    return WithTransportFault(fault, std::move(reply));
}

}  // namespace zqe_cloud
