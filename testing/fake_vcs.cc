#include "fake_vcs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "ccd_error.h"
#include "vpl_error.h"

namespace zqe_test {

namespace {
// The service's answers for paths that do not exist (any more).
const int kFolderGone = -35352;
const int kFileGone = -35350;
const int kRevisionGone = -35325;

int makeParents(const std::string& path) {
    for (size_t pos = 1; (pos = path.find('/', pos)) != std::string::npos; pos++) {
        std::string dir = path.substr(0, pos);
        if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return VPL_ERR_IO;
    }
    return 0;
}
}  // namespace

FakeVcs* FakeVcs::s_instance = nullptr;

FakeVcs::FakeVcs() {
    Node top;
    top.isDir = true;
    top.compId = nextCompId_++;
    top.version = version_;
    nodes_[""] = top;
}

FakeVcs::~FakeVcs() {
    if (installed_) {
        SyncConfig_SetVcsOps(nullptr);
        s_instance = nullptr;
    }
}

void FakeVcs::install() {
    static const SyncConfigVcsOps ops = {sGetCompId, sGetDatasetInfo, sReadFolder, sMakeDir,
                                         sAccessInfoGet, sS3Get, sCancel};
    s_instance = this;
    installed_ = true;
    SyncConfig_SetVcsOps(&ops);
}

std::string FakeVcs::parentOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash);
}

void FakeVcs::touch(const std::string& path) {
    version_++;
    std::string p = path;
    while (true) {
        auto it = nodes_.find(p);
        if (it != nodes_.end() && it->second.isDir) it->second.version = version_;
        if (p.empty()) break;
        p = parentOf(p);
    }
}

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
    return mkdirs(path);
}

uint64_t FakeVcs::putFile(const std::string& path, const std::string& content, uint64_t mtimeMicros, bool noQxs) {
    std::lock_guard<std::mutex> lock(mu_);
    mkdirs(parentOf(path));
    Node& n = nodes_[path];
    if (n.compId == 0) n.compId = nextCompId_++;
    n.isDir = false;
    n.revision++;
    n.content = content;
    n.mtime = mtimeMicros;
    n.noQxs = noQxs;
    touch(parentOf(path));
    return n.compId;
}

void FakeVcs::remove(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = nodes_.begin(); it != nodes_.end();) {
        if (it->first == path || (it->first.size() > path.size() && it->first.compare(0, path.size(), path) == 0 &&
                                  it->first[path.size()] == '/'))
            it = nodes_.erase(it);
        else
            ++it;
    }
    touch(parentOf(path));
}

void FakeVcs::rename(const std::string& from, const std::string& to) {
    std::lock_guard<std::mutex> lock(mu_);
    std::map<std::string, Node> moved;
    for (auto it = nodes_.begin(); it != nodes_.end();) {
        if (it->first == from || (it->first.size() > from.size() && it->first.compare(0, from.size(), from) == 0 &&
                                  it->first[from.size()] == '/')) {
            moved[to + it->first.substr(from.size())] = it->second;
            it = nodes_.erase(it);
        } else {
            ++it;
        }
    }
    mkdirs(parentOf(to));
    for (auto& m : moved) nodes_[m.first] = m.second;
    touch(parentOf(from));
    touch(parentOf(to));
}

uint64_t FakeVcs::recreateFolder(const std::string& path) {
    remove(path);
    return addFolder(path);
}

std::map<std::string, std::string> FakeVcs::files(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mu_);
    std::map<std::string, std::string> out;
    std::string prefix = path.empty() ? "" : path + "/";
    for (const auto& n : nodes_)
        if (!n.second.isDir && n.first.compare(0, prefix.size(), prefix) == 0)
            out[n.first.substr(prefix.size())] = n.second.content;
    return out;
}

bool FakeVcs::revisionOf(const std::string& path, uint64_t& compId, uint64_t& revision) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = nodes_.find(path);
    if (it == nodes_.end() || it->second.isDir) return false;
    compId = it->second.compId;
    revision = it->second.revision;
    return true;
}

uint64_t FakeVcs::datasetVersion() const {
    std::lock_guard<std::mutex> lock(mu_);
    return version_;
}

void FakeVcs::failNext(Op op, int code, int times) {
    std::lock_guard<std::mutex> lock(mu_);
    for (int i = 0; i < times; i++) failures_[op].push_back(code);
}

void FakeVcs::holdCalls(Op op, bool hold) {
    std::lock_guard<std::mutex> lock(mu_);
    hold_[op] = hold;
    if (!hold) {
        releaseGen_++;
        cv_.notify_all();
    }
}

void FakeVcs::release() {
    std::lock_guard<std::mutex> lock(mu_);
    releaseGen_++;
    cv_.notify_all();
}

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

int FakeVcs::maxConcurrentDownloads() const {
    std::lock_guard<std::mutex> lock(mu_);
    return maxInFlight_;
}

int FakeVcs::heldCalls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return held_;
}

FakeVcs::Scope::Scope(FakeVcs* f, VPLHttp2& http) : f_(f), http_(&http) {
    std::lock_guard<std::mutex> lock(f_->mu_);
    f_->active_.insert(http_);
}

FakeVcs::Scope::~Scope() {
    std::lock_guard<std::mutex> lock(f_->mu_);
    f_->active_.erase(http_);
    f_->cancelled_.erase(http_);
}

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
        uint64_t gen = releaseGen_;
        held_++;
        cv_.wait(lock, [&] { return cancelled_.count(&http) || releaseGen_ != gen; });
        held_--;
        if (cancelled_.count(&http)) return VPL_ERR_CANCELED;
    }
    return 0;
}

void FakeVcs::sCancel(VPLHttp2& http) {
    FakeVcs* f = s_instance;
    std::lock_guard<std::mutex> lock(f->mu_);
    // Only a call in progress can be cancelled; request objects are not reused.
    if (f->active_.count(&http)) f->cancelled_.insert(&http);
    f->cv_.notify_all();
}

int FakeVcs::sGetCompId(const VcsSession&, VPLHttp2& http, const VcsDataset&, const std::string& path, bool,
                        uint64_t& compId) {
    FakeVcs* f = s_instance;
    Scope scope(f, http);
    compId = 0;
    int rc = f->enter(kGetCompId, http, {kGetCompId, path});
    if (rc != 0) return rc;
    std::lock_guard<std::mutex> lock(f->mu_);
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
    version = f->version_;
    return 0;
}

int FakeVcs::sReadFolder(const VcsSession&, VPLHttp2& http, const VcsDataset&, const std::string& path,
                         uint64_t compId, uint64_t index, uint64_t max, bool, VcsGetDirResponse& response) {
    FakeVcs* f = s_instance;
    Scope scope(f, http);
    int rc = f->enter(kReadFolder, http, {kReadFolder, path, compId, index, max});
    if (rc != 0) return rc;
    std::lock_guard<std::mutex> lock(f->mu_);
    auto dir = f->nodes_.find(path);
    if (dir == f->nodes_.end() || !dir->second.isDir || dir->second.compId != compId) return kFolderGone;
    std::vector<std::pair<std::string, const Node*>> entries;
    std::string prefix = path.empty() ? "" : path + "/";
    for (const auto& n : f->nodes_) {
        if (n.first.empty() || n.first.compare(0, prefix.size(), prefix) != 0) continue;
        std::string rest = n.first.substr(prefix.size());
        if (rest.empty() || rest.find('/') != std::string::npos) continue;
        entries.emplace_back(rest, &n.second);
    }
    response.clear();
    response.numOfFiles = entries.size();
    response.currentDirVersion = dir->second.version;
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
            file.numOfRevisions = n.revision;
            file.latestRevision.revision = n.revision;
            file.latestRevision.size = n.content.size();
            file.latestRevision.noQXS = n.noQxs;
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
    response.clear();
    response.compId = f->mkdirs(path);
    return 0;
}

int FakeVcs::sAccessInfoGet(const VcsSession&, VPLHttp2& http, const VcsDataset&, const std::string& path,
                            uint64_t compId, uint64_t revision, bool, VcsAccessInfo& access) {
    FakeVcs* f = s_instance;
    Scope scope(f, http);
    int rc = f->enter(kAccessInfoGet, http, {kAccessInfoGet, path, compId});
    if (rc != 0) return rc;
    std::lock_guard<std::mutex> lock(f->mu_);
    auto it = f->nodes_.find(path);
    if (it == f->nodes_.end() || it->second.isDir || it->second.compId != compId) return kFileGone;
    if (it->second.revision != revision) return kRevisionGone;
    access.clear();
    access.accessUrl = path;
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
        std::lock_guard<std::mutex> lock(f->mu_);
        auto it = f->nodes_.find(access.accessUrl);
        if (it == f->nodes_.end() ||
            access.locationName != std::to_string(it->second.compId) + "_" + std::to_string(it->second.revision))
            return CCD_ERROR_VCS_REFUSED;  // the object store's 404
        content = it->second.content;
        pause = f->downloadPause_;
        f->inFlight_++;
        f->maxInFlight_ = std::max(f->maxInFlight_, f->inFlight_);
    }
    // Written in place, in two halves: a kill between them leaves a short file behind.
    rc = makeParents(destPath);
    int fd = rc == 0 ? open(destPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600) : -1;
    if (fd < 0) {
        rc = rc != 0 ? rc : VPL_ERR_IO;
    } else {
        size_t half = content.size() / 2;
        if (write(fd, content.data(), half) != (ssize_t)half) rc = VPL_ERR_IO;
        if (pause) std::this_thread::sleep_for(std::chrono::microseconds(pause));
        if (rc == 0 && write(fd, content.data() + half, content.size() - half) != (ssize_t)(content.size() - half))
            rc = VPL_ERR_IO;
        close(fd);
    }
    std::lock_guard<std::mutex> lock(f->mu_);
    f->inFlight_--;
    if (f->cancelled_.count(&http)) return VPL_ERR_CANCELED;
    return rc;
}

}  // namespace zqe_test
