/*
 * Offers the system update operation of a second SOAP service through the shared SOAP layer: a
 * proxy is created, used for VPLNus_GetSystemUpdate and then destroyed.
 */
#include "vplex_nus.h"

#include "vplex_nus_service_types_xml.h"
#include "vplex_soap_operation.h"

namespace {

// Positional values in the member order of VPLSoapService; the patterns turn GetSystemUpdate into
// GetSystemUpdate and GetSystemUpdateResponse.
const VPLSoapService kNus = {
    VPLNUS_NAMESPACE, VPLNUS_PORT_NAME, "%s", "%sResponse", VPLTRACE_SUBGRP_NUS,
    "_inherited",     "ErrorCode",      "ErrorMessage", true,
};

}  // namespace

using namespace vplex::nus;

int VPLNus_CreateProxy(const char* host, uint16_t port, VPLSoapProxy** proxy) {
    return VPLSoap_CreateProxy(host, port, VPLNUS_SERVICE_PATH, proxy);
}

int VPLNus_DestroyProxy(VPLSoapProxy* proxy) { return VPLSoap_DestroyProxy(proxy); }

int VPLNus_GetSystemUpdate(VPLSoapProxy* proxy, VPLTime_t timeout, const GetSystemUpdateRequestType& request,
                           GetSystemUpdateResponseType* response) {
    return VPLSoap_RunOperation<ParseStateGetSystemUpdateResponseType>(
        proxy, kNus, "GetSystemUpdate", __func__, timeout, request, writeGetSystemUpdateRequestType, response);
}
