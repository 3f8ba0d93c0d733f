// The one road to the cloud's SOAP 1.1 services (identity, update, storage directory):
// the proxy record naming a service's address, the envelope around every request, the
// call that posts a request and streams the response into an XML reader while it
// arrives, and the mapping of a service's own error codes onto the daemon's numbers.
// The per-operation proxies (vplex_ias.h, vplex_nus.h) build on it.
//
// Every exchange is logged whole through the HTTP client's traffic logger, which masks
// secrets (a password shows as "<Password>*</Password>"). Log lines are trace lines of
// group VPL, sub-group VPLTRACE_SUBGRP_XML.
//
// Thread safety: VPLSoapProxy_Call_common keeps no state between calls and may run on
// several threads at once with the same proxy record, provided its host text is not
// being rewritten meanwhile. Writers and readers belong to one call.
#ifndef ZQE_VPLEX_SOAP_H
#define ZQE_VPLEX_SOAP_H

#include <cstdint>

#include "vpl_time.h"
#include "vplex_xml_reader.h"
#include "vplex_xml_writer.h"

class VPLHttp2;

// Trace sub-groups of the service proxies (group VPL).
#define VPLTRACE_SUBGRP_VSDS 12
#define VPLTRACE_SUBGRP_IAS 13
#define VPLTRACE_SUBGRP_NUS 15

// The cloud's service domain, a setting of the build: the services' namespaces are
// "urn:ias.wsapi.", "urn:nus.wsapi." and "urn:vsds.wsapi." followed by it.
#ifndef VPLSOAP_SERVICE_DOMAIN
#define VPLSOAP_SERVICE_DOMAIN "norvelcloud.com"
#endif

// The scheme flag of a proxy record.
#define VPLSOAP_SCHEME_HTTP 0
#define VPLSOAP_SCHEME_HTTPS 1

// The request buffer of every operation, and the longest request, response and action
// name (the names are formatted into buffers of this size, ending zero included).
#define VPLSOAP_REQUEST_BUFFER_SIZE 16384
#define VPLSOAP_NAME_BUFFER_SIZE 90

// Service codes from 1 up to this one map to -(30000 + code).
#define VPLSOAP_MAX_SERVICE_CODE 9999
#define VPLSOAP_SERVICE_CODE_BASE 30000

// One record per service, filled by VPLSoapProxy_Init.
typedef struct VPLSoapProxy {
    int scheme;            // VPLSOAP_SCHEME_HTTP or _HTTPS; any other value writes "error"
    const char* host;      // held by reference: the caller keeps it alive for the record's
                           // life and may rewrite it in place, under its own lock
    uint16_t port;
    const char* servicePath;  // "ias", "nus" or "vsds"; held by reference
    const char* extra1;    // two further texts, given empty by every proxy; not read
    const char* extra2;
} VPLSoapProxy;

// Fills the record (texts by reference). VPL_ERR_INVALID when `proxy` is null, else 0.
int VPLSoapProxy_Init(VPLSoapProxy* proxy, int scheme, const char* host, uint16_t port, const char* servicePath,
                      const char* extra1, const char* extra2);

// Frees nothing (the record's memory is the caller's). VPL_ERR_INVALID when `proxy` is
// null, else 0.
int VPLSoapProxy_Destroy(VPLSoapProxy* proxy);

// Writes the XML declaration and opens "S:Envelope" (with the SOAP 1.1 envelope and the
// XML Schema instance namespaces) and "S:Body".
void VPLSoap_WriteEnvelopeStart(VPLXmlWriter* writer);

// The envelope start, then opens the request element with the one attribute "xmlns" set
// to `nameSpace`. Finishing the writer closes the request element, the body and the
// envelope.
void VPLSoap_WriteRequestStart(VPLXmlWriter* writer, const char* requestElement, const char* nameSpace);

// Performs one call: POSTs the document of `writer` to
// "<scheme>://<host>:<port>/<servicePath>/services/<portName>" with the headers
// SOAPAction ("\"<soapAction>\"") and Content-Type ("text/xml; charset=utf-8"), and
// feeds the response body to `reader` while it arrives. `timeout` in microseconds, as
// VPLHttp2::SetTimeout takes it. Blocks until the exchange has ended.
// Returns 0 when the service answered 200, else:
//   VPL_ERR_INVALID            no proxy record, host, writer or reader
//   VPLEX_ERR_REQUEST_OVERFLOW the document does not fit in its writer; nothing is sent
//   VPLEX_ERR_HTTP_STATUS      the status was not 200 (a SOAP fault's body has still been
//                              fed to the reader; nobody reads it)
//   the HTTP client's result   any transport failure (vplex_http2.h), among them
//                              VPLEX_ERR_RECV_REFUSED when the reader took no more bytes
int VPLSoapProxy_Call_common(VPLSoapProxy* proxy, const char* portName, const char* soapAction,
                             VPLXmlWriter* writer, VPLXmlReader* reader, VPLTime_t timeout);

// The call's receive callback: feeds one piece to the reader given as `ctx` and returns
// what the reader took (the piece's size, or 0 once the reader has failed).
int32_t VPLSoapProxy_ReceiveCallback(VPLHttp2* http, void* ctx, const char* buf, uint32_t size);

// Maps a service's own error code: 0 and negative codes unchanged; 1 to 9999 give
// -(30000 + code); 10000 and above log "Error code (%d) not in expected range!" and give
// VPLEX_ERR_BAD_RESPONSE.
int VPLSoapUtil_InfraErrToVPLErr(int serviceCode);

#endif
