// The redirect rules both HTTP clients follow (the daemon's VPLHttp2 and the app's URL
// loading): which hop goes on, with which method and body, and which header fields.
#include "vplex_http_redirect.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using R = VPLHttpRedirect_Refusal;

// Each row is one hop handed to VPLHttpRedirect_Plan, and the expected outcome is either a refusal
// or a next method with a body decision. For example, a 302 answer to a PUT with a body goes on as
// PUT with its body inside the first origin, but the same hop to another origin expects
// kBodyElsewhere.
TEST(HttpRedirectPolicy, MethodBodyAndRefusalOfEachHop) {
    struct Case {
        int status;
        const char* method;
        bool hasBody;
        const char* from;
        const char* to;
        // Set by hand and not derived from the two schemes, so a row can combine a first-origin
        // hop with an https to http change and show that the downgrade is still refused.
        bool toFirstOrigin;
        R refusal;
        const char* next;  // the next hop's method (when not refused)
        // Expected to be false whenever the hop has no body to begin with, even where the method
        // is repeated, as in the 307 POST without a body.
        bool keepBody;
    };
    const Case cases[] = {
        // Within the first origin: 307 and 308 repeat the request, 303 makes a GET of all
        // but a HEAD, 301 and 302 a GET of a POST only.
        {307, "POST", true, "https", "https", true, R::kNone, "POST", true},
        {308, "PUT", true, "http", "http", true, R::kNone, "PUT", true},
        {303, "POST", true, "https", "https", true, R::kNone, "GET", false},
        {303, "PUT", true, "https", "https", true, R::kNone, "GET", false},
        {303, "HEAD", false, "https", "https", true, R::kNone, "HEAD", false},
        {301, "POST", true, "https", "https", true, R::kNone, "GET", false},
        {302, "POST", true, "https", "https", true, R::kNone, "GET", false},
        {302, "PUT", true, "https", "https", true, R::kNone, "PUT", true},
        {301, "DELETE", false, "https", "https", true, R::kNone, "DELETE", false},
        {302, "GET", false, "http", "https", true, R::kNone, "GET", false},
        // To another origin: a body may not follow, whatever the status.
        {307, "POST", true, "https", "https", false, R::kBodyElsewhere, "", false},
        {308, "POST", true, "https", "https", false, R::kBodyElsewhere, "", false},
        {302, "PUT", true, "https", "https", false, R::kBodyElsewhere, "", false},
        {307, "POST", false, "https", "https", false, R::kNone, "POST", false},
        {303, "POST", true, "https", "https", false, R::kNone, "GET", false},
        {302, "POST", true, "https", "https", false, R::kNone, "GET", false},
        {307, "GET", false, "https", "https", false, R::kNone, "GET", false},
        // Never down to http, never to another scheme.
        {302, "GET", false, "https", "http", false, R::kDowngrade, "", false},
        {307, "POST", true, "https", "http", true, R::kDowngrade, "", false},
        {302, "GET", false, "https", "ftp", false, R::kScheme, "", false},
        {302, "GET", false, "http", "file", false, R::kScheme, "", false},
        {302, "GET", false, "http", "", false, R::kScheme, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.method + (c.hasBody ? " with a body " : " ") + c.from + " to " +
                     c.to + (c.toFirstOrigin ? " (first origin)" : " (elsewhere)"));
        const VPLHttpRedirect_Next next =
            VPLHttpRedirect_Plan({c.status, c.method, c.hasBody, c.from, c.to, c.toFirstOrigin});
        EXPECT_EQ(next.refusal, c.refusal);
        // A refused hop has no next request to compare. The empty method and false in those rows
        // are fillers, not expectations about what the plan returns.
        if (c.refusal != R::kNone) continue;
        EXPECT_EQ(next.method, c.next);
        EXPECT_EQ(next.keepBody, c.keepBody);
    }
    // Being in the 3xx range is not enough: 300, 304, 305 and 306 must not be followed, and 309
    // lies just past the last accepted status.
    for (int status : {200, 300, 304, 305, 306, 309, 404})
        EXPECT_FALSE(VPLHttpRedirect_IsRedirect(status)) << status;
    for (int status : {301, 302, 303, 307, 308}) EXPECT_TRUE(VPLHttpRedirect_IsRedirect(status)) << status;
}

// Each name is asked about three times, once for each kind of hop that can go on. A body kept
// towards another origin is not asked about, since the plan refuses that hop.
TEST(HttpRedirectPolicy, HeaderFieldsThatGoOn) {
    struct Case {
        const char* name;
        bool within;    // within the first origin, body kept
        // Differs from the column before it just for Content-Type and content-encoding, which
        // describe a body that is no longer sent, such as after a POST turned into a GET.
        bool withinNoBody;
        // Works as a list of admitted names: an unknown field such as X-Custom stays behind just
        // as credentials and cookies do, so a new field is withheld until it is admitted.
        bool elsewhere;
    };
    // The mixed upper and lower case shows that matching ignores case. Accepted and Rangex show
    // that the whole name has to match, because a prefix test would let them go to another origin
    // as Accept and Range do.
    const Case cases[] = {
        {"x-qx-serviceTicket", true, true, false},
        {"X-qx-sessionHandle", true, true, false},
        {"serviceTicket", true, true, false},
        {"sessionHandle", true, true, false},
        {"Authorization", true, true, false},
        {"Proxy-Authorization", true, true, false},
        {"Cookie", true, true, false},
        {"X-Custom", true, true, false},
        {"SOAPAction", true, true, false},
        {"Content-Type", true, false, false},
        {"content-encoding", true, false, false},
        {"Range", true, true, true},
        {"If-Range", true, true, true},
        {"accept", true, true, true},
        {"Accept-Language", true, true, true},
        {"User-Agent", true, true, true},
        {"If-None-Match", true, true, true},
        {"Accepted", true, true, false},
        {"Rangex", true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(VPLHttpRedirect_FieldGoesOn(c.name, true, true), c.within);
        EXPECT_EQ(VPLHttpRedirect_FieldGoesOn(c.name, true, false), c.withinNoBody);
        EXPECT_EQ(VPLHttpRedirect_FieldGoesOn(c.name, false, false), c.elsewhere);
    }
}

}  // namespace
