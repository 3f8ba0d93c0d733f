/*
 * Answers the remote-file requests of one HttpStream, either directly as JSON or plain text or by
 * relaying them to the device that hosts a dataset. _Run checks the headers, splits the URI into
 * uri_tokens and picks a process_ method by the second segment; the methods it picks read the same
 * tokens. Background uploads go through a reference-counted AsyncAgent kept in one slot shared by
 * the handlers, and a handler holds its own reference until it is destroyed. Uploads and relays
 * both get their target from findDeviceHostingDataset. A result of 0 means the request ended here,
 * errors included; only a relay can pass on another result.
 */
#include "HttpSvc_Ccd_Handler_rf.hpp"

#include <cstdlib>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "HttpSvc_Ccd_AsyncAgent.hpp"
#include "HttpSvc_Relays.hpp"
#include "cache.hpp"
#include "cache_monitor.hpp"
#include "ccd_error.h"
#include "ccdi.hpp"
#include "log.h"
#include "vpl_fs.h"
#include "vpl_string.h"
#include "vplex_http_util.h"

namespace HttpSvc {
namespace Ccd {

namespace {

using json = nlohmann::ordered_json;

// Guards registeredAgent. It is also held while a reference is added, so an agent read from the
// slot cannot lose the slot's reference between the read and the AddRef.
std::mutex agentSlotMutex;
AsyncAgent* registeredAgent = nullptr;

const char kBadUri[] = "{\"errMsg\": \"bad uri\"}";
const char kInvalidRequest[] = "{\"errMsg\": \"invalid request\"}";
const char kDoesNotExist[] = "{\"errMsg\":\"does not exist\"}";
const char kBadRequest[] = "{\"errMsg\":\"bad request\"}";
const char kWrongState[] = "{\"errMsg\":\"wrong state to cancel\"}";

// Every text a JSON answer carries: bytes that are not UTF-8 become U+FFFD instead of
// failing the answer.
std::string dumpJson(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Maps the agent's states to the words clients see. Queued is "wait", while taken and uploading
// are both "active", so a client cannot tell those two apart. A state without a case of its own is
// reported as "error", so a newly added state needs its own line here.
const char* stateName(int status) {
    switch (status) {
    case ASYNC_UPLOAD_QUEUED: return "wait";
    case ASYNC_UPLOAD_UPLOADING:
    case ASYNC_UPLOAD_TAKEN: return "active";
    case ASYNC_UPLOAD_DONE: return "done";
    case ASYNC_UPLOAD_CANCEL_REQUESTED: return "cancelling";
    default: return "error";
    }
}

}  // namespace

// Swaps the slot under the lock and lets go of the previous agent afterwards. Handlers that
// already took a reference keep working with the old agent; requests that arrive later see the new
// one.
void Handler_rf::SetAsyncAgent(AsyncAgent* agent) {
    AsyncAgent* old;
    {
        std::lock_guard<std::mutex> lock(agentSlotMutex);
        old = registeredAgent;
        registeredAgent = agent;
        // The new reference is added before the old one is released. Registering the same agent
        // again therefore takes its count from 1 to 2 and back to 1, never through 0.
        if (agent != nullptr) agent->AddRef();
    }
    // Done outside the lock: if this was the last reference, the agent's teardown runs without
    // blocking handlers that want the slot.
    Utils::DestroyPtr(old);
}

Handler_rf::Handler_rf(HttpStream* hs) : Handler(hs) {
    LOG_INFO("Handler_rf[%p]: Created for HttpStream[%p]", static_cast<void*>(this), static_cast<void*>(hs));
}

Handler_rf::~Handler_rf() {
    // Only process_async fills asyncAgent, so for the other object types this is called with a
    // null pointer.
    Utils::DestroyPtr(asyncAgent);
    LOG_INFO("Handler_rf[%p]: Destroyed", static_cast<void*>(this));
}

int Handler_rf::_Run() {
    if (CheckReqHeaders(hs) != 0) return 0;
    const std::string uri = hs->GetUri();
    VPLHttp_SplitUri(uri, uri_tokens);
    // Token 0 is the handler's own segment and token 1 the object type, so "/rf" alone is refused
    // here and the lookup below can index token 1.
    if (uri_tokens.size() < 2) {
        LOG_ERROR("Handler_rf[%p]: Unexpected URI: uri %s", static_cast<void*>(this), uri.c_str());
        SetResponse(hs, 400);
        return 0;
    }
    typedef int (Handler_rf::*Member)();
    // Built once, on the first request, and only read afterwards, so concurrent handlers share it
    // without a lock. The match is exact, including case: "File" finds nothing and is answered
    // 400.
    static const std::map<std::string, Member> ObjJumpTable = {
        {"async", &Handler_rf::process_async},
        {"dataset", &Handler_rf::process_dataset},
        {"device", &Handler_rf::process_device},
        {"dir", &Handler_rf::process_dir},
        {"file", &Handler_rf::process_file},
        {"filemetadata", &Handler_rf::process_filemetadata},
        {"whitelist", &Handler_rf::process_whitelist},
    };
    auto it = ObjJumpTable.find(uri_tokens[1]);
    if (it == ObjJumpTable.end()) {
        LOG_ERROR("Handler_rf[%p]: No handler: objtype %s", static_cast<void*>(this), uri_tokens[1].c_str());
        SetResponse(hs, 400);
        return 0;
    }
    return (this->*(it->second))();
}

int Handler_rf::process_async() {
    {
        // Reading the slot and adding the reference form one step under the lock. Otherwise
        // SetAsyncAgent on another thread could release the agent between the two.
        std::lock_guard<std::mutex> lock(agentSlotMutex);
        asyncAgent = registeredAgent;
        if (asyncAgent != nullptr) asyncAgent->AddRef();
    }
    typedef int (Handler_rf::*Member)();
    static const std::map<std::string, Member> AsyncMethodJumpTable = {
        {"DELETE", &Handler_rf::process_async_delete},
        {"GET", &Handler_rf::process_async_get},
        {"POST", &Handler_rf::process_async_post},
    };
    auto it = AsyncMethodJumpTable.find(hs->GetMethod());
    // The method is judged before the agent, so an unsupported one such as PUT gets 400 even when
    // no agent is registered.
    if (it == AsyncMethodJumpTable.end()) {
        LOG_ERROR("Handler_rf[%p]: Unsupported method %s", static_cast<void*>(this), hs->GetMethod().c_str());
        SetResponse(hs, 400);
        return 0;
    }
    // The three methods behind the table use asyncAgent without a check of their own and rely on
    // this one.
    if (asyncAgent == nullptr) {
        LOG_ERROR("Handler_rf[%p]: No AsyncAgent obj", static_cast<void*>(this));
        SetResponse(hs, 500);
        return 0;
    }
    return (this->*(it->second))();
}

int Handler_rf::process_async_delete() {
    uint64_t id = 0;
    // Exactly three segments are accepted: "/rf/async/17" cancels request 17, while "/rf/async"
    // and "/rf/async/17/x" are both answered 400.
    if (uri_tokens.size() != 3 || !VPLConv_ParseDecimal(uri_tokens[2], id)) {
        LOG_ERROR("Handler_rf[%p]: Malformed URI: uri %s", static_cast<void*>(this), hs->GetUri().c_str());
        SetResponse(hs, 400, kBadUri, HttpContentType_AppJson);
        return 0;
    }
    // The agent decides whether the request can still be cancelled. Its result only selects the
    // answer; the handler returns 0 either way, because the client has been told.
    const int rv = asyncAgent->CancelRequest(id);
    if (rv == 0) SetResponse(hs, 200, "", HttpContentType_AppJson);
    else if (rv == CCD_ERROR_NOT_FOUND) SetResponse(hs, 404, kDoesNotExist, HttpContentType_AppJson);
    else if (rv == CCD_ERROR_WRONG_STATE) SetResponse(hs, 400, kWrongState, HttpContentType_AppJson);
    else if (rv == CCD_ERROR_PARAMETER) SetResponse(hs, 400, kBadRequest, HttpContentType_AppJson);
    else SetResponse(hs, 400, "", HttpContentType_AppJson);
    return 0;
}

int Handler_rf::process_async_get() {
    // Two segments ask for the whole list, whose JSON text the agent builds itself; a third
    // segment asks for one request, whose JSON is built below.
    if (uri_tokens.size() == 2) {
        std::string text;
        if (asyncAgent->GetJsonTaskStatus(text) != 0) {
            SetResponse(hs, 500, "", HttpContentType_AppJson);
            return 0;
        }
        SetResponse(hs, 200, text, HttpContentType_AppJson);
        return 0;
    }
    uint64_t id = 0;
    if (uri_tokens.size() != 3 || !VPLConv_ParseDecimal(uri_tokens[2], id)) {
        SetResponse(hs, 400, kBadUri, HttpContentType_AppJson);
        return 0;
    }
    AsyncUploadRequest req;
    const int rv = asyncAgent->GetRequestStatus(id, req);
    if (rv == CCD_ERROR_PARAMETER) {
        SetResponse(hs, 400, kBadRequest, HttpContentType_AppJson);
    } else if (rv == CCD_ERROR_NOT_FOUND) {
        SetResponse(hs, 404, kDoesNotExist, HttpContentType_AppJson);
    } else if (rv != 0) {
        SetResponse(hs, 400, "", HttpContentType_AppJson);
    } else {
        json j;
        // The keys appear in the answer in the order they are set, because json is the ordered
        // variant here.
        j["id"] = req.id;
        j["status"] = stateName(req.status);
        j["totalSize"] = req.size;
        j["xferedSize"] = req.sent;
        SetResponse(hs, 200, dumpJson(j), HttpContentType_AppJson);
    }
    return 0;
}

int Handler_rf::process_async_post() {
    std::string body;
    if (ReadRequestBody(hs, body) != 0) return 0;  // answered
    // With exceptions switched off, malformed text yields a discarded value instead of throwing,
    // so it is tested before use. Valid JSON that is not an object, such as [1], is refused as
    // well.
    json order = json::parse(body, nullptr, false);
    if (order.is_discarded() || !order.is_object()) {
        LOG_ERROR("Handler_rf[%p]: Invalid JSON string %s", static_cast<void*>(this), body.c_str());
        SetResponse(hs, 400);
        return 0;
    }
    // Tests that a key is present and has the wanted type. The later get calls depend on it, since
    // nlohmann throws when a value has another type.
    auto has = [&](const char* key, bool (json::*is)() const) {
        auto it = order.find(key);
        return it != order.end() && ((*it).*is)();
    };
    if (!has("datasetId", &json::is_number_integer) || !has("op", &json::is_string) ||
        !has("path", &json::is_string) || !has("filepath", &json::is_string)) {
        LOG_ERROR("Handler_rf[%p]: Parameter(s) missing", static_cast<void*>(this));
        SetResponse(hs, 400);
        return 0;
    }
    const std::string op = order["op"].get<std::string>();
    // A download order is recognised but answered 501; other unknown operations get 400. Both end
    // before the dataset is looked up.
    if (op == "download") {
        SetResponse(hs, 501);
        return 0;
    }
    if (op != "upload") {
        SetResponse(hs, 400);
        return 0;
    }
    // The parser keeps non-negative integers as unsigned, so ids above the int64 range survive in
    // the first branch. A negative one wraps: -1 becomes 18446744073709551615.
    const uint64_t datasetId = order["datasetId"].is_number_unsigned()
                                   ? order["datasetId"].get<uint64_t>()
                                   : static_cast<uint64_t>(order["datasetId"].get<int64_t>());
    const uint64_t deviceId = findDeviceHostingDataset(datasetId);
    // findDeviceHostingDataset has already answered, so a second response must not be set here.
    if (deviceId == 0) return 0;
    const std::string path = order["path"].get<std::string>();
    const std::string filepath = order["filepath"].get<std::string>();
    std::string encodedPath;
    VPLHttp_EncodeUri(encodedPath, path, nullptr);
    // Composes the head the agent will send later: for dataset 42 under "rf" it starts "POST
    // /rf/file/42/". The path is encoded first, since a raw space would end the target in the
    // request line. The local file name travels in a header, and no blank line closes the head
    // yet.
    const std::string request = "POST /" + uri_tokens[0] + "/file/" + std::to_string(datasetId) + "/" + encodedPath +
                                " HTTP/1.1\r\n" + HttpHeader_qx_srcfile + ": " +
                                AsyncUpload_EncodeSrcFile(filepath) + "\r\n";
    VPLFS_stat_t st;
    int rv = VPLFS_Stat(filepath.c_str(), &st);
    // st is read only when the stat succeeded, and a directory is refused too. The size found now
    // is the one that gets queued, even if the file changes before the upload runs.
    if (rv != 0 || st.type != VPLFS_TYPE_FILE) {
        LOG_ERROR("Handler_rf[%p]: VPLFS_Stat failed: path %s, err %d", static_cast<void*>(this), filepath.c_str(), rv);
        SetResponse(hs, 400);
        return 0;
    }
    uint64_t id = 0;
    rv = asyncAgent->EnqueueRequest(hs->GetUserId(), deviceId, st.size, request, id);
    if (rv != 0) {
        LOG_ERROR("Handler_rf[%p]: Failed to add async request to queue: err %d", static_cast<void*>(this), rv);
        SetResponse(hs, 503);
        return 0;
    }
    // The body is the bare id, for example 17, which the client puts in "/rf/async/17" to follow
    // or cancel the upload.
    SetResponse(hs, 200, std::to_string(id), HttpContentType_TextPlain);
    return 0;
}

int Handler_rf::process_dataset() {
    ccd::ListOwnedDatasetsOutput out;
    int rv = Cache_ListOwnedDatasets(hs->GetUserId(), &out, true);
    if (rv != 0) {
        LOG_ERROR("Handler_rf[%p]: Could not get list of datasets: %d", static_cast<void*>(this), rv);
        SetResponse(hs, 500);
        return 0;
    }
    json list = json::array();
    for (const auto& d : out.dataset_details()) {
        json e;
        e["datasetId"] = d.datasetid();
        e["datasetName"] = d.datasetname();
        e["datasetType"] = vplex::vsDirectory::DatasetType_Name(d.datasettype());
        e["clusterId"] = d.clusterid();
        list.push_back(std::move(e));
    }
    json doc;
    doc["datasetList"] = std::move(list);
    SetResponse(hs, 200, dumpJson(doc), HttpContentType_AppJson);
    return 0;
}

int Handler_rf::process_device() {
    ccd::ListLinkedDevicesInput in;
    in.set_user_id(hs->GetUserId());
    in.set_only_use_cache(true);
    ccd::ListLinkedDevicesOutput out;
    int rv = CCDIListLinkedDevices(in, out);
    // Only negative results count as failure; zero and positive ones go on to build the list.
    if (rv < 0) {
        LOG_ERROR("Handle_rf[%p]: CCDIListLinkedDevices failed: err %d", static_cast<void*>(this), rv);
        SetResponse(hs, 500);
        return 0;
    }
    json list = json::array();
    for (const auto& d : out.devices()) {
        json e;
        e["deviceClass"] = d.device_class();
        e["deviceId"] = d.device_id();
        e["deviceName"] = d.device_name();
        e["isNorvel"] = d.is_norvel();
        e["isPsn"] = d.is_storage_node();
        e["osVersion"] = d.os_version();
        list.push_back(std::move(e));
    }
    json doc;
    doc["deviceList"] = std::move(list);
    SetResponse(hs, 200, dumpJson(doc), HttpContentType_AppJson);
    return 0;
}

// Four segments means something must follow the dataset id, as in "/rf/dir/42/x". A whitelist
// request may stop at the id, hence three.
int Handler_rf::process_dir() { return relayToHost(4); }
int Handler_rf::process_file() { return relayToHost(4); }
int Handler_rf::process_filemetadata() { return relayToHost(4); }
int Handler_rf::process_whitelist() { return relayToHost(3); }

int Handler_rf::relayToHost(size_t minSegments) {
    uint64_t datasetId = 0;
    // minSegments must be at least 3, because the size test is what makes reading token 2 valid.
    if (uri_tokens.size() < minSegments || uri_tokens[2].empty() || !VPLConv_ParseDecimal(uri_tokens[2], datasetId)) {
        LOG_ERROR("Handler_rf[%p]: Invalid request, http_method=%s, uri=%s", static_cast<void*>(this),
                  hs->GetMethod().c_str(), hs->GetUri().c_str());
        SetResponse(hs, 400, kInvalidRequest, HttpContentType_AppJson);
        return 0;
    }
    const uint64_t deviceId = findDeviceHostingDataset(datasetId);
    if (deviceId == 0) return 0;
    // The target device is set on the stream before forwarding, and the session headers are
    // dropped so they do not travel to it.
    hs->SetDeviceId(deviceId);
    hs->RemoveReqHeader(HttpHeader_qx_serviceTicket);
    hs->RemoveReqHeader(HttpHeader_qx_sessionHandle);
    return ForwardToServerCcd(hs);
}

// Zero is the signal for "already answered", so each failing path sets a response before returning
// it, and callers just return. The user and dataset pointers are used only while the read lock is
// held; the caller receives a plain number.
uint64_t Handler_rf::findDeviceHostingDataset(uint64_t datasetId) {
    CacheAutoLock lock;
    int rv = lock.LockForRead();
    if (rv != 0) {
        LOG_ERROR("Handler_rf[%p]: Failed to obtain lock: err %d", static_cast<void*>(this), rv);
        SetResponse(hs, 500);
        return 0;
    }
    const CachePlayer* user = cache_getUserByUserId(hs->GetUserId());
    if (user == nullptr) {
        LOG_ERROR("Handler_rf[%p]: user %llu not signed-in", static_cast<void*>(this),
                  static_cast<unsigned long long>(hs->GetUserId()));
        SetResponse(hs, 401);
        return 0;
    }
    const vplex::vsDirectory::DatasetDetail* dataset = user->findDatasetDetail(datasetId);
    if (dataset == nullptr) {
        LOG_ERROR("Handler_rf[%p]: No dataset of id %llu", static_cast<void*>(this),
                  static_cast<unsigned long long>(datasetId));
        SetResponse(hs, 500);
        return 0;
    }
    // A cluster id of 0 has to be caught here: returned as it is, callers would take it for an
    // answered request and send nothing.
    if (!dataset->has_clusterid() || dataset->clusterid() == 0) {
        // Nothing says where the dataset lives: answered, never left hanging.
        LOG_ERROR("Handler_rf[%p]: Dataset %llu has no cluster id", static_cast<void*>(this),
                  static_cast<unsigned long long>(datasetId));
        SetResponse(hs, 500);
        return 0;
    }
    return dataset->clusterid();
}

}  // namespace Ccd
}  // namespace HttpSvc
