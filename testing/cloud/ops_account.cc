// The ops service's account operations: registration, the confirmation-mail resend, the
// feedback log upload, the account pages (forgotten password, agreement, privacy, how to
// sign up) and the how-to video (its address, and the video service's player page for
// it). Each is a fault operation named by the last word of its path. The maker's public
// web site (a plain HTTP service of its own) serves the how-to page too.
//
// What the operations received is kept in the table ops_account_requests of the state
// database (operation, method, target, Content-Type, body), so tests read it from the
// SQLite file. The registration's target is kept with both password values replaced by
// "*": the cloud never writes a password in clear anywhere.
#include <cctype>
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

// A small page of the cloud's own, named by the operation it answers: what a user sees
// in the app's web views (readable on a phone's width).
fake::HttpReply Page(const std::string& word, const std::string& title, const std::string& text) {
    return fake::HttpReply::Text(
        200,
        "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><meta name=\"viewport\" content=\"width=device-width\">"
        "<meta name=\"operation\" content=\"" + word + "\"><title>" + title + "</title></head>"
        "<body style=\"font-family:sans-serif;margin:16px;background:#fff;color:#222\">"
        "<div class=\"maintitle2\" style=\"font-size:22px;font-weight:bold\">" + title + "</div>"
        "<p style=\"font-size:16px\">" + text + "</p></body></html>",
        "text/html; charset=utf-8");
}

fake::HttpReply AccountPage(const std::string& word) {
    if (word == "forgotpassword")
        return Page(word, "Forgotten password",
                    "The loopback cloud's page for a forgotten password. It sends no mail: the user name and password "
                    "of a run of tools/run are printed as it starts.");
    if (word == "showEula") return Page(word, "Terms of Service", "The loopback cloud's terms of service page.");
    if (word == "showPrivacy")
        return Page(word, "Privacy Policy", "The loopback cloud's privacy page: it keeps everything on this machine.");
    return Page(word, "How to sign up",
                "The loopback cloud's how-to page. Its users are made on its control interface (POST /users); "
                "tools/run makes one and prints its name and password.");
}

// The video service's player for one video: a black area that names it.
fake::HttpReply PlayerPage(const std::string& videoId) {
    std::string shown;
    for (char c : videoId) shown += std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' ? c : '_';
    return fake::HttpReply::Text(
        200,
        "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>" + shown + "</title></head>"
        "<body style=\"margin:0;background:#000;color:#eee;font-family:sans-serif;display:flex;"
        "align-items:center;justify-content:center;height:100vh\"><div style=\"font-size:18px\">&#9654; how-to video " +
            shown + "</div></body></html>",
        "text/html; charset=utf-8");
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
        {"/ops/json/getVideoUrl", "GET", "getVideoUrl"},
        {"/embed/", "GET", "embed"},
    };
    const Operation* op = nullptr;
    for (const Operation& o : kOperations) {
        const std::string_view p = o.path;
        if (p.back() == '/' ? path.size() > p.size() && path.compare(0, p.size(), p) == 0 : path == p) op = &o;
    }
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
        } else if (word == "getVideoUrl") {
            // The how-to video lives at the video service's player, here on this service.
            Record(ctx, word, r, r.target, "");
            const std::optional<std::string> id = QueryParam(r.target, "VideoID");
            reply = id && !id->empty()
                        ? JsonReply(200, {{"videoUrl", "https://" + r.Header("Host").value_or("127.0.0.1") + "/embed/" + *id}})
                        : JsonReply(404, {{"error", "no such video"}});
        } else if (word == "embed") {
            Record(ctx, word, r, r.target, "");
            reply = PlayerPage(PercentDecode(path.substr(std::string_view("/embed/").size())));
        } else {
            Record(ctx, word, r, r.target, "");
            reply = AccountPage(word);
        }
    } catch (const std::exception& e) {
        reply = JsonReply(500, {{"error", e.what()}});
    }
    return WithTransportFault(fault, std::move(reply));
}

fake::HttpReply HandleMakerSite(CloudContext& ctx, const fake::HttpRequest& r) {
    const std::string path = r.target.substr(0, r.target.find('?'));
    if (path != "/ops/what") return JsonReply(404, {{"error", "no such page"}});
    if (r.method != "GET") return JsonReply(405, {{"error", "method not allowed"}});
    Record(ctx, "what", r, r.target, "");
    return AccountPage("what");
}

}  // namespace zqe_cloud
