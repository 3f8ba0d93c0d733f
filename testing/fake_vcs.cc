/*
 * Answers the sync engine's storage calls from a map of paths to nodes and a map of uploaded
 * objects. install() hands over a table of static handlers, which find the fake through
 * s_instance. A handler other than sCancel registers its request in a Scope, passes enter(), where
 * the call is logged and may fail or be held, then works on the state under mu_. State is reloaded
 * before use and saved after a change when a share file is set. A download runs sAccessInfoGet
 * then sS3Get; an upload runs sAccessInfoPut, sS3Put, then sPostMetadata or sPostVirtual.
 */
#include "fake_vcs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "ccd_error.h"
#include "vcs_json.h"
#include "vpl_error.h"

namespace zqe_test {

namespace {
// The service's answers for paths that do not exist (any more).
const int kFolderGone = -35352;
const int kFileGone = -35350;
// The component still exists at the path, but its current revision is not the one the caller
// named.
const int kRevisionGone = -35325;
const int kComponentDeleted = -35303;
// Also answered when a metadata post names a path that is a folder.
const int kBadUploadRevision = -35302;
const int kFolderNotEmpty = -35316;

// Makes the directories above a file, not the file itself: "/t/a/f" makes "/t" and "/t/a". The
// search starts at 1 so that a leading slash does not give an empty name. EEXIST counts as
// success, since parallel downloads may make the same directory.
int makeParents(const std::string& path) {
    for (size_t pos = 1; (pos = path.find('/', pos)) != std::string::npos; pos++) {
        std::string dir = path.substr(0, pos);
        if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return VPL_ERR_IO;
    }
    return 0;
}
}  // namespace

// The handlers get no object argument, so this pointer must be set before the engine calls one of
// them.
FakeVcs* FakeVcs::s_instance = nullptr;

// The top folder takes component id 100 and version 1. It must exist from the start, because
// mkdirs() ends its recursion there and listings of the dataset look it up.
FakeVcs::FakeVcs() {
    Node top;
    top.isDir = true;
    top.compId = nextCompId_++;
    top.version = version_;
    nodes_[""] = top;
}

// A fake that was never installed leaves the engine's table alone. The table is withdrawn before
// the pointer its handlers use is cleared.
FakeVcs::~FakeVcs() {
    if (installed_) {
        SyncConfig_SetVcsOps(nullptr);
        s_instance = nullptr;
    }
}

void FakeVcs::install() {
    // Static because the engine is given the table's address, which must outlive this call. The
    // entries are matched by position, so their order must follow the fields of SyncConfigVcsOps.
    static const SyncConfigVcsOps ops = {sGetCompId,  sGetDatasetInfo, sReadFolder,   sMakeDir,
                                         sAccessInfoGet, sS3Get,       sCancel,       sDeleteDir,
                                         sDeleteFile, sPostMetadata,   sAccessInfoPut, sS3Put,
                                         sPostVirtual};
    // Set before the table is handed over, so a call arriving at once finds the fake.
    s_instance = this;
    installed_ = true;
    SyncConfig_SetVcsOps(&ops);
}

// "a/b/c" gives "a/b" and "a" gives "". The top folder is its own parent, so loops that climb must
// test for it themselves.
std::string FakeVcs::parentOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash);
}

// Bumps the dataset version once and gives that one number to the folder and those above it: at
// version 5, touch("a/b") sets "a/b", "a" and the top to 6. Needs mu_ held. For a changed file,
// callers pass its parent.
void FakeVcs::touch(const std::string& path) {
    version_++;
    std::string p = path;
    while (true) {
        auto it = nodes_.find(p);
        // Missing paths are skipped rather than ending the climb, so the folders above an entry
        // already erased still get the new version.
        if (it != nodes_.end() && it->second.isDir) it->second.version = version_;
        // Tested after the update, so the top folder is stamped before the loop ends.
        if (p.empty()) break;
        p = parentOf(p);
    }
}

// Makes missing parents first, so ids rise from the top down. In a new fake "a/b" gives "a" id 101
// at version 2, then "a/b" id 102 at version 3, which also lifts "a" and the top to 3. A path that
// exists returns its id and changes nothing. Needs mu_ held.
uint64_t FakeVcs::mkdirs(const std::string& path) {
    if (path.empty()) return nodes_[""].compId;
    auto it = nodes_.find(path);
    if (it != nodes_.end()) return it->second.compId;
    mkdirs(parentOf(path));
    Node n;
    n.isDir = true;
    n.compId = nextCompId_++;
    nodes_[path] = n;
    touch(path);
    return n.compId;
}

uint64_t FakeVcs::addFolder(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu_);
    // Reloading comes before an id is taken, so ids given out by another process sharing the file
    // are not used twice.
    syncIn();
    uint64_t id = mkdirs(path);
    syncOut();
    return id;
}

// A new file starts at revision 1. Writing to a file that exists keeps its component id and raises
// its revision by one, even when the content is the same.
uint64_t FakeVcs::putFile(const std::string& path, const std::string& content, uint64_t mtimeMicros, bool noQxs) {
    std::lock_guard<std::mutex> lock(mu_);
    syncIn();
    mkdirs(parentOf(path));
    Node& n = nodes_[path];
    // Id 0 marks a node that operator[] has just made, since real ids start at 100.
    if (n.compId == 0) n.compId = nextCompId_++;
    n.isDir = false;
    n.revision++;
    n.content = content;
    n.mtime = mtimeMicros;
    n.noQxs = noQxs;
    // Clears the device left by an earlier metadata post, as this change comes from no device.
    n.device = 0;
    // The reference n stays valid here: touch() adds and erases no nodes, and a std::map keeps its
    // elements in place.
    touch(parentOf(path));
    uint64_t id = n.compId;
    syncOut();
    return id;
}

// The parent folders get a new version even when nothing matched the path.
void FakeVcs::remove(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu_);
    syncIn();
    for (auto it = nodes_.begin(); it != nodes_.end();) {
        // The character after the prefix must be a slash, so removing "a" takes "a/b" but leaves
        // "ab".
        if (it->first == path || (it->first.size() > path.size() && it->first.compare(0, path.size(), path) == 0 &&
                                  it->first[path.size()] == '/'))
            it = nodes_.erase(it);
        else
            ++it;
    }
    touch(parentOf(path));
    syncOut();
}

// Entries keep their component ids, revisions and content, so a move can be told from a delete and
// a new upload by its ids.
void FakeVcs::rename(const std::string& from, const std::string& to) {
    std::lock_guard<std::mutex> lock(mu_);
    syncIn();
    std::map<std::string, Node> moved;
    for (auto it = nodes_.begin(); it != nodes_.end();) {
        if (it->first == from || (it->first.size() > from.size() && it->first.compare(0, from.size(), from) == 0 &&
                                  it->first[from.size()] == '/')) {
            // Swaps the leading part of the key: with "a" renamed to "x/y", "a/f" becomes "x/y/f".
            // Entries are set aside in a second map so the loop cannot meet a key it has just
            // moved.
            moved[to + it->first.substr(from.size())] = it->second;
            it = nodes_.erase(it);
        } else {
            ++it;
        }
    }
    mkdirs(parentOf(to));
    // An entry already at a target path is replaced by the moved one.
    for (auto& m : moved) nodes_[m.first] = m.second;
    // Both sides are stamped, so a rename within one folder raises the dataset version twice.
    touch(parentOf(from));
    touch(parentOf(to));
    syncOut();
}

// The new id differs because nextCompId_ only counts up. remove() and addFolder() each lock mu_,
// which is not recursive, so it must not be held here; another thread may see the folder missing
// between them.
uint64_t FakeVcs::recreateFolder(const std::string& path) {
    remove(path);
    return addFolder(path);
}

std::map<std::string, std::string> FakeVcs::files(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mu_);
    syncIn();
    std::map<std::string, std::string> out;
    // The slash keeps "ab/f" out of the files of "a". It also means that a path naming a file
    // yields an empty result.
    std::string prefix = path.empty() ? "" : path + "/";
    for (const auto& n : nodes_)
        if (!n.second.isDir && n.first.compare(0, prefix.size(), prefix) == 0)
            out[n.first.substr(prefix.size())] = n.second.content;
    return out;
}

// The two outputs are left untouched when the answer is false.
bool FakeVcs::revisionOf(const std::string& path, uint64_t& compId, uint64_t& revision) const {
    std::lock_guard<std::mutex> lock(mu_);
    syncIn();
    auto it = nodes_.find(path);
    if (it == nodes_.end() || it->second.isDir) return false;
    compId = it->second.compId;
    revision = it->second.revision;
    return true;
}

uint64_t FakeVcs::datasetVersion() const {
    std::lock_guard<std::mutex> lock(mu_);
    syncIn();
    return version_;
}

// Codes are used up in the order queued, one for each call that reaches the failure step in
// enter().
void FakeVcs::failNext(Op op, int code, int times) {
    std::lock_guard<std::mutex> lock(mu_);
    for (int i = 0; i < times; i++) failures_[op].push_back(code);
}

void FakeVcs::holdCalls(Op op, bool hold) {
    std::lock_guard<std::mutex> lock(mu_);
    hold_[op] = hold;
    // Waiting calls watch releaseGen_, not hold_, so clearing the flag alone would leave them
    // blocked.
    if (!hold) {
        releaseGen_++;
        cv_.notify_all();
    }
}

// Frees just the calls waiting now. The hold itself stays on, so later calls of that operation
// block again.
void FakeVcs::release() {
    std::lock_guard<std::mutex> lock(mu_);
    releaseGen_++;
    cv_.notify_all();
}

// The same pause also applies to sS3Put, between reading the source file and storing the object.
void FakeVcs::setDownloadPause(uint64_t micros) {
    std::lock_guard<std::mutex> lock(mu_);
    downloadPause_ = micros;
}

std::vector<FakeVcs::Call> FakeVcs::calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
}

std::vector<FakeVcs::Call> FakeVcs::calls(Op op) const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<Call> out;
    for (const auto& c : calls_)
        if (c.op == op) out.push_back(c);
    return out;
}

void FakeVcs::clearCalls() {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.clear();
}

// The highest count over the fake's life; clearCalls() does not reset it. Calls still held in
// enter() are not counted as downloads.
int FakeVcs::maxConcurrentDownloads() const {
    std::lock_guard<std::mutex> lock(mu_);
    return maxInFlight_;
}

int FakeVcs::heldCalls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return held_;
}

// Registers the request before enter() can block, because sCancel ignores requests that are not
// active. It locks mu_ itself, so a handler must create its Scope before taking the lock.
FakeVcs::Scope::Scope(FakeVcs* f, VPLHttp2& http) : f_(f), http_(&http) {
    std::lock_guard<std::mutex> lock(f_->mu_);
    f_->active_.insert(http_);
}

// Handlers declare their lock after the Scope, so it is released first and this lock cannot
// deadlock.
FakeVcs::Scope::~Scope() {
    std::lock_guard<std::mutex> lock(f_->mu_);
    f_->active_.erase(http_);
    // Drops the cancel mark too, or a later request object at the same address would start out
    // cancelled.
    f_->cancelled_.erase(http_);
}

void FakeVcs::scriptListing(const std::string& path, const std::string& json, int times) {
    std::lock_guard<std::mutex> lock(mu_);
    for (int i = 0; i < times; i++) scriptedListings_[path].push_back(json);
}

// One body is kept per path, so a second call before the download replaces the first.
void FakeVcs::replaceNextDownload(const std::string& path, const std::string& body) {
    std::lock_guard<std::mutex> lock(mu_);
    replacedDownloads_[path] = body;
}

// The order matters: a call is logged even if it then fails, a cancelled request does not use up a
// queued failure, and a queued failure answers at once even while the operation is held. Must be
// called without mu_ held.
int FakeVcs::enter(Op op, VPLHttp2& http, const Call& call) {
    std::unique_lock<std::mutex> lock(mu_);
    calls_.push_back(call);
    if (cancelled_.count(&http)) return VPL_ERR_CANCELED;
    if (!failures_[op].empty()) {
        int code = failures_[op].front();
        failures_[op].pop_front();
        return code;
    }
    if (hold_[op]) {
        // Remembers the count at arrival, so only a later release frees this call. A call that
        // arrives at 4 wakes when the count reaches 5, while one that arrives after that waits for
        // 6.
        uint64_t gen = releaseGen_;
        held_++;
        // Waiting gives up mu_, so cancels, releases and other calls can proceed meanwhile.
        cv_.wait(lock, [&] { return cancelled_.count(&http) || releaseGen_ != gen; });
        held_--;
        // Cancellation wins when a release happened as well.
        if (cancelled_.count(&http)) return VPL_ERR_CANCELED;
    }
    return 0;
}

void FakeVcs::sCancel(VPLHttp2& http) {
    FakeVcs* f = s_instance;
    std::lock_guard<std::mutex> lock(f->mu_);
    // Only a call in progress can be cancelled; request objects are not reused.
    if (f->active_.count(&http)) f->cancelled_.insert(&http);
    // Held calls share one condition variable, so all are woken and each checks its own request
    // again.
    f->cv_.notify_all();
}

int FakeVcs::sGetCompId(const VcsSession&, VPLHttp2& http, const VcsDataset&, const std::string& path, bool,
                        uint64_t& compId) {
    FakeVcs* f = s_instance;
    Scope scope(f, http);
    // Cleared first, so the caller reads 0 on any error.
    compId = 0;
    int rc = f->enter(kGetCompId, http, {kGetCompId, path});
    if (rc != 0) return rc;
    std::lock_guard<std::mutex> lock(f->mu_);
    f->syncIn();
    auto it = f->nodes_.find(path);
    if (it == f->nodes_.end()) return kFolderGone;
    compId = it->second.compId;
    return 0;
}

int FakeVcs::sGetDatasetInfo(const VcsSession&, VPLHttp2& http, const VcsDataset&, bool, uint64_t& version) {
    FakeVcs* f = s_instance;
    Scope scope(f, http);
    version = 0;
    int rc = f->enter(kGetDatasetInfo, http, {kGetDatasetInfo, ""});
    if (rc != 0) return rc;
    std::lock_guard<std::mutex> lock(f->mu_);
    f->syncIn();
    version = f->version_;
    return 0;
}

int FakeVcs::sReadFolder(const VcsSession&, VPLHttp2& http, const VcsDataset&, const std::string& path,
                         uint64_t compId, uint64_t index, uint64_t max, bool, VcsGetDirResponse& response) {
    FakeVcs* f = s_instance;
    Scope scope(f, http);
    // The values fill the leading fields of Call in declaration order; those not given keep their
    // defaults.
    int rc = f->enter(kReadFolder, http, {kReadFolder, path, compId, index, max});
    if (rc != 0) return rc;
    std::lock_guard<std::mutex> lock(f->mu_);
    // Scripted replies come before the lookup, so they are used even if the folder is missing or
    // the component id is stale.
    auto scripted = f->scriptedListings_.find(path);
    if (scripted != f->scriptedListings_.end() && !scripted->second.empty()) {
        std::string reply = scripted->second.front();
        scripted->second.pop_front();
        response.clear();
        VcsJson root;
        if (!VCS_parseJson(reply, root)) return -1;
        return parseVcsGetDirResponse(&root, response);
    }
    f->syncIn();
    auto dir = f->nodes_.find(path);
    // The id must match as well as the path: a folder deleted and made again counts as gone to a
    // caller holding the old id.
    if (dir == f->nodes_.end() || !dir->second.isDir || dir->second.compId != compId) return kFolderGone;
    // The node pointers are good only while mu_ stays locked, which it does to the end of the
    // call.
    std::vector<std::pair<std::string, const Node*>> entries;
    std::string prefix = path.empty() ? "" : path + "/";
    for (const auto& n : f->nodes_) {
        if (n.first.empty() || n.first.compare(0, prefix.size(), prefix) != 0) continue;
        std::string rest = n.first.substr(prefix.size());
        // Keeps direct children only: listing "a" takes "a/b" and drops "a/b/c".
        if (rest.empty() || rest.find('/') != std::string::npos) continue;
        entries.emplace_back(rest, &n.second);
    }
    response.clear();
    // Counts folders and files over the whole listing, not just this page, so a caller can tell
    // when it has read them all.
    response.numOfFiles = entries.size();
    response.hasNumOfFiles = true;
    response.currentDirVersion = dir->second.version;
    // With index 3 and max 2 this visits positions 2 and 3. Folders and files share one numbering
    // in path order, though they go into separate lists. An index past the end gives an empty page
    // with the total still set.
    for (uint64_t i = index - 1; i < entries.size() && i < index - 1 + max; i++) {
        const Node& n = *entries[i].second;
        if (n.isDir) {
            VcsFolder d;
            d.name = entries[i].first;
            d.compId = n.compId;
            d.version = n.version;
            response.dirs.push_back(d);
        } else {
            VcsFile file;
            file.name = entries[i].first;
            file.compId = n.compId;
            file.lastChangedNanoSecs = n.mtime;
            file.createDateNanoSecs = n.mtime;
            file.numOfRevisions = n.revision;
            file.latestRevision.revision = n.revision;
            file.latestRevision.size = n.content.size();
            file.latestRevision.noQXS = n.noQxs;
            file.latestRevision.updateDevice = n.device;
            response.files.push_back(file);
        }
    }
    return 0;
}

int FakeVcs::sMakeDir(const VcsSession&, VPLHttp2& http, const VcsDataset&, const std::string& path, uint64_t,
                      uint64_t, uint64_t, uint64_t, bool, VcsMakeDirResponse& response) {
    FakeVcs* f = s_instance;
    Scope scope(f, http);
    int rc = f->enter(kMakeDir, http, {kMakeDir, path});
    if (rc != 0) return rc;
    std::lock_guard<std::mutex> lock(f->mu_);
    f->syncIn();
    response.clear();
    // Makes missing parents too. For a path that exists it answers the present id without a new
    // version.
    response.compId = f->mkdirs(path);
    f->syncOut();
    return 0;
}

int FakeVcs::sAccessInfoGet(const VcsSession&, VPLHttp2& http, const VcsDataset&, const std::string& path,
                            uint64_t compId, uint64_t revision, bool, VcsAccessInfo& access) {
    FakeVcs* f = s_instance;
    Scope scope(f, http);
    int rc = f->enter(kAccessInfoGet, http, {kAccessInfoGet, path, compId});
    if (rc != 0) return rc;
    std::lock_guard<std::mutex> lock(f->mu_);
    f->syncIn();
    auto it = f->nodes_.find(path);
    if (it == f->nodes_.end() || it->second.isDir || it->second.compId != compId) return kFileGone;
    if (it->second.revision != revision) return kRevisionGone;
    access.clear();
    access.accessUrl = path;
    // Ties the record to one revision, such as "101_2". sS3Get compares it with the current state,
    // so a record goes stale once the file changes.
    access.locationName = std::to_string(compId) + "_" + std::to_string(revision);
    return 0;
}

int FakeVcs::sS3Get(const VcsAccessInfo& access, VPLHttp2& http, VPLHttp2_ProgressCb, void*,
                    const std::string& destPath, bool) {
    FakeVcs* f = s_instance;
    Scope scope(f, http);
    int rc = f->enter(kS3Get, http, {kS3Get, access.accessUrl});
    if (rc != 0) return rc;
    std::string content;
    uint64_t pause;
    {
        // The lock covers only the lookup and the copy of the content. Writing runs without it, so
        // downloads can overlap and other calls can go on.
        std::lock_guard<std::mutex> lock(f->mu_);
        f->syncIn();
        auto it = f->nodes_.find(access.accessUrl);
        if (it == f->nodes_.end() ||
            access.locationName != std::to_string(it->second.compId) + "_" + std::to_string(it->second.revision))
            return CCD_ERROR_VCS_REFUSED;  // the object store's 404
        content = it->second.content;
        // Looked up after the record is accepted, so a refused download leaves the replacement
        // waiting.
        auto replaced = f->replacedDownloads_.find(access.accessUrl);
        if (replaced != f->replacedDownloads_.end()) {
            content = replaced->second;
            f->replacedDownloads_.erase(replaced);
        }
        pause = f->downloadPause_;
        // From here on there is no early return, so the decrement below always matches this.
        f->inFlight_++;
        f->maxInFlight_ = std::max(f->maxInFlight_, f->inFlight_);
    }
    // Written in place, in two halves: a kill between them leaves a short file behind.
    rc = makeParents(destPath);
    int fd = rc == 0 ? open(destPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600) : -1;
    if (fd < 0) {
        rc = rc != 0 ? rc : VPL_ERR_IO;
    } else {
        // With 5 bytes the halves are 2 and 3; the second write takes what is left, so an odd
        // length loses nothing.
        size_t half = content.size() / 2;
        if (write(fd, content.data(), half) != (ssize_t)half) rc = VPL_ERR_IO;
        if (pause) std::this_thread::sleep_for(std::chrono::microseconds(pause));
        if (rc == 0 && write(fd, content.data() + half, content.size() - half) != (ssize_t)(content.size() - half))
            rc = VPL_ERR_IO;
        close(fd);
    }
    std::lock_guard<std::mutex> lock(f->mu_);
    f->inFlight_--;
    // Cancelling does not cut the pause or the writes short. It is noticed here and replaces the
    // write's own result, while the file stays on disk.
    if (f->cancelled_.count(&http)) return VPL_ERR_CANCELED;
    return rc;
}

// ---------------------------------------------------------------------------------------
// Shared state file: a line of counters, then one record per node and object, each text
// given as its length and its bytes.

namespace {
// The length in front lets the text hold spaces and newlines: "a b" is written as "3 a b ".
void putText(std::ostream& o, const std::string& t) { o << t.size() << ' ' << t << ' '; }
bool getText(std::istream& in, std::string& t) {
    size_t n = 0;
    if (!(in >> n)) return false;
    // Takes exactly one separator, because the text itself may begin with a space.
    in.get();
    t.resize(n);
    in.read(&t[0], static_cast<std::streamsize>(n));
    in.get();
    return static_cast<bool>(in);
}
}  // namespace

// Writes without reading first, so this process's state replaces whatever the file held.
void FakeVcs::shareThrough(const std::string& file) {
    std::lock_guard<std::mutex> lock(mu_);
    shareFile_ = file;
    syncOut();
}

// Writes the whole state each time; the order of the fields must match syncIn(). Queued failures,
// holds and the call log are not included and stay with each process.
void FakeVcs::syncOut() const {
    if (shareFile_.empty()) return;
    std::ostringstream o;
    o << nextCompId_ << ' ' << version_ << ' ' << nextObject_ << ' ' << repeatedCommits_ << ' ' << nodes_.size()
      << ' ' << objects_.size() << '\n';
    for (const auto& n : nodes_) {
        putText(o, n.first);
        o << n.second.isDir << ' ' << n.second.compId << ' ' << n.second.version << ' ' << n.second.revision << ' '
          << n.second.mtime << ' ' << n.second.noQxs << ' ' << n.second.device << ' ';
        putText(o, n.second.content);
        o << '\n';
    }
    for (const auto& ob : objects_) {
        putText(o, ob.first);
        putText(o, ob.second);
        o << '\n';
    }
    std::string tmp = shareFile_ + ".tmp";
    {
        // The inner block closes the stream, so the bytes are flushed before the rename.
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << o.str();
    }
    // Readers see either the old file or the new one, not a partly written one. The std:: is
    // needed because the class has its own rename().
    std::rename(tmp.c_str(), shareFile_.c_str());
}

// Parses into local copies and swaps them in only when the whole file was read. A missing, short
// or malformed file leaves the state in memory as it was.
void FakeVcs::syncIn() const {
    if (shareFile_.empty()) return;
    std::ifstream in(shareFile_, std::ios::binary);
    if (!in) return;
    size_t nodes = 0, objects = 0;
    uint64_t nextCompId = 0, version = 0, nextObject = 0, repeated = 0;
    if (!(in >> nextCompId >> version >> nextObject >> repeated >> nodes >> objects)) return;
    std::map<std::string, Node> readNodes;
    std::map<std::string, std::string> readObjects;
    for (size_t i = 0; i < nodes; i++) {
        std::string path;
        Node n;
        if (!getText(in, path)) return;
        if (!(in >> n.isDir >> n.compId >> n.version >> n.revision >> n.mtime >> n.noQxs >> n.device)) return;
        in.get();
        if (!getText(in, n.content)) return;
        readNodes[path] = n;
    }
    for (size_t i = 0; i < objects; i++) {
        std::string name, body;
        if (!getText(in, name) || !getText(in, body)) return;
        readObjects[name] = body;
    }
    nodes_.swap(readNodes);
    objects_.swap(readObjects);
    nextCompId_ = nextCompId;
    version_ = version;
    nextObject_ = nextObject;
    repeatedCommits_ = repeated;
}

uint64_t FakeVcs::repeatedCommits() const {
    std::lock_guard<std::mutex> lock(mu_);
    syncIn();
    return repeatedCommits_;
}

bool FakeVcs::hasContent(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mu_);
    syncIn();
    auto it = nodes_.find(path);
    // A file with empty content still counts as held; what decides is whether its revision was
    // made with an object.
    return it != nodes_.end() && !it->second.isDir && !it->second.noQxs;
}

std::set<std::string> FakeVcs::folders(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mu_);
    syncIn();
    std::set<std::string> out;
    std::string prefix = path.empty() ? "" : path + "/";
    for (const auto& n : nodes_)
        if (n.second.isDir && n.first.size() > prefix.size() && n.first.compare(0, prefix.size(), prefix) == 0)
            out.insert(n.first.substr(prefix.size()));
    return out;
}

// ---------------------------------------------------------------------------------------
// Upload side

int FakeVcs::sDeleteDir(const VcsSession&, VPLHttp2& http, const VcsDataset&, const std::string& path,
                        uint64_t compId, bool, uint64_t, bool) {
    FakeVcs* f = s_instance;
    Scope scope(f, http);
    Call c{kDeleteDir, path, compId};
    int rc = f->enter(kDeleteDir, http, c);
    if (rc != 0) return rc;
    std::lock_guard<std::mutex> lock(f->mu_);
    f->syncIn();
    auto it = f->nodes_.find(path);
    // The top folder cannot be deleted, whatever id is given.
    if (path.empty() || it == f->nodes_.end() || !it->second.isDir || it->second.compId != compId) return kFolderGone;
    std::string prefix = path + "/";
    for (const auto& n : f->nodes_)
        if (n.first.compare(0, prefix.size(), prefix) == 0) return kFolderNotEmpty;
    f->nodes_.erase(it);
    f->touch(parentOf(path));
    f->syncOut();
    return 0;
}

int FakeVcs::sDeleteFile(const VcsSession&, VPLHttp2& http, const VcsDataset&, const std::string& path,
                         uint64_t compId, uint64_t revision, bool) {
    FakeVcs* f = s_instance;
    Scope scope(f, http);
    Call c{kDeleteFile, path, compId};
    c.revision = revision;
    int rc = f->enter(kDeleteFile, http, c);
    if (rc != 0) return rc;
    std::lock_guard<std::mutex> lock(f->mu_);
    f->syncIn();
    auto it = f->nodes_.find(path);
    // Both the component and its revision must match, so a delete based on an old listing cannot
    // remove a newer upload.
    if (it == f->nodes_.end() || it->second.isDir || it->second.compId != compId) return kFileGone;
    if (it->second.revision != revision) return kRevisionGone;
    f->nodes_.erase(it);
    f->touch(parentOf(path));
    f->syncOut();
    return 0;
}

int FakeVcs::sPostMetadata(const VcsSession&, VPLHttp2& http, const VcsDataset&, const std::string& path,
                           uint64_t folderCompId, bool hasCompId, uint64_t compId, uint64_t uploadRevision,
                           uint64_t lastChanged, uint64_t, uint64_t size, const std::string&, uint64_t device,
                           bool hasAccessUrl, const std::string& accessUrl, bool,
                           VcsFileMetadataResponse& response) {
    FakeVcs* f = s_instance;
    Scope scope(f, http);
    Call c{kPostMetadata, path, compId};
    c.revision = uploadRevision;
    c.hasCompId = hasCompId;
    c.hasAccessUrl = hasAccessUrl;
    int rc = f->enter(kPostMetadata, http, c);
    if (rc != 0) return rc;
    // A unique_lock, so that it can be released before the pause at the end.
    std::unique_lock<std::mutex> lock(f->mu_);
    f->syncIn();
    // The checks from here on change nothing, so a refused post leaves the tree and its versions
    // as they were. Unlike sMakeDir, the parent must already exist.
    auto parent = f->nodes_.find(parentOf(path));
    if (parent == f->nodes_.end() || !parent->second.isDir || parent->second.compId != folderCompId)
        return kFolderGone;
    auto it = f->nodes_.find(path);
    if (it != f->nodes_.end() && it->second.isDir) return kBadUploadRevision;
    // A caller that names a component must find that same one at the path. Without an id, the
    // revision check alone guards an existing file.
    if (hasCompId && (it == f->nodes_.end() || it->second.compId != compId)) return kComponentDeleted;
    uint64_t current = it == f->nodes_.end() ? 0 : it->second.revision;
    // A new file needs revision 1, and a file at revision 3 needs 4. Posting 4 again after it
    // succeeded is refused, since 5 is then expected.
    if (uploadRevision != current + 1) return kBadUploadRevision;
    std::string content;
    if (hasAccessUrl) {
        auto ob = f->objects_.find(accessUrl);
        if (ob == f->objects_.end()) return CCD_ERROR_VCS_REFUSED;
        content = ob->second;
    }
    // Comes after the last check because operator[] would otherwise leave an empty node behind.
    Node& n = f->nodes_[path];
    if (n.compId == 0) n.compId = f->nextCompId_++;
    // Must compare before the fields below are overwritten. A first revision, or one whose content
    // was not held, does not count as a repeat.
    if (hasAccessUrl && n.revision > 0 && !n.noQxs && n.content == content) f->repeatedCommits_++;
    n.revision = uploadRevision;
    n.mtime = lastChanged;
    n.noQxs = !hasAccessUrl;
    n.device = device;
    n.content = content;
    f->touch(parentOf(path));
    response.clear();
    response.name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    response.compId = n.compId;
    response.numOfRevisions = 1;
    response.lastChangedNanoSecs = lastChanged;
    response.createDateNanoSecs = lastChanged;
    VcsFileRevision r;
    r.revision = n.revision;
    // Without an object there are no bytes to measure, so the size the caller stated is reported
    // back.
    r.size = hasAccessUrl ? content.size() : size;
    r.noQXS = n.noQxs;
    response.revisionList.push_back(r);
    // Saved before the marker is written, so a process that sees the marker also finds the commit
    // in the shared file.
    f->syncOut();
    if (!f->commitMarker_.empty()) {
        // The commit is in place; its answer is not sent yet (a kill point).
        std::ofstream(f->commitMarker_, std::ios::app) << path << '\n';
        uint64_t pause = f->commitPause_;
        // Other calls can run during the pause, and the pause length was copied while still
        // locked.
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::microseconds(pause));
    }
    return 0;
}

void FakeVcs::markCommits(const std::string& markerFile, uint64_t pauseMicros) {
    std::lock_guard<std::mutex> lock(mu_);
    commitMarker_ = markerFile;
    commitPause_ = pauseMicros;
}

int FakeVcs::sAccessInfoPut(const VcsSession&, VPLHttp2& http, const VcsDataset&, bool, VcsAccessInfo& access) {
    FakeVcs* f = s_instance;
    Scope scope(f, http);
    int rc = f->enter(kAccessInfoPut, http, {kAccessInfoPut, ""});
    if (rc != 0) return rc;
    std::lock_guard<std::mutex> lock(f->mu_);
    f->syncIn();
    access.clear();
    // Only reserves an address, the first being "obj/1"; no object exists there until sS3Put
    // stores one. Saving the counter keeps processes that share the file from giving out the same
    // address.
    access.accessUrl = "obj/" + std::to_string(f->nextObject_++);
    f->syncOut();
    return 0;
}

int FakeVcs::sS3Put(const VcsAccessInfo& access, VPLHttp2& http, VPLHttp2_ProgressCb, void*,
                    const std::string& srcPath, bool) {
    FakeVcs* f = s_instance;
    Scope scope(f, http);
    int rc = f->enter(kS3Put, http, {kS3Put, access.accessUrl});
    if (rc != 0) return rc;
    std::ifstream in(srcPath, std::ios::binary);
    if (!in) return CCD_ERROR_VCS_LOCAL_FILE;
    std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    uint64_t pause;
    {
        std::lock_guard<std::mutex> lock(f->mu_);
        pause = f->downloadPause_;
    }
    if (pause) std::this_thread::sleep_for(std::chrono::microseconds(pause));
    std::lock_guard<std::mutex> lock(f->mu_);
    // Checked after the pause and before storing, so an upload cancelled on the way leaves no
    // object.
    if (f->cancelled_.count(&http)) return VPL_ERR_CANCELED;
    f->syncIn();
    f->objects_[access.accessUrl] = body;
    f->syncOut();
    return 0;
}

// Gives content to a revision that already exists. The revision number and the folder versions
// stay the same, so a listing shows no newer version because of it.
int FakeVcs::sPostVirtual(const VcsSession&, VPLHttp2& http, const VcsDataset&, const std::string& path,
                          uint64_t compId, uint64_t revision, const VcsAccessInfo& access, bool) {
    FakeVcs* f = s_instance;
    Scope scope(f, http);
    Call c{kPostVirtual, path, compId};
    c.revision = revision;
    int rc = f->enter(kPostVirtual, http, c);
    if (rc != 0) return rc;
    std::lock_guard<std::mutex> lock(f->mu_);
    f->syncIn();
    auto it = f->nodes_.find(path);
    if (it == f->nodes_.end() || it->second.isDir || it->second.compId != compId) return kFileGone;
    if (it->second.revision != revision) return kRevisionGone;
    auto ob = f->objects_.find(access.accessUrl);
    if (ob == f->objects_.end()) return CCD_ERROR_VCS_REFUSED;
    it->second.content = ob->second;
    it->second.noQxs = false;
    f->syncOut();
    return 0;
}

}  // namespace zqe_test
