// The update service through the project's update proxy and HTTP client, and the
// statistics call of the operations service.
#include <minizip/unzip.h>

#include <nlohmann/json.hpp>

#include "cloud_fixture.h"
#include "vplex_nus.h"

namespace zqe_cloud_test {
namespace {

using CloudUpdateTest = CloudTest;

// The entries of the zip file at `path`, name -> bytes.
std::map<std::string, std::string> Unzip(const std::string& path) {
    // A zip that cannot be opened gives an empty map instead of an error, so a caller notices it
    // by checking the number of entries.
    std::map<std::string, std::string> out;
    unzFile zip = unzOpen64(path.c_str());
    if (!zip) return out;
    for (int rc = unzGoToFirstFile(zip); rc == UNZ_OK; rc = unzGoToNextFile(zip)) {
        char name[256];
        unz_file_info64 info{};
        unzGetCurrentFileInfo64(zip, &info, name, sizeof name, nullptr, 0, nullptr, 0);
        // Sized from the entry's header, so that a single read call can take the whole content.
        std::string bytes(info.uncompressed_size, '\0');
        unzOpenCurrentFile(zip);
        unzReadCurrentFile(zip, bytes.data(), static_cast<unsigned>(bytes.size()));
        unzCloseCurrentFile(zip);
        out[name] = bytes;
    }
    unzClose(zip);
    return out;
}

// Publishes through the cloud object, then asks and downloads over the network as a client would,
// and compares the unzipped entries with the bytes that were published.
TEST_F(CloudUpdateTest, PublishedTitleIsOfferedAndItsPackageFetchedInChunks) {
    zqe_cloud::UpdateTitle title;
    title.titleId = "0001000f0000000a";
    title.version = 0x2a;
    title.appGuid = "ccd-guid";
    title.appVersion = "4.2.1";
    title.appMinVersion = "4.0.0";
    title.ccdMinVersion = "4.0.0";
    title.appMessage = "Fixes & more";
    std::string big(300000, '\0');
    // Varied bytes, so that shifted or misplaced content shows up in the comparison: i = 1 gives
    // 7919 >> 3 = 989, stored as 221, and i = 2 gives 1979, stored as 187.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 3);
    title.files = {{"bin/ccd", big}, {"README", "hello"}};
    ASSERT_TRUE(cloud_->PublishUpdate(title));

    VPLSoapProxy* nus = nullptr;
    ASSERT_EQ(VPLNus_CreateProxy(host_.c_str(), cloud_->Ports().nus, &nus), 0);
    vplex::nus::GetSystemUpdateRequestType req;
    req.mutable__inherited()->set_version("1.0");
    req.mutable__inherited()->set_messageid("ccd-1");
    req.mutable__inherited()->set_deviceid(0x0000000600000000ull);
    req.set_runtimetypemask(256);
    vplex::nus::GetSystemUpdateResponseType out;
    ASSERT_EQ(VPLNus_GetSystemUpdate(nus, kTimeout, req, &out), 0);
    VPLNus_DestroyProxy(nus);
    ASSERT_EQ(out.titleversion_size(), 1);
    const auto& t = out.titleversion(0);
    EXPECT_EQ(t.titleid(), title.titleId);
    EXPECT_EQ(t.version(), 0x2a);
    EXPECT_EQ(t.appmessage(), "Fixes & more");
    // This is the size of the zip file itself, not the sum of its entries, and the download below
    // depends on it.
    ASSERT_GT(t.fssize(), 0);

    // Fetched as the update module does: 256 KiB chunks of the 16-byte-filled package.
    const uint64_t size = static_cast<uint64_t>(t.fssize());
    // Rounds up to whole 16-byte blocks as the server does: a size of 1000 gives 1015 / 16 = 63
    // blocks, so 1008 bytes are fetched, the last 8 being filler.
    const uint64_t transfer = (size + 15) / 16 * 16;
    std::string package;
    for (uint64_t offset = 0; offset < transfer; offset += 262144) {
        // The last chunk is cut to what remains, because the server refuses a range that ends past
        // the filled size.
        const uint64_t chunk = std::min<uint64_t>(262144, transfer - offset);
        char url[512];
        // The version must be eight upper-case digits, here 0000002A, since the server compares
        // this part of the path as text.
        snprintf(url, sizeof url, "%s/%s/%08X?offset=%llu&chunksize=%llu", out.contentprefixurl().c_str(),
                 t.titleid().c_str(), static_cast<unsigned>(t.version()), static_cast<unsigned long long>(offset),
                 static_cast<unsigned long long>(chunk));
        std::string body;
        int status = 0;
        ASSERT_EQ(HttpGet(url, &body, &status), 0);
        ASSERT_EQ(status, 200);
        ASSERT_EQ(body.size(), chunk);
        package += body;
    }
    package.resize(size);
    // The filler was cut off by the resize, so the file on disk is the zip exactly as it was
    // published.
    ASSERT_TRUE(zqe_test::WriteFile(dir_.sub("package.zip"), package));
    const std::map<std::string, std::string> entries = Unzip(dir_.sub("package.zip"));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries.at("bin/ccd"), big);
    EXPECT_EQ(entries.at("README"), "hello");

    std::string body;
    int status = 0;
    // One above the published 0x2a, with an otherwise valid path and range, so only the version
    // can cause the refusal.
    ASSERT_EQ(HttpGet(out.contentprefixurl() + "/" + t.titleid() + "/0000002B?offset=0&chunksize=16", &body, &status), 0);
    EXPECT_EQ(status, 404);  // not the published version
}

TEST_F(CloudUpdateTest, StatisticsReportIsTakenWithTheOperationsTicket) {
    ASSERT_TRUE(cloud_->CreateUser("kim", "pw"));
    Device d = SignIn("kim", "pw");
    const std::string report = R"({"userId":"1","deviceId":"2","events": [{ "appId":"app","eventId":"app-foreground",)"
                               R"("startTime":"1","endTime":"2","eventCount":"3","limitReached":"false",)"
                               R"("attributes":{"info":"info"} }] })";
    std::string encoded;
    // Percent-encodes the report for the query: letters, digits and -._~ stay, a brace becomes %7B
    // and a space %20. The loop variable is unsigned because isalnum takes no negative values
    // other than EOF.
    for (unsigned char c : report) {
        char hex[4];
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') encoded += static_cast<char>(c);
        else {
            snprintf(hex, sizeof hex, "%%%02X", c);
            encoded += hex;
        }
    }
    const std::string url = Url(cloud_->Ports().ops, "/ops/json/storeEvents?&serviceIdParam=OPS&accountId=acct&eventInfo=" + encoded);
    std::string body;
    int status = 0;
    ASSERT_EQ(HttpPost(url, "", &body, &status,
                       {{"sessionHandle", std::to_string(static_cast<int64_t>(d.sessionHandle))},
                        {"serviceTicket", Base64(d.opsTicket)}}),
              0);
    EXPECT_EQ(status, 200) << body;
    EXPECT_TRUE(nlohmann::json::parse(body).contains("nextReportTime"));
    // The same URL and session handle as before with only the ticket changed, so the 401 is down
    // to the ticket.
    ASSERT_EQ(HttpPost(url, "", &body, &status,
                       {{"sessionHandle", std::to_string(static_cast<int64_t>(d.sessionHandle))},
                        {"serviceTicket", Base64(d.vsTicket)}}),
              0);
    EXPECT_EQ(status, 401);  // another service's ticket
}

}  // namespace
}  // namespace zqe_cloud_test
