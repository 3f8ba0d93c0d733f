/*
 * Translates errno values into the VPL codes by a linear search of one constant table. Zero
 * becomes VPL_OK, so a caller can pass on the result of a pthread call without testing it first.
 * Several errno values may share a code, as ENFILE and EMFILE do, so a code cannot be turned back
 * into its errno.
 */
#include "vpl_error.h"

#include <cerrno>

#include "vpl_plat.h"

namespace {

struct ErrnoCode {
    int errnum;
    int code;
};

// EWOULDBLOCK equals EAGAIN, EDEADLOCK equals EDEADLK and ENOTSUP equals EOPNOTSUPP
// here, so each appears once.
constexpr ErrnoCode kErrnoTable[] = {
    {ENOMEM, VPL_ERR_NOMEM},
    {EPERM, VPL_ERR_PERM},
    {EINTR, VPL_ERR_INTR},
    {EIO, VPL_ERR_IO},
    {EBADF, VPL_ERR_BADF},
    {EAGAIN, VPL_ERR_AGAIN},
    {EBUSY, VPL_ERR_BUSY},
    {EINPROGRESS, VPL_ERR_BUSY},
    {EINVAL, VPL_ERR_INVALID},
    {EDEADLK, VPL_ERR_DEADLK},
    {ENFILE, VPL_ERR_MAX},
    {EMFILE, VPL_ERR_MAX},
    {ECONNRESET, VPL_ERR_CONNRESET},
    {EDESTADDRREQ, VPL_ERR_DESTADDRREQ},
    {EFAULT, VPL_ERR_FAULT},
    {EISCONN, VPL_ERR_ISCONN},
    {EMSGSIZE, VPL_ERR_MSGSIZE},
    {ENOBUFS, VPL_ERR_NOBUFS},
    {ENOTCONN, VPL_ERR_NOTCONN},
    {ENOTSOCK, VPL_ERR_NOTSOCK},
    {EOPNOTSUPP, VPL_ERR_OPNOTSUPPORTED},
    {EPIPE, VPL_ERR_PIPE},
    {EADDRINUSE, VPL_ERR_ADDRINUSE},
    {EADDRNOTAVAIL, VPL_ERR_ADDRNOTAVAIL},
    {ELOOP, VPL_ERR_LOOP},
    {ENAMETOOLONG, VPL_ERR_NAMETOOLONG},
    {ENOENT, VPL_ERR_NOENT},
    {ENOTDIR, VPL_ERR_NOTDIR},
    {EROFS, VPL_ERR_ROFS},
    {ECONNABORTED, VPL_ERR_CONNABORT},
    {ENETUNREACH, VPL_ERR_UNREACH},
    {EHOSTUNREACH, VPL_ERR_UNREACH},
    {ENETDOWN, VPL_ERR_NETDOWN},
    {ENETRESET, VPL_ERR_NETRESET},
    {ECONNREFUSED, VPL_ERR_CONNREFUSED},
    {ENOSPC, VPL_ERR_NOSPC},
    {ENOTEMPTY, VPL_ERR_NOTEMPTY},
    {EEXIST, VPL_ERR_EXIST},
    {ENOSYS, VPL_ERR_NOSYS},
    {ENODEV, VPL_ERR_NODEV},
    {ETXTBSY, VPL_ERR_TXTBSY},
    {EXDEV, VPL_ERR_XDEV},
    {EACCES, VPL_ERR_ACCESS},
    {ETIMEDOUT, VPL_ERR_TIMEOUT},
};

}  // namespace

// Takes the number as an argument instead of reading errno, which suits both system calls and
// pthread functions, since the latter return their error.
extern "C" int VPLError_XlatErrno(int errnum)
{
    if (errnum == 0) {
        return VPL_OK;
    }
    for (const ErrnoCode& entry : kErrnoTable) {
        if (entry.errnum == errnum) {
            return entry.code;
        }
    }
    // An errno without a row in the table reaches the caller only as this general code; the
    // warning keeps the number.
    VPL_REPORT_WARN("Converting unknown error code %d to VPL_ERR_FAIL.", errnum);
    return VPL_ERR_FAIL;
}
