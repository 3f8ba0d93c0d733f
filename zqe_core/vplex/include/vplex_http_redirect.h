// The redirect rules of the daemon's HTTP client (VPLHttp2) and of the app's URL loading:
// both ask VPLHttpRedirect_Plan what a redirect answer allows and VPLHttpRedirect_FieldGoesOn
// which of the caller's header fields the next hop carries. Each client follows the
// redirects itself, counts them against its own limit and works out the origins (scheme,
// host and port, the port made explicit) from its own URL parser.
//
// A redirect is followed as browsers follow one (RFC 9110 15.4): 303 turns every method but
// HEAD into a GET, 301 and 302 turn a POST into one, and 307 and 308 repeat the request as
// it was. A body goes on only with the method that carried it. A hop is refused (the
// request ends, nothing more is sent) when it
//   - names another scheme than http or https,
//   - goes from https down to http, or
//   - would send a body to another origin than the first request's.
// The caller's header fields all go on while every hop stayed within the first request's
// origin; once one left it (coming back does not count), only the fields that describe the
// request itself go on (Accept, Accept-Encoding, Accept-Language, Cache-Control, If-Match,
// If-Modified-Since, If-None-Match, If-Range, If-Unmodified-Since, Pragma, Range,
// User-Agent): session tickets, credentials, cookies and any field of the caller's own
// stay behind. The fields about the body (Content-*) go on only with the body.
//
// Thread safety: plain functions of their arguments.
#ifndef ZQE_VPLEX_HTTP_REDIRECT_H
#define ZQE_VPLEX_HTTP_REDIRECT_H

#include <string>
#include <string_view>

// One redirect answer and the request it answered.
struct VPLHttpRedirect_Hop {
    int status = 0;           // the answer's status
    std::string_view method;  // the redirected request's method (upper case)
    bool hasBody = false;     // the redirected request carried a body
    std::string_view fromScheme;  // the redirected request's URL's scheme, lower case
    std::string_view toScheme;    // the Location's scheme, lower case
    bool toFirstOrigin = false;   // the Location has the first request's origin
};

enum class VPLHttpRedirect_Refusal {
    kNone,
    kScheme,         // neither http nor https
    kDowngrade,      // https to http
    kBodyElsewhere,  // the body would go to another origin than the first request's
};

struct VPLHttpRedirect_Next {
    VPLHttpRedirect_Refusal refusal = VPLHttpRedirect_Refusal::kNone;
    std::string method;     // of the next hop
    bool keepBody = false;  // the next hop sends the body again
};

// 301, 302, 303, 307 and 308: the answers that are redirects (with a Location).
bool VPLHttpRedirect_IsRedirect(int status);

// What the next hop is, or why there is none.
VPLHttpRedirect_Next VPLHttpRedirect_Plan(const VPLHttpRedirect_Hop& hop);

// Whether the caller's header field `name` goes with the next hop: `withinFirstOrigin`
// when every hop so far, the next one included, stayed within the first request's origin;
// `keepBody` as the plan says.
bool VPLHttpRedirect_FieldGoesOn(std::string_view name, bool withinFirstOrigin, bool keepBody);

#endif  // ZQE_VPLEX_HTTP_REDIRECT_H
