// Error codes of the daemon's own range (-14000 and below) and the mapping of cloud
// service error codes. Platform codes are in vpl_error.h, transport codes in
// vplex_error.h. Every daemon function returns 0 or one of these negative codes.
#ifndef ZQE_CCD_ERROR_H
#define ZQE_CCD_ERROR_H

// A cloud service's error code n (1..9999) is returned as -(30000 + n).
#define CCD_SERVICE_ERROR_BASE 30000
static inline int CCD_ServiceErrorToCode(int serviceCode) { return -(CCD_SERVICE_ERROR_BASE + serviceCode); }

#endif
