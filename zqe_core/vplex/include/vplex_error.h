// Error codes of the web-service transport (-9600 .. -9699): the HTTP client and the
// SOAP call. Platform codes (-9000 .. -9099) are in vpl_error.h, daemon codes in
// ccd_error.h. Every transport function returns 0 or one of these negative codes (or a
// platform code where the platform layer's meaning fits, e.g. VPL_ERR_TIMEOUT).
#ifndef ZQE_VPLEX_ERROR_H
#define ZQE_VPLEX_ERROR_H

#define VPLEX_ERR_UNREACHABLE      (-9601)  // the service cannot be reached: any transport
                                            // failure without a more precise code
#define VPLEX_ERR_REQUEST_OVERFLOW (-9602)  // the request document does not fit its buffer
#define VPLEX_ERR_HTTP_STATUS      (-9603)  // the HTTP status was not the one required
#define VPLEX_ERR_BAD_RESPONSE     (-9605)  // more body bytes than announced; a response that
                                            // cannot be parsed or lacks required fields
#define VPLEX_ERR_INVALID_LOGIN    (-9607)  // the identity or update service answered 908
#define VPLEX_ERR_SSL_UNTRUSTED    (-9610)  // the server certificate is not trusted
#define VPLEX_ERR_SSL_DATE         (-9611)  // the server certificate is outside its dates
#define VPLEX_ERR_TRUNCATED        (-9612)  // the response body was cut short
#define VPLEX_ERR_RECV_REFUSED     (-9613)  // the receive callback did not take every byte

#endif
