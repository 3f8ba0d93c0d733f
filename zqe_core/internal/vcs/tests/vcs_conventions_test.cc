// The shared conventions: status and service-error mapping, encoding, Range checks.
#include <gtest/gtest.h>

#include "vcs.h"
#include "vcs_internal.h"

namespace {

// Pins the shared conventions as tables of input and expected result, with no server or fixture
// involved. The status table separates three outcomes: 2xx is success, 401 and 5xx are transient,
// and the other 4xx codes are refusals, with the remaining statuses tested giving
// CCD_ERROR_VCS_HTTP_STATUS. The other tests cover service error codes, percent-encoding, Range
// checks and the clearing of a session, and each stands alone.
TEST(VcsConventions, HttpStatusTable) {
    struct Case {
        int status;
        int expected;
    } cases[] = {
        {200, 0}, {204, 0}, {299, 0}, {199, CCD_ERROR_VCS_HTTP_STATUS}, {302, CCD_ERROR_VCS_HTTP_STATUS},
        {300, CCD_ERROR_VCS_HTTP_STATUS}, {0, CCD_ERROR_VCS_HTTP_STATUS}, {600, CCD_ERROR_VCS_HTTP_STATUS},
        {400, CCD_ERROR_VCS_REFUSED}, {401, CCD_ERROR_VCS_TRANSIENT}, {404, CCD_ERROR_VCS_REFUSED},
        {499, CCD_ERROR_VCS_REFUSED}, {500, CCD_ERROR_VCS_TRANSIENT}, {503, CCD_ERROR_VCS_TRANSIENT},
        {599, CCD_ERROR_VCS_TRANSIENT},
    };
    for (const Case& c : cases) EXPECT_EQ(translateHttpStatusCode(c.status), c.expected) << c.status;
}

TEST(VcsConventions, ServiceErrorPattern) {
    // The four digits are subtracted from -30000, so 1234 gives -30000 - 1234 = -31234 and leading
    // zeros count as digits.
    EXPECT_EQ(translateVcsErrCode("ERRCODE(1234)"), -31234);
    EXPECT_EQ(translateVcsErrCode("ERRCODE(0042)"), -30042);
    EXPECT_EQ(translateVcsErrCode("ERRCODE(5999)..."), -35999);
    // The pattern needs exactly four digits at the very start of the body, though text may follow
    // it. Anything else gives 0, meaning no service code was found.
    EXPECT_EQ(translateVcsErrCode("ERRCODE(12a4)"), 0);
    EXPECT_EQ(translateVcsErrCode("ERRCODE(123)"), 0);
    EXPECT_EQ(translateVcsErrCode("ERRCODE(12345)"), 0);
    EXPECT_EQ(translateVcsErrCode(" ERRCODE(1234)"), 0);
    EXPECT_EQ(translateVcsErrCode(""), 0);
}

TEST(VcsConventions, EncodingKeepsSlashesOnlyInPaths) {
    // A slash separates path components and stays as it is, while in a query value it becomes %2F.
    EXPECT_EQ(VCS_encodeComponentPath("a b/c?d&e#f%g"), "a%20b/c%3Fd%26e%23f%25g");
    EXPECT_EQ(VCS_encodeQueryValue("a b/c?d&e=f"), "a%20b%2Fc%3Fd%26e%3Df");
    // Encoding works byte by byte, so a two-byte UTF-8 character becomes two escapes; the
    // unreserved marks -._~ stay.
    EXPECT_EQ(VCS_encodeComponentPath("\xc3\xa9-._~"), "%C3%A9-._~");
}

TEST(VcsConventions, RangeTable) {
    // Both ends are inclusive. A suffix counts from the end, so -100 of 1000 gives 1000 - 100 =
    // 900 to 999, and one longer than the object starts at 0.
    struct Case {
        const char* value;
        uint64_t size;
        int rv;
        uint64_t start, end;
    } cases[] = {
        {"bytes=100-199", 1000, 0, 100, 199},
        {"bytes=100-", 1000, 0, 100, 999},
        {"bytes=-100", 1000, 0, 900, 999},
        {"bytes=-5000", 1000, 0, 0, 999},
        {"bytes=900-5000", 1000, 0, 900, 999},
        {"bytes=500-100", 1000, 0, 0, 999},
        // A list is not passed on (the single announced length could not describe the
        // parts the store would send); the whole object goes instead.
        {"bytes=0-0,5-9", 1000, -1, 0, 0},
        {"bytes=0-5, 7-8", 1000, -1, 0, 0},
        // The empty suffix selects nothing; it must not announce a length of 0 - 1 + 1.
        {"bytes=-0", 1000, -1, 0, 0},
        {"bytes=-0", 1, -1, 0, 0},
        {"bytes=1000-", 1000, -1, 0, 0},
        {"items=1-2", 1000, -1, 0, 0},
        {"bytes=1-2 ", 1000, -1, 0, 0},
        {"bytes=a-2", 1000, -1, 0, 0},
        {"bytes=12", 1000, -1, 0, 0},
        {"bytes=-", 1000, -1, 0, 0},
        {"bytes=-1", 0, -1, 0, 0},
        {"bytes=99999999999999999999-", 1000, -1, 0, 0},
    };
    for (const Case& c : cases) {
        uint64_t start = 0, end = 0;
        EXPECT_EQ(vcsParseRange(c.value, c.size, start, end), c.rv) << c.value;
        // The bounds are compared after success only; a refused range promises nothing about them.
        if (c.rv == 0) {
            EXPECT_EQ(start, c.start) << c.value;
            EXPECT_EQ(end, c.end) << c.value;
        }
    }
}

TEST(VcsConventions, SessionRecordClears) {
    VcsSession s(1, 2, "https://h", 3, "t");
    s.clear();
    EXPECT_EQ(s.userId, 0u);
    EXPECT_TRUE(s.urlPrefix.empty());
    EXPECT_TRUE(s.serviceTicket.empty());
    // Compares addresses: repeated calls must return the same object.
    EXPECT_EQ(&VcsCategory::metadata(), &VcsCategory::metadata());
    EXPECT_EQ(VcsCategory::notes().name(), "notes");
}

}  // namespace
