// The older documents interface of the operations service: folders listed, files
// deleted and their content, preview and video addresses served over the storage
// state of the user's documents dataset (the same components and revisions the storage
// REST service keeps).
//
//   GET /ops/json/readdirectory?serviceTicket&sessionHandle&userId&datasetId&path
//   GET /ops/json/delete?...&path             marks the file deleted (a new dataset version)
//   GET /ops/json/download?...&path           the latest revision's bytes
//   GET /ops/json/getPreviewImage?...&path    "/<dev>/thumbs/<name>": the preview of "/<dev>/files/<name>"
//   GET /ops/json/getVideoUrl?...&path        {"videoUrl": the download address of the file}
//
// The session pair travels in the query: the ticket as the daemon hands it out (base64
// of the session's OPS ticket), the handle in decimal. "userId" must be the session's
// user and "datasetId" one of that user's datasets. A parameter given twice is refused
// (400): a value that smuggled in a raw "&" shows here instead of silently winning.
//
// Answers: 200 with the JSON or bytes; 400 malformed; 401 session not valid; 420 (the
// service's query error) for an unknown dataset, folder or file. A folder listing holds
// the folder's direct children, each folder as an entry of type "dir".
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "cloud_services.h"

namespace zqe_cloud {
namespace {

using json = nlohmann::ordered_json;

constexpr int kQueryError = 420;

// Every parameter of the query, decoded; false when a name repeats.
bool QueryParams(const std::string& target, std::map<std::string, std::string>* out) {
    // A target without "?" succeeds with an empty map; Handle then answers 401, since the ticket
    // it looks up comes back empty.
    const size_t q = target.find('?');
    if (q == std::string::npos) return true;
    std::string_view query(target);
    query = query.substr(q + 1);
    while (!query.empty()) {
        const size_t amp = query.find('&');
        // A pair without "=" is a name with an empty value, and a pair with an empty name, as
        // between the two "&" of "a=1&&b=2", is skipped. Names are compared after decoding, so
        // "path=a&p%61th=b" counts as a repeat and ends the parse with false; the map is then only
        // partly filled and must not be used.
        const std::string_view pair = query.substr(0, amp);
        const size_t eq = pair.find('=');
        std::string name = PercentDecode(pair.substr(0, eq));
        std::string value = eq == std::string_view::npos ? std::string() : PercentDecode(pair.substr(eq + 1));
        if (!name.empty() && !out->emplace(std::move(name), std::move(value)).second) return false;
        if (amp == std::string_view::npos) break;
        query = query.substr(amp + 1);
    }
    return true;
}

// The text after the last dot in lower case, so "Plan.DOCX" gives "docx"; a name without a dot, or
// one ending in a dot, gives the empty string. The lookups in MimeType and FileType rely on the
// lower case. The cast to unsigned char is needed because std::tolower is undefined for negative
// values, which bytes above 127 can be.
std::string Extension(const std::string& name) {
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos) return std::string();
    std::string ext = name.substr(dot + 1);
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

std::string MimeType(const std::string& name) {
    static const std::map<std::string, std::string> kTypes = {
        {"doc", "application/msword"},
        {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"ppt", "application/vnd.ms-powerpoint"},
        {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
        {"xls", "application/vnd.ms-excel"},
        {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {"pdf", "application/pdf"},
        {"txt", "text/plain"},
        {"jpg", "image/jpeg"},
        {"mp4", "video/mp4"}};
    // Download passes a whole path rather than a bare name. With "a.b/c" the extension comes out
    // as "b/c", which matches no key, so the answer is still the generic type.
    auto it = kTypes.find(Extension(name));
    return it == kTypes.end() ? "application/octet-stream" : it->second;
}

// Groups the old and the new extension of a format under one number. Other names give 0, also
// those MimeType does know, such as "a.pdf" or "a.jpg".
int FileType(const std::string& name) {
    const std::string ext = Extension(name);
    if (ext == "doc" || ext == "docx") return 1;
    if (ext == "ppt" || ext == "pptx") return 2;
    if (ext == "xls" || ext == "xlsx") return 3;
    return 0;
}

// "YYYY-MM-DD hh:mm:ss" (UTC) of a time in milliseconds.
std::string DisplayTime(int64_t ms) {
    // The division drops the milliseconds: 1500 becomes second 1 and prints as "1970-01-01
    // 00:00:01". Callers turn a time of 0 into a JSON null before coming here, so the epoch is not
    // shown for an unset time.
    const time_t t = static_cast<time_t>(ms / 1000);
    struct tm tm {};
    gmtime_r(&t, &tm);
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

// Reads the whole file into memory; false when it cannot be opened. An empty file counts as read:
// inserting no characters sets the fail bit of the string stream, not that of the input stream
// tested at the end.
bool ReadFile(const std::string& path, std::string* bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    *bytes = s.str();
    return static_cast<bool>(in) || in.eof();
}

// Serves one request and is then dropped. Handle checks the session, the user and the dataset,
// fills session_, dataset_ and path_, and then picks the operation; the private methods use these
// members unchecked, so they must not be reached by another way.
class Documents {
public:
    Documents(CloudContext& ctx, const fake::HttpRequest& r, std::map<std::string, std::string> params)
        : ctx_(ctx), r_(r), params_(std::move(params)) {}

    fake::HttpReply Handle(const std::string& operation) {
        if (r_.method != "GET") return JsonError(405, "GET only");
        // The handle is parsed as a signed number and cast to unsigned for the lookup. A missing
        // handle or an empty ticket skips CheckSession and ends in the same 401 as a session that
        // is refused.
        std::optional<int64_t> handle = ParseDecimal64(Param("sessionHandle"));
        const std::string ticket = Param("serviceTicket");
        std::optional<SessionRow> s =
            handle && !ticket.empty()
                ? ctx_.CheckSession(static_cast<uint64_t>(*handle), Base64Decode(ticket), kTicketOps)
                : std::nullopt;
        if (!s) return JsonError(401, "session not valid");
        session_ = *s;
        std::optional<int64_t> userId = ParseDecimal64(Param("userId"));
        // The session decides who the user is; the parameter has to agree with it and is not used
        // for anything else.
        if (!userId || static_cast<uint64_t>(*userId) != session_.userId)
            return JsonError(401, "not the session's user");
        std::optional<int64_t> datasetId = ParseDecimal64(Param("datasetId"));
        if (!datasetId) return JsonError(400, "datasetId missing");
        dataset_ = static_cast<uint64_t>(*datasetId);
        // Held until Handle returns, so the checks and the operation they allow run under one
        // lock. The operations read object files under it too.
        auto lock = ctx_.db.Lock();
        // The query asks for the owner together with the id, so a dataset of another user gives
        // the same answer as one that does not exist.
        if (!ctx_.db.QueryOne("SELECT id FROM datasets WHERE id = ? AND user_id = ?",
                              {Id(dataset_), Id(session_.userId)}))
            return JsonError(kQueryError, "no such dataset");
        // Tests for presence, not for content: "path=" is valid and names the root of the dataset,
        // while leaving the parameter out is malformed.
        if (!params_.count("path")) return JsonError(400, "path missing");
        path_ = TrimSlashes(Param("path"));
        if (operation == "readdirectory") return ReadDirectory();
        if (operation == "delete") return Delete();
        if (operation == "download") return Download(path_);
        if (operation == "getPreviewImage") return Preview();
        // HandleOpsDocuments lets five operation names through and four are tested above, so what
        // arrives here is "getVideoUrl". A new operation needs its own line before this one.
        return VideoUrl();
    }

private:
    std::string Param(const std::string& name) const {
        auto it = params_.find(name);
        return it == params_.end() ? std::string() : it->second;
    }

    // id, is_dir, origin_device, version, created_ns, changed_ns of the live component.
    std::optional<DbRow> Component(const std::string& path) {
        // Deleted components keep their row with deleted = 1, so without that condition a removed
        // file would still be found. Entry reads the columns by position, which ties the order
        // here to the listing queries in ReadDirectory.
        return ctx_.db.QueryOne(
            "SELECT id, is_dir, origin_device, version, created_ns, changed_ns FROM components "
            "WHERE dataset_id = ? AND path = ? AND deleted = 0",
            {Id(dataset_), path});
    }

    // revision, size, object_key, preview_key of the file's latest revision.
    std::optional<DbRow> Latest(const DbValue& compId) {
        return ctx_.db.QueryOne(
            "SELECT revision, size, object_key, preview_key FROM revisions WHERE comp_id = ? "
            "ORDER BY revision DESC LIMIT 1",
            {compId});
    }

    // Builds one listing entry from a row whose first six columns are those of Component. The
    // stored times are microseconds despite the column names, so dividing by 1000 gives
    // milliseconds: 1500000 becomes 1500. A time of 0 means unknown and becomes null in both the
    // numeric and the display member.
    json Entry(const DbRow& c, const std::string& path, const std::string& datasetName) {
        const bool dir = AsInt(c[1]) != 0;
        const std::string name = BaseName(path);
        const int64_t createdMs = AsInt(c[4]) / 1000, changedMs = AsInt(c[5]) / 1000;
        json e{{"datasetId", std::to_string(dataset_)},
               {"datasetName", datasetName},
               {"entryName", name},
               {"entryType", dir ? "dir" : "file"},
               {"mimeType", dir ? json(nullptr) : json(MimeType(name))},
               {"recordId", std::to_string(AsId(c[0]))},
               {"recordLocation", nullptr},
               {"createTime", createdMs ? json(createdMs) : json(nullptr)},
               {"modifyTime", changedMs ? json(changedMs) : json(nullptr)},
               {"deleteTime", nullptr},
               {"size", nullptr},
               {"createDisplayTime", createdMs ? json(DisplayTime(createdMs)) : json(nullptr)},
               {"modifyDisplayTime", changedMs ? json(DisplayTime(changedMs)) : json(nullptr)},
               {"deleteDisplayTime", nullptr},
               {"objectId", std::to_string(AsId(c[0]))},
               {"fileName", name},
               {"fileType", dir ? json(nullptr) : json(FileType(name))}};
        // The size lives in the revisions, not in the component. A folder, or a file that has no
        // revision yet, keeps the null set above.
        if (!dir)
            if (std::optional<DbRow> rev = Latest(c[0])) e["size"] = AsInt((*rev)[1]);
        return e;
    }

    fake::HttpReply ReadDirectory() {
        // The root is a component row as well, with an empty path, so listing it takes the same
        // lookup; a dataset without that row is answered as having no such folder.
        std::optional<DbRow> folder = Component(path_);
        if (!folder || AsInt((*folder)[1]) == 0) return JsonError(kQueryError, "no such folder");
        std::optional<DbRow> ds = ctx_.db.QueryOne("SELECT name FROM datasets WHERE id = ?", {Id(dataset_)});
        const std::string datasetName = ds ? AsText((*ds)[0]) : std::string();
        // The length of the prefix is where the name of a child starts. For folder "a" it is 2, so
        // "a/b" has no further slash and is listed, while "a/b/c" has one at position 3 and is
        // skipped below.
        const std::string prefix = path_.empty() ? std::string() : path_ + "/";
        // Paths strictly below the folder, compared byte-wise ('0' follows '/').
        std::vector<DbRow> rows =
            path_.empty()
                ? ctx_.db.Query("SELECT id, is_dir, origin_device, version, created_ns, changed_ns, path FROM components "
                                "WHERE dataset_id = ? AND deleted = 0 AND path > '' ORDER BY path",
                                {Id(dataset_)})
                : ctx_.db.Query("SELECT id, is_dir, origin_device, version, created_ns, changed_ns, path FROM components "
                                "WHERE dataset_id = ? AND deleted = 0 AND path > ? AND path < ? ORDER BY path",
                                {Id(dataset_), prefix, path_ + "0"});
        json list = json::array();
        for (const DbRow& row : rows) {
            const std::string path = AsText(row[6]);
            if (path.find('/', prefix.size()) != std::string::npos) continue;  // not a direct child
            list.push_back(Entry(row, path, datasetName));
        }
        return JsonReply(200, json{{"directory", {{"name", BaseName(path_)}, {"entryList", list}}}});
    }

    fake::HttpReply Delete() {
        // The new dataset version and the mark on the component belong together: a version without
        // the mark would announce a change that nobody can find, so both are written in one
        // transaction. The row stays, which lets the change list of the storage service report the
        // deletion. Folders are refused as "no such file".
        return ctx_.db.InTransaction([&]() -> fake::HttpReply {
            std::optional<DbRow> c = Component(path_);
            if (!c || AsInt((*c)[1]) != 0) return JsonError(kQueryError, "no such file");
            const int64_t version = ctx_.DatasetChanged(dataset_, session_.deviceId);
            ctx_.db.Exec("UPDATE components SET deleted = 1, version = ? WHERE id = ?", {version, (*c)[0]});
            return JsonReply(200, json{{"path", "/" + path_}});
        });
    }

    fake::HttpReply Download(const std::string& path) {
        std::optional<DbRow> c = Component(path);
        if (!c || AsInt((*c)[1]) != 0) return JsonError(kQueryError, "no such file");
        // The component row holds no content; its latest revision names the object file. A file
        // without a revision, with a revision that has no object, or with an unreadable object
        // file gives the same error.
        std::optional<DbRow> rev = Latest((*c)[0]);
        std::string bytes;
        if (!rev || AsText((*rev)[2]).empty() || !ReadFile(ctx_.objectsDir + "/" + AsText((*rev)[2]), &bytes))
            return JsonError(kQueryError, "the file has no content");
        return fake::HttpReply::Text(200, std::move(bytes), MimeType(path));
    }

    fake::HttpReply Preview() {
        // "<device>/thumbs/<name>" is the preview of "<device>/files/<name>".
        const size_t slash = path_.find('/');
        // The literal is 8 characters long, which is also the offset used below. For
        // "77/thumbs/a.jpg" the slash is at 2, the name starts at 10, and the file looked up is
        // "77/files/a.jpg". Further slashes after the thumbs folder stay part of the name.
        if (slash == std::string::npos || path_.compare(slash, 8, "/thumbs/") != 0)
            return JsonError(kQueryError, "not a preview path");
        const std::string file = path_.substr(0, slash) + "/files/" + path_.substr(slash + 8);
        std::optional<DbRow> c = Component(file);
        if (!c || AsInt((*c)[1]) != 0) return JsonError(kQueryError, "no such file");
        std::optional<DbRow> rev = Latest((*c)[0]);
        std::string bytes;
        if (!rev || AsText((*rev)[3]).empty() || !ReadFile(ctx_.objectsDir + "/" + AsText((*rev)[3]), &bytes))
            return JsonError(kQueryError, "the file has no preview");
        return fake::HttpReply::Text(200, std::move(bytes), "image/jpeg");
    }

    fake::HttpReply VideoUrl() {
        std::optional<DbRow> c = Component(path_);
        if (!c || AsInt((*c)[1]) != 0) return JsonError(kQueryError, "no such file");
        // The query is passed on unchanged, so the address carries the same session, dataset and
        // path and Download accepts it as it stands. The "?" is sure to be there: without a query
        // Handle would have refused the request, and substr would throw on npos.
        const std::string query = r_.target.substr(r_.target.find('?'));
        return JsonReply(200, json{{"videoUrl", "https://" + r_.Header("Host").value_or("127.0.0.1") +
                                                    "/ops/json/download" + query}});
    }

    CloudContext& ctx_;
    // Held by reference, like the context, so the request must outlive this object;
    // HandleOpsDocuments uses it as a temporary within one statement.
    const fake::HttpRequest& r_;
    std::map<std::string, std::string> params_;
    SessionRow session_;
    uint64_t dataset_ = 0;
    std::string path_;  // no leading or trailing "/"
};

}  // namespace

// Returns nullopt for an address it does not serve, which tells HandleOps to try the account calls
// next. These tests come before the fault is taken, so a request that is passed on does not use up
// a fault meant for a documents call.
std::optional<fake::HttpReply> HandleOpsDocuments(CloudContext& ctx, const fake::HttpRequest& r) {
    static const char* const kOperations[] = {"readdirectory", "delete", "download", "getPreviewImage",
                                              "getVideoUrl"};
    const std::string path = r.target.substr(0, r.target.find('?'));
    constexpr std::string_view kPrefix = "/ops/json/";
    if (path.rfind(kPrefix, 0) != 0) return std::nullopt;
    const std::string operation = path.substr(kPrefix.size());
    bool known = false;
    for (const char* o : kOperations) known = known || operation == o;
    if (!known) return std::nullopt;
    // The how-to video's address (no documents path, a video id) is an account call.
    if (operation == "getVideoUrl" && QueryParam(r.target, "VideoID")) return std::nullopt;
    std::optional<Fault> fault = ctx.faults.Take("ops", operation);
    if (fault && fault->error) {
        // An injected code is used as the HTTP status if it can be one; others, such as -30001,
        // become 500. A fault without an error code lets the request run and is applied to the
        // finished reply at the end.
        const int status = *fault->error >= 100 && *fault->error <= 599 ? *fault->error : 500;
        return WithTransportFault(fault, JsonError(status, "injected fault"));
    }
    fake::HttpReply reply;
    // Exceptions from the database or from writing JSON end here as a 500, so the transport fault
    // is still applied to the reply.
    try {
        std::map<std::string, std::string> params;
        if (!QueryParams(r.target, &params)) {
            reply = JsonError(400, "a parameter is given twice");
        } else {
            reply = Documents(ctx, r, std::move(params)).Handle(operation);
        }
    } catch (const std::exception& e) {
        reply = JsonError(500, e.what());
    }
    return WithTransportFault(fault, std::move(reply));
}

}  // namespace zqe_cloud
