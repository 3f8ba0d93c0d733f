// Proxies of the identity and authentication service: one function per operation,
// request message in, response message out, integer result.
//
// Each operation writes the request inside the SOAP envelope, posts it to
// "https://<host>:<port>/ias/services/IdentityAuthenticationSOAP" with the action
// "urn:ias.wsapi.<domain>/<Operation>", reads the "<Operation>Response" element into a
// response of its own, checks it and, on full success only, copies it into `response`.
// Results:
//   0                       success; `response` holds the reply
//   VPL_ERR_INVALID         no proxy handle or no response message (nothing is sent)
//   VPL_ERR_NOMEM           no memory for the request
//   VPLEX_ERR_BAD_RESPONSE  the reply could not be read into its message ("Error in %s
//                           response: %s"), lacks required fields ("Incomplete %s response:
//                           %s"), or carries a service code of 10000 or more
//   VPLEX_ERR_INVALID_LOGIN the service answered code 908
//   -(30000 + code)         the service answered code 1 to 9999 ("error %d: %s" is logged)
//   a negative service code returned unchanged; any result of VPLSoapProxy_Call_common
// After any failure `response` is left as it was. `timeout` is in microseconds (the daemon
// passes 30 s for most calls).
//
// Thread safety: operations keep no state; several may run at once on one handle. Each
// blocks its caller for the whole exchange.
#ifndef ZQE_VPLEX_IAS_H
#define ZQE_VPLEX_IAS_H

#include <cstdint>

#include "vpl_time.h"
#include "vplex_ias_service_types.pb.h"
#include "vplex_soap.h"

#define VPLIAS_SERVICE_PATH "ias"
#define VPLIAS_PORT_NAME "IdentityAuthenticationSOAP"
#define VPLIAS_NAMESPACE "urn:ias.wsapi." VPLSOAP_SERVICE_DOMAIN

// Allocates the service's proxy record for `host` (held by reference: the caller keeps the
// text alive until VPLIas_DestroyProxy and may rewrite it in place, under its own lock, to
// move the proxy) and `port`, over HTTPS. 0 and *proxy set; VPL_ERR_INVALID without
// `proxy` or without `host` (*proxy, when given, is then null); VPL_ERR_NOMEM.
int VPLIas_CreateProxy(const char* host, uint16_t port, VPLSoapProxy** proxy);
// Frees the record. VPL_ERR_INVALID for a null handle, else 0.
int VPLIas_DestroyProxy(VPLSoapProxy* proxy);

int VPLIas_GetSessionKey(VPLSoapProxy* proxy, VPLTime_t timeout, const vplex::ias::GetSessionKeyRequestType& request,
                         vplex::ias::GetSessionKeyResponseType* response);
int VPLIas_Login(VPLSoapProxy* proxy, VPLTime_t timeout, const vplex::ias::LoginRequestType& request,
                 vplex::ias::LoginResponseType* response);
int VPLIas_Logout(VPLSoapProxy* proxy, VPLTime_t timeout, const vplex::ias::LogoutRequestType& request,
                  vplex::ias::LogoutResponseType* response);
int VPLIas_RegisterVirtualDevice(VPLSoapProxy* proxy, VPLTime_t timeout,
                                 const vplex::ias::RegisterVirtualDeviceRequestType& request,
                                 vplex::ias::RegisterVirtualDeviceResponseType* response);
int VPLIas_RenewVirtualDeviceCredentials(VPLSoapProxy* proxy, VPLTime_t timeout,
                                         const vplex::ias::RenewVirtualDeviceCredentialsRequestType& request,
                                         vplex::ias::RenewVirtualDeviceCredentialsResponseType* response);
int VPLIas_GetServerKey(VPLSoapProxy* proxy, VPLTime_t timeout, const vplex::ias::GetServerKeyRequestType& request,
                        vplex::ias::GetServerKeyResponseType* response);

#endif
