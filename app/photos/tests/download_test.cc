// The download engine against fake::HttpsServer on 127.0.0.1 (plain HTTP) and real SQLite
// files: the records and file formats, names and addresses, one operation's answers to
// what a server may send, and the manager's queues, policies, rows and clean-up.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "base/QXPAppLog.h"
#include "cloud/QXCCDICommander.h"
#include "cloud/QXCCDManager.h"
#include "cloud/QXFilePathManager.h"
#include "download_support.h"
#include "foundation/NSUserDefaults.h"
#include "https_server.h"
#include "photos/QDDownloadManager.h"
#include "photos/QDDownloadOperation.h"
#include "photos/QXDownloadItem.h"
#include "reply_gate.h"
#include "sqlite_query.h"
#include "test_support.h"

namespace {

using namespace dltest;
namespace fs = std::filesystem;

TEST(DownloadRecords, FileFormatsCompareTheWholeUpperCasedExtension) {
    struct Case {
        const char* ext;
        bool photo, video, music;
    } cases[] = {
        {"jpg", true, false, false},  {"JpEg", true, false, false}, {"mpo", true, false, false},
        {"bmpf", true, false, false}, {"HEIC", false, false, false}, {"RAW", false, false, false},
        {"JPG2", false, false, false}, {".jpg", false, false, false}, {"jpg ", false, false, false},
        {"", false, false, false},    {"mov", false, true, false},  {"3gp", false, true, false},
        {"MKV", false, false, false}, {"WMV", false, false, false}, {"M2TS", false, false, false},
        {"m4a", false, false, true},  {"FLAC", false, false, false}, {"OGG", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ext);
        EXPECT_EQ(QXFileFormat::isPhotoForFormat(c.ext), c.photo);
        EXPECT_EQ(QXFileFormat::isVideoForFormat(c.ext), c.video);
        EXPECT_EQ(QXFileFormat::isMusicForFormat(c.ext), c.music);
    }
}

TEST(DownloadRecords, ItemProgressStaysWithinBounds) {
    QXDownloadItem item;
    EXPECT_EQ(item.status(), 0);
    for (auto [given, kept] : {std::pair{-5, 0}, {0, 0}, {55, 55}, {100, 100}, {250, 100}}) {
        item.setProgress(given);
        EXPECT_EQ(item.progress(), kept);
    }
    item.setContentSize(int64_t{5} << 32);
    EXPECT_EQ(item.contentSize(), int64_t{5} << 32);
}

// The shared engine's session asks the process's cloud manager at each call; before the
// app made one (no daemon port installed, as in this binary) it answers "no service"
// instead of calling through a null manager.
TEST(DownloadSession, WithoutACloudManagerTheSharedSessionHasNoService) {
    ASSERT_FALSE(QXCCDManager::sharedCCDManager()) << "this test needs a process without a daemon port";
    auto session = QDDownloadSession::fromCCDManager();
    EXPECT_FALSE(session->localHttpPort());
    EXPECT_EQ(session->httpHeaders().count(), 0u);
    EXPECT_FALSE(session->isAutoSyncEnabled());
    EXPECT_FALSE(session->isMediaServerOnline());
    EXPECT_FALSE(session->isCCDSetupComplete());
}

TEST(DownloadNames, NamesFromAddresses) {
    const std::string long255(251, 'n'), long256(252, 'n');
    struct Case {
        std::string url;
        std::string expected;  // empty: a generated name (UUID form) is expected
        std::string extension = "";
    } cases[] = {
        {"http://h/a/photo.jpg", "photo.jpg"},
        {"http://h/any/thing?path=/x/y/photo.jpg", "photo.jpg"},
        {"http://h/p?path=/a/one.jpg&path=/b/two.png", "two.png"},
        {"http://127.0.0.1:9/mm/t/ABC", "t.ABC"},
        {"http://h/a/" + long255 + ".jpg", long255 + ".jpg"},
        {"http://h/a/" + long256 + ".jpg", "", "jpg"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto url = NSURL::URLWithString(c.url);
        ASSERT_TRUE(url);
        std::string name = QDDownloadManager::generateLocalFileNameForURL(*url);
        if (!c.expected.empty()) {
            EXPECT_EQ(name, c.expected);
        } else {
            EXPECT_EQ(name.size(), 36 + 1 + c.extension.size()) << name;
            EXPECT_EQ(name.substr(37), c.extension);
        }
    }
}

TEST(DownloadNames, HostileAddressesGiveOneSafeNameInsideTheFolder) {
    const char* hostile[] = {
        "http://h/a/b?path=../../../escape.jpg",
        "http://h/a/b?path=..",
        "http://h/a/b?path=.",
        "http://h/a/b?path=",
        "http://h/..",
        "http://h/a/%2e%2e",
        "http://h/a/..%2F..%2Fx.jpg",
    };
    for (const char* text : hostile) {
        SCOPED_TRACE(text);
        auto url = NSURL::URLWithString(text);
        ASSERT_TRUE(url);
        std::string name = QDDownloadManager::generateLocalFileNameForURL(*url);
        EXPECT_FALSE(name.empty());
        EXPECT_EQ(name.find('/'), std::string::npos);
        EXPECT_EQ(name.find('\0'), std::string::npos);
        EXPECT_NE(name, ".");
        EXPECT_NE(name, "..");
        EXPECT_NE(name, "_");
        EXPECT_EQ((fs::path("/folder") / name).lexically_normal().parent_path(), fs::path("/folder"));
    }
}

TEST(DownloadConnection, StoredFormsAndTheAddressesAsked) {
    struct Stored {
        const char* url;
        const char* stored;
    } stored[] = {
        {"http://127.0.0.1:4000/mm/x?a=1#f", "/mm/x?a=1#f"},
        {"http://127.0.0.1:5123/mm/x?a=1#f", "/mm/x?a=1#f"},
        {"https://example.com:443/a/b", "https://example.com:443/a/b"},
    };
    for (const auto& c : stored) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(QDDownloadManager::modifyURL(*NSURL::URLWithString(c.url)), c.stored);
    }
    struct Asked {
        const char* text;
        std::optional<int> port;
        std::optional<std::string> url;
    } asked[] = {
        {"/mm/x", 5000, "http://127.0.0.1:5000/mm/x"},
        {"/mm/x", std::nullopt, std::nullopt},
        {"http://127.0.0.1:4000/mm/x?a=1", 5000, "http://127.0.0.1:5000/mm/x?a=1"},
        {"http://127.0.0.1:5000/p", 5000, "http://127.0.0.1:5000/p"},
        {"https://example.com/a", 5000, "https://example.com/a"},
        {"mm/x", 5000, std::nullopt},
    };
    for (const auto& c : asked) {
        SCOPED_TRACE(c.text);
        auto url = QDDownloadConnection::requestURLForText(c.text, c.port);
        ASSERT_EQ(url.has_value(), c.url.has_value());
        if (url) {
            EXPECT_EQ(url->absoluteString(), *c.url);
        }
    }
}

// A sandbox of its own per test, the standard defaults read afresh, a plain-HTTP server.
class DownloadFixture : public ::testing::Test {
protected:
    void SetUp() override {
        NSSandbox_SetHomeDirectory(tmp_.sub("home"));
        NSSandbox_SetTemporaryDirectory(tmp_.sub("tmp"));
        NSUserDefaults::resetStandardUserDefaults();
        ASSERT_TRUE(server_.Start());
        caches_ = QXFilePathManager::getCachesDirectory();
    }
    void TearDown() override {
        manager_.reset();  // cancels what runs and waits until it left
        server_.Stop();
        NSUserDefaults::resetStandardUserDefaults();
        NSSandbox_SetHomeDirectory("");
        NSSandbox_SetTemporaryDirectory("");
    }
    void MakeManager() { manager_ = QDDownloadManager::create(session_.Make()); }
    std::string DbPath() const { return caches_ + "/Download.sqlite"; }

    zqe_test::TempDir tmp_{"downloads"};
    fake::HttpsServer server_{fake::HttpsServer::PlainHttp()};
    TestSession session_;
    std::string caches_;
    std::shared_ptr<QDDownloadManager> manager_;
};

// ---------------------------------------------------------------------------------------
// One operation against what a server may answer.

class DownloadOperationTest : public DownloadFixture {};

TEST_F(DownloadOperationTest, AnswersOfTheServerTable) {
    constexpr int64_t kSparse = int64_t{2684354560};  // 2.5 GiB
    fake::HttpsServer other{fake::HttpsServer::PlainHttp()};
    ASSERT_TRUE(other.Start());
    struct Case {
        std::string name;
        std::string partial;          // bytes in the file before the start
        int64_t sparse = 0;           // or a sparse file of this size
        std::vector<fake::HttpReply> replies;
        std::vector<fake::HttpReply> otherReplies;  // of the second server
        bool sessionOnServerPort = false;
        std::vector<std::optional<std::string>> ranges;  // the Range of each request
        std::vector<std::string> notes;                   // Pre notifications, in order
        long errorCode = 0;
        std::string expected;  // the file at the end (sparse: its last bytes)
        int64_t known = 0;     // the file's total as known when the operation is made
    };
    auto reply = [](int status, std::string body, fake::HttpHeaders headers = {}) {
        fake::HttpReply r;
        r.status = status;
        r.body = std::move(body);
        r.headers = std::move(headers);
        return r;
    };
    const std::string p1000 = fake::PatternBytes(0, 1000), p1500 = fake::PatternBytes(0, 1500);
    // Another version of the file (every byte differs from the first's): what a server
    // has after the photo was turned or edited between two attempts.
    const std::string v1500 = fake::PatternBytes(97, 1500), v600 = fake::PatternBytes(97, 600);
    fake::HttpReply dropped;
    dropped.dropConnection = true;
    fake::HttpReply redirect = reply(302, "", {{"Location", other.Url("/moved.jpg")}});
    std::vector<Case> cases = {
        {"a sparse 2.5 GiB partial file asks its 64-bit range", "", kSparse,
         {reply(206, fake::PatternBytes(kSparse, 10),
                {{"Content-Range", "bytes 2684354560-2684354569/2684354570"}})},
         {}, false, {"bytes=2684354560-"}, {QDNotificationPreProgressUpdate, QDNotificationPreComplete}, 0,
         fake::PatternBytes(kSparse, 10)},
        {"a 200 to a ranged request starts the file again", std::string(300, 'x'), 0, {reply(200, p1000)}, {}, false,
         {"bytes=300-"}, {}, 0, p1000},
        {"a 206 for another start fetches again from 0", p1000.substr(0, 300), 0,
         {reply(206, p1000, {{"Content-Range", "bytes 0-999/1000"}}), reply(200, p1000)}, {}, false,
         {"bytes=300-", std::nullopt}, {}, 0, p1000},
        {"a 416 at the end completes", p1000, 0, {reply(416, "", {{"Content-Range", "bytes */1000"}})}, {}, false,
         {"bytes=1000-"}, {QDNotificationPreProgressUpdate, QDNotificationPreComplete}, 0, p1000},
        {"a 416 for another size fetches again once", p1000, 0,
         {reply(416, "", {{"Content-Range", "bytes */1500"}}), reply(200, p1500)}, {}, false,
         {"bytes=1000-", std::nullopt}, {}, 0, p1500},
        {"a second 416 ends with its error", p1000, 0,
         {reply(416, "", {{"Content-Range", "bytes */1500"}}), reply(416, "", {{"Content-Range", "bytes */1500"}})},
         {}, false, {"bytes=1000-", std::nullopt}, {QDNotificationPreComplete}, 416, ""},
        {"a 206 naming another total than the file's fetches the new file from 0", p1000.substr(0, 300), 0,
         {reply(206, v1500.substr(300), {{"Content-Range", "bytes 300-1499/1500"}}), reply(200, v1500)}, {}, false,
         {"bytes=300-", std::nullopt}, {}, 0, v1500, 1000},
        {"a 206 naming no total for a file of a known total fetches again", p1000.substr(0, 300), 0,
         {reply(206, v1500.substr(300, 700), {{"Content-Range", "bytes 300-999/*"}}), reply(200, v1500)}, {}, false,
         {"bytes=300-", std::nullopt}, {}, 0, v1500, 1000},
        {"a 416 naming the file's size but not its total fetches again", p1000.substr(0, 600), 0,
         {reply(416, "", {{"Content-Range", "bytes */600"}}), reply(200, v600)}, {}, false,
         {"bytes=600-", std::nullopt}, {}, 0, v600, 1000},
        {"a 404 gives only the completion with its error", "", 0, {reply(404, "missing")}, {}, false, {std::nullopt},
         {QDNotificationPreComplete}, 404, ""},
        {"a dropped connection gives the error, then the completion", "", 0, {dropped}, {}, false, {std::nullopt},
         {QDNotificationPreError, QDNotificationPreComplete}, -1, ""},
        {"a 302 to another port carries no session field there", "", 0, {redirect}, {reply(200, p1000)}, true,
         {std::nullopt}, {}, 0, p1000},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t seenBefore = server_.Requests().size(), otherBefore = other.Requests().size();
        // Each reply closes its connection, so every request of a case starts on a fresh one
        // (a request on a reused connection that the server drops is sent again by the
        // loader).
        for (auto& r : c.replies) {
            r.closeConnection = true;
            server_.Enqueue(r);
        }
        for (auto& r : c.otherReplies) {
            r.closeConnection = true;
            other.Enqueue(r);
        }
        session_.port = c.sessionOnServerPort ? server_.port() : 0;
        const std::string path = tmp_.sub("op.bin");
        ::unlink(path.c_str());
        if (c.sparse) {
            ASSERT_TRUE(zqe_test::WriteFile(path, ""));
            ASSERT_EQ(::truncate(path.c_str(), c.sparse), 0);
        } else if (!c.partial.empty()) {
            ASSERT_TRUE(zqe_test::WriteFile(path, c.partial));
        }
        auto op = QDDownloadOperation::initWithURL(*NSURL::URLWithString(server_.Url("/file.jpg")), "obj", path,
                                                   c.known, {}, {}, false, 0, session_.Make());
        EXPECT_EQ(op->rangStart(), c.sparse ? c.sparse : static_cast<int64_t>(c.partial.size()));
        Recorder pre({QDNotificationPreProgressUpdate, QDNotificationPreError, QDNotificationPreComplete}, op.get());
        std::optional<std::optional<NSURL>> completed;
        std::mutex m;
        op->setBlockMethod(nullptr, [&](const std::optional<NSURL>& url) {
            std::lock_guard lock(m);
            completed = url;
        });
        auto queue = NSOperationQueue::create();
        queue->addOperation(op);
        ASSERT_TRUE(pre.WaitFor(QDNotificationPreComplete));
        queue->waitUntilAllOperationsAreFinished();

        auto requests = server_.Requests();
        ASSERT_EQ(requests.size() - seenBefore, c.ranges.size());
        for (size_t i = 0; i < c.ranges.size(); ++i) EXPECT_EQ(requests[seenBefore + i].Header("Range"), c.ranges[i]);
        // Progress postings are checked where the case names them; completion and error
        // order always.
        std::vector<std::string> names;
        for (auto& n : pre.Notes())
            if (!c.notes.empty() && (std::find(c.notes.begin(), c.notes.end(), n.name) != c.notes.end()))
                names.push_back(n.name);
        if (!c.notes.empty()) {
            if (c.notes.front() == QDNotificationPreProgressUpdate) {
                ASSERT_FALSE(names.empty());
                EXPECT_EQ(names.back(), QDNotificationPreComplete);
                EXPECT_EQ(pre.Of(QDNotificationPreError).size(), 0u);
            } else {
                EXPECT_EQ(names, c.notes);
            }
        }
        auto error = op->getError();
        if (c.errorCode == 0) {
            EXPECT_FALSE(error) << error->domain << " " << error->code;
            std::lock_guard lock(m);
            ASSERT_TRUE(completed && *completed);
            EXPECT_EQ((*completed)->absoluteString(), NSURL::fileURLWithPath(path).absoluteString());
        } else {
            ASSERT_TRUE(error);
            if (c.errorCode > 0) {
                EXPECT_EQ(error->code, c.errorCode);
                EXPECT_EQ(error->domain, QDDownloadOperationErrorDomain);
                EXPECT_EQ(error->localizedDescription, "HTTP Error: " + std::to_string(c.errorCode));
            }
            std::lock_guard lock(m);
            ASSERT_TRUE(completed);
            EXPECT_FALSE(*completed);
        }
        if (c.sparse) {
            EXPECT_EQ(FileSize(path), c.sparse + 10);
            EXPECT_EQ(op->getContentSize(), c.sparse + 10);
            auto handle = NSFileHandle::fileHandleForReadingAtPath(path);
            ASSERT_TRUE(handle);
            handle->seekToFileOffset(static_cast<uint64_t>(c.sparse));
            EXPECT_TRUE(handle->readDataToEndOfFile() == c.expected);
        } else if (c.errorCode == 0) {
            EXPECT_TRUE(zqe_test::ReadFile(path) == c.expected) << "size " << FileSize(path);
        }
        if (c.sessionOnServerPort) {
            // The origin got the session's fields; the other port none of them.
            EXPECT_EQ(requests[seenBefore].Header("x-qx-sessionHandle"), "s3cret-handle");
            auto moved = other.Requests();
            ASSERT_EQ(moved.size() - otherBefore, 1u);
            for (auto& [name, value] : moved[otherBefore].headers) {
                std::string lower = name;
                std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
                EXPECT_NE(lower.rfind("x-qx-", 0), 0u) << name;
            }
        } else {
            EXPECT_FALSE(requests[seenBefore].Header("x-qx-sessionHandle")) << "session fields off the current port";
        }
        ::unlink(path.c_str());
    }
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------------------
// The manager: queues, policies, rows and clean-up.

class DownloadManagerTest : public DownloadFixture {
protected:
    std::optional<NSURL> Url(const std::string& path) { return NSURL::URLWithString(server_.Url(path)); }
    // Every request stalls after `after` bytes of a 1000-byte file (or is answered whole
    // once `stall` is off), honouring Range.
    void ServeStalling(uint64_t after) {
        // Loopback addresses are stored without their port and go to the current one.
        session_.port = server_.port();
        stallAfter_ = after;
        server_.SetHandler([this](const fake::HttpRequest& request) {
            auto reply = RangedReply(request, 1000);
            if (stall_.load()) reply.stallAfter = stallAfter_.load();
            return reply;
        });
    }
    // One photo kept offline at `priority`, asked as a batch (as the library asks).
    void KeepOffline(const std::string& id, int priority) {
        QXDownloadRequestItem r;
        r.url = Url("/" + id + ".jpg");
        r.objectId = id;
        r.offline = true;
        r.priority = priority;
        manager_->downloadQXDownloadRequestItems({r});
    }
    static size_t Transferring(const std::shared_ptr<NSOperationQueue>& q) {
        size_t n = 0;
        for (auto& op : q->operations())
            if (auto d = std::dynamic_pointer_cast<QDDownloadOperation>(op); d && d->getDownloadStatus() == 0) ++n;
        return n;
    }
    std::atomic<bool> stall_{true};
    std::atomic<uint64_t> stallAfter_{0};
};

TEST_F(DownloadManagerTest, OneOperationPerIdAndAtMost64AQueue) {
    session_.port = server_.port();
    MakeManager();
    manager_->setSuspended_byPriority(true, QDDownloadPriorityNormal);
    for (int i = 0; i < 64; ++i)
        ASSERT_TRUE(manager_->downloadURL(Url("/f" + std::to_string(i) + ".jpg"), "id" + std::to_string(i), "", false,
                                          0, QDDownloadPriorityNormal, {}, {}))
            << i;
    // Again for a queued id, in the same or another queue: refused.
    EXPECT_FALSE(manager_->downloadURL(Url("/f0.jpg"), "id0", "", false, 0, QDDownloadPriorityNormal, {}, {}));
    EXPECT_FALSE(manager_->downloadURL(Url("/f0.jpg"), "id0", "", false, 0, QDDownloadPriorityHigh, {}, {}));
    EXPECT_FALSE(manager_->downloadURL(Url("/f64.jpg"), "id64", "", false, 0, QDDownloadPriorityNormal, {}, {}));
    EXPECT_EQ(manager_->getOperationQ(QDDownloadPriorityNormal)->operationCount(), 64u);
    auto refused = manager_->getQXDownloadItemByObjectId("id64", QDDownloadPriorityNormal);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status(), QDDownloadStatusWaiting);
    EXPECT_EQ(server_.Requests().size(), 0u);
}

// A second asker of a download already under way (a list's tile asking again for a
// thumbnail its earlier tile is still fetching) joins it: every block-form asker gets the
// one file, the server is asked once. An asker of a cancelled download starts its own.
TEST_F(DownloadManagerTest, ASecondBlockFormAskerJoinsTheDownloadUnderWayAndACancelledOneIsStartedAgain) {
    session_.port = server_.port();
    server_.SetHandler([](const fake::HttpRequest& request) { return RangedReply(request, 1000); });
    MakeManager();
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::pair<std::string, std::optional<NSURL>>> answers;
    auto answer = [&](const std::string& who) {
        return [&, who](const std::optional<NSURL>& file) {
            std::lock_guard lock(mutex);
            answers.emplace_back(who, file);
            cv.notify_all();
        };
    };
    auto waitForAnswers = [&](size_t count) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, kWait, [&] { return answers.size() >= count; });
    };

    // Held in its queue, so that the second asker finds it under way.
    manager_->setSuspended_byPriority(true, QDDownloadPriorityNormal);
    ASSERT_TRUE(manager_->downloadURL(Url("/t.jpg"), "thumb", "thumb.JPG", false, 0, QDDownloadPriorityNormal, {},
                                      nullptr, answer("first")));
    EXPECT_TRUE(manager_->downloadURL(Url("/t.jpg"), "thumb", "thumb.JPG", false, 0, QDDownloadPriorityNormal, {},
                                      nullptr, answer("second")));
    // The notification form still gets no second operation.
    EXPECT_FALSE(manager_->downloadURL(Url("/t.jpg"), "thumb", "thumb.JPG", false, 0, QDDownloadPriorityNormal, {}, {}));
    EXPECT_EQ(manager_->getOperationQ(QDDownloadPriorityNormal)->operationCount(), 1u);
    manager_->setSuspended_byPriority(false, QDDownloadPriorityNormal);
    ASSERT_TRUE(waitForAnswers(2));
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(answers.size(), 2u);
        EXPECT_EQ(answers[0].first, "first");
        EXPECT_EQ(answers[1].first, "second");
        ASSERT_TRUE(answers[0].second && answers[1].second);
        EXPECT_EQ(answers[0].second->path(), answers[1].second->path());
        EXPECT_EQ(FileSize(answers[1].second->path()), 1000);
    }
    EXPECT_EQ(server_.Requests().size(), 1u);

    // A cancelled download is not joined: the next asker's own download answers it.
    manager_->setSuspended_byPriority(true, QDDownloadPriorityNormal);
    ASSERT_TRUE(manager_->downloadURL(Url("/u.jpg"), "other", "other.JPG", false, 0, QDDownloadPriorityNormal, {},
                                      nullptr, answer("cancelled")));
    manager_->cancelAllDownloadsWithPriority(QDDownloadPriorityNormal);
    ASSERT_TRUE(manager_->downloadURL(Url("/u.jpg"), "other", "other.JPG", false, 0, QDDownloadPriorityNormal, {},
                                      nullptr, answer("again")));
    manager_->setSuspended_byPriority(false, QDDownloadPriorityNormal);
    ASSERT_TRUE(waitForAnswers(3));
    ASSERT_TRUE(Eventually([&] { return manager_->getOperationQ(QDDownloadPriorityNormal)->operationCount() == 0; }));
    std::lock_guard lock(mutex);
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[2].first, "again");
    ASSERT_TRUE(answers[2].second);
    EXPECT_EQ(FileSize(answers[2].second->path()), 1000);
}

// The last owner may let go of a manager while it still handles an operation's completion
// on that operation's queue (its destructor waits for the delivery): the handler ends
// quietly and the manager goes, rather than the process ending on that queue. The
// handler is caught in the middle through the session it asks for the loopback port: a
// full ten in one queue makes it look for open rows to start, here the low one.
TEST_F(DownloadManagerTest, AManagerLetGoWhileItHandlesACompletionGoesQuietly) {
    session_.port = server_.port();
    std::mutex mutex;
    std::condition_variable cv;
    bool caught = false;
    std::weak_ptr<QDDownloadManager> weak;
    std::atomic<bool> armed{false};
    auto gate = fake::ReplyGate::Create();  // holds every transfer until the hook is armed
    struct Release {
        std::function<void()> f;
        ~Release() { f(); }
    } releaseOnExit{[&] {
        gate->OpenAll();
        manager_.reset();  // its session's hook sees this test's variables
    }};
    server_.SetHandler([gate](const fake::HttpRequest& request) {
        fake::HttpReply reply = RangedReply(request, 1000);
        if (request.target == "/low.jpg") reply.neverAnswer = true;
        gate->Wait(request.target, kWait);
        return reply;
    });
    auto session = session_.Make();
    session->localHttpPort = [&, lookup = session->localHttpPort] {
        if (armed.exchange(false)) {
            {
                std::lock_guard lock(mutex);
                caught = true;
                cv.notify_all();
            }
            Eventually([&] { return weak.expired(); });
        }
        return lookup();
    };
    manager_ = QDDownloadManager::create(session);
    weak = manager_;
    manager_->setSuspended_byPriority(true, QDDownloadPriorityNormal);
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(manager_->downloadURL(Url("/n" + std::to_string(i) + ".jpg"), "n" + std::to_string(i), "", false, 0,
                                          QDDownloadPriorityNormal, {}, {}));
    ASSERT_TRUE(manager_->downloadURL(Url("/low.jpg"), "low", "", false, 0, QDDownloadPriorityLow, {}, {}));
    ASSERT_TRUE(manager_->downloadURL(Url("/high.jpg"), "high", "", false, 0, QDDownloadPriorityHigh, {}, {}));
    ASSERT_TRUE(server_.WaitForRequests(2, kWait));
    armed = true;
    gate->OpenAll();
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return caught; })) << "the completion was never handled";
    }
    manager_.reset();  // returns once the delivery under way has ended
    EXPECT_TRUE(weak.expired());
}

// A block-form request that is turned away still hears back: without an address, or
// into a queue already holding 64 downloads, its completion gets no file, soon and off the
// asker's thread, while the held downloads go on. Those complete, each with its file,
// once the server lets them through; the turned-away one is answered once.
TEST_F(DownloadManagerTest, ATurnedAwayBlockFormRequestHearsAFailureAndTheHeldOnesStillComplete) {
    session_.port = server_.port();
    // The server holds every transfer until the gate opens.
    auto gate = fake::ReplyGate::Create();
    fake::ReplyGate::OpenAtExit openAtExit{gate};
    server_.SetHandler([gate](const fake::HttpRequest& request) {
        gate->Wait(request.target, kWait);
        return RangedReply(request, 1000);
    });
    MakeManager();

    struct Answer {
        std::optional<NSURL> file;
        std::thread::id thread;
    };
    std::mutex mutex;
    std::condition_variable cv;
    std::map<std::string, std::vector<Answer>> answers;  // guarded by mutex
    auto answer = [&](const std::string& who) {
        return [&, who](const std::optional<NSURL>& file) {
            std::lock_guard lock(mutex);
            answers[who].push_back({file, std::this_thread::get_id()});
            cv.notify_all();
        };
    };
    auto waitForAnswers = [&](size_t count) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, kWait, [&] {
            size_t n = 0;
            for (auto& [who, list] : answers) n += list.size();
            return n >= count;
        });
    };
    auto queue = manager_->getOperationQ(QDDownloadPriorityNormal);

    EXPECT_FALSE(manager_->downloadURL(std::nullopt, "none", "none.JPG", false, 0, QDDownloadPriorityNormal, {},
                                       nullptr, answer("none")));
    for (size_t i = 0; i < QDMaxOperationsPerQueue; ++i) {
        const std::string id = "held" + std::to_string(i);
        ASSERT_TRUE(manager_->downloadURL(Url("/" + id + ".jpg"), id, id + ".JPG", false, 0, QDDownloadPriorityNormal,
                                          {}, nullptr, answer(id)))
            << i;
    }
    ASSERT_TRUE(server_.WaitForRequests(5, kWait)) << "the first five never reached the server";
    ASSERT_EQ(queue->operationCount(), QDMaxOperationsPerQueue);
    EXPECT_FALSE(manager_->downloadURL(Url("/late.jpg"), "late", "late.JPG", false, 0, QDDownloadPriorityNormal, {},
                                       nullptr, answer("late")));
    // Both failures arrive while every held transfer is still held.
    ASSERT_TRUE(waitForAnswers(2)) << "a turned-away request was never answered";
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(answers.size(), 2u) << "a held download answered before the server let it through";
        for (const char* who : {"none", "late"}) {
            SCOPED_TRACE(who);
            ASSERT_EQ(answers[who].size(), 1u);
            EXPECT_FALSE(answers[who][0].file);
            EXPECT_NE(answers[who][0].thread, std::this_thread::get_id());
        }
    }
    EXPECT_EQ(queue->operationCount(), QDMaxOperationsPerQueue);
    EXPECT_FALSE(manager_->getOperationByObjectId_fromQ("late", queue));

    gate->OpenAll();
    ASSERT_TRUE(waitForAnswers(QDMaxOperationsPerQueue + 2)) << "the held downloads did not all complete";
    ASSERT_TRUE(Eventually([&] { return queue->operationCount() == 0; }));
    std::lock_guard lock(mutex);
    for (size_t i = 0; i < QDMaxOperationsPerQueue; ++i) {
        const std::string id = "held" + std::to_string(i);
        SCOPED_TRACE(id);
        ASSERT_EQ(answers[id].size(), 1u);
        ASSERT_TRUE(answers[id][0].file);
        EXPECT_EQ(FileSize(answers[id][0].file->path()), 1000);
    }
    EXPECT_EQ(answers["late"].size(), 1u);
    EXPECT_EQ(answers["none"].size(), 1u);
    EXPECT_EQ(server_.Requests().size(), QDMaxOperationsPerQueue) << "the turned-away one reached the server";
}

TEST_F(DownloadManagerTest, AtMostOneFiveAndOneTransfersAtOnce) {
    ServeStalling(10);
    MakeManager();
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(manager_->downloadURL(Url("/h" + std::to_string(i) + ".jpg"), "h" + std::to_string(i), "", false, 0,
                                          QDDownloadPriorityHigh, {}, {}));
        ASSERT_TRUE(manager_->downloadURL(Url("/l" + std::to_string(i) + ".jpg"), "l" + std::to_string(i), "", false, 0,
                                          QDDownloadPriorityLow, {}, {}));
    }
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(manager_->downloadURL(Url("/n" + std::to_string(i) + ".jpg"), "n" + std::to_string(i), "", false, 0,
                                          QDDownloadPriorityNormal, {}, {}));
    ASSERT_TRUE(server_.WaitForRequests(7, kWait));
    ASSERT_TRUE(Eventually([&] {
        return Transferring(manager_->getOperationQ(4)) == 1 && Transferring(manager_->getOperationQ(0)) == 5 &&
               Transferring(manager_->getOperationQ(-4)) == 1;
    }));
    EXPECT_EQ(server_.Requests().size(), 7u);
    EXPECT_EQ(manager_->getOperationQ(0)->operationCount(), 8u);
}

TEST_F(DownloadManagerTest, APausedTransferResumesWithARangeAndEndsByteExact) {
    ServeStalling(400);
    MakeManager();
    Recorder on({QDNotificationOnComplete});
    ASSERT_TRUE(manager_->downloadURL(Url("/mm/v.mov"), "v", "", false, 1000, QDDownloadPriorityNormal, {}, {}));
    const std::string path = caches_ + "/cache/v.mov";
    ASSERT_TRUE(Eventually([&] { return FileSize(path) == 400; }));
    manager_->setSuspended_byPriority(true, QDDownloadPriorityNormal);
    EXPECT_EQ(manager_->getStatusByObjectId("v", 0), QDDownloadStatusPaused);
    EXPECT_EQ(manager_->getStatusByObjectId_fromQ("v", manager_->getOperationQ(0)), QDDownloadStatusPaused);
    stall_ = false;
    manager_->setSuspended_byPriority(false, QDDownloadPriorityNormal);
    ASSERT_TRUE(on.WaitFor(QDNotificationOnComplete, "v"));
    auto requests = server_.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_FALSE(requests[0].Header("Range"));
    EXPECT_EQ(requests[1].Header("Range"), "bytes=400-");
    EXPECT_EQ(on.Of(QDNotificationOnComplete, "v")[0].errorCode, 0);
    EXPECT_TRUE(zqe_test::ReadFile(path) == fake::PatternBytes(0, 1000));
    EXPECT_EQ(manager_->getStatusByObjectId("v", 0), QDDownloadStatusDone);
    auto rows = ReadRows(DbPath());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].status, 1);
    EXPECT_EQ(rows[0].contentSize, 1000);
    EXPECT_EQ(rows[0].fileName, "v.mov");
}

// A file that changes on the server at its size during a pause: the resume names the
// validator of the answer it began with, and the server (as RFC 9110 13.1.5 has it) sends
// the new file whole instead of the rest of the old one.
TEST_F(DownloadManagerTest, AResumeNamesTheValidatorItBeganWithAndAChangedFileComesWhole) {
    session_.port = server_.port();
    std::mutex m;
    int version = 1;
    auto content = [](int v) { return fake::PatternBytes(static_cast<uint64_t>(v) * 97, 1000); };
    auto etag = [](int v) { return "\"v" + std::to_string(v) + "\""; };
    server_.SetHandler([&](const fake::HttpRequest& request) {
        std::lock_guard lock(m);
        const std::string body = content(version);
        fake::HttpReply reply;
        auto range = request.Header("Range");
        auto ifRange = request.Header("If-Range");
        if (range && (!ifRange || *ifRange == etag(version))) {
            const size_t from = std::stoul(range->substr(6));
            reply.status = 206;
            reply.headers = {{"Content-Range", "bytes " + std::to_string(from) + "-999/1000"}};
            reply.body = body.substr(from);
        } else {
            reply.body = body;
            if (version == 1) reply.stallAfter = 400;
        }
        reply.headers.push_back({"ETag", etag(version)});
        return reply;
    });
    MakeManager();
    Recorder on({QDNotificationOnComplete});
    ASSERT_TRUE(manager_->downloadURL(Url("/mm/p.jpg"), "p", "", true, 0, QDDownloadPriorityNormal, {}, {}));
    const std::string path = caches_ + "/offline/p.jpg";
    ASSERT_TRUE(Eventually([&] { return FileSize(path) == 400; }));
    manager_->setSuspended_byPriority(true, QDDownloadPriorityNormal);
    {
        std::lock_guard lock(m);
        version = 2;  // turned on the PC meanwhile: the same size, other bytes
    }
    manager_->setSuspended_byPriority(false, QDDownloadPriorityNormal);
    ASSERT_TRUE(on.WaitFor(QDNotificationOnComplete, "p"));
    EXPECT_EQ(on.Of(QDNotificationOnComplete, "p")[0].errorCode, 0);
    auto requests = server_.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].Header("Range"), "bytes=400-");
    EXPECT_EQ(requests[1].Header("If-Range"), etag(1));
    EXPECT_TRUE(zqe_test::ReadFile(path) == content(2)) << "size " << FileSize(path);
}

TEST_F(DownloadManagerTest, PowerModeOneCancelsOnlyTheLowQueueByItsPolicy) {
    ServeStalling(10);
    for (int lowPolicy : {0, 1, 2, 3, 7}) {
        SCOPED_TRACE("low policy " + std::to_string(lowPolicy));
        MakeManager();
        manager_->setDownloadPriorityQueue(QDDownloadPriorityHigh, 1);
        manager_->setDownloadPriorityQueue(QDDownloadPriorityNormal, 3);
        manager_->setDownloadPriorityQueue(QDDownloadPriorityLow, lowPolicy);
        const size_t before = server_.Requests().size();
        ASSERT_TRUE(manager_->downloadURL(Url("/h.jpg"), "h", "", false, 0, 4, {}, {}));
        ASSERT_TRUE(manager_->downloadURL(Url("/n.jpg"), "n", "", false, 0, 0, {}, {}));
        ASSERT_TRUE(manager_->downloadURL(Url("/l.jpg"), "l", "", false, 0, -4, {}, {}));
        ASSERT_TRUE(server_.WaitForRequests(before + 3, kWait));
        NSNotificationCenter::defaultCenter().postNotificationName_object_userInfo(QXNotificationPowerModeChange,
                                                                                   nullptr, {{"powerMode", 1}});
        const bool cancelsLow = lowPolicy != 1 && lowPolicy != 3;
        auto high = manager_->getOperationByObjectId_fromQ("h", manager_->getOperationQ(4));
        auto normal = manager_->getOperationByObjectId_fromQ("n", manager_->getOperationQ(0));
        ASSERT_TRUE(high && normal);
        EXPECT_FALSE(high->isCancelled());
        EXPECT_FALSE(normal->isCancelled());
        if (cancelsLow) {
            EXPECT_TRUE(Eventually([&] { return manager_->getOperationQ(-4)->operationCount() == 0; }));
            // Without clean-up: the low row and record stay for a later resume.
            auto rows = ReadRows(DbPath());
            ASSERT_EQ(rows.size(), 1u);
            EXPECT_EQ(rows[0].objectId, "l");
            EXPECT_TRUE(manager_->getQXDownloadItemByObjectId("l", -4));
        } else {
            auto low = manager_->getOperationByObjectId_fromQ("l", manager_->getOperationQ(-4));
            ASSERT_TRUE(low);
            EXPECT_FALSE(low->isCancelled());
        }
        manager_.reset();
        ASSERT_TRUE(zqe_test::RemoveTree(caches_ + "/cache"));
        ::unlink(DbPath().c_str());
    }
}

TEST_F(DownloadManagerTest, PowerModeTwoResumesTheQueuesTheirPoliciesLet) {
    ServeStalling(10);
    struct Case {
        bool mediaOnline, autoSync, setupComplete;
        bool normal, low;  // queued again
    } cases[] = {
        {true, true, true, true, true},
        {false, true, true, true, false},
        {true, false, true, true, false},
        {true, true, false, false, false},  // before the cloud set-up: nothing
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "online " << c.mediaOnline << " sync " << c.autoSync << " setup "
                                        << c.setupComplete);
        MakeManager();
        manager_->setDownloadPriorityQueue(4, 1);
        manager_->setDownloadPriorityQueue(0, 3);
        manager_->setDownloadPriorityQueue(-4, 2);
        // One batch of all three priorities: each gets its row (status 3).
        for (int p : {4, 0, -4}) manager_->setSuspended_byPriority(true, p);
        std::vector<QXDownloadRequestItem> batch;
        for (auto [id, p] : {std::pair{"h", 4}, {"n", 0}, {"l", -4}}) {
            QXDownloadRequestItem item;
            item.url = Url(std::string("/") + id + ".jpg");
            item.objectId = id;
            item.priority = p;
            batch.push_back(item);
        }
        manager_->downloadQXDownloadRequestItems(batch);
        ASSERT_EQ(ReadRows(DbPath()).size(), 3u);
        for (int p : {4, 0, -4}) {
            EXPECT_GT(manager_->getQXDownloadItemByObjectId(p == 4 ? "h" : p == 0 ? "n" : "l", p)->primaryKey(), 0);
            manager_->cancelAllDownloadsWithoutClean(p);
            manager_->setSuspended_byPriority(false, p);
        }
        ASSERT_TRUE(Eventually([&] {
            for (int p : {4, 0, -4})
                if (manager_->getOperationQ(p)->operationCount() != 0) return false;
            return true;
        }));
        session_.mediaOnline = c.mediaOnline;
        session_.autoSync = c.autoSync;
        session_.setupComplete = c.setupComplete;
        NSNotificationCenter::defaultCenter().postNotificationName_object_userInfo(QXNotificationPowerModeChange,
                                                                                   nullptr, {{"powerMode", 2}});
        EXPECT_FALSE(manager_->getOperationByObjectId_fromQ("h", manager_->getOperationQ(4)));
        EXPECT_EQ(manager_->getOperationByObjectId_fromQ("n", manager_->getOperationQ(0)) != nullptr, c.normal);
        EXPECT_EQ(manager_->getOperationByObjectId_fromQ("l", manager_->getOperationQ(-4)) != nullptr, c.low);
        manager_.reset();
        session_.mediaOnline = session_.autoSync = session_.setupComplete = true;
        ASSERT_TRUE(zqe_test::RemoveTree(caches_ + "/cache"));
        ::unlink(DbPath().c_str());
    }
}

TEST_F(DownloadManagerTest, ACompletedDownloadUpdatesTheRowOfItsIdAndPriority) {
    ServeStalling(0);
    stall_ = false;
    MakeManager();
    Recorder on({QDNotificationOnComplete});
    QXDownloadRequestItem item;
    item.url = Url("/b.jpg");
    item.objectId = "b";
    item.priority = QDDownloadPriorityHigh;
    manager_->downloadQXDownloadRequestItems({item});
    ASSERT_TRUE(manager_->downloadURL(Url("/a.jpg"), "a", "", false, 0, QDDownloadPriorityNormal, {}, {}));
    ASSERT_TRUE(on.WaitFor(QDNotificationOnComplete, "b"));
    ASSERT_TRUE(on.WaitFor(QDNotificationOnComplete, "a"));
    auto rows = ReadRows(DbPath());
    ASSERT_EQ(rows.size(), 2u);
    std::map<std::string, Row> byId;
    for (auto& r : rows) byId[r.objectId] = r;
    EXPECT_EQ(byId["b"].status, 1);
    EXPECT_EQ(byId["b"].contentSize, 1000);
    EXPECT_EQ(byId["b"].priority, 4);
    EXPECT_EQ(byId["a"].status, 1);
    // A restart reads both as complete; their files are there.
    manager_.reset();
    MakeManager();
    EXPECT_TRUE(manager_->isFileDownloadedByObjectId("a"));
    EXPECT_TRUE(manager_->isFileDownloadedByObjectId("b"));
}

// An unfinished kept download whose folder went between runs (the system may empty an
// application's caches): the next run makes the folder again and the download ends whole,
// instead of dropping every byte it receives for want of a file to write them to.
TEST_F(DownloadManagerTest, AnUnfinishedDownloadWhoseFolderWentEndsWholeInTheNextRun) {
    ServeStalling(400);
    MakeManager();
    ASSERT_TRUE(manager_->downloadURL(Url("/p.jpg"), "p", "", true, 0, QDDownloadPriorityLow, {}, {}));
    const std::string folder = caches_ + "/offline";
    ASSERT_TRUE(Eventually([&] { return FileSize(folder + "/p.jpg") == 400; }));
    manager_->setSuspended_byPriority(true, QDDownloadPriorityLow);
    manager_.reset();
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    ASSERT_FALSE(std::filesystem::exists(folder));
    stall_ = false;
    MakeManager();
    Recorder on({QDNotificationOnComplete});
    ASSERT_TRUE(manager_->downloadURL(Url("/p.jpg"), "p", "", true, 0, QDDownloadPriorityLow, {}, {}));
    ASSERT_TRUE(on.WaitFor(QDNotificationOnComplete, "p"));
    EXPECT_EQ(on.Of(QDNotificationOnComplete, "p")[0].errorCode, 0);
    EXPECT_TRUE(zqe_test::ReadFile(folder + "/p.jpg") == fake::PatternBytes(0, 1000)) << FileSize(folder + "/p.jpg");
}

TEST_F(DownloadManagerTest, FileNamesFromOutsideStayInsideTheirFolder) {
    ServeStalling(0);
    stall_ = false;
    MakeManager();
    Recorder on({QDNotificationOnComplete});
    struct Case {
        std::string id, fileName, path;
        bool offline;
    } cases[] = {
        {"c1", "../../evil.jpg", "/a.jpg", false},
        {"c2", "..", "/b.jpg", true},
        {"c3", "", "/x?path=../../../escape.jpg", false},
        {"c4", std::string("nul\0part.jpg", 12), "/c.jpg", false},
        {"c5", "/", "/d.jpg", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        ASSERT_TRUE(manager_->downloadURL(Url(c.path), c.id, c.fileName, c.offline, 0, QDDownloadPriorityNormal, {}, {}));
        ASSERT_TRUE(on.WaitFor(QDNotificationOnComplete, c.id));
        auto note = on.Of(QDNotificationOnComplete, c.id)[0];
        EXPECT_EQ(note.errorCode, 0);
        auto file = NSURL::URLWithString(note.filePath);
        ASSERT_TRUE(file);
        fs::path where = fs::path(file->path()).lexically_normal();
        EXPECT_EQ(where.parent_path(), fs::path(c.offline ? manager_->offlinePath() : manager_->cachePath()));
        EXPECT_NE(where.filename(), "_");
        EXPECT_TRUE(zqe_test::ReadFile(where.string()) == fake::PatternBytes(0, 1000));
    }
    for (const char* stray : {"evil.jpg", "escape.jpg"}) {
        EXPECT_FALSE(fs::exists(caches_ + "/" + stray));
        EXPECT_FALSE(fs::exists(fs::path(caches_).parent_path() / stray));
    }
}

TEST_F(DownloadManagerTest, RowsReadBackAndDeletesUnlinkOnlyTheFile) {
    session_.port = server_.port();
    // Rows planted in the file as an earlier run left them.
    ASSERT_TRUE(fs::create_directories(caches_ + "/cache/folder.jpg"));
    ASSERT_TRUE(zqe_test::WriteFile(caches_ + "/cache/folder.jpg/keep.txt", "k"));
    ASSERT_TRUE(fs::create_directories(caches_ + "/offline"));
    ASSERT_TRUE(zqe_test::WriteFile(caches_ + "/cache/short.jpg", std::string(99, 's')));
    ASSERT_TRUE(zqe_test::WriteFile(caches_ + "/cache/whole.jpg", std::string(100, 'w')));
    ASSERT_TRUE(zqe_test::WriteFile(caches_ + "/offline/a.jpg", "a"));
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(DbPath().c_str(), &db), SQLITE_OK);
        const char* sql =
            "CREATE TABLE ZDOWNLOAD (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, ZCONTENTSIZE INTEGER, "
            "ZOFFLINE INTEGER, ZPRIORITY INTEGER, ZSTATUS INTEGER, ZFILEPATH VARCHAR, ZOBJECTID VARCHAR, ZURL VARCHAR);"
            "INSERT INTO ZDOWNLOAD (ZOBJECTID, ZSTATUS, ZURL, ZOFFLINE, ZFILEPATH, ZPRIORITY, ZCONTENTSIZE) VALUES "
            "('short', 1, '/mm/s', 0, 'short.jpg', 0, 100), ('whole', 1, '/mm/w', 0, 'whole.jpg', 0, 100),"
            "('off', 1, '/mm/a', 1, 'a.jpg', 4, 1), ('dir', 1, '/mm/d', 0, 'folder.jpg', -4, 0),"
            "('climb', 3, '/mm/c', 0, '../Download.sqlite', -4, 0);";
        ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    MakeManager();
    EXPECT_EQ(manager_->getStatusByObjectId("short", 0), QDDownloadStatusUnknown);
    EXPECT_EQ(manager_->getStatusByObjectId("whole", 0), QDDownloadStatusDone);
    auto off = manager_->getQXDownloadItemByObjectId("off", 4);
    ASSERT_TRUE(off);
    EXPECT_EQ(off->filePath(), caches_ + "/offline/a.jpg");
    EXPECT_EQ(manager_->getActiveCountWithPriority(0), 1u);
    // A stored name is one name inside its folder: deleting it touches nothing above.
    auto climb = manager_->getQXDownloadItemByObjectId("climb", -4);
    ASSERT_TRUE(climb);
    EXPECT_EQ(fs::path(climb->filePath()).parent_path(), fs::path(caches_ + "/cache"));
    manager_->deleteFileByObjectIds({"dir", "climb", "nothing"});
    EXPECT_TRUE(fs::exists(caches_ + "/cache/folder.jpg/keep.txt"));
    EXPECT_TRUE(fs::exists(DbPath()));
    EXPECT_FALSE(manager_->getQXDownloadItemByObjectID("dir"));
    EXPECT_EQ(ReadRows(DbPath()).size(), 3u);
}

// A deletion the store refused leaves a mark of its row for the next start. The row's key
// is used again once the row is gone, so a mark whose row another statement deleted meanwhile
// must not take the new row that holds its key now; a mark an earlier run left empty still
// removes the row of its key.
TEST_F(DownloadManagerTest, AMarkOfARefusedDeletionRemovesOnlyItsOwnRowAtTheNextStart) {
    session_.port = server_.port();
    auto exec = [&](const std::string& sql) {
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open_v2(DbPath().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        sqlite3_busy_timeout(db, 10000);
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
        sqlite3_close(db);
    };
    // The key of the row of `id` (a plain word), 0 without one.
    auto keyOf = [&](const std::string& id) {
        const int64_t key = zqe_test::QueryInt(DbPath(), "SELECT Z_PK FROM ZDOWNLOAD WHERE ZOBJECTID = '" + id + "'");
        return key > 0 ? key : 0;
    };
    auto marks = [&] {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(caches_))
            if (entry.path().filename().string().find(".deleted-") != std::string::npos)
                found.push_back(entry.path().filename().string());
        return found;
    };
    const std::string insertNew =
        "INSERT INTO ZDOWNLOAD (ZOBJECTID, ZSTATUS, ZURL, ZOFFLINE, ZFILEPATH, ZPRIORITY, ZCONTENTSIZE) "
        "VALUES ('new', 1, '/mm/n', 1, 'new.jpg', 4, 1)";

    // Kept offline (its row written), held in its paused queue.
    MakeManager();
    manager_->setSuspended_byPriority(true, QDDownloadPriorityLow);
    KeepOffline("old", QDDownloadPriorityLow);
    const int64_t key = keyOf("old");
    ASSERT_GT(key, 0);
    {
        // Another connection holds the write lock: the store refuses the deletion (after
        // its wait for the lock) and marks the row instead.
        sqlite3* holder = nullptr;
        ASSERT_EQ(sqlite3_open_v2(DbPath().c_str(), &holder, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
        manager_->deleteFileByObjectIds({"old"});
        sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(holder);
    }
    ASSERT_FALSE(manager_->getQXDownloadItemByObjectID("old")) << "a refused deletion counts as done";
    manager_.reset();  // stopped before any chance to write again
    ASSERT_EQ(keyOf("old"), key) << "the deletion was not refused";
    ASSERT_EQ(marks(), std::vector<std::string>{"Download.deleted-" + std::to_string(key)});

    // Another statement deletes the marked row; the next row written takes its key.
    exec("DELETE FROM ZDOWNLOAD WHERE Z_PK = " + std::to_string(key));
    exec(insertNew);
    ASSERT_EQ(keyOf("new"), key);

    MakeManager();
    EXPECT_TRUE(manager_->getQXDownloadItemByObjectID("new")) << "the new row was taken by the old mark";
    EXPECT_EQ(keyOf("new"), key);
    EXPECT_TRUE(marks().empty()) << "a mark matching no row stays";
    manager_.reset();

    // An empty mark, as earlier runs left them, names the key alone: its row goes.
    ASSERT_TRUE(zqe_test::WriteFile(caches_ + "/Download.deleted-" + std::to_string(key), ""));
    MakeManager();
    EXPECT_FALSE(manager_->getQXDownloadItemByObjectID("new"));
    EXPECT_EQ(keyOf("new"), 0);
    EXPECT_TRUE(marks().empty());
}

TEST_F(DownloadManagerTest, CleanAllDataLeavesNoRowsNoFoldersAndEmptyRegistries) {
    ServeStalling(10);
    stall_ = false;
    MakeManager();
    Recorder on({QDNotificationOnComplete});
    ASSERT_TRUE(manager_->downloadURL(Url("/a.jpg"), "a", "", false, 0, 0, {}, {}));
    ASSERT_TRUE(manager_->downloadURL(Url("/b.jpg"), "b", "", true, 0, 4, {}, {}));
    ASSERT_TRUE(manager_->downloadURL(Url("/c.jpg"), "c", "", false, 0, -4, {}, {}));
    for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(on.WaitFor(QDNotificationOnComplete, id));
    stall_ = true;
    ASSERT_TRUE(manager_->downloadURL(Url("/d.jpg"), "d", "", false, 0, -4, {}, {}));  // still running
    ASSERT_TRUE(Eventually([&] { return Transferring(manager_->getOperationQ(-4)) == 1; }));
    ASSERT_EQ(ReadRows(DbPath()).size(), 4u);
    manager_->cleanAllData();
    EXPECT_EQ(ReadRows(DbPath()).size(), 0u);
    EXPECT_FALSE(fs::exists(manager_->cachePath()));
    EXPECT_FALSE(fs::exists(manager_->offlinePath()));
    for (int p : {4, 0, -4}) EXPECT_TRUE(manager_->getQXDownloadItemsDictionaryByPriority(p).empty()) << p;
    EXPECT_TRUE(Eventually([&] { return manager_->getOperationQ(-4)->operationCount() == 0; }));
}

// Signing out while downloads run: transfers in flight in every queue and a kept one paused
// (the queue screen's Pause all). Nothing of the old account's downloads goes on or comes
// back: no completion, no file, no row, while the next account's download runs and lands.
TEST_F(DownloadManagerTest, SigningOutWhileDownloadsRunLeavesNothingOfThemGoingOrComingBack) {
    ServeStalling(300);
    MakeManager();
    std::vector<QXDownloadRequestItem> kept;
    for (const char* id : {"old-k1", "old-k2", "old-k3"}) {
        QXDownloadRequestItem r;
        r.url = Url(std::string("/") + id + ".jpg");
        r.objectId = id;
        r.offline = true;
        r.priority = QDDownloadPriorityLow;
        kept.push_back(r);
    }
    Recorder before({QDNotificationOnProgressUpdate});
    manager_->downloadQXDownloadRequestItems(kept);
    ASSERT_TRUE(manager_->downloadURL(Url("/old-n1.jpg"), "old-n1", "", false, 0, QDDownloadPriorityNormal, {}, {}));
    ASSERT_TRUE(manager_->downloadURL(Url("/old-n2.jpg"), "old-n2", "", false, 0, QDDownloadPriorityNormal, {}, {}));
    ASSERT_TRUE(manager_->downloadURL(Url("/old-h1.jpg"), "old-h1", "", true, 0, QDDownloadPriorityHigh, {}, {}));
    // Each transfer has told its total and its first bytes, and waits for more.
    for (const char* id : {"old-k1", "old-n1", "old-n2", "old-h1"})
        ASSERT_TRUE(before.WaitFor(QDNotificationOnProgressUpdate, id, 2)) << id;
    ASSERT_TRUE(Eventually([&] {
        return Transferring(manager_->getOperationQ(QDDownloadPriorityLow)) == 1 &&
               Transferring(manager_->getOperationQ(QDDownloadPriorityNormal)) == 2 &&
               Transferring(manager_->getOperationQ(QDDownloadPriorityHigh)) == 1;
    }));
    manager_->setSuspended_byPriority(true, QDDownloadPriorityLow);  // Pause all

    Recorder on({QDNotificationOnComplete, QDNotificationOnProgressUpdate});
    manager_->cleanAllData();
    stall_ = false;  // the server would now send every old file whole

    // The next account keeps a photo: it comes, and the old ones stay gone.
    ASSERT_TRUE(manager_->downloadURL(Url("/new.jpg"), "new", "", true, 0, QDDownloadPriorityLow, {}, {}));
    ASSERT_TRUE(on.WaitFor(QDNotificationOnComplete, "new"));
    EXPECT_EQ(on.Of(QDNotificationOnComplete, "new")[0].errorCode, 0);
    ASSERT_TRUE(Eventually([&] {
        for (int p : {QDDownloadPriorityLow, QDDownloadPriorityNormal, QDDownloadPriorityHigh})
            if (manager_->getOperationQ(p)->operationCount() != 0) return false;
        return true;
    })) << "an old download is still in a queue";
    for (const auto& note : on.Notes()) EXPECT_EQ(note.objectId, "new") << note.name << " of " << note.objectId;
    auto rows = ReadRows(DbPath());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].objectId, "new");
    for (const std::string& folder : {manager_->offlinePath(), manager_->cachePath()}) {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(folder, ec))
            EXPECT_EQ(e.path().filename().string(), "new.jpg") << folder;
    }
    for (int p : {QDDownloadPriorityNormal, QDDownloadPriorityHigh})
        EXPECT_TRUE(manager_->getQXDownloadItemsDictionaryByPriority(p).empty()) << p;
}

// A resume passes over a row whose download is already under way (asked again meanwhile)
// and queues the rows after it at once, rather than leaving them to a later resume.
TEST_F(DownloadManagerTest, AResumeQueuesTheRowsAfterOneAlreadyUnderWay) {
    session_.port = server_.port();
    std::atomic<bool> fail{true};
    server_.SetHandler([&](const fake::HttpRequest& request) {
        return fail.load() ? fake::HttpReply::Text(404, "gone") : RangedReply(request, 1000);
    });
    MakeManager();
    const std::vector<std::string> ids = {"r0", "r1", "r2"};
    Recorder on({QDNotificationOnComplete});
    for (const auto& id : ids)
        ASSERT_TRUE(manager_->downloadURL(Url("/" + id + ".jpg"), id, "", true, 0, QDDownloadPriorityLow, {}, {}));
    for (const auto& id : ids) ASSERT_TRUE(on.WaitFor(QDNotificationOnComplete, id)) << id;
    auto low = manager_->getOperationQ(QDDownloadPriorityLow);
    ASSERT_TRUE(Eventually([&] { return low->operationCount() == 0; }));
    for (const auto& row : ReadRows(DbPath())) ASSERT_EQ(row.status, QDDownloadStatusFailed) << row.objectId;

    // The first row's photo is asked for again, and waits in the held queue.
    fail = false;
    manager_->setSuspended_byPriority(true, QDDownloadPriorityLow);
    ASSERT_TRUE(manager_->downloadURL(Url("/r0.jpg"), "r0", "", true, 0, QDDownloadPriorityLow, {}, {}));
    manager_->resumeDownload();
    for (const auto& id : ids) EXPECT_TRUE(manager_->getOperationByObjectId_fromQ(id, low)) << id << " is not queued";
    EXPECT_EQ(low->operationCount(), ids.size());
    manager_->setSuspended_byPriority(false, QDDownloadPriorityLow);
    for (const auto& id : ids) ASSERT_TRUE(on.WaitFor(QDNotificationOnComplete, id, 2)) << id;
    for (const auto& id : ids) EXPECT_TRUE(manager_->isFileDownloadedByObjectId(id)) << id;
}

// A cancel that meets a transfer ending at that very moment: the cancelled photo is left
// with no row, record or file and is never told complete. (Another connection holds the
// store's write lock, so the cancel waits inside its deletion while the transfer ends.)
TEST_F(DownloadManagerTest, ACancelMeetingATransferThatEndsThenLeavesNothingKept) {
    session_.port = server_.port();
    auto gate = fake::ReplyGate::Create();  // holds each transfer until the test ends it
    fake::ReplyGate::OpenAtExit openAtExit{gate};
    server_.SetHandler([gate](const fake::HttpRequest& request) {
        gate->Wait(request.target, kWait);
        return RangedReply(request, 1000);
    });
    Recorder pre({QDNotificationPreComplete});  // before the manager's own: heard first
    MakeManager();
    Recorder on({QDNotificationOnComplete});
    int n = 0;
    for (int priority : {QDDownloadPriorityHigh, QDDownloadPriorityLow}) {
        SCOPED_TRACE(priority);
        const std::string id = "c" + std::to_string(n++), target = "/" + id + ".jpg";
        KeepOffline(id, priority);
        ASSERT_TRUE(gate->WaitAsked(target, kWait));
        auto op = manager_->getOperationByObjectId_fromQ(id, manager_->getOperationQ(priority));
        ASSERT_TRUE(op);

        sqlite3* other = nullptr;
        ASSERT_EQ(sqlite3_open_v2(DbPath().c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
        std::thread cancel([&] { manager_->cancelDownloadForObjectIds({id}); });
        EXPECT_TRUE(Eventually([&] { return !manager_->getQXDownloadItemByObjectID(id); }));
        gate->Open(target);  // the transfer ends now
        // It has ended: told complete to the engine, or ended as cancelled.
        EXPECT_TRUE(Eventually([&] { return !pre.Of(QDNotificationPreComplete, id).empty() || op->isFinished(); }));
        EXPECT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);  // it wrote nothing
        sqlite3_close(other);
        cancel.join();
        ASSERT_TRUE(Eventually([&] { return op->isFinished(); }));

        for (const auto& row : ReadRows(DbPath()))
            EXPECT_NE(row.objectId, id) << "a row of the cancelled photo, status " << row.status;
        EXPECT_FALSE(manager_->getQXDownloadItemByObjectID(id));
        EXPECT_FALSE(manager_->isFileDownloadedByObjectId(id));
        for (const auto& note : on.Of(QDNotificationOnComplete, id))
            EXPECT_NE(note.errorCode, 0) << "the cancelled photo was told complete";
    }
}

// A transfer that ended just before a cancel reached it: its operation has passed its last
// check and announced its end, and the cancel deletes the download before the engine
// records that end. Whichever the cancel (of ids, or of the whole low queue), the
// cancelled photo keeps no row, record or file and is never told complete. (An observer
// heard before the engine's own holds the end until the cancel has returned.)
TEST_F(DownloadManagerTest, AnEndAnnouncedBeforeACancelRecordsNothingOnceTheCancelDeletedTheDownload) {
    session_.port = server_.port();
    server_.SetHandler([](const fake::HttpRequest& request) { return RangedReply(request, 1000); });
    NotificationHold hold(QDNotificationPreComplete);
    MakeManager();
    Recorder on({QDNotificationOnComplete});
    struct Case {
        const char* name;
        int priority;
        std::function<void(QDDownloadManager&, const std::string&)> cancel;
    } cases[] = {
        {"ids, high", QDDownloadPriorityHigh,
         [](QDDownloadManager& m, const std::string& id) { m.cancelDownloadForObjectIds({id}); }},
        {"ids, low", QDDownloadPriorityLow,
         [](QDDownloadManager& m, const std::string& id) { m.cancelDownloadForObjectIds({id}); }},
        {"the low queue", QDDownloadPriorityLow,
         [](QDDownloadManager& m, const std::string&) { m.cancelAllDownloadsWithPriority(QDDownloadPriorityLow); }},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "e" + std::to_string(n++);
        hold.Hold(id);
        KeepOffline(id, c.priority);
        auto op = manager_->getOperationByObjectId_fromQ(id, manager_->getOperationQ(c.priority));
        ASSERT_TRUE(op);
        const std::string file = manager_->getQXDownloadItemByObjectID(id)->filePath();
        ASSERT_TRUE(hold.WaitUntilHeld());
        c.cancel(*manager_, id);
        hold.Release();
        ASSERT_TRUE(Eventually([&] { return op->isFinished(); }));

        for (const auto& row : ReadRows(DbPath()))
            EXPECT_NE(row.objectId, id) << "a row of the cancelled photo, status " << row.status;
        EXPECT_FALSE(manager_->getQXDownloadItemByObjectID(id));
        EXPECT_FALSE(std::filesystem::exists(file)) << file;
        for (const auto& note : on.Of(QDNotificationOnComplete, id))
            EXPECT_NE(note.errorCode, 0) << "the cancelled photo was told complete";
    }
}

// A resume reads its rows, then queues them one by one; a cancel, a stop of the low queue
// or a kept copy's removal may take a download between the two. Whichever it is, the
// dropped download is not queued after it: no operation, and no file that no row names.
// (The resume is held at its first queueing, in the session's port lookup, while the drop
// runs whole.)
TEST_F(DownloadManagerTest, AResumeThatReadItsRowsBeforeADropQueuesNoneOfTheDroppedDownloads) {
    session_.port = server_.port();
    std::atomic<bool> fail{true};
    server_.SetHandler([&](const fake::HttpRequest& request) {
        return fail.load() ? fake::HttpReply::Text(404, "gone") : RangedReply(request, 1000);
    });
    struct Hold {
        std::mutex mutex;
        std::condition_variable cv;
        bool armed = false, held = false, released = false;  // guarded by mutex
    };
    auto hold = std::make_shared<Hold>();
    auto session = session_.Make();
    session->localHttpPort = [hold, port = session->localHttpPort]() {
        {
            std::unique_lock lock(hold->mutex);
            if (hold->armed) {
                hold->armed = false;
                hold->held = true;
                hold->cv.notify_all();
                hold->cv.wait_for(lock, kWait, [&] { return hold->released; });
            }
        }
        return port();
    };
    manager_ = QDDownloadManager::create(session);
    Recorder on({QDNotificationOnComplete});
    struct Case {
        const char* name;
        bool firstStays;  // the drop leaves the first row's download
        std::function<void(QDDownloadManager&, const std::string&)> drop;
    } cases[] = {
        {"a cancel of its id", true,
         [](QDDownloadManager& m, const std::string& id) { m.cancelDownloadForObjectIds({id}); }},
        {"the low queue stopped", false,
         [](QDDownloadManager& m, const std::string&) { m.cancelAllDownloadsWithPriority(QDDownloadPriorityLow); }},
        {"its kept copy removed", true,
         [](QDDownloadManager& m, const std::string& id) { m.deleteFileByObjectIds({id}); }},
    };
    auto low = manager_->getOperationQ(QDDownloadPriorityLow);
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string first = "d" + std::to_string(n) + "a", dropped = "d" + std::to_string(n) + "b";
        ++n;
        fail = true;
        for (const auto& id : {first, dropped})
            ASSERT_TRUE(manager_->downloadURL(Url("/" + id + ".jpg"), id, "", true, 0, QDDownloadPriorityLow, {}, {}));
        for (const auto& id : {first, dropped}) ASSERT_TRUE(on.WaitFor(QDNotificationOnComplete, id)) << id;
        ASSERT_TRUE(Eventually([&] { return low->operationCount() == 0; }));
        const std::string file = manager_->getQXDownloadItemByObjectID(dropped)->filePath();

        fail = false;
        {
            std::lock_guard lock(hold->mutex);
            hold->armed = true;
            hold->held = hold->released = false;
        }
        std::thread resume([&] { manager_->resumeDownload(); });
        {
            std::unique_lock lock(hold->mutex);
            EXPECT_TRUE(hold->cv.wait_for(lock, kWait, [&] { return hold->held; }));
        }
        c.drop(*manager_, dropped);
        {
            std::lock_guard lock(hold->mutex);
            hold->released = true;
            hold->cv.notify_all();
        }
        resume.join();
        ASSERT_TRUE(Eventually([&] { return low->operationCount() == 0; }));

        // Asked for once (the failed attempt), or once more by the resume when it stays.
        const auto asked = [&](const std::string& id) {
            size_t times = 0;
            for (const auto& request : server_.Requests())
                if (request.target.find("/" + id + ".jpg") != std::string::npos) ++times;
            return times;
        };
        EXPECT_EQ(asked(dropped), 1u) << "the dropped download was queued again";
        EXPECT_EQ(asked(first), c.firstStays ? 2u : 1u);
        if (c.firstStays) EXPECT_TRUE(manager_->isFileDownloadedByObjectId(first));
        EXPECT_FALSE(manager_->getQXDownloadItemByObjectID(dropped));
        EXPECT_FALSE(fs::exists(file)) << file;
        for (const auto& row : ReadRows(DbPath()))
            EXPECT_NE(row.objectId, dropped) << "a row of the dropped download, status " << row.status;
    }
}

// The engine's sandbox on a small disk of its own: a disk with no room refuses the rows of
// downloads kept offline as well as their bytes.
class DownloadOnASmallDiskTest : public DownloadManagerTest {
protected:
    void SetUp() override {
        std::string why;
        disk_ = zqe_test::SmallDisk::Mount(std::size_t{8} << 20, &why);
        if (!disk_) GTEST_SKIP() << why;
        DownloadManagerTest::SetUp();
        NSSandbox_SetHomeDirectory(disk_->root() + "/home");
        caches_ = QXFilePathManager::getCachesDirectory();
        // Larger than the page a full disk may still have free.
        session_.port = server_.port();
        server_.SetHandler([](const fake::HttpRequest& request) { return RangedReply(request, kBytes); });
    }
    void TearDown() override {
        if (!disk_) return;
        disk_->Free();
        DownloadManagerTest::TearDown();
        disk_.reset();
    }
    static constexpr uint64_t kBytes = 64 * 1024;
    std::unique_ptr<zqe_test::SmallDisk> disk_;
};

TEST_F(DownloadOnASmallDiskTest, KeptDownloadsAskedWithNoRoomAreRecordedAndComeWholeOnceThereIsRoom) {
    struct Case {
        const char* name;
        bool batch;     // asked as a batch (an album), else one alone (the viewer)
        bool askAgain;  // once there is room: asked again, else the engine's resume
    } cases[] = {{"a batch, then a resume", true, false},
                 {"a batch, then asked again", true, true},
                 {"one alone, then a resume", false, false}};
    MakeManager();
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string> ids = {"k" + std::to_string(n) + "a", "k" + std::to_string(n) + "b"};
        ++n;
        auto ask = [&] {
            if (c.batch) {
                std::vector<QXDownloadRequestItem> requests;
                for (const auto& id : ids) {
                    QXDownloadRequestItem r;
                    r.url = Url("/" + id + ".jpg");
                    r.objectId = id;
                    r.offline = true;
                    r.priority = QDDownloadPriorityLow;
                    requests.push_back(r);
                }
                manager_->downloadQXDownloadRequestItems(requests);
            } else {
                for (const auto& id : ids)
                    manager_->downloadURL(Url("/" + id + ".jpg"), id, "", true, 0, QDDownloadPriorityLow, {}, {});
            }
        };
        Recorder on({QDNotificationOnComplete});
        ASSERT_TRUE(disk_->Fill(0));
        ask();
        for (const auto& id : ids) ASSERT_TRUE(on.WaitFor(QDNotificationOnComplete, id)) << id;
        for (const auto& id : ids) {
            ASSERT_NE(on.Of(QDNotificationOnComplete, id)[0].errorCode, 0) << id << " fitted on the full disk";
            EXPECT_FALSE(manager_->isFileDownloadedByObjectId(id)) << id;
        }

        // (Each failed download has left its queue, as a while later.)
        ASSERT_TRUE(Eventually([&] { return manager_->getOperationQ(QDDownloadPriorityLow)->operationCount() == 0; }));
        disk_->Free();
        if (c.askAgain) ask();
        else manager_->resumeDownload();
        for (const auto& id : ids) {
            ASSERT_TRUE(on.WaitFor(QDNotificationOnComplete, id, 2)) << id << " never came once there was room";
            EXPECT_EQ(on.Of(QDNotificationOnComplete, id)[1].errorCode, 0) << id;
        }
        // Each is recorded as done, once: the next start knows it and its whole file.
        std::map<std::string, std::vector<int>> rows;
        for (const auto& r : ReadRows(DbPath())) rows[r.objectId].push_back(r.status);
        for (const auto& id : ids) EXPECT_EQ(rows[id], std::vector<int>{QDDownloadStatusDone}) << id;
        manager_.reset();
        MakeManager();
        for (const auto& id : ids) {
            auto file = manager_->isFileDownloadedByObjectId(id);
            ASSERT_TRUE(file) << id << " is not known after a restart";
            EXPECT_TRUE(zqe_test::ReadFile(file->path()) == fake::PatternBytes(0, kBytes)) << id;
        }
    }
}

// The same kept download asked at the other priority after the disk refused its row ends as
// it would had the row been written: one row, finished, and nothing a resume takes again;
// cancelled while its rows are still refused, it leaves none for a resume to bring back.
TEST_F(DownloadOnASmallDiskTest, ARefusedRowAskedAgainAtTheOtherPriorityEndsAsAWrittenOneWould) {
    struct Case {
        const char* name;
        int first, second;  // the priority of the refused request, then of the next one
        bool cancel;        // the second still meets a full disk, then the user cancels it
    } cases[] = {{"kept high on a full disk, then in an album", QDDownloadPriorityHigh, QDDownloadPriorityLow, false},
                 {"kept in an album on a full disk, then high, then cancelled", QDDownloadPriorityLow,
                  QDDownloadPriorityHigh, true}};
    MakeManager();
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "p" + std::to_string(n++);
        auto ask = [&](int priority) { KeepOffline(id, priority); };
        auto idle = [&] {
            return Eventually([&] {
                for (int p : {QDDownloadPriorityLow, QDDownloadPriorityNormal, QDDownloadPriorityHigh})
                    if (manager_->getOperationQ(p)->operationCount() != 0) return false;
                return true;
            });
        };
        auto rowsOf = [&] {
            std::vector<int> statuses;
            for (const auto& r : ReadRows(DbPath()))
                if (r.objectId == id) statuses.push_back(r.status);
            return statuses;
        };
        Recorder on({QDNotificationOnComplete});
        ASSERT_TRUE(disk_->Fill(0));
        ask(c.first);
        ASSERT_TRUE(on.WaitFor(QDNotificationOnComplete, id));
        ASSERT_NE(on.Of(QDNotificationOnComplete, id)[0].errorCode, 0) << "it fitted on the full disk";
        ASSERT_TRUE(idle());
        if (!c.cancel) disk_->Free();
        ask(c.second);
        ASSERT_TRUE(on.WaitFor(QDNotificationOnComplete, id, 2));
        ASSERT_EQ(on.Of(QDNotificationOnComplete, id)[1].errorCode != 0, c.cancel);
        ASSERT_TRUE(idle());
        if (c.cancel) {
            // (With room: a full disk may refuse the deletion of a row a slack page took.)
            disk_->Free();
            manager_->cancelDownloadForObjectIds({id});
            EXPECT_FALSE(manager_->isFileDownloadedByObjectId(id));
            EXPECT_EQ(rowsOf(), std::vector<int>{});
        } else {
            EXPECT_EQ(rowsOf(), std::vector<int>{QDDownloadStatusDone});
        }
        // A resume (the next completion's, the app's start) writes no second row and asks
        // for nothing again.
        manager_->resumeDownload();
        for (int p : {QDDownloadPriorityLow, QDDownloadPriorityNormal, QDDownloadPriorityHigh})
            EXPECT_FALSE(manager_->getOperationByObjectId_fromQ(id, manager_->getOperationQ(p))) << p;
        EXPECT_EQ(rowsOf(), c.cancel ? std::vector<int>{} : std::vector<int>{QDDownloadStatusDone});
    }
}

// An album kept offline on a full disk: each of its downloads fails and each failure tries
// to write its own row again, not every refused row of the album (whose number of tries
// would grow with the square of the album's size).
TEST_F(DownloadOnASmallDiskTest, EachFailureOnAFullDiskTriesItsOwnRefusedRowOnly) {
    constexpr int kPhotos = 60;
    MakeManager();
    auto refusedStatements = [] {
        size_t count = 0, at = 0;
        const std::string log = [] {
            std::string all;
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(QXPAppLog_Folder(), ec)) all += zqe_test::ReadFile(e.path());
            return all;
        }();
        const std::string mark = "download store: statement failed";
        while ((at = log.find(mark, at)) != std::string::npos) {
            ++count;
            at += mark.size();
        }
        return count;
    };
    std::vector<QXDownloadRequestItem> requests;
    for (int i = 0; i < kPhotos; ++i) {
        QXDownloadRequestItem r;
        r.url = Url("/a" + std::to_string(i) + ".jpg");
        r.objectId = "a" + std::to_string(i);
        r.offline = true;
        r.priority = QDDownloadPriorityLow;
        requests.push_back(r);
    }
    Recorder on({QDNotificationOnComplete});
    ASSERT_TRUE(disk_->Fill(0));
    const size_t before = refusedStatements();
    manager_->downloadQXDownloadRequestItems(requests);
    for (const auto& r : requests) ASSERT_TRUE(on.WaitFor(QDNotificationOnComplete, r.objectId)) << r.objectId;
    ASSERT_TRUE(Eventually([&] { return manager_->getOperationQ(QDDownloadPriorityLow)->operationCount() == 0; }));
    const size_t tries = refusedStatements() - before;
    EXPECT_GE(tries, size_t{kPhotos}) << "each failure tries its row";
    EXPECT_LE(tries, size_t{3 * kPhotos}) << "statements the full disk refused for " << kPhotos << " photos";

    // Once there is room every one is recorded and comes.
    disk_->Free();
    manager_->resumeDownload();
    for (const auto& r : requests) ASSERT_TRUE(on.WaitFor(QDNotificationOnComplete, r.objectId, 2)) << r.objectId;
    std::map<std::string, std::vector<int>> rows;
    for (const auto& row : ReadRows(DbPath())) rows[row.objectId].push_back(row.status);
    for (const auto& r : requests) EXPECT_EQ(rows[r.objectId], std::vector<int>{QDDownloadStatusDone}) << r.objectId;
}

// A cancel or a deletion made while the disk is still full: the disk may refuse the
// deletion of the row as well, and the row must still go once there is room, never to be
// queued again by a resume in between or after a restart.
TEST_F(DownloadOnASmallDiskTest, ARowWhoseDeletionAFullDiskRefusedIsNeverResumedAndGoesOnceThereIsRoom) {
    struct Case {
        const char* name;
        std::function<void(QDDownloadManager&, const std::string&)> drop;
    } cases[] = {
        {"cancelled", [](QDDownloadManager& m, const std::string& id) { m.cancelDownloadForObjectIds({id}); }},
        {"deleted", [](QDDownloadManager& m, const std::string& id) { m.deleteFileByObjectIds({id}); }},
    };
    MakeManager();
    auto low = manager_->getOperationQ(QDDownloadPriorityLow);
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "d" + std::to_string(n++);
        auto rowsOf = [&] {
            size_t count = 0;
            for (const auto& r : ReadRows(DbPath())) count += r.objectId == id;
            return count;
        };
        // Kept offline with room (its row written), held in its paused queue.
        manager_->setSuspended_byPriority(true, QDDownloadPriorityLow);
        KeepOffline(id, QDDownloadPriorityLow);
        ASSERT_EQ(rowsOf(), 1u);
        ASSERT_TRUE(disk_->Fill(0));
        {
            // (A full disk may still have the page a deletion's journal takes: its folder
            // refuses every write meanwhile, as a disk with no page left does.)
            std::string why;
            auto refusing = zqe_test::ReadOnlyFolder::Make(caches_, &why);
            if (!refusing) GTEST_SKIP() << why;
            c.drop(*manager_, id);
        }
        ASSERT_EQ(rowsOf(), 1u) << "the deletion was not refused";
        // (A deletion leaves its operation to end on the full disk.)
        manager_->setSuspended_byPriority(false, QDDownloadPriorityLow);
        ASSERT_TRUE(Eventually([&] { return low->operationCount() == 0; }));

        // Still no room: a resume brings nothing back.
        manager_->resumeDownload();
        EXPECT_FALSE(manager_->getOperationByObjectId_fromQ(id, low)) << "resumed on the full disk";
        ASSERT_TRUE(Eventually([&] { return low->operationCount() == 0; }));

        // With room the next chance deletes the row; a restart and its resume take nothing.
        disk_->Free();
        manager_->resumeDownload();
        EXPECT_FALSE(manager_->getOperationByObjectId_fromQ(id, low)) << "resumed once there was room";
        EXPECT_EQ(rowsOf(), 0u);
        manager_.reset();
        MakeManager();
        low = manager_->getOperationQ(QDDownloadPriorityLow);
        manager_->resumeDownload();
        EXPECT_FALSE(manager_->getOperationByObjectId_fromQ(id, low)) << "resumed after a restart";
        EXPECT_FALSE(manager_->isFileDownloadedByObjectId(id));
        ASSERT_TRUE(Eventually([&] { return low->operationCount() == 0; }));
    }
}

// Stop all of the low queue while the disk has no room: downloads kept offline whose rows
// the full disk refused (known in memory only) are cancelled as well as the written ones,
// so that none of them comes and finishes once there is room (at the next chance to
// write, a resume, a restart).
TEST_F(DownloadOnASmallDiskTest, StoppingTheLowQueueOnAFullDiskTakesTheDownloadsWhoseRowsItRefused) {
    MakeManager();
    auto low = manager_->getOperationQ(QDDownloadPriorityLow);
    ASSERT_TRUE(disk_->Fill(0));
    KeepOffline("r0", QDDownloadPriorityLow);
    KeepOffline("r1", QDDownloadPriorityLow);
    ASSERT_TRUE(ReadRows(DbPath()).empty()) << "the full disk took a row";
    ASSERT_EQ(manager_->getActiveCountWithPriority(QDDownloadPriorityLow), 2u);

    manager_->cancelAllDownloadsWithPriority(QDDownloadPriorityLow);
    EXPECT_EQ(manager_->getActiveCountWithPriority(QDDownloadPriorityLow), 0u) << "a stopped download is still held";
    for (const char* id : {"r0", "r1"}) EXPECT_FALSE(manager_->getQXDownloadItemByObjectID(id)) << id;
    ASSERT_TRUE(Eventually([&] { return low->operationCount() == 0; }));

    // Room again: the next chances to write and to resume bring none of them back.
    disk_->Free();
    Recorder on({QDNotificationOnComplete});
    KeepOffline("n0", QDDownloadPriorityLow);
    ASSERT_TRUE(on.WaitFor(QDNotificationOnComplete, "n0"));
    manager_->resumeDownload();
    for (const char* id : {"r0", "r1"}) {
        EXPECT_FALSE(manager_->getOperationByObjectId_fromQ(id, low)) << id << " resumed";
        EXPECT_FALSE(manager_->isFileDownloadedByObjectId(id)) << id;
    }
    ASSERT_TRUE(Eventually([&] { return low->operationCount() == 0; }));
    for (const auto& row : ReadRows(DbPath())) EXPECT_EQ(row.objectId, "n0") << "a row of a stopped download";
    manager_.reset();
    MakeManager();
    for (const char* id : {"r0", "r1"}) EXPECT_FALSE(manager_->getQXDownloadItemByObjectID(id)) << id;
}

}  // namespace
