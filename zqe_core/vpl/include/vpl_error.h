// Error codes of the platform layer (-9000 .. -9099) and the translation of operating
// system error numbers into them.
//
// Every function of the platform layer that can fail returns 0 (or a count or a handle)
// on success and one of these negative codes otherwise. The rest of the system keeps its
// own ranges: transport codes in vplex_error.h, daemon codes in ccd_error.h.
#ifndef ZQE_VPL_ERROR_H
#define ZQE_VPL_ERROR_H

#define VPL_OK                    0

#define VPL_ERR_NOMEM          (-9000)  // ENOMEM; any failed allocation in the platform layer
#define VPL_ERR_PERM           (-9001)  // EPERM; unlocking a mutex the caller does not own
#define VPL_ERR_INTR           (-9002)  // EINTR
#define VPL_ERR_IO             (-9003)  // EIO
#define VPL_ERR_BADF           (-9004)  // EBADF; invalid socket, closed directory listing
#define VPL_ERR_AGAIN          (-9005)  // EAGAIN / EWOULDBLOCK
#define VPL_ERR_BUSY           (-9006)  // EBUSY, EINPROGRESS
#define VPL_ERR_INVALID        (-9007)  // EINVAL; null pointers, bad values, dead sync objects
#define VPL_ERR_DEADLK         (-9008)  // EDEADLK; a thread joining itself
#define VPL_ERR_MAX            (-9009)  // ENFILE, EMFILE; end of a directory listing;
                                        // a semaphore already at its maximum count
#define VPL_ERR_CONNRESET      (-9010)  // ECONNRESET
#define VPL_ERR_DESTADDRREQ    (-9011)  // EDESTADDRREQ
#define VPL_ERR_FAULT          (-9012)  // EFAULT; null result of VPL_GetAppHomeDirectory
#define VPL_ERR_ISCONN         (-9013)  // EISCONN
#define VPL_ERR_MSGSIZE        (-9014)  // EMSGSIZE
#define VPL_ERR_NOBUFS         (-9015)  // ENOBUFS; semaphore whose inner parts fail to init
#define VPL_ERR_NOTCONN        (-9016)  // ENOTCONN
#define VPL_ERR_NOTSOCK        (-9017)  // ENOTSOCK
#define VPL_ERR_OPNOTSUPPORTED (-9018)  // EOPNOTSUPP
#define VPL_ERR_PIPE           (-9019)  // EPIPE
#define VPL_ERR_ADDRINUSE      (-9020)  // EADDRINUSE
#define VPL_ERR_ADDRNOTAVAIL   (-9021)  // EADDRNOTAVAIL
#define VPL_ERR_LOOP           (-9022)  // ELOOP
#define VPL_ERR_NAMETOOLONG    (-9023)  // ENAMETOOLONG
#define VPL_ERR_NOENT          (-9024)  // ENOENT; also no home directory
#define VPL_ERR_NOTDIR         (-9025)  // ENOTDIR
#define VPL_ERR_ROFS           (-9026)  // EROFS
#define VPL_ERR_EMPTY_URI      (-9028)  // an HTTP request without a URI
#define VPL_ERR_SOCKET         (-9029)  // a socket could not be created
#define VPL_ERR_CONNABORT      (-9031)  // ECONNABORTED
#define VPL_ERR_UNREACH        (-9032)  // ENETUNREACH, EHOSTUNREACH
#define VPL_ERR_NETDOWN        (-9033)  // ENETDOWN
#define VPL_ERR_NETRESET       (-9034)  // ENETRESET
#define VPL_ERR_CONNREFUSED    (-9039)  // ECONNREFUSED
#define VPL_ERR_NOSPC          (-9041)  // ENOSPC
#define VPL_ERR_NOTEMPTY       (-9042)  // ENOTEMPTY
#define VPL_ERR_EXIST          (-9043)  // EEXIST
#define VPL_ERR_NOSYS          (-9044)  // ENOSYS
#define VPL_ERR_NODEV          (-9045)  // ENODEV
#define VPL_ERR_TXTBSY         (-9046)  // ETXTBSY
#define VPL_ERR_XDEV           (-9057)  // EXDEV
#define VPL_ERR_CANCELED       (-9087)  // a transfer was cancelled
#define VPL_ERR_STOPPING       (-9088)  // the component is stopping
#define VPL_ERR_ALREADY_INIT   (-9089)  // VPL_Init called twice
#define VPL_ERR_NOT_INIT       (-9090)  // called before VPL_Init; inner part never made
#define VPL_ERR_ACCESS         (-9091)  // EACCES
#define VPL_ERR_TIMEOUT        (-9096)  // ETIMEDOUT; every time-out of the platform layer
#define VPL_ERR_EMPTY_HANDLE   (-9097)  // a detachable thread handle that holds no thread
#define VPL_ERR_FAIL           (-9099)  // any other failure, every unlisted errno

#ifdef __cplusplus
extern "C" {
#endif

// Translates an operating-system error number into a code above. 0 gives 0. An error
// number outside the table gives VPL_ERR_FAIL after a warning report (VPL_Report)
// "Converting unknown error code %d to VPL_ERR_FAIL.". Thread-safe.
int VPLError_XlatErrno(int errnum);

#ifdef __cplusplus
}
#endif

#endif
