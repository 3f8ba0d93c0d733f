// The service queries: one SOAP proxy each for the identity ("ias"), update ("nus") and
// directory ("vsds") services, the host each proxy talks to (the central host
// "www.<infraDomain>" or the signed-in user's storage-cluster host
// "www-c<cluster>.<infraDomain>"), the common request headers, one function per
// operation the daemon core uses, and the URL prefixes handed to the app.
//
// Every call holds its service's mutex for the whole exchange (30 s time-out), so calls
// to one service run one at a time; a host switch waits for a running call and applies
// to the next one. Results: 0, or the call's code: the service's error n (1..9999) as
// -(30000 + n), an invalid login as VPLEX_ERR_INVALID_LOGIN, an unreadable answer as
// VPLEX_ERR_BAD_RESPONSE, transport failures in the -9600 range. Answers are only
// logged through the masked printer.
//
// Thread safety: every function may be called from any thread between Query_Init and
// Query_Quit; callers must not hold the cache lock across a call to a service.
#ifndef ZQE_QUERY_HPP
#define ZQE_QUERY_HPP

#include <cstdint>
#include <string>
#include <vector>

#include "ccd_types.pb.h"
#include "ccdi_rpc.pb.h"
#include "vplex_ias_service_types.pb.h"
#include "vplex_nus_service_types.pb.h"
#include "vpl_time.h"
#include "vplex_soap.h"
#include "vplex_vs_directory_service_types.pb.h"

class CachePlayer;

// Time-out of every SOAP call, in microseconds.
#define QUERY_TIMEOUT_US (30ull * 1000 * 1000)
// The protocol version this daemon reports for itself.
#define QUERY_PROTOCOL_VERSION "4"
// The namespace of identity-service logins.
#define QUERY_LOGIN_NAMESPACE "norvel"

// Makes the three proxies for the central host (ports iasPort, nusPort,
// vsdsContentPort). 0 or the first failing code; the later services are not made.
int Query_Init();
// Destroys the directory, update and identity proxies; returns the identity proxy's
// result. The mutexes stay.
int Query_Quit();

// The central host / the host of storage cluster `clusterId`.
std::string Query_CentralHost();
std::string Query_ClusterHost(int64_t clusterId);
// Every server name becomes the cluster's host / the central host.
void Query_SelectRegionalServers(int64_t clusterId);
void Query_SelectCentralServers();
// The current server name of the identity service (for tests and logs).
std::string Query_CurrentIasHost();

// Take the service's mutex and return its proxy / release it.
VPLSoapProxy* Query_GetIasProxy();
VPLSoapProxy* Query_GetNusProxy();
VPLSoapProxy* Query_GetVsdsProxy();
void Query_PutIasProxy(VPLSoapProxy* proxy);
void Query_PutNusProxy(VPLSoapProxy* proxy);
void Query_PutVsdsProxy(VPLSoapProxy* proxy);

// One identity-service exchange through the identity proxy with the 30 s time-out:
// "Calling <name>" at debug level, "<name> returned <code>" at error level on failure.
// Returns the call's result.
template <typename Req, typename Resp>
int Query_CallIas(int (*fn)(VPLSoapProxy*, VPLTime_t, const Req&, Resp*), const char* name, const Req& req,
                  Resp* resp);

// Request headers: Version "2.0" / "1.0" and a new MessageId.
void Query_FillIasRequestHeader(vplex::ias::AbstractRequestType* header);
void Query_FillNusRequestHeader(vplex::nus::AbstractRequestType* header);

// The daemon's build text sent as buildInfo: version, build and build machine joined
// by ":".
const char* Query_BuildInfo();
// The system's version text; the device's manufacturer, ":" and model. 0 or the
// platform's code (*out untouched on failure).
int Query_GetOsVersion(std::string* out);
int Query_GetModelNumber(std::string* out);
// GetUserStorageAddress of one storage of the user (time-out of the monitor's calls).
int Query_GetUserStorageAddress(uint64_t userId, const vplex::vsDirectory::SessionInfo& session,
                                uint64_t storageClusterId, vplex::vsDirectory::GetUserStorageAddressOutput* out);

// Infrastructure URL prefix: "https://<host>:<port>" (secure; the port is the
// configuration's vcsPort for the storage service, opsPort for the operations services)
// or "http://<host>:80".
// 0; CCD_ERROR_PARAMETER for a service outside 1..4 or OPS_REGIONAL without a user.
// REQUIRES: the cache lock when `user` is given.
int Query_GetUrlPrefix(std::string* out, int infraService, bool secure, const CachePlayer* user);
// Local URL prefix of LOCAL_HTTP_SERVICE_REMOTE_FILES: "http://127.0.0.1:<port>".
// 0; CCD_ERROR_NO_HTTP_PORT while the user's HTTP service has no port;
// CCD_ERROR_PARAMETER for another service. REQUIRES: the cache lock.
int Query_GetLocalUrlPrefix(std::string* out, int localService, const CachePlayer& user);

// Identity service.
// Login with the local device id. CCD_ERROR_PARAMETER without a user name or without
// both password and weak token; the device id's code when the credentials are not
// loaded. On success *response holds the whole answer.
int Query_Login(vplex::ias::LoginResponseType* response, const char* userName, const char* password,
                const char* weakToken, const bool* eulaAgreed);
int Query_Logout(uint64_t sessionHandle, const std::string& iasTicket);
int Query_Logout(const ccd::UserSession& session);
// The notification-service / relay / device-to-device credentials of a session:
// session key, login blob, instance id.
int Query_GetAnsLoginBlob(uint64_t sessionHandle, const std::string& iasTicket, std::string* sessionKey,
                          std::string* loginBlob, uint32_t* instanceId);
int Query_GetPxdLoginBlob(uint64_t sessionHandle, const std::string& iasTicket, const std::string& ansLoginBlob,
                          std::string* sessionKey, std::string* loginBlob, uint32_t* instanceId);
int Query_GetCCDLoginBlob(uint64_t sessionHandle, const std::string& iasTicket, uint64_t serverUserId,
                          uint64_t serverDeviceId, uint32_t serverInstanceId, const std::string& ansLoginBlob,
                          std::string* sessionKey, std::string* loginBlob, uint32_t* instanceId);
int Query_GetCCDServerKey(uint64_t sessionHandle, const std::string& iasTicket, uint64_t userId,
                          std::string* serverKey);

// Directory service; `session` carries the session handle and vs_ticket.
int Query_LinkDevice(uint64_t userId, const vplex::vsDirectory::SessionInfo& session, const std::string& deviceName,
                     const std::string& deviceClass, const std::string& osVersion, bool isNorvel, bool hasCamera,
                     vplex::vsDirectory::LinkDeviceOutput* out);
int Query_UnlinkDevice(uint64_t userId, const vplex::vsDirectory::SessionInfo& session, uint64_t deviceId,
                       vplex::vsDirectory::UnlinkDeviceOutput* out);
int Query_SetDeviceName(uint64_t userId, const vplex::vsDirectory::SessionInfo& session,
                        const std::string& deviceName, vplex::vsDirectory::SetDeviceNameOutput* out);
int Query_UpdateDeviceInfo(uint64_t userId, const vplex::vsDirectory::SessionInfo& session,
                           const std::string& deviceName, const std::string& osVersion,
                           const std::string& protocolVersion, const std::string& modelNumber,
                           const std::string& buildInfo);
int Query_GetCloudInfo(uint64_t userId, const vplex::vsDirectory::SessionInfo& session, uint64_t deviceId,
                       const std::string& version, vplex::vsDirectory::GetCloudInfoOutput* out);
int Query_DeleteSubscriptions(uint64_t userId, uint64_t deviceId, const vplex::vsDirectory::SessionInfo& session,
                              const std::vector<uint64_t>& datasetIds,
                              vplex::vsDirectory::DeleteSubscriptionsOutput* out);

// Subscribes a device to a dataset ("Query_AddDatasetSubscription userId:%llu
// deviceId:%llx" logged with the request's device id).
int Query_AddDatasetSubscription(const vplex::vsDirectory::AddDatasetSubscriptionInput& in,
                                 vplex::vsDirectory::AddDatasetSubscriptionOutput* out);
// Creates a dataset of the user; the service's -32285 means it exists already.
int Query_AddDataSet(const vplex::vsDirectory::AddDataSetInput& in, vplex::vsDirectory::AddDataSetOutput* out);

// The directory session of a user session: its handle and vs_ticket.
vplex::vsDirectory::SessionInfo Query_SessionInfo(const ccd::UserSession& session);

// ---------------------------------------------------------------------------------------
void Query_LogCalling(const char* name);
void Query_LogReturned(const char* name, int rc);

template <typename Req, typename Resp>
int Query_CallIas(int (*fn)(VPLSoapProxy*, VPLTime_t, const Req&, Resp*), const char* name, const Req& req,
                  Resp* resp) {
    Query_LogCalling(name);
    VPLSoapProxy* proxy = Query_GetIasProxy();
    const int rc = fn(proxy, QUERY_TIMEOUT_US, req, resp);
    Query_PutIasProxy(proxy);
    if (rc != 0) Query_LogReturned(name, rc);
    return rc;
}

#endif
