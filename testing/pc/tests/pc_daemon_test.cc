// The user's PC reached through a real daemon in this process: the loopback cloud, the
// PC stand-in signed in as the user's PC (keys from the cloud, logged in at the
// notification server, direct listener and relay route registered), and a daemon
// signed in as the user's phone with its real catalog, sync-feature registry, user
// services and local HTTP service. Clients speak HTTP/1.1 to the daemon's loopback
// service from their own small code and compare what arrives with the PC's folder.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "DeviceStateCache.hpp"
#include "SyncFeatureMgr.hpp"
#include "ans_connection.hpp"
#include "ans_device.h"
#include "cache_monitor.hpp"
#include "cache_session.hpp"
#include "ccd_core.hpp"
#include "ccd_test_util.h"
#include "ccd_timing.hpp"
#include "ccdi.hpp"
#include "loopback_cloud.h"
#include "mca.hpp"
#include "pc_device.h"
#include "pxd_client_internal.h"
#include "test_support.h"
#include "ts2_link_settings.h"
#include "vpl_base64.h"
#include "vplex_http2.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

constexpr const char* kUser = "kim";
constexpr const char* kPassword = "pass-Cedar-19";
constexpr VPLTime_t kMs = 1000;

bool Eventually(const std::function<bool()>& done, int ms = 30000) {
    return zqe_test::Eventually(done, std::chrono::milliseconds(ms), std::chrono::milliseconds(20));
}

std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Reply {
    int status = 0;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
    std::string Header(const std::string& n) const {
        auto it = headers.find(n);
        return it == headers.end() ? "" : it->second;
    }
};

// One request on a connection of its own, written from the HTTP/1.1 wire format; the
// answer is read by its Content-Length, its chunks, or to the close. False when the
// connection fails or ends early.
bool Exchange(uint16_t port, const std::string& request, Reply* reply, bool head = false) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    timeval tv{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    for (size_t done = 0; ok && done < request.size();) {
        const ssize_t n = send(fd, request.data() + done, request.size() - done, MSG_NOSIGNAL);
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    std::string raw;
    bool eof = false;
    auto fill = [&] {
        char buf[65536];
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            eof = n == 0;
            return false;
        }
        raw.append(buf, static_cast<size_t>(n));
        return true;
    };
    size_t end = std::string::npos;
    while (ok && (end = raw.find("\r\n\r\n")) == std::string::npos) ok = fill();
    if (ok) {
        *reply = Reply{};
        reply->status = std::atoi(raw.c_str() + 9);
        for (size_t pos = raw.find("\r\n") + 2; pos < end;) {
            const size_t eol = raw.find("\r\n", pos);
            const std::string line = raw.substr(pos, eol - pos);
            const size_t colon = line.find(':');
            std::string name = line.substr(0, colon);
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            reply->headers[name] = value;
            pos = eol + 2;
        }
        std::string rest = raw.substr(end + 4);
        raw = rest;
        if (head) {
        } else if (!reply->Header("content-length").empty()) {
            const size_t n = std::stoull(reply->Header("content-length"));
            while (ok && raw.size() < n) ok = fill();
            if (ok) reply->body = raw.substr(0, n);
        } else if (reply->Header("transfer-encoding") == "chunked") {
            for (;;) {
                size_t e;
                while (ok && (e = raw.find("\r\n")) == std::string::npos) ok = fill();
                if (!ok) break;
                const size_t n = std::stoull(raw.substr(0, e), nullptr, 16);
                while (ok && raw.size() < e + 2 + n + 2) ok = fill();
                if (!ok) break;
                reply->body += raw.substr(e + 2, n);
                raw.erase(0, e + 2 + n + 2);
                if (n == 0) break;
            }
        } else {
            while (fill()) {
            }
            ok = eof;
            reply->body = raw;
        }
    }
    close(fd);
    return ok;
}

// The port and path of a URL of the daemon's loopback service.
std::pair<uint16_t, std::string> SplitUrl(const std::string& url) {
    const std::string prefix = "http://127.0.0.1:";
    if (url.rfind(prefix, 0) != 0) return {0, ""};
    const size_t slash = url.find('/', prefix.size());
    return {static_cast<uint16_t>(std::atoi(url.c_str() + prefix.size())), url.substr(slash)};
}

void ShortenNotificationWaits() {
    ans_timing_t t;
    t.delay_second = 50 * kMs;
    t.shutdown_linger = 20 * kMs;
    t.background_step = 50 * kMs;
    t.pack_retry = 20 * kMs;
    ans_setTimingForTest(&t);
}

// The registry's storage address: the daemon asks for the service's standard port, the
// loopback cloud's storage service listens on an ephemeral one.
class LoopbackStorage : public SyncFeatureServices {
public:
    int getStorageUrlPrefix(uint64_t, std::string& urlPrefix) override {
        urlPrefix = prefix;
        return 0;
    }
    std::string prefix;
};

class PcDaemonTest : public ccdtest::CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        cloud_ = std::make_unique<zqe_cloud::LoopbackCloud>(zqe_cloud::CloudOptions{cloudDir_.path()});
        ASSERT_TRUE(cloud_->Start()) << cloud_->LastError();
        ASSERT_EQ(VPLHttp2::SetCaFile(cloud_->CaPath()), 0);
        ASSERT_EQ(VPLHttp2::SetResolveList(cloud_->ResolveList()), 0);
        const zqe_cloud::ServicePorts& p = cloud_->Ports();
        // The relay server listens on the cloud's own port, for the daemon and the PC.
        Ts2::Link::Settings link = Ts2::Link::CurrentSettings();
        link.relayPort = p.pxd;
        // Relay attempts that lose to a direct link end within seconds, not half a minute.
        link.externalAddrWait = 2 * Ts2::Link::kSecond;
        link.relayedConnWait = 3 * Ts2::Link::kSecond;
        link.p2pWait = 2 * Ts2::Link::kSecond;
        link.incomingRequestWait = 3 * Ts2::Link::kSecond;
        link.incomingLoginWait = 3 * Ts2::Link::kSecond;
        Ts2::Link::SetSettingsForTest(&link);
        CCDTiming t;
        t.monitorFirstMarkDelay = 100 * kMs;
        t.monitorMarkSpacing = 50 * kMs;
        t.monitorMaxDelay = 300 * kMs;
        t.tsCredQueryRetryPause = 20 * kMs;
        CCDTiming_Set(t);
        ans_resetTunablesForTest();
        ShortenNotificationWaits();
        ccdtest::WriteBytes(app_.path() + "/conf/common.conf",
                            "infraDomain = " + cloud_->Domain() + "\niasPort = " + std::to_string(p.ias) +
                                "\nnusPort = " + std::to_string(p.nus) + "\nvsdsContentPort = " +
                                std::to_string(p.vsds) + "\nansPort = " + std::to_string(p.ans) +
                                "\nts2RetransmitIntervalMs = 200\nts2TsOpenTimeoutMs = 3000\n" +
                                extraConfig());
        storage_.prefix = "https://" + cloud_->ClusterHost(1) + ":" + std::to_string(p.vcs);
        SyncFeatureMgr_SetServices(&storage_);
        userId_ = cloud_->CreateUser(kUser, kPassword).value_or(0);
        ASSERT_NE(userId_, 0u);

        zqe_pc::PcOptions o;
        o.folder = pcDir_.path() + "/folder";
        o.user = kUser;
        o.password = kPassword;
        o.cloud = *zqe_pc::CloudEndpoints::FromServicesJson(cloud_->ServicesJson());
        o.relay = true;
        pc_ = std::make_unique<zqe_pc::PcDevice>(o);
        ASSERT_TRUE(pc_->Start()) << pc_->LastError();
        ASSERT_TRUE(Eventually([&] { return pc_->NotifierLoggedIn(); }));
        folder_ = o.folder;

        ASSERT_EQ(CCDStart("ccd", app_.path().c_str(), "501", "title-1"), CCD_START_OK);
        started_ = true;
        ccd::LoginInput in;
        in.set_user_name(kUser);
        in.set_password(kPassword);
        ccd::LoginOutput out;
        ASSERT_EQ(CCDILogin(in, out), 0);
        // Linked as the user's phone, as the app does after sign-in: the PC admits the
        // user's linked devices.
        ccd::LinkDeviceInput linkIn;
        linkIn.set_user_id(userId_);
        linkIn.set_device_name("Kim's phone");
        linkIn.set_device_class("DefaultIOS");
        ASSERT_EQ(CCDILinkDevice(linkIn), 0);
        // A media app in the foreground: the catalog's sync runs for it.
        ccd::UpdateAppStateInput app;
        app.set_app_id("media");
        app.set_app_type(ccd::CCD_APP_ALL_MEDIA);
        app.set_foreground_mode(true);
        ccd::UpdateAppStateOutput appOut;
        ASSERT_EQ(CCDIUpdateAppState(app, appOut), 0);
    }
    void TearDown() override {
        if (started_) {
            // The app leaves the foreground (the foreground app outlives a daemon stop).
            ccd::UpdateAppStateInput app;
            app.set_app_id("media");
            app.set_foreground_mode(false);
            ccd::UpdateAppStateOutput appOut;
            CCDIUpdateAppState(app, appOut);
            MCALogout();
            CCDShutdown();
            CCDWaitForExit();
        }
        pc_.reset();
        CacheMonitor_WaitForThreadsToEndForTest(10 * 1000 * kMs);
        // The relay client's login and connection threads are detached: let this test's end.
        EXPECT_EQ(pxd_wait_logins_for_test(10 * 1000 * kMs), 1);
        EXPECT_EQ(pxd_wait_clients_for_test(10 * 1000 * kMs), 1);
        // Notification clients closed without waiting end on their own threads.
        EXPECT_EQ(ans_wait_threads(10 * 1000 * kMs), 1);
        SyncFeatureMgr_SetServices(nullptr);
        ans_setTimingForTest(nullptr);
        ans_resetTunablesForTest();
        CCDTiming_Reset();
        Ts2::Link::SetSettingsForTest(nullptr);
        if (cloud_) cloud_->Stop();
        VPLHttp2::SetCaFile("");
        VPLHttp2::SetResolveList("");
        CoreTest::TearDown();
    }
    virtual std::string extraConfig() const {
        // Thumbnails are asked of the media server, not of the thumbnails the sync keeps.
        return "useThumbnailCache = 0\n";
    }

    // One catalog query through the daemon interface (with the loopback URLs).
    std::vector<media_metadata::MCAMetadataQueryObject> query(media_metadata::DBFilterType_t filter) {
        ccd::MCAQueryMetadataObjectsInput in;
        in.set_cloud_device_id(pc_->DeviceId());
        in.set_filter_field(filter);
        ccd::MCAQueryMetadataObjectsOutput out;
        if (CCDIMCAQueryMetadataObjects(in, out) != 0) return {};
        return {out.content_objects().begin(), out.content_objects().end()};
    }
    // The PC's catalog objects of one kind, object id -> collection id.
    std::map<std::string, std::string> pcObjects(int catalogType, bool albums) {
        std::map<std::string, std::string> ids;
        for (const auto& o : pc_->CurrentCatalog().objects) {
            if (o.catalogType != catalogType) continue;
            const bool album = o.cdo.has_music_album();
            if (album == albums) ids[o.objectId] = o.collectionId;
        }
        return ids;
    }
    std::map<std::string, std::string> daemonObjects(media_metadata::DBFilterType_t filter) {
        std::map<std::string, std::string> ids;
        for (const auto& o : query(filter)) ids[o.cdo().object_id()] = o.collection_id();
        return ids;
    }
    // Waits for the PC's photos in the daemon's catalog.
    bool catalogArrived() {
        const size_t photos = pcObjects(2, false).size();
        return Eventually([&] { return photos > 0 && daemonObjects(media_metadata::MCA_MDQUERY_PHOTOITEM).size() == photos; });
    }
    // Waits until the daemon sees the PC online.
    bool pcOnline() {
        return Eventually([&] {
            ccd::DeviceConnectionStatus st;
            DeviceStateCache_GetDeviceConnectionStatus(pc_->DeviceId(), &st);
            return st.state() == ccd::DEVICE_CONNECTION_ONLINE;
        });
    }
    std::string sessionHeaders() {
        ccd::UserSession s;
        EXPECT_EQ(Cache_GetSessionByUser(userId_, &s), 0);
        std::string ticket(4 * ((s.vs_ticket().size() + 2) / 3) + 1, '\0');
        size_t len = ticket.size();
        VPL_EncodeBase64(s.vs_ticket().data(), s.vs_ticket().size(), ticket.data(), &len, false, false);
        ticket.resize(len - 1);  // the NUL
        return "x-qx-userId: " + std::to_string(userId_) + "\r\nx-qx-sessionHandle: " +
               std::to_string(s.session_handle()) + "\r\nx-qx-serviceTicket: " + ticket + "\r\n";
    }
    std::string get(const std::string& path, const std::string& extra = "") {
        return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + sessionHeaders() + extra + "\r\n";
    }
    uint16_t servicePort() {
        ccd::GetSystemStateInput in;
        in.set_get_network_info(true);
        ccd::GetSystemStateOutput out;
        EXPECT_EQ(CCDIGetSystemState(in, out), 0);
        return static_cast<uint16_t>(out.network_info().proxy_agent_port());
    }
    // The first photo of the daemon's catalog with its PC-side record.
    std::optional<std::pair<media_metadata::MCAMetadataQueryObject, zqe_pc::MediaObject>> firstPhoto() {
        const zqe_pc::Catalog cat = pc_->CurrentCatalog();
        for (const auto& o : query(media_metadata::MCA_MDQUERY_PHOTOITEM))
            if (const zqe_pc::MediaObject* m = cat.Find(o.cdo().object_id()); m != nullptr && !m->thumbnail.empty())
                return std::make_pair(o, *m);
        return std::nullopt;
    }
    // Fetches the photo's thumbnail and a content range through the daemon and checks
    // them against the PC's bytes.
    void fetchThumbnailAndRange() {
        auto photo = firstPhoto();
        ASSERT_TRUE(photo);
        const auto& [o, m] = *photo;
        ASSERT_FALSE(o.thumbnail_url().empty());
        ASSERT_FALSE(o.url().empty());
        auto [port, thumbPath] = SplitUrl(o.thumbnail_url());
        Reply r;
        // A tunnel's SYN that finds no link yet is not sent again: the open times out, the
        // daemon answers 500, and the client asks once more, as the app does.
        const auto fetched = [&, port = port, thumbPath = thumbPath] {
            return Exchange(port, get(thumbPath), &r) && r.status == 200;
        };
        ASSERT_TRUE(Eventually(fetched, 15000)) << r.status;
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.Header("content-type"), "image/jpeg");
        EXPECT_TRUE(r.body == m.thumbnail) << r.body.size() << " bytes, the PC's thumbnail has " << m.thumbnail.size();

        const std::string file = ReadFile(fs::path(folder_) / m.relPath);
        ASSERT_GT(file.size(), 300u);
        auto [cport, contentPath] = SplitUrl(o.url());
        ASSERT_TRUE(Exchange(cport, get(contentPath, "Range: bytes=100-299\r\n"), &r));
        EXPECT_EQ(r.status, 206);
        EXPECT_EQ(r.Header("content-range"), "bytes 100-299/" + std::to_string(file.size()));
        EXPECT_TRUE(r.body == file.substr(100, 200));
    }

    zqe_test::TempDir cloudDir_{"zqe_pc_daemon_cloud"};
    zqe_test::TempDir pcDir_{"zqe_pc_daemon_pc"};
    std::unique_ptr<zqe_cloud::LoopbackCloud> cloud_;
    std::unique_ptr<zqe_pc::PcDevice> pc_;
    LoopbackStorage storage_;
    std::string folder_;
    uint64_t userId_ = 0;
    bool started_ = false;
};

TEST_F(PcDaemonTest, ThePcIsTheUsersPcAndItsCatalogFillsTheDaemons) {
    ccd::ListLinkedDevicesInput in;
    in.set_user_id(userId_);
    ccd::ListLinkedDevicesOutput out;
    ASSERT_EQ(CCDIListLinkedDevices(in, out), 0);
    const ccd::LinkedDeviceInfo* pc = nullptr;
    for (const auto& d : out.devices())
        if (d.device_id() == pc_->DeviceId()) pc = &d;
    ASSERT_NE(pc, nullptr);
    EXPECT_EQ(pc->device_class(), "PC");
    EXPECT_EQ(pc->device_name(), "Kim's PC");
    EXPECT_TRUE(pc->is_storage_node());
    EXPECT_TRUE(pcOnline());

    ASSERT_TRUE(catalogArrived());
    EXPECT_EQ(daemonObjects(media_metadata::MCA_MDQUERY_PHOTOITEM), pcObjects(2, false));
    // Each kind has a sync feature of its own: they arrive in any order.
    const struct {
        media_metadata::DBFilterType_t filter;
        int type;
        bool albums;
    } kinds[] = {{media_metadata::MCA_MDQUERY_VIDEOITEM, 3, false},
                 {media_metadata::MCA_MDQUERY_MUSICTRACK, 1, false},
                 {media_metadata::MCA_MDQUERY_MUSICALBUM, 1, true}};
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.filter);
        EXPECT_TRUE(Eventually([&] { return daemonObjects(k.filter) == pcObjects(k.type, k.albums); }));
    }
    EXPECT_FALSE(pcObjects(3, false).empty());
    EXPECT_FALSE(pcObjects(1, true).empty());
}

TEST_F(PcDaemonTest, AThumbnailAndAContentRangeArriveOverADirectTunnel) {
    ASSERT_TRUE(catalogArrived());
    ASSERT_TRUE(pcOnline());
    fetchThumbnailAndRange();
    EXPECT_GT(pc_->Tunnels()->OpenedDirect(), 0);
    EXPECT_EQ(pc_->Tunnels()->OpenedRelayed(), 0);
}

TEST_F(PcDaemonTest, WithDirectLinksRefusedTheyArriveThroughTheRelay) {
    pc_->RefuseDirect(true);
    ASSERT_TRUE(catalogArrived());
    ASSERT_TRUE(pcOnline());
    fetchThumbnailAndRange();
    EXPECT_EQ(pc_->Tunnels()->OpenedDirect(), 0);
    EXPECT_GT(pc_->Tunnels()->OpenedRelayed(), 0);
}

TEST_F(PcDaemonTest, RemoteFilesListReadAndUploadThroughTheTunnel) {
    ASSERT_TRUE(pcOnline());
    const uint64_t ds = pc_->HostedDataset();
    ASSERT_NE(ds, 0u);
    // The daemon's cache learns of the hosted dataset with the user's datasets.
    ASSERT_TRUE(Eventually([&] {
        Reply r;
        return Exchange(servicePort(), get("/rf/dataset"), &r) && r.status == 200 &&
               r.body.find("\"datasetId\":" + std::to_string(ds)) != std::string::npos;
    }));
    const uint16_t port = servicePort();
    const std::string dsText = std::to_string(ds);

    Reply r;
    ASSERT_TRUE(Exchange(port, get("/rf/dir/" + dsText + "/Photos"), &r));
    ASSERT_EQ(r.status, 200) << r.body;
    const json listing = json::parse(r.body, nullptr, false);
    ASSERT_TRUE(listing.is_object()) << r.body;
    std::map<std::string, uint64_t> listed, onDisk;
    for (const auto& e : listing["fileList"]) listed[e["name"].get<std::string>()] = e["size"].get<uint64_t>();
    for (const auto& e : fs::directory_iterator(fs::path(folder_) / "Photos"))
        onDisk[e.path().filename().string()] = e.is_directory() ? 0 : e.file_size();
    EXPECT_EQ(listed, onDisk);
    EXPECT_EQ(listing["numOfFiles"].get<size_t>(), onDisk.size());

    // A file read byte for byte.
    fs::path photo;
    for (const auto& e : fs::recursive_directory_iterator(fs::path(folder_) / "Photos"))
        if (e.is_regular_file()) {
            photo = e.path();
            break;
        }
    ASSERT_FALSE(photo.empty());
    const std::string rel = fs::relative(photo, folder_).string();
    ASSERT_TRUE(Exchange(port, get("/rf/file/" + dsText + "/" + rel), &r));
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body == ReadFile(photo)) << r.body.size() << " bytes";

    // A queued upload arrives in the PC's folder.
    std::string upload(150000, '\0');
    for (size_t i = 0; i < upload.size(); ++i) upload[i] = static_cast<char>((i * 131 + 7) % 251);
    const std::string local = app_.path() + "/upload.bin";
    ccdtest::WriteBytes(local, upload);
    const std::string order =
        json{{"datasetId", ds}, {"op", "upload"}, {"path", "Uploads/from phone.bin"}, {"filepath", local}}.dump();
    ASSERT_TRUE(Exchange(port,
                         "POST /rf/async HTTP/1.1\r\nHost: 127.0.0.1\r\n" + sessionHeaders() +
                             "Content-Type: application/json\r\nContent-Length: " + std::to_string(order.size()) +
                             "\r\n\r\n" + order,
                         &r));
    ASSERT_EQ(r.status, 200) << r.body;
    const fs::path arrived = fs::path(folder_) / "Uploads" / "from phone.bin";
    EXPECT_TRUE(Eventually([&] { return fs::exists(arrived) && ReadFile(arrived) == upload; }));
}

TEST_F(PcDaemonTest, WithThePcOfflineAThumbnailComesFromTheCloud) {
    ASSERT_TRUE(catalogArrived());
    ASSERT_TRUE(pcOnline());
    auto photo = firstPhoto();
    ASSERT_TRUE(photo);
    const auto& [o, m] = *photo;
    ASSERT_TRUE(pc_->SetOffline(true));
    ASSERT_TRUE(Eventually([&] {
        ccd::DeviceConnectionStatus st;
        DeviceStateCache_GetDeviceConnectionStatus(pc_->DeviceId(), &st);
        return st.state() == ccd::DEVICE_CONNECTION_OFFLINE;
    }));
    const int directBefore = pc_->Tunnels()->OpenedDirect();
    auto [port, path] = SplitUrl(o.thumbnail_url());
    Reply r;
    const auto fetched = [&, port = port, path = path] { return Exchange(port, get(path), &r) && r.status == 200; };
    ASSERT_TRUE(Eventually(fetched, 10000)) << r.status;
    EXPECT_EQ(r.Header("content-type"), "image/jpeg");
    EXPECT_TRUE(r.body == m.thumbnail) << r.body.size() << " bytes";
    EXPECT_EQ(pc_->Tunnels()->OpenedDirect(), directBefore);
}

}  // namespace
