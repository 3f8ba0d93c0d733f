// The one template of every SOAP service operation, and the create and destroy of a
// service's proxy record. A service describes itself once (VPLSoapService); each of its
// operations is then one call of VPLSoap_RunOperation with its names and types.
#ifndef ZQE_VPLEX_SOAP_OPERATION_H
#define ZQE_VPLEX_SOAP_OPERATION_H

#include <google/protobuf/message.h>

#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "vpl_error.h"
#include "vplex_error.h"
#include "vplex_soap.h"
#include "vplex_trace.h"

// What is common to the operations of one service.
struct VPLSoapService {
    const char* nameSpace;        // the request element's "xmlns" and the action's prefix
    const char* portName;         // the service's SOAP port
    const char* requestFormat;    // the request element from the operation name ("%s")
    const char* responseFormat;   // the response element from the operation name
    int traceSubgroup;            // sub-group of the service's log lines (group VPL)
    // Where a response carries the service's status: the message field holding it
    // ("_inherited" or "error") and, inside it, the code and text fields.
    const char* statusField;
    const char* codeField;
    const char* textField;
    bool invalidLoginCode;  // the service code 908 means "invalid login" (VPLEX_ERR_INVALID_LOGIN)
};

// The service code that means the user's credentials were refused.
#define VPLSOAP_INVALID_LOGIN_CODE 908

// Allocates and fills a proxy record for `servicePath` over HTTPS (host by reference).
// VPL_ERR_INVALID without `out` or `host` (*out is then set to null when it exists);
// VPL_ERR_NOMEM when the record cannot be allocated; else 0 and *out owns the record.
int VPLSoap_CreateProxy(const char* host, uint16_t port, const char* servicePath, VPLSoapProxy** out);

// Runs VPLSoapProxy_Destroy and frees a record of VPLSoap_CreateProxy.
int VPLSoap_DestroyProxy(VPLSoapProxy* proxy);

// The service's status in `response`: false when the response holds no status code (or
// does not have the fields the service describes).
bool VPLSoap_ReadStatus(const VPLSoapService& service, const google::protobuf::Message& response, int* code,
                        std::string* text);

// Checks a parsed response and maps the service's status. Returns 0 when the response is
// complete and the service reported success. A non-zero service code is mapped (and
// logged under `functionName`) even when the reply lacks the fields of a success.
int VPLSoap_CheckResponse(const VPLSoapService& service, const char* operation, const char* functionName,
                          bool parseFailed, const std::string& parseError,
                          const google::protobuf::Message& response);

// One operation: writes `request` with `write` inside the envelope and the request
// element, calls the service, reads the response with a `ParseState` into a response of
// its own and checks it; on full success copies it into `*response`, which is otherwise
// left as it was. Returns 0, VPL_ERR_INVALID (no proxy or no response), VPL_ERR_NOMEM,
// or an error of VPLSoapProxy_Call_common or VPLSoap_CheckResponse.
template <class ParseState, class Request, class Response>
int VPLSoap_RunOperation(VPLSoapProxy* proxy, const VPLSoapService& service, const char* operation,
                         const char* functionName, VPLTime_t timeout, const Request& request,
                         void (*write)(VPLXmlWriter*, const Request&), Response* response) {
    Response local;
    if (proxy == nullptr || response == nullptr) return VPL_ERR_INVALID;

    int rv = 0;
    bool parseFailed = false;
    std::string parseError;
    try {
        std::vector<uint32_t> buffer(VPLSOAP_REQUEST_BUFFER_SIZE / sizeof(uint32_t));
        auto* writer = reinterpret_cast<VPLXmlWriter*>(buffer.data());
        char requestName[VPLSOAP_NAME_BUFFER_SIZE];
        char responseName[VPLSOAP_NAME_BUFFER_SIZE];
        char action[VPLSOAP_NAME_BUFFER_SIZE];
        std::snprintf(requestName, sizeof(requestName), service.requestFormat, operation);
        VPLXmlWriter_Init(writer, VPLSOAP_REQUEST_BUFFER_SIZE);
        VPLSoap_WriteRequestStart(writer, requestName, service.nameSpace);
        write(writer, request);
        std::snprintf(responseName, sizeof(responseName), service.responseFormat, operation);
        ParseState parseState(responseName, &local);
        std::snprintf(action, sizeof(action), "%s/%s", service.nameSpace, operation);
        rv = VPLSoapProxy_Call_common(proxy, service.portName, action, writer, parseState.getReader(), timeout);
        parseFailed = parseState.hasErrors();
        parseError = parseState.errorDetail();
    } catch (const std::bad_alloc&) {
        return VPL_ERR_NOMEM;
    }
    if (rv != 0) return rv;
    rv = VPLSoap_CheckResponse(service, operation, functionName, parseFailed, parseError, local);
    if (rv == 0) response->CopyFrom(local);
    return rv;
}

#endif
