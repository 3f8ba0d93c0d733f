// NSError: a domain, a code and a user info, as the platform reports failures.
// A plain value. A default-made error is "no error" (empty domain, code 0).
#ifndef ZQE_PLATFORM_FOUNDATION_NSERROR_H
#define ZQE_PLATFORM_FOUNDATION_NSERROR_H

#include <string>

// Domains.
#define NSPOSIXErrorDomain "NSPOSIXErrorDomain"
#define NSCocoaErrorDomain "NSCocoaErrorDomain"
#define NSURLErrorDomain "NSURLErrorDomain"

// Codes of NSCocoaErrorDomain that more than one service reports.
#define NSFileWriteOutOfSpaceError 640  // the volume has no room for what was to be written

struct NSError {
    std::string domain;
    long code = 0;
    std::string localizedDescription;
    std::string failingURL;  // URL loading: the address that failed

    static NSError errorWithDomain_code(std::string domain, long code, std::string description = "") {
        return NSError{std::move(domain), code, std::move(description), {}};
    }
    // The POSIX error `err` (errno), described by strerror.
    static NSError posix(int err);
    bool isError() const { return !domain.empty(); }
    explicit operator bool() const { return isError(); }
};

#endif
