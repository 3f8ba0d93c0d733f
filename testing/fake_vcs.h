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
// A forked child inherits a copy of the state; the engine never writes to the cloud in
// the download modes, so parent and child keep seeing the same tree.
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
    enum Op { kGetCompId, kGetDatasetInfo, kReadFolder, kMakeDir, kAccessInfoGet, kS3Get, kNumOps };

    struct Call {
        Op op;
        std::string path;
        uint64_t compId = 0;
        uint64_t index = 0;
        uint64_t max = 0;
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

    // The files of the tree below `path` ("" for all), relative to it, with contents.
    std::map<std::string, std::string> files(const std::string& path = "") const;
    uint64_t datasetVersion() const;
    // The component id and latest revision of the file at `path`; false when none.
    bool revisionOf(const std::string& path, uint64_t& compId, uint64_t& revision) const;

    // The next `times` calls of `op` answer `code` (after any failures already queued).
    void failNext(Op op, int code, int times = 1);
    // Calls of `op` block until their request is cancelled (answering VPL_ERR_CANCELED)
    // or release() is called.
    void holdCalls(Op op, bool hold);
    void release();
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

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::map<std::string, Node> nodes_;  // "" is the dataset's top folder
    uint64_t nextCompId_ = 100;
    uint64_t version_ = 1;
    std::deque<int> failures_[kNumOps];
    bool hold_[kNumOps] = {};
    uint64_t releaseGen_ = 0;
    int held_ = 0;
    std::set<VPLHttp2*> active_;
    std::set<VPLHttp2*> cancelled_;
    std::vector<Call> calls_;
    uint64_t downloadPause_ = 0;
    int inFlight_ = 0;
    int maxInFlight_ = 0;
    bool installed_ = false;
};

}  // namespace zqe_test

#endif
