// The update service: GetSystemUpdate offers the published titles, and their packages
// (zip files made with minizip) are served in chunks below the content prefix.
#include <minizip/zip.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "cloud_services.h"

namespace zqe_cloud {
namespace {

// Used both in the offered URL and in the check of incoming paths, so the two cannot drift apart.
constexpr const char* kContentPrefix = "/nus/content";
// Packages are served as if filled with zero bytes up to a multiple of this; the file on disk and
// FsSize keep the real length.
constexpr uint64_t kBlock = 16;
// Limits the buffer that one content request can make the server allocate.
constexpr uint64_t kMaxChunk = 16 * 1024 * 1024;

// Ignores the request element: whatever the client says about itself, it is offered every row of
// the updates table. Choosing among the titles is left to the client.
SoapAnswer GetSystemUpdate(CloudContext& ctx, const XmlElement&) {
    XmlOut out;
    // The prefix has no slash at its end; the client appends the title id and version. The port is
    // read on each call, so it has to be set in ctx.ports before a client asks.
    out.Text("ContentPrefixURL", "https://www." + ctx.options.domain + ":" + std::to_string(ctx.ports.nus) + kContentPrefix);
    // Earliest publication first, with the title id deciding between equal times, so the order of
    // the answer is stable. The indexes used below follow the order of this column list.
    for (const DbRow& t : ctx.db.Query(
             "SELECT title_id, version, fs_size, app_guid, app_version, app_min_version, ccd_min_version, app_message "
             "FROM updates ORDER BY published_ms, title_id")) {
        XmlOut e;
        e.Text("TitleId", AsText(t[0]))
            .Int("Version", AsInt(t[1]))
            .Int("FsSize", AsInt(t[2]))
            .Text("AppGUID", AsText(t[3]))
            .Text("AppVersion", AsText(t[4]))
            .Text("AppMinVersion", AsText(t[5]))
            .Text("CcdMinVersion", AsText(t[6]))
            .Text("AppMessage", AsText(t[7]));
        out.Nested("TitleVersion", e);
    }
    out.Int("UploadAuditData", 0).Bool("IsQA", false).Bool("IsAutoUpdateDisabled", false);
    return SoapAnswer{codes::kOk, {}, out.str()};
}

// Once a step fails, ok stays false and the remaining minizip calls are skipped, but the loop
// still falls through to zipClose, which releases the handle. A false result can leave a partial
// file at the path, which is why the caller passes a temporary name.
bool WriteZip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& files) {
    zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    if (!zip) return false;
    bool ok = true;
    for (const auto& [name, bytes] : files) {
        zip_fileinfo info{};
        ok = ok && zipOpenNewFileInZip64(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                         Z_DEFAULT_COMPRESSION, 1) == ZIP_OK;
        ok = ok && zipWriteInFileInZip(zip, bytes.data(), static_cast<unsigned>(bytes.size())) == ZIP_OK;
        ok = ok && zipCloseFileInZip(zip) == ZIP_OK;
    }
    // zipClose stands first so that it runs even when ok is already false. It also writes the
    // central directory, so its own failure makes the zip unusable and counts as well.
    return zipClose(zip, nullptr) == ZIP_OK && ok;
}

}  // namespace

// The title id becomes part of a file name, so only hexadecimal digits are let through; a slash or
// a dot could lead out of the objects folder. The row is written last, after the package is in
// place, so a failed zip or rename leaves the table as it was.
bool PublishUpdateTitle(CloudContext& ctx, const UpdateTitle& title) {
    if (title.titleId.empty() || title.titleId.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return false;
    const std::string path = ctx.objectsDir + "/update-" + title.titleId + ".zip";
    const std::string tmp = path + ".part";
    // Written under a temporary name and then renamed within the same folder, so a half-written
    // zip never stands at the path that the content requests open.
    if (!WriteZip(tmp, title.files) || std::rename(tmp.c_str(), path.c_str()) != 0) return false;
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    // Opened with ios::ate, the stream stands at its end, so tellg is the file's length. It is
    // stored as fs_size, from which both the offer and the range checks work.
    const int64_t size = static_cast<int64_t>(in.tellg());
    ctx.db.Exec(
        "INSERT OR REPLACE INTO updates (title_id, version, fs_size, file, app_guid, app_version, app_min_version, "
        "ccd_min_version, app_message, published_ms) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {title.titleId, static_cast<int64_t>(title.version), size, path, title.appGuid, title.appVersion,
         title.appMinVersion, title.ccdMinVersion, title.appMessage, static_cast<int64_t>(NowMs())});
    return true;
}

SoapService UpdateService(const std::string& domain) {
    SoapService s;
    s.name = "nus";
    s.ns = "urn:nus.wsapi." + domain;
    s.answerSuffix = "Response";
    // Puts the header fields in front of the content. On an error the operation's own content is
    // dropped, and the message appears in the header only then.
    s.wrap = [](const std::string&, const SoapAnswer& a) {
        XmlOut header;
        header.Text("Version", "1.0")
            .Id("DeviceId", 0)
            .Text("MessageId", "cloud-" + std::to_string(NowMs()))
            .Id("TimeStamp", NowMs())
            .Int("ErrorCode", a.errorCode);
        if (a.errorCode != codes::kOk) header.Text("ErrorMessage", a.errorMessage);
        // UploadAuditData is required even in an error answer.
        return header.str() + (a.errorCode == codes::kOk ? a.content : XmlOut().Int("UploadAuditData", 0).str());
    };
    s.operations = {{"GetSystemUpdate", GetSystemUpdate}};
    return s;
}

// Checks go from the path's shape to title and version, then the range, then the file: 404 for the
// first two, 416 for a bad range and 500 for a short read. The version has to match the published
// one exactly, so a URL from an earlier offer stops working once another version is published.
fake::HttpReply HandleNusContent(CloudContext& ctx, const fake::HttpRequest& r) {
    // <prefix>/<title id>/<version as 8 hexadecimal digits>?offset=&chunksize=
    const std::string path = r.target.substr(0, r.target.find('?'));
    const std::string prefix = std::string(kContentPrefix) + "/";
    if (path.rfind(prefix, 0) != 0) return fake::HttpReply::Text(404, "no such package\n");
    const std::string rest = path.substr(prefix.size());
    const size_t slash = rest.find('/');
    if (slash == std::string::npos) return fake::HttpReply::Text(404, "no such package\n");
    // Everything after the first slash counts as the version, so a path with further parts fails
    // the comparison below.
    const std::string titleId = rest.substr(0, slash), content = rest.substr(slash + 1);
    // Asked for only after the path has the right shape, so a malformed path never reaches the
    // injected faults. From here on every reply goes through WithTransportFault.
    std::optional<Fault> fault = ctx.faults.Take("nus", "content");
    // An error from 100 to 599 is sent as the HTTP status, so 503 stays 503, while 7 becomes 500.
    // A fault without an error lets the normal reply be built and is then applied to it.
    if (fault && fault->error)
        return WithTransportFault(fault, fake::HttpReply::Text(*fault->error >= 100 && *fault->error <= 599 ? *fault->error : 500, "injected fault\n"));
    std::optional<DbRow> t = ctx.db.QueryOne("SELECT version, fs_size, file FROM updates WHERE title_id = ?", {titleId});
    char expected[16];
    if (t) snprintf(expected, sizeof expected, "%08X", static_cast<unsigned>(AsInt((*t)[0])));
    if (!t || content != expected) return WithTransportFault(fault, fake::HttpReply::Text(404, "no such package\n"));
    const uint64_t size = static_cast<uint64_t>(AsInt((*t)[1]));
    // A package of 100 bytes gives 115 / 16 = 7 blocks, so 112 bytes can be asked for.
    const uint64_t transfer = (size + kBlock - 1) / kBlock * kBlock;
    std::optional<std::string> offsetText = QueryParam(r.target, "offset"), chunkText = QueryParam(r.target, "chunksize");
    uint64_t offset = 0, chunk = transfer;
    // Text that is not a number becomes -1, which turns into the largest unsigned value and so
    // fails the range check below.
    if (offsetText) offset = static_cast<uint64_t>(ParseDecimal64(*offsetText).value_or(-1));
    if (chunkText) chunk = static_cast<uint64_t>(ParseDecimal64(*chunkText).value_or(-1));
    // The first two tests bound both numbers, so the sum in the third cannot wrap around. Without
    // a chunksize the chunk is the whole filled package, which is refused too when it exceeds
    // kMaxChunk.
    if (offset > transfer || chunk > kMaxChunk || offset + chunk > transfer)
        return WithTransportFault(fault, fake::HttpReply::Text(416, "outside the package\n"));
    std::ifstream in(AsText((*t)[2]), std::ios::binary);
    std::string bytes(chunk, '\0');
    in.seekg(static_cast<std::streamoff>(std::min(offset, size)));
    // Only the part inside the file is read; the rest of the buffer keeps its zero bytes as
    // filler. With size 100, offset 96 and chunk 16, real is 4 and 12 zeros follow.
    const uint64_t real = offset < size ? std::min(chunk, size - offset) : 0;
    in.read(bytes.data(), static_cast<std::streamsize>(real));
    if (static_cast<uint64_t>(in.gcount()) != real)
        return WithTransportFault(fault, fake::HttpReply::Text(500, "cannot read the package\n"));
    fake::HttpReply reply = fake::HttpReply::Text(200, std::move(bytes), "application/octet-stream");
    return WithTransportFault(fault, std::move(reply));
}

// Fills a local title and moves it out only at the end, so on failure *title is untouched and
// *error tells the first problem found.
bool ReadUpdateRequest(const nlohmann::ordered_json& body, UpdateTitle* title, std::string* error) {
    // An absent optional key leaves its field empty and passes, but a key that is present with
    // another type, null included, is refused even when optional.
    auto text = [&](const char* key, std::string* out, bool required) {
        auto it = body.find(key);
        if (it == body.end()) {
            if (required) *error = std::string("\"") + key + "\" is required";
            return !required;
        }
        if (!it->is_string()) {
            *error = std::string("\"") + key + "\" must be a text";
            return false;
        }
        *out = it->get<std::string>();
        return true;
    };
    UpdateTitle t;
    if (!text("title_id", &t.titleId, true) || !text("app_guid", &t.appGuid, false) ||
        !text("app_version", &t.appVersion, false) || !text("app_min_version", &t.appMinVersion, false) ||
        !text("ccd_min_version", &t.ccdMinVersion, false) || !text("app_message", &t.appMessage, false))
        return false;
    if (t.titleId.empty() || t.titleId.size() > 16 ||
        t.titleId.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        *error = "\"title_id\" must be hexadecimal";
        return false;
    }
    auto version = body.find("version");
    // The type is tested before get is called. The upper bound keeps the cast to int32_t exact:
    // 2147483647 passes and 2147483648 does not, and a fraction such as 1.0 is no integer here.
    if (version == body.end() || !version->is_number_integer() || version->get<int64_t>() < 0 ||
        version->get<int64_t>() > INT32_MAX) {
        *error = "\"version\" must be a number from 0";
        return false;
    }
    t.version = static_cast<int32_t>(version->get<int64_t>());
    if (auto files = body.find("files"); files != body.end()) {
        if (!files->is_object()) {
            *error = "\"files\" must map names to base64 contents";
            return false;
        }
        // Ordered JSON keeps the body's order, so the entries go into the zip in the order they
        // were sent.
        for (const auto& [name, bytes] : files->items()) {
            if (name.empty() || !bytes.is_string()) {
                *error = "\"files\" must map names to base64 contents";
                return false;
            }
            t.files.emplace_back(name, Base64Decode(bytes.get<std::string>()));
        }
    }
    *title = std::move(t);
    return true;
}

}  // namespace zqe_cloud
