/*
 * Three handlers that answer only errors themselves and otherwise pass the request on. Each checks
 * the headers, takes its target from the URI segments, adjusts the stream and then runs an adapter
 * on it, so all changes to the stream come before the adapter is created. Handler_cmd and
 * Handler_mediafile reach a device through relayOverTunnel, while Handler_ds rewrites the URI and
 * goes over HTTPS to the dataset's storage cluster.
 */
#include "HttpSvc_Ccd_Handlers.hpp"

#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "HttpSvc_Relays.hpp"
#include "ccd_error.h"
#include "file_utils.h"
#include "log.h"
#include "vcs_daemon.h"
#include "vpl_string.h"
#include "vplex_http_util.h"

namespace HttpSvc {
namespace Ccd {

namespace {

// Expects the device id to be set on the stream already. The non-throwing new turns lack of memory
// into a 500 answer instead of an exception; name and self serve only the log. The adapter lives
// until Run has returned, and its result goes back to the caller unchanged.
int relayOverTunnel(HttpStream* hs, const char* name, const void* self) {
    std::unique_ptr<HsToTsAdapter> adapter(new (std::nothrow) HsToTsAdapter(hs));
    if (!adapter) {
        LOG_ERROR("%s[%p]: No memory to create HsToTsAdapter obj", name, self);
        SetResponse(hs, 500);
        return 0;
    }
    return adapter->Run();
}

}  // namespace

Handler_cmd::Handler_cmd(HttpStream* hs) : Handler(hs) {
    LOG_INFO("Handler_cmd[%p]: Created for HttpStream[%p]", static_cast<void*>(this), static_cast<void*>(hs));
}
Handler_cmd::~Handler_cmd() { LOG_INFO("Handler_cmd[%p]: Destroyed", static_cast<void*>(this)); }

int Handler_cmd::_Run() {
    if (CheckReqHeaders(hs) != 0) return 0;
    const std::string uri = hs->GetUri();
    std::vector<std::string> segments;
    VPLHttp_SplitUri(uri, segments);
    // The id is read as hexadecimal: a second segment of "1F" means device 31. Zero also stands
    // for a missing segment, so device 0 cannot be addressed.
    uint64_t deviceId = segments.size() >= 2 ? Util_ParseHexU64(segments[1].c_str()) : 0;
    if (deviceId == 0) {
        LOG_ERROR("Handler_cmd[%p]: Unexpected URI: uri %s", static_cast<void*>(this), uri.c_str());
        SetResponse(hs, 400);
        return 0;
    }
    hs->SetDeviceId(deviceId);
    hs->RemoveReqHeader(HttpHeader_qx_serviceTicket);
    hs->RemoveReqHeader(HttpHeader_qx_sessionHandle);
    return relayOverTunnel(hs, "Handler_cmd", this);
}

Handler_ds::Handler_ds(HttpStream* hs) : Handler(hs) {
    LOG_INFO("Handler_ds[%p]: Created for HttpStream[%p]", static_cast<void*>(this), static_cast<void*>(hs));
}
Handler_ds::~Handler_ds() { LOG_INFO("Handler_ds[%p]: Destroyed", static_cast<void*>(this)); }

int Handler_ds::_Run() {
    LOG_INFO("Handler_ds[%p]: Run", static_cast<void*>(this));
    if (CheckReqHeaders(hs) != 0) return 0;
    const std::string uri = hs->GetUri();
    std::vector<std::string> segments;
    VPLHttp_SplitUri(uri, segments);
    // The dataset id must be the third segment, as in "/ds/datasetchanges/42"; further segments
    // are allowed and are kept in the target.
    if (segments.size() < 3 || segments[1] != "datasetchanges" || segments[2].empty()) {
        LOG_ERROR("Handler_ds[%p]: Unexpected URI: uri %s", static_cast<void*>(this), uri.c_str());
        SetResponse(hs, 400);
        return 0;
    }
    uint64_t datasetId = 0;  // none: no dataset has it
    VPLConv_ParseDecimal(segments[2], datasetId);
    vplex::vsDirectory::DatasetDetail dataset;
    if (VCS_findDatasetById(hs->GetUserId(), datasetId, dataset) != 0) {
        LOG_ERROR("Handler_ds[%p]: Unknown dataset: did %llu", static_cast<void*>(this),
                  static_cast<unsigned long long>(datasetId));
        SetResponse(hs, 400);
        return 0;
    }
    // substr(3) drops a first segment of two letters with its leading slash.
    // "/ds/datasetchanges/42" becomes "/vcs/datasetchanges/42" on the cluster's host and port, so
    // a longer segment name would need another offset.
    const std::string target = "https://" + dataset.storageclusterhostname() + ":" +
                               std::to_string(dataset.storageclusterport()) + "/vcs" + uri.substr(3);
    hs->SetUri(target);
    SetDeviceIdHeader(hs);
    // The Host header names the server the client called, not the cluster that the new URI points
    // to.
    hs->RemoveReqHeader(HttpHeader_Host);
    std::unique_ptr<HsToHttpAdapter> adapter(new (std::nothrow) HsToHttpAdapter(hs));
    if (!adapter) {
        LOG_ERROR("Handler_ds[%p]: No memory to create HsToHttpAdapter obj", static_cast<void*>(this));
        SetResponse(hs, 500);
        return 0;
    }
    return adapter->Run();
}

Handler_mediafile::Handler_mediafile(HttpStream* hs) : Handler(hs) {
    LOG_INFO("Handler_mediafile[%p]: Created for HttpStream[%p]", static_cast<void*>(this), static_cast<void*>(hs));
}
Handler_mediafile::~Handler_mediafile() { LOG_INFO("Handler_mediafile[%p]: Destroyed", static_cast<void*>(this)); }

int Handler_mediafile::_Run() {
    LOG_INFO("Handler_mediafile[%p]: Run", static_cast<void*>(this));
    int rv = CheckReqHeaders(hs);
    if (rv != 0) return rv;
    const std::string uri = hs->GetUri();
    std::vector<std::string> segments;
    VPLHttp_SplitUri(uri, segments);
    // Needs "tag", a device id and a non-empty object id, in that order, after the first segment.
    if (segments.size() < 4 || segments[1] != "tag" || segments[3].empty()) {
        LOG_ERROR("Handler_mediafile[%p]: Unexpected URI: %s", static_cast<void*>(this), uri.c_str());
        SetResponse(hs, 400);
        return 0;
    }
    uint64_t deviceId = 0;
    // Decimal here, unlike Handler_cmd: the text "10" is device 10 in this handler and device 16
    // in that one.
    VPLConv_ParseDecimal(segments[2], deviceId);
    if (deviceId == 0) {
        LOG_ERROR("Handler_mediafile[%p]: Failed to parse deviceId from URI: %s", static_cast<void*>(this),
                  uri.c_str());
        SetResponse(hs, 400);
        return 0;
    }
    hs->SetDeviceId(deviceId);
    std::string collectionId;
    // The collection id is an optional extra. When the lookup fails, the request is still relayed,
    // just without this lookup setting the header.
    if (GetOidCollectionId(deviceId, segments[3], collectionId) == 0)
        hs->SetReqHeader(HttpHeader_qx_collectionId, collectionId);
    hs->RemoveReqHeader(HttpHeader_qx_serviceTicket);
    hs->RemoveReqHeader(HttpHeader_qx_sessionHandle);
    return relayOverTunnel(hs, "Handler_mediafile", this);
}

}  // namespace Ccd
}  // namespace HttpSvc
