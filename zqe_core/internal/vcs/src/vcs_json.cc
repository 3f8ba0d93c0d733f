// Parsers of the storage service's JSON replies and the member look-ups. Every input is
// outside input: nothing here throws, recurses without a bound or trusts a type.
#include "vcs_json.h"

#include <charconv>

#include "log.h"
#include "vcs_internal.h"

namespace {

using Type = VcsJson::value_t;

// Deepest nesting accepted; the parser and the log filter recurse once per level.
constexpr int kMaxDepth = 512;

// True when the brackets of `text` (outside strings) never nest deeper than kMaxDepth.
bool depthWithinLimit(const std::string& text) {
    // Brackets need not balance here: a surplus closer takes depth below zero, and the parser is
    // left to reject that text.
    int depth = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (inString) {
            if (c == '\\') {
                // Steps over the escaped character as well, so in "a\"[" the inner quote does not
                // end the string and the bracket after it is not counted.
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // Counts the level before comparing: 512 open brackets pass, the 513th ends the scan.
            if (++depth > kMaxDepth) return false;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

// True for signed and unsigned integers alone. A value written as 3.0 or 1e3 is a float to the
// JSON library, so the parsers treat it like a member of the wrong type.
bool isNumber(const VcsJson& v) { return v.is_number_integer(); }

// The unsigned 64-bit value of an integer member (a negative one keeps its bit pattern).
uint64_t numberValue(const VcsJson& v) {
    if (v.is_number_unsigned()) return v.get<uint64_t>();
    return static_cast<uint64_t>(v.get<int64_t>());
}

// A decimal text as unsigned 64-bit: the leading digits, 0 when there are none.
uint64_t decimalValue(const std::string& text) {
    uint64_t value = 0;
    // from_chars leaves value alone when it fails, so besides "abc" a "-5" or a number beyond 64
    // bits gives 0, while "12ab" gives 12.
    std::from_chars(text.data(), text.data() + text.size(), value, 10);
    return value;
}

// The JSON type as a small number for log lines.
int typeCode(const VcsJson& v) { return static_cast<int>(v.type()); }

void logUnrecognized(const std::string& name, const VcsJson& v) {
    LOG_WARN("Unrecognized object element:cjson Name:%s, Type:%d", name.c_str(), typeCode(v));
}

// Fills a file and a folder record side by side, because the member that tells them apart may come
// after the ones they share; isDir then picks the one that is stored. An entry without "type" is
// stored as a file.
int parseFileEntry(const VcsJson& element, VcsGetDirResponse& response) {
    VcsFile file;
    VcsFolder folder;
    bool isDir = false;
    for (const auto& [name, value] : element.items()) {
        if (value.is_string()) {
            const std::string& text = value.get_ref<const std::string&>();
            if (name == "name") {
                file.name = text;
                folder.name = text;
            } else if (name == "type") {
                if (text == "dir") {
                    isDir = true;
                } else if (text == "file") {
                    isDir = false;
                } else {
                    LOG_ERROR("Entry type of %s not recognized", text.c_str());
                    // Returning before the push_back keeps the entry out of both lists;
                    // parseFileListArray counts it as skipped.
                    return -1;
                }
            } else if (name == "lastChangedNanoSecs") {
                file.lastChangedNanoSecs = decimalValue(text);
            } else if (name == "createDateNanoSecs") {
                file.createDateNanoSecs = decimalValue(text);
            }
        } else if (isNumber(value)) {
            uint64_t n = numberValue(value);
            if (name == "compId") {
                file.compId = n;
                folder.compId = n;
            } else if (name == "version") {
                file.version = n;
                folder.version = n;
            } else if (name == "originDevice") {
                file.originDevice = n;
            } else if (name == "numOfRevisions") {
                file.numOfRevisions = n;
            }
        } else if (value.is_object()) {
            if (name == "latestRevision") {
                int rv = parseRevision(&value, file.latestRevision);
                if (rv != 0) LOG_WARN("Parsing latest revision:%d.  Continuing", rv);
            }
        } else {
            logUnrecognized(name, value);
        }
    }
    if (isDir) {
        response.dirs.push_back(std::move(folder));
    } else {
        response.files.push_back(std::move(file));
    }
    return 0;
}

void parseFileListArray(const VcsJson& list, VcsGetDirResponse& response) {
    for (const VcsJson& element : list) {
        // Starts as a failure so that an element that is not an object reaches the same skip count
        // as one parseFileEntry refuses.
        int rv = -1;
        if (!element.is_object()) {
            LOG_ERROR("Not an object type:%d", typeCode(element));
        } else {
            rv = parseFileEntry(element, response);
        }
        if (rv != 0) {
            LOG_ERROR("File entry parsing");
            // One bad entry does not fail the listing: three elements with one bad give two
            // records and a count of 1, which tells the caller that the lists are incomplete.
            ++response.skippedEntries;
        }
    }
}

void parseRevisionListArray(const VcsJson& list, std::vector<VcsFileRevision>& revisions) {
    for (const VcsJson& element : list) {
        // A new record for each element, so a member absent from one revision cannot carry over
        // from the one before.
        VcsFileRevision revision;
        if (parseRevision(&element, revision) != 0) {
            LOG_WARN("Revision entry parsing. Skipping and continuing.");
            continue;
        }
        revisions.push_back(std::move(revision));
    }
}

int parseVcsAccessInfoHeaderObject(const VcsJson& header, std::vector<VcsHeaderPair>& pairs) {
    if (!header.is_object()) return VCS_ERR_NOT_OBJECT;
    if (header.empty()) return VCS_ERR_EMPTY_OBJECT;
    // Cleared after both checks, so a header that is no object or is empty leaves the earlier
    // pairs in place.
    pairs.clear();
    for (const auto& [name, value] : header.items()) {
        if (value.is_string()) pairs.push_back({name, value.get<std::string>()});
    }
    return 0;
}

// Root checks of the parsers that answer -3 and -2.
int checkRoot(const VcsJson* root) {
    if (root == nullptr || !root->is_object()) return VCS_ERR_NOT_OBJECT;
    if (root->empty()) return VCS_ERR_EMPTY_OBJECT;
    return 0;
}

// The one number member `wanted` of a small reply; other numbers are skipped, members
// of other types logged.
int parseSingleNumber(const VcsJson* root, const char* wanted, uint64_t& out) {
    int rv = checkRoot(root);
    if (rv != 0) return rv;
    for (const auto& [name, value] : root->items()) {
        if (isNumber(value)) {
            // When the member is absent, out keeps the caller's value and the result is still 0,
            // so callers set a default first.
            if (name == wanted) out = numberValue(value);
        } else {
            logUnrecognized(name, value);
        }
    }
    return 0;
}

// Writes `v` with the values of secret-bearing members replaced by "*".
void maskSecrets(VcsJson& v) {
    // Recursion is bounded because VCS_bodyForLog passes in what VCS_parseJson accepted, which
    // limits the depth. Names are compared exactly, case included.
    if (v.is_object()) {
        for (auto& [name, value] : v.items()) {
            if (name == "header" || name == "sessionHandle" || name == "serviceTicket") {
                // Replaces the whole value whatever its type, so an access record's header object
                // disappears with all its names and values.
                value = "*";
            } else {
                maskSecrets(value);
            }
        }
    } else if (v.is_array()) {
        for (VcsJson& element : v) maskSecrets(element);
    }
}

}  // namespace

bool VCS_parseJson(const std::string& text, VcsJson& out) {
    if (!depthWithinLimit(text)) return false;
    // The null is for the unused callback, and false turns exceptions off: bad text, an empty one
    // included, comes back as a discarded value.
    VcsJson parsed = VcsJson::parse(text, nullptr, false);
    if (parsed.is_discarded()) return false;
    // Reached on success alone, so a failed parse leaves out as it was.
    out = std::move(parsed);
    return true;
}

// Finds a member of whatever type, not just an object. The pointer refers into node, so it holds
// while that tree lives unchanged; on -1 member is not written.
int JSON_getJSONObject(const VcsJson* node, const char* name, const VcsJson*& member) {
    if (node == nullptr) {
        LOG_ERROR("Node is null");
        return -1;
    }
    if (node->is_object()) {
        auto it = node->find(name);
        if (it != node->end()) {
            member = &*it;
            return 0;
        }
    }
    LOG_INFO("Can't find \"%s\"", name);
    return -1;
}

int JSON_getInt64(const VcsJson* node, const char* name, int64_t& value) {
    const VcsJson* member = nullptr;
    if (JSON_getJSONObject(node, name, member) != 0) return -1;
    if (!isNumber(*member)) {
        LOG_INFO("Can't find \"%s\"", name);
        return -1;
    }
    // Undoes the cast in numberValue: -5 arrives as 18446744073709551611 and is stored as -5
    // again.
    value = static_cast<int64_t>(numberValue(*member));
    return 0;
}

int JSON_getString(const VcsJson* node, const char* name, std::string& value) {
    const VcsJson* member = nullptr;
    if (JSON_getJSONObject(node, name, member) != 0) return -1;
    // The type is tested before get, which would throw for another type. value stays untouched on
    // each -1.
    if (!member->is_string()) {
        LOG_INFO("Can't find \"%s\"", name);
        return -1;
    }
    value = member->get<std::string>();
    return 0;
}

// Fails for null or a non-object alone. Members that are absent leave the record's fields as they
// were, so an empty object gives 0 and changes nothing.
int parseRevision(const VcsJson* node, VcsFileRevision& revision) {
    if (node == nullptr) {
        LOG_ERROR("Null object");
        return -1;
    }
    if (!node->is_object()) {
        LOG_ERROR("Not an object type:%d", typeCode(*node));
        return -1;
    }
    for (const auto& [name, value] : node->items()) {
        if (isNumber(value)) {
            uint64_t n = numberValue(value);
            if (name == "revision") {
                revision.revision = n;
            } else if (name == "size") {
                revision.size = n;
            } else if (name == "lastChanged") {
                revision.lastChanged = n;
            } else if (name == "updateDevice") {
                revision.updateDevice = n;
            }
        } else if (value.is_string()) {
            if (name == "previewUri") {
                revision.previewUri = value.get<std::string>();
            } else if (name == "downloadUrl") {
                revision.downloadUrl = value.get<std::string>();
            }
        } else if (value.is_boolean()) {
            if (name == "noQXS") revision.noQXS = value.get<bool>();
        } else {
            logUnrecognized(name, value);
        }
    }
    return 0;
}

int parseVcsGetDirResponse(const VcsJson* root, VcsGetDirResponse& response) {
    int rv = checkRoot(root);
    if (rv != 0) return rv;
    for (const auto& [name, value] : root->items()) {
        // Tested by name ahead of the type branches, so that a fileList of the wrong type ends in
        // an error and does not fall through to the log line below.
        if (name == "fileList") {
            if (!value.is_array()) {
                // Read as "no entries", such a reply would make a sync engine delete
                // every file of the folder.
                LOG_ERROR("fileList is not an array, type:%d", typeCode(value));
                return VCS_ERR_BAD_REPLY;
            }
            // The lists and the skip count start over together, so the count belongs to this
            // reply's list.
            response.files.clear();
            response.dirs.clear();
            response.skippedEntries = 0;
            parseFileListArray(value, response);
        } else if (isNumber(value)) {
            if (name == "numOfFiles") {
                response.numOfFiles = numberValue(value);
                // Tells a reported count of 0 from a reply that carried no count.
                response.hasNumOfFiles = true;
            } else if (name == "currentDirVersion") {
                response.currentDirVersion = numberValue(value);
            }
        } else if (!value.is_array()) {
            logUnrecognized(name, value);
        }
    }
    return 0;
}

int parseVcsMakeDirResponse(const VcsJson* root, VcsMakeDirResponse& response) {
    int rv = checkRoot(root);
    if (rv != 0) return rv;
    for (const auto& [name, value] : root->items()) {
        if (isNumber(value)) {
            uint64_t n = numberValue(value);
            if (name == "compId") {
                response.compId = n;
            } else if (name == "originDevice") {
                response.originDevice = n;
            } else if (name == "lastChanged") {
                response.lastChanged = n;
            }
        } else if (value.is_string()) {
            if (name == "name") response.name = value.get<std::string>();
        } else {
            logUnrecognized(name, value);
        }
    }
    return 0;
}

// Answers -1 for null or a non-object and takes an empty object as success, where the parsers
// built on checkRoot return VCS_ERR_EMPTY_OBJECT. Members of unexpected type or name are skipped
// without a log line.
int parseVcsFileMetadataResponse(const VcsJson* root, VcsFileMetadataResponse& response) {
    if (root == nullptr) {
        LOG_ERROR("Null object");
        return -1;
    }
    if (!root->is_object()) {
        LOG_ERROR("Not an object type:%d", typeCode(*root));
        return -1;
    }
    for (const auto& [name, value] : root->items()) {
        if (isNumber(value)) {
            uint64_t n = numberValue(value);
            if (name == "compId") {
                response.compId = n;
            } else if (name == "originDevice") {
                response.originDevice = n;
            } else if (name == "numOfRevisions") {
                response.numOfRevisions = n;
            }
        } else if (value.is_string()) {
            const std::string& text = value.get_ref<const std::string&>();
            if (name == "name") {
                response.name = text;
            } else if (name == "lastChangedNanoSecs") {
                response.lastChangedNanoSecs = decimalValue(text);
            } else if (name == "createDateNanoSecs") {
                response.createDateNanoSecs = decimalValue(text);
            }
        } else if (value.is_array() && name == "revisionList") {
            response.revisionList.clear();
            parseRevisionListArray(value, response.revisionList);
        }
    }
    return 0;
}

int parseVcsGetCompId(const VcsJson* root, uint64_t& compId) { return parseSingleNumber(root, "compId", compId); }

int parseVcsGetDatasetInfo(const VcsJson* root, uint64_t& currentVersion) {
    return parseSingleNumber(root, "currentVersion", currentVersion);
}

int parseVcsAccessInfoResponse(const VcsJson* root, VcsAccessInfo& accessInfo) {
    if (root == nullptr) {
        LOG_ERROR("No response");
        return -1;
    }
    int rv = checkRoot(root);
    if (rv != 0) return rv;
    for (const auto& [name, value] : root->items()) {
        // Looked at before the type test, so a header given as a string still reaches the helper
        // and is reported as an error.
        if (name == "header") {
            int headerRv = parseVcsAccessInfoHeaderObject(value, accessInfo.header);
            if (headerRv != 0) {
                LOG_ERROR("parseVcsAccessInfoHeaderObject:%d", headerRv);
                // Remembered rather than returned: the loop goes on and can still fill accessUrl
                // and locationName, yet the caller gets the header's error and must not go by the
                // filled fields alone.
                rv = headerRv;
            }
        } else if (value.is_string()) {
            if (name == "accessUrl") {
                accessInfo.accessUrl = value.get<std::string>();
            } else if (name == "locationName") {
                accessInfo.locationName = value.get<std::string>();
            }
        } else {
            logUnrecognized(name, value);
        }
    }
    return rv;
}

std::string vcsDumpBody(const VcsJson& body) { return body.dump(-1, ' ', false, VcsJson::error_handler_t::replace); }

// Text that parses is masked member by member and written out again, so spacing may differ from
// what was received. Text that does not parse cannot be masked that way and is searched for the
// secret names instead.
std::string VCS_bodyForLog(const std::string& body) {
    VcsJson parsed;
    if (VCS_parseJson(body, parsed)) {
        maskSecrets(parsed);
        return vcsDumpBody(parsed);
    }
    for (const char* secret : {"header", "sessionHandle", "serviceTicket"}) {
        // A name anywhere in the text, even inside a value, withholds all of it: the 10 bytes
        // {"header": become "<withheld 10 bytes>".
        if (body.find(secret) != std::string::npos) return "<withheld " + std::to_string(body.size()) + " bytes>";
    }
    return body;
}
