/*
 * Offers the operations of one SOAP service as typed calls. A caller obtains a proxy from
 * VPLIas_CreateProxy, passes it to the operations and gives it up through VPLIas_DestroyProxy.
 * Each operation is one VPLSoap_RunOperation call that joins the service description kIas, the
 * operation's name, the writer for its request type and the parse state for its response type. The
 * result code goes back to the caller unchanged.
 */
#include "vplex_ias.h"

#include "vplex_ias_service_types_xml.h"
#include "vplex_soap_operation.h"

namespace {

// The values are positional and must follow the member order of VPLSoapService. Filled with Login,
// the two patterns give Login and LoginResponse. The name _inherited is also the one by which the
// XML binding recognises a header field.
const VPLSoapService kIas = {
    VPLIAS_NAMESPACE, VPLIAS_PORT_NAME, "%s", "%sResponse", VPLTRACE_SUBGRP_IAS,
    "_inherited",     "ErrorCode",      "ErrorMessage", true,
};

}  // namespace

using namespace vplex::ias;

int VPLIas_CreateProxy(const char* host, uint16_t port, VPLSoapProxy** proxy) {
    return VPLSoap_CreateProxy(host, port, VPLIAS_SERVICE_PATH, proxy);
}

int VPLIas_DestroyProxy(VPLSoapProxy* proxy) { return VPLSoap_DestroyProxy(proxy); }

int VPLIas_GetSessionKey(VPLSoapProxy* proxy, VPLTime_t timeout, const GetSessionKeyRequestType& request,
                         GetSessionKeyResponseType* response) {
    // The parse state, the operation name and the writer must all belong to the same operation;
    // the name is a plain string, so the compiler cannot notice a wrong one. __func__ passes on
    // the name of this wrapper.
    return VPLSoap_RunOperation<ParseStateGetSessionKeyResponseType>(
        proxy, kIas, "GetSessionKey", __func__, timeout, request, writeGetSessionKeyRequestType, response);
}

int VPLIas_Login(VPLSoapProxy* proxy, VPLTime_t timeout, const LoginRequestType& request,
                 LoginResponseType* response) {
    return VPLSoap_RunOperation<ParseStateLoginResponseType>(proxy, kIas, "Login", __func__, timeout, request,
                                                             writeLoginRequestType, response);
}

int VPLIas_Logout(VPLSoapProxy* proxy, VPLTime_t timeout, const LogoutRequestType& request,
                  LogoutResponseType* response) {
    return VPLSoap_RunOperation<ParseStateLogoutResponseType>(proxy, kIas, "Logout", __func__, timeout, request,
                                                              writeLogoutRequestType, response);
}

int VPLIas_RegisterVirtualDevice(VPLSoapProxy* proxy, VPLTime_t timeout,
                                 const RegisterVirtualDeviceRequestType& request,
                                 RegisterVirtualDeviceResponseType* response) {
    return VPLSoap_RunOperation<ParseStateRegisterVirtualDeviceResponseType>(
        proxy, kIas, "RegisterVirtualDevice", __func__, timeout, request, writeRegisterVirtualDeviceRequestType,
        response);
}

int VPLIas_RenewVirtualDeviceCredentials(VPLSoapProxy* proxy, VPLTime_t timeout,
                                         const RenewVirtualDeviceCredentialsRequestType& request,
                                         RenewVirtualDeviceCredentialsResponseType* response) {
    return VPLSoap_RunOperation<ParseStateRenewVirtualDeviceCredentialsResponseType>(
        proxy, kIas, "RenewVirtualDeviceCredentials", __func__, timeout, request,
        writeRenewVirtualDeviceCredentialsRequestType, response);
}

int VPLIas_GetServerKey(VPLSoapProxy* proxy, VPLTime_t timeout, const GetServerKeyRequestType& request,
                        GetServerKeyResponseType* response) {
    return VPLSoap_RunOperation<ParseStateGetServerKeyResponseType>(
        proxy, kIas, "GetServerKey", __func__, timeout, request, writeGetServerKeyRequestType, response);
}
