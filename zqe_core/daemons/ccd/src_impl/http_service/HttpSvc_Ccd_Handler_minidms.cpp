/*
 * Keeps a record of which local files are pinned to media objects on a source device, and answers
 * questions about streaming and linked devices. _Run checks the session and jumps by the second
 * path segment; pin requests jump again by method. The three pin handlers all get their key from
 * pinPath, so a file is stored, found and removed under the same normalized path. A PUT stores the
 * object and device ids from which a later GET builds a playable URL. Device information is not
 * produced here but forwarded to the device asked about.
 */
#include "HttpSvc_Ccd_Handler_minidms.hpp"

#include <cstdio>
#include <cstdlib>
#include <map>

#include <nlohmann/json.hpp>

#include "HttpSvc_Relays.hpp"
#include "cache.hpp"
#include "ccd_error.h"
#include "ccdi.hpp"
#include "csl.h"
#include "file_utils.h"
#include "log.h"
#include "pin_manager.hpp"
#include "vpl_fs.h"
#include "vpl_string.h"
#include "vplex_http_util.h"

namespace HttpSvc {
namespace Ccd {

namespace {

using json = nlohmann::ordered_json;

const char kProtocolInfo[] =
    "{\"protocol\" : \"http-get\",\"network\" : \"*\",\"paramOp\" : \"DLNA.ORG_OP=01\",\"paramFlags\" : "
    "\"DLNA.ORG_FLAGS=00100000000000000000000000000000\"}";
const char kSuccess[] = "{ \"result\":\"success\"}";
// Ends in a slash, so cutting it off leaves the path without one; normalize_path puts a leading
// slash back.
const char kPinPrefix[] = "/minidms/pin/";

void* self(const Handler_minidms* h) { return const_cast<Handler_minidms*>(h); }

}  // namespace

// Gives one spelling to paths written either way: "C:\a\b.jpg" and "C:/a/b.jpg" both become
// "/C:/a/b.jpg". An empty path becomes "/".
std::string Handler_minidms::normalize_path(const std::string& path) {
    std::string out = path;
    for (char& c : out)
        if (c == '\\') c = '/';
    if (out.empty() || out[0] != '/') out.insert(out.begin(), '/');
    return out;
}

// Gives the SHA-1 of the path as 40 lowercase hex digits, two for each byte, so that 10 is written
// "0a". `out` is changed only on success. An empty path skips the input step and yields the digest
// of no data.
int Handler_minidms::calculate_hash(const std::string& path, std::string& out) {
    CSL_ShaContext ctx;
    uint8_t digest[CSL_SHA1_DIGESTSIZE];
    int rv = CSL_ResetSha(&ctx);
    if (rv == 0 && !path.empty()) rv = CSL_InputSha(&ctx, path.data(), path.size());
    if (rv == 0) rv = CSL_ResultSha(&ctx, digest);
    if (rv != 0) return rv;
    out.clear();
    char hex[3];
    for (uint8_t b : digest) {
        snprintf(hex, sizeof hex, "%02x", b);
        out += hex;
    }
    return 0;
}

// Builds a loopback URL under /mm for players on this device. The device id is padded to 16 hex
// digits, so 255 becomes "00000000000000ff", and `dev` has one more byte for the NUL. The object
// id is base64-encoded, and the buffer the encoder allocates is freed here.
int Handler_minidms::generate_url(uint16_t port, uint64_t deviceId, const std::string& objectId,
                                  const std::string& path, std::string& out) {
    char* b64 = nullptr;
    int rv = Util_EncodeBase64(objectId.data(), objectId.size(), &b64, nullptr, false, true);
    if (rv != 0) return rv;
    const std::string encoded(b64);
    free(b64);
    char dev[17];
    snprintf(dev, sizeof dev, "%016llx", static_cast<unsigned long long>(deviceId));
    out = "http://127.0.0.1:" + std::to_string(port) + "/mm/" + dev + "/c/" + encoded;
    // Searching for the last slash or dot tells an extension from a dot in a folder name:
    // "/v/clip.mp4" adds a last segment ending in ".mp4", while "/v.1/clip" stops at the slash and
    // adds none.
    const size_t mark = path.find_last_of("/.");
    if (mark != std::string::npos && path[mark] == '.') out += "/" + encoded + "." + path.substr(mark + 1);
    return 0;
}

Handler_minidms::Handler_minidms(HttpStream* hs) : Handler(hs) {
    LOG_INFO("Handler_minidms[%p]: Created for HttpStream[%p]", static_cast<void*>(this), static_cast<void*>(hs));
}

Handler_minidms::~Handler_minidms() { LOG_INFO("Handler_minidms[%p]: Destroyed", static_cast<void*>(this)); }

// Returns 0 after a failed session check because the response is already out. uri_tokens must be
// filled before the jump, as pinPath and process_deviceinfo read it.
int Handler_minidms::_Run() {
    if (CheckReqHeaders(hs) != 0) return 0;
    const std::string uri = hs->GetUri();
    VPLHttp_SplitUri(uri, uri_tokens);
    if (uri_tokens.size() < 2) {
        LOG_ERROR("Handler_minidms[%p]: Unexpected URI: uri %s", self(this), uri.c_str());
        SetResponse(hs, 400);
        return 0;
    }
    typedef int (Handler_minidms::*Member)();
    static const std::map<std::string, Member> ObjJumpTable = {
        {"protocolinfo", &Handler_minidms::process_protocolinfo},
        {"pin", &Handler_minidms::process_pin},
        {"deviceinfo", &Handler_minidms::process_deviceinfo},
    };
    auto it = ObjJumpTable.find(uri_tokens[1]);
    if (it == ObjJumpTable.end()) {
        LOG_ERROR("Handler_minidms[%p]: No handler: objtype %s", self(this), uri_tokens[1].c_str());
        SetResponse(hs, 400);
        return 0;
    }
    return (this->*(it->second))();
}

int Handler_minidms::process_protocolinfo() {
    SetResponse(hs, 200, kProtocolInfo, HttpContentType_AppJson);
    return 0;
}

int Handler_minidms::process_pin() {
    typedef int (Handler_minidms::*Member)();
    static const std::map<std::string, Member> PINMethodJumpTable = {
        {"GET", &Handler_minidms::process_pin_get},
        {"PUT", &Handler_minidms::process_pin_put},
        {"DELETE", &Handler_minidms::process_pin_delete},
    };
    auto it = PINMethodJumpTable.find(hs->GetMethod());
    if (it == PINMethodJumpTable.end()) {
        LOG_ERROR("Handler_minidms[%p]: Unsupported method %s", self(this), hs->GetMethod().c_str());
        SetResponse(hs, 400);
        return 0;
    }
    return (this->*(it->second))();
}

// Works on the raw URI rather than on the tokens, because the file path itself contains slashes.
// On false a 400 has been sent and the caller only returns.
bool Handler_minidms::pinPath(std::string& path) {
    const std::string uri = hs->GetUri();
    if (uri_tokens.size() < 3 || uri_tokens[2].empty() || uri.rfind(kPinPrefix, 0) != 0) {
        LOG_ERROR("Handler_minidms[%p]: Invalid http request. (URI: %s)", self(this), uri.c_str());
        SetResponse(hs, 400);
        return false;
    }
    std::string raw = uri.substr(sizeof kPinPrefix - 1);
    // The query is cut off before decoding, so an encoded question mark stays part of the file
    // name: "a%3Fb.jpg?x=1" gives "a?b.jpg". Without a query, find returns npos and the whole text
    // is kept.
    raw = raw.substr(0, raw.find('?'));
    std::string decoded;
    if (VPLHttp_DecodeUri(raw, decoded) != 0) {
        LOG_ERROR("Handler_minidms[%p]: Invalid http request. (URI: %s)", self(this), uri.c_str());
        SetResponse(hs, 400);
        return false;
    }
    path = normalize_path(decoded);
    return true;
}

// The URL is built anew for each request from the stored item and the proxy port reported at that
// moment, so it is not kept in the database.
int Handler_minidms::process_pin_get() {
    std::string path;
    if (!pinPath(path)) return 0;
    pinned_media_item item;
    int rv = PinnedMediaManager_GetPinnedMediaItem(path, item);
    if (rv == CCD_ERROR_NOT_FOUND) {
        LOG_ERROR("Handler_minidms[%p]: No such pinned media item in database, path = %s.", self(this), path.c_str());
        SetResponse(hs, 404);
        return 0;
    }
    if (rv != 0) {
        SetResponse(hs, 500);
        return 0;
    }
    ccd::GetSystemStateInput in;
    in.set_get_network_info(true);
    ccd::GetSystemStateOutput out;
    rv = CCDIGetSystemState(in, out);
    if (rv != 0) {
        LOG_ERROR("Handler_minidms[%p]: CCDIGetSystemState failed: %d", self(this), rv);
        SetResponse(hs, 500);
        return 0;
    }
    std::string url;
    rv = generate_url(static_cast<uint16_t>(out.network_info().proxy_agent_port()), item.device_id, item.object_id,
                      item.path, url);
    if (rv != 0) {
        LOG_ERROR("Handler_minidms[%p]: Failed to generate url, rv = %d", self(this), rv);
        SetResponse(hs, 500);
        return 0;
    }
    json j;
    j["url"] = url;
    // The URL may carry bytes of the file name's extension that are not valid UTF-8. The replace
    // handler substitutes them, where the default one would throw.
    SetResponse(hs, 200, j.dump(-1, ' ', false, json::error_handler_t::replace), HttpContentType_AppJson);
    return 0;
}

// The file must exist on this device before the body is even read, and the source device must be
// in the cached list of the user's linked devices. Nothing is stored until every check has passed;
// a second PUT for the same path updates its entry.
int Handler_minidms::process_pin_put() {
    std::string path;
    if (!pinPath(path)) return 0;
    VPLFS_stat_t st;
    int rv = VPLFS_Stat(path.c_str(), &st);
    if (rv != 0) {
        LOG_ERROR("Handler_minidms[%p]: The file is not available. rv = %d, filepath = %s", self(this), rv,
                  path.c_str());
        SetResponse(hs, 404);
        return 0;
    }
    std::string body;
    if (ReadRequestBody(hs, body) != 0) return 0;  // answered
    json j = json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("sourceDeviceId") ||
        !j["sourceDeviceId"].is_number_integer()) {
        LOG_ERROR("Handler_minidms[%p]: No sourceDeviceId in http request.", self(this));
        SetResponse(hs, 400);
        return 0;
    }
    // Unsigned numbers are read as such, so device ids above the signed 64-bit maximum keep their
    // value.
    const uint64_t sourceDevice = j["sourceDeviceId"].is_number_unsigned()
                                      ? j["sourceDeviceId"].get<uint64_t>()
                                      : static_cast<uint64_t>(j["sourceDeviceId"].get<int64_t>());
    const bool hasObjectId = j.contains("sourceObjectId") && j["sourceObjectId"].is_string();

    ccd::ListLinkedDevicesInput devIn;
    devIn.set_user_id(hs->GetUserId());
    devIn.set_only_use_cache(true);
    ccd::ListLinkedDevicesOutput devOut;
    if (CCDIListLinkedDevices(devIn, devOut) != 0) {
        SetResponse(hs, 500);
        return 0;
    }
    bool linked = false;
    for (const auto& d : devOut.devices())
        if (d.device_id() == sourceDevice) linked = true;
    if (!linked) {
        LOG_ERROR("Handler_minidms[%p]: The input device_id is not in linked devices, device_id = %llu", self(this),
                  static_cast<unsigned long long>(sourceDevice));
        SetResponse(hs, 400);
        return 0;
    }
    ccd::GetSystemStateInput sysIn;
    sysIn.set_get_device_id(true);
    ccd::GetSystemStateOutput sysOut;
    if (CCDIGetSystemState(sysIn, sysOut) != 0) {
        SetResponse(hs, 500);
        return 0;
    }
    // Set when the user's storage list has this very device with its media server enabled; the
    // catalog check below is then skipped.
    bool localIsCloudPc = false;
    {
        CacheAutoLock lock;
        if (lock.LockForRead() != 0) {
            SetResponse(hs, 500);
            return 0;
        }
        // The pointer leads into the shared cache, so it is used only inside this block, under the
        // read lock. The lock ends with the block, before the catalog query and the database
        // write.
        const CachePlayer* user = cache_getUserByUserId(hs->GetUserId());
        if (user == nullptr) {
            SetResponse(hs, 500);
            return 0;
        }
        for (const auto& s : user->details().cached_user_storage())
            if (s.storageclusterid() == sysOut.device_id() && s.featuremediaserverenabled()) localIsCloudPc = true;
    }
    std::string objectId;
    // Without a string sourceObjectId the hash of the normalized path stands in, so the same path
    // gets the same id each time.
    if (!hasObjectId) {
        if ((rv = calculate_hash(path, objectId)) != 0) {
            LOG_ERROR("Handler_minidms[%p]: Failed to generate object_id, rv = %d", self(this), rv);
            SetResponse(hs, 500);
            return 0;
        }
    } else {
        objectId = j["sourceObjectId"].get<std::string>();
        if (localIsCloudPc) {
            LOG_WARN("Handler_minidms[%p]: Local device is a media server; object id %s not checked", self(this),
                     objectId.c_str());
        } else {
            // Tries the filter types 5, 1 and 7 in that order. Stopping on an error keeps a failed
            // query (500) apart from an object that does not exist (404). The null argument asks
            // only whether the object is there.
            rv = CatalogFindObject(sourceDevice, objectId, {5, 1, 7}, true, nullptr);
            if (rv == CCD_ERROR_NOT_FOUND) {
                LOG_ERROR("Handler_minidms[%p]: Invalid object_id: %s", self(this), objectId.c_str());
                SetResponse(hs, 404);
                return 0;
            }
            if (rv != 0) {
                LOG_ERROR("Handler_minidms[%p]: CCDIMCAQueryMetadataObjects() failed, rv = %d", self(this), rv);
                SetResponse(hs, 500);
                return 0;
            }
        }
    }
    rv = PinnedMediaManager_InsertOrUpdatePinnedMediaItem(path, objectId, sourceDevice);
    if (rv != 0) {
        LOG_ERROR("Handler_minidms[%p]: Failed to insert/update, rv = %d", self(this), rv);
        SetResponse(hs, 500);
        return 0;
    }
    SetResponse(hs, 200, kSuccess, HttpContentType_AppJson);
    return 0;
}

// Any failure to remove the entry is answered with 404, not only a missing one.
int Handler_minidms::process_pin_delete() {
    std::string path;
    if (!pinPath(path)) return 0;
    int rv = PinnedMediaManager_RemovePinnedMediaItem(path);
    if (rv != 0) {
        LOG_ERROR("Handler_minidms[%p]: Failed to remove pinned media item by path, path = %s, rv = %d", self(this),
                  path.c_str(), rv);
        SetResponse(hs, 404);
        return 0;
    }
    SetResponse(hs, 200, kSuccess, HttpContentType_AppJson);
    return 0;
}

// Accepts only a decimal id that the cached list holds as a storage node of this user; another
// linked device gets 404.
int Handler_minidms::process_deviceinfo() {
    uint64_t device = 0;
    if (uri_tokens.size() < 3 || !VPLConv_ParseDecimal(uri_tokens[2], device)) {
        SetResponse(hs, 400);
        return 0;
    }
    ccd::ListLinkedDevicesInput in;
    in.set_user_id(hs->GetUserId());
    in.set_only_use_cache(true);
    in.set_storage_nodes_only(true);
    ccd::ListLinkedDevicesOutput out;
    if (CCDIListLinkedDevices(in, out) != 0) {
        SetResponse(hs, 400);
        return 0;
    }
    bool found = false;
    for (const auto& d : out.devices())
        if (d.device_id() == device) found = true;
    if (!found) {
        LOG_ERROR("Handler_minidms[%p]: Can not find CloudPC with device_id: %llu", self(this),
                  static_cast<unsigned long long>(device));
        SetResponse(hs, 404);
        return 0;
    }
    // ForwardToServerCcd receives nothing but the stream, so the target device has to be set on it
    // first. The ticket and the session handle have served their purpose in the check by _Run and
    // are removed so that they are not sent on to the other device.
    hs->SetDeviceId(device);
    hs->RemoveReqHeader(HttpHeader_qx_serviceTicket);
    hs->RemoveReqHeader(HttpHeader_qx_sessionHandle);
    int rv = ForwardToServerCcd(hs);
    if (rv != 0) {
        LOG_ERROR("Handler_minidms[%p]: ForwardToServerCcd() failed, rv = %d", self(this), rv);
        // While no response head is out, a 500 can still be sent and the connection kept.
        if (!hs->IsRespHeaderWritten()) {
            SetResponse(hs, 500);
            return 0;
        }
        return rv;  // a short answer must not look whole on a kept connection
    }
    return 0;
}

}  // namespace Ccd
}  // namespace HttpSvc
