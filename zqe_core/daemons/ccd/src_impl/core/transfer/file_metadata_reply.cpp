/*
 * Picks the largest revision out of a metadata answer, with the updateDevice of the same element,
 * in one pass that checks each element before comparing it.
 */
#include "file_metadata_reply.hpp"

#include <nlohmann/json.hpp>

#include "log.h"

namespace {
using json = nlohmann::json;
}

// An empty list gives 0 and 0 with result 0. A broken element ends the scan with the outputs at
// the largest seen so far, so they count only when the result is 0.
int FileMetadata_LatestRevision(const std::string& body, uint64_t& revision, uint64_t& updateDevice) {
    revision = 0;
    updateDevice = 0;
    const json reply = json::parse(body, nullptr, false);
    if (reply.is_discarded() || !reply.is_object()) {
        LOG_ERROR("Failed to parse response: %s", body.c_str());
        return 1;
    }
    if (!reply.contains("revisionList")) {
        LOG_ERROR("revisionList missing");
        return 1;
    }
    if (!reply["revisionList"].is_array()) {
        LOG_ERROR("revisionList has unexpected value");
        return 1;
    }
    for (const json& e : reply["revisionList"]) {
        if (!e.is_object() || !e.contains("revision")) {
            LOG_ERROR("revision attr missing");
            return 1;
        }
        if (!e["revision"].is_number_unsigned()) {
            LOG_ERROR("revision attr value has wrong type");
            return 1;
        }
        if (!e.contains("updateDevice")) {
            LOG_ERROR("updateDevice attr missing");
            return 1;
        }
        if (!e["updateDevice"].is_number_unsigned()) {
            LOG_ERROR("updateDevice attr value has wrong type");
            return 1;
        }
        const uint64_t r = e["revision"].get<uint64_t>();
        // The list need not be sorted: revisions 3, 5, 4 end with 5 and its device. Of equal
        // revisions the first one stays.
        if (r > revision) {
            revision = r;
            updateDevice = e["updateDevice"].get<uint64_t>();
        }
    }
    return 0;
}
