#include "vplex_soap_operation.h"

#include <google/protobuf/descriptor.h>

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

const FieldDescriptor* Field(const Message& message, const char* name, FieldDescriptor::CppType type) {
    const FieldDescriptor* field = message.GetDescriptor()->FindFieldByName(name);
    return (field != nullptr && !field->is_repeated() && field->cpp_type() == type) ? field : nullptr;
}

}  // namespace

int VPLSoap_CreateProxy(const char* host, uint16_t port, const char* servicePath, VPLSoapProxy** out) {
    if (out == nullptr) return VPL_ERR_INVALID;
    *out = nullptr;
    if (host == nullptr) return VPL_ERR_INVALID;
    // The handle is a plain C pointer that the caller keeps until VPLSoap_DestroyProxy.
    auto* proxy = new (std::nothrow) VPLSoapProxy{};
    if (proxy == nullptr) return VPL_ERR_NOMEM;
    int rv = VPLSoapProxy_Init(proxy, VPLSOAP_SCHEME_HTTPS, host, port, servicePath, "", "");
    if (rv != 0) {
        delete proxy;
        return rv;
    }
    *out = proxy;
    return 0;
}

int VPLSoap_DestroyProxy(VPLSoapProxy* proxy) {
    int rv = VPLSoapProxy_Destroy(proxy);
    delete proxy;
    return rv;
}

bool VPLSoap_ReadStatus(const VPLSoapService& service, const Message& response, int* code, std::string* text) {
    const FieldDescriptor* statusField = Field(response, service.statusField, FieldDescriptor::CPPTYPE_MESSAGE);
    if (statusField == nullptr) return false;
    const Message& status = response.GetReflection()->GetMessage(response, statusField);
    const FieldDescriptor* codeField = Field(status, service.codeField, FieldDescriptor::CPPTYPE_INT32);
    const FieldDescriptor* textField = Field(status, service.textField, FieldDescriptor::CPPTYPE_STRING);
    if (codeField == nullptr || textField == nullptr || !status.GetReflection()->HasField(status, codeField))
        return false;
    *code = status.GetReflection()->GetInt32(status, codeField);
    *text = status.GetReflection()->GetString(status, textField);
    return true;
}

int VPLSoap_CheckResponse(const VPLSoapService& service, const char* operation, const char* functionName,
                          bool parseFailed, const std::string& parseError, const Message& response) {
    const int sub = service.traceSubgroup;
    if (parseFailed) {
        VPLTRACE_LOG_WARN(VPLTRACE_GRP_VPL, sub, "Error in %s response: %s", operation, parseError.c_str());
        return VPLEX_ERR_BAD_RESPONSE;
    }
    // A service that refuses a request answers with its error code but without the fields
    // of a successful reply, so a reported error is taken before the completeness test:
    // "invalid login" must not turn into "bad response".
    int code = 0;
    std::string text;
    bool hasStatus = VPLSoap_ReadStatus(service, response, &code, &text);
    if (hasStatus && code != 0) {
        VPLTrace_Trace(VPLTRACE_LEVEL_ERROR, __FILE__, __LINE__, functionName, true, VPLTRACE_GRP_VPL, sub,
                       "error %d: %s", code, text.c_str());
        if (service.invalidLoginCode && code == VPLSOAP_INVALID_LOGIN_CODE) return VPLEX_ERR_INVALID_LOGIN;
        return VPLSoapUtil_InfraErrToVPLErr(code);
    }
    if (!response.IsInitialized()) {
        VPLTRACE_LOG_WARN(VPLTRACE_GRP_VPL, sub, "Incomplete %s response: %s", operation,
                          response.InitializationErrorString().c_str());
        return VPLEX_ERR_BAD_RESPONSE;
    }
    // Complete, so the status code is present (it is a required field of every reply).
    return hasStatus ? 0 : VPLEX_ERR_BAD_RESPONSE;
}
