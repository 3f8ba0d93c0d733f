/*
 * Builds and sends the daemon's requests to the IAS and VSDS services, keeps one shared proxy for
 * each of IAS, NUS and VSDS, and makes the URL prefixes for HTTP access. Query_Init has to run
 * before any request; it creates the proxies against the central host, and Query_Quit destroys
 * them. Each proxy reads its host from a buffer that the Query_Select functions rewrite in place,
 * so switching between central and regional servers needs no new proxy. A per-service mutex is
 * shared by the proxy accessors, host changes and shutdown, so a switch or a shutdown waits for
 * the holder of that proxy.
 */
#include "query.hpp"

#include <cinttypes>
#include <cstring>

#include "HttpService.hpp"
#include "cache_lock.hpp"
#include "cache_player.hpp"
#include "ccd_config.hpp"
#include "ccd_core.hpp"
#include "ccd_error.h"
#include "ccd_util.hpp"
#include "device_credential_store.hpp"
#include "log.h"
#include "protobuf_log.h"
#include "virtual_device.hpp"
#include "vpl_plat.h"
#include "vpl_th.h"
#include "vplex_http2.h"
#include "vplex_ias.h"
#include "vplex_nus.h"
#include "vplex_vs_directory.h"

namespace {

constexpr size_t kServerNameSize = 256;
constexpr const char* kIasServiceId = "IAS";

// One service: the host its proxy talks to (the proxy refers to this buffer), the proxy
// and the mutex held for each whole call.
struct Service {
    // The proxy is given this address once, when it is created, so the array must stay in place
    // for the proxy's lifetime. A string that reallocates would leave the proxy with a dangling
    // pointer.
    char serverName[kServerNameSize] = "";
    VPLSoapProxy* proxy = nullptr;
    VPLMutex__t mutex = VPLMUTEX_INIT;
    bool mutexMade = false;
};

Service s_ias;
Service s_nus;
Service s_vsds;

// Taking the service's mutex makes a host change wait until the call in progress has finished, so
// no call sees a half-written name. The mutex must already exist, which initService ensures before
// its first use of this function.
void setServerName(Service& service, const std::string& host) {
    MutexAutoLock lock(&service.mutex);
    // At most 255 characters and the terminator fit; snprintf cuts a longer host but still
    // terminates it.
    snprintf(service.serverName, sizeof(service.serverName), "%s", host.c_str());
}

using CreateProxyFn = int (*)(const char*, uint16_t, VPLSoapProxy**);

// `createName` serves only the log. A failed proxy creation leaves the mutex made, and a later
// attempt reuses it.
int initService(Service& service, int32_t port, CreateProxyFn create, const char* createName) {
    // The mutexes outlive Query_Quit (a call may still be waiting on one): made once.
    if (!service.mutexMade) {
        const int rc = VPLMutex_Init(&service.mutex);
        if (rc != 0) {
            LOG_ERROR("VPLMutex_Init returned %d", rc);
            return CCD_ERROR_INTERNAL;
        }
        service.mutexMade = true;
    }
    // The host is written before the proxy is created so that the buffer handed over already holds
    // a usable name. A repeated initialization also goes back to the central host, whatever region
    // was selected earlier.
    setServerName(service, Query_CentralHost());
    // The port is narrowed to 16 bits, so the configured value has to lie between 0 and 65535.
    const int createRc = create(service.serverName, static_cast<uint16_t>(port), &service.proxy);
    if (createRc != 0) {
        LOG_ERROR("%s returned %d.", createName, createRc);
        return createRc;
    }
    return 0;
}

// The device id is not part of this header: requests that need it, such as those for session and
// server keys, set it themselves afterwards, while Query_Logout sends none.
void fillSessionHeader(vplex::ias::AbstractRequestType* h, uint64_t sessionHandle, const std::string& iasTicket) {
    Query_FillIasRequestHeader(h);
    h->set_sessionhandle(sessionHandle);
    h->set_serviceticket(iasTicket);
    h->set_serviceid(kIasServiceId);
}

// The common path of the VSDS requests: the getter locks the service, the call runs, and the put
// unlocks it, with no return in between that could leave the mutex locked. A slow call therefore
// holds back the other VSDS callers. The template takes the request and answer types from `fn`, so
// a mismatched pair does not compile. Logging a failure is left to the caller.
template <typename In, typename Out>
int callVsds(int (*fn)(VPLSoapProxy*, VPLTime_t, const In&, Out*), const In& in, Out* out) {
    VPLSoapProxy* proxy = Query_GetVsdsProxy();
    const int rc = fn(proxy, QUERY_TIMEOUT_US, in, out);
    Query_PutVsdsProxy(proxy);
    return rc;
}

void addAttribute(vplex::ias::GetSessionKeyRequestType* req, const char* name, const std::string& value) {
    vplex::ias::StrAttributeType* a = req->add_keyattributes();
    a->set_attributename(name);
    a->set_attributevalue(value);
}

// GetSessionKey of `type` for the session; the attributes of the device come last.
int getSessionKey(const char* type, uint64_t sessionHandle, const std::string& iasTicket,
                  const std::string* ansLoginBlob, const uint64_t* serverIds, std::string* sessionKey,
                  std::string* loginBlob, uint32_t* instanceId, const char* caller) {
    // Without a local device id no request is sent, and the lookup's code is returned as it is.
    uint64_t deviceId = 0;
    int rc = Util_GetLocalDeviceId(&deviceId);
    if (rc != 0) return rc;
    vplex::ias::GetSessionKeyRequestType req;
    fillSessionHeader(req.mutable__inherited(), sessionHandle, iasTicket);
    req.mutable__inherited()->set_deviceid(deviceId);
    req.set_type(type);
    // `serverIds` holds the user at index 0 and the device at index 1, while the device is added
    // first. The pair {5, 9} gives CCDServerDeviceId "9" and then CCDServerUserId "5".
    if (serverIds != nullptr) {
        addAttribute(&req, "CCDServerDeviceId", std::to_string(serverIds[1]));
        addAttribute(&req, "CCDServerUserId", std::to_string(serverIds[0]));
    }
    addAttribute(&req, "DeviceType", "3");
    addAttribute(&req, "TitleId", CCDGetTitleId());
    addAttribute(&req, "CCDProtocolVersion", QUERY_PROTOCOL_VERSION);
    // Sent only when the caller has a blob from an earlier key request; the "ANS" request passes
    // null. It goes into the request's counterpart of the answer field that fills `loginBlob`
    // below.
    if (ansLoginBlob != nullptr) req.set_encryptedsessionkey(*ansLoginBlob);
    vplex::ias::GetSessionKeyResponseType resp;
    rc = Query_CallIas(VPLIas_GetSessionKey, "VPLIas_GetSessionKey", req, &resp);
    if (rc != 0) {
        LOG_ERROR("%s failed: %d", caller, rc);
        return rc;
    }
    // The three outputs are written only after this point, so a failed request leaves the caller's
    // values untouched. The answer holds key material, hence the masked form in the log.
    LOG_DEBUG("%s success: %s", "VPLIas_GetSessionKey", ProtoToMaskedString(resp).c_str());
    *sessionKey = resp.sessionkey();
    *loginBlob = resp.encryptedsessionkey();
    *instanceId = resp.instanceid();
    return 0;
}

}  // namespace

void Query_LogCalling(const char* name) { LOG_DEBUG("Calling %s", name); }
void Query_LogReturned(const char* name, int rc) { LOG_ERROR("%s returned %d", name, rc); }

std::string Query_CentralHost() { return std::string("www.") + __ccdConfig.infraDomain; }

// The cluster number becomes part of the host's first label: cluster 12 gives "www-c12", a dot and
// the configured domain.
std::string Query_ClusterHost(int64_t clusterId) {
    return "www-c" + std::to_string(static_cast<long long>(clusterId)) + "." + __ccdConfig.infraDomain;
}

int Query_GetOsVersion(std::string* out) {
    char* text = nullptr;
    const int rc = VPL_GetOSVersion(&text);
    if (rc == 0 && text != nullptr) *out = text;
    // The platform allocates the text, so it is released whenever there is one, even beside an
    // error code, and only after the copy into `out`.
    if (text != nullptr) VPL_ReleaseOSVersion(text);
    // Success without a text counts as an internal error, so a caller that sees 0 can rely on
    // `out` having been written.
    return rc != 0 ? rc : (text == nullptr ? CCD_ERROR_INTERNAL : 0);
}

int Query_GetModelNumber(std::string* out) {
    char* maker = nullptr;
    char* model = nullptr;
    int rc = VPL_GetDeviceInfo(&maker, &model);
    // A zero code with either part missing is turned into an error before the strings are joined,
    // because building a std::string from a null pointer is undefined. Maker "A" and model "B"
    // give "A:B".
    if (rc == 0 && (maker == nullptr || model == nullptr)) rc = CCD_ERROR_INTERNAL;
    if (rc == 0) *out = std::string(maker) + ":" + model;
    VPL_ReleaseDeviceInfo(maker, model);
    return rc;
}

// The preprocessor puts the date and time into one literal, so the text shows when this source
// file was last compiled, not when the whole program was built.
const char* Query_BuildInfo() { return "1.0:" __DATE__ " " __TIME__ ":zqe-build"; }

int Query_Init() {
    LOG_DEBUG("%s", "Query_Init");
    const int httpRc = VPLHttp2::Init();
    // A failed HTTP initialization is logged and does not stop the services from being set up;
    // only a failure in one of the three below ends the function, with that service's code.
    if (httpRc != 0) LOG_ERROR("VPLHttp2::Init returned %d", httpRc);
    int rc = initService(s_ias, __ccdConfig.iasPort, VPLIas_CreateProxy, "VPLIas_CreateProxy");
    if (rc != 0) {
        LOG_ERROR("Failure initializing IAS queries: %d", rc);
        return rc;
    }
    rc = initService(s_nus, __ccdConfig.nusPort, VPLNus_CreateProxy, "VPLNus_CreateProxy");
    if (rc != 0) {
        LOG_ERROR("Failure initializing NUS queries: %d", rc);
        return rc;
    }
    rc = initService(s_vsds, __ccdConfig.vsdsContentPort, VPLVsDirectory_CreateProxy, "VPLVsDirectory_CreateProxy");
    if (rc != 0) {
        LOG_ERROR("Failure initializing VSDS queries: %d", rc);
        return rc;
    }
    return 0;
}

// Takes the services down in the reverse of the order in which Query_Init made them.
int Query_Quit() {
    LOG_DEBUG("%s", "Query_Quit");
    struct {
        Service* service;
        int (*destroy)(VPLSoapProxy*);
        const char* name;
    } order[] = {{&s_vsds, VPLVsDirectory_DestroyProxy, "Query_QuitVSDS"},
                 {&s_nus, VPLNus_DestroyProxy, "Query_QuitNUS"},
                 {&s_ias, VPLIas_DestroyProxy, "Query_QuitIAS"}};
    int rc = 0;
    for (auto& o : order) {
        // Waiting for the mutex lets a call in progress finish before its proxy is destroyed. A
        // failed destruction is logged and the loop goes on to the next service.
        MutexAutoLock lock(&o.service->mutex);
        rc = o.destroy(o.service->proxy);
        if (rc != 0) LOG_ERROR("%s failed: %d", o.name, rc);
        // Cleared while the mutex is still held, so a later getter returns null instead of a
        // pointer to the destroyed proxy.
        o.service->proxy = nullptr;
    }
    return rc;
}

// Only the host buffers change; the proxies and their ports stay. Each service switches under its
// own mutex, one after the other, so for a short time one service may already use the regional
// host while another still uses the central one.
void Query_SelectRegionalServers(int64_t clusterId) {
    const std::string host = Query_ClusterHost(clusterId);
    for (Service* s : {&s_ias, &s_nus, &s_vsds}) setServerName(*s, host);
}

void Query_SelectCentralServers() {
    const std::string host = Query_CentralHost();
    for (Service* s : {&s_ias, &s_nus, &s_vsds}) setServerName(*s, host);
}

// Returns a copy, which is made before the lock is released; a pointer into the buffer could
// change under the caller at the next server selection.
std::string Query_CurrentIasHost() {
    MutexAutoLock lock(&s_ias.mutex);
    return s_ias.serverName;
}

// Returns with the service's mutex locked. The caller must hand the proxy back through the
// matching put on every path, errors included; until then other calls to this service, a server
// selection and Query_Quit all wait.
VPLSoapProxy* Query_GetIasProxy() {
    VPLMutex_Lock(&s_ias.mutex);
    return s_ias.proxy;
}
VPLSoapProxy* Query_GetNusProxy() {
    VPLMutex_Lock(&s_nus.mutex);
    return s_nus.proxy;
}
VPLSoapProxy* Query_GetVsdsProxy() {
    VPLMutex_Lock(&s_vsds.mutex);
    return s_vsds.proxy;
}
// The argument is ignored: what is unlocked depends on the function chosen, so the put must name
// the same service as the get.
void Query_PutIasProxy(VPLSoapProxy*) { VPLMutex_Unlock(&s_ias.mutex); }
void Query_PutNusProxy(VPLSoapProxy*) { VPLMutex_Unlock(&s_nus.mutex); }
void Query_PutVsdsProxy(VPLSoapProxy*) { VPLMutex_Unlock(&s_vsds.mutex); }

// Gives the request its own message id, so call it for each new request instead of reusing a
// filled header.
void Query_FillIasRequestHeader(vplex::ias::AbstractRequestType* header) {
    header->set_version("2.0");
    Util_MakeMessageId(header->mutable_messageid());
}

void Query_FillNusRequestHeader(vplex::nus::AbstractRequestType* header) {
    header->set_version("1.0");
    Util_MakeMessageId(header->mutable_messageid());
}

int Query_GetUrlPrefix(std::string* out, int infraService, bool secure, const CachePlayer* user) {
    std::string host;
    // Chosen before the service is checked: everything but VCS gets the OPS port, and an unknown
    // service is refused below before the value is used. The port counts only for secure prefixes,
    // since plain ones use 80.
    const int securePort = infraService == ccd::INFRA_HTTP_SERVICE_VCS ? __ccdConfig.vcsPort : __ccdConfig.opsPort;
    switch (infraService) {
        case ccd::INFRA_HTTP_SERVICE_OPS_CENTRAL:
            host = Query_CentralHost();
            break;
        case ccd::INFRA_HTTP_SERVICE_OPS_REGIONAL:
            // The regional host is derived from the user's cluster, so without a user there is no
            // sensible default and the call fails before `out` is written.
            if (user == nullptr) {
                LOG_ERROR("Must specify a user for regional");
                return CCD_ERROR_PARAMETER;
            }
            host = Query_ClusterHost(user->summary().cluster_id());
            break;
        case ccd::INFRA_HTTP_SERVICE_OPS:
        case ccd::INFRA_HTTP_SERVICE_VCS:
            // These two services fall back to the central host without a user. For a user in
            // cluster 3, a secure VCS prefix has the "www-c3" host and the VCS port; with no user
            // it has the "www" host and the same port.
            host = user != nullptr ? Query_ClusterHost(user->summary().cluster_id()) : Query_CentralHost();
            break;
        default:
            LOG_ERROR("Unknown service: %d", infraService);
            return CCD_ERROR_PARAMETER;
    }
    *out = secure ? "https://" + host + ":" + std::to_string(securePort) : "http://" + host + ":80";
    return 0;
}

int Query_GetLocalUrlPrefix(std::string* out, int localService, const CachePlayer& user) {
    if (localService != ccd::LOCAL_HTTP_SERVICE_REMOTE_FILES) {
        LOG_ERROR("Unknown service: %d", localService);
        return CCD_ERROR_PARAMETER;
    }
    const uint16_t port = user.streamService().GetPort();
    // Port 0 means that the user's stream service has none, so no prefix could work; the separate
    // error code lets a caller tell this from a wrong service number.
    if (port == 0) {
        LOG_ERROR("No port assigned for streaming");
        return CCD_ERROR_NO_HTTP_PORT;
    }
    *out = "http://127.0.0.1:" + std::to_string(port);
    return 0;
}

int Query_Login(vplex::ias::LoginResponseType* response, const char* userName, const char* password,
                const char* weakToken, const bool* eulaAgreed) {
    LOG_DEBUG("%s", "Query_Login");
    if (userName == nullptr) {
        LOG_ERROR("NULL userName");
        return CCD_ERROR_PARAMETER;
    }
    // At least one credential is needed, but both may be given, and then both are sent.
    if (password == nullptr && weakToken == nullptr) {
        LOG_ERROR("Must provide one of password or weak token");
        return CCD_ERROR_PARAMETER;
    }
    uint64_t deviceId = 0;
    int rc = Util_GetLocalDeviceId(&deviceId);
    if (rc != 0) return rc;
    vplex::ias::LoginRequestType req;
    Query_FillIasRequestHeader(req.mutable__inherited());
    req.mutable__inherited()->set_deviceid(deviceId);
    req.set_username(userName);
    if (password != nullptr) req.set_password(password);
    if (weakToken != nullptr) req.set_weaktoken(weakToken);
    // The pointer allows three cases: null leaves the field out of the request, while a pointer to
    // false sends an explicit refusal.
    if (eulaAgreed != nullptr) req.set_qxeulaagreed(*eulaAgreed);
    req.set_namespace_(QUERY_LOGIN_NAMESPACE);
    rc = Query_CallIas(VPLIas_Login, "VPLIas_Login", req, response);
    if (rc != 0) {
        LOG_ERROR("VPLIas_Login returned %d", rc);
        return rc;
    }
    // The answer carries the session secret: only its masked form reaches the log.
    LOG_DEBUG("VPLIas_Login success: %s", ProtoToMaskedString(*response).c_str());
    return 0;
}

int Query_Logout(uint64_t sessionHandle, const std::string& iasTicket) {
    vplex::ias::LogoutRequestType req;
    fillSessionHeader(req.mutable__inherited(), sessionHandle, iasTicket);
    vplex::ias::LogoutResponseType resp;
    const int rc = Query_CallIas(VPLIas_Logout, "VPLIas_Logout", req, &resp);
    if (rc != 0) {
        // Only a warning, in contrast to the other IAS requests here, but the code is still
        // returned, so the caller decides whether a failed server-side logout matters.
        LOG_WARN("%s failed: %d", "Query_Logout", rc);
        return rc;
    }
    LOG_DEBUG("%s success", "VPLIas_Logout");
    return 0;
}

int Query_Logout(const ccd::UserSession& session) { return Query_Logout(session.session_handle(), session.ias_ticket()); }

int Query_GetAnsLoginBlob(uint64_t sessionHandle, const std::string& iasTicket, std::string* sessionKey,
                          std::string* loginBlob, uint32_t* instanceId) {
    // Neither an earlier blob nor server ids go with this type, so it is the one key request here
    // that needs only the session and its ticket.
    return getSessionKey("ANS", sessionHandle, iasTicket, nullptr, nullptr, sessionKey, loginBlob, instanceId,
                         "Query_GetAnsLoginBlob");
}

int Query_GetPxdLoginBlob(uint64_t sessionHandle, const std::string& iasTicket, const std::string& ansLoginBlob,
                          std::string* sessionKey, std::string* loginBlob, uint32_t* instanceId) {
    return getSessionKey("PXD", sessionHandle, iasTicket, &ansLoginBlob, nullptr, sessionKey, loginBlob, instanceId,
                         "Query_GetPxdLoginBlob");
}

int Query_GetCCDLoginBlob(uint64_t sessionHandle, const std::string& iasTicket, uint64_t serverUserId,
                          uint64_t serverDeviceId, uint32_t /*serverInstanceId: not sent*/,
                          const std::string& ansLoginBlob, std::string* sessionKey, std::string* loginBlob,
                          uint32_t* instanceId) {
    // The order is fixed by getSessionKey, which reads the user from index 0 and the device from
    // index 1. Both values are 64-bit integers, so swapping them would compile and send the wrong
    // ids.
    const uint64_t ids[2] = {serverUserId, serverDeviceId};
    return getSessionKey("CCD", sessionHandle, iasTicket, &ansLoginBlob, ids, sessionKey, loginBlob, instanceId,
                         "Query_GetCCDLoginBlob");
}

int Query_GetCCDServerKey(uint64_t sessionHandle, const std::string& iasTicket, uint64_t userId,
                          std::string* serverKey) {
    uint64_t deviceId = 0;
    int rc = Util_GetLocalDeviceId(&deviceId);
    if (rc != 0) return rc;
    vplex::ias::GetServerKeyRequestType req;
    fillSessionHeader(req.mutable__inherited(), sessionHandle, iasTicket);
    req.mutable__inherited()->set_deviceid(deviceId);
    req.set_userid(userId);
    vplex::ias::GetServerKeyResponseType resp;
    rc = Query_CallIas(VPLIas_GetServerKey, "VPLIas_GetServerKey", req, &resp);
    if (rc != 0) {
        LOG_ERROR("%s failed: %d", "Query_GetCCDServerKey", rc);
        return rc;
    }
    // Only the success is logged, not the answer, because it contains the server key.
    LOG_DEBUG("%s success", "VPLIas_GetServerKey");
    *serverKey = resp.serverkey();
    return 0;
}

// A session carries two tickets. VSDS requests take vs_ticket from here, whereas IAS requests take
// ias_ticket, as Query_Logout does.
vplex::vsDirectory::SessionInfo Query_SessionInfo(const ccd::UserSession& session) {
    vplex::vsDirectory::SessionInfo info;
    info.set_sessionhandle(session.session_handle());
    info.set_serviceticket(session.vs_ticket());
    return info;
}

int Query_LinkDevice(uint64_t userId, const vplex::vsDirectory::SessionInfo& session, const std::string& deviceName,
                     const std::string& deviceClass, const std::string& /*osVersion: the platform's is sent*/,
                     bool isNorvel, bool hasCamera, vplex::vsDirectory::LinkDeviceOutput* out) {
    const uint64_t deviceId = VirtualDevice_GetDeviceId();
    vplex::vsDirectory::LinkDeviceInput in;
    *in.mutable_session() = session;
    in.set_userid(userId);
    in.set_deviceid(deviceId);
    in.set_deviceclass(deviceClass);
    if (!deviceName.empty()) in.set_devicename(deviceName);
    in.set_isnorvel(isNorvel);
    in.set_hascamera(hasCamera);
    std::string text;
    // The OS version and the model number are optional: when a lookup fails its field is left out
    // and the linking goes on. Sharing `text` works because both lookups write it only on success,
    // and each value is used only after its own lookup has returned 0.
    if (Query_GetOsVersion(&text) == 0) in.set_osversion(text);
    in.set_protocolversion(QUERY_PROTOCOL_VERSION);
    if (Query_GetModelNumber(&text) == 0) in.set_modelnumber(text);
    in.set_buildinfo(Query_BuildInfo());
    LOG_INFO("Linking Device: %s, %" PRIu64 " with user:%" PRIu64, deviceClass.c_str(), deviceId, userId);
    const int rc = callVsds(VPLVsDirectory_LinkDevice, in, out);
    if (rc != 0) LOG_ERROR("%s failed: %d", "VPLVsDirectory_LinkDevice", rc);
    return rc;
}

int Query_UnlinkDevice(uint64_t userId, const vplex::vsDirectory::SessionInfo& session, uint64_t deviceId,
                       vplex::vsDirectory::UnlinkDeviceOutput* out) {
    vplex::vsDirectory::UnlinkDeviceInput in;
    *in.mutable_session() = session;
    in.set_userid(userId);
    // The device comes from the caller and need not be this one, so a user can unlink another
    // device from here.
    in.set_deviceid(deviceId);
    LOG_INFO("Unlinking Device: %" PRIu64 " with user:%" PRIu64, deviceId, userId);
    const int rc = callVsds(VPLVsDirectory_UnlinkDevice, in, out);
    if (rc != 0) LOG_ERROR("%s failed: %d", "VPLVsDirectory_UnlinkDevice", rc);
    return rc;
}

int Query_SetDeviceName(uint64_t userId, const vplex::vsDirectory::SessionInfo& session,
                        const std::string& deviceName, vplex::vsDirectory::SetDeviceNameOutput* out) {
    uint64_t deviceId = 0;
    int rc = Util_GetLocalDeviceId(&deviceId);
    if (rc != 0) return rc;
    vplex::vsDirectory::SetDeviceNameInput in;
    *in.mutable_session() = session;
    in.set_userid(userId);
    in.set_deviceid(deviceId);
    // The name is sent even when it is empty, unlike in Query_LinkDevice and
    // Query_UpdateDeviceInfo, which leave an empty name out.
    in.set_devicename(deviceName);
    LOG_INFO("Setting device name: %" PRIu64 " with user:%" PRIu64 " DeviceName:%s", deviceId, userId,
             deviceName.c_str());
    rc = callVsds(VPLVsDirectory_SetDeviceName, in, out);
    if (rc != 0) LOG_ERROR("%s failed: %d", "VPLVsDirectory_SetDeviceName", rc);
    return rc;
}

int Query_UpdateDeviceInfo(uint64_t userId, const vplex::vsDirectory::SessionInfo& session,
                           const std::string& deviceName, const std::string& osVersion,
                           const std::string& protocolVersion, const std::string& modelNumber,
                           const std::string& buildInfo) {
    vplex::vsDirectory::UpdateDeviceInfoInput in;
    *in.mutable_session() = session;
    in.set_userid(userId);
    in.set_deviceid(VirtualDevice_GetDeviceId());
    // An empty string means that the field is left out of the request. A caller can thus send a
    // single changed value, but cannot use this function to send an empty one.
    if (!deviceName.empty()) in.set_devicename(deviceName);
    if (!osVersion.empty()) in.set_osversion(osVersion);
    if (!protocolVersion.empty()) in.set_protocolversion(protocolVersion);
    if (!modelNumber.empty()) in.set_modelnumber(modelNumber);
    if (!buildInfo.empty()) in.set_buildinfo(buildInfo);
    LOG_DEBUG("Calling %s", "VPLVsDirectory_UpdateDeviceInfo");
    // The answer is dropped; callers get only the result code.
    vplex::vsDirectory::UpdateDeviceInfoOutput out;
    const int rc = callVsds(VPLVsDirectory_UpdateDeviceInfo, in, &out);
    if (rc != 0) LOG_ERROR("%s failed: %d", "VPLVsDirectory_UpdateDeviceInfo", rc);
    return rc;
}

int Query_GetCloudInfo(uint64_t userId, const vplex::vsDirectory::SessionInfo& session, uint64_t deviceId,
                       const std::string& version, vplex::vsDirectory::GetCloudInfoOutput* out) {
    vplex::vsDirectory::GetCloudInfoInput in;
    *in.mutable_session() = session;
    in.set_userid(userId);
    in.set_deviceid(deviceId);
    in.set_version(version);
    LOG_DEBUG("Calling %s", "VPLVsDirectory_GetCloudInfo");
    const int rc = callVsds(VPLVsDirectory_GetCloudInfo, in, out);
    if (rc != 0) LOG_ERROR("%s failed: %d", "VPLVsDirectory_GetCloudInfo", rc);
    return rc;
}

int Query_DeleteSubscriptions(uint64_t userId, uint64_t deviceId, const vplex::vsDirectory::SessionInfo& session,
                              const std::vector<uint64_t>& datasetIds,
                              vplex::vsDirectory::DeleteSubscriptionsOutput* out) {
    vplex::vsDirectory::DeleteSubscriptionsInput in;
    *in.mutable_session() = session;
    in.set_userid(userId);
    in.set_deviceid(deviceId);
    // All ids travel in one request, so there is a single result code for the whole list. An empty
    // list is not caught here and still sends a request.
    for (uint64_t id : datasetIds) in.add_datasetids(id);
    LOG_INFO("Query_DeleteSubscriptions userId:%" PRIu64 " deviceId:%" PRIu64, userId, deviceId);
    LOG_DEBUG("Calling %s", "VPLVsDirectory_DeleteSubscriptions");
    const int rc = callVsds(VPLVsDirectory_DeleteSubscriptions, in, out);
    if (rc != 0) LOG_ERROR("%s failed: %d", "VPLVsDirectory_DeleteSubscriptions", rc);
    return rc;
}

int Query_AddDatasetSubscription(const vplex::vsDirectory::AddDatasetSubscriptionInput& in,
                                 vplex::vsDirectory::AddDatasetSubscriptionOutput* out) {
    // The device id is printed in hexadecimal here, while the other requests log it in decimal:
    // device 31 appears as 1f. Keep this in mind when matching log lines.
    LOG_INFO("Query_AddDatasetSubscription userId:%" PRIu64 " deviceId:%" PRIx64, in.userid(), in.deviceid());
    LOG_DEBUG("Calling %s", "VPLVsDirectory_AddDatasetSubscription");
    // The caller supplies the complete request, including the session; nothing is filled in or
    // checked on the way.
    const int rc = callVsds(VPLVsDirectory_AddDatasetSubscription, in, out);
    if (rc != 0) LOG_ERROR("%s failed: %d", "VPLVsDirectory_AddDatasetSubscription", rc);
    return rc;
}

int Query_AddDataSet(const vplex::vsDirectory::AddDataSetInput& in, vplex::vsDirectory::AddDataSetOutput* out) {
    LOG_DEBUG("Calling %s", "VPLVsDirectory_AddDataSet");
    // A failure is returned without a log line of its own, so the caller has to report it.
    return callVsds(VPLVsDirectory_AddDataSet, in, out);
}

int Query_GetUserStorageAddress(uint64_t userId, const vplex::vsDirectory::SessionInfo& session,
                                uint64_t storageClusterId, vplex::vsDirectory::GetUserStorageAddressOutput* out) {
    vplex::vsDirectory::GetUserStorageAddressInput in;
    *in.mutable_session() = session;
    in.set_userid(userId);
    // One request covers one storage cluster; a caller that needs the addresses of several has to
    // call once for each.
    in.set_storageclusterid(storageClusterId);
    LOG_DEBUG("Calling %s", "VPLVsDirectory_GetUserStorageAddress");
    const int rc = callVsds(VPLVsDirectory_GetUserStorageAddress, in, out);
    if (rc != 0) LOG_ERROR("%s failed: %d", "VPLVsDirectory_GetUserStorageAddress", rc);
    return rc;
}
