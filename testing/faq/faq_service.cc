// The loopback FAQ service.
#include "faq_service.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

namespace zqe_faq {
namespace {

constexpr const char* kPrefix = "/api/onlinefaq/";
// Each name serves as the last part of the address, as the fixture's file name and as the key of
// the reply maps.
constexpr const char* kPaths[] = {"dept", "category", "faq", "deptfaq"};

// Returns the first match as sent, without percent-decoding. In "?deptId=3&x", "deptId" gives "3",
// "x" gives an empty string and any other name gives none.
std::optional<std::string> QueryValue(const std::string& target, const std::string& name) {
    const size_t q = target.find('?');
    if (q == std::string::npos) return std::nullopt;
    std::stringstream query(target.substr(q + 1));
    std::string pair;
    while (std::getline(query, pair, '&')) {
        const size_t eq = pair.find('=');
        if (pair.substr(0, eq) == name) return eq == std::string::npos ? "" : pair.substr(eq + 1);
    }
    return std::nullopt;
}

// A record's id field read as the service stores it: a number or a string of digits.
std::string IdText(const nlohmann::json& value) {
    // dump() writes the number 12 as 12, so it compares equal to the string "12".
    return value.is_string() ? value.get<std::string>() : value.dump();
}

// `path`'s entry of `map` set to `value`; none: the entry removed.
template <typename T>
void Replace(std::map<std::string, T>& map, const std::string& path, std::optional<T> value) {
    if (value) {
        map[path] = std::move(*value);
    } else {
        map.erase(path);
    }
}

fake::HttpsServer::Options PlainOptions() {
    fake::HttpsServer::Options options;
    options.tls = false;
    return options;
}

}  // namespace

FaqService::FaqService() : server_(PlainOptions()) {}

FaqService::~FaqService() { Stop(); }

bool FaqService::Start() {
    for (const char* path : kPaths) {
        std::ifstream in(std::string(ZQE_FAQ_FIXTURES) + "/" + path + ".json");
        if (!in) return false;
        std::stringstream text;
        text << in.rdbuf();
        std::lock_guard<std::mutex> lock(mutex_);
        fixtures_[path] = text.str();
    }
    // Set before the server listens, so even the first request reaches Answer.
    server_.SetHandler([this](const fake::HttpRequest& r) { return Answer(r); });
    return server_.Start();
}

void FaqService::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Must come before server_.Stop(), which joins the connection threads: one still waiting
        // in Answer for the hold to end would never finish.
        stopping_ = true;
    }
    released_.notify_all();
    server_.Stop();
}

std::string FaqService::BaseAddress() const { return server_.Url("/api/onlinefaq"); }

void FaqService::SetReply(const std::string& path, std::optional<std::string> body) {
    std::lock_guard<std::mutex> lock(mutex_);
    Replace(replies_, path, std::move(body));
}

void FaqService::SetFault(const std::string& path, std::optional<fake::HttpReply> reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    Replace(faults_, path, std::move(reply));
}

void FaqService::HoldReplies(bool on) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        hold_ = on;
    }
    // Turning the hold on also wakes waiters, but their condition sends them back to sleep.
    released_.notify_all();
}

size_t FaqService::HeldRequests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_;
}

std::vector<fake::HttpRequest> FaqService::Requests() const { return server_.Requests(); }

fake::HttpReply FaqService::Answer(const fake::HttpRequest& r) {
    // Without a '?' find gives npos and substr keeps the whole target.
    const std::string path = r.target.substr(0, r.target.find('?'));
    if (r.method != "GET" || path.rfind(kPrefix, 0) != 0) return fake::HttpReply::Text(404, "no such address");
    const std::string name = path.substr(std::string(kPrefix).size());
    std::string fixture;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // Counted under the mutex, which only the wait gives up, so HeldRequests sees just the
        // requests that are really waiting.
        ++held_;
        released_.wait(lock, [this] { return !hold_ || stopping_; });
        --held_;
        // Looked up after the wait, so changes made during a hold count. A fault wins over a
        // replaced body, and that over the fixture.
        if (auto it = faults_.find(name); it != faults_.end()) return it->second;
        if (auto it = replies_.find(name); it != replies_.end()) return fake::HttpReply::Text(200, it->second, "application/json");
        auto it = fixtures_.find(name);
        if (it == fixtures_.end()) return fake::HttpReply::Text(404, "no such address");
        // Copied so that parsing and filtering run without the lock.
        fixture = it->second;
    }
    // With exceptions off, malformed text yields a discarded value, which is no object and so ends
    // in the 500 below.
    nlohmann::json reply = nlohmann::json::parse(fixture, nullptr, false);
    if (!reply.is_object() || !reply.contains("Data") || !reply["Data"].is_array())
        return fake::HttpReply::Text(500, "fixture unreadable");
    // "dept" gets no filter, "category" and "deptfaq" filter on DeptID, and "faq" on DeptID and
    // CategoryID.
    std::vector<std::pair<std::string, std::optional<std::string>>> filters;
    if (name != "dept") filters.emplace_back("DeptID", QueryValue(r.target, "deptId"));
    if (name == "faq") filters.emplace_back("CategoryID", QueryValue(r.target, "categoryid"));
    nlohmann::json kept = nlohmann::json::array();
    for (const auto& record : reply["Data"]) {
        bool keep = true;
        // Every filter must match. A parameter missing from the query matches no record, so the
        // reply is then an empty list rather than the full one.
        for (const auto& [field, wanted] : filters)
            keep = keep && wanted && record.contains(field) && IdText(record[field]) == *wanted;
        if (keep) kept.push_back(record);
    }
    // Only the list is replaced; the fixture's other fields go out as they are in the file.
    reply["Data"] = kept;
    return fake::HttpReply::Text(200, reply.dump(), "application/json");
}

}  // namespace zqe_faq
