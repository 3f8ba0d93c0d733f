/*
 * Decides how an HTTP client follows a redirect: which statuses count, what method and body the
 * next request has, and which header fields go along. VPLHttpRedirect_Plan gives either a refusal
 * or a method with keepBody, the same flag VPLHttpRedirect_FieldGoesOn takes for each field.
 */
#include "vplex_http_redirect.h"

#include <cctype>

namespace {

bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

bool StartsNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

}  // namespace

bool VPLHttpRedirect_IsRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

VPLHttpRedirect_Next VPLHttpRedirect_Plan(const VPLHttpRedirect_Hop& hop) {
    VPLHttpRedirect_Next next;
    // The comparison is exact, so schemes must arrive in lower case.
    if (hop.toScheme != "http" && hop.toScheme != "https") {
        next.refusal = VPLHttpRedirect_Refusal::kScheme;
        return next;
    }
    if (hop.fromScheme == "https" && hop.toScheme == "http") {
        next.refusal = VPLHttpRedirect_Refusal::kDowngrade;
        return next;
    }
    next.method = std::string(hop.method);
    // A POST answered with 302 goes on as GET without its body; with 307 it stays a POST and keeps
    // it.
    if ((hop.status == 303 && hop.method != "HEAD") ||
        ((hop.status == 301 || hop.status == 302) && hop.method == "POST"))
        next.method = "GET";
    next.keepBody = hop.hasBody && next.method == hop.method;
    if (next.keepBody && !hop.toFirstOrigin) {
        next.refusal = VPLHttpRedirect_Refusal::kBodyElsewhere;
        next.keepBody = false;
    }
    return next;
}

bool VPLHttpRedirect_FieldGoesOn(std::string_view name, bool withinFirstOrigin, bool keepBody) {
    // These fields describe the body, so they share its fate even within the first origin.
    if (StartsNoCase(name, "Content-")) return keepBody;
    if (withinFirstOrigin) return true;
    static constexpr std::string_view kAboutTheRequest[] = {
        "Accept",           "Accept-Encoding", "Accept-Language",   "Cache-Control", "If-Match",
        "If-Modified-Since", "If-None-Match",  "If-Range",          "If-Unmodified-Since",
        "Pragma",           "Range",           "User-Agent"};
    for (std::string_view field : kAboutTheRequest)
        if (EqualsNoCase(name, field)) return true;
    // Unlisted fields, such as Authorization or Cookie, stop here.
    return false;
}
