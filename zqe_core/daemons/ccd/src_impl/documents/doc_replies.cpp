/*
 * Checks names and picks ids, revisions and times out of server replies without trusting their
 * shape. Values of an unexpected type are skipped, so the caller's earlier values can survive a
 * partial reply.
 */
#include "doc_replies.hpp"

#include <string_view>

#include <nlohmann/json.hpp>

#include "log.h"

namespace {
using json = nlohmann::json;
}

bool DocReply_SafeDocName(const std::string& name) {
    if (name.empty() || name[0] == '/' || name.find('\0') != std::string::npos) return false;
    size_t start = 0;
    // The bound includes the end of the string so that a trailing slash is caught: for "a/" the
    // last round starts at 2, finds an empty part and refuses the name.
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        const std::string_view part(name.data() + start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = end + 1;
    }
    return true;
}

void DocReply_TakeRevisions(const std::string& body, uint64_t& compId, uint64_t& revision, bool& hasRevision,
                            uint64_t& lastChanged) {
    const json r = json::parse(body, nullptr, false);
    if (!r.is_object()) return;
    if (r.contains("compId") && r["compId"].is_number_unsigned()) compId = r["compId"].get<uint64_t>();
    // Without a revision list the time and revision stay as they were, though compId may already
    // have been updated.
    if (!r.contains("revisionList") || !r["revisionList"].is_array()) return;
    uint64_t largest = 0, last = 0;
    for (const json& e : r["revisionList"]) {
        if (!e.is_object()) continue;
        if (e.contains("revision") && e["revision"].is_number_unsigned() && e["revision"].get<uint64_t>() > largest)
            largest = e["revision"].get<uint64_t>();
        if (e.contains("lastChanged") && e["lastChanged"].is_number_unsigned()) last = e["lastChanged"].get<uint64_t>();
    }
    if (largest != 0) {
        revision = largest;
        hasRevision = true;
    }
    lastChanged = last;
}
