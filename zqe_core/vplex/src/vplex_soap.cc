// The SOAP call: envelope, one HTTP POST per call with the response streamed into the
// caller's XML reader, and the service error mapping.
#include "vplex_soap.h"

#include <string>

#include "vpl_error.h"
#include "vpl_time.h"
#include "vplex_error.h"
#include "vplex_http2.h"
#include "vplex_trace.h"

// Builds the XML of a SOAP request, posts it and turns failures into error values. A caller fills
// a proxy with VPLSoapProxy_Init, opens the request with VPLSoap_WriteRequestStart, adds its own
// fields and hands writer and reader to VPLSoapProxy_Call_common. The reply reaches the reader
// through VPLSoapProxy_ReceiveCallback while the POST runs. A status code inside the reply is
// mapped separately, by VPLSoapUtil_InfraErrToVPLErr, once the reply is parsed.
#define SOAP_LOG_ERR(...) VPLTRACE_LOG_ERR(VPLTRACE_GRP_VPL, VPLTRACE_SUBGRP_XML, __VA_ARGS__)
#define SOAP_LOG_WARN(...) VPLTRACE_LOG_WARN(VPLTRACE_GRP_VPL, VPLTRACE_SUBGRP_XML, __VA_ARGS__)
#define SOAP_LOG_INFO(...) VPLTRACE_LOG_INFO(VPLTRACE_GRP_VPL, VPLTRACE_SUBGRP_XML, __VA_ARGS__)

namespace {

constexpr const char* kXmlDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
constexpr const char* kSoapEnvelopeNamespace = "http://schemas.xmlsoap.org/soap/envelope/";
constexpr const char* kSchemaInstanceNamespace = "http://www.w3.org/2001/XMLSchema-instance";
constexpr const char* kContentType = "text/xml; charset=utf-8";
constexpr int kHttpOk = 200;
constexpr VPLTime_t kMicrosPerMilli = 1000;

const char* SchemeText(int scheme) {
    switch (scheme) {
    case VPLSOAP_SCHEME_HTTP: return "http";
    case VPLSOAP_SCHEME_HTTPS: return "https";
    default: return "error";
    }
}

}  // namespace

// Stores the string pointers without copying the text, so host, servicePath and the extras must
// outlive the proxy.
int VPLSoapProxy_Init(VPLSoapProxy* proxy, int scheme, const char* host, uint16_t port, const char* servicePath,
                      const char* extra1, const char* extra2) {
    if (proxy == nullptr) return VPL_ERR_INVALID;
    proxy->scheme = scheme;
    proxy->host = host;
    proxy->port = port;
    proxy->servicePath = servicePath;
    proxy->extra1 = extra1;
    proxy->extra2 = extra2;
    return 0;
}

// Frees nothing: the record stays with its owner, and VPLSoap_DestroyProxy deletes it after this
// call.
int VPLSoapProxy_Destroy(VPLSoapProxy* proxy) { return proxy == nullptr ? VPL_ERR_INVALID : 0; }

void VPLSoap_WriteEnvelopeStart(VPLXmlWriter* writer) {
    VPLXmlWriter_InsertRaw(writer, kXmlDeclaration);
    // The number after the tag name counts the attribute pairs that follow, so it must change with
    // them. Both elements stay open for the request to be written inside.
    VPLXmlWriter_OpenTag(writer, "S:Envelope", 2, "xmlns:S", kSoapEnvelopeNamespace, "xmlns:xsi",
                         kSchemaInstanceNamespace);
    VPLXmlWriter_OpenTag(writer, "S:Body", 0);
}

void VPLSoap_WriteRequestStart(VPLXmlWriter* writer, const char* requestElement, const char* nameSpace) {
    VPLSoap_WriteEnvelopeStart(writer);
    VPLXmlWriter_OpenTag(writer, requestElement, 1, "xmlns", nameSpace);
}

int32_t VPLSoapProxy_ReceiveCallback(VPLHttp2* /*http*/, void* ctx, const char* buf, uint32_t size) {
    return static_cast<int32_t>(VPLXmlReader_CurlWriteCallback(buf, size, 1, ctx));
}

int VPLSoapProxy_Call_common(VPLSoapProxy* proxy, const char* portName, const char* soapAction,
                             VPLXmlWriter* writer, VPLXmlReader* reader, VPLTime_t timeout) {
    if (proxy == nullptr || proxy->host == nullptr || writer == nullptr || reader == nullptr)
        return VPL_ERR_INVALID;
    const char* path = proxy->servicePath != nullptr ? proxy->servicePath : "";
    const char* port = portName != nullptr ? portName : "";
    const char* action = soapAction != nullptr ? soapAction : "";
    std::string url = std::string(SchemeText(proxy->scheme)) + "://" + proxy->host + ":" +
                      std::to_string(proxy->port) + "/" + path + "/services/" + port;
    std::string actionHeader = std::string("\"") + action + "\"";

    VPLHttp2 http;
    http.SetUri(url);
    http.SetTimeout(timeout);
    http.SetDebug(true);
    http.AddRequestHeader("SOAPAction", actionHeader);
    http.AddRequestHeader("Content-Type", kContentType);

    uint32_t length = 0;
    const char* document = VPLXmlWriter_GetString(writer, &length);
    // A null document means that the request did not fit the writer's buffer; the call ends before
    // anything is sent.
    if (document == nullptr) {
        SOAP_LOG_WARN("Unexpected overflow!");
        return VPLEX_ERR_REQUEST_OVERFLOW;
    }

    VPLTime_t start = VPLTime_GetMonotonicTime();
    // The body is one byte shorter than length: a length of 501 posts 500 bytes.
    int rv = http.PostWithReceiveCallback(std::string(document, length - 1), VPLSoapProxy_ReceiveCallback, reader,
                                          nullptr, nullptr);
    if (rv < 0) {
        SOAP_LOG_WARN("VPLHttp_Request returned %d", rv);
    } else if (http.GetStatusCode() != kHttpOk) {
        SOAP_LOG_WARN("HTTP result: %d", http.GetStatusCode());
        rv = VPLEX_ERR_HTTP_STATUS;
    }
    VPLTime_t elapsed = VPLTime_GetMonotonicTime() - start;
    SOAP_LOG_INFO("SOAP timing: %s %s: %llums", path, action,
                  static_cast<unsigned long long>(elapsed / kMicrosPerMilli));
    return rv;
}

// Zero and negative codes pass unchanged. A code from 1 to the maximum is added to the base and
// negated, so 908 gives -(base + 908); a larger one becomes VPLEX_ERR_BAD_RESPONSE.
int VPLSoapUtil_InfraErrToVPLErr(int serviceCode) {
    if (serviceCode <= 0) return serviceCode;
    if (serviceCode <= VPLSOAP_MAX_SERVICE_CODE) return -(VPLSOAP_SERVICE_CODE_BASE + serviceCode);
    SOAP_LOG_ERR("Error code (%d) not in expected range!", serviceCode);
    return VPLEX_ERR_BAD_RESPONSE;
}
