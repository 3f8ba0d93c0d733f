// Error codes of the tunnel transport (-14601 .. -14622). Platform codes (vpl_error.h)
// and relay-client codes pass through the transport unchanged.
#ifndef ZQE_TS2_ERROR_H
#define ZQE_TS2_ERROR_H

#define TS_ERR_NO_MEM         (-14601)  // no memory for a buffer, packet or object; unknown packet type
#define TS_ERR_SOCKET         (-14603)  // short receive, a socket failure event, a socket not made
#define TS_ERR_NO_ROUTE       (-14604)  // no route information for the destination device
#define TS_ERR_ROUTE_IN_USE   (-14606)  // the route type already has a usable end point
#define TS_ERR_INVALID        (-14607)  // invalid argument, length field or socket; limit reached
#define TS_ERR_AUTH_FAILED    (-14608)  // device login failed, or the device may not connect
#define TS_ERR_BAD_STATE_END  (-14611)  // an open or close ended in another state than awaited
#define TS_ERR_STATE_WAIT     (-14609)  // the wanted state could not be waited for
#define TS_ERR_CLOSED         (-14612)  // the tunnel was closed or aborted
#define TS_ERR_NOT_INIT       (-14613)  // the tunnel front is not initialised
#define TS_ERR_NO_HANDLE      (-14614)  // no tunnel filed under the handle
#define TS_ERR_BAD_SIGNATURE  (-14615)  // signature mismatch, failed decryption, missing protection
#define TS_ERR_BAD_PKT_TYPE   (-14616)  // ext service: wrong or unknown packet type, malformed or oversized packet
#define TS_ERR_WRONG_STATE    (-14618)  // called in the wrong state
#define TS_ERR_FAILED         (-14619)  // serialisation failed, unexpected poll result, no success reported
#define TS_ERR_TIMEOUT        (-14620)  // the socket or the peer did not answer in time
#define TS_ERR_NOT_AUTHORIZED (-14622)  // the peer device is not one of the user's devices

#endif
