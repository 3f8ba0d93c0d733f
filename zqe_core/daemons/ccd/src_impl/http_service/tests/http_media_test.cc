// The media, mini media server and cloud-document handlers over real sockets on
// 127.0.0.1: thumbnail cache files and pinned files on disk, a real pinned-media store,
// the media server as the scripted tunnel peer and the cloud storage service and object
// store as the scripted HTTPS server; for what devices of the home network can hold, a
// network of the test's own with two such devices.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "ccd_config.hpp"
#include "ccd_doubles.h"
#include "http_test_fixture.h"
#include "pin_manager.hpp"

namespace {

using namespace httptest;
using json = nlohmann::json;

// 0xab is 171 in decimal, the sourceDeviceId that the pin requests below send in their JSON.
constexpr uint64_t kServer = 0xab;  // the media server (a linked storage node)
// The same id as the /mm/ paths write it: sixteen hexadecimal digits with leading zeros.
const char kServerHex[] = "00000000000000ab";
// The two dataset ids show up in the targets the scripted cloud server receives, such as
// /vcs/metadata/getcompid/77/ and /vcs/dir/88/, which is how the tests tell which dataset a
// handler chose.
constexpr uint64_t kMetadataDataset = 77;
constexpr uint64_t kCloudDocDataset = 88;

// URL-safe base64 with "=" padding, written here from the alphabet.
std::string B64(const std::string& in) {
    // The last two characters are "-" and "_" in place of "+" and "/", so an encoded id never adds
    // a path separator. Worked example: "p1" is the bytes 0x70 0x31, giving the indexes 28, 3 and
    // 4 and so "cDE=".
    static const char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    for (size_t i = 0; i < in.size(); i += 3) {
        // The cast keeps bytes from 0x80 up from being sign-extended, which would set the higher
        // bits of the 24-bit group.
        uint32_t v = static_cast<unsigned char>(in[i]) << 16;
        if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
        if (i + 2 < in.size()) v |= static_cast<unsigned char>(in[i + 2]);
        out += a[v >> 18 & 63];
        out += a[v >> 12 & 63];
        // A group of one input byte ends in "==", a group of two in "=".
        out += i + 1 < in.size() ? a[v >> 6 & 63] : '=';
        out += i + 2 < in.size() ? a[v & 63] : '=';
    }
    return out;
}

// Encodes the slash too, so that a whole file path travels as one path segment: "/a b" becomes
// "%2Fa%20b".
std::string PctEncode(const std::string& in) {
    std::string out;
    char buf[4];
    // Reading the bytes as unsigned char keeps isalnum within its valid range and makes %02X print
    // exactly two digits, which with the percent sign and the NUL fill the four-byte buffer.
    for (unsigned char c : in) {
        if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    return out;
}

// Makes the missing parent folders first, since a stream does not create them. The temporary
// stream closes at the end of its statement, so the bytes are in the file before the function
// returns.
void WriteFile(const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Byte i is (7 * i + seed) modulo 256. Two seeds such as 1 and 2 give data that differs at every
// position, and a range that starts one byte off differs by 7 in each byte.
std::string Pattern(size_t n, int seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + seed);
    return s;
}

// Stands in for the media catalog. It returns 0 in every case, and an empty result is how it says
// that an object is unknown, which the "nope" row of the refusal table relies on.
int CatalogWithP1(uint64_t deviceId, int type, const std::string& search, const std::string&,
                  google::protobuf::RepeatedPtrField<media_metadata::MCAMetadataQueryObject>& out) {
    // The search text is compared literally, so this stub finds p1 only if the handler writes its
    // query in exactly this form.
    if (deviceId == kServer && (type == 5 || type == 1) && search == "object_id = 'p1'")
        out.Add()->set_collection_id("album/1");
    return 0;
}

// The calling thread in a network of its own, its loopback interface up and carrying two
// addresses off the loopback network: two devices of a home network, each its own
// address. The thread goes back to the network it was in when this goes; the threads it
// starts meanwhile (the service's) stay in the new one. Needs the right to make a
// network (CAP_SYS_ADMIN); ok() is false without it.
class TwoDeviceNetwork {
public:
    TwoDeviceNetwork() {
        // Opened before unshare, while the path still names the old network; the descriptor is the
        // way back for the destructor. The thread-self path matters because unshare moves only the
        // calling thread.
        previous_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        // On this early return entered_ stays false, so the destructor closes the descriptor
        // without trying to switch networks.
        if (previous_ < 0 || unshare(CLONE_NEWNET) != 0) return;
        entered_ = true;
        const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq up{};
        std::strncpy(up.ifr_name, "lo", IFNAMSIZ - 1);
        // A new network namespace starts with its loopback interface down. The present flags are
        // read first, so that only IFF_UP is added to them.
        bool ok = s >= 0 && ioctl(s, SIOCGIFFLAGS, &up) == 0;
        up.ifr_flags |= IFF_UP;
        ok = ok && ioctl(s, SIOCSIFFLAGS, &up) == 0;
        // Alias names let one interface carry several addresses; each SIOCSIFADDR below sets the
        // address of its own alias.
        const char* const names[] = {"lo:1", "lo:2"};
        in_addr* const addrs[] = {&first_, &second_};
        const char* const texts[] = {"10.77.0.1", "10.77.0.2"};
        for (int i = 0; i < 2 && ok; ++i) {
            ifreq a{};
            // At most IFNAMSIZ - 1 characters are copied into a zeroed structure, so the name
            // always ends in a NUL.
            std::strncpy(a.ifr_name, names[i], IFNAMSIZ - 1);
            auto* sin = reinterpret_cast<sockaddr_in*>(&a.ifr_addr);
            sin->sin_family = AF_INET;
            ok = inet_pton(AF_INET, texts[i], &sin->sin_addr) == 1 && ioctl(s, SIOCSIFADDR, &a) == 0;
            *addrs[i] = sin->sin_addr;
        }
        if (s >= 0) close(s);
        ok_ = ok;
    }
    ~TwoDeviceNetwork() {
        // A failure here is reported because the thread would otherwise run the following tests
        // inside this private network.
        if (entered_ && setns(previous_, CLONE_NEWNET) != 0) ADD_FAILURE() << "could not go back to the test's network";
        if (previous_ >= 0) close(previous_);
    }
    bool ok() const { return ok_; }
    uint32_t first() const { return first_.s_addr; }    // network order
    uint32_t second() const { return second_.s_addr; }  // network order

private:
    int previous_ = -1;
    bool entered_ = false;
    bool ok_ = false;
    // Filled in network byte order by inet_pton, the order in which LanConn takes its addresses.
    in_addr first_{}, second_{};
};

// A client connection from the address `from` to `to`:`port` (addresses in network order).
class LanConn {
public:
    // Binding the client socket before connecting fixes its source address, by which the service
    // tells one device from another. The source port is left 0, so the kernel picks a free one and
    // one device can hold many connections.
    LanConn(uint32_t from, uint32_t to, uint16_t port) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = from;
        sockaddr_in b{};
        b.sin_family = AF_INET;
        b.sin_port = htons(port);
        b.sin_addr.s_addr = to;
        connected_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                     connect(fd_, reinterpret_cast<sockaddr*>(&b), sizeof b) == 0;
    }
    ~LanConn() { close(fd_); }
    bool connected() const { return connected_; }
    bool Send(const std::string& bytes) {
        // MSG_NOSIGNAL turns a send on a connection the peer has dropped into an error return
        // instead of a SIGPIPE that would end the test program. A send that takes only part of the
        // bytes counts as a failure too.
        return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // Reads until the service closes the connection (at most `limit`); what came goes to
    // `got`. False when it is still open at the limit.
    bool ReadToClose(std::chrono::milliseconds limit, std::string* got = nullptr) {
        // One deadline covers the whole read, however many pieces arrive; the time left is worked
        // out again before each poll.
        const auto end = std::chrono::steady_clock::now() + limit;
        std::vector<char> buf(256 * 1024);
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            // A time-out or an interrupted poll goes back to the deadline check, which alone
            // decides when to give up.
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            const ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
            // Both an orderly close (0) and a reset (-1) count as closed, since a service that
            // drops a connection with unread input may cause either.
            if (n <= 0) return true;
            if (got) got->append(buf.data(), static_cast<size_t>(n));
        }
    }
    // Whether sending goes on being taken for `span` (a byte every 10 ms): false once a
    // send fails, the service's end of the connection being gone.
    bool KeepsTakingBytes(std::chrono::milliseconds span) {
        const auto end = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < end) {
            // One successful send proves little: the first bytes after the far end has closed may
            // still be accepted locally, and only the reset they provoke makes a later send fail.
            // Hence the repeated sends over the span.
            if (!Send("b")) return false;
            usleep(10000);
        }
        return true;
    }
    // Whether the service ended the connection, seen without reading anything of it.
    bool EndedByService() const {
        // Asks the kernel for the state of the connection. Reading instead would empty the receive
        // buffer and let a stalled sender go on, which would spoil the very condition under test.
        // A FIN or a reset from the service moves the state away from TCP_ESTABLISHED.
        tcp_info info{};
        socklen_t length = sizeof info;
        return getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 && info.tcpi_state != TCP_ESTABLISHED;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

// Sets up a pinned-media store, a stub catalog and a scripted HTTPS server around the base
// fixture's service and tunnel peer. The HTTPS server plays both the cloud storage service and the
// object store, so the order of its recorded requests shows the course of a whole exchange.
class MediaTest : public HttpServiceTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(ca_.WriteCertFile(app_.path() + "/ca.pem"));
        // The HTTP client is given the test's own authority, which issued the scripted server's
        // certificate.
        ASSERT_EQ(VPLHttp2::SetCaFile(app_.path() + "/ca.pem"), 0);
        https_ = std::make_unique<fake::HttpsServer>(fake::HttpsServer::Options{true, ca_.Issue()});
        // Started ahead of the base class's set-up because AddDetails puts this server's port into
        // the cached datasets.
        ASSERT_TRUE(https_->Start());
        // These settings belong to the whole process, so TearDown puts the saved values back for
        // the tests that follow.
        savedVirt_ = __ccdConfig.mediaMetadataThumbVirtDownload;
        savedCache_ = __ccdConfig.useThumbnailCache;
        __ccdConfig.useThumbnailCache = 1;
        HttpServiceTest::SetUp();
        // The folder is named before the store is initialised, and lies under this test's own
        // root, so pins do not carry over between tests.
        PinnedMediaManager_SetPinDir(root() + "/pin/");
        ASSERT_EQ(PinnedMediaManager_Init(), 0);
        HttpSvc::Ccd::SetCatalogQuery(CatalogWithP1);
        auto* docs = vcs_.datasets.add_dataset_details();
        docs->set_datasetid(kCloudDocDataset);
        docs->set_datasetname("Cloud Doc");
        docs->set_contenttype("x");
        docs->set_storageclusterhostname("127.0.0.1");
        docs->set_storageclusterport(https_->port());
    }
    void TearDown() override {
        // The base class goes first, ahead of the pinned store and the HTTPS server that the
        // service's handlers use.
        HttpServiceTest::TearDown();
        PinnedMediaManager_Destroy();
        __ccdConfig.mediaMetadataThumbVirtDownload = savedVirt_;
        __ccdConfig.useThumbnailCache = savedCache_;
        https_->Stop();
        VPLHttp2::SetCaFile("");
    }
    void AddDetails(ccd::CachedUserDetails& d) override {
        auto* dev = d.add_cached_devices();
        dev->set_deviceid(kServer);
        dev->set_devicename("PC");
        // A dataset of the media-metadata type ahead of the user's media-metadata
        // dataset: the cloud's thumbnails are where the catalog's sync takes them from,
        // the dataset the daemon core finds by name and type.
        auto* other = d.add_datasets()->mutable_details();
        // This is dataset 78. The scripted cloud of the thumbnail test answers metadata requests
        // for 77 only, so a lookup that chose by this type would end in a 404 there.
        other->set_datasetid(kMetadataDataset + 1);
        other->set_datasetname("Media");
        other->set_contenttype("x");
        other->set_datasettype(vplex::vsDirectory::MEDIA_METADATA);
        other->set_storageclusterhostname("127.0.0.1");
        other->set_storageclusterport(https_->port());
        auto* mm = d.add_datasets()->mutable_details();
        mm->set_datasetid(kMetadataDataset);
        mm->set_datasetname("Media MetaData VCS");
        mm->set_contenttype("x");
        mm->set_datasettype(vplex::vsDirectory::USER_CONTENT_METADATA);
        mm->set_storageclusterhostname("127.0.0.1");
        mm->set_storageclusterport(https_->port());
        auto* docs = d.add_datasets()->mutable_details();
        docs->set_datasetid(kCloudDocDataset);
        docs->set_datasetname("Cloud Doc");
        docs->set_contenttype("x");
        // The asynchronous upload test expects this location to reach the enqueue call unchanged.
        docs->set_datasetlocation("loc-1");
    }
    // With `head` true the reader expects no body after the head. Without it, the answer to a HEAD
    // that announces Content-Length: 1000 would keep the read waiting for bytes that never come. A
    // failed read is recorded and the reply is still returned.
    Reply Ask(Client& c, const std::string& request, bool head = false) {
        c.Send(request);
        Reply r;
        EXPECT_TRUE(c.Read(r, head)) << request;
        return r;
    }
    // Builds a request with the session headers. Content-Length is written only for a body that is
    // not empty, so a bodiless POST or PUT goes out without the field.
    std::string Req(const std::string& method, const std::string& path, const std::string& body = "",
                    const std::string& extra = "") {
        return method + " " + path + " HTTP/1.1\r\n" + extra + SessionHeaders() +
               (body.empty() ? "" : "Content-Length: " + std::to_string(body.size()) + "\r\n") + "\r\n" + body;
    }
    // Both ids are encoded separately, which lets them hold blanks or slashes and still take one
    // path segment each.
    std::string ThumbUrl(const std::string& object, const std::string& collection, const std::string& ext = "jpg") {
        return std::string("/mm/") + kServerHex + "/t/" + B64(object) + "/" + B64(collection) + "/" + ext;
    }
    // Mirrors the layout of the thumbnail cache on disk: the collection id is a folder name as it
    // stands, after "co", while the object id is encoded in the file name. A change of layout in
    // the handler must be matched here.
    std::string CachePath(const char* type, const std::string& object, const std::string& collection) {
        return userDir(kUser) + "/mm/" + type + "/t/ca" + kServerHex + "/co" + collection + "/" + B64(object) + ".jpg";
    }

    fake::TestCa ca_;
    std::unique_ptr<fake::HttpsServer> https_;
    int32_t savedVirt_ = 1;
    int32_t savedCache_ = 1;
};

// ---------------------------------------------------------------------------------------
// Media handler

TEST_F(MediaTest, CachedThumbnailPrefersTheMusicCopyAndServesRanges) {
    // The two copies have equal size and different bytes, so only the body tells which one was
    // served.
    const std::string mu = Pattern(1000, 1), ph = Pattern(1000, 2);
    WriteFile(CachePath("mu", "obj1", "album 1"), mu);
    WriteFile(CachePath("ph", "obj1", "album 1"), ph);
    const std::string url = ThumbUrl("obj1", "album 1");
    // All requests of this test share one connection, so each answer must also end exactly where
    // its Content-Length says, the 416 included.
    Client c(port_);
    Reply r = Ask(c, Get(url, ""));
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body == mu);
    EXPECT_EQ(r.Header("Content-Type"), "image/jpeg");
    // An absent Content-Range is written as nullopt and is checked as such. "bytes=0-" covers the
    // whole file and is expected as a plain 200; "bytes=10-19" includes both ends and so means 10
    // bytes; "bytes=2000-" starts past the 1000 bytes and gives 416.
    struct Case {
        std::string range;
        int status;
        std::optional<std::string> contentRange;
        std::string body;
    } cases[] = {
        {"bytes=0-", 200, std::nullopt, mu},
        {"bytes=10-19", 206, "bytes 10-19/1000", mu.substr(10, 10)},
        {"bytes=2000-", 416, "bytes */1000", ""},
        {"bytes=990-", 206, "bytes 990-999/1000", mu.substr(990)},
    };
    for (const auto& k : cases) {
        r = Ask(c, Get(url, "Range: " + k.range + "\r\n"));
        EXPECT_EQ(r.status, k.status) << k.range;
        EXPECT_EQ(r.Header("Content-Range"), k.contentRange) << k.range;
        EXPECT_EQ(r.Header("Content-Length"), std::to_string(k.body.size())) << k.range;
        // EXPECT_TRUE on the comparison keeps binary bodies out of the failure message.
        EXPECT_TRUE(r.body == k.body) << k.range;
    }
    // No tunnel was opened, so the answers came from the cache files and not from the media
    // server.
    EXPECT_EQ(peer_->Opens(), 0u);
}

TEST_F(MediaTest, TraversalCollectionIdsAndControlCharactersInQueriesGet400) {
    // A file where a traversal would land must never be served.
    WriteFile(userDir(kUser) + "/mm/ph/t/x/" + B64("obj1") + ".jpg", "secret");
    Client c(port_);
    // The ids travel encoded, so the slashes and dots get past the splitting of the path and only
    // appear once the handler decodes them. The explicit length 3 keeps the NUL inside the string;
    // without it the id would be just "a".
    for (const std::string& col : std::vector<std::string>{"../x", "a/b", "a\\b", std::string("a\0b", 3), ".."}) {
        Reply r = Ask(c, Get(ThumbUrl("obj1", col), ""));
        EXPECT_EQ(r.status, 400) << col;
        EXPECT_EQ(r.body, "") << col;
    }
    const std::string content = std::string("/mm/") + kServerHex + "/c/" + B64("obj1") + "/" + B64("obj1") + ".jpg";
    // Query values end up in header lines of the relayed request, where a decoded line break would
    // start a header of its own. The rows try an encoded CR LF, a raw control byte, a line feed
    // inside a number and an encoded DEL.
    for (const std::string q : {"?fmt=JPEG%0D%0AX-evil:%201", "?fmt=JPEG\x01", "?width=4%0A80&height=480",
                                "?width=480&height=480%7F"}) {
        Reply r = Ask(c, Get(content + q, ""));
        EXPECT_EQ(r.status, 400) << q;
    }
    // Each request was turned down before a tunnel was opened for it.
    EXPECT_EQ(peer_->Opens(), 0u);
}

TEST_F(MediaTest, RelayedContentCarriesTheTranscodingHeadersAndNoSessionHeaders) {
    PeerAnswers({"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Type: image/jpeg\r\n\r\njpg"});
    Client c(port_);
    const std::string base = std::string("/mm/") + kServerHex + "/c/" + B64("p1");
    // The last path segment and the query are for the handler: the relayed request line below
    // holds neither, and the query comes back as headers.
    Reply r = Ask(c, Get(base + "/" + B64("p1") + ".jpg?fmt=JPEG&height=480&width=480"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "jpg");
    r = Ask(c, Get(base + "?fmt=PNG&width=480"));
    EXPECT_EQ(r.status, 200);
    const auto heads = SeenHeads();
    ASSERT_EQ(heads.size(), 2u);
    // The check is anchored at position 0, so the whole request line must match, not just a part
    // of it.
    EXPECT_EQ(heads[0].rfind("GET " + base + " HTTP/1.1\r\n", 0), 0u) << heads[0];
    EXPECT_NE(heads[0].find("qxt_xcode_fmt: JPEG\r\n"), std::string::npos);
    // The dimension header joins both query values, so it takes a width and a height; the second
    // request gives a width alone and must go without it.
    EXPECT_NE(heads[0].find("qxt_xcode_dimension: 480,480\r\n"), std::string::npos);
    // The collection id comes from the catalog stub, which answers "album/1" for p1; its slash is
    // sent percent-encoded.
    EXPECT_NE(heads[0].find("X-qx-collectionId: album%2F1\r\n"), std::string::npos);
    EXPECT_NE(heads[1].find("qxt_xcode_fmt: PNG\r\n"), std::string::npos);
    EXPECT_EQ(heads[1].find("qxt_xcode_dimension"), std::string::npos);  // width alone
    for (const auto& h : heads) {
        EXPECT_EQ(h.find("x-qx-sessionHandle"), std::string::npos);
        EXPECT_EQ(h.find("x-qx-serviceTicket"), std::string::npos);
    }
    ASSERT_EQ(peer_->OpenedTo().size(), 2u);
    // The device comes from the second path segment and the tunnel service from the first.
    EXPECT_EQ(peer_->OpenedTo()[0], (std::pair<uint64_t, std::string>{kServer, "mm"}));
    // Sixteen zeros are no device.
    r = Ask(c, Get("/mm/0000000000000000/c/" + B64("p1")));
    EXPECT_EQ(r.status, 400);
}

TEST_F(MediaTest, OfflineMediaServersThumbnailComesFromTheCloudAndItsTemporaryFileGoes) {
    __ccdConfig.mediaMetadataThumbVirtDownload = 0;
    const std::string thumb = Pattern(300, 9);
    const std::string objectPath = "/store/thumb-9";
    // Scripts the chain of lookups the handler has to follow: the path gives component id 9, that
    // gives revision 3, and the access record gives the object's URL with a header to send. Each
    // step answers by the start of its target, and a request outside the chain gets 404.
    https_->SetHandler([&](const fake::HttpRequest& req) {
        if (req.target.rfind("/vcs/metadata/getcompid/77/", 0) == 0)
            return fake::HttpReply::Text(200, "{\"compId\":9}", "application/json");
        if (req.target.rfind("/vcs/metadata/filemetadata/77/", 0) == 0)
            return fake::HttpReply::Text(
                200, "{\"name\":\"t\",\"compId\":9,\"numOfRevisions\":1,\"revisionList\":[{\"revision\":3,\"size\":300}]}",
                "application/json");
        if (req.target.rfind("/vcs/metadata/accessinfo/77/", 0) == 0)
            return fake::HttpReply::Text(
                200, "{\"accessUrl\":\"" + https_->Url(objectPath) + "\",\"header\":{\"x-store-key\":\"k1\"}}",
                "application/json");
        if (req.target == objectPath) return fake::HttpReply::Text(200, thumb, "application/octet-stream");
        return fake::HttpReply::Text(404, "");
    });
    Client c(port_);
    Reply r = Ask(c, Get(ThumbUrl("obj1", "album 1"), ""));
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body == thumb);
    EXPECT_EQ(r.Header("Content-Type"), "image/jpeg");
    const auto reqs = https_->Requests();
    // Four requests, one for each step. The count is asserted first because the checks below index
    // into the list.
    ASSERT_EQ(reqs.size(), 4u);
    // The collection "album 1" is percent-encoded inside the cloud path, and the dataset is 77
    // rather than the 78 listed ahead of it.
    EXPECT_EQ(reqs[0].target.rfind("/vcs/metadata/getcompid/77/ph/t/ca" + std::string(kServerHex) + "/coalbum%201/", 0),
              0u)
        << reqs[0].target;
    // The request to the object store carries the access record's header and must not carry the
    // user's session, which is meant for the cloud service alone.
    EXPECT_EQ(reqs[3].Header("x-store-key"), "k1");
    EXPECT_EQ(reqs[3].Header("X-qx-serviceTicket"), std::nullopt);
    EXPECT_EQ(reqs[3].Header("X-qx-sessionHandle"), std::nullopt);
    // The temporary download is gone.
    const std::string temp = userDir(kUser) + "/httpthumb.temp";
    ASSERT_TRUE(std::filesystem::is_directory(temp));
    // The handler deletes it once the answer is out: wait for that, bounded.
    auto emptied = [&] {
        // At most 500 waits of 2 ms, so about one second, after which the folder's state is
        // reported as it is.
        for (int i = 0; i < 500 && !std::filesystem::is_empty(temp); ++i) usleep(2000);
        return std::filesystem::is_empty(temp);
    };
    EXPECT_TRUE(emptied());
    // A thumbnail the cloud lacks: 400, and still nothing left behind.
    https_->SetHandler([](const fake::HttpRequest&) { return fake::HttpReply::Text(404, ""); });
    // Another object id is used, so nothing fetched for obj1 can answer this request.
    r = Ask(c, Get(ThumbUrl("obj2", "album 1"), ""));
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(emptied());
    EXPECT_EQ(peer_->Opens(), 0u);
}

// ---------------------------------------------------------------------------------------
// Mini media server and pinned content

// A device of the network holds 16 connections that announce a body and send 2 bytes of
// it, and one that asks for a pinned file and takes none of it: it gets no more than its
// share of the places, each of its connections ends within the service's time-outs, and
// another device is served the whole file meanwhile.
TEST_F(MediaTest, ADeviceHoldingSlowBodiesOrNotReadingIsDroppedWhileAnotherIsServed) {
    // Created before the restart below, so that the service's listening socket and threads belong
    // to this network, and destroyed last of the test's objects.
    TwoDeviceNetwork net;
    if (!net.ok()) GTEST_SKIP() << "no network of the test's own (making one needs CAP_SYS_ADMIN)";
    HttpServiceLimits limits;
    // Short time-outs keep the test brief. The other limits stay at their defaults, which is why
    // the default maxConnectionsPerPeer can be used for the counts at the end.
    limits.bodyTimeoutMs = 1500;
    limits.sendTimeoutMs = 1500;
    ASSERT_NO_FATAL_FAILURE(Restart(limits));
    const HttpServiceLimits defaults;

    // A pinned file larger than what the two ends' socket buffers hold.
    const std::string file = app_.path() + "/media/long.MP4";
    // 48 MiB. A smaller file might fit into the socket buffers, and then the service would finish
    // sending although the client reads nothing.
    const std::string clip = Pattern(48 * 1024 * 1024, 3);
    WriteFile(file, clip);
    std::string mmPath;
    {
        Client c(port_);
        ASSERT_EQ(Ask(c, Req("PUT", "/minidms/pin/" + PctEncode(file), "{\"sourceDeviceId\":171}")).status, 200);
        const Reply r = Ask(c, Req("GET", "/minidms/pin/" + PctEncode(file)));
        ASSERT_EQ(r.status, 200);
        const std::string url = json::parse(r.body)["url"];
        // Only the path of the returned URL is kept, since the devices reach the service by its
        // address in the private network.
        mmPath = url.substr(url.find("/mm/"));
    }

    using std::chrono::milliseconds;
    using Clock = std::chrono::steady_clock;
    // Taken before the first connection, so the later checks of elapsed time count from a point no
    // later than the start of any hold.
    const auto t0 = Clock::now();
    // Opened before the slow ones so that it surely holds one of the device's places; the count of
    // dropped connections depends on it. Source and destination are the same address, which makes
    // the service see the first device as its peer.
    LanConn stalled(net.first(), net.first(), port_);
    ASSERT_TRUE(stalled.connected());
    ASSERT_TRUE(stalled.Send(Get(mmPath, "")));
    std::vector<std::unique_ptr<LanConn>> slow;
    for (int i = 0; i < 16; ++i) {
        slow.push_back(std::make_unique<LanConn>(net.first(), net.first(), port_));
        ASSERT_TRUE(slow.back()->connected());
        // The head is complete and announces 1000 bytes, so the service goes on waiting for the
        // 998 that are not sent.
        ASSERT_TRUE(slow.back()->Send("POST /mm/x HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\n\r\nab"));
    }

    // The other device: served the whole file while the first one holds its places.
    {
        LanConn other(net.second(), net.first(), port_);
        ASSERT_TRUE(other.connected());
        ASSERT_TRUE(other.Send(Get(mmPath, "")));
        std::string got;
        // Reading until the close collects the whole answer, since pinned content ends its
        // connection.
        EXPECT_TRUE(other.ReadToClose(milliseconds(60000), &got));
        ASSERT_EQ(got.rfind("HTTP/1.1 200 ", 0), 0u) << got.substr(0, 200);
        const size_t body = got.find("\r\n\r\n");
        ASSERT_NE(body, std::string::npos);
        // The 4 is the length of the blank-line mark that separates the head from the body.
        EXPECT_EQ(got.size() - body - 4, clip.size());
        EXPECT_TRUE(got.compare(body + 4, std::string::npos, clip) == 0);
    }

    // The first device: its share of the places (the stalled one and seven more); the
    // others refused at once. Each one held ends once the body has not come on for the
    // body time-out.
    int refused = 0, dropped = 0;
    for (size_t i = 0; i < slow.size(); ++i) {
        std::string got;
        // Connections are read one after another, each with its own limit of 21.5 seconds; their
        // time-outs run at the same time in the service.
        EXPECT_TRUE(slow[i]->ReadToClose(milliseconds(limits.bodyTimeoutMs + 20000), &got)) << i;
        // A 503 marks a connection for which no place was left. It is left out of the time check
        // below, which holds only for connections that were kept waiting.
        if (got.rfind("HTTP/1.1 503 ", 0) == 0) {
            ++refused;
            continue;
        }
        EXPECT_EQ(got.rfind("HTTP/1.1 403 ", 0), 0u) << i << ": " << got;
        // An earlier end would mean that the connection was closed for some other reason than the
        // stalled body.
        EXPECT_GE(Clock::now() - t0, milliseconds(limits.bodyTimeoutMs)) << i;
        ++dropped;
    }
    // One place is taken by the stalled download. With the share of eight that the comment above
    // describes, seven connections are dropped and 16 - 7 = 9 are refused.
    EXPECT_EQ(dropped, defaults.maxConnectionsPerPeer - 1);
    EXPECT_EQ(refused, 16 - dropped);
    // The one that takes nothing: ended by the service, seen without reading.
    bool ended = false;
    // Up to 4000 looks 5 ms apart, about 20 seconds in all, far beyond the send time-out of 1.5
    // seconds.
    for (int i = 0; i < 4000 && !ended; ++i) {
        ended = stalled.EndedByService();
        if (!ended) usleep(5000);
    }
    EXPECT_TRUE(ended);
    EXPECT_GE(Clock::now() - t0, milliseconds(limits.sendTimeoutMs));

    // Its places are free again.
    LanConn again(net.first(), net.first(), port_);
    // A small range is enough here: any answer but a 503 shows that a place could be had, and 206
    // shows that it is served normally.
    ASSERT_TRUE(again.Send(Get(mmPath, "Range: bytes=0-9\r\n")));
    std::string got;
    EXPECT_TRUE(again.ReadToClose(milliseconds(20000), &got));
    EXPECT_EQ(got.rfind("HTTP/1.1 206 ", 0), 0u) << got.substr(0, 200);

    // A request refused to a device of the network ends its connection at once: nothing
    // more of what it sends is taken (the loopback app's connection is drained for a
    // second after its answer, for a clean end).
    LanConn pushy(net.first(), net.first(), port_);
    // Sends 100 KiB of an announced 2,000,000 bytes, so the service has to refuse while most of
    // the body is still to come.
    ASSERT_TRUE(pushy.Send("POST /mm/x HTTP/1.1\r\nHost: h\r\nContent-Length: 2000000\r\n\r\n" +
                           std::string(100 * 1024, 'b')));
    std::string refusal;
    EXPECT_TRUE(pushy.ReadToClose(milliseconds(20000), &refusal));
    EXPECT_EQ(refusal.rfind("HTTP/1.1 403 ", 0), 0u) << refusal;
    EXPECT_FALSE(pushy.KeepsTakingBytes(milliseconds(500)));
    // Stops the service while the thread is still in the private network; the network object goes
    // only when the test returns.
    service_.Stop(false);
}

TEST_F(MediaTest, PinnedFileGetsAMediaUrlThatStreamsItWithDlnaHeaders) {
    const std::string file = app_.path() + "/media/clip.MP4";
    const std::string clip = Pattern(3000, 5);
    WriteFile(file, clip);
    // Written with backslashes and without the leading slash: the same key.
    std::string odd = file.substr(1);
    // Turns every slash into a backslash. The GET further down asks with the ordinary path and
    // must find this same pin.
    for (char& ch : odd)
        if (ch == '/') ch = '\\';
    const std::string pinPath = "/minidms/pin/" + PctEncode(odd);
    Client c(port_);
    Reply r = Ask(c, Req("PUT", pinPath, "{\"sourceDeviceId\":171}"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{ \"result\":\"success\"}");
    r = Ask(c, Req("GET", "/minidms/pin/" + PctEncode(file)));
    ASSERT_EQ(r.status, 200);
    unsigned char digest[SHA_DIGEST_LENGTH];
    // A file pinned without a sourceObjectId gets an id made from its path: the 40 hexadecimal
    // digits of the SHA-1 of the full path with forward slashes. Computing it here checks that the
    // pin was stored under the normalised key and not under the spelling in the request.
    SHA1(reinterpret_cast<const unsigned char*>(file.data()), file.size(), digest);
    std::string hex;
    char b[3];
    for (unsigned char d : digest) {
        snprintf(b, sizeof b, "%02x", d);
        hex += b;
    }
    // The id appears twice, as the object and as the file name, and the extension keeps the upper
    // case of the file on disk.
    const std::string mmPath = std::string("/mm/") + kServerHex + "/c/" + B64(hex) + "/" + B64(hex) + ".MP4";
    const std::string url = json::parse(r.body)["url"];
    // Only the start of the address is compared, because the port is chosen when the service
    // starts.
    ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
    EXPECT_EQ(url.substr(url.find("/mm/")), mmPath);

    // Pinned content is answered with "Connection: close": each answer ends its connection.
    auto askPinned = [&](const std::string& request, bool head = false) {
        // Each request needs a client of its own, since the previous answer ended its connection.
        // The pin requests on `c` are not affected by this and go on sharing one connection.
        Client p(port_);
        Reply got = Ask(p, request, head);
        EXPECT_EQ(got.Header("Connection"), "close") << request;
        EXPECT_TRUE(p.AtEof()) << request;
        return got;
    };
    r = askPinned(Get(mmPath, ""));
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body == clip);
    EXPECT_EQ(r.Header("Content-Type"), "video/mp4");
    EXPECT_EQ(r.Header("transferMode.dlna.org"), "Streaming");
    EXPECT_EQ(r.Header("contentFeatures.dlna.org"), "DLNA.ORG_OP=01;DLNA.ORG_FLAGS=00100000000000000000000000000000");
    r = askPinned(Get(mmPath, "Range: bytes=100-199\r\n"));
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(r.Header("Content-Range"), "bytes 100-199/3000");
    // Both ends of a byte range are included, so 100-199 is 100 bytes starting at offset 100.
    EXPECT_TRUE(r.body == clip.substr(100, 100));
    r = askPinned("HEAD " + mmPath + " HTTP/1.1\r\n\r\n", true);  // AtEof: nothing of a body followed
    EXPECT_EQ(r.status, 200);
    // The answer to HEAD announces the size that a GET would send.
    EXPECT_EQ(r.Header("Content-Length"), "3000");

    // A photo pinned under its catalog id gets the interactive transfer mode.
    const std::string photo = app_.path() + "/media/p.jpg";
    WriteFile(photo, "jpeg!");
    // With a sourceObjectId the pin is filed under that id instead of a hash of the path, so the
    // URL below uses p1. The id has to be known to the catalog, which the stub sees to.
    r = Ask(c, Req("PUT", "/minidms/pin/" + PctEncode(photo), "{\"sourceDeviceId\":171,\"sourceObjectId\":\"p1\"}"));
    EXPECT_EQ(r.status, 200);
    r = askPinned(Get(std::string("/mm/") + kServerHex + "/c/" + B64("p1") + "/" + B64("p1") + ".jpg", ""));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "jpeg!");
    EXPECT_EQ(r.Header("transferMode.dlna.org"), "Interactive");

    r = Ask(c, Req("DELETE", "/minidms/pin/" + PctEncode(file)));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{ \"result\":\"success\"}");
    // Asking again after the delete shows that the pin is really gone and that success was not
    // merely reported.
    r = Ask(c, Req("GET", "/minidms/pin/" + PctEncode(file)));
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "");

    // A POST to a pinned object is refused and the connection ends.
    c.Send("POST " + std::string("/mm/") + kServerHex + "/c/" + B64("p1") + " HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
    Reply post;
    ASSERT_TRUE(c.Read(post));
    // The object is still pinned at this point, so the refusal is due to the method and not to a
    // missing file.
    EXPECT_EQ(post.status, 400);
    EXPECT_TRUE(c.AtEof());
    EXPECT_EQ(peer_->Opens(), 0u);
}

// Runs the rows in order on one connection, which must therefore survive every refusal. The file
// exists but is never pinned successfully, so the later GET of its pin, expected to be 404, also
// shows that the refused PUTs left nothing in the store.
TEST_F(MediaTest, MiniMediaServerRefusals) {
    const std::string file = app_.path() + "/media/a.jpg";
    WriteFile(file, "x");
    // The PUT rows each break one condition: a file that is not there (404), a device that is not
    // linked (400), no source device (400) and an object unknown to the catalog (404). Among the
    // rest, "%zz" is no valid escape, and the long device id does not fit in 64 bits, whereas 5 is
    // a proper number that names no device.
    struct Case {
        std::string request;
        int status;
        std::string body;
    } cases[] = {
        {Req("GET", "/minidms/protocolinfo"), 200,
         "{\"protocol\" : \"http-get\",\"network\" : \"*\",\"paramOp\" : \"DLNA.ORG_OP=01\",\"paramFlags\" : "
         "\"DLNA.ORG_FLAGS=00100000000000000000000000000000\"}"},
        {Req("PUT", "/minidms/pin/" + PctEncode(file + ".gone"), "{\"sourceDeviceId\":171}"), 404, ""},
        {Req("PUT", "/minidms/pin/" + PctEncode(file), "{\"sourceDeviceId\":99}"), 400, ""},
        {Req("PUT", "/minidms/pin/" + PctEncode(file), "{\"sourceObjectId\":\"p1\"}"), 400, ""},
        {Req("PUT", "/minidms/pin/" + PctEncode(file), "{\"sourceDeviceId\":171,\"sourceObjectId\":\"nope\"}"), 404,
         ""},
        {Req("GET", "/minidms/pin/" + PctEncode(file)), 404, ""},
        {Req("POST", "/minidms/pin/" + PctEncode(file)), 400, ""},
        {Req("GET", "/minidms/pin/%zz"), 400, ""},
        {Req("GET", "/minidms/pin"), 400, ""},
        {Req("GET", "/minidms/nosuch"), 400, ""},
        {Req("GET", "/minidms/deviceinfo/99999999999999999999999"), 400, ""},
        {Req("GET", "/minidms/deviceinfo/5"), 404, ""},
    };
    Client c(port_);
    for (const auto& k : cases) {
        Reply r = Ask(c, k.request);
        EXPECT_EQ(r.status, k.status) << k.request;
        EXPECT_EQ(r.body, k.body) << k.request;
    }
}

TEST_F(MediaTest, FailureAfterThe200HeadEndsTheConnection) {
    // A pinned "file" that cannot be read: the head promises its size, then the read fails.
    const std::string dir = app_.path() + "/media/folder.jpg";
    // A folder can be opened and has a size, but reading it as a file fails, which brings about a
    // failure after the head has been sent without any need for timing.
    std::filesystem::create_directories(dir);
    Client c(port_);
    Reply r = Ask(c, Req("PUT", "/minidms/pin/" + PctEncode(dir), "{\"sourceDeviceId\":171,\"sourceObjectId\":\"p1\"}"));
    ASSERT_EQ(r.status, 200);
    c.Send(Get(std::string("/mm/") + kServerHex + "/c/" + B64("p1"), ""));
    // Once a head has gone out its status cannot be taken back, so closing short of the announced
    // length is the only way left to tell the client that the body is incomplete.
    EXPECT_FALSE(c.Read(r));  // the announced body never completes ...
    EXPECT_TRUE(c.AtEof());   // ... and the connection is closed, not left in a wrong state
}

// ---------------------------------------------------------------------------------------
// Cloud documents

TEST_F(MediaTest, CloudDocListingReachesTheCloudWithTheServicePrefix) {
    // The scripted server hands out queued replies in order; here a single reply serves the
    // listing.
    https_->Enqueue(fake::HttpReply::Text(200, "{\"numOfFiles\":0}", "application/json"));
    Client c(port_);
    Reply r = Ask(c, Req("GET", "/clouddoc/dir?index=0&max=50"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"numOfFiles\":0}");
    ASSERT_EQ(https_->Requests().size(), 1u);
    const auto got = https_->Requests()[0];
    // The app's own query is kept in front and the service prefix is added after it. 88 is the
    // cloud document dataset from the fixture.
    EXPECT_EQ(got.target, "/vcs/dir/88/?index=0&max=50&prefixServiceName=clouddoc");
    EXPECT_EQ(got.Header("X-qx-sessionHandle"), "77");
    EXPECT_EQ(got.Header("X-qx-deviceId"), std::to_string(kThisDevice));
    r = Ask(c, Req("GET", "/clouddoc/filemetadata/a.txt"));
    EXPECT_EQ(r.status, 400);  // no compId
    // Unlike the line before, this request has its compId, so the 405 is about the method alone.
    r = Ask(c, Req("PUT", "/clouddoc/filemetadata/a.txt?compId=3"));
    EXPECT_EQ(r.status, 405);
    r = Ask(c, Req("GET", "/clouddoc/conflict/x/y?compId=3"));
    EXPECT_EQ(r.body, "{\"conflict\":false}");
    r = Ask(c, Req("POST", "/clouddoc/copyback"));
    EXPECT_EQ(r.body, "{\"numOfRequests\":1}");
    // The copy-back request ends in a notice to the daemon core, which the test double records
    // together with the dataset it was given.
    EXPECT_EQ(ccd_doubles::LastDocSyncDownNotice(), kCloudDocDataset);
}

TEST_F(MediaTest, CloudDocFileIsReadFromTheObjectStoreWithOnlyItsAccessHeaders) {
    // The first of two queued replies is the access record that names the object's URL and header;
    // the second is the object itself. The handler has to ask in this order for the test to pass.
    https_->Enqueue(fake::HttpReply::Text(
        200, "{\"accessUrl\":\"" + https_->Url("/store/o1") + "\",\"header\":{\"x-store-key\":\"k2\"}}",
        "application/json"));
    // A partial answer from the store: bytes 1 to 3 of 5, so three bytes. Status, range and body
    // have to reach the app unchanged.
    fake::HttpReply part = fake::HttpReply::Text(206, "ell", "text/plain");
    part.headers.push_back({"Content-Range", "bytes 1-3/5"});
    https_->Enqueue(part);
    Client c(port_);
    Reply r = Ask(c, Req("GET", "/clouddoc/file/d%201.txt?compId=3&revision=2", "", "Range: bytes=1-3\r\n"));
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(r.body, "ell");
    EXPECT_EQ(r.Header("Content-Range"), "bytes 1-3/5");
    const auto reqs = https_->Requests();
    ASSERT_EQ(reqs.size(), 2u);
    // The blank in the document's name stays encoded on the way to the cloud, and the revision is
    // passed on with the component id.
    EXPECT_EQ(reqs[0].target.rfind("/vcs/accessinfo/88/d%201.txt?compId=3&revision=2", 0), 0u) << reqs[0].target;
    EXPECT_EQ(reqs[1].target, "/store/o1");
    EXPECT_EQ(reqs[1].Header("x-store-key"), "k2");
    // The app's Range goes to the object store, as that is where the bytes are cut.
    EXPECT_EQ(reqs[1].Header("Range"), "bytes=1-3");
    for (const char* h : {"X-qx-userId", "X-qx-sessionHandle", "X-qx-serviceTicket", "X-qx-deviceId"})
        EXPECT_EQ(reqs[1].Header(h), std::nullopt) << h;
}

TEST_F(MediaTest, CloudDocAsyncUploadIsQueuedFromABodyInTwoSegments) {
    const std::string content = app_.path() + "/doc.txt";
    WriteFile(content, "hello");
    Client c(port_);
    // The quotes in the name are escaped by the JSON library and must come out of the handler's
    // parser as plain quotes again.
    const std::string body = json{{"name", "Doc \"1\".txt"}, {"contentPath", content}, {"compId", 4}}.dump();
    const std::string request = Req("POST", "/clouddoc/async", body);
    // Holds back the last 10 bytes of the body and sends them after a pause of 20 ms, so that the
    // handler is likely to see an incomplete JSON text first and must wait for the announced
    // length before it parses.
    c.Send(request.substr(0, request.size() - 10));
    usleep(20000);
    c.Send(request.substr(request.size() - 10));
    Reply r;
    ASSERT_TRUE(c.Read(r));
    EXPECT_EQ(r.status, 201);
    ASSERT_TRUE(r.Header("Location"));
    EXPECT_EQ(r.Header("Location")->rfind("/clouddoc/async/", 0), 0u);
    // 16 is the length of "/clouddoc/async/", so the conversion starts at the request id, which
    // must be above zero.
    EXPECT_GT(std::strtoull(r.Header("Location")->c_str() + 16, nullptr, 10), 0u);
    const auto args = ccd_doubles::LastDocEnqueue();
    EXPECT_EQ(args.userId, kUser);
    EXPECT_EQ(args.datasetId, kCloudDocDataset);
    // This is the location the fixture gave the dataset, so the handler looked the dataset up in
    // the user's details.
    EXPECT_EQ(args.datasetLocation, "loc-1");
    EXPECT_EQ(args.changeType, 1);
    EXPECT_EQ(args.name, "Doc \"1\".txt");
    EXPECT_EQ(args.contentPath, content);
    EXPECT_EQ(args.newName, "<none>");
    EXPECT_EQ(args.compId, 4u);
    // Bodies that must not be queued: a file that is gone, which alone gets an error message, a
    // compId of 0, a rename without the fields it needs, an unknown operation, a path that is not
    // absolute here, and JSON that breaks off.
    struct Case {
        std::string body;
        int status;
        std::string answer;
    } cases[] = {
        {json{{"name", "a"}, {"contentPath", content + ".gone"}}.dump(), 404,
         "{\"errMsg\":\"Can not find upload file. \"}"},
        {json{{"name", "a"}, {"contentPath", content}, {"compId", 0}}.dump(), 400, ""},
        {json{{"op", "rename"}, {"name", "b"}}.dump(), 400, ""},
        {json{{"op", "shred"}, {"name", "b"}}.dump(), 400, ""},
        {json{{"name", "a"}, {"contentPath", "c:\\x"}}.dump(), 400, ""},
        {"{\"name\":", 400, ""},
    };
    for (const auto& k : cases) {
        r = Ask(c, Req("POST", "/clouddoc/async", k.body));
        EXPECT_EQ(r.status, k.status) << k.body;
        EXPECT_EQ(r.body, k.answer) << k.body;
    }
    // One byte more than 64 KiB. The body is sent in full, and the requests after the 413 use the
    // same connection, so the service has to find the start of the next request behind it.
    c.Send("POST /clouddoc/async HTTP/1.1\r\n" + SessionHeaders() + "Content-Length: 65537\r\n\r\n" +
           std::string(65537, ' '));
    ASSERT_TRUE(c.Read(r));
    EXPECT_EQ(r.status, 413);
    // Without an id there is no single request to cancel, and the refusal makes sure that this is
    // not taken to mean all of them.
    r = Ask(c, Req("DELETE", "/clouddoc/async"));
    EXPECT_EQ(r.status, 400);
    r = Ask(c, Req("GET", "/clouddoc/async"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"requestList\":[],\"numOfRequests\":0}");
}

// A request id is a whole run of digits: "<id>x" names no request, and cancels none.
TEST_F(MediaTest, CloudDocRequestIdsWithBytesAfterTheDigitsNameNoRequest) {
    const std::string content = app_.path() + "/doc.txt";
    WriteFile(content, "hello");
    Client c(port_);
    Reply r = Ask(c, Req("POST", "/clouddoc/async", json{{"name", "a.txt"}, {"contentPath", content}}.dump()));
    ASSERT_EQ(r.status, 201);
    ASSERT_TRUE(r.Header("Location"));
    // Kept in a variable because the next answers overwrite the reply.
    const std::string location = *r.Header("Location");
    r = Ask(c, Req("GET", location + "x"));
    EXPECT_EQ(r.status, 400);
    r = Ask(c, Req("DELETE", location + "x"));
    EXPECT_EQ(r.status, 400);
    // Asked last on purpose: a 200 for the exact id proves that the DELETE with the extra
    // character did not cancel the request.
    r = Ask(c, Req("GET", location));
    EXPECT_EQ(r.status, 200) << r.body;
}

// ---------------------------------------------------------------------------------------
// Request framing and connection rules, from RFC 9110 and RFC 9112: raw requests, each on
// a connection of its own, and the answers read off the wire.

TEST_F(MediaTest, RawRequestTable) {
    const std::string thumb = Pattern(1000, 3);
    WriteFile(CachePath("ph", "obj1", "album 1"), thumb);
    const std::string thumbUrl = ThumbUrl("obj1", "album 1");
    const std::string photo = app_.path() + "/media/p.jpg";
    const std::string photoBytes = Pattern(500, 9);
    // The thumbnail of 1000 bytes and the pinned photo of 500 give the table one resource that
    // keeps the connection open and one that ends it.
    WriteFile(photo, photoBytes);
    {
        Client c(port_);
        Reply r = Ask(c, Req("PUT", "/minidms/pin/" + PctEncode(photo), "{\"sourceDeviceId\":171,\"sourceObjectId\":\"p1\"}"));
        ASSERT_EQ(r.status, 200);
    }
    const std::string pinnedUrl = std::string("/mm/") + kServerHex + "/c/" + B64("p1") + "/" + B64("p1") + ".jpg";
    // Run as a request, this would open a tunnel to the media server.
    const std::string smuggled = Get("/cmd/" + std::string(kServerHex) + "/smuggled");
    // The exact length of that request. A reader that accepts the malformed length field would
    // take it as the body, while one that ignores the field would run it.
    const std::string n = std::to_string(smuggled.size());
    // Sent right behind the request under test. Its own answer arrives whole only if the service
    // found the exact end of the request before it.
    const std::string next = Get("/nothere", "");  // answered 400 with an empty body when run

    struct Answer {
        int status;                 // 0: any
        bool head = false;          // the answer to HEAD: a head only
        // A header given as nullopt must be absent from the answer.
        std::vector<std::pair<std::string, std::optional<std::string>>> headers = {};
        // When left as nullopt the body is not compared; an empty string demands an empty body.
        std::optional<std::string> body = std::nullopt;
    };
    struct Case {
        std::string name;
        std::string bytes;
        std::vector<Answer> answers;
        bool closed;  // the connection ends after the answers
    };
    // Expected wherever the end of a request is in doubt: the service cannot tell where the next
    // one starts, so it has to close.
    const Answer refusal{400, false, {{"Connection", "close"}, {"Content-Length", "0"}}, ""};
    // Also a 400, but with keep-alive: the request is understood and merely has no handler. That
    // tells it apart from a refusal over framing.
    const Answer nextAnswer{400, false, {{"Content-Length", "0"}, {"Connection", "Keep-Alive"}}, ""};
    // Adds the blank line that ends the head, so `fields` holds complete header lines, each with
    // its own CR LF.
    auto post = [](const std::string& fields) { return "POST /nothere HTTP/1.1\r\nHost: h\r\n" + fields + "\r\n"; };
    // Rows followed by `smuggled` expect one refusal and the end of the connection. Rows followed
    // by `next` expect a second answer if the connection stays open, or none if it closes. For the
    // ranges of the 1000-byte thumbnail, "bytes=-10" means the last ten, 990 to 999; "bytes=-0"
    // selects nothing and gives 416; and a list of ranges is answered with the whole file.
    const Case cases[] = {
        // (1) framing whose body length cannot be known exactly: 400, close, and the
        // rest is never run as a request.
        {"blank before the colon of Transfer-Encoding", post("Transfer-Encoding : chunked\r\n") + "0\r\n\r\n" + smuggled,
         {refusal}, true},
        {"blank before the colon of Content-Length", post("Content-Length : " + n + "\r\n") + smuggled, {refusal}, true},
        {"two different Content-Lengths", post("Content-Length: 0\r\nContent-Length: " + n + "\r\n") + smuggled,
         {refusal}, true},
        {"hexadecimal Content-Length", post("Content-Length: 0x10\r\n") + smuggled, {refusal}, true},
        {"Content-Length 5,7", post("Content-Length: 5,7\r\n") + "12345" + smuggled, {refusal}, true},
        {"folded header line", post("X-Pad: 1\r\n Content-Length: " + n + "\r\n") + smuggled, {refusal}, true},
        {"chunked request body", post("Transfer-Encoding: chunked\r\n") + "0\r\n\r\n" + smuggled, {refusal}, true},
        // (2) "Connection: close" both ways.
        {"request with Connection: close", Get("/nothere", "Connection: close\r\n") + next,
         {{400, false, {{"Connection", "close"}}, ""}}, true},
        {"HTTP/1.0 without keep-alive", "GET /nothere HTTP/1.0\r\n\r\n" + next, {{400, false, {{"Connection", "close"}}}},
         true},
        {"HTTP/1.0 with keep-alive", "GET /nothere HTTP/1.0\r\nConnection: keep-alive\r\n\r\n" + next,
         {nextAnswer, nextAnswer}, false},
        {"pinned content says close", Get(pinnedUrl, "") + next,
         {{200, false, {{"Connection", "close"}}, photoBytes}}, true},
        // (3) HEAD never carries a body, whichever path builds the answer.
        {"HEAD of a remote-file listing", "HEAD /rf/device HTTP/1.1\r\n" + SessionHeaders() + "\r\n" + next,
         {{200, true, {{"Content-Type", "application/json"}}}, nextAnswer}, false},
        {"HEAD with a failed session check", "HEAD /rf/device HTTP/1.1\r\n\r\n" + next,
         {{400, true, {{"Content-Type", "application/json"}}}, nextAnswer}, false},
        {"HEAD of a cloud document without a session", "HEAD /clouddoc/dir HTTP/1.1\r\nx-qx-userId: 66\r\n\r\n" + next,
         {{400, true, {{"Content-Type", "application/json"}}}, nextAnswer}, false},
        {"HEAD of the mini media server",
         "HEAD /minidms/protocolinfo HTTP/1.1\r\n" + SessionHeaders() + "\r\n" + next,
         {{200, true, {{"Content-Type", "application/json"}}}, nextAnswer}, false},
        {"HEAD of a cached thumbnail", "HEAD " + thumbUrl + " HTTP/1.1\r\n\r\n" + next,
         {{200, true, {{"Content-Length", "1000"}}}, nextAnswer}, false},
        // (4) ranges.
        {"the empty suffix range", Get(thumbUrl, "Range: bytes=-0\r\n") + next,
         {{416, false, {{"Content-Range", "bytes */1000"}, {"Content-Length", "0"}}, ""}, nextAnswer}, false},
        {"a list of ranges", Get(thumbUrl, "Range: bytes=0-5, 7-8\r\n") + next,
         {{200, false, {{"Content-Range", std::nullopt}}, thumb}, nextAnswer}, false},
        {"a list of ranges, the first past the end", Get(thumbUrl, "Range: bytes=5000-6000,0-1\r\n") + next,
         {{200, false, {{"Content-Range", std::nullopt}}, thumb}, nextAnswer}, false},
        {"one range", Get(thumbUrl, "Range: bytes=-10\r\n") + next,
         {{206, false, {{"Content-Range", "bytes 990-999/1000"}}, thumb.substr(990)}, nextAnswer}, false},
        {"a list of ranges of pinned content", Get(pinnedUrl, "Range: bytes=0-5,7-8\r\n"),
         {{200, false, {{"Content-Range", std::nullopt}}, photoBytes}}, true},
        // (8) request targets.
        {"absolute form", "GET http://127.0.0.1:" + std::to_string(port_) + thumbUrl + " HTTP/1.1\r\n\r\n" + next,
         {{200, false, {}, thumb}, nextAnswer}, false},
        {"absolute form with a query", "GET HTTP://localhost/rf/device?x=1 HTTP/1.1\r\n" + SessionHeaders() + "\r\n",
         {{200, false, {{"Content-Type", "application/json"}}}}, false},
        {"empty target", "GET  HTTP/1.1\r\nHost: h\r\n\r\n" + next, {refusal}, true},
    };
    for (const auto& k : cases) {
        // A fresh connection for each row, so that one left closed or out of step cannot affect
        // the next.
        Client c(port_);
        ASSERT_TRUE(c.connected()) << k.name;
        // The whole row is written at once, follow-up request included, before any answer is read;
        // the service receives it as pipelined input.
        c.Send(k.bytes);
        for (size_t i = 0; i < k.answers.size(); ++i) {
            const Answer& a = k.answers[i];
            Reply r;
            // Answers are read strictly in order. A body wrongly sent after a HEAD would be taken
            // for the start of the next answer and fail that read.
            ASSERT_TRUE(c.Read(r, a.head)) << k.name << " #" << i;
            if (a.status != 0) {
                EXPECT_EQ(r.status, a.status) << k.name << " #" << i << " " << r.statusLine;
            }
            for (const auto& [name, value] : a.headers) {
                EXPECT_EQ(r.Header(name), value) << k.name << " " << name;
            }
            if (a.body) {
                EXPECT_TRUE(r.body == *a.body) << k.name << " #" << i << ": " << r.body.size() << " bytes";
            }
        }
        if (k.closed) {
            // The end must come directly after the last expected answer, which proves that the
            // follow-up bytes got no answer of their own.
            EXPECT_TRUE(c.AtEof()) << k.name;
        }
    }
    EXPECT_EQ(peer_->Opens(), 0u);  // nothing smuggled ever ran
}

}  // namespace
