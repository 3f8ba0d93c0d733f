// The storage REST service (JSON over HTTPS) and the object store behind its access
// URLs, on one port; and the statistics call of the operations service.
//
// Addresses: the session form "/vcs/<category>/<word>/<dataset>/<path>?..." and the
// server form "/vcs/<word>/<dataset>/<path>?..."; both carry the caller's user id,
// session handle and directory ticket (base64) in X-qx- headers. Objects live at
// "/store/<key>" and are reached with the token header of their access record only.
//
// Components (folders and files) are kept by full path inside their dataset; every
// change gives the component the dataset's next version, which is what the change list
// pages by.
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "cloud_services.h"
#include "pc_media.h"
#include "cloud_xml.h"

namespace zqe_cloud {
namespace {

using json = nlohmann::ordered_json;

// Written into access records and read back by ObjectStore, so both sides must use this one name.
constexpr const char* kTokenHeader = "x-qx-objectToken";
constexpr const char* kStorePrefix = "/store/";
// Counted in raw bytes. The objects table keeps the token raw and the header carries it in base64,
// where 24 bytes take 32 characters.
constexpr size_t kTokenSize = 24;
constexpr const char* kDocumentService = "clouddoc";
constexpr const char* kDocumentDataset = "Cloud Doc";
// The photo stream's dataset: what a device uploads there as "<device id>/<name>" the
// service publishes to every device of the user as "photos/<device id>/<name>", with a
// low-resolution copy "lowres/<device id>/<name>": one folder per taking device, the
// layout the devices' download folders keep (an app lists the stream by folder).
constexpr const char* kPhotoStreamDataset = "Photrail";

// Picture formats the stream carries but does not scale (its scaler reads JPEG only).
bool IsUnscaledPicture(const std::string& path) {
    const size_t dot = path.rfind('.');
    // A dot followed by a slash belongs to a folder name, so "a.png/b" is not taken for a picture.
    if (dot == std::string::npos || path.find('/', dot) != std::string::npos) return false;
    std::string ext = path.substr(dot + 1);
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext == "png" || ext == "tif" || ext == "tiff" || ext == "bmp";
}

// The storage service's own refusals. In the session form (the folder sync engines'
// calls) they travel as a 2xx body "ERRCODE(nnnn)", which the client turns into
// -(30000 + n) and the engines tell apart; the server-form callers (the daemon's own
// engines) read no such body and act on the HTTP status instead (a 4xx drops the job),
// so there the same refusal is a 404 (gone) or a 409 (conflict).
namespace errcode {
constexpr int kBadUploadRevision = 5302;  // the upload revision is not the next one
constexpr int kComponentDeleted = 5303;   // the file named by compId is gone (or replaced)
constexpr int kFolderNotEmpty = 5316;
constexpr int kFolderReplaced = 5324;     // the folder at the path is not the one named by compId
constexpr int kRevisionGone = 5325;       // the revision is not (or no longer) the file's latest
constexpr int kFileGone = 5350;
constexpr int kFolderGone = 5352;
}  // namespace errcode

// Methods of Storage come here through Refuse, which supplies the address form of the request. In
// the server form 5350, 5352 and 5325 give 404 and the remaining codes 409, so a new "gone" code
// has to be added to the test below.
fake::HttpReply ServiceError(int code, bool sessionForm) {
    if (!sessionForm) {
        const bool gone = code == errcode::kFileGone || code == errcode::kFolderGone || code == errcode::kRevisionGone;
        return JsonError(gone ? 404 : 409, "refused: " + std::to_string(code));
    }
    char body[32];
    // The remainder keeps the number to four digits for non-negative codes, so the text, such as
    // "ERRCODE(5302)", fits the buffer.
    snprintf(body, sizeof body, "ERRCODE(%04d)", code % 10000);
    return fake::HttpReply::Text(200, body);
}

// The paths strictly below the folder `path` ("" is the root), compared byte-wise in SQL
// (SQLite's substr counts characters, not bytes): kBelowSql with BelowArgs(path).
constexpr const char* kBelowSql = "path > ? AND (? OR path < ?)";
// The three values fill the three placeholders of kBelowSql in order. For "a" they are "a/", 0 and
// "a0", which takes in "a/b" but not "a-b" or "a0". For the root the middle value is 1, which
// switches the upper bound off, and the lower bound of an empty string leaves out the root's own
// row.
std::vector<DbValue> BelowArgs(const std::string& path) {
    if (path.empty()) return {std::string(), int64_t{1}, std::string()};
    return {path + "/", int64_t{0}, path + "0"};  // '0' follows '/'
}

// Relies on the JSON library throwing a type_error when it has to write a string that is not valid
// UTF-8. This makes the test agree with what the listings can later write.
bool IsUtf8(const std::string& text) {
    try {
        (void)json(text).dump();
        return true;
    } catch (const json::type_error&) {
        return false;
    }
}

// A parsed address. ParseTarget fills it and HandleVcs passes it to Storage; the query is not
// split up here, so the methods read their parameters from raw.
struct Target {
    std::string word;
    uint64_t datasetId = 0;
    std::string path;  // percent-decoded, no leading or trailing "/"
    std::string raw;   // the whole request target
    bool sessionForm = false;  // "/vcs/<category>/<word>/..."
};

// ParseTarget uses this list to tell the two address forms apart, and Handle compares against the
// same words. A word missing here makes the address unknown (404) before Handle sees it.
bool IsWord(const std::string& w) {
    static const char* const kWords[] = {"dir",   "file",           "filemetadata", "getcompid", "getdatasetinfo",
                                         "accessinfo", "url",       "preview",      "datasetchanges"};
    for (const char* k : kWords)
        if (w == k) return true;
    return false;
}

// "/vcs/..." in either address form; nullopt when it is neither.
std::optional<Target> ParseTarget(const std::string& raw) {
    std::string path = raw.substr(0, raw.find('?'));
    if (path.rfind("/vcs/", 0) != 0) return std::nullopt;
    std::vector<std::string> parts;
    size_t at = 5;
    // Three segments are enough to find the word and the dataset id in both forms.
    // "/vcs/x/dir/12/a/b" gives x, dir, 12 and "/vcs/dir/12/a/b" gives dir, 12, a.
    for (int i = 0; i < 3; ++i) {
        size_t slash = path.find('/', at);
        parts.push_back(path.substr(at, slash == std::string::npos ? std::string::npos : slash - at));
        if (slash == std::string::npos) {
            at = path.size();
            break;
        }
        at = slash + 1;
    }
    Target t;
    t.raw = raw;
    size_t next = 0;
    // A first segment that is itself a word is read as the word, never as a category, so the
    // server form wins when both readings are possible. The value of next is the index of the
    // word, and the dataset id follows it.
    if (!parts.empty() && !IsWord(parts[0]) && parts.size() >= 2 && IsWord(parts[1])) next = 1;  // a category first
    if (parts.size() < next + 2 || !IsWord(parts[next])) return std::nullopt;
    t.word = parts[next];
    t.sessionForm = next == 1;
    std::optional<int64_t> id = ParseDecimal64(parts[next + 1]);
    // Digits are demanded on top of the parse, so a sign or other text around the number makes the
    // address unknown.
    if (!id || parts[next + 1].find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    t.datasetId = static_cast<uint64_t>(*id);
    // The path is what follows the dataset id (the third part only covers one segment).
    std::string prefix = "/vcs/";
    // Rebuilds the part already consumed to learn its length. For "/vcs/dir/12/a/b" the prefix
    // "/vcs/dir/12/" is 12 characters long and the path is "a/b"; an address that ends at the id
    // names the root. Decoding happens after the split, so an encoded slash cannot move the word
    // or the id.
    for (size_t i = 0; i <= next + 1; ++i) prefix += parts[i] + "/";
    t.path = path.size() > prefix.size() ? TrimSlashes(PercentDecode(path.substr(prefix.size()))) : std::string();
    if (t.path.find("/../") != std::string::npos || t.path.rfind("../", 0) == 0 || t.path == "..") return std::nullopt;
    return t;
}

// A number from the query. A parameter that is missing, empty or not all digits gives nullopt, so
// callers treat "compId=x" as if it had not been sent. Digits that ParseDecimal64 refuses give 0,
// which several callers read as "not given".
std::optional<uint64_t> NumberParam(const std::string& target, const char* name) {
    std::optional<std::string> v = QueryParam(target, name);
    if (!v || v->empty() || v->find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return static_cast<uint64_t>(ParseDecimal64(*v).value_or(0));
}

// "a/b/c" gives "a/b" and "a" gives the empty path, the root. The root is its own parent, so a
// recursion over parents has to stop at the empty path itself.
std::string Parent(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Component times are kept in microseconds (columns created_ns and changed_ns), the unit
// the sync engines read from the listings' "*NanoSecs" members; 0 is "not given".
uint64_t NowUs() { return NowMs() * 1000ull; }

// Who is asking. The device starts as that of the session, but the request may name another in a
// header, and then that one is recorded as the source of changes.
struct StorageCaller {
    SessionRow session;
    uint64_t deviceId = 0;
};

// Writes `bytes` to `path` through a temporary file and a rename; false on failure.
bool StoreFile(const std::string& path, const std::string& bytes);

// Handles one request to the storage service. Handle must run first: it sets sessionForm_, caller_
// and the database lock that the operations depend on. Every path they look up passes through
// Component, which sees live rows only, while FolderVersion and Changes read deleted rows as well.
class Storage {
public:
    Storage(CloudContext& ctx, const fake::HttpRequest& r) : ctx_(ctx), r_(r) {}

    fake::HttpReply Handle(const Target& t);

private:
    // Callers read the columns by position: 0 is the id, 1 the folder flag, 2 the origin device, 3
    // the version, 4 and 5 the times. Without the test on deleted, a path could match an old row
    // next to the live one, since deletion keeps the row and a new file at that path gets a row of
    // its own.
    std::optional<DbRow> Component(uint64_t dataset, const std::string& path) {
        return ctx_.db.QueryOne(
            "SELECT id, is_dir, origin_device, version, created_ns, changed_ns FROM components "
            "WHERE dataset_id = ? AND path = ? AND deleted = 0",
            {Id(dataset), path});
    }
    // A folder's version: the latest version given to it or to anything below it
    // (deletes and moves included), so a change anywhere in a subtree shows in the
    // version of every folder above it, as listings and the sync engines expect.
    int64_t FolderVersion(uint64_t dataset, const std::string& path, int64_t own) {
        std::vector<DbValue> args{Id(dataset)};
        for (DbValue& v : BelowArgs(path)) args.push_back(std::move(v));
        std::optional<DbRow> m =
            ctx_.db.QueryOne(std::string("SELECT MAX(version) FROM components WHERE dataset_id = ? AND ") + kBelowSql, args);
        // MAX over no rows is a NULL, which an empty folder gives; it counts as 0 and the folder's
        // own version wins. With an own version of 4 and a deleted file below at 9 the result is
        // 9.
        const int64_t below = m && !std::holds_alternative<std::nullptr_t>((*m)[0]) ? AsInt((*m)[0]) : 0;
        return std::max(own, below);
    }
    // The folder at `path`, made with every missing parent; its id.
    uint64_t EnsureFolder(uint64_t dataset, const std::string& path, uint64_t device, int64_t version);
    json RevisionJson(const DbRow& rev);
    json FileMetadata(uint64_t dataset, const std::string& path, uint64_t compId);
    std::string AccessUrl(const std::string& key) const {
        return ctx_.VcsUrlPrefix(ctx_.options.clusterId) + kStorePrefix + key;
    }
    // What a client needs to reach an object: its address and the header to send along. Anyone
    // holding this record can use the object, since ObjectStore checks the token and no session.
    json AccessRecord(const std::string& key, const std::string& token) const {
        return json{{"accessUrl", AccessUrl(key)},
                    {"header", json{{kTokenHeader, Base64Encode(token)}}},
                    {"locationName", "loopback"}};
    }
    std::optional<std::string> ObjectKeyOf(const std::string& url) const {
        size_t at = url.find(kStorePrefix);
        if (at == std::string::npos) return std::nullopt;
        // The host in front of the prefix is not compared; what counts is the key after it.
        // Allowing lower-case hex digits alone rules out a query or a further path segment, and
        // matches the keys made by Hex.
        std::string key = url.substr(at + std::string(kStorePrefix).size());
        if (key.empty() || key.find_first_not_of("0123456789abcdef") != std::string::npos) return std::nullopt;
        return key;
    }

    // Commits a new revision of the file at `path` (made, with its folders, when
    // missing); its component id.
    uint64_t CommitRevision(uint64_t dataset, const std::string& path, const std::optional<DbRow>& existing,
                            int64_t latest, uint64_t size, const std::string& hash, uint64_t device,
                            uint64_t createdUs, uint64_t changedUs, const std::optional<std::string>& objectKey);
    // The photo stream's publication of a device's upload (see kPhotoStreamDataset).
    void PublishToPhotoStream(uint64_t dataset, const std::string& path, const std::string& objectKey, uint64_t size,
                              uint64_t device, uint64_t createdUs, uint64_t changedUs);

    fake::HttpReply ReadDir(const Target& t);
    fake::HttpReply MakeDir(const Target& t);
    fake::HttpReply Delete(const Target& t, bool folder);
    fake::HttpReply GetFileMetadata(const Target& t);
    fake::HttpReply PostFileMetadata(const Target& t);
    fake::HttpReply Move(const Target& t, const std::string& from);
    fake::HttpReply GetCompId(const Target& t);
    fake::HttpReply AccessInfo(const Target& t);
    fake::HttpReply BindUrl(const Target& t);
    fake::HttpReply Preview(const Target& t);
    fake::HttpReply Changes(const Target& t);

    // Refusals of the service go through here rather than JsonError, because their shape depends
    // on the address form.
    fake::HttpReply Refuse(int code) const { return ServiceError(code, sessionForm_); }

    CloudContext& ctx_;
    const fake::HttpRequest& r_;
    StorageCaller caller_;
    // Set as the first step of Handle; Refuse reads it.
    bool sessionForm_ = false;
};

uint64_t Storage::EnsureFolder(uint64_t dataset, const std::string& path, uint64_t device, int64_t version) {
    if (std::optional<DbRow> c = Component(dataset, path)) return AsId((*c)[0]);
    // Parents are made before the child, down to the root, whose empty path ends the recursion.
    // For "a/b" in an empty dataset the rows are made in the order "", "a", "a/b", and all of them
    // carry the one version passed in, so the change list shows them as a single step.
    if (!path.empty()) EnsureFolder(dataset, Parent(path), device, version);
    const uint64_t id = RandomId();
    const int64_t now = static_cast<int64_t>(NowUs());
    ctx_.db.Exec(
        "INSERT INTO components (id, dataset_id, path, is_dir, origin_device, version, created_ns, changed_ns) "
        "VALUES (?, ?, ?, 1, ?, ?, ?, ?)",
        {Id(id), Id(dataset), path, Id(device), version, now, now});
    return id;
}

// The row must have six columns in the order noted below; the queries in FileMetadata and ReadDir
// select them so.
json Storage::RevisionJson(const DbRow& rev) {
    // revision, size, update_device, last_changed, object_key, preview_key
    return json{{"revision", AsInt(rev[0])},
                {"size", AsInt(rev[1])},
                {"lastChanged", AsInt(rev[3])},
                {"updateDevice", AsId(rev[2])},
                {"previewUri", AsText(rev[5]).empty() ? std::string() : AccessUrl(AsText(rev[5]))},
                {"downloadUrl", ""},
                {"noQXS", false}};
}

// Describes a file with its whole revision list, oldest first, whereas ReadDir asks for the newest
// first to pick out the latest. The times go out as decimal strings in microseconds. A component
// that is not found gives zeros and an empty list instead of an error, so callers check existence
// first.
json Storage::FileMetadata(uint64_t dataset, const std::string& path, uint64_t compId) {
    std::optional<DbRow> c = ctx_.db.QueryOne(
        "SELECT origin_device, created_ns, changed_ns FROM components WHERE id = ? AND dataset_id = ?",
        {Id(compId), Id(dataset)});
    json revisions = json::array();
    std::vector<DbRow> revs = ctx_.db.Query(
        "SELECT revision, size, update_device, last_changed, object_key, preview_key FROM revisions WHERE comp_id = ? "
        "ORDER BY revision",
        {Id(compId)});
    for (const DbRow& rev : revs) revisions.push_back(RevisionJson(rev));
    return json{{"name", BaseName(path)},
                {"compId", compId},
                {"numOfRevisions", revs.size()},
                {"originDevice", c ? AsId((*c)[0]) : 0},
                {"lastChangedNanoSecs", std::to_string(c ? AsId((*c)[2]) : 0)},
                {"createDateNanoSecs", std::to_string(c ? AsId((*c)[1]) : 0)},
                {"revisionList", revisions}};
}

fake::HttpReply Storage::ReadDir(const Target& t) {
    std::optional<DbRow> folder = Component(t.datasetId, t.path);
    if (!folder || AsInt((*folder)[1]) == 0) return Refuse(errcode::kFolderGone);
    // A compId that differs from the folder now at the path means that the folder was deleted and
    // made anew since the client last looked. 0 stands for "not known" and is not compared.
    if (std::optional<uint64_t> compId = NumberParam(t.raw, "compId");
        compId && *compId != 0 && *compId != AsId((*folder)[0]))
        return Refuse(errcode::kFolderReplaced);
    const uint64_t index = NumberParam(t.raw, "index").value_or(0);
    // A max of 0, or none given, means no limit.
    const uint64_t max = NumberParam(t.raw, "max").value_or(0);
    const std::string prefix = t.path.empty() ? std::string() : t.path + "/";
    std::vector<DbValue> args{Id(t.datasetId)};
    for (DbValue& v : BelowArgs(t.path)) args.push_back(std::move(v));
    std::vector<DbRow> rows = ctx_.db.Query(
        std::string("SELECT id, path, is_dir, origin_device, version, created_ns, changed_ns FROM components "
                    "WHERE dataset_id = ? AND deleted = 0 AND ") +
            kBelowSql + " ORDER BY path",
        args);
    std::vector<DbRow> children;
    // The query returns the whole subtree; a child is direct when no slash follows the folder's
    // prefix. Filtering has to come before paging, since index and max count direct children.
    for (DbRow& row : rows)
        if (AsText(row[1]).find('/', prefix.size()) == std::string::npos) children.push_back(std::move(row));
    json list = json::array();
    // The client counts the page index from 1 (index 0 is read as 1).
    const uint64_t first = index > 0 ? index - 1 : 0;
    // With five children, index=3 and max=2 start at position 2 and list the third and fourth. An
    // index past the end gives an empty list.
    for (size_t i = first; i < children.size() && (max == 0 || list.size() < max); ++i) {
        const DbRow& c = children[i];
        // The columns differ from those of Component: the path sits at 1, which moves the version
        // to 4 and the times to 5 and 6. A folder reports the version of its whole subtree, a file
        // its own.
        json e{{"name", BaseName(AsText(c[1]))},
               {"type", AsInt(c[2]) ? "dir" : "file"},
               {"compId", AsId(c[0])},
               {"version", AsInt(c[2]) ? FolderVersion(t.datasetId, AsText(c[1]), AsInt(c[4])) : AsInt(c[4])}};
        if (!AsInt(c[2])) {
            std::vector<DbRow> revs = ctx_.db.Query(
                "SELECT revision, size, update_device, last_changed, object_key, preview_key FROM revisions "
                "WHERE comp_id = ? ORDER BY revision DESC",
                {c[0]});
            e["originDevice"] = AsId(c[3]);
            e["numOfRevisions"] = revs.size();
            // A time of 0 was never given by the uploader, so the member is left out rather than
            // sent as zero.
            if (AsId(c[6]) != 0) e["lastChangedNanoSecs"] = std::to_string(AsId(c[6]));
            if (AsId(c[5]) != 0) e["createDateNanoSecs"] = std::to_string(AsId(c[5]));
            if (!revs.empty()) e["latestRevision"] = RevisionJson(revs.front());
        }
        list.push_back(std::move(e));
    }
    // The number of files counts all direct children, not just this page, so the client can tell
    // whether more pages follow.
    return JsonReply(200, json{{"numOfFiles", children.size()},
                               {"currentDirVersion", FolderVersion(t.datasetId, t.path, AsInt((*folder)[3]))},
                               {"fileList", list}});
}

fake::HttpReply Storage::MakeDir(const Target& t) {
    if (t.path.empty()) return JsonError(400, "a folder needs a path");
    // An empty body is allowed and read as an empty object. The parse does not throw; broken JSON
    // gives a discarded value, which fails the object test.
    json body = json::parse(r_.body.empty() ? "{}" : r_.body, nullptr, false);
    if (!body.is_object()) return JsonError(400, "the body is not a JSON object");
    // Making a folder that exists succeeds and returns its id without a new dataset version, so a
    // repeated request causes no change for other devices to fetch.
    if (std::optional<DbRow> existing = Component(t.datasetId, t.path)) {
        if (!AsInt((*existing)[1])) return JsonError(409, "a file has that path");
        return JsonReply(200, json{{"name", BaseName(t.path)},
                                   {"compId", AsId((*existing)[0])},
                                   {"originDevice", AsId((*existing)[2])},
                                   {"lastChanged", AsId((*existing)[5]) / 1000}});
    }
    std::optional<DbRow> parent = Component(t.datasetId, Parent(t.path));
    std::optional<uint64_t> parentId = NumberParam(t.raw, "parentCompId");
    // The parent is compared only when it exists and the client named one other than 0. A missing
    // parent is no error, since EnsureFolder makes it.
    if (parent && parentId && *parentId != 0 && AsId((*parent)[0]) != *parentId) return JsonError(409, "parent moved");
    // The version is taken before the rows are written, because the new folder and its missing
    // parents all store it.
    const int64_t version = ctx_.DatasetChanged(t.datasetId, caller_.deviceId);
    const uint64_t id = EnsureFolder(t.datasetId, t.path, caller_.deviceId, version);
    return JsonReply(200, json{{"name", BaseName(t.path)},
                               {"compId", id},
                               {"originDevice", caller_.deviceId},
                               {"lastChanged", NowMs()}});
}

// Deletes a file or an empty folder by marking its row. The path has to hold the kind asked for: a
// file address that meets a folder, or the reverse, is refused as gone.
fake::HttpReply Storage::Delete(const Target& t, bool folder) {
    std::optional<DbRow> c = Component(t.datasetId, t.path);
    const int gone = folder ? errcode::kFolderGone : errcode::kFileGone;
    if (t.path.empty()) return JsonError(400, "the root is not deleted");
    if (!c || (AsInt((*c)[1]) != 0) != folder) return Refuse(gone);
    std::optional<uint64_t> compId = NumberParam(t.raw, "compId");
    // A compId that was sent must match, and 0 is compared like other values here. This keeps a
    // late delete from removing a newer file that has taken the path.
    if (compId && *compId != AsId((*c)[0])) return Refuse(folder ? errcode::kFolderReplaced : gone);
    if (std::optional<uint64_t> revision = NumberParam(t.raw, "revision")) {
        std::optional<DbRow> latest =
            ctx_.db.QueryOne("SELECT MAX(revision) FROM revisions WHERE comp_id = ?", {(*c)[0]});
        // The revision protects a file that was changed after the client last saw it: a delete for
        // revision 2 is refused once revision 3 exists. For folders the parameter has no effect.
        if (!folder && latest && static_cast<uint64_t>(AsInt((*latest)[0])) != *revision)
            return Refuse(errcode::kRevisionGone);
    }
    if (folder) {
        std::vector<DbValue> args{Id(t.datasetId)};
        for (DbValue& v : BelowArgs(t.path)) args.push_back(std::move(v));
        // One live row below is enough to refuse. Rows already marked deleted do not count, so a
        // folder can go once its content has been deleted.
        if (ctx_.db.QueryOne(std::string("SELECT id FROM components WHERE dataset_id = ? AND deleted = 0 AND ") +
                                 kBelowSql + " LIMIT 1",
                             args))
            return Refuse(errcode::kFolderNotEmpty);
    }
    const int64_t version = ctx_.DatasetChanged(t.datasetId, caller_.deviceId);
    // The row is kept with the new version, which is how Changes reports the deletion and how the
    // folders above get a higher version.
    ctx_.db.Exec("UPDATE components SET deleted = 1, version = ? WHERE id = ?", {version, (*c)[0]});
    return JsonReply(200, json::object());
}

fake::HttpReply Storage::GetFileMetadata(const Target& t) {
    // A metadata read names its component: a path alone is no request of this service.
    const std::optional<uint64_t> compId = NumberParam(t.raw, "compId");
    if (!compId) return JsonError(400, "a metadata read needs compId");
    std::optional<DbRow> c = Component(t.datasetId, t.path);
    if (!c || AsInt((*c)[1])) return Refuse(errcode::kFileGone);
    // The parameter has to be present, but 0 is accepted and then the path alone decides.
    if (*compId != 0 && *compId != AsId((*c)[0])) return Refuse(errcode::kFileGone);
    return JsonReply(200, FileMetadata(t.datasetId, t.path, AsId((*c)[0])));
}

fake::HttpReply Storage::PostFileMetadata(const Target& t) {
    if (t.path.empty()) return JsonError(400, "a file needs a path");
    // A move is sent to the same address but has no "size" in its body, so it must branch off
    // before the body is checked.
    if (std::optional<std::string> from = QueryParam(t.raw, "moveFrom")) return Move(t, *from);
    json body = json::parse(r_.body, nullptr, false);
    if (!body.is_object()) return JsonError(400, "the body is not a JSON object");
    // Gives nullopt for a member that is missing or not an integer, which lets the callers choose
    // between an error and a default.
    auto number = [&](const char* k) -> std::optional<uint64_t> {
        auto it = body.find(k);
        if (it == body.end() || !it->is_number_integer()) return std::nullopt;
        return it->get<uint64_t>();
    };
    // The "*NanoSecs" times: the folder-sync engines send JSON numbers (the listings
    // answer decimal strings); both are read.
    auto nanos = [&](const char* k) -> std::optional<uint64_t> {
        auto it = body.find(k);
        if (it == body.end()) return std::nullopt;
        if (it->is_number_unsigned()) return it->get<uint64_t>();
        if (!it->is_string()) return std::nullopt;
        std::optional<int64_t> v = ParseDecimal64(it->get<std::string>());
        if (!v) return std::nullopt;
        return static_cast<uint64_t>(*v);
    };
    std::optional<uint64_t> size = number("size");
    if (!size) return JsonError(400, "\"size\" is required");
    std::optional<std::string> objectKey;
    // The last step of an upload: AccessInfo hands out an object, the client PUTs the bytes to the
    // store, and this call ties them to a file. The object must belong to the caller, have been
    // stored and have the announced size, otherwise a revision would point at content that does
    // not match it. Without an address the revision is committed with no content, which BindUrl
    // can add later.
    if (auto it = body.find("accessUrl"); it != body.end()) {
        if (!it->is_string() || !(objectKey = ObjectKeyOf(it->get<std::string>())))
            return JsonError(400, "\"accessUrl\" is not an object of this store");
        std::optional<DbRow> o = ctx_.db.QueryOne("SELECT user_id, size, stored FROM objects WHERE key = ?", {*objectKey});
        if (!o || AsId((*o)[0]) != caller_.session.userId || !AsInt((*o)[2]))
            return JsonError(400, "the object was never stored");
        if (static_cast<uint64_t>(AsInt((*o)[1])) != *size) return JsonError(400, "\"size\" is not the object's size");
    }
    std::optional<DbRow> existing = Component(t.datasetId, t.path);
    if (existing && AsInt((*existing)[1])) return JsonError(409, "a folder has that path");
    std::optional<uint64_t> compId = NumberParam(t.raw, "compId");
    // A nonzero compId says that the client is updating a file it knows. If the path is empty now
    // or holds another component, the upload is refused instead of starting a new file.
    if (compId && *compId != 0 && (!existing || AsId((*existing)[0]) != *compId))
        return Refuse(errcode::kComponentDeleted);
    // 0 stands for a file that does not exist yet, so its first commit is revision 1. The client
    // may then send baseRevision=0 or uploadRevision=1; with three revisions present the matching
    // values are 3 and 4.
    int64_t latest = 0;
    if (existing) {
        std::optional<DbRow> l = ctx_.db.QueryOne("SELECT MAX(revision) FROM revisions WHERE comp_id = ?", {(*existing)[0]});
        latest = l ? AsInt((*l)[0]) : 0;
    }
    if (std::optional<uint64_t> base = NumberParam(t.raw, "baseRevision"); base && static_cast<int64_t>(*base) != latest)
        return JsonError(409, "the base revision is not the latest");
    if (std::optional<uint64_t> up = NumberParam(t.raw, "uploadRevision");
        up && static_cast<int64_t>(*up) != latest + 1)
        return Refuse(errcode::kBadUploadRevision);
    // The body may name the device that made the change; failing that, it is the caller's device.
    const uint64_t device = number("updateDevice").value_or(caller_.deviceId);
    // Times the client leaves out stay out of the listings (0): a file committed without
    // them is one a new configuration may match by size alone.
    const uint64_t changedUs = nanos("lastChangedNanoSecs").value_or(number("lastChanged").value_or(0) * 1000ull);
    const uint64_t createdUs = nanos("createDateNanoSecs").value_or(number("createDate").value_or(0) * 1000ull);
    const std::string hash = body.value("contentHash", std::string());

    // The upload and its publication to the stream are one transaction: a cloud killed
    // between them would keep the upload and never publish it (the device's retry finds
    // the path existing and publishes nothing).
    const uint64_t id = ctx_.db.InTransaction([&] {
        const uint64_t comp = CommitRevision(t.datasetId, t.path, existing, latest, *size, hash, device, createdUs,
                                             changedUs, objectKey);
        // Only a new path with content is published. A later revision of the same file does not
        // touch the copies in the stream.
        if (objectKey && !existing)
            PublishToPhotoStream(t.datasetId, t.path, *objectKey, *size, device, createdUs, changedUs);
        return comp;
    });
    return JsonReply(200, FileMetadata(t.datasetId, t.path, id));
}

// The caller passes the component it found and its latest revision number, and must have checked
// both; nothing is compared again here. All writes share one dataset version.
uint64_t Storage::CommitRevision(uint64_t dataset, const std::string& path, const std::optional<DbRow>& existing,
                                 int64_t latest, uint64_t size, const std::string& hash, uint64_t device,
                                 uint64_t createdUs, uint64_t changedUs, const std::optional<std::string>& objectKey) {
    return ctx_.db.InTransaction([&] {
        // The dataset change is booked to the calling device, while the rows below name the device
        // given as the source, which may be a different one.
        const int64_t version = ctx_.DatasetChanged(dataset, caller_.deviceId);
        EnsureFolder(dataset, Parent(path), device, version);
        uint64_t comp = 0;
        if (existing) {
            // An update keeps the id, the origin device and the creation time; only the version
            // and the change time move on.
            comp = AsId((*existing)[0]);
            ctx_.db.Exec("UPDATE components SET version = ?, changed_ns = ? WHERE id = ?",
                         {version, static_cast<int64_t>(changedUs), Id(comp)});
        } else {
            comp = RandomId();
            ctx_.db.Exec(
                "INSERT INTO components (id, dataset_id, path, is_dir, origin_device, version, created_ns, changed_ns) "
                "VALUES (?, ?, ?, 0, ?, ?, ?, ?)",
                {Id(comp), Id(dataset), path, Id(device), version, static_cast<int64_t>(createdUs),
                 static_cast<int64_t>(changedUs)});
        }
        // The revision keeps its time in milliseconds while the component has microseconds, hence
        // the division: 5000 becomes 5. A missing object is stored as NULL, which AccessInfo
        // answers as a revision without content.
        ctx_.db.Exec(
            "INSERT INTO revisions (comp_id, revision, size, content_hash, update_device, last_changed, object_key) "
            "VALUES (?, ?, ?, ?, ?, ?, ?)",
            {Id(comp), latest + 1, static_cast<int64_t>(size), hash, Id(device),
             static_cast<int64_t>(changedUs / 1000ull), objectKey ? DbValue(*objectKey) : DbValue(nullptr)});
        return comp;
    });
}

void Storage::PublishToPhotoStream(uint64_t dataset, const std::string& path, const std::string& objectKey,
                                   uint64_t size, uint64_t device, uint64_t createdUs, uint64_t changedUs) {
    const size_t slash = path.find('/');
    // Accepts exactly "<digits>/<name>". In "123/a.jpg" the first non-digit is the slash at 3, so
    // it passes; "photos/123/a.jpg" fails, which keeps published copies from being published
    // again. The test for 0 is needed because a leading slash would satisfy the last comparison.
    if (slash == 0 || slash == std::string::npos || path.find('/', slash + 1) != std::string::npos ||
        path.find_first_not_of("0123456789") != slash)
        return;
    if (!ctx_.options.publishPhotoStream) return;
    std::optional<DbRow> ds = ctx_.db.QueryOne("SELECT name FROM datasets WHERE id = ?", {Id(dataset)});
    if (!ds || AsText((*ds)[0]) != kPhotoStreamDataset) return;
    // A path published before (the same upload again) keeps its first publication.
    if (!Component(dataset, "photos/" + path))
        CommitRevision(dataset, "photos/" + path, std::nullopt, 0, size, "", device, createdUs, changedUs, objectKey);
    if (Component(dataset, "lowres/" + path)) return;
    std::ifstream in(ctx_.objectsDir + "/" + objectKey, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    // The low-resolution copy keeps the original's Exif (the devices date the stream's
    // photos by it). A picture this service cannot scale is its own low-resolution copy;
    // anything else gets none.
    const std::string low = zqe_pc::ScaleJpegKeepingExif(all.str());
    if (low.empty()) {
        // An empty result means that no scaled JPEG could be made. For the picture formats listed
        // above, the original object serves as the low-resolution copy too; for other files, a
        // video for example, the stream keeps just the entry under "photos/".
        if (!IsUnscaledPicture(path)) return;
        CommitRevision(dataset, "lowres/" + path, std::nullopt, 0, size, "", device, createdUs, changedUs, objectKey);
        return;
    }
    const std::string key = Hex(RandomBytes(16));
    // The bytes are on disk before the row is inserted, so the row can say stored = 1 at once. If
    // they cannot be written, the upload and its full-size publication still stand and the
    // low-resolution copy is left out.
    if (!StoreFile(ctx_.objectsDir + "/" + key, low)) return;
    ctx_.db.Exec("INSERT INTO objects (key, token, user_id, size, sha1, stored, created_ms) VALUES (?, ?, ?, ?, ?, 1, ?)",
                 {key, RandomBytes(kTokenSize), Id(caller_.session.userId), static_cast<int64_t>(low.size()),
                  Hex(Sha1(low)), static_cast<int64_t>(NowMs())});
    CommitRevision(dataset, "lowres/" + path, std::nullopt, 0, low.size(), "", device, createdUs, changedUs, key);
}

// A document moved (renamed) to the request's path, keeping its component id and
// revisions: "?moveFrom=<old path>[&compId=<id>][&revision=<latest>]".
fake::HttpReply Storage::Move(const Target& t, const std::string& from) {
    const std::string source = TrimSlashes(from);
    if (source.empty()) return JsonError(400, "\"moveFrom\" names no file");
    json body = json::parse(r_.body.empty() ? "{}" : r_.body, nullptr, false);
    if (!body.is_object()) return JsonError(400, "the body is not a JSON object");
    std::optional<DbRow> c = Component(t.datasetId, source);
    if (!c || AsInt((*c)[1])) return Refuse(errcode::kFileGone);
    const uint64_t id = AsId((*c)[0]);
    if (std::optional<uint64_t> compId = NumberParam(t.raw, "compId"); compId && *compId != 0 && *compId != id)
        return Refuse(errcode::kFileGone);
    if (std::optional<uint64_t> revision = NumberParam(t.raw, "revision")) {
        std::optional<DbRow> latest = ctx_.db.QueryOne("SELECT MAX(revision) FROM revisions WHERE comp_id = ?", {Id(id)});
        // Refuses to move a file that has gained a revision the client has not seen.
        if (latest && static_cast<uint64_t>(AsInt((*latest)[0])) != *revision) return Refuse(errcode::kRevisionGone);
    }
    // A move onto its own path changes nothing and takes no new version; it just answers with the
    // metadata.
    if (source != t.path) {
        if (Component(t.datasetId, t.path)) return JsonError(409, "something has the new path already");
        // Moving "a/x" to "b/x" under version 8 gives 8 to the file and to folder "a". Folder "b"
        // needs no update of its own if it exists, since FolderVersion finds the 8 below it; if it
        // is missing, it is made with 8. The id stays, so the revisions remain attached.
        ctx_.db.InTransaction([&] {
            const int64_t version = ctx_.DatasetChanged(t.datasetId, caller_.deviceId);
            EnsureFolder(t.datasetId, Parent(t.path), caller_.deviceId, version);
            ctx_.db.Exec("UPDATE components SET path = ?, version = ? WHERE id = ?", {t.path, version, Id(id)});
            // The folder it left changed too, though nothing below it carries the new version.
            ctx_.db.Exec("UPDATE components SET version = ? WHERE dataset_id = ? AND path = ? AND is_dir = 1 AND deleted = 0",
                         {version, Id(t.datasetId), Parent(source)});
        });
    }
    return JsonReply(200, FileMetadata(t.datasetId, t.path, id));
}

// Answers for files and folders alike, and a missing path gives the file code in both cases.
fake::HttpReply Storage::GetCompId(const Target& t) {
    std::optional<DbRow> c = Component(t.datasetId, t.path);
    if (!c) return Refuse(errcode::kFileGone);
    return JsonReply(200, json{{"compId", AsId((*c)[0])}});
}

fake::HttpReply Storage::AccessInfo(const Target& t) {
    const std::string method = QueryParam(t.raw, "method").value_or("");
    // Reserves an object before its content exists. The path in the address is not looked at, so
    // the file need not exist yet, and size and stored are left for ObjectStore to fill when the
    // bytes arrive. The object joins a file later through PostFileMetadata or BindUrl.
    if (method == "PUT") {
        const std::string key = Hex(RandomBytes(16)), token = RandomBytes(kTokenSize);
        ctx_.db.Exec("INSERT INTO objects (key, token, user_id, created_ms) VALUES (?, ?, ?, ?)",
                     {key, token, Id(caller_.session.userId), static_cast<int64_t>(NowMs())});
        return JsonReply(200, AccessRecord(key, token));
    }
    if (method != "GET") return JsonError(400, "\"method\" must be GET or PUT");
    std::optional<DbRow> c = Component(t.datasetId, t.path);
    if (!c || AsInt((*c)[1])) return Refuse(errcode::kFileGone);
    if (std::optional<uint64_t> compId = NumberParam(t.raw, "compId"); compId && *compId != 0 && *compId != AsId((*c)[0]))
        return Refuse(errcode::kFileGone);
    // Without a revision the latest one is served. A revision that was asked for but does not
    // exist is refused, not replaced by the latest.
    std::optional<uint64_t> revision = NumberParam(t.raw, "revision");
    std::optional<DbRow> rev = revision ? ctx_.db.QueryOne(
                                              "SELECT object_key FROM revisions WHERE comp_id = ? AND revision = ?",
                                              {(*c)[0], static_cast<int64_t>(*revision)})
                                        : ctx_.db.QueryOne(
                                              "SELECT object_key FROM revisions WHERE comp_id = ? ORDER BY revision "
                                              "DESC LIMIT 1",
                                              {(*c)[0]});
    if (!rev) return Refuse(errcode::kRevisionGone);
    if (AsText((*rev)[0]).empty()) return JsonError(404, "the revision has no content");
    // The token is looked up rather than made new, so each reader of an object gets the same one
    // and records handed out before stay valid.
    std::optional<DbRow> o = ctx_.db.QueryOne("SELECT token FROM objects WHERE key = ?", {(*rev)[0]});
    if (!o) return JsonError(404, "the object is gone");
    return JsonReply(200, AccessRecord(AsText((*rev)[0]), AsText((*o)[0])));
}

// Gives an existing revision its content, for a client that commits the metadata before the upload
// is done. Both compId and revision are required here, and a compId of 0 does not stand for
// "whichever".
fake::HttpReply Storage::BindUrl(const Target& t) {
    json body = json::parse(r_.body, nullptr, false);
    std::optional<std::string> key;
    if (!body.is_object() || !body.contains("accessUrl") || !body["accessUrl"].is_string() ||
        !(key = ObjectKeyOf(body["accessUrl"].get<std::string>())))
        return JsonError(400, "\"accessUrl\" is required");
    std::optional<DbRow> c = Component(t.datasetId, t.path);
    std::optional<uint64_t> compId = NumberParam(t.raw, "compId"), revision = NumberParam(t.raw, "revision");
    if (!c || !compId || *compId != AsId((*c)[0]) || !revision) return JsonError(404, "no such revision");
    std::optional<DbRow> o = ctx_.db.QueryOne("SELECT user_id, size, stored FROM objects WHERE key = ?", {*key});
    if (!o || AsId((*o)[0]) != caller_.session.userId || !AsInt((*o)[2]))
        return JsonError(400, "the object was never stored");
    // The size is taken from the stored object and not from the request, so the listings agree
    // with the bytes. A result of zero from the update is read as there being no such revision.
    if (!ctx_.db.Exec("UPDATE revisions SET object_key = ?, size = ? WHERE comp_id = ? AND revision = ?",
                      {*key, (*o)[1], (*c)[0], static_cast<int64_t>(*revision)}))
        return Refuse(errcode::kRevisionGone);
    // New content is a change of the file: the change list and folder versions show it.
    const int64_t version = ctx_.DatasetChanged(t.datasetId, caller_.deviceId);
    ctx_.db.Exec("UPDATE components SET version = ? WHERE id = ?", {version, (*c)[0]});
    return JsonReply(200, json::object());
}

// Callers see either the old file or the complete new one under the final name, because rename
// replaces the target in one step. The fsync before it makes sure that the name does not point at
// content that was never written out.
bool StoreFile(const std::string& path, const std::string& bytes) {
    const std::string tmp = path + ".part";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < bytes.size()) {
        // A write may take fewer bytes than offered, so the loop goes on from where it stopped:
        // with 10 bytes and a first write of 6, the next one offers the last 4. Empty content
        // skips the loop and gives an empty file.
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) {
            ::close(fd);
            ::unlink(tmp.c_str());
            return false;
        }
        done += static_cast<size_t>(n);
    }
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok && std::rename(tmp.c_str(), path.c_str()) == 0;
}

// Stores the body as a new object and ties it to a revision. The dataset version is left as it is,
// so a preview does not appear as a change in the change list. Every upload gets a fresh key; an
// earlier preview's object is not overwritten.
fake::HttpReply Storage::Preview(const Target& t) {
    // Checked here because Handle sends requests with this word on whatever their method is.
    if (r_.method != "PUT") return JsonError(405, "previews are PUT");
    std::optional<DbRow> c = Component(t.datasetId, t.path);
    std::optional<uint64_t> revision = NumberParam(t.raw, "revision");
    if (!c || !revision) return JsonError(404, "no such revision");
    const std::string key = Hex(RandomBytes(16)), token = RandomBytes(kTokenSize);
    if (!StoreFile(ctx_.objectsDir + "/" + key, r_.body)) return JsonError(500, "cannot store the preview");
    ctx_.db.Exec("INSERT INTO objects (key, token, user_id, size, sha1, stored, created_ms) VALUES (?, ?, ?, ?, ?, 1, ?)",
                 {key, token, Id(caller_.session.userId), static_cast<int64_t>(r_.body.size()), Hex(Sha1(r_.body)),
                  static_cast<int64_t>(NowMs())});
    if (!ctx_.db.Exec("UPDATE revisions SET preview_key = ? WHERE comp_id = ? AND revision = ?",
                      {key, (*c)[0], static_cast<int64_t>(*revision)}))
        return JsonError(404, "no such revision");
    return JsonReply(200, json::object());
}

fake::HttpReply Storage::Changes(const Target& t) {
    const uint64_t since = NumberParam(t.raw, "changeSince").value_or(0);
    const uint64_t max = NumberParam(t.raw, "max").value_or(0);
    std::optional<DbRow> ds = ctx_.db.QueryOne("SELECT version FROM datasets WHERE id = ?", {Id(t.datasetId)});
    const int64_t current = ds ? AsInt((*ds)[0]) : 0;
    // Deleted components are included, since clients learn of deletions from this list. The order
    // by version is what makes paging work, and the id settles the order within one version.
    std::vector<DbRow> rows = ctx_.db.Query(
        "SELECT c.id, c.path, c.is_dir, c.deleted, c.version, (SELECT MAX(revision) FROM revisions r WHERE r.comp_id = c.id) "
        "FROM components c WHERE c.dataset_id = ? AND c.version > ? ORDER BY c.version, c.id",
        {Id(t.datasetId), static_cast<int64_t>(since)});
    json list = json::array();
    int64_t last = 0;
    bool truncated = false;
    for (const DbRow& c : rows) {
        if (max != 0 && list.size() >= max) {
            // A page never splits one version, so paging by version loses nothing.
            if (AsInt(c[4]) != last) {
                truncated = true;
                break;
            }
        }
        json e{{"name", AsText(c[1])},
               {"compId", AsId(c[0])},
               {"type", AsInt(c[2]) ? "dir" : "file"},
               {"isDeleted", AsInt(c[3]) != 0},
               {"version", AsInt(c[4])}};
        // The subquery gives NULL for a component that has no revisions, and then the member is
        // left out.
        if (!AsInt(c[2]) && !std::holds_alternative<std::nullptr_t>(c[5])) e["revision"] = AsInt(c[5]);
        list.push_back(std::move(e));
        last = AsInt(c[4]);
    }
    json out{{"currentVersion", current}};
    // Present only when the page was cut, so its absence tells the client that the list is
    // complete.
    if (truncated) out["nextVersion"] = last;
    out["changeList"] = list;
    return JsonReply(200, out);
}

fake::HttpReply Storage::Handle(const Target& t) {
    sessionForm_ = t.sessionForm;
    // The caller: its session and directory ticket, and a dataset of its user.
    const std::optional<std::string> userText = r_.Header("X-qx-userId");
    const std::optional<std::string> handleText = r_.Header("X-qx-sessionHandle");
    const std::optional<std::string> ticketText = r_.Header("X-qx-serviceTicket");
    if (!userText || !handleText || !ticketText) return JsonError(401, "session headers missing");
    std::optional<int64_t> handle = ParseDecimal64(*handleText), user = ParseDecimal64(*userText);
    std::optional<SessionRow> s =
        handle ? ctx_.CheckSession(static_cast<uint64_t>(*handle), Base64Decode(*ticketText), kTicketVs) : std::nullopt;
    // The user in the header must be the one the session belongs to; after this the session's own
    // user id is used for the queries.
    if (!s || !user || static_cast<uint64_t>(*user) != s->userId) return JsonError(401, "session not valid");
    caller_.session = *s;
    caller_.deviceId = s->deviceId;
    // A device header replaces the session's device for recording changes; one that is not a
    // number falls back to the session's.
    if (std::optional<std::string> d = r_.Header("X-qx-deviceId"))
        caller_.deviceId = static_cast<uint64_t>(ParseDecimal64(*d).value_or(static_cast<int64_t>(s->deviceId)));
    // Taken before the dataset check and held until the operation returns, so what an operation
    // has checked about a path or revision is still meant to hold when it writes.
    auto lock = ctx_.db.Lock();
    // The owner is part of the query, so a dataset of another user looks the same as one that does
    // not exist.
    std::optional<DbRow> dataset =
        ctx_.db.QueryOne("SELECT name FROM datasets WHERE id = ? AND user_id = ?", {Id(t.datasetId), Id(s->userId)});
    if (!dataset) return JsonError(404, "no such dataset");
    // Document calls name their service; documents live in the user's "Cloud Doc" dataset.
    if (std::optional<std::string> prefix = QueryParam(t.raw, "prefixServiceName")) {
        if (*prefix != kDocumentService) return JsonError(400, "unknown \"prefixServiceName\"");
        if (AsText((*dataset)[0]) != kDocumentDataset) return JsonError(400, "not the documents dataset");
    }

    const std::string& m = r_.method;
    if (t.word == "dir" && m == "GET") return ReadDir(t);
    if (t.word == "dir" && m == "POST") return MakeDir(t);
    if (t.word == "dir" && m == "DELETE") return Delete(t, true);
    if (t.word == "file" && m == "DELETE") return Delete(t, false);
    if (t.word == "filemetadata" && m == "GET") return GetFileMetadata(t);
    if (t.word == "filemetadata" && m == "POST") return PostFileMetadata(t);
    if (t.word == "getcompid" && m == "POST") return GetCompId(t);
    if (t.word == "getdatasetinfo" && m == "POST") {
        std::optional<DbRow> ds = ctx_.db.QueryOne("SELECT version FROM datasets WHERE id = ?", {Id(t.datasetId)});
        return JsonReply(200, json{{"currentVersion", ds ? AsInt((*ds)[0]) : 0}});
    }
    if (t.word == "accessinfo" && m == "GET") return AccessInfo(t);
    if (t.word == "url" && m == "POST") return BindUrl(t);
    if (t.word == "preview") return Preview(t);
    if (t.word == "datasetchanges" && m == "GET") return Changes(t);
    // ParseTarget has already refused unknown words, so what arrives here is a known word with a
    // method it does not support.
    return JsonError(405, "no such operation");
}

// "bytes=a-b", "bytes=a-", "bytes=-n" against `size`: [first, last]; nullopt when
// unsatisfiable or not a single byte range.
std::optional<std::pair<uint64_t, uint64_t>> ParseRange(const std::string& value, uint64_t size) {
    if (value.rfind("bytes=", 0) != 0 || value.find(',') != std::string::npos) return std::nullopt;
    const std::string spec = value.substr(6);
    const size_t dash = spec.find('-');
    if (dash == std::string::npos) return std::nullopt;
    const std::string a = spec.substr(0, dash), b = spec.substr(dash + 1);
    // At most 18 digits are let through, which keeps std::stoull from running out of range and
    // throwing.
    auto digits = [](const std::string& s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos && s.size() < 19; };
    if (a.empty()) {
        if (!digits(b) || size == 0) return std::nullopt;
        const uint64_t n = std::stoull(b);
        if (n == 0) return std::nullopt;
        // The last n bytes: for size 200, "bytes=-50" gives 150 to 199, and "bytes=-500" asks for
        // more than there is and gives 0 to 199.
        return std::make_pair(n >= size ? 0 : size - n, size - 1);
    }
    if (!digits(a)) return std::nullopt;
    const uint64_t first = std::stoull(a);
    // The end is cut to the last byte, so "bytes=100-999" of 200 bytes gives 100 to 199. For an
    // empty object the 0 set here is not used, because the test of first against size refuses the
    // range.
    uint64_t last = size ? size - 1 : 0;
    if (!b.empty()) {
        if (!digits(b)) return std::nullopt;
        last = std::min<uint64_t>(std::stoull(b), last);
    }
    if (first >= size || first > last) return std::nullopt;
    return std::make_pair(first, last);
}

// Serves the bytes of an object. No session is needed; the token from the access record is the
// permission, for reading as well as for writing.
fake::HttpReply ObjectStore(CloudContext& ctx, const fake::HttpRequest& r, const std::string& key) {
    // The key becomes a file name below, so nothing but lower-case hex digits may pass: a slash or
    // dot could lead out of the objects folder.
    if (key.empty() || key.size() > 64 || key.find_first_not_of("0123456789abcdef") != std::string::npos)
        return JsonError(404, "no such object");
    std::optional<DbRow> o = ctx.db.QueryOne("SELECT token, size, stored FROM objects WHERE key = ?", {key});
    const std::optional<std::string> token = r.Header(kTokenHeader);
    // An unknown key, a missing token and a wrong one share one answer, so the reply does not tell
    // which keys exist.
    if (!o || !token || Base64Decode(*token) != AsText((*o)[0])) return JsonError(403, "no access to this object");
    const std::string file = ctx.objectsDir + "/" + key;
    if (r.method == "PUT") {
        // Content may be replaced until a revision refers to it. After that a write would change a
        // revision behind the client's back, leaving its recorded size wrong.
        if (ctx.db.QueryOne("SELECT comp_id FROM revisions WHERE object_key = ?", {key}))
            return JsonError(409, "the object belongs to a revision");
        // The file is written first and the row marked stored afterwards, so a failed write does
        // not let PostFileMetadata accept the object.
        if (!StoreFile(file, r.body)) return JsonError(500, "cannot store the object");
        ctx.db.Exec("UPDATE objects SET size = ?, sha1 = ?, stored = 1 WHERE key = ?",
                    {static_cast<int64_t>(r.body.size()), Hex(Sha1(r.body)), key});
        return JsonReply(200, json::object());
    }
    if (r.method != "GET") return JsonError(405, "objects are GET or PUT");
    if (!AsInt((*o)[2])) return JsonError(404, "the object was never stored");
    std::ifstream in(file, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    const std::string bytes = all.str();
    fake::HttpReply reply;
    reply.headers.emplace_back("Content-Type", "application/octet-stream");
    reply.headers.emplace_back("Accept-Ranges", "bytes");
    if (std::optional<std::string> range = r.Header("Range")) {
        std::optional<std::pair<uint64_t, uint64_t>> span = ParseRange(*range, bytes.size());
        if (!span) {
            reply.status = 416;
            // With status 416 this header gives the full size in place of a range, so the client
            // can correct its request.
            reply.headers.emplace_back("Content-Range", "bytes */" + std::to_string(bytes.size()));
            return reply;
        }
        reply.status = 206;
        reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(span->first) + "-" +
                                                        std::to_string(span->second) + "/" +
                                                        std::to_string(bytes.size()));
        // Both ends of the range are inclusive, hence the added one: 0 to 0 is one byte.
        reply.body = bytes.substr(span->first, span->second - span->first + 1);
        return reply;
    }
    reply.body = bytes;
    return reply;
}

// A service fault's answer for REST: an HTTP status, or the service's ERRCODE body.
fake::HttpReply FaultAnswer(int error) {
    if (error >= 100 && error <= 599) return JsonError(error, "injected fault");
    char body[32];
    snprintf(body, sizeof body, "ERRCODE(%04d)", error < 0 ? -error % 10000 : error % 10000);
    return fake::HttpReply::Text(200, body);
}

}  // namespace

// Entry point for the storage addresses and the object store. The operation name it derives,
// "store" or the word of the address, is also the name under which faults are injected. An address
// or path refused early does not use up a fault.
fake::HttpReply HandleVcs(CloudContext& ctx, const fake::HttpRequest& r) {
    const std::string path = r.target.substr(0, r.target.find('?'));
    std::optional<Target> t;
    std::string operation;
    if (path.rfind(kStorePrefix, 0) == 0) {
        operation = "store";
    } else if ((t = ParseTarget(r.target))) {
        operation = t->word;
        // Entries are named in JSON texts, which carry only UTF-8: a path in other bytes
        // is refused before anything is made, never kept to break its folder's listing.
        if (!IsUtf8(t->path)) return JsonError(400, "the path is not UTF-8");
    } else {
        return JsonError(404, "no such address");
    }
    std::optional<Fault> fault = ctx.faults.Take("vcs", operation);
    if (fault && fault->error) return WithTransportFault(fault, FaultAnswer(*fault->error));
    fake::HttpReply reply;
    try {
        // The target is set only for "/vcs/" addresses, so an empty one means the object store,
        // and the key is whatever follows the prefix.
        reply = t ? Storage(ctx, r).Handle(*t) : ObjectStore(ctx, r, path.substr(std::string(kStorePrefix).size()));
    } catch (const std::exception& e) {
        reply = JsonError(500, e.what());
    }
    return WithTransportFault(fault, std::move(reply));
}

// Offers the request to the documents calls, then to the account calls, and handles the statistics
// report itself if both decline. Each of them takes its own faults, so the one for "storeEvents"
// is taken only after the address has matched.
fake::HttpReply HandleOps(CloudContext& ctx, const fake::HttpRequest& r) {
    if (std::optional<fake::HttpReply> documents = HandleOpsDocuments(ctx, r)) return std::move(*documents);
    if (std::optional<fake::HttpReply> account = HandleOpsAccount(ctx, r)) return std::move(*account);
    const std::string path = r.target.substr(0, r.target.find('?'));
    if (path != "/ops/json/storeEvents" || r.method != "POST") return JsonError(404, "no such address");
    std::optional<Fault> fault = ctx.faults.Take("ops", "storeEvents");
    if (fault && fault->error) return WithTransportFault(fault, FaultAnswer(*fault->error));
    fake::HttpReply reply;
    try {
        // Unlike the documents calls, this one carries the session in headers and the report in
        // the query.
        const std::optional<std::string> handleText = r.Header("sessionHandle"), ticket = r.Header("serviceTicket");
        std::optional<int64_t> handle = handleText ? ParseDecimal64(*handleText) : std::nullopt;
        std::optional<SessionRow> s =
            handle && ticket ? ctx.CheckSession(static_cast<uint64_t>(*handle), Base64Decode(*ticket), kTicketOps)
                             : std::nullopt;
        if (!s) return WithTransportFault(fault, JsonError(401, "session not valid"));
        const std::string info = QueryParam(r.target, "eventInfo").value_or("");
        json events = json::parse(info, nullptr, false);
        // The report is checked for its outer shape alone, an object with an "events" array. What
        // gets stored is the text as received, not the parsed form.
        if (!events.is_object() || !events.contains("events") || !events["events"].is_array())
            return WithTransportFault(fault, JsonError(400, "\"eventInfo\" is not a report"));
        ctx.db.Exec("INSERT INTO stat_reports (user_id, account_id, event_info, received_ms) VALUES (?, ?, ?, ?)",
                    {Id(s->userId), QueryParam(r.target, "accountId").value_or(""), info,
                     static_cast<int64_t>(NowMs())});
        reply = JsonReply(200, json{{"nextReportTime", 1440}});
    } catch (const std::exception& e) {
        reply = JsonError(500, e.what());
    }
    return WithTransportFault(fault, std::move(reply));
}

}  // namespace zqe_cloud
