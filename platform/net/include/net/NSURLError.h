// The URL loading error codes (domain NSURLErrorDomain), numbered as the platform numbers
// them, so code written for it reads the same here.
#ifndef ZQE_PLATFORM_NET_NSURLERROR_H
#define ZQE_PLATFORM_NET_NSURLERROR_H

#define NSURLErrorUnknown (-1)
#define NSURLErrorCancelled (-999)
#define NSURLErrorBadURL (-1000)
#define NSURLErrorTimedOut (-1001)
#define NSURLErrorUnsupportedURL (-1002)
#define NSURLErrorCannotFindHost (-1003)
#define NSURLErrorCannotConnectToHost (-1004)  // connection refused
#define NSURLErrorNetworkConnectionLost (-1005)
#define NSURLErrorHTTPTooManyRedirects (-1007)
#define NSURLErrorResourceUnavailable (-1008)
#define NSURLErrorNotConnectedToInternet (-1009)
#define NSURLErrorBadServerResponse (-1011)
#define NSURLErrorZeroByteResource (-1014)
#define NSURLErrorCannotDecodeContentData (-1016)
#define NSURLErrorFileDoesNotExist (-1100)
#define NSURLErrorDataLengthExceedsMaximum (-1103)
#define NSURLErrorSecureConnectionFailed (-1200)
#define NSURLErrorServerCertificateUntrusted (-1202)
#define NSURLErrorCannotWriteToFile (-3003)

#endif
