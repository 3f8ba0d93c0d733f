// The manager's own loopback-service requests against the daemon in process, the
// loopback cloud and the PC stand-in: tag edits relayed to the PC over its tunnel, and a
// pinned local file's cast address served by the daemon's mini media server.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "manager_flow_fixture.h"
#include "cloud/QXCCDHICommander.h"
#include "cloud/QXCCDManager.h"
#include "net/NSURLConnection.h"
#include "net/Reachability.h"
#include "pc_device.h"
#include "test_support.h"

namespace {

// Runs the signed-in manager against the in-process daemon and PC, so a call on the manager passes
// through the daemon and can be checked in the PC's request log.
class TagsFlowTest : public zqe_app_test::ManagerFlowTest {
protected:
    void SetUp() override {
        ManagerFlowTest::SetUp();
        // A fatal failure inside the base SetUp returns only from that function, so it is asked
        // for here before signing in on a half-built fixture.
        if (HasFatalFailure()) return;
        SignInAndSetUp();
        ASSERT_TRUE(manager_->ccdhiCommander()->localUrl());
        // This device's record as the app refreshes it (the pin names this device).
        manager_->updateLocalDevice();
        ASSERT_NE(manager_->localDevice()->deviceId, 0u);
    }
    std::vector<zqe_pc::HttpRequest> tagRequests() const {
        std::vector<zqe_pc::HttpRequest> out;
        // rfind with start 0 can match only at the beginning, so this is a prefix test. Other
        // traffic to the PC is left out and the counts hold for tag edits alone.
        for (const auto& r : app_->Pc()->Requests())
            if (r.path.rfind("/mediafile/tag/", 0) == 0) out.push_back(r);
        return out;
    }

    zqe_test::TempDir files_{"tags_files"};
};

TEST_F(TagsFlowTest, TagEditsReachThePcWithTheirExactBodies) {
    const zqe_pc::Catalog catalog = app().Pc()->CurrentCatalog();
    // Points into the local catalog copy, which has to outlive it. The loop has no break, so the
    // last matching object is used.
    const zqe_pc::MediaObject* photo = nullptr;
    for (const auto& o : catalog.objects)
        if (o.catalogType == 2 && !o.relPath.empty()) photo = &o;
    ASSERT_TRUE(photo);
    const std::string prefix = "/mediafile/tag/" + std::to_string(app().Pc()->DeviceId()) + "/";

    EXPECT_EQ(manager_->rotateImage_objectId_orientation_format("photo", photo->objectId, 6, "JPG"), 0);
    EXPECT_EQ(manager_->deleteMedia_objectId("photo", photo->objectId), 0);
    // The collection id travels in the body as the destination, while the object id becomes the
    // last path segment.
    EXPECT_EQ(manager_->deleteFolder_collection_objectId("photo", photo->collectionId, photo->objectId), 0);
    // The PC's own refusal comes back as it is.
    EXPECT_EQ(manager_->deleteMedia_objectId("photo", "no-such-object"), 404);

    const auto got = tagRequests();
    ASSERT_EQ(got.size(), 4u);
    // Bodies are compared as plain text, so key order and spacing count. The orientation passed as
    // the number 6 goes out as the string "6", and delete_folder carries no objectid.
    const std::vector<std::pair<std::string, std::string>> want = {
        {prefix + photo->objectId, R"({"mediatype":"photo","command":"metadata_edit","objectid":")" + photo->objectId +
                                       R"(","orientation":"6","type":"JPG"})"},
        {prefix + photo->objectId,
         R"({"mediatype":"photo","command":"delete","objectid":")" + photo->objectId + R"("})"},
        {prefix + photo->objectId,
         R"({"mediatype":"photo","command":"delete_folder","destination":")" + photo->collectionId + R"("})"},
        {prefix + "no-such-object", R"({"mediatype":"photo","command":"delete","objectid":"no-such-object"})"},
    };
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].method, "POST");
        EXPECT_EQ(got[i].path, want[i].first);
        EXPECT_EQ(got[i].body, want[i].second);
        EXPECT_TRUE(got[i].Header("x-qx-serviceticket").empty()) << "the session stays with the daemon";
    }

    // Nothing listening where the service was: the rotation gives -1, a delete the
    // transport's code.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The zeroed address has port 0, so the kernel picks a free one. The socket is bound but never
    // put into listen, so a connection to that port is refused while the port stays taken.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const std::optional<std::string> service = manager_->ccdhiCommander()->localUrl();
    manager_->ccdhiCommander()->setLocalUrl("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
    EXPECT_EQ(manager_->rotateImage_objectId_orientation_format("photo", photo->objectId, 3, "JPG"), -1);
    EXPECT_LT(manager_->deleteMedia_objectId("photo", photo->objectId), -1);
    ::close(fd);
    manager_->ccdhiCommander()->setLocalUrl(service);
    // The log still holds just the four edits from above, so neither failing call reached the PC
    // by another way.
    EXPECT_EQ(tagRequests().size(), 4u);
}

TEST_F(TagsFlowTest, APinnedFileNamedWithASpaceIsServedByteExactOnThePrimaryAddress) {
    // Unescaped, the # would start a URL fragment and cut the path short, and a raw space is not
    // allowed in a URL.
    const std::string file = files_.sub("cast photo #1.jpg");
    std::string bytes;
    // The pattern starts 3, 10, 17 and repeats after 251 bytes, so a lost block of 4096 bytes
    // would shift it visibly. It also holds zero bytes, the first at i = 143 (1004 = 4 * 251),
    // where C-string handling would stop.
    for (int i = 0; i < 70000; ++i) bytes += static_cast<char>((i * 7 + 3) % 251);
    ASSERT_TRUE(zqe_test::WriteFile(file, bytes));

    const std::optional<std::string> address =
        manager_->getPublicUrlWithContentUrl_localPath_contentId(std::nullopt, file, std::nullopt);
    ASSERT_TRUE(address);
    const std::string primary = NetInterface_PrimaryIPv4Address();
    const std::string host = primary.empty() ? std::string("error") : primary;
    const std::string front = "http://" + host + ":" + std::to_string(manager_->localHttpPort().value_or(0)) + "/mm/";
    ASSERT_EQ(address->rfind(front, 0), 0u) << *address;
    if (primary.empty()) {
        // A machine without a default route has no address a cast device could use.
        GTEST_SKIP() << "no primary IPv4 address (no default route): the fetch of " << *address << " is skipped";
    }
    const std::optional<NSURL> url = NSURL::URLWithString(*address);
    ASSERT_TRUE(url);
    std::optional<NSHTTPURLResponse> response;
    NSError error;
    const std::string got =
        NSURLConnection::sendSynchronousRequest_returningResponse_error(NSURLRequest(*url, 30), &response, &error);
    ASSERT_TRUE(response) << error.localizedDescription;
    EXPECT_EQ(response->statusCode(), 200);
    // Compared as a bool so that a mismatch prints two sizes instead of 70000 raw bytes.
    EXPECT_TRUE(got == bytes) << got.size() << " bytes of " << bytes.size();
}

}  // namespace
