// Proxy of the software-update service: GetSystemUpdate, posted to
// "https://<host>:<port>/nus/services/NetUpdateSOAP" with the action
// "urn:nus.wsapi.<domain>/GetSystemUpdate", the reply read from the
// "GetSystemUpdateResponse" element. Results, the response's fate and thread safety are
// those of the identity proxies (vplex_ias.h); code 908 gives VPLEX_ERR_INVALID_LOGIN.
#ifndef ZQE_VPLEX_NUS_H
#define ZQE_VPLEX_NUS_H

#include <cstdint>

#include "vpl_time.h"
#include "vplex_nus_service_types.pb.h"
#include "vplex_soap.h"

#define VPLNUS_SERVICE_PATH "nus"
#define VPLNUS_PORT_NAME "NetUpdateSOAP"
#define VPLNUS_NAMESPACE "urn:nus.wsapi." VPLSOAP_SERVICE_DOMAIN

// As VPLIas_CreateProxy and VPLIas_DestroyProxy, for the update service.
int VPLNus_CreateProxy(const char* host, uint16_t port, VPLSoapProxy** proxy);
int VPLNus_DestroyProxy(VPLSoapProxy* proxy);

int VPLNus_GetSystemUpdate(VPLSoapProxy* proxy, VPLTime_t timeout,
                           const vplex::nus::GetSystemUpdateRequestType& request,
                           vplex::nus::GetSystemUpdateResponseType* response);

#endif
