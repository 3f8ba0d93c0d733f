// The storage-path builders and the free-space query; the daemon utilities.
#include <gtest/gtest.h>

#include <sys/statvfs.h>

#include <string>
#include <vector>

#include "ccd_error.h"
#include "ccd_storage.hpp"
#include "ccd_test_util.h"
#include "ccd_util.hpp"
#include "csl.h"
#include "file_utils.h"

namespace {

using ccdtest::LogCapture;

// Runs one path builder and returns its text. The length it reports is dropped, so a path of 1024
// characters or more would come back cut without notice; the short roots used here stay far below
// that.
std::string build(int (*f)(size_t, char*)) {
    char buf[1024];
    f(sizeof(buf), buf);
    return buf;
}

// The same for the builders that take a user id, passed on as the full 64-bit value.
std::string buildUser(int (*f)(size_t, char*, uint64_t), uint64_t id) {
    char buf[1024];
    f(sizeof(buf), buf, id);
    return buf;
}

// The root is the app-data path with backslashes turned into slashes, runs of slashes folded into
// one and a slash at the end dropped, then "/cc" added. So the path C:\data\\app gives
// C:/data/app/cc, and an empty path still gives "/cc".
TEST(CCDStorage, RootIsCleanedAppDataPathWithCc) {
    struct Case {
        const char* appData;
        const char* root;
    } cases[] = {
        {"/var/mobile/App//Documents/", "/var/mobile/App/Documents/cc"},
        {"C:\\data\\\\app", "C:/data/app/cc"},
        {"/a", "/a/cc"},
        {"", "/cc"},
    };
    // The root is state of the whole process: each pass replaces the one set by the pass before,
    // and later tests must set their own.
    for (const auto& c : cases) {
        CCDStorage_Init(c.appData);
        EXPECT_STREQ(CCDStorage_GetRoot(), c.root) << c.appData;
    }
}

TEST(CCDStorage, EveryBuilderFormatsItsPathUnderTheRoot) {
    CCDStorage_Init("/r");
    // Some folder paths end in a slash ("to_delete/", "sd/") and others do not ("users"). Code
    // that appends a file name depends on which form it gets, so the exact text is compared.
    const std::vector<std::pair<std::string, std::string>> plain = {
        {build(CCDStorage_MakeUsersDirPath), "/r/cc/cache/users"},
        {build(CCDStorage_MakeMainStatePath), "/r/cc/cache/main.bin"},
        {build(CCDStorage_MakeMainStateTempPath), "/r/cc/cache/main.temp"},
        {build(CCDStorage_MakeToDeleteDirPath), "/r/cc/to_delete/"},
        {build(CCDStorage_MakeDevCredClearPath), "/r/cc/device/dev_cred_clear"},
        {build(CCDStorage_MakeDevCredSecretPath), "/r/cc/device/dev_cred_secret"},
        {build(CCDStorage_MakeDeviceIdPath), "/r/cc/device/deviceId"},
        {build(CCDStorage_MakeRenewTokenPath), "/r/cc/device/renewToken"},
        {build(CCDStorage_MakeRenewalTokenPath), "/r/cc/device/renewal_token"},
        {build(CCDStorage_MakeUpdateDirPath), "/r/cc/update/"},
        {build(CCDStorage_MakeTarnwellDirPath), "/r/cc/dtarnwell/"},
        {build(CCDStorage_MakeSyncDownDirPath), "/r/cc/sd/"},
        {build(CCDStorage_MakeSyncUpDirPath), "/r/cc/su/"},
        {build(CCDStorage_MakePinDirPath), "/r/cc/pin/"},
        {build(CCDStorage_MakeAsyncUploadDirPath), "/r/cc/asyn_upload/"},
    };
    for (const auto& [got, want] : plain) EXPECT_EQ(got, want);
    // A user id becomes a folder name of 16 lower-case hex digits, padded with zeros: 0x1A2B gives
    // 0000000000001a2b. The largest id fills all 16 digits, which shows that no high bits are
    // lost.
    const std::string u = "/r/cc/cache/users/0000000000001a2b";
    const std::vector<std::pair<std::string, std::string>> perUser = {
        {buildUser(CCDStorage_MakeUserDirPath, 0x1A2B), u},
        {buildUser(CCDStorage_MakeUserDataPath, 0x1A2B), u + "/userdata.bin"},
        {buildUser(CCDStorage_MakeUserDataTempPath, 0x1A2B), u + "/userdata.temp"},
        {buildUser(CCDStorage_MakeHttpThumbTempPath, 0x1A2B), u + "/httpthumb.temp"},
        {buildUser(CCDStorage_MakeUserMmDirPath, 0x1A2B), u + "/mm"},
        {buildUser(CCDStorage_MakeMediaMetadataUpDirPath, 0x1A2B), u + "/mediaMetadataUp"},
        {buildUser(CCDStorage_MakeNotesDirPath, 0x1A2B), u + "/notes"},
        {buildUser(CCDStorage_MakePhotrailDirPath, 0x1A2B), u + "/photrail"},
        {buildUser(CCDStorage_MakeUserDataPath, 0xFFFFFFFFFFFFFFFFull),
         "/r/cc/cache/users/ffffffffffffffff/userdata.bin"},
    };
    for (const auto& [got, want] : perUser) EXPECT_EQ(got, want);
}

// The builders follow the snprintf contract: the text is cut to fit, with its terminator, while
// the result is the length the whole path needs. A caller notices a cut by a result that is not
// smaller than its buffer size.
TEST(CCDStorage, CutsToTheBufferAndReturnsTheFullLength) {
    CCDStorage_Init("/r");
    const std::string full = "/r/cc/cache/users/0000000000001a2b/userdata.bin";
    char buf[16];
    // Filled with a non-zero byte so that the terminator has to come from the builder and not from
    // zeros that happened to be there. In 16 bytes that leaves 15 characters of the path.
    memset(buf, 'x', sizeof(buf));
    EXPECT_EQ(CCDStorage_MakeUserDataPath(sizeof(buf), buf, 0x1A2B), static_cast<int>(full.size()));
    EXPECT_EQ(std::string(buf), full.substr(0, 15));
    // With size 0 nothing is written, so a null buffer is accepted and the call only measures: 20
    // for this path.
    EXPECT_EQ(CCDStorage_MakeMainStatePath(0, nullptr), static_cast<int>(strlen("/r/cc/cache/main.bin")));
}

TEST(CCDStorage, NullAppDataPathStopsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    CCD_EXPECT_DEATH(CCDStorage_Init(nullptr), "storageRoot = NULL");
}

TEST(CCDStorage, BeforeInitTheRootIsThePlaceholder) {
    // The threadsafe style runs the test binary anew for the child instead of only forking. A
    // plain fork would inherit the root that earlier tests set in this process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A fresh process: nothing has set the root yet.
    EXPECT_EXIT(
        {
            char buf[128];
            CCDStorage_MakeMainStatePath(sizeof(buf), buf);
            exit(std::string(buf) == "/ccd_root_not_initialized//cache/main.bin" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(QueryGetFreeDiskSpace, ReportsTheFileSystemIn64Bits) {
    zqe_test::TempDir dir;
    ccd::DiskInfo info;
    ASSERT_EQ(Query_GetFreeDiskSpace(dir.path().c_str(), &info), 0);
    struct statvfs st;
    ASSERT_EQ(statvfs(dir.path().c_str(), &st), 0);
    // The block size is widened before the multiplication, so the product is computed in 64 bits
    // even where both fields are narrower.
    EXPECT_EQ(info.total_size_bytes(), static_cast<uint64_t>(st.f_frsize) * st.f_blocks);
    EXPECT_GT(info.total_size_bytes(), 0u);
    // Free space can change between the two queries, so it is only held against the total and not
    // against the second reading.
    EXPECT_LE(info.free_space_bytes(), info.total_size_bytes());
}

// The record is filled with 5 and 6 beforehand: on failure both must survive, so a caller keeps
// its last known figures and does not see zeros.
TEST(QueryGetFreeDiskSpace, MissingPathLeavesTheRecordUntouched) {
    LogCapture log;
    ccd::DiskInfo info;
    info.set_total_size_bytes(5);
    info.set_free_space_bytes(6);
    EXPECT_EQ(Query_GetFreeDiskSpace("/no/such/path/anywhere", &info), CCD_ERROR_STATVFS);
    EXPECT_EQ(info.total_size_bytes(), 5u);
    EXPECT_EQ(info.free_space_bytes(), 6u);
    EXPECT_TRUE(log.has("statvfs returned"));
}

// ---------------------------------------------------------------------------------------
// Utilities

TEST(UtilParseRange, TableForAThousandByteFile) {
    // Offsets are inclusive, so 1000 bytes span 0 to 999. A suffix counts from the end ("-200"
    // starts at 1000 - 200 = 800) and one longer than the file starts at 0. An end past the file
    // is pulled back to 999, a reversed range serves the whole file, and of several ranges the
    // first counts. The "bytes=" prefix may be absent, but another unit is refused. With rc -1 the
    // start and end columns are unused.
    struct Case {
        const char* value;
        int rc;
        uint64_t start, end;
    } cases[] = {
        {"bytes=0-499", 0, 0, 499},   {"bytes=500-", 0, 500, 999}, {"bytes=-200", 0, 800, 999},
        {"bytes=-2000", 0, 0, 999},   {"bytes=900-5000", 0, 900, 999}, {"bytes=600-100", 0, 0, 999},
        {"bytes=1000-", -1, 0, 0},    {"items=0-1", -1, 0, 0},     {"bytes=0-1,5-6", 0, 0, 1},
        {"bytes=a-b", -1, 0, 0},      {"bytes=-", -1, 0, 0},       {"0-9", 0, 0, 9},
        {"bytes=5", -1, 0, 0},
        // The last 0 bytes: nothing to serve, not "from 1000 to 999".
        {"bytes=-0", -1, 0, 0},       {"bytes=-00", -1, 0, 0},
    };
    for (const auto& c : cases) {
        const std::string v = c.value;
        uint64_t s = 0, e = 0;
        EXPECT_EQ(Util_ParseRange(&v, 1000, &s, &e), c.rc) << v;
        // The offsets are compared only on success; what they hold after a refusal is not part of
        // the contract.
        if (c.rc == 0) {
            EXPECT_EQ(s, c.start) << v;
            EXPECT_EQ(e, c.end) << v;
        }
    }
}

TEST(UtilParseRange, StartPastTheEndIsLogged) {
    LogCapture log;
    const std::string v = "bytes=1000-";
    uint64_t s, e;
    EXPECT_EQ(Util_ParseRange(&v, 1000, &s, &e), -1);
    EXPECT_TRUE(log.has("Range \"bytes=1000-\" starts past EOF(1000)"));
}

// Without a value the range is the whole file, ending at size - 1. For size 0 that wraps to
// UINT64_MAX in unsigned arithmetic, so the end is no usable offset, though end - start + 1 wraps
// back to a length of 0. Both outputs start with other values to show that they are written.
TEST(UtilParseRange, NoValueOnAnEmptyFileEndsAtTheLargestOffset) {
    uint64_t s = 1, e = 0;
    EXPECT_EQ(Util_ParseRange(nullptr, 0, &s, &e), 0);
    EXPECT_EQ(s, 0u);
    EXPECT_EQ(e, UINT64_MAX);
}

// A value becomes a single "*" whatever its length, and the newline or "&" that ends it stays, so
// the text around it keeps its shape. An empty value gets no star. Names match by case: "Password"
// is left alone, while both spellings of the x-qx header are listed and masked.
TEST(UtilMaskSensitiveText, MasksEachValueOnceAndKeepsTerminators) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"password: hunter2\nnext: 1\n", "password: *\nnext: 1\n"},
        {"a=1&serPwd=secret", "a=1&serPwd=*"},
        {"serPwd=x&serPwd=yy&z", "serPwd=*&serPwd=*&z"},
        {"accessTicket: \nx", "accessTicket: \nx"},
        {"accessTicket: ", "accessTicket: "},
        {"devSpecAccessTicket: abc\naccessTicket: def\n", "devSpecAccessTicket: *\naccessTicket: *\n"},
        {"x-qx-serviceTicket: T\nX-qx-serviceTicket: U", "x-qx-serviceTicket: *\nX-qx-serviceTicket: *"},
        {"Password: keep\n", "Password: keep\n"},
        {"service_ticket: \"\\001\\002\"\n", "service_ticket: *\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(Util_MaskSensitiveText(c.in), c.out) << c.in;
}

TEST(UtilLogSensitiveString, LogsPrefixMaskedTextAndSuffix) {
    LogCapture log;
    Util_LogSensitiveString("pre[", "password: pw123\n", "]post", __FILE__, __LINE__, __func__);
    // The line break after the password survives the masking and reaches the log as a backslash
    // and an "n", which keeps the entry on one line.
    EXPECT_TRUE(log.has("pre[password: *\\n]post"));
    EXPECT_FALSE(log.has("pw123"));
}

// The hash runs over the secret followed directly by the service id, with no separator and no
// terminator: "abc" and "IAS" are hashed as the 6 bytes "abcIAS". The ticket is the raw digest of
// 20 bytes, not hex text.
TEST(UtilServiceTickets, AreSha1OfSecretAndServiceId) {
    ServiceTicketBuf t;
    const std::string secret = "abc";
    ASSERT_EQ(Util_GetServiceTicket(&t, "IAS", secret.data(), secret.size()), 0);
    CSL_ShaContext sha;
    uint8_t digest[CSL_SHA1_DIGESTSIZE];
    CSL_ResetSha(&sha);
    CSL_InputSha(&sha, "abcIAS", 6);
    CSL_ResultSha(&sha, digest);
    // The length is given because a raw digest may contain zero bytes, at which a C string would
    // end.
    EXPECT_EQ(t.data, std::string(reinterpret_cast<char*>(digest), 20));
    EXPECT_EQ(Util_GetServiceTicket(nullptr, "IAS", "x", 1), CCD_ERROR_PARAMETER);
    EXPECT_EQ(Util_GetServiceTicket(&t, nullptr, "x", 1), CCD_ERROR_PARAMETER);
    EXPECT_EQ(Util_GetServiceTicket(&t, "IAS", nullptr, 1), CCD_ERROR_PARAMETER);
}

// The session's tickets are hashed over the base64 text of its secret, not over the raw bytes.
// Hashing the raw bytes would give different tickets.
TEST(UtilServiceTickets, SessionTicketsComeFromTheBase64Secret) {
    ccd::UserSession session;
    session.set_session_secret(std::string("\x01\x02\x03\xff", 4));
    ASSERT_EQ(Query_DeriveServiceTickets(&session), 0);
    EXPECT_EQ(session.rf_ticket(), session.vs_ticket());
    char* b64 = nullptr;
    ASSERT_EQ(Util_EncodeBase64(session.session_secret().data(), 4, &b64, nullptr, false, false), 0);
    ServiceTicketBuf t;
    Util_GetServiceTicket(&t, "ECommerce", b64, strlen(b64));
    // The encoder allocates the text and the caller frees it, here only after the ticket has been
    // derived from it.
    free(b64);
    EXPECT_EQ(session.ec_ticket(), t.data);
    for (const std::string* ticket : {&session.ias_ticket(), &session.ops_ticket(), &session.cs_ticket()}) {
        EXPECT_EQ(ticket->size(), 20u);
    }
    EXPECT_NE(session.ias_ticket(), session.ops_ticket());
}

TEST(UtilMessageId, IsCcdAndWallClockMilliseconds) {
    std::string id;
    Util_MakeMessageId(&id);
    ASSERT_EQ(id.rfind("ccd-", 0), 0u);
    const uint64_t ms = std::stoull(id.substr(4));
    const uint64_t now = VPLTime_GetWallClockTime() / 1000;
    // The id was made before this reading of the clock, so its time cannot be later unless the
    // clock is set back. The next check adds the minute to the older value, since subtracting
    // unsigned values could wrap.
    EXPECT_LE(ms, now);
    EXPECT_GT(ms + 60000, now);
}

// A failed start still returns 0, so callers cannot tell from the result that the core is not
// running; only the log shows the -5. The stop is passed on regardless of how the start went.
TEST(UtilVsCore, StartFailureIsOnlyLoggedAndStopAlwaysReachesTheCore) {
    LogCapture log;
    // The doubles record calls across tests, and the exact list compared at the end needs an empty
    // record here.
    ccd_doubles::Reset();
    ccd_doubles::SetResult("vssi_wrap_start", -5);
    EXPECT_EQ(Util_InitVsCore(42), 0);
    EXPECT_EQ(ccd_doubles::LastVssiDeviceId(), 42u);
    EXPECT_TRUE(log.has("vssi_wrap_start:-5"));
    EXPECT_EQ(Util_CloseVsCore(), 0);
    EXPECT_EQ(ccd_doubles::Calls(), (std::vector<std::string>{"vssi_wrap_start", "vssi_wrap_stop"}));
}

TEST(UtilUserStorage, AddressCopyAndEqualityFollowPresence) {
    vplex::vsDirectory::GetUserStorageAddressOutput in;
    in.set_directaddress("10.0.0.1");
    in.set_directport(443);
    in.set_accessticket("tkt");
    vplex::vsDirectory::UserStorageAddress a;
    // A field that the input lacks must be cleared in the target. Otherwise the old proxy address
    // would live on beside the new direct one.
    a.set_proxy_address("stale");
    Util_CopyUserStorageAddress(&a, in);
    EXPECT_FALSE(a.has_proxy_address());
    EXPECT_EQ(a.direct_address(), "10.0.0.1");
    EXPECT_EQ(a.direct_port(), 443);
    EXPECT_EQ(a.access_ticket(), "tkt");
    vplex::vsDirectory::UserStorageAddress b = a;
    EXPECT_TRUE(Util_UserStorageAddressEquals(a, b));
    b.set_proxy_port(0);  // present with its default value: not the same record
    EXPECT_FALSE(Util_UserStorageAddressEquals(a, b));

    // Only some features take part in the comparison: a difference in cloud doc leaves the records
    // equal, one in virt sync does not.
    vplex::vsDirectory::UserStorage s1, s2;
    s1.set_featureclouddocenabled(true);  // not one of the compared features
    EXPECT_TRUE(Util_UserStorageFeaturesEqual(s1, s2));
    s2.set_featurevirtsyncenabled(true);
    EXPECT_FALSE(Util_UserStorageFeaturesEqual(s1, s2));
}

TEST(UtilFind, ReturnsTheFirstMatchOrNull) {
    google::protobuf::RepeatedPtrField<ccd::CachedStorageNode> nodes;
    nodes.Add()->set_device_id(1);
    nodes.Add()->set_device_id(2);
    nodes.Add()->set_device_id(2);
    // Two nodes carry id 2, and comparing addresses shows that the first one, at index 1, is
    // returned. The result points into the list itself and is no copy, so it must not outlive the
    // element.
    EXPECT_EQ(Util_FindCachedStorageNode(2, nodes), &nodes.Get(1));
    EXPECT_EQ(Util_FindCachedStorageNode(3, nodes), nullptr);
    google::protobuf::RepeatedPtrField<vplex::vsDirectory::DeviceInfo> devices;
    devices.Add()->set_deviceid(9);
    EXPECT_EQ(Util_FindDeviceInfo(9, devices), &devices.Get(0));
    EXPECT_EQ(Util_FindDeviceInfo(8, devices), nullptr);
    google::protobuf::RepeatedPtrField<vplex::vsDirectory::UserStorage> storage;
    storage.Add()->set_storageclusterid(5);
    EXPECT_EQ(Util_FindUserStorage(5, storage), &storage.Get(0));
    EXPECT_EQ(Util_FindUserStorage(6, storage), nullptr);
}

}  // namespace
