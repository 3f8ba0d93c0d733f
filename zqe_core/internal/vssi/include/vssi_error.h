// Error codes of the storage-service interface (-16101 .. -16134). Replies of the storage
// proxy, of storage clusters and of peer devices carry them as the signed 16-bit status.
#ifndef ZQE_VSSI_ERROR_H
#define ZQE_VSSI_ERROR_H

#define VSSI_SUCCESS            0
#define VSSI_ERR_BAD_VERSION   (-16101)  // message header with an unknown version
#define VSSI_ERR_NO_SESSION    (-16103)  // session not registered
#define VSSI_ERR_BUSY          (-16104)  // session has connections in progress
#define VSSI_ERR_HTTP          (-16106)  // HTTP access error
#define VSSI_ERR_RANGE         (-16109)  // HTTP 416
#define VSSI_ERR_COMM          (-16110)  // connection failed, closed or lost
#define VSSI_ERR_NO_MEM        (-16111)  // out of memory
#define VSSI_ERR_PARAM         (-16112)  // bad argument or unexpected reply
#define VSSI_ERR_BAD_SIGNATURE (-16116)  // signature mismatch
#define VSSI_ERR_NOT_INIT      (-16117)  // interface not initialized (also: lock creation failed)
#define VSSI_ERR_NO_SLOTS      (-16118)  // command table could not grow
#define VSSI_ERR_ABORTED       (-16120)  // command aborted (session ended, tunnel reset)
#define VSSI_ERR_TIMEOUT       (-16125)  // timed out
#define VSSI_ERR_AGAIN         (-16128)  // try again; also the status of a challenged negotiation
#define VSSI_ERR_OPEN_FILE_OK  (-16134)  // open-file reply status treated like success

#endif
