/*
 * Plays a user's PC: it serves one folder over tunnels, one HTTP request per tunnel, and with an
 * account it also signs in to the cloud and publishes the folder's media catalog there. Start
 * opens the tunnel server before it registers routes and publishes last. serveTunnel collects a
 * request, Answer logs it and dispatches on the first path segment, and sendAnswer writes the
 * result, delayed or cut while a stall is set. mu_ guards the catalog, publishing record, request
 * log, refusals and stalls. cloudMu_ covers publishing, registration and key fetching, and is
 * taken before mu_ where both are held.
 */
#include "pc_device.h"

#include <openssl/sha.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

namespace zqe_pc {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// Bytes a tunnel may send without the blank line that ends a request head before it is answered
// 400. Bodies don't count against it.
constexpr size_t kMaxHead = 65536;
// Time allowed for the whole request, head and body, counted from the opening of the tunnel and
// not from the last byte received.
constexpr std::chrono::seconds kRequestWait{15};

// The cast to unsigned char is needed because tolower is undefined for negative char values, which
// bytes above 127 can be.
std::string Lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

const char* Reason(int status) {
    switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 416: return "Range Not Satisfiable";
    default: return "Internal Server Error";
    }
}

// With head set the body is left out but Content-Length still gives its size, as a HEAD answer
// must. UINT64_MAX stands for "no length given", so 0 stays usable as a real length.
std::string Response(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                     const std::string& body, bool head = false, uint64_t length = UINT64_MAX) {
    std::string r = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n";
    for (const auto& [k, v] : headers) r += k + ": " + v + "\r\n";
    r += "Content-Length: " + std::to_string(length == UINT64_MAX ? body.size() : length) + "\r\n\r\n";
    if (!head) r += body;
    return r;
}

std::string JsonResponse(int status, const json& j) {
    return Response(status, {{"Content-Type", "application/json"}}, j.dump());
}

// Takes the extension without its dot, in either case. answerMm chooses the transfer mode from the
// "video" or "audio" start of the result, so a changed entry here changes that header too.
std::string MimeOf(const std::string& ext) {
    static const std::map<std::string, std::string> m = {
        {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"png", "image/png"},     {"gif", "image/gif"},
        {"mp3", "audio/mpeg"}, {"m4a", "audio/mp4a-latm"}, {"wav", "audio/x-wav"}, {"avi", "video/x-msvideo"},
        {"mp4", "video/mp4"},  {"mov", "video/quicktime"}, {"txt", "text/plain"}};
    auto it = m.find(Lower(ext));
    return it == m.end() ? "application/octet-stream" : it->second;
}

// Drops one leading slash and keeps empty segments: "/rf/dir/7//a" gives "rf", "dir", "7", "",
// "a". The result has at least one element, even for "/" or an empty path, so callers may read
// seg[0]. Segments stay percent-encoded, so an encoded slash doesn't split one.
std::vector<std::string> Split(const std::string& path) {
    std::vector<std::string> seg;
    size_t i = 0;
    if (!path.empty() && path[0] == '/') i = 1;
    while (i <= path.size()) {
        const size_t j = path.find('/', i);
        seg.push_back(path.substr(i, j == std::string::npos ? std::string::npos : j - i));
        if (j == std::string::npos) break;
        i = j + 1;
    }
    return seg;
}

// Pairs are cut at "&" and "=" before decoding, so an encoded "%26" or "%3D" survives inside a
// value. A pair without "=" is dropped, and a repeated name keeps its last value.
std::map<std::string, std::string> Query(const std::string& q) {
    std::map<std::string, std::string> out;
    size_t i = 0;
    while (i < q.size()) {
        size_t j = q.find('&', i);
        if (j == std::string::npos) j = q.size();
        const std::string kv = q.substr(i, j - i);
        const size_t eq = kv.find('=');
        if (eq != std::string::npos) out[PercentDecode(kv.substr(0, eq))] = PercentDecode(kv.substr(eq + 1));
        i = j + 1;
    }
    return out;
}

// A byte range of a body of `size` bytes: "bytes=a-b", "bytes=a-", "bytes=-n".
bool ParseRange(const std::string& h, uint64_t size, uint64_t* start, uint64_t* end) {
    // A list of several ranges is refused as a whole; Ranged then answers 416.
    if (h.rfind("bytes=", 0) != 0 || h.find(',') != std::string::npos) return false;
    const std::string spec = h.substr(6);
    const size_t dash = spec.find('-');
    if (dash == std::string::npos) return false;
    const std::string a = spec.substr(0, dash), b = spec.substr(dash + 1);
    auto digits = [](const std::string& s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos; };
    // The suffix form counts from the end: "bytes=-200" of 1000 bytes gives 800 to 999. A suffix
    // as long as the body or longer gives the whole body.
    if (a.empty()) {
        if (!digits(b) || size == 0) return false;
        const uint64_t n = std::stoull(b);
        if (n == 0) return false;
        *start = n >= size ? 0 : size - n;
        *end = size - 1;
        return true;
    }
    // An end past the body is pulled back to the last byte: "bytes=900-5000" of 1000 bytes gives
    // 900 to 999.
    if (!digits(a) || (!b.empty() && !digits(b))) return false;
    *start = std::stoull(a);
    *end = b.empty() ? size - 1 : std::min<uint64_t>(std::stoull(b), size - 1);
    // For an empty body size - 1 wrapped around above; the size test here turns that case into a
    // refusal.
    return size > 0 && *start < size && *start <= *end;
}

// Answers a body with the range handling every content answer shares.
std::string Ranged(const HttpRequest& r, const std::string& body, std::vector<std::pair<std::string, std::string>> headers) {
    const bool head = r.method == "HEAD";
    const std::string range = r.Header("range");
    if (range.empty()) return Response(200, headers, body, head);
    uint64_t start = 0, end = 0;
    if (!ParseRange(range, body.size(), &start, &end)) {
        // A refused range still tells the body's size, so the client can ask again with one that
        // fits.
        headers.emplace_back("Content-Range", "bytes */" + std::to_string(body.size()));
        return Response(416, headers, "");
    }
    // A range that covers the whole body, such as "bytes=0-", is answered as a plain 200 without
    // Content-Range.
    if (start == 0 && end + 1 == body.size()) return Response(200, headers, body, head);
    headers.emplace_back("Content-Range",
                         "bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" + std::to_string(body.size()));
    // The end is inclusive, hence the + 1: "bytes=200-299" sends 100 bytes. For HEAD,
    // Content-Length is the length of the slice, not of the whole body.
    return Response(206, headers, body.substr(start, end - start + 1), head);
}

// *ok reports whether the file could be opened, which tells an empty file from one that can't be
// read at all.
std::string ReadFileBytes(const fs::path& p, bool* ok) {
    std::ifstream in(p, std::ios::binary);
    *ok = static_cast<bool>(in);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The folder-relative path of a request, or nullopt when it would leave the folder.
std::optional<fs::path> Inside(const fs::path& root, const std::string& rel) {
    fs::path p;
    // Works on the text of the path alone and follows no links; answerRf resolves those
    // afterwards.
    for (const auto& part : fs::path(rel)) {
        const std::string s = part.string();
        // Skipping the root part makes "/a/b" mean "a/b" in the folder. Left in, it would make p
        // absolute, and root / p would then drop the folder altogether.
        if (s.empty() || s == "/" || s == ".") continue;
        // Refused wherever it stands, even in a path like "a/../b" that would end up inside.
        if (s == "..") return std::nullopt;
        p /= part;
    }
    return root / p;
}

// True when `p` (resolved) is the folder or lies inside it.
bool Within(const fs::path& canonicalRoot, const fs::path& p) {
    const std::string root = canonicalRoot.string(), s = p.string();
    // The slash after the root's text is what keeps siblings out: with root "/srv/pc", "/srv/pc/a"
    // is inside and "/srv/pcs" is not.
    return s == root || (s.size() > root.size() && s.compare(0, root.size(), root) == 0 && s[root.size()] == '/');
}

// One entry of a listing. A symbolic link is a "shortcut": its target type is "dir" or
// "file" (with "target_path", folder-relative) when it resolves to one inside the
// folder, else "other" and no target (a dangling link, a device, or a place outside the
// folder, which the PC does not show).
json Entry(const fs::path& root, const fs::path& p) {
    std::error_code ec;
    struct stat st{};
    // lstat describes the link itself; stat would follow it and the shortcut case would never be
    // seen.
    if (lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        json e{{"name", p.filename().string()},
               {"type", "shortcut"},
               {"size", 0},
               {"lastChanged", static_cast<uint64_t>(st.st_mtime)}};
        // The link's target is fully resolved, so the folder must be resolved as well or the two
        // paths could not be compared. A failure of either call leaves ec set and the type
        // "other".
        const fs::path canonicalRoot = fs::canonical(root, ec);
        const fs::path target = ec ? fs::path() : fs::canonical(p, ec);
        std::string type = "other";
        if (!ec && Within(canonicalRoot, target)) {
            if (fs::is_directory(target, ec))
                type = "dir";
            else if (fs::is_regular_file(target, ec))
                type = "file";
            // Relative to the resolved folder, so the client can use it as a path in a further
            // request.
            if (type != "other") e["target_path"] = target.lexically_relative(canonicalRoot).generic_string();
        }
        e["target_type"] = type;
        return e;
    }
    stat(p.c_str(), &st);
    const bool dir = fs::is_directory(p, ec);
    json e{{"name", p.filename().string()},
           {"type", dir ? "dir" : "file"},
           {"size", dir ? 0 : static_cast<uint64_t>(st.st_size)},
           {"lastChanged", static_cast<uint64_t>(st.st_mtime)}};
    return e;
}

// Fixed width with leading zeros, lower case: 10 gives "000000000000000a". Request paths are
// compared with this text, so a device id in another form doesn't match.
std::string Hex16(uint64_t v) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
    return buf;
}

// The 20 raw bytes, not hex text. Publish compares them to see whether a collection's file has
// changed.
std::string Digest(const std::string& bytes) {
    unsigned char d[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
    return std::string(reinterpret_cast<char*>(d), sizeof d);
}

}  // namespace

// ParseRequest stores names in lower case, so a name with capitals finds nothing. A missing header
// and an empty one both give an empty string.
std::string HttpRequest::Header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
}

// A broken escape such as "%4" at the end or "%zz" is kept as it stands, and "+" is not turned
// into a space. Decoding is a single pass: "%2541" becomes "%41", so decoding a value twice would
// change its meaning.
std::string PercentDecode(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// Returns false when the head is incomplete, the request line is malformed or the target doesn't
// start with "/". *out may then be partly filled, but its headers and body are not yet touched.
bool ParseRequest(const std::string& raw, HttpRequest* out) {
    const size_t end = raw.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    const std::string head = raw.substr(0, end);
    size_t eol = head.find("\r\n");
    const std::string line = head.substr(0, eol);
    // The first and the last space bound the target, so a target with a space in it is kept whole.
    // With a single space both positions are equal and the request is refused.
    const size_t s1 = line.find(' '), s2 = line.rfind(' ');
    if (s1 == std::string::npos || s2 == s1) return false;
    out->method = line.substr(0, s1);
    out->target = line.substr(s1 + 1, s2 - s1 - 1);
    if (out->target.empty() || out->target[0] != '/') return false;
    const size_t q = out->target.find('?');
    out->path = out->target.substr(0, q);
    out->query = q == std::string::npos ? "" : out->target.substr(q + 1);
    // With no header lines eol is npos from the start and the loop is skipped. A line without a
    // colon is ignored, and a repeated header keeps its last value.
    while (eol != std::string::npos) {
        const size_t next = head.find("\r\n", eol + 2);
        const std::string h = head.substr(eol + 2, next == std::string::npos ? std::string::npos : next - eol - 2);
        const size_t colon = h.find(':');
        if (colon != std::string::npos) {
            std::string v = h.substr(colon + 1);
            // For a value of blanks only the search gives npos, and the erase then clears it all.
            v.erase(0, v.find_first_not_of(" \t"));
            out->headers[Lower(h.substr(0, colon))] = v;
        }
        eol = next;
    }
    // Takes everything after the blank line without looking at Content-Length; serveTunnel has
    // already cut the request to its length.
    out->body = raw.substr(end + 4);
    return true;
}

PcDevice::PcDevice(PcOptions options) : o_(std::move(options)) {}

PcDevice::~PcDevice() { Stop(); }

// On false, error_ says which step failed. Once the listener runs, failures leave through Stop so
// that it doesn't stay up.
bool PcDevice::Start() {
    std::error_code ec;
    fs::create_directories(o_.folder, ec);
    // Samples go only into an empty folder, so they are never mixed with files already there.
    if (o_.makeSamples && fs::is_empty(o_.folder, ec) && !MakeSampleMedia(o_.folder, o_.samplePhotos)) {
        error_ = "cannot write the sample media";
        return false;
    }
    if (!o_.user.empty()) {
        cloud_ = std::make_unique<CloudClient>(o_.cloud);
        // Signs in again as the kept device when o_.identity holds an id, and updates it with the
        // device's current renewal token.
        int rc = cloud_->SignIn(o_.user, o_.password, o_.deviceName, &o_.identity);
        if (rc == 0) rc = cloud_->LinkAsPc(o_.deviceName);
        if (rc != 0) {
            error_ = "sign-in failed: " + std::to_string(rc);
            cloud_.reset();
            return false;
        }
    }
    // A localInfo given by the caller wins, then the factory, then keys fetched from the cloud.
    // o_.localInfo is a plain pointer, so in the latter two cases ownedInfo_ keeps the object
    // alive for the tunnel server.
    if (o_.localInfo == nullptr && o_.makeLocalInfo && cloud_) {
        ownedInfo_ = o_.makeLocalInfo(cloud_->UserId(), cloud_->DeviceId());
        o_.localInfo = ownedInfo_.get();
    } else if (o_.localInfo == nullptr && cloud_ && !startCloudKeys()) {
        cloud_.reset();
        return false;
    }
    if (o_.localInfo == nullptr) {
        error_ = "no tunnel local information";
        return false;
    }
    tunnels_ = std::make_unique<TunnelServer>(o_.localInfo, TunnelServer::Options{o_.tunnels.window, o_.tunnels.segment,
                                                                                  o_.tunnels.retransmit, o_.relay,
                                                                                  o_.tunnels.port},
                                              [this](TunnelStream& s) { serveTunnel(s); });
    if (!tunnels_->Start()) {
        error_ = "tunnel listener failed";
        tunnels_.reset();
        return false;
    }
    if (cloud_) {
        // Must follow tunnels_->Start(), since the direct route carries the port being listened
        // on.
        int rc = registerRoutes(true);
        if (rc != 0) {
            error_ = "storage node registration failed: " + std::to_string(rc);
            Stop();
            return false;
        }
        {
            std::lock_guard<std::recursive_mutex> lock(cloudMu_);
            // Asked for after registration, because registering the storage node is what makes the
            // cloud create this dataset. Zero is accepted here: answerRf then takes any dataset
            // number.
            hosted_ = cloud_->HostedDataset();
            dataset_ = cloud_->MediaMetadataDataset();
        }
        // Fatal, unlike a missing hosted dataset, because Publish puts its files into this one.
        if (dataset_ == 0) {
            error_ = "no media-metadata dataset";
            Stop();
            return false;
        }
    }
    const int published = Publish();
    if (published < 0) {
        error_ = "publishing failed: " + std::to_string(published);
        Stop();
        return false;
    }
    return true;
}

// Keeps cloud_ and the publishing record and leaves the storage node registered. DirectPort gives
// 0 afterwards.
void PcDevice::Stop() {
    // The notifier first: it hands connection requests to the relay listener.
    if (notifier_) notifier_->Close();
    if (tunnels_) tunnels_->Stop();
    tunnels_.reset();
}

bool PcDevice::startCloudKeys() {
    // The callbacks capture this and use cloud_, so both must outlive the CloudLocalInfo they are
    // moved into. Each takes cloudMu_, because the cloud client may be used by one thread at a
    // time.
    CloudLocalInfo::Source source;
    source.serverKey = [this](std::string* key) {
        std::lock_guard<std::recursive_mutex> lock(cloudMu_);
        return cloud_->ServerKey(key);
    };
    source.relayKey = [this](std::string* key, std::string* blob, uint32_t* instance) {
        std::lock_guard<std::recursive_mutex> lock(cloudMu_);
        return cloud_->SessionKey("PXD", key, blob, instance);
    };
    source.linkedDevices = [this](std::vector<uint64_t>* ids) {
        std::lock_guard<std::recursive_mutex> lock(cloudMu_);
        return cloud_->LinkedDevices(ids);
    };
    int rc = 0;
    std::unique_ptr<CloudLocalInfo> info =
        CloudLocalInfo::Create(cloud_->UserId(), cloud_->DeviceId(), std::move(source), o_.cloud.pxdHost, &rc);
    if (!info) {
        error_ = "tunnel credentials from the cloud failed: " + std::to_string(rc);
        return false;
    }
    std::string key, blob;
    uint32_t instance = 0;
    if ((rc = cloud_->SessionKey("ANS", &key, &blob, &instance)) != 0) {
        error_ = "notification credentials from the cloud failed: " + std::to_string(rc);
        return false;
    }
    notifier_ = std::make_unique<PcNotifier>(o_.cloud.ansHost, o_.cloud.ans, key, blob, info.get());
    if (!notifier_->Open()) {
        error_ = "notification client failed";
        // The notifier was given a pointer to info, which is destroyed on return, so it has to go
        // first.
        notifier_.reset();
        return false;
    }
    // Ownership is handed over only when every step has worked; a failure leaves o_.localInfo as
    // it was. Moving the unique_ptr doesn't move the object, so the notifier's pointer stays
    // valid.
    ownedInfo_ = std::move(info);
    o_.localInfo = ownedInfo_.get();
    return true;
}

bool PcDevice::NotifierLoggedIn() const { return notifier_ && notifier_->LoggedIn(); }

// With false the node is registered with an empty route list: it remains the user's storage node
// but offers no address. With true tunnels_ must exist.
int PcDevice::registerRoutes(bool withRoutes) {
    std::lock_guard<std::recursive_mutex> lock(cloudMu_);
    std::vector<Route> routes;
    if (withRoutes) {
        routes.push_back(Route{"DIRECT_INTERNAL", "127.0.0.1", tunnels_->DirectPort()});
        // The relay route names the cloud's relay port, not a port of this device.
        if (o_.relay) routes.push_back(Route{"PROXY", "127.0.0.1", o_.cloud.pxd});
    }
    return cloud_->RegisterStorageNode(o_.user, o_.deviceName, routes);
}

// Without a cloud this reads o_.localInfo, so it may be called only once that is set.
uint64_t PcDevice::DeviceId() const { return cloud_ ? cloud_->DeviceId() : o_.localInfo->GetDeviceId(); }
uint64_t PcDevice::UserId() const { return cloud_ ? cloud_->UserId() : o_.localInfo->GetUserId(); }
uint16_t PcDevice::DirectPort() const { return tunnels_ ? tunnels_->DirectPort() : 0; }

// Moves only when a Publish has put at least one collection; a run that finds nothing changed
// leaves it alone.
uint64_t PcDevice::LastTimestamp() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lastTimestamp_;
}

// Returns a copy, so a caller can keep pointers into it while another thread's Publish replaces
// catalog_.
Catalog PcDevice::CurrentCatalog() const {
    std::lock_guard<std::mutex> lock(mu_);
    return catalog_;
}

// Returns the number of new or changed collections, counted without a cloud too, or the code of
// the first Put that failed. The record is replaced only at the end, so after a failure the next
// call compares with the old one and puts the changed collections again. Holding cloudMu_
// throughout keeps two runs from interleaving.
int PcDevice::Publish() {
    std::lock_guard<std::recursive_mutex> cloudLock(cloudMu_);
    Catalog cat = ReadCatalog(o_.folder);
    const auto collections = cat.Collections();
    const std::string ca = "ca" + Hex16(DeviceId());
    uint64_t ts = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    std::map<std::pair<int, std::string>, std::pair<std::string, uint64_t>> published;
    int put = 0;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Stamps rise strictly even when the clock steps back: after 1000, a clock of 990 gives
        // 1001. A changed collection therefore gets a new file name, and deleting its old file
        // can't hit the new one.
        ts = std::max(ts, lastTimestamp_ + 1);
        published = published_;
    }
    // The stamp is part of the name: collection "ab" at stamp 16 ends in "m_ab_0000000000000010".
    // Finding an older file again takes the stamp it was put with, which is why published_ keeps
    // it.
    auto fileName = [&](int type, const std::string& coll, uint64_t stamp) {
        return std::string(TypeDir(type)) + "/i/" + ca + "/m_" + coll + "_" + Hex16(stamp);
    };
    std::map<std::pair<int, std::string>, std::pair<std::string, uint64_t>> next;
    for (const auto& [key, members] : collections) {
        const std::string file = CollectionFile(cat, members);
        const std::string digest = Digest(file);
        auto old = published.find(key);
        if (old != published.end() && old->second.first == digest) {
            // Carries the old stamp along with the digest, since the file in the cloud still has
            // that stamp in its name.
            next[key] = old->second;
            continue;
        }
        if (cloud_) {
            // Thumbnails go up first, so they are already there when the collection's file
            // appears.
            for (size_t i : members) {
                const MediaObject& o = cat.objects[i];
                if (o.thumbnail.empty()) continue;
                // Encoding the object id for URLs keeps it a single path segment whatever
                // characters it has.
                const std::string path = std::string(TypeDir(o.catalogType)) + "/t/" + ca + "/co" + o.collectionId +
                                         "/" + Base64Url(o.objectId) + ".jpg";
                if (int rc = cloud_->Put(dataset_, path, o.thumbnail); rc != 0) return rc;
            }
            if (int rc = cloud_->Put(dataset_, fileName(key.first, key.second, ts), file); rc != 0) return rc;
            // Only after the new file is up, so the collection is never absent from the dataset.
            // The result isn't checked: a failed delete doesn't fail the run.
            if (old != published.end()) cloud_->Delete(dataset_, fileName(key.first, key.second, old->second.second));
        }
        next[key] = {digest, ts};
        ++put;
    }
    // Collections that were published before and are no longer in the folder lose their file.
    for (const auto& [key, value] : published)
        if (!next.count(key) && cloud_) cloud_->Delete(dataset_, fileName(key.first, key.second, value.second));
    // Taken only now, so requests that read the catalog are not held up during the uploads.
    std::lock_guard<std::mutex> lock(mu_);
    catalog_ = std::move(cat);
    published_ = std::move(next);
    if (put > 0) lastTimestamp_ = ts;
    return put;
}

void PcDevice::RefuseDirect(bool refuse) {
    if (tunnels_) tunnels_->RefuseDirect(refuse);
}

// Asking for the present state does nothing and gives true. Going offline stops the tunnel server
// but keeps the object, unlike Stop, so that it can be started again.
bool PcDevice::SetOffline(bool offline) {
    if (offline == offline_) return true;
    offline_ = offline;
    if (offline) {
        if (notifier_) notifier_->Close();
        if (tunnels_) tunnels_->Stop();
        return !cloud_ || registerRoutes(false) == 0;
    }
    if (notifier_ && !notifier_->Open()) return false;
    if (!tunnels_ || !tunnels_->Start()) return false;
    // Registers again only once the listener is back, so the direct route has its current port.
    return !cloud_ || registerRoutes(true) == 0;
}

std::vector<HttpRequest> PcDevice::Requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
}

void PcDevice::serveTunnel(TunnelStream& stream) {
    std::string raw;
    const auto deadline = std::chrono::steady_clock::now() + kRequestWait;
    size_t headEnd = std::string::npos;
    uint64_t need = 0;
    for (;;) {
        if (headEnd == std::string::npos) {
            headEnd = raw.find("\r\n\r\n");
            if (headEnd != std::string::npos) {
                HttpRequest r;
                ParseRequest(raw, &r);
                const std::string cl = r.Header("content-length");
                // The total length of the request, worked out once when the head is complete: a
                // blank line at byte 100 and a Content-Length of 50 give 154. A malformed head
                // yields no headers, so need ends at the head and Answer gives the 400.
                need = headEnd + 4 + (cl.empty() ? 0 : std::strtoull(cl.c_str(), nullptr, 10));
            } else if (raw.size() > kMaxHead) {
                stream.Write(Response(400, {}, ""));
                return;
            }
        }
        if (headEnd != std::string::npos && raw.size() >= need) break;
        // Gives up without an answer. The short read below makes sure this test comes round
        // regularly.
        if (std::chrono::steady_clock::now() > deadline) return;
        std::string more = stream.Read(1 << 20, std::chrono::milliseconds(200));
        // An empty read means the end only when it didn't time out; after a timeout the loop goes
        // on waiting.
        if (more.empty() && !stream.TimedOut()) return;  // closed before a whole request
        raw += more;
    }
    const std::string request = raw.substr(0, need);
    HttpRequest r;
    const bool parsed = ParseRequest(request, &r);
    const std::string answer = Answer(request);
    // A malformed request has no usable path to match against the stall prefix, so its answer goes
    // out at once.
    if (!parsed) {
        stream.Write(answer);
        return;
    }
    sendAnswer(stream, r.path, answer);
}

// An empty prefix matches every path. Setting none releases the answers being held, whatever
// prefix caught them; another kind of stall leaves them held.
void PcDevice::SetStall(Stall stall, std::string pathPrefix) {
    std::lock_guard<std::mutex> lock(mu_);
    stall_ = stall;
    stallPrefix_ = std::move(pathPrefix);
}

// The total so far, including answers that were cut. StallsHeld counts just those waiting now and
// falls when one is released or its opener leaves.
int PcDevice::StallsTaken() const {
    std::lock_guard<std::mutex> lock(mu_);
    return stallsTaken_;
}

int PcDevice::StallsHeld() const {
    std::lock_guard<std::mutex> lock(mu_);
    return stallsHeld_;
}

void PcDevice::sendAnswer(TunnelStream& stream, const std::string& path, const std::string& answer) {
    Stall stall;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Decided once for this answer: later calls of SetStall can release it but not change its
        // kind.
        stall = path.compare(0, stallPrefix_.size(), stallPrefix_) == 0 ? stall_ : Stall::none;
        if (stall != Stall::none) ++stallsTaken_;
    }
    if (stall == Stall::none) {
        stream.Write(answer);
        return;
    }
    size_t sent = 0;
    if (stall != Stall::silent) {
        const size_t headEnd = answer.find("\r\n\r\n");
        const size_t bodyStart = headEnd == std::string::npos ? 0 : headEnd + 4;
        // The whole head and half of the body: a 100-byte head with a 1000-byte body sends 600
        // bytes. The opener knows the full length and sees that the rest is missing. For silent,
        // sent stays 0.
        sent = bodyStart + (answer.size() - bodyStart) / 2;
        stream.Write(answer.substr(0, sent));
    }
    if (stall == Stall::cutBody) {
        stream.Close(std::chrono::seconds(30));
        return;
    }
    // Held until the PC answers again, or given up with the opener.
    {
        std::lock_guard<std::mutex> lock(mu_);
        ++stallsHeld_;
    }
    bool openerLeft = false;
    // Polls every 100 ms, with mu_ free during the read so that SetStall can get in.
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (stall_ == Stall::none) break;
        }
        // Nothing more comes in on a tunnel after its request; an end is the opener's.
        const std::string more = stream.Read(1, std::chrono::milliseconds(100));
        if (more.empty() && !stream.TimedOut()) {
            openerLeft = true;
            break;
        }
    }
    {
        std::lock_guard<std::mutex> lock(mu_);
        --stallsHeld_;
    }
    // Sends on from where it stopped, so a released opener gets the complete answer, only late;
    // after silent that is all of it.
    if (!openerLeft) stream.Write(answer.substr(sent));
}

std::string PcDevice::Answer(const std::string& raw) {
    HttpRequest r;
    if (!ParseRequest(raw, &r)) return Response(400, {}, "");
    {
        std::lock_guard<std::mutex> lock(mu_);
        HttpRequest kept = r;
        // The log keeps at most 4096 bytes of each body; the request that is answered keeps its
        // whole body. Refused requests are logged too, malformed ones are not.
        if (kept.body.size() > 4096) kept.body.resize(4096);
        requests_.push_back(std::move(kept));
    }
    return answer(r);
}

std::string PcDevice::answer(const HttpRequest& r) {
    const std::vector<std::string> seg = Split(r.path);
    if (seg.empty()) return Response(404, {}, "");
    // Comes before the handlers, so a refused edit changes nothing in the folder.
    if (refusedEdit(r, seg)) return JsonResponse(500, json{{"errMsg", "refused"}});
    if (seg[0] == "rf" || seg[0] == "media_rf") return answerRf(r, seg);
    if (seg[0] == "mm") return answerMm(r, seg);
    if (seg[0] == "mediafile") return answerMediafile(r, seg);
    if (seg[0] == "cmd") {
        if (seg.size() < 3 || seg[1] != Hex16(DeviceId())) return Response(404, {}, "");
        std::string command;
        // Joins what follows the device id: "/cmd/<id>/a/b" is echoed as the command "a/b", with
        // percent escapes left as they are.
        for (size_t i = 2; i < seg.size(); ++i) command += (i > 2 ? "/" : "") + seg[i];
        return JsonResponse(200, json{{"deviceId", DeviceId()}, {"command", command}});
    }
    return Response(404, {}, "");
}

std::string PcDevice::answerRf(const HttpRequest& r, const std::vector<std::string>& seg) {
    if (seg.size() < 3 || seg[2].empty() || seg[2].find_first_not_of("0123456789") != std::string::npos)
        return JsonResponse(400, json{{"errMsg", "invalid request"}});
    // With the cloud, the folder is the one dataset this PC hosts.
    if (hosted_ != 0 && seg[2] != std::to_string(hosted_)) return JsonResponse(404, json{{"errMsg", "no such dataset"}});
    // The rest of the path, decoded: "//" (the root) and "/" + an encoded path both work.
    std::string rel;
    for (size_t i = 3; i < seg.size(); ++i) rel += (i > 3 ? "/" : "") + seg[i];
    // Decoding after the split lets "a%2Fb" and "a/b" name the same file. It must come before
    // Inside, which would otherwise not recognise a ".." written as "%2e%2e".
    rel = PercentDecode(rel);
    const std::optional<fs::path> p = Inside(o_.folder, rel);
    if (!p) return JsonResponse(400, json{{"errMsg", "invalid path"}});
    std::error_code ec;
    const std::string& obj = seg[1];
    // A symbolic link inside the folder may point out of it: what a request reaches,
    // links resolved, stays inside. A delete removes a link itself, so only the folder
    // holding it must resolve inside.
    {
        const fs::path canonicalRoot = fs::canonical(o_.folder, ec);
        if (ec) return JsonResponse(500, json{{"errMsg", ec.message()}});
        const bool removal = obj == "file" && r.method == "DELETE";
        // The weak form is needed because the target of a PUT may not exist yet: it resolves the
        // part that does and appends the rest.
        const fs::path reached = fs::weakly_canonical(removal ? p->parent_path() : *p, ec);
        if (ec || !Within(canonicalRoot, reached)) return JsonResponse(403, json{{"errMsg", "outside the folder"}});
    }
    if (obj == "dir") {
        if (r.method == "PUT" || r.method == "POST") {
            // A folder that already exists is not an error, so repeating the request gives 200
            // again.
            fs::create_directories(*p, ec);
            return ec ? JsonResponse(500, json{{"errMsg", ec.message()}}) : Response(200, {}, "");
        }
        if (!fs::is_directory(*p, ec)) return JsonResponse(404, json{{"errMsg", "not found"}});
        std::vector<fs::path> entries;
        for (const auto& e : fs::directory_iterator(*p, ec)) entries.push_back(e.path());
        const auto q = Query(r.query);
        const std::string sortBy = q.count("sortBy") ? q.at("sortBy") : "name";
        std::vector<json> list;
        for (const auto& e : entries) list.push_back(Entry(o_.folder, e));
        // Ascending order; a sortBy other than "size" or "time" sorts by name, byte by byte.
        std::stable_sort(list.begin(), list.end(), [&](const json& a, const json& b) {
            if (sortBy == "size") return a["size"].get<uint64_t>() < b["size"].get<uint64_t>();
            if (sortBy == "time") return a["lastChanged"].get<uint64_t>() < b["lastChanged"].get<uint64_t>();
            return a["name"].get<std::string>() < b["name"].get<std::string>();
        });
        size_t index = 0, max = list.size();
        if (q.count("index")) index = std::strtoull(q.at("index").c_str(), nullptr, 10);
        if (q.count("max")) max = std::strtoull(q.at("max").c_str(), nullptr, 10);
        json files = json::array();
        // Paging happens after the sort, and numOfFiles stays the full count: with 10 entries,
        // index 8 and max 5, two are listed and numOfFiles is 10. An index past the end gives an
        // empty list.
        for (size_t i = index; i < list.size() && files.size() < max; ++i) files.push_back(list[i]);
        return JsonResponse(200, json{{"numOfFiles", list.size()}, {"fileList", files}});
    }
    if (obj == "filemetadata") {
        if (!fs::exists(*p, ec)) return JsonResponse(404, json{{"errMsg", "not found"}});
        return JsonResponse(200, Entry(o_.folder, *p));
    }
    if (obj == "file") {
        if (r.method == "GET" || r.method == "HEAD") {
            if (!fs::is_regular_file(*p, ec)) return JsonResponse(404, json{{"errMsg", "not found"}});
            bool ok = false;
            const std::string body = ReadFileBytes(*p, &ok);
            if (!ok) return Response(500, {}, "");
            // Drops the dot of ".jpg". The test for an empty extension is needed because substr(1)
            // on an empty string throws.
            return Ranged(r, body, {{"Content-Type", MimeOf(p->extension().string().substr(
                                                          p->extension().empty() ? 0 : 1))}});
        }
        if (r.method == "PUT" || r.method == "POST") {
            fs::create_directories(p->parent_path(), ec);
            // Written beside the target and renamed, so a reader never sees half a file.
            const fs::path tmp = p->string() + ".part";
            {
                std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
                out.write(r.body.data(), static_cast<std::streamsize>(r.body.size()));
                if (!out) return Response(500, {}, "");
            }
            // The block above has closed the stream by now, so its buffered bytes are written
            // before the rename. An existing target is replaced.
            fs::rename(tmp, *p, ec);
            return ec ? Response(500, {}, "") : JsonResponse(200, Entry(o_.folder, *p));
        }
        if (r.method == "DELETE") {
            // symlink_status looks at the link itself, so a link whose target is gone can still be
            // deleted.
            if (!fs::exists(fs::symlink_status(*p, ec))) return JsonResponse(404, json{{"errMsg", "not found"}});
            // Removes a folder with all it holds, but of a link just the link.
            fs::remove_all(*p, ec);
            return ec ? Response(500, {}, "") : Response(200, {}, "");
        }
        return Response(405, {}, "");
    }
    return Response(400, {}, "");
}

std::string PcDevice::answerMm(const HttpRequest& r, const std::vector<std::string>& seg) {
    // The device id is in Hex16 form here, while answerMediafile expects it in decimal.
    if (seg.size() < 4 || seg[1] != Hex16(DeviceId()) || (seg[2] != "c" && seg[2] != "t"))
        return Response(404, {}, "");
    const std::string objectId = UnBase64Url(seg[3]);
    // o points into this local copy, which must therefore live until the answer is built. The
    // catalog is that of the last Publish, so a file added since then gives 404.
    Catalog cat = CurrentCatalog();
    const MediaObject* o = cat.Find(objectId);
    if (o == nullptr) return Response(404, {}, "");
    if (seg[2] == "t") {
        if (o->thumbnail.empty()) return Response(404, {}, "");
        return Ranged(r, o->thumbnail, {{"Content-Type", "image/jpeg"}});
    }
    bool ok = false;
    std::string body = ReadFileBytes(fs::path(o_.folder) / o->relPath, &ok);
    if (!ok) return Response(404, {}, "");
    std::string mime = MimeOf(o->extension);
    // A photo asked for in a size ("<width>,<height>") is answered with the picture
    // fitted within it, and one asked for in a format as the JPEG it is (the only
    // transcoding this stand-in does); the headers are kept in Requests() for checks.
    if (o->catalogType == 2 && (!r.Header("qxt_xcode_dimension").empty() || !r.Header("qxt_xcode_fmt").empty())) {
        int width = 0, height = 0;
        const std::string size = r.Header("qxt_xcode_dimension");
        // "640,480" fits the picture within that box. When only a format is asked for, size is
        // empty, nothing is parsed and the body stays as it is; a size that is given but
        // unreadable is refused below.
        if (std::sscanf(size.c_str(), "%d,%d", &width, &height) == 2) {
            std::string fitted = FitJpeg(body, width, height);
            if (fitted.empty()) return Response(400, {}, "");
            // Replaced before Ranged runs, so a byte range counts in the resized picture.
            body = std::move(fitted);
        } else if (!size.empty()) {
            return Response(400, {}, "");
        }
        mime = "image/jpeg";
    }
    const bool stream = mime.rfind("video", 0) == 0 || mime.rfind("audio", 0) == 0;
    return Ranged(r, body,
                  {{"Content-Type", mime},
                   {"transferMode.dlna.org", stream ? "Streaming" : "Interactive"},
                   {"contentFeatures.dlna.org", "DLNA.ORG_OP=01;DLNA.ORG_FLAGS=00100000000000000000000000000000"}});
}

std::string PcDevice::answerMediafile(const HttpRequest& r, const std::vector<std::string>& seg) {
    if (seg.size() < 4 || seg[1] != "tag" || seg[2] != std::to_string(DeviceId())) return Response(404, {}, "");
    // Folder deletes.
    if (r.method == "PUT" || r.method == "POST") {
        // Parsing with exceptions off turns malformed JSON into a value that isn't an object, and
        // the request goes on as an ordinary edit.
        const json body = json::parse(r.body, nullptr, false);
        if (body.is_object() && body.contains("command") && body["command"] == "delete_folder" &&
            body.contains("destination") && body["destination"].is_string())
            return answerDeleteFolder(body["destination"].get<std::string>());
    }
    Catalog cat = CurrentCatalog();
    const MediaObject* o = cat.Find(UnBase64Url(seg[3]));
    // The id is tried decoded first and then as it stands in the path, so both spellings work.
    if (o == nullptr) o = cat.Find(seg[3]);
    if (o == nullptr) return Response(404, {}, "");
    // Other methods on a known object are acknowledged and change nothing here.
    if (r.method != "GET") return Response(200, {}, "");
    json j{{"objectId", o->objectId}, {"collectionId", o->collectionId}, {"path", o->relPath}};
    if (o->cdo.has_music_track()) {
        j["title"] = o->cdo.music_track().title();
        j["artist"] = o->cdo.music_track().artist();
        j["album"] = o->cdo.music_track().album_name();
    } else if (o->cdo.has_photo_item()) {
        j["title"] = o->cdo.photo_item().title();
    } else if (o->cdo.has_video_item()) {
        j["title"] = o->cdo.video_item().title();
    }
    return JsonResponse(200, j);
}

// Folder deletes.
std::string PcDevice::answerDeleteFolder(const std::string& destination) {
    const Catalog cat = CurrentCatalog();
    std::vector<std::string> files;
    // The destination is matched as a collection id, not as a path, and only objects of catalog
    // type 2 count. With no match the answer is 404.
    for (const auto& o : cat.objects)
        if (o.catalogType == 2 && o.collectionId == destination && !o.relPath.empty()) files.push_back(o.relPath);
    if (files.empty()) return Response(404, {}, "");
    std::error_code ec;
    // The catalog isn't touched, so the objects stay listed until the next Publish and a repeated
    // request still gives 200. Files already gone are passed over.
    for (const auto& rel : files) fs::remove(fs::path(o_.folder) / rel, ec);
    return Response(200, {}, "");
}

// Refused edits.
void PcDevice::RefuseEdits(std::set<std::string> objectIds) {
    std::lock_guard<std::mutex> lock(mu_);
    // Replaces the earlier set rather than adding to it; an empty set ends the refusals.
    refused_ = std::move(objectIds);
}

bool PcDevice::refusedEdit(const HttpRequest& r, const std::vector<std::string>& seg) const {
    std::set<std::string> refused;
    {
        // Copied in a short block because CurrentCatalog below locks mu_ again, and locking a
        // std::mutex twice in one thread is undefined.
        std::lock_guard<std::mutex> lock(mu_);
        if (refused_.empty()) return false;
        refused = refused_;
    }
    const bool writes = r.method == "PUT" || r.method == "POST";
    if (seg[0] == "mediafile" && writes && seg.size() >= 4 && seg[1] == "tag") {
        const std::string raw = PercentDecode(seg[3]);
        if (refused.count(raw) || refused.count(UnBase64Url(seg[3]))) return true;
        const json body = json::parse(r.body, nullptr, false);
        // The object may also be named in the body, so an edit is refused even when the id in the
        // path is a different one.
        if (body.is_object() && body.contains("objectid") && body["objectid"].is_string() &&
            refused.count(body["objectid"].get<std::string>()))
            return true;
        return false;
    }
    if ((seg[0] == "rf" || seg[0] == "media_rf") && seg.size() >= 4 && seg[1] == "file" &&
        (writes || r.method == "DELETE")) {
        std::string rel;
        for (size_t i = 3; i < seg.size(); ++i) rel += (i > 3 ? "/" : "") + seg[i];
        rel = PercentDecode(rel);
        // An entry of the set can be a file's path in the folder or an object id; ids are matched
        // through the catalog below, so they work only for published files.
        if (refused.count(rel)) return true;
        const Catalog cat = CurrentCatalog();
        for (const auto& o : cat.objects)
            if (o.relPath == rel && refused.count(o.objectId)) return true;
    }
    return false;
}

}  // namespace zqe_pc
