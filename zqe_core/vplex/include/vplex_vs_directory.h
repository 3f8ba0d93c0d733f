// Proxies of the cloud's storage directory service: one function per operation that the
// daemon sends, input message in, output message out, integer result.
//
// Each operation writes the "<Operation>Input" element (namespace VPLVSDIRECTORY_NAMESPACE)
// with the operation's request writer inside the SOAP envelope, in a request buffer of
// VPLSOAP_REQUEST_BUFFER_SIZE bytes; posts it to
// "https://<host>:<port>/vsds/services/VirtualStorageDirectoryServicesSOAP" with the
// action "urn:vsds.wsapi.<domain>/<Operation>"; reads the "<Operation>Output" element
// into an output of its own; checks it and, on full success only, copies it into
// `output`. Results:
//   0                          success; `output` holds the answer (its `error` has
//                              errorCode 0)
//   VPL_ERR_INVALID            no proxy handle or no output message (nothing is sent)
//   VPL_ERR_NOMEM              no memory for the request
//   VPLEX_ERR_REQUEST_OVERFLOW the request does not fit its buffer ("Unexpected
//                              overflow!"); nothing is sent
//   VPLEX_ERR_HTTP_STATUS      the HTTP status was not 200
//   VPLEX_ERR_BAD_RESPONSE     the answer could not be read into its message ("Error in
//                              %s response: %s"), lacks a required field ("Incomplete %s
//                              response: %s", with the path of each missing field), or
//                              carries an errorCode of 10000 or more
//   -(30000 + code)            the service answered errorCode 1 to 9999 ("error %d: %s" is
//                              logged with errorDetail); 908 has no meaning of its own here
//   a negative errorCode       returned unchanged
//   any other result of VPLSoapProxy_Call_common (transport failures)
// After any failure `output` is left exactly as it was, UpdateDeviceInfo included.
// `timeout` is in microseconds (the daemon passes 30 s for most calls). Log lines are
// trace lines of group VPL, sub-group VPLTRACE_SUBGRP_VSDS.
//
// Thread safety: operations keep no state; several may run at once on one handle,
// provided its host text is not being rewritten meanwhile. Each blocks its caller for the
// whole exchange.
#ifndef ZQE_VPLEX_VS_DIRECTORY_H
#define ZQE_VPLEX_VS_DIRECTORY_H

#include <cstdint>

#include "vpl_time.h"
#include "vplex_soap.h"
#include "vplex_vs_directory_service_types.pb.h"

#define VPLVSDIRECTORY_SERVICE_PATH "vsds"
#define VPLVSDIRECTORY_PORT_NAME "VirtualStorageDirectoryServicesSOAP"
#define VPLVSDIRECTORY_NAMESPACE "urn:vsds.wsapi." VPLSOAP_SERVICE_DOMAIN

// Allocates the service's proxy record for `host` (held by reference: the caller keeps the
// text alive until VPLVsDirectory_DestroyProxy and may rewrite it in place, under its own
// lock, to move the proxy) and `port`, over HTTPS. 0 and *proxy set; VPL_ERR_INVALID
// without `proxy` or without `host` (*proxy, when given, is then null); VPL_ERR_NOMEM.
int VPLVsDirectory_CreateProxy(const char* host, uint16_t port, VPLSoapProxy** proxy);
// Frees a record of VPLVsDirectory_CreateProxy. VPL_ERR_INVALID for a null handle, else 0.
int VPLVsDirectory_DestroyProxy(VPLSoapProxy* proxy);

int VPLVsDirectory_AddDataSet(VPLSoapProxy* proxy, VPLTime_t timeout, const vplex::vsDirectory::AddDataSetInput& input,
                              vplex::vsDirectory::AddDataSetOutput* output);
int VPLVsDirectory_AddDatasetSubscription(VPLSoapProxy* proxy, VPLTime_t timeout,
                                          const vplex::vsDirectory::AddDatasetSubscriptionInput& input,
                                          vplex::vsDirectory::AddDatasetSubscriptionOutput* output);
int VPLVsDirectory_DeleteSubscriptions(VPLSoapProxy* proxy, VPLTime_t timeout,
                                       const vplex::vsDirectory::DeleteSubscriptionsInput& input,
                                       vplex::vsDirectory::DeleteSubscriptionsOutput* output);
int VPLVsDirectory_GetCloudInfo(VPLSoapProxy* proxy, VPLTime_t timeout,
                                const vplex::vsDirectory::GetCloudInfoInput& input,
                                vplex::vsDirectory::GetCloudInfoOutput* output);
int VPLVsDirectory_LinkDevice(VPLSoapProxy* proxy, VPLTime_t timeout, const vplex::vsDirectory::LinkDeviceInput& input,
                              vplex::vsDirectory::LinkDeviceOutput* output);
int VPLVsDirectory_UnlinkDevice(VPLSoapProxy* proxy, VPLTime_t timeout,
                                const vplex::vsDirectory::UnlinkDeviceInput& input,
                                vplex::vsDirectory::UnlinkDeviceOutput* output);
int VPLVsDirectory_SetDeviceName(VPLSoapProxy* proxy, VPLTime_t timeout,
                                 const vplex::vsDirectory::SetDeviceNameInput& input,
                                 vplex::vsDirectory::SetDeviceNameOutput* output);
int VPLVsDirectory_UpdateDeviceInfo(VPLSoapProxy* proxy, VPLTime_t timeout,
                                    const vplex::vsDirectory::UpdateDeviceInfoInput& input,
                                    vplex::vsDirectory::UpdateDeviceInfoOutput* output);
int VPLVsDirectory_GetUserStorageAddress(VPLSoapProxy* proxy, VPLTime_t timeout,
                                         const vplex::vsDirectory::GetUserStorageAddressInput& input,
                                         vplex::vsDirectory::GetUserStorageAddressOutput* output);

#endif
