/*
 * Turns the body of one change-list answer into a ChangeListPage in two stages. The page's own
 * fields come first and are strict: a wrong one ends the parse with -1. The entries follow and are
 * lenient: one that cannot be used is passed over, and the result stays 0.
 */
#include "change_list_reply.hpp"

#include <nlohmann/json.hpp>

#include "log.h"

namespace {
using json = nlohmann::json;
}

// On -1 `out` can already hold currentVersion, which is stored before changeList and nextVersion
// are checked, so `out` counts only after a 0.
int ChangeList_ParsePage(const std::string& body, ChangeListPage& out) {
    out = ChangeListPage();
    // With exceptions off, a syntax error yields a discarded value instead of a throw. `reply` is
    // const, so operator[] on a missing key would be undefined; that is why a contains() precedes
    // each lookup.
    const json reply = json::parse(body, nullptr, false);
    if (reply.is_discarded() || !reply.is_object()) {
        LOG_ERROR("Failed to parse response: %s", body.c_str());
        return -1;
    }
    if (!reply.contains("currentVersion")) {
        LOG_ERROR("currentVersion missing");
        return -1;
    }
    // The parser types 7 as unsigned, but -7 as signed and 7.0 as float, so both of those fail
    // here.
    if (!reply["currentVersion"].is_number_unsigned()) {
        LOG_ERROR("currentVersion in unexpected format");
        return -1;
    }
    out.currentVersion = reply["currentVersion"].get<uint64_t>();
    LOG_DEBUG("currentVersion = %llu", (unsigned long long)out.currentVersion);
    if (!reply.contains("changeList")) {
        LOG_ERROR("changeList missing");
        return -1;
    }
    if (!reply["changeList"].is_array()) {
        LOG_ERROR("changeList has unexpected value");
        return -1;
    }
    out.nextVersion = out.currentVersion;
    if (reply.contains("nextVersion")) {
        if (!reply["nextVersion"].is_number_unsigned()) {
            LOG_ERROR("nextVersion in unexpected format");
            return -1;
        }
        out.nextVersion = reply["nextVersion"].get<uint64_t>();
    }
    for (const json& e : reply["changeList"]) {
        if (!e.is_object()) continue;
        if (!e.contains("isDeleted")) {
            LOG_ERROR("isDeleted missing");
            continue;
        }
        if (!e["isDeleted"].is_boolean()) {
            LOG_ERROR("isDeleted in unexpected format");
            continue;
        }
        if (e["isDeleted"].get<bool>()) continue;  // deletions in the cloud stay local
        if (!e.contains("type")) {
            LOG_ERROR("type missing");
            continue;
        }
        if (!e["type"].is_string()) {
            LOG_ERROR("type in unexpected format");
            continue;
        }
        if (e["type"].get<std::string>() != "file") continue;
        if (!e.contains("name") || !e["name"].is_string()) {
            LOG_ERROR("name missing");
            continue;
        }
        if (!e.contains("compId")) {
            LOG_ERROR("compId missing");
            continue;
        }
        if (!e["compId"].is_number_unsigned()) {
            LOG_ERROR("compId in unexpected format");
            continue;
        }
        out.changes.push_back({e["name"].get<std::string>(), e["compId"].get<uint64_t>()});
    }
    return 0;
}
