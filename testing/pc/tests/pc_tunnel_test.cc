// The PC's answers over real tunnels: the transport's own opening side (the stack's
// entry points, as the daemon's relay uses them) on device a, the PC on device b, a
// direct link on 127.0.0.1. Requests are written here from the relay's request form.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "fake_local_info.h"
#include "pc_device.h"
#include "pxd_client_internal.h"
#include "test_support.h"
#include "ts_client.h"

namespace zqe_pc {
namespace {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Sends hand-written HTTP/1.1 requests to a running PcDevice and checks the status, headers and
// body of the answers, and often the files left on disk. The fixture starts the PC, gives the
// asking side its port and then brings up the tunnel stack; the tear-down takes the stack down
// before the PC. Exchange carries one request over a tunnel of its own, while First picks a
// catalog object and Mm turns it into a media path. Several tests also switch the PC's hooks for
// stalls, refusals and being offline, then check that service returns once these are lifted.
constexpr uint64_t kUser = 0x5151;
// Request paths spell the PC's id in two ways: as sixteen hex digits under /mm and /cmd
// ("000000000000b0b0") and in decimal under /mediafile/tag (45232).
constexpr uint64_t kDaemon = 0xA0A0, kPc = 0xB0B0;
constexpr uint32_t kInstA = 101, kInstB = 202;
constexpr VPLTime_t kMs = 1000;

struct Reply {
    int status = 0;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
    // The lookup is exact, so the name must be given in lower case, as Exchange stores it. A
    // header that is absent reads the same as an empty one.
    std::string Header(const std::string& n) const {
        auto it = headers.find(n);
        return it == headers.end() ? "" : it->second;
    }
};

// A fixed seed gives the same bytes on every run. Random content makes a lost, repeated or shifted
// piece show up in a comparison, and its zero bytes and line ends show that bodies are carried by
// length.
std::string Pattern(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    std::mt19937 rng(seed);
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

class PcTunnelTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each side has to be told about the other before the PC starts and the stack comes up.
        devices_.a.AddKnownDevice(kPc);
        devices_.b.AddKnownDevice(kDaemon);
        devices_.a.SetVistelMode(12);  // direct links only
        fake::FakeLocalInfo::Ts2Timings t;
        t.retransmitInterval = 30 * kMs;
        t.openTimeout = 1000 * kMs;  // the refused opens wait this long
        t.readTimeout = 5000 * kMs;
        t.closeTimeout = 3000 * kMs;
        t.eventsTimeout = 200 * kMs;
        t.attemptPrxP2PDelaySec = 0;
        devices_.a.SetTs2Timings(t);
        PcOptions o;
        o.folder = dir_.sub("pc");
        o.localInfo = &devices_.b;
        pc_ = std::make_unique<PcDevice>(o);
        ASSERT_TRUE(pc_->Start()) << pc_->LastError();
        // The port is asked for after Start. The address is given in network byte order, hence
        // htonl.
        devices_.a.SetDinAddrPort(kPc, htonl(INADDR_LOOPBACK), pc_->DirectPort());
        std::string err;
        ASSERT_EQ(Ts2::TS_Init(kUser, kDaemon, kInstA, &devices_.a, err), 0) << err;
    }
    void TearDown() override {
        // The stack goes first, while the PC and the devices it was given still exist.
        Ts2::TS_Shutdown();
        pc_.reset();
        // The relay client's login threads are detached: let this test's end.
        EXPECT_EQ(pxd_wait_logins_for_test(10 * 1000 * kMs), 1);
        EXPECT_EQ(pxd_wait_clients_for_test(10 * 1000 * kMs), 1);
    }

    // Opens a tunnel to the service named by the first path segment, sends the request
    // (head in one write, body in the next, as the relay does) and reads one answer.
    int Exchange(const std::string& method, const std::string& target, Reply* reply,
                 const std::vector<std::pair<std::string, std::string>>& headers = {}, const std::string& body = "") {
        // Takes the text between the first slash and the next "/" or "?": "/rf/dir/7" gives "rf".
        // With neither present the count is huge and substr stops at the end of the target.
        const std::string service = target.substr(1, target.find_first_of("/?", 1) - 1);
        TsOpenParms_t parms;
        parms.user_id = kUser;
        parms.device_id = kPc;
        parms.instance_id = kInstB;
        parms.service_name = service;
        TSIOHandle_t h = 0;
        std::string err;
        int rc = Ts2::TS_Open(parms, &h, err);
        // A failed open returns before the reply is touched, so a Reply used again still holds the
        // previous answer. Check the return code before reading it.
        if (rc != 0) return rc;
        std::string head = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        for (const auto& [k, v] : headers) head += k + ": " + v + "\r\n";
        // PUT and POST state their length even when it is 0, so the PC need not guess whether a
        // body follows.
        if (!body.empty() || method == "PUT" || method == "POST")
            head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        head += "\r\n";
        rc = Ts2::TS_Write(h, head.data(), head.size(), err);
        if (rc == 0 && !body.empty()) rc = Ts2::TS_Write(h, body.data(), body.size(), err);
        std::string raw;
        // The total size of the answer, head included. It stays npos until the head has arrived
        // and told how long the body is.
        size_t need = std::string::npos;
        std::vector<char> buf(65536);
        while (rc == 0 && (need == std::string::npos || raw.size() < need)) {
            // The length goes in as the room in the buffer and comes back as the bytes read, so it
            // is set afresh for each read.
            size_t len = buf.size();
            rc = Ts2::TS_Read(h, buf.data(), &len, err);
            // A tunnel that ends before the whole answer is in leaves here with an error, which is
            // how the cut answer is noticed further down.
            if (rc != 0) break;
            raw.append(buf.data(), len);
            const size_t end = raw.find("\r\n\r\n");
            // The head may arrive in pieces, so the search covers everything read so far. The
            // check on need keeps it from being parsed a second time.
            if (end != std::string::npos && need == std::string::npos) {
                *reply = Reply{};
                // "HTTP/1.1 " is nine characters long, so the status digits start at offset 9.
                reply->status = std::atoi(raw.c_str() + 9);
                size_t pos = raw.find("\r\n") + 2;
                while (pos < end) {
                    // The blank line's marker begins with the line end of the last header, so that
                    // header's eol equals end. pos then moves past end and the loop stops.
                    const size_t eol = raw.find("\r\n", pos);
                    const std::string line = raw.substr(pos, eol - pos);
                    const size_t colon = line.find(':');
                    std::string name = line.substr(0, colon);
                    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                    // Skips the colon and exactly one space after it, so the value is expected to
                    // follow in the form "name: value".
                    reply->headers[name] = line.substr(colon + 2);
                    pos = eol + 2;
                }
                // An answer to HEAD states the length of a body that is not sent, and waiting for
                // it would never finish well. Other answers must carry a Content-Length, because
                // stoull throws on an empty string.
                need = end + 4 + (method == "HEAD" ? 0 : std::stoull(reply->Header("content-length")));
            }
        }
        // The body is filled in only after a complete read; after a cut the reply has its status
        // and headers but an empty body. Surplus bytes that came with the last read are kept, so
        // an exact comparison notices them.
        if (rc == 0) reply->body = raw.substr(raw.find("\r\n\r\n") + 4);
        std::string closeErr;
        // The close result is dropped, so the caller gets the outcome of the exchange itself.
        Ts2::TS_Close(h, closeErr);
        return rc;
    }

    // Kind "t" makes a thumbnail path, with the collection id as a segment of its own. Any other
    // value makes a content path, which leaves the collection id out; a test may send it as a
    // header instead.
    std::string Mm(const std::string& kind, const MediaObject& o) const {
        char dev[17];
        std::snprintf(dev, sizeof dev, "%016llx", static_cast<unsigned long long>(kPc));
        const std::string oid = Base64Url(o.objectId);
        if (kind == "t") return "/mm/" + std::string(dev) + "/t/" + oid + "/" + Base64Url(o.collectionId) + "/jpg";
        return "/mm/" + std::string(dev) + "/c/" + oid + "/" + oid + "." + o.extension;
    }
    // Returns the first object of a catalog type that has a file behind it; 1 is music and 2 is
    // photos. The reference points into catalog_, which the next call replaces, so callers copy
    // the object. If none matches, the test is marked failed and the first object stands in, which
    // needs a catalog that is not empty.
    const MediaObject& First(int type) {
        catalog_ = pc_->CurrentCatalog();
        for (const auto& o : catalog_.objects)
            if (o.catalogType == type && !o.relPath.empty()) return o;
        ADD_FAILURE() << "no object of type " << type;
        return catalog_.objects.front();
    }

    // Members are destroyed in reverse order, so the PC goes before the devices it points to, and
    // both go before the folder it serves.
    zqe_test::TempDir dir_{"zqe_pc_tunnel"};
    fake::FakeDevicePair devices_{kUser, kDaemon, kInstA, kPc, kInstB};
    std::unique_ptr<PcDevice> pc_;
    Catalog catalog_;
};

TEST_F(PcTunnelTest, ListingMatchesTheFolder) {
    const fs::path folder = dir_.sub("pc") + "/Photos/Holiday";
    Reply r;
    ASSERT_EQ(Exchange("GET", "/rf/dir/7/Photos%2FHoliday", &r), 0);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("content-type"), "application/json");
    json expected = json::array();
    for (const char* name : {"beach.jpg", "dunes.jpg"}) {
        // File times may count from another epoch than the system clock. Subtracting the
        // difference between the two clocks' present times turns the write time into Unix seconds.
        // The clocks are read one after the other, so the comparison below allows 2 seconds either
        // way.
        expected.push_back({{"name", name},
                            {"type", "file"},
                            {"size", fs::file_size(folder / name)},
                            {"lastChanged", static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                fs::last_write_time(folder / name).time_since_epoch() -
                                (fs::file_time_type::clock::now().time_since_epoch() -
                                 std::chrono::system_clock::now().time_since_epoch())).count())}});
    }
    const json got = json::parse(r.body);
    EXPECT_EQ(got.at("numOfFiles"), 2);
    ASSERT_EQ(got.at("fileList").size(), 2u);
    // Entries are compared by position, so the listing must come sorted by name, beach before
    // dunes.
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(got["fileList"][i]["name"], expected[i]["name"]);
        EXPECT_EQ(got["fileList"][i]["size"], expected[i]["size"]);
        EXPECT_EQ(got["fileList"][i]["type"], "file");
        EXPECT_NEAR(got["fileList"][i]["lastChanged"].get<double>(), expected[i]["lastChanged"].get<double>(), 2);
    }

    // The root, paged.
    ASSERT_EQ(Exchange("GET", "/rf/dir/7//?index=1&max=1&sortBy=name", &r), 0);
    // index counts from 0 and skips one entry, and max=1 keeps the next: of Music, Photos and
    // Videos only Photos is left. numOfFiles still counts all three, so a client can tell that
    // there is more.
    const json root = json::parse(r.body);
    EXPECT_EQ(root.at("numOfFiles"), 3);  // Music, Photos, Videos
    ASSERT_EQ(root.at("fileList").size(), 1u);
    EXPECT_EQ(root["fileList"][0]["name"], "Photos");
    EXPECT_EQ(root["fileList"][0]["type"], "dir");

    ASSERT_EQ(Exchange("GET", "/rf/filemetadata/7/Photos%2FHoliday%2Fbeach.jpg", &r), 0);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(json::parse(r.body).at("size"), fs::file_size(folder / "beach.jpg"));
    // A missing file is an HTTP answer and not a tunnel error: Exchange succeeds and the status
    // says 404.
    ASSERT_EQ(Exchange("GET", "/rf/filemetadata/7/Photos%2Fnone.jpg", &r), 0);
    EXPECT_EQ(r.status, 404);
}

TEST_F(PcTunnelTest, FileReadsAreByteExactWithRanges) {
    const std::string big = Pattern(300000, 7);  // several tunnel segments
    fs::create_directories(dir_.sub("pc") + "/Docs");
    ASSERT_TRUE(zqe_test::WriteFile(dir_.sub("pc") + "/Docs/big.bin", big));
    // A range that covers the whole file is answered with 200, as if none had been given. An end
    // past the file is cut back to its last byte, so 100000-400000 gives 200000 bytes. A start at
    // 300000 is one past the last byte, 299999, and gets 416.
    const struct {
        std::string range;
        int status;
        size_t start, length;
    } cases[] = {{"", 200, 0, big.size()},
                 {"bytes=0-", 200, 0, big.size()},
                 {"bytes=10-19", 206, 10, 10},
                 {"bytes=299990-", 206, 299990, 10},
                 {"bytes=-5", 206, big.size() - 5, 5},
                 {"bytes=100000-400000", 206, 100000, 200000},
                 {"bytes=300000-", 416, 0, 0}};
    for (const auto& c : cases) {
        Reply r;
        std::vector<std::pair<std::string, std::string>> h;
        if (!c.range.empty()) h.emplace_back("Range", c.range);
        ASSERT_EQ(Exchange("GET", "/rf/file/7/Docs%2Fbig.bin", &r, h), 0) << c.range;
        EXPECT_EQ(r.status, c.status) << c.range;
        if (c.status == 416) {
            EXPECT_EQ(r.Header("content-range"), "bytes */300000");
            EXPECT_TRUE(r.body.empty());
            continue;
        }
        // Compared inside EXPECT_TRUE so that a mismatch prints the range and size, not hundreds
        // of thousands of random bytes.
        EXPECT_TRUE(r.body == big.substr(c.start, c.length)) << c.range << ": " << r.body.size() << " bytes";
        if (c.status == 206) {
            // The last position in Content-Range is inclusive: start 10 and length 10 give "bytes
            // 10-19/300000".
            EXPECT_EQ(r.Header("content-range"), "bytes " + std::to_string(c.start) + "-" +
                                                     std::to_string(c.start + c.length - 1) + "/300000");
        }
    }
}

// A PC that stops answering part way: a held answer (nothing sent, or the head and half
// the body) goes on whole once the PC answers again; a cut one ends the tunnel after half
// the body; other paths are answered as ever meanwhile.
TEST_F(PcTunnelTest, StalledAnswersGoOnWhenReleasedAndACutOneEndsTheTunnel) {
    const std::string big = Pattern(200000, 3);
    fs::create_directories(dir_.sub("pc") + "/Docs");
    ASSERT_TRUE(zqe_test::WriteFile(dir_.sub("pc") + "/Docs/big.bin", big));
    const std::string target = "/rf/file/7/Docs%2Fbig.bin";
    for (const PcDevice::Stall stall : {PcDevice::Stall::silent, PcDevice::Stall::stallBody}) {
        SCOPED_TRACE(static_cast<int>(stall));
        // The stall is tied to a path prefix, which is why the listing under /rf/dir is still
        // answered below.
        pc_->SetStall(stall, "/rf/file/");
        Reply held;
        int rc = -1;
        // Exchange blocks until the answer is complete, so it needs a thread of its own while this
        // one checks the hold and lifts it. rc and held belong to that thread until join; reading
        // them earlier would be a race.
        std::thread asker([&] { rc = Exchange("GET", target, &held); });
        // Waits until the PC really holds the answer. Without this the stall could be lifted
        // before the request arrived, and the test would pass with nothing held.
        ASSERT_TRUE(zqe_test::Eventually([&] { return pc_->StallsHeld() == 1; })) << "the answer was not held";
        // Another path meanwhile is answered at once.
        Reply listing;
        EXPECT_EQ(Exchange("GET", "/rf/dir/7/Docs", &listing), 0);
        EXPECT_EQ(listing.status, 200);
        pc_->SetStall(PcDevice::Stall::none);
        asker.join();
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(held.status, 200);
        EXPECT_TRUE(held.body == big) << held.body.size() << " bytes";
        EXPECT_EQ(pc_->StallsHeld(), 0);
    }
    // Cut: the tunnel ends with the head and half the body.
    const int taken = pc_->StallsTaken();
    // The count of stalls taken runs on from the two rounds above, so it is compared with the
    // value noted just before this one.
    pc_->SetStall(PcDevice::Stall::cutBody, "/rf/file/");
    Reply cut;
    // The head promises 200000 bytes and half of them come, so the read fails before Exchange has
    // what it needs.
    EXPECT_NE(Exchange("GET", target, &cut), 0);
    EXPECT_EQ(pc_->StallsTaken(), taken + 1);
    pc_->SetStall(PcDevice::Stall::none);
    // A fresh request for the same file shows that the cut ended one tunnel and left the PC
    // serving.
    Reply whole;
    ASSERT_EQ(Exchange("GET", target, &whole), 0);
    EXPECT_TRUE(whole.body == big);
}

TEST_F(PcTunnelTest, UploadArrivesInTheFolderAndStaysInside) {
    const std::string bytes = Pattern(200000, 9);
    Reply r;
    ASSERT_EQ(Exchange("POST", "/rf/file/7/Uploads%2Fnew.bin", &r, {{"Content-Type", "application/octet-stream"}}, bytes),
              0);
    EXPECT_EQ(r.status, 200);
    // The sample folder has no Uploads, as the listing of the root shows, so the PC has to make
    // the directory for the upload.
    EXPECT_TRUE(zqe_test::ReadFile(dir_.sub("pc") + "/Uploads/new.bin") == bytes);
    EXPECT_FALSE(fs::exists(dir_.sub("pc") + "/Uploads/new.bin.part"));

    // Decodes to "../../escaped.bin". From the pc folder one step up is the test's own folder and
    // two steps up is its parent, so both places are checked for a stray file.
    ASSERT_EQ(Exchange("PUT", "/rf/file/7/..%2F..%2Fescaped.bin", &r, {}, "x"), 0);
    EXPECT_EQ(r.status, 400);
    EXPECT_FALSE(fs::exists(dir_.sub("escaped.bin")));
    EXPECT_FALSE(fs::exists(fs::path(dir_.path()).parent_path() / "escaped.bin"));

    ASSERT_EQ(Exchange("DELETE", "/rf/file/7/Uploads%2Fnew.bin", &r), 0);
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(fs::exists(dir_.sub("pc") + "/Uploads/new.bin"));
}

TEST_F(PcTunnelTest, LinksAreShortcutsAndNeverReachOutsideTheFolder) {
    const fs::path pc = dir_.sub("pc");
    const fs::path outside = dir_.sub("outside");
    fs::create_directories(outside);
    ASSERT_TRUE(zqe_test::WriteFile((outside / "secret.txt").string(), "secret"));
    fs::create_directories(pc / "Links");
    // A relative link is resolved from the directory that holds it, so "../Photos" seen from Links
    // is the folder's own Photos. The next link uses an absolute target, and both must be listed
    // with a path relative to the folder.
    fs::create_directory_symlink("../Photos", pc / "Links" / "photos");
    fs::create_symlink(pc / "Photos" / "Holiday" / "beach.jpg", pc / "Links" / "beach");
    fs::create_symlink("nowhere", pc / "Links" / "dangling");
    fs::create_directory_symlink(outside, pc / "Links" / "out");
    fs::create_symlink(outside / "secret.txt", pc / "Links" / "secret");

    Reply r;
    ASSERT_EQ(Exchange("GET", "/rf/dir/7/Links", &r), 0);
    ASSERT_EQ(r.status, 200);
    const json list = json::parse(r.body).at("fileList");
    // Links that leave the folder are listed just like the dangling one, as "other" with no path,
    // so the listing does not tell where they lead or whether anything is there. The rows are in
    // name order, since entries are matched by position.
    const struct {
        const char* name;
        const char* targetType;
        const char* targetPath;  // null: none listed
    } shortcuts[] = {{"beach", "file", "Photos/Holiday/beach.jpg"},
                     {"dangling", "other", nullptr},
                     {"out", "other", nullptr},
                     {"photos", "dir", "Photos"},
                     {"secret", "other", nullptr}};
    ASSERT_EQ(list.size(), std::size(shortcuts));
    for (size_t i = 0; i < list.size(); ++i) {
        SCOPED_TRACE(shortcuts[i].name);
        EXPECT_EQ(list[i].at("name"), shortcuts[i].name);
        EXPECT_EQ(list[i].at("type"), "shortcut");
        EXPECT_EQ(list[i].at("target_type"), shortcuts[i].targetType);
        if (shortcuts[i].targetPath)
            EXPECT_EQ(list[i].value("target_path", ""), shortcuts[i].targetPath);
        else
            EXPECT_FALSE(list[i].contains("target_path"));
    }

    // Through a link inside the folder: served.
    ASSERT_EQ(Exchange("GET", "/rf/file/7/Links%2Fbeach", &r), 0);
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body == zqe_test::ReadFile((pc / "Photos" / "Holiday" / "beach.jpg").string()));
    ASSERT_EQ(Exchange("GET", "/rf/dir/7/Links%2Fphotos%2FHoliday", &r), 0);
    EXPECT_EQ(r.status, 200);

    // Through a link that leaves it: refused, whatever the method.
    const struct {
        // The cases mix encoded and plain slashes, reads and writes, the link itself and names
        // below it, and targets that do not exist yet. A check made only on existing files would
        // miss the two PUTs.
        const char* method;
        const char* target;
    } refused[] = {{"GET", "/rf/file/7/Links%2Fsecret"},       {"GET", "/rf/file/7/Links/out/secret.txt"},
                   {"GET", "/rf/dir/7/Links%2Fout"},           {"GET", "/rf/filemetadata/7/Links%2Fout%2Fsecret.txt"},
                   {"PUT", "/rf/file/7/Links%2Fout%2Fnew.txt"}, {"PUT", "/rf/dir/7/Links%2Fout%2Fmade"},
                   {"DELETE", "/rf/file/7/Links%2Fout%2Fsecret.txt"}};
    for (const auto& c : refused) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        ASSERT_EQ(Exchange(c.method, c.target, &r, {}, std::string(c.method) == "PUT" ? "x" : ""), 0);
        EXPECT_EQ(r.status, 403);
        // The reason in the body ties the 403 to the link leaving the folder and not to some other
        // refusal.
        EXPECT_NE(r.body.find("outside"), std::string::npos);
    }
    // The status alone would not show that a write or delete had no effect, so the outside folder
    // is looked at as well.
    EXPECT_EQ(zqe_test::ReadFile((outside / "secret.txt").string()), "secret");
    EXPECT_FALSE(fs::exists(outside / "new.txt"));
    EXPECT_FALSE(fs::exists(outside / "made"));

    // Deleting a link removes the link, not what it points at.
    ASSERT_EQ(Exchange("DELETE", "/rf/file/7/Links%2Fout", &r), 0);
    EXPECT_EQ(r.status, 200);
    // symlink_status looks at the link itself. A plain exists() follows it, and for a dangling
    // link would report false even with the link still in place.
    EXPECT_FALSE(fs::exists(fs::symlink_status(pc / "Links" / "out")));
    EXPECT_EQ(zqe_test::ReadFile((outside / "secret.txt").string()), "secret");
    ASSERT_EQ(Exchange("DELETE", "/rf/file/7/Links%2Fdangling", &r), 0);
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(fs::exists(fs::symlink_status(pc / "Links" / "dangling")));
}

TEST_F(PcTunnelTest, MediaContentAndThumbnailsWithRangesAndDlnaHeaders) {
    // Copied, because the later call of First replaces the catalog that the reference points into.
    const MediaObject photo = First(2);
    const std::string file = zqe_test::ReadFile(dir_.sub("pc") + "/" + photo.relPath);
    Reply r;
    ASSERT_EQ(Exchange("GET", Mm("c", photo), &r, {{"X-qx-collectionId", photo.collectionId}}), 0);
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body == file);
    EXPECT_EQ(r.Header("content-type"), "image/jpeg");
    EXPECT_EQ(r.Header("transfermode.dlna.org"), "Interactive");
    EXPECT_EQ(r.Header("contentfeatures.dlna.org"), "DLNA.ORG_OP=01;DLNA.ORG_FLAGS=00100000000000000000000000000000");

    // Both ends of a range are inclusive, so 2-101 is 100 bytes starting at offset 2.
    ASSERT_EQ(Exchange("GET", Mm("c", photo), &r, {{"Range", "bytes=2-101"}}), 0);
    EXPECT_EQ(r.status, 206);
    EXPECT_TRUE(r.body == file.substr(2, 100));

    ASSERT_EQ(Exchange("GET", Mm("t", photo), &r), 0);
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body == photo.thumbnail);
    // The thumbnail has to be smaller than the picture, which rules out the original being served
    // in its place.
    EXPECT_LT(r.body.size(), file.size());
    ASSERT_EQ(Exchange("GET", Mm("t", photo), &r, {{"Range", "bytes=0-9"}}), 0);
    EXPECT_EQ(r.status, 206);
    EXPECT_TRUE(r.body == photo.thumbnail.substr(0, 10));

    // The transcoding headers get the picture fitted within the size asked for, and
    // reach the PC unchanged.
    ASSERT_EQ(Exchange("GET", Mm("c", photo), &r, {{"qxt_xcode_fmt", "JPEG"}, {"qxt_xcode_dimension", "80,80"}}), 0);
    EXPECT_EQ(r.status, 200);
    int width = 0, height = 0;
    EXPECT_TRUE(JpegSize(r.body, &width, &height));
    // A 160x120 picture in an 80x80 box is limited by its width: the scale is 0.5 and the height
    // becomes 60.
    EXPECT_EQ(std::make_pair(width, height), std::make_pair(80, 60));  // of 160x120
    EXPECT_EQ(pc_->Requests().back().Header("qxt_xcode_dimension"), "80,80");

    const MediaObject track = First(1);
    // Exchange stops after the head for HEAD, so the length is checked against the file on disk
    // and not against received bytes.
    ASSERT_EQ(Exchange("HEAD", Mm("c", track), &r), 0);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("content-type"), "audio/mpeg");
    EXPECT_EQ(r.Header("transfermode.dlna.org"), "Streaming");
    EXPECT_EQ(r.Header("content-length"), std::to_string(fs::file_size(dir_.sub("pc") + "/" + track.relPath)));
}

TEST_F(PcTunnelTest, CommandsAndMediaFileRequests) {
    Reply r;
    ASSERT_EQ(Exchange("GET", "/cmd/000000000000b0b0/status", &r), 0);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(json::parse(r.body).at("command"), "status");
    // 0xab is not this PC's id, so the command must not be run on its behalf.
    ASSERT_EQ(Exchange("GET", "/cmd/00000000000000ab/status", &r), 0);
    EXPECT_EQ(r.status, 404);  // another device's

    const MediaObject track = First(1);
    ASSERT_EQ(Exchange("GET", "/mediafile/tag/" + std::to_string(kPc) + "/" + Base64Url(track.objectId), &r,
                       {{"X-qx-collectionId", track.collectionId}}),
              0);
    EXPECT_EQ(r.status, 200);
    const json tags = json::parse(r.body);
    EXPECT_EQ(tags.at("title"), track.cdo.music_track().title());
    EXPECT_EQ(tags.at("collectionId"), track.collectionId);
    // The header was sent as X-qx-collectionId and is looked up in lower case, so the PC's record
    // of a request has folded the names.
    EXPECT_EQ(pc_->Requests().back().Header("x-qx-collectionid"), track.collectionId);
}

TEST_F(PcTunnelTest, RefusedDirectLinksAndOfflineOpenNoTunnel) {
    Reply r;
    ASSERT_EQ(Exchange("GET", "/rf/dir/7//", &r), 0);
    // The starting count: one direct tunnel from the request that worked. The refused attempt
    // below must leave it at 1.
    EXPECT_EQ(pc_->Tunnels()->OpenedDirect(), 1);

    // A fresh stack has no link to reuse.
    Ts2::TS_Shutdown();
    pc_->RefuseDirect(true);
    std::string err;
    ASSERT_EQ(Ts2::TS_Init(kUser, kDaemon, kInstA, &devices_.a, err), 0) << err;
    // The asking side is set to direct links only, so with those refused it has no other way to
    // the PC and the open fails.
    EXPECT_NE(Exchange("GET", "/rf/dir/7//", &r), 0);
    EXPECT_EQ(pc_->Tunnels()->OpenedDirect(), 1);
    pc_->RefuseDirect(false);

    Ts2::TS_Shutdown();
    // Taken offline while the stack is down, so that the new stack starts with no link to the PC
    // at all.
    ASSERT_TRUE(pc_->SetOffline(true));
    ASSERT_EQ(Ts2::TS_Init(kUser, kDaemon, kInstA, &devices_.a, err), 0) << err;
    EXPECT_NE(Exchange("GET", "/rf/dir/7//", &r), 0);

    ASSERT_TRUE(pc_->SetOffline(false));
    // The port is handed over again because the PC may listen on a different one after coming
    // back. The stack is not restarted here, so the same one that just failed to open a tunnel
    // must now succeed.
    devices_.a.SetDinAddrPort(kPc, htonl(INADDR_LOOPBACK), pc_->DirectPort());
    ASSERT_EQ(Exchange("GET", "/rf/dir/7//", &r), 0);
    EXPECT_EQ(r.status, 200);
}

// The refusal hook answers 500 to every edit naming a refused object, whichever way the
// request names it, lets the other objects' edits and every read through, and lifts.
TEST_F(PcTunnelTest, RefusedEditsAnswer500AndLeaveOthersAndReadsAlone) {
    catalog_ = pc_->CurrentCatalog();
    // Two photos with files are needed: one whose edits are refused, and another to show that its
    // neighbours are not affected.
    std::vector<MediaObject> photos;
    for (const auto& o : catalog_.objects)
        if (o.catalogType == 2 && !o.relPath.empty()) photos.push_back(o);
    ASSERT_GE(photos.size(), 2u);
    const MediaObject refused = photos[0], other = photos[1];
    // The set takes object ids as well as paths relative to the folder. Refusing an object by its
    // id must also cover edits to its file, which two of the cases below check.
    pc_->RefuseEdits({refused.objectId, "Uploads/blocked.bin"});
    const std::string tag = "/mediafile/tag/" + std::to_string(kPc) + "/";
    const auto deleteBody = [](const std::string& id) {
        return json{{"mediatype", "photo"}, {"command", "delete"}, {"objectid", id}}.dump();
    };
    // Encodes only the slashes, which is enough as long as the sample paths hold nothing else that
    // needs escaping.
    const auto encoded = [](const std::string& path) {
        std::string out;
        for (char c : path) out += c == '/' ? std::string("%2F") : std::string(1, c);
        return out;
    };
    struct Case {
        const char* what;
        std::string method, target, body;
        int status;
    };
    // Each request names the object in one way or another: plain or encoded id in the path, id in
    // the body alone, or the path of its file. The cases run in order against the same PC, and the
    // last has to stay a GET because a check after the loop looks at the latest request.
    const std::vector<Case> cases = {
        {"delete by the path's id", "POST", tag + refused.objectId, deleteBody(refused.objectId), 500},
        {"delete by the encoded id", "POST", tag + Base64Url(refused.objectId), deleteBody(refused.objectId), 500},
        {"edit naming it in the body only", "PUT", tag + other.objectId, deleteBody(refused.objectId), 500},
        {"another object's delete", "POST", tag + other.objectId, deleteBody(other.objectId), 200},
        {"a read of its tags", "GET", tag + Base64Url(refused.objectId), "", 200},
        {"its file deleted", "DELETE", "/rf/file/7/" + encoded(refused.relPath), "", 500},
        {"an upload over its file", "PUT", "/rf/file/7/" + encoded(refused.relPath), "x", 500},
        {"an upload to a refused path", "POST", "/rf/file/7/Uploads%2Fblocked.bin", "x", 500},
        {"an upload elsewhere", "POST", "/rf/file/7/Uploads%2Ffine.bin", "x", 200},
        {"a read of its file", "GET", "/rf/file/7/" + encoded(refused.relPath), "", 200},
    };
    for (const Case& c : cases) {
        Reply r;
        ASSERT_EQ(Exchange(c.method, c.target, &r, {}, c.body), 0) << c.what;
        EXPECT_EQ(r.status, c.status) << c.what;
    }
    // Neither the refused DELETE nor the refused uploads may change the disk: the photo's file is
    // still there and the blocked upload left nothing.
    EXPECT_TRUE(fs::exists(dir_.sub("pc") + "/" + refused.relPath));
    EXPECT_FALSE(fs::exists(dir_.sub("pc") + "/Uploads/blocked.bin"));
    EXPECT_EQ(pc_->Requests().back().method, "GET");  // refused requests are still kept

    // An empty set lifts the refusal. The delete that follows is the first case again, which got
    // 500 before and must now get 200.
    pc_->RefuseEdits({});
    Reply r;
    ASSERT_EQ(Exchange("POST", tag + refused.objectId, &r, {}, deleteBody(refused.objectId)), 0);
    EXPECT_EQ(r.status, 200);
}

}  // namespace
}  // namespace zqe_pc
