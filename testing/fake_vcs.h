// An in-memory cloud storage service for the folder sync engine's tests: a dataset of
// folders and files with component ids, file revisions and versions, answering the
// storage calls of the engine's function table (sync_config_vcs.h) the way the service
// does: paged listings (index counted from 1), the service's error codes for gone
// paths, object downloads into a file. Tests script failures per call, hold calls until
// they are cancelled, and read the log of calls.
//
// Versions: every change bumps the dataset version and gives the changed entry's folder
// and every folder above it that new version, as the service does.
//
// Uploads: access records for new objects name "obj/<n>"; a put stores the file's bytes
// under that name; a metadata post makes a new revision from such an object (or, without
// an access address, a revision whose content the service does not hold, as a virtual
// upload does) and answers -35303 for a component that is gone and -35302 for an upload
// revision that is not the next one; a virtual content post attaches an object to a
// revision. Deletes answer -35350 / -35352 for gone entries and -35316 for a folder that
// is not empty.
//
// A forked child inherits a copy of the state. For a child that writes to the cloud,
// shareThrough(file) keeps the state in that file: every call reads it first and every
// change writes it (to a temporary name, then renamed), so a child killed at any moment
// leaves the state of its last completed call and the parent sees it.
//
// Thread safety: every member may be called from any thread.
#ifndef ZQE_TESTING_FAKE_VCS_H
#define ZQE_TESTING_FAKE_VCS_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "sync_config_vcs.h"

namespace zqe_test {

class FakeVcs {
public:
    enum Op {
        kGetCompId,
        kGetDatasetInfo,
        kReadFolder,
        kMakeDir,
        kAccessInfoGet,
        kS3Get,
        kDeleteDir,
        kDeleteFile,
        kPostMetadata,
        kAccessInfoPut,
        kS3Put,
        kPostVirtual,
        kNumOps
    };

    struct Call {
        Op op;
        std::string path;
        uint64_t compId = 0;
        uint64_t index = 0;
        uint64_t max = 0;
        uint64_t revision = 0;  // upload revision of a metadata post, revision of a delete
        bool hasCompId = false;
        bool hasAccessUrl = false;
    };

    FakeVcs();
    ~FakeVcs();
    FakeVcs(const FakeVcs&) = delete;
    FakeVcs& operator=(const FakeVcs&) = delete;

    // Makes this fake the engine's storage service until destroyed.
    void install();

    // Tree changes (paths relative to the dataset, no leading "/"). Folders on the way
    // are made. Each returns the entry's component id.
    uint64_t addFolder(const std::string& path);
    uint64_t putFile(const std::string& path, const std::string& content, uint64_t mtimeMicros = 0,
                     bool noQxs = false);
    void remove(const std::string& path);  // a file or a whole folder
    void rename(const std::string& from, const std::string& to);
    // Deletes the folder and makes it again: same path, new component id, empty.
    uint64_t recreateFolder(const std::string& path);

    // Keeps the state in `file` from now on (see above); the current state is written.
    void shareThrough(const std::string& file);

    // The files of the tree below `path` ("" for all), relative to it, with contents.
    std::map<std::string, std::string> files(const std::string& path = "") const;
    uint64_t datasetVersion() const;
    // The component id and latest revision of the file at `path`; false when none.
    bool revisionOf(const std::string& path, uint64_t& compId, uint64_t& revision) const;
    // Whether the latest revision of the file at `path` has content the service holds.
    bool hasContent(const std::string& path) const;
    // The folders of the tree below `path`, relative to it.
    std::set<std::string> folders(const std::string& path = "") const;
    // How many commits with content made a file's next revision of the bytes its
    // revision before already held (the same upload committed twice).
    uint64_t repeatedCommits() const;

    // The next `times` calls of `op` answer `code` (after any failures already queued).
    void failNext(Op op, int code, int times = 1);
    // Calls of `op` block until their request is cancelled (answering VPL_ERR_CANCELED)
    // or release() is called.
    void holdCalls(Op op, bool hold);
    void release();
    // The next `times` listings of the folder at `path` answer the reply body `json`,
    // read by the storage client's own parser: replies of shapes the service never sends.
    void scriptListing(const std::string& path, const std::string& json, int times = 1);
    // The next object download of the file at `path` writes `body` instead of its content.
    void replaceNextDownload(const std::string& path, const std::string& body);
    // After each committed metadata post: appends the path to `markerFile`, then waits
    // `pauseMicros` before answering (a kill point after the commit, before its answer).
    void markCommits(const std::string& markerFile, uint64_t pauseMicros);
    // Each object download sleeps this long between its two halves (makes transfers
    // overlap so concurrency is visible, and gives kill points inside a write).
    void setDownloadPause(uint64_t micros);

    std::vector<Call> calls() const;
    std::vector<Call> calls(Op op) const;
    void clearCalls();
    int maxConcurrentDownloads() const;
    int heldCalls() const;

private:
    struct Node {
        bool isDir = false;
        uint64_t compId = 0;
        uint64_t version = 0;
        uint64_t revision = 0;
        uint64_t mtime = 0;
        bool noQxs = false;
        uint64_t device = 0;  // the device that committed the latest revision
        std::string content;
    };

    static FakeVcs* s_instance;
    static int sGetCompId(const VcsSession&, VPLHttp2&, const VcsDataset&, const std::string&, bool, uint64_t&);
    static int sGetDatasetInfo(const VcsSession&, VPLHttp2&, const VcsDataset&, bool, uint64_t&);
    static int sReadFolder(const VcsSession&, VPLHttp2&, const VcsDataset&, const std::string&, uint64_t, uint64_t,
                           uint64_t, bool, VcsGetDirResponse&);
    static int sMakeDir(const VcsSession&, VPLHttp2&, const VcsDataset&, const std::string&, uint64_t, uint64_t,
                        uint64_t, uint64_t, bool, VcsMakeDirResponse&);
    static int sAccessInfoGet(const VcsSession&, VPLHttp2&, const VcsDataset&, const std::string&, uint64_t,
                              uint64_t, bool, VcsAccessInfo&);
    static int sS3Get(const VcsAccessInfo&, VPLHttp2&, VPLHttp2_ProgressCb, void*, const std::string&, bool);
    static void sCancel(VPLHttp2& http);
    static int sDeleteDir(const VcsSession&, VPLHttp2&, const VcsDataset&, const std::string&, uint64_t, bool,
                          uint64_t, bool);
    static int sDeleteFile(const VcsSession&, VPLHttp2&, const VcsDataset&, const std::string&, uint64_t, uint64_t,
                           bool);
    static int sPostMetadata(const VcsSession&, VPLHttp2&, const VcsDataset&, const std::string&, uint64_t, bool,
                             uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, const std::string&, uint64_t, bool,
                             const std::string&, bool, VcsFileMetadataResponse&);
    static int sAccessInfoPut(const VcsSession&, VPLHttp2&, const VcsDataset&, bool, VcsAccessInfo&);
    static int sS3Put(const VcsAccessInfo&, VPLHttp2&, VPLHttp2_ProgressCb, void*, const std::string&, bool);
    static int sPostVirtual(const VcsSession&, VPLHttp2&, const VcsDataset&, const std::string&, uint64_t, uint64_t,
                            const VcsAccessInfo&, bool);

    // Marks a call in progress for the length of one operation.
    class Scope {
    public:
        Scope(FakeVcs* f, VPLHttp2& http);
        ~Scope();

    private:
        FakeVcs* f_;
        VPLHttp2* http_;
    };
    // Records the call and answers a scripted failure, a hold, or 0 to go on.
    int enter(Op op, VPLHttp2& http, const Call& call);
    void touch(const std::string& path);  // bumps versions along the path
    uint64_t mkdirs(const std::string& path);
    static std::string parentOf(const std::string& path);
    // With a shared file: read it before looking at the state, write it after changing it
    // (mu_ held).
    void syncIn() const;
    void syncOut() const;

    mutable std::mutex mu_;
    std::condition_variable cv_;
    // The cloud's state (mutable: syncIn reloads it in const readers too).
    mutable std::map<std::string, Node> nodes_;  // "" is the dataset's top folder
    mutable std::map<std::string, std::string> objects_;  // put bodies by address
    mutable uint64_t nextCompId_ = 100;
    mutable uint64_t version_ = 1;
    mutable uint64_t nextObject_ = 1;
    mutable uint64_t repeatedCommits_ = 0;
    std::string shareFile_;
    std::deque<int> failures_[kNumOps];
    bool hold_[kNumOps] = {};
    uint64_t releaseGen_ = 0;
    int held_ = 0;
    std::set<VPLHttp2*> active_;
    std::set<VPLHttp2*> cancelled_;
    std::vector<Call> calls_;
    uint64_t downloadPause_ = 0;
    std::map<std::string, std::deque<std::string>> scriptedListings_;
    std::map<std::string, std::string> replacedDownloads_;
    std::string commitMarker_;
    uint64_t commitPause_ = 0;
    int inFlight_ = 0;
    int maxInFlight_ = 0;
    bool installed_ = false;
};

}  // namespace zqe_test

#endif
