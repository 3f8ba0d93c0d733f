/*
 * Checks the identity, home directory, reporting and errno translation calls of the platform
 * layer. Tests that need known hardware data fill one global record and install callbacks that
 * answer from it, and the fixture takes those callbacks and the interface name out again after
 * each test. The state before initialisation is checked in a fresh child process, because the test
 * process itself may already be initialised. Identity texts handed out by the layer are compared
 * or copied first and then given back through the matching release call.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vpl_plat.h"
#include "vpl_test_util.h"

namespace {

using vpltest::ReportCapture;

// ---- fake identity sources -------------------------------------------------------------

struct FakeIdentity {
    // The result fields are what the fakes return, so a case can pair a failing result with any
    // data.
    unsigned char mac[6];
    int macResult;
    const char* host;
    int hostResult;
    const char* domain;
    int domainResult;
};

// The source callbacks take no context argument, so the answers have to sit in a global that
// useFakeIdentity fills.
FakeIdentity g_fake;

int fakeMac(unsigned char mac[6])
{
    // The bytes are copied even when macResult is a failure; the caller has to go by the result,
    // not by the buffer.
    memcpy(mac, g_fake.mac, 6);
    return g_fake.macResult;
}

int fakeHost(char* buf, size_t len)
{
    // A null host would be undefined for %s, so each case supplies a string even where the call is
    // meant to fail.
    snprintf(buf, len, "%s", g_fake.host);
    return g_fake.hostResult;
}

int fakeDomain(char* buf, size_t len)
{
    snprintf(buf, len, "%s", g_fake.domain);
    return g_fake.domainResult;
}

// The sources stay installed after the call. Tests on the fixture rely on TearDown to bring the
// system sources back.
void useFakeIdentity(const FakeIdentity& fake)
{
    g_fake = fake;
    // The null fourth entry leaves the device info source unset; fakeDeviceInfo fills that slot in
    // its own test.
    VPL_IdentitySource_t source = {fakeMac, fakeHost, fakeDomain, nullptr};
    VPL_SetIdentitySource(&source);
}

// Copies the text into a std::string before releasing it, so callers have nothing to free. A
// failed call is recorded as a test failure and, with a null text, gives an empty string.
std::string hwUuid()
{
    char* id = nullptr;
    int rc = VPL_GetHwUuid(&id);
    EXPECT_EQ(rc, VPL_OK);
    std::string out = id ? id : "";
    VPL_ReleaseHwUuid(id);
    return out;
}

// The fallback text is random, so just its shape can be checked: the exact length, the RAND
// prefix, and every later character between '2' and 'q' in ASCII order.
bool isFallback(const std::string& id)
{
    if (id.size() != VPL_FALLBACK_HWUUID_LEN || id.compare(0, 4, "RAND") != 0) {
        return false;
    }
    for (size_t i = 4; i < id.size(); i++) {
        if (id[i] < '2' || id[i] > 'q') {
            return false;
        }
    }
    return true;
}

// Runs in a fresh process (death-test child): the platform layer is not initialised
// there. Returns the first broken expectation, empty when all hold.
std::string checkFirstInit()
{
    // Starting from a non-null value proves that the call itself wrote null; a pointer that began
    // as null would pass even if it were left alone. It is set again before each call.
    char* text = reinterpret_cast<char*>(1);
    if (VPL_GetHwUuid(&text) != VPL_ERR_NOT_INIT || text != nullptr) return "HwUuid before init";
    text = reinterpret_cast<char*>(1);
    if (VPL_GetOSUserId(&text) != VPL_ERR_NOT_INIT || text != nullptr) return "OSUserId before init";
    text = reinterpret_cast<char*>(1);
    if (VPL_GetOSVersion(&text) != VPL_ERR_NOT_INIT || text != nullptr) return "OSVersion before init";
    char* maker = reinterpret_cast<char*>(1);
    char* model = reinterpret_cast<char*>(1);
    if (VPL_GetDeviceInfo(&maker, &model) != VPL_ERR_NOT_INIT || maker || model) return "DeviceInfo before init";

    if (VPL_Init() != VPL_OK) return "first VPL_Init";
    // With this address the layer refuses the hardware identity and uses the fallback, the same
    // input as the placeholder case in HwUuidFromSources.
    useFakeIdentity({{0x02, 0, 0, 0, 0, 0}, 0, "phone", 0, "", 0});
    std::string first = hwUuid();
    if (!isFallback(first)) return "fallback after init: " + first;
    if (VPL_Init() != VPL_ERR_ALREADY_INIT) return "second VPL_Init";
    // A repeated init must not draw a new fallback, or the identity would change while the process
    // runs.
    if (hwUuid() != first) return "second VPL_Init changed the fallback identity";
    return "";
}

TEST(VplInitDeathTest, FirstInitThenAlreadyInitialised)
{
    // The threadsafe style starts the test binary again for the child instead of just forking, so
    // an init done earlier in this process does not carry over.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child prints the broken expectation to stderr and leaves with _exit, which skips static
    // destructors and exit handlers. Exit code 0 means that every check held.
    EXPECT_EXIT(
        {
            std::string failure = checkFirstInit();
            fprintf(stderr, "%s\n", failure.c_str());
            _exit(failure.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

class VplIdentityTest : public ::testing::Test {
protected:
    void SetUp() override { vpltest::ensureInit(); }
    void TearDown() override
    {
        // Both settings are global to the process, so a test that left them behind would change
        // what later tests see.
        VPL_SetIdentitySource(nullptr);
        VPL_SetHwInterfaceName(nullptr);
    }
    ReportCapture reports_;
};

TEST_F(VplIdentityTest, NullResultPointers)
{
    EXPECT_EQ(VPL_GetHwUuid(nullptr), VPL_ERR_INVALID);
    EXPECT_EQ(VPL_GetOSUserId(nullptr), VPL_ERR_INVALID);
    EXPECT_EQ(VPL_GetOSVersion(nullptr), VPL_ERR_INVALID);
    char* text = nullptr;
    EXPECT_EQ(VPL_GetDeviceInfo(&text, nullptr), VPL_ERR_INVALID);
    EXPECT_EQ(VPL_GetDeviceInfo(nullptr, &text), VPL_ERR_INVALID);
    // This call answers a null pointer with VPL_ERR_FAULT, unlike the identity getters above.
    EXPECT_EQ(VPL_GetAppHomeDirectory(nullptr), VPL_ERR_FAULT);
    // Releasing null has to be harmless, since callers release after a failed getter too, as
    // DeviceInfoRefusesTextThatIsNotUtf8 does.
    VPL_ReleaseHwUuid(nullptr);
    VPL_ReleaseOSUserId(nullptr);
    VPL_ReleaseOSVersion(nullptr);
    VPL_ReleaseDeviceInfo(nullptr, nullptr);
}

struct HwUuidCase {
    const char* name;
    FakeIdentity fake;
    const char* expected;  // null: the fallback identity
    const char* report;    // the report expected, null for none
};

TEST_F(VplIdentityTest, HwUuidFromSources)
{
    // A good identity is the address as twelve uppercase hex digits, then the host and domain
    // names, joined by dots: 00 1A 2B 3C 4D 5E with phone and example.com gives
    // 001A2B3C4D5E.phone.example.com. A failure of any one source gives up the whole text for the
    // fallback.
    const HwUuidCase cases[] = {
        {"empty domain", {{0xAA, 0xBB, 0xCC, 0x01, 0x02, 0x03}, 0, "phone", 0, "", 0},
         "AABBCC010203.phone.", nullptr},
        {"full name", {{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}, 0, "phone", 0, "example.com", 0},
         "001A2B3C4D5E.phone.example.com", nullptr},
        {"placeholder address", {{0x02, 0, 0, 0, 0, 0}, 0, "phone", 0, "", 0}, nullptr,
         "getMacAddress returns invalid MAC address: 020000000000"},
        {"no address", {{0}, -1, "phone", 0, "", 0}, nullptr, "getMacAddress failed: -1"},
        {"host name fails", {{1, 2, 3, 4, 5, 6}, 0, "", -5, "", 0}, nullptr, "gethostname failed: -5"},
        {"domain name fails", {{1, 2, 3, 4, 5, 6}, 0, "phone", 0, "", -7}, nullptr,
         "getdomainname failed: -7"},
    };
    std::string fallback;
    for (const HwUuidCase& c : cases) {
        SCOPED_TRACE(c.name);
        useFakeIdentity(c.fake);
        // Discards what was collected so far, so that the count below covers this case alone.
        reports_.take();
        std::string id = hwUuid();
        if (c.expected != nullptr) {
            EXPECT_EQ(id, c.expected);
        } else {
            EXPECT_TRUE(isFallback(id)) << id;
            // The first fallback seen becomes the reference for the later cases, whatever made
            // them fall back.
            if (fallback.empty()) fallback = id;
            EXPECT_EQ(id, fallback) << "the fallback is the same all run long";
        }
        if (c.report != nullptr) {
            EXPECT_EQ(reports_.count(c.report), 1u);
        }
    }
}

TEST_F(VplIdentityTest, SystemSourcesGiveAddressTextOrFallback)
{
    // No fake is installed here, so the result depends on the machine: one without a usable
    // interface gives the fallback.
    std::string id = hwUuid();
    EXPECT_THAT(id, ::testing::AnyOf(::testing::MatchesRegex("[0-9A-F]{12}\\..*\\..*"),
                                     ::testing::StartsWith("RAND")));
    // The loopback interface has an all-zero address; naming it selects it.
    ASSERT_EQ(VPL_SetHwInterfaceName("lo"), VPL_OK);
    // An all-zero address is accepted when the interface was named, unlike the 02 00 00 00 00 00
    // placeholder.
    EXPECT_THAT(hwUuid(), ::testing::StartsWith("000000000000."));
    ASSERT_EQ(VPL_SetHwInterfaceName("no-such-if9"), VPL_OK);
    EXPECT_TRUE(isFallback(hwUuid()));
}

TEST_F(VplIdentityTest, OSUserIdIsDecimalUid)
{
    char* text = nullptr;
    ASSERT_EQ(VPL_GetOSUserId(&text), VPL_OK);
    EXPECT_EQ(std::string(text), std::to_string(getuid()));
    VPL_ReleaseOSUserId(text);
}

TEST_F(VplIdentityTest, DeviceInfoAndOSVersion)
{
    char* maker = nullptr;
    char* model = nullptr;
    ASSERT_EQ(VPL_GetDeviceInfo(&maker, &model), VPL_OK);
    ASSERT_NE(maker, nullptr);
    ASSERT_NE(model, nullptr);
    EXPECT_GT(strlen(maker), 0u);
    EXPECT_LT(strlen(maker), 256u);
    EXPECT_GT(strlen(model), 0u);
    EXPECT_LT(strlen(model), 256u);
    VPL_ReleaseDeviceInfo(maker, model);

    char* version = nullptr;
    ASSERT_EQ(VPL_GetOSVersion(&version), VPL_OK);
    EXPECT_THAT(version, ::testing::StartsWith("Linux "));
    // Something must follow the prefix; the prefix alone would satisfy the check above.
    EXPECT_GT(strlen(version), strlen("Linux "));
    VPL_ReleaseOSVersion(version);
}

// The device texts handed to VPL_GetDeviceInfo by the seam.
std::string g_deviceMaker;
std::string g_deviceModel;

// Serves both texts from the globals, which must be set before the call. Each is cut to len,
// terminator included.
int fakeDeviceInfo(char* manufacturer, char* model, size_t len)
{
    snprintf(manufacturer, len, "%s", g_deviceMaker.c_str());
    snprintf(model, len, "%s", g_deviceModel.c_str());
    return 0;
}

TEST_F(VplIdentityTest, DeviceInfoRefusesTextThatIsNotUtf8)
{
    // The accepted texts hold U+00E9 and U+20AC. Among the refused, E0 80 AF and C0 AF both spell
    // 0x2F in more bytes than it needs, ED A0 80 is U+D800, and F4 90 80 80 is U+110000, one past
    // the last code point.
    struct Case {
        const char* maker;
        const char* model;
        int rc;
    } cases[] = {
        {"Caf\xC3\xA9 Devices", "Model \xE2\x82\xAC", VPL_OK},
        {"Maker", "\xE0\x80\xAF", VPL_ERR_FAIL},          // overlong "/"
        {"\xED\xA0\x80", "Model", VPL_ERR_FAIL},          // a surrogate
        {"Maker", "\xF4\x90\x80\x80", VPL_ERR_FAIL},      // above U+10FFFF
        {"Maker", "\xC0\xAF", VPL_ERR_FAIL},
    };
    for (const Case& c : cases) {
        g_deviceMaker = c.maker;
        g_deviceModel = c.model;
        VPL_IdentitySource_t source = {nullptr, nullptr, nullptr, fakeDeviceInfo};
        VPL_SetIdentitySource(&source);
        char* maker = nullptr;
        char* model = nullptr;
        EXPECT_EQ(VPL_GetDeviceInfo(&maker, &model), c.rc) << c.maker << " / " << c.model;
        if (c.rc == VPL_OK) {
            EXPECT_STREQ(maker, c.maker);
            EXPECT_STREQ(model, c.model);
        } else {
            // One bad text fails the pair: the valid partner is not handed out either.
            EXPECT_EQ(maker, nullptr);
            EXPECT_EQ(model, nullptr);
        }
        VPL_ReleaseDeviceInfo(maker, model);
    }
}

TEST(VplAppHome, SettingAndDefault)
{
    const char* home = nullptr;
    ASSERT_EQ(VPL_SetAppHomeDirectory("/tmp/vpl-home-test"), VPL_OK);
    ASSERT_EQ(VPL_GetAppHomeDirectory(&home), VPL_OK);
    EXPECT_STREQ(home, "/tmp/vpl-home-test");

    // Null drops the setting and brings back the default, which the rest of the test checks.
    ASSERT_EQ(VPL_SetAppHomeDirectory(nullptr), VPL_OK);
    ASSERT_EQ(VPL_GetAppHomeDirectory(&home), VPL_OK);
    const char* env = getenv("HOME");
    // An empty HOME counts as unset. The default then depends on the system, so just a non-empty
    // path is required.
    if (env != nullptr && env[0] != '\0') {
        EXPECT_STREQ(home, env);
    } else {
        EXPECT_GT(strlen(home), 0u);
    }
}

TEST(VplReport, CallbackReceivesRecord)
{
    // Kept so that the callback in place before this test can be put back at the end.
    VPL_ReportCallback_t previous = VPL_GetReportCallback();
    // Without a callback a report does nothing.
    VPL_SetReportCallback(nullptr);
    VPL_REPORT_WARN("dropped %d", 1);

    // A lambda converts to a plain function pointer only without captures, so what it records has
    // to be in statics.
    static VPL_ReportMsg_t seen;
    static std::string seenMsg;
    static std::string seenFile;
    VPL_SetReportCallback([](const VPL_ReportMsg_t* r) {
        // Copying the record copies just its pointers, so the two texts are saved as strings while
        // the callback still runs.
        seen = *r;
        seenMsg = r->msg;
        seenFile = r->file;
    });
    int line = __LINE__ + 1;
    VPL_Report(VPL_REPORT_LEVEL_INFO, "dir/file.cc", line, "value %d of %s", 42, "x");
    VPL_SetReportCallback(previous);
    EXPECT_EQ(seenMsg, "value 42 of x");
    EXPECT_EQ(seenFile, "dir/file.cc");
    EXPECT_EQ(seen.line, line);
    EXPECT_EQ(seen.level, VPL_REPORT_LEVEL_INFO);
    // The record names the thread that made the report, which here is the test's own.
    EXPECT_TRUE(pthread_equal(seen.thread, pthread_self()));
}

TEST(VplErrorXlat, ErrnoTable)
{
    // The codes are written as literals so that a renumbered constant shows up here. Several
    // errnos share a code: EAGAIN and EWOULDBLOCK give -9005, ENETUNREACH and EHOSTUNREACH give
    // -9032.
    const struct {
        int errnum;
        int code;
    } table[] = {
        {0, VPL_OK}, {ENOMEM, -9000}, {EPERM, -9001}, {EINTR, -9002}, {EIO, -9003},
        {EBADF, -9004}, {EAGAIN, -9005}, {EWOULDBLOCK, -9005}, {EBUSY, -9006},
        {EINPROGRESS, -9006}, {EINVAL, -9007}, {EDEADLK, -9008}, {ENFILE, -9009},
        {EMFILE, -9009}, {ECONNRESET, -9010}, {EDESTADDRREQ, -9011}, {EFAULT, -9012},
        {EISCONN, -9013}, {EMSGSIZE, -9014}, {ENOBUFS, -9015}, {ENOTCONN, -9016},
        {ENOTSOCK, -9017}, {EOPNOTSUPP, -9018}, {EPIPE, -9019}, {EADDRINUSE, -9020},
        {EADDRNOTAVAIL, -9021}, {ELOOP, -9022}, {ENAMETOOLONG, -9023}, {ENOENT, -9024},
        {ENOTDIR, -9025}, {EROFS, -9026}, {ECONNABORTED, -9031}, {ENETUNREACH, -9032},
        {EHOSTUNREACH, -9032}, {ENETDOWN, -9033}, {ENETRESET, -9034}, {ECONNREFUSED, -9039},
        {ENOSPC, -9041}, {ENOTEMPTY, -9042}, {EEXIST, -9043}, {ENOSYS, -9044},
        {ENODEV, -9045}, {ETXTBSY, -9046}, {EXDEV, -9057}, {EACCES, -9091},
        {ETIMEDOUT, -9096},
    };
    ReportCapture reports;
    for (const auto& row : table) {
        EXPECT_EQ(VPLError_XlatErrno(row.errnum), row.code) << "errno " << row.errnum;
    }
    EXPECT_TRUE(reports.take().empty()) << "listed error numbers are not reported";
}

TEST(VplErrorXlat, UnknownErrnoIsFailWithOneWarning)
{
    ReportCapture reports;
    // ESRCH is not among the numbers in the table above, so it takes the default path.
    EXPECT_EQ(VPLError_XlatErrno(ESRCH), VPL_ERR_FAIL);
    std::vector<vpltest::Report> seen = reports.take();
    // Must stop the test on a mismatch, since the next lines index the first element.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].level, VPL_REPORT_LEVEL_WARNING);
    EXPECT_EQ(seen[0].msg, "Converting unknown error code " + std::to_string(ESRCH) + " to VPL_ERR_FAIL.");
}

}  // namespace
