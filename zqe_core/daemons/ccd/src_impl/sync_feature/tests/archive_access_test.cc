// The user's media server as archive storage: the choice of the device from the real
// cache (storages, devices, protocol versions, connection states), and the fetch of one
// file revision through a stand-in of the tunnel relay that carries the stream's request
// to a scripted HTTP server on 127.0.0.1 and its raw response back.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>

#include "DeviceStateCache.hpp"
#include "SyncFeatureMgr.hpp"
#include "ccd_config.hpp"
#include "ccd_error.h"
#include "http_stream.h"
#include "https_server.h"
#include "mm_test_support.h"
#include "signed_in_cloud_test.h"
#include "vcs_archive_access.hpp"

namespace {

using cloudtest::WaitFor;

constexpr uint64_t kMediaServer = 0x5151;
constexpr uint64_t kOtherPc = 0x6262;
constexpr uint64_t kMetadataDataset = 0x7070;

// The relay is a plain function pointer and carries no state, so the port reaches it through this
// global. It is atomic because a fetch may run on another thread than the test that set it.
std::atomic<uint16_t> g_relayPort{0};

// Sends what the stream reads to the server and writes the server's bytes into the
// stream until the server closes; gives up when the stream is stopped.
int RelayToLoopback(HttpStream* hs) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(g_relayPort.load());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        if (fd >= 0) ::close(fd);
        return VPL_ERR_CONNREFUSED;
    }
    char buf[4096];
    int rc = 0;
    // Passes the request on until Read returns 0 for its end. A negative result becomes rc, which
    // also skips the response loop below.
    for (;;) {
        const ssize_t n = hs->Read(buf, sizeof(buf));
        if (n <= 0) {
            rc = static_cast<int>(n);
            break;
        }
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE
        // that would end the test process. A short send counts as a failure too.
        if (::send(fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) {
            rc = VPL_ERR_IO;
            break;
        }
    }
    // Runs only when the whole request was sent. The stop flag is looked at before each wait, so a
    // cancelled fetch ends even if the server stays silent.
    while (rc == 0) {
        if (hs->IsIoStopped()) {
            rc = VPL_ERR_CANCELED;
            break;
        }
        // The 20 ms limit bounds how long a stop can go unnoticed. A timeout just leads back to
        // the check of the stop flag.
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        // The server's close marks the end of the response and leaves rc at 0. The length of the
        // body is not looked at here, so a scripted reply that should finish must close its
        // connection.
        if (n <= 0) break;
        // Write may take fewer bytes than offered, so the rest is offered again from the new
        // offset. A negative result leaves this loop and, through rc, the outer one.
        for (ssize_t off = 0; off < n;) {
            const ssize_t w = hs->Write(buf + off, static_cast<size_t>(n - off));
            if (w < 0) {
                rc = static_cast<int>(w);
                break;
            }
            off += w;
        }
    }
    ::close(fd);
    return rc;
}

// One row of the device choice: the state of the user's record, then what is expected of it. The
// two expected codes differ because the lookup succeeds for a device that is too old or offline,
// while createOperation refuses it.
struct Choice {
    const char* name;
    const char* version;  // the media server's protocol version text
    bool online;
    bool secondStorageFirst;  // a flagged storage of another PC listed before it
    bool flagged;             // the media server's storage has the feature
    bool withDataset;
    int lookup;               // GetMediaServerArchiveStorage
    bool virtualSync;
    int create;               // createOperation's error
};

// Puts a signed-in user with a media server into the real cache and routes the archive stream to a
// local server. A test calls StartWith first; one that fetches also queues its replies, calls
// Serve and takes a new Operation for each fetch.
class ArchiveTest : public cloudtest::SignedInCloudTest {
protected:
    void SetUp() override {
        SignedInCloudTest::SetUp();
        // The relay is process-wide, so TearDown sets it back to null, which makes GetFile use its
        // normal forwarding again.
        VcsArchive_SetRelay(RelayToLoopback);
    }
    void TearDown() override {
        VcsArchive_SetRelay(nullptr);
        // Reset here because one test turns the setting on, and the configuration outlives the
        // fixture.
        __ccdConfig.mediaMetadataSyncDownloadFromArchiveDevice = 0;
        SignedInCloudTest::TearDown();
    }
    // The user's record with the media server (and another PC) as devices and storages.
    void StartWith(const Choice& c) {
        ccd::CachedUserDetails d;
        if (c.withDataset) {
            // The lookup compares both the name and the type of a dataset, so both must be right
            // for it to be found.
            auto* ds = d.add_datasets()->mutable_details();
            ds->set_datasetid(kMetadataDataset);
            ds->set_datasetname("Media MetaData VCS");
            ds->set_contenttype("metadata");
            ds->set_lastupdated(1);
            ds->set_datasettype(vplex::vsDirectory::USER_CONTENT_METADATA);
        }
        auto addDevice = [&](uint64_t id, const char* version) {
            auto* dev = d.add_cached_devices();
            dev->set_deviceid(id);
            dev->set_deviceclass("PC");
            dev->set_protocolversion(version);
        };
        auto addStorage = [&](uint64_t id, bool flagged) {
            auto* s = d.add_cached_user_storage();
            s->set_storageclusterid(id);
            s->set_usagelimit(0);
            s->set_featuremediaserverenabled(flagged);
        };
        addDevice(kOtherPc, "6");
        addDevice(kMediaServer, c.version);
        // The order of the storages decides the choice: the lookup takes the first flagged one
        // whose id is also a device's. Here 0x6262 + 1 = 0x6263 matches no device, so this entry
        // must be skipped.
        if (c.secondStorageFirst) addStorage(kOtherPc + 1, true);  // no such device
        addStorage(kMediaServer, c.flagged);
        addStorage(kOtherPc, true);
        StartSignedIn(d);
        // The lookup reads ids and versions from the user's record but the connection state from
        // this separate cache, so both need the devices.
        DeviceStateCache_UpdateList(d.cached_devices(), google::protobuf::RepeatedPtrField<ccd::CachedStorageNode>());
        ccd::DeviceConnectionStatus st;
        st.set_state(c.online ? ccd::DEVICE_CONNECTION_ONLINE : ccd::DEVICE_CONNECTION_OFFLINE);
        DeviceStateCache_UpdateDeviceStatus(kMediaServer, st);
        // The other PC is online in each case, so the row that falls through to it expects a
        // usable device even though it is not the media server.
        st.set_state(ccd::DEVICE_CONNECTION_ONLINE);
        DeviceStateCache_UpdateDeviceStatus(kOtherPc, st);
    }
    std::unique_ptr<VCSArchiveOperation> Operation() {
        // Starts at 1 so that the check for 0 also proves that createOperation wrote the result.
        int err = 1;
        std::unique_ptr<VCSArchiveOperation> op(MediaMetadataArchiveAccess()->createOperation(&err));
        EXPECT_EQ(err, 0);
        return op;
    }
    void Serve(fake::HttpsServer& server) {
        // A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_TRUE(server.Start());
        g_relayPort = server.port();
    }
    static fake::HttpsServer::Options Plain() {
        fake::HttpsServer::Options o;
        // The relay writes plain bytes to its socket, so the server must not expect a TLS
        // handshake.
        o.tls = false;
        return o;
    }
};

// The case in which everything fits. It is the first row of the table and the starting state of
// the fetch tests.
const Choice kServer{"online5", "5", true, false, true, true, 0, true, 0};

class ArchiveChoiceTest : public ArchiveTest, public ::testing::WithParamInterface<Choice> {};

TEST_P(ArchiveChoiceTest, TheMediaServerIsChosenByStorageDeviceVersionAndState) {
    const Choice& c = GetParam();
    StartWith(c);
    // The outputs start at values the lookup must overwrite, so a result left untouched would fail
    // the checks below.
    uint64_t user = 1, device = 1, dataset = 1;
    bool virtualSync = true, online = true;
    EXPECT_EQ(GetMediaServerArchiveStorage(user, device, dataset, virtualSync, online), c.lookup);
    if (c.lookup == 0) {
        EXPECT_EQ(user, device_.userId);
        EXPECT_EQ(device, c.flagged ? kMediaServer : kOtherPc);
        EXPECT_EQ(dataset, kMetadataDataset);
        EXPECT_EQ(virtualSync, c.virtualSync);
        // The state is asked for only when the version suffices. The row "version4" has an online
        // device and still expects false here.
        EXPECT_EQ(online, c.virtualSync && c.online);
    } else {
        EXPECT_EQ(user, 0u);
        EXPECT_EQ(device, 0u);
        EXPECT_FALSE(virtualSync);
    }
    int err = 1;
    VCSArchiveOperation* op = MediaMetadataArchiveAccess()->createOperation(&err);
    EXPECT_EQ(err, c.create);
    EXPECT_EQ(op != nullptr, c.create == 0);
    // Also runs with null when createOperation refused, which the delete inside accepts.
    MediaMetadataArchiveAccess()->destroyOperation(op);
}

// Version 4 falls short and 5 suffices. "v5" does not parse and counts as 0, while 99999999999
// exceeds 4294967295, is held at that largest value and so passes.
INSTANTIATE_TEST_SUITE_P(
    Choices, ArchiveChoiceTest,
    ::testing::Values(kServer, Choice{"version4", "4", true, false, true, true, 0, false, CCD_ERROR_NO_MEDIA_SERVER},
                      Choice{"offline", "5", false, false, true, true, 0, true, CCD_ERROR_MEDIA_SERVER_OFFLINE},
                      Choice{"unparsable", "v5", true, false, true, true, 0, false, CCD_ERROR_NO_MEDIA_SERVER},
                      Choice{"above32bits", "99999999999", true, false, true, true, 0, true, 0},
                      // A flagged storage without a device is passed over.
                      Choice{"firstUnmatched", "5", true, true, true, true, 0, true, 0},
                      // Not flagged: the next flagged storage (the other PC, version 6) is chosen.
                      Choice{"nextFlagged", "5", true, false, false, true, 0, true, 0},
                      Choice{"noDataset", "5", true, false, true, false, CCD_ERROR_DATASET_NOT_FOUND, false,
                             CCD_ERROR_DATASET_NOT_FOUND}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ArchiveTest, NobodySignedInGivesNotSignedIn) {
    // The cache is ready but holds no user, so the lookup gets past its lock and stops at the
    // missing player.
    ASSERT_EQ(Cache_Init(), 0);
    uint64_t user = 0, device = 0, dataset = 0;
    bool virtualSync = false, online = false;
    EXPECT_EQ(GetMediaServerArchiveStorage(user, device, dataset, virtualSync, online), CCD_ERROR_NOT_SIGNED_IN);
}

TEST_F(ArchiveTest, GetFileFetchesTheRevisionWithTheEscapedPathIntoTheLocalFile) {
    StartWith(kServer);
    fake::HttpsServer server(Plain());
    // The blank line inside the body checks that only the first one, after the headers, is taken
    // as their end.
    fake::HttpReply reply = fake::HttpReply::Text(200, "metadata bytes\r\n\r\nmore", "application/octet-stream");
    reply.closeConnection = true;
    server.Enqueue(reply);
    Serve(server);
    auto op = Operation();
    ASSERT_TRUE(op);
    const std::string local = dir_.sub("tmpDown1");
    // The component id 0x77 is 119 in the request's target, which is written in decimal. The path
    // has slashes, a space, a plus and a percent sign, all of which must arrive escaped in the
    // header.
    ASSERT_EQ(op->GetFile(0x77, 3, "ph/i/My Photos/a+b%.db", local), 0);
    EXPECT_EQ(zqe_test::ReadFile(local), "metadata bytes\r\n\r\nmore");
    ASSERT_EQ(server.Requests().size(), 1u);
    const fake::HttpRequest r = server.Requests()[0];
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, "/vcs_archive/" + std::to_string(kMediaServer) + "/" + std::to_string(kMetadataDataset) +
                            "/119/3");
    EXPECT_EQ(r.Header("X-qx-datasetRelPath").value_or(""), "ph%2Fi%2FMy%20Photos%2Fa%2Bb%25.db");
    EXPECT_EQ(r.Header("X-qx-tolerateFileMod").value_or(""), "1");
    // One fetch per operation.
    EXPECT_EQ(op->GetFile(0x77, 3, "ph/i/x.db", dir_.sub("other")), VCS_ARCHIVE_ERR_ALREADY_USED);
    struct stat st;
    // The second call is refused before the local file is opened, so not even an empty file may
    // exist.
    EXPECT_NE(::stat(dir_.sub("other").c_str(), &st), 0);
}

TEST_F(ArchiveTest, AnErrorStatusIsTranslated) {
    StartWith(kServer);
    fake::HttpsServer server(Plain());
    // The replies are used up in order: 404 answers the first fetch and 503 the second. Each fetch
    // needs a new operation, since one operation serves one fetch.
    for (int status : {404, 503}) {
        fake::HttpReply reply = fake::HttpReply::Text(status, "no");
        reply.closeConnection = true;
        server.Enqueue(reply);
    }
    Serve(server);
    EXPECT_EQ(Operation()->GetFile(1, 1, "ph/i/a", dir_.sub("a")), CCD_ERROR_VCS_REFUSED);
    EXPECT_EQ(Operation()->GetFile(1, 1, "ph/i/a", dir_.sub("b")), CCD_ERROR_VCS_TRANSIENT);
}

TEST_F(ArchiveTest, CancelBeforeTheFetchLeavesNoFileAndDuringItStopsTheStream) {
    StartWith(kServer);
    fake::HttpsServer server(Plain());
    fake::HttpReply stalled = fake::HttpReply::Text(200, std::string(100000, 'x'));
    // The reply stops part-way through its 100000 bytes, which keeps the second fetch open until
    // it is cancelled.
    stalled.stallAfter = 1000;
    server.Enqueue(stalled);
    Serve(server);

    auto early = Operation();
    // With no stream yet, Cancel only sets a flag, and GetFile returns on it before opening the
    // file. No request is sent, so the stalled reply is still there for the next operation.
    early->Cancel();
    EXPECT_EQ(early->GetFile(1, 1, "ph/i/a", dir_.sub("never")), VPL_ERR_CANCELED);
    struct stat st;
    EXPECT_NE(::stat(dir_.sub("never").c_str(), &st), 0);

    auto op = Operation();
    auto fetch = std::async(std::launch::async, [&] { return op->GetFile(1, 1, "ph/i/a", dir_.sub("partial")); });
    ASSERT_TRUE(server.WaitForRequests(1, std::chrono::seconds(10)));
    // Waiting for bytes in the file makes sure that the cancel arrives in the middle of the
    // response and not before it.
    ASSERT_TRUE(WaitFor([&] { return ::stat(dir_.sub("partial").c_str(), &st) == 0 && st.st_size > 0; }));
    // Stops the stream from this thread while GetFile is inside the relay on the other one. The
    // relay notices at its next check and returns VPL_ERR_CANCELED.
    op->Cancel();
    ASSERT_EQ(fetch.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(fetch.get(), VPL_ERR_CANCELED);
}

TEST_F(ArchiveTest, MetadataDownloadConfigurationsLearnTheArchiveState) {
    // Set before the configuration is added, because the log line checked below is already written
    // by then.
    __ccdConfig.mediaMetadataSyncDownloadFromArchiveDevice = 1;
    StartWith(kServer);
    ASSERT_EQ(SyncFeatureMgr_Start(), 0);
    class Services : public SyncFeatureServices {
    public:
        int getStorageUrlPrefix(uint64_t, std::string& urlPrefix) override {
            urlPrefix = prefix;
            return 0;
        }
        std::string prefix;
    } services;
    services.prefix = "https://" + cloud_->ClusterHost(1) + ":" + std::to_string(cloud_->Ports().vcs);
    SyncFeatureMgr_SetServices(&services);
    {
        mmtest::LogCapture log;
        ::mkdir(dir_.sub("md").c_str(), 0700);
        ASSERT_EQ(SyncFeatureMgr_Add(device_.userId, kMetadataDataset, VcsCategory::metadata(),
                                     ccd::SYNC_FEATURE_PHOTO_METADATA, 0, SYNC_TYPE_ONE_WAY_DOWNLOAD, SyncPolicy(),
                                     dir_.sub("md"), "ph/i", 0, 0),
                  0);
        EXPECT_TRUE(log.has("mmArchiveOnline:(1,1,1)")) << log.text();
        // A report about a device other than the archive's must not reach the configuration. It
        // comes first, so that the count of 1 below belongs to the media server alone.
        SyncFeatureMgr_ReportDeviceAvailability(kOtherPc);
        EXPECT_FALSE(log.has("ReportArchiveStorageAvailability("));
        SyncFeatureMgr_ReportDeviceAvailability(kMediaServer);
        EXPECT_EQ(log.count("ReportArchiveStorageAvailability("), 1);
        EXPECT_TRUE(log.has("isOnline=1)."));
    }
    SyncFeatureMgr_RemoveAll();
    SyncFeatureMgr_Stop();
    // The services object is local to this test, so the manager must let go of its address before
    // the test returns.
    SyncFeatureMgr_SetServices(nullptr);
}

}  // namespace
