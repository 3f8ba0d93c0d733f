// Object-store transfers through an access record of the session-form operations.
#include "file_utils.h"
#include "log.h"
#include "vcs_internal.h"
#include "vpl_fs.h"
#include "vplex_http2.h"

int setVcsAccessInfo(const VcsAccessInfo& accessInfo, VPLHttp2& http, bool printLog) {
    vcsAddAccessHeaders(accessInfo, http);
    int rv = http.SetUri(accessInfo.accessUrl);
    if (rv != 0) {
        LOG_ERROR("SetUri:%d, %s", rv, accessInfo.accessUrl.c_str());
        // Callers get this one code whatever SetUri answered; the client's own number appears in
        // the log line alone.
        return CCD_ERROR_VCS_BAD_ACCESS_URL;
    }
    if (printLog) LOG_INFO("Url:%s", accessInfo.accessUrl.c_str());
    return 0;
}

int vcs_s3_getFileHelper(const VcsAccessInfo& accessInfo, VPLHttp2& http, VPLHttp2_ProgressCb progressCb,
                         void* progressCtx, const std::string& destPath, bool printLog) {
    // The destination is prepared before any request is made, so a local failure ends the call
    // without network traffic.
    int rv = Util_CreatePathEx(destPath.c_str(), false, true);
    if (rv != 0) {
        LOG_ERROR("Cannot create dest path:%s, %d", destPath.c_str(), rv);
        return rv;
    }
    rv = setVcsAccessInfo(accessInfo, http, printLog);
    if (rv != 0) return rv;
    rv = http.GetToFile(destPath, progressCb, progressCtx);
    if (rv != 0) {
        LOG_ERROR("HTTP Get %d, %s, %s", rv, accessInfo.accessUrl.c_str(), destPath.c_str());
        return rv;
    }
    // GetToFile returning 0 covers the transfer; whether the server agreed is told by the status,
    // so a caller must check the final result before using the file at destPath.
    rv = translateHttpStatusCode(http.GetStatusCode());
    if (rv != 0) LOG_ERROR("HTTP Get status mapped to %d, %s, %s", rv, accessInfo.accessUrl.c_str(), destPath.c_str());
    return rv;
}

int vcs_s3_putFileHelper(const VcsAccessInfo& accessInfo, VPLHttp2& http, VPLHttp2_ProgressCb progressCb,
                         void* progressCtx, const std::string& srcPath, bool printLog) {
    VPLFS_stat_t st;
    // Only the result matters; nothing in st is read. A source that cannot be examined ends here
    // with CCD_ERROR_VCS_LOCAL_FILE, before http has been touched.
    int rv = VPLFS_Stat(srcPath.c_str(), &st);
    if (rv != 0) {
        LOG_ERROR("Failed to stat %s:%d", srcPath.c_str(), rv);
        return CCD_ERROR_VCS_LOCAL_FILE;
    }
    rv = setVcsAccessInfo(accessInfo, http, printLog);
    if (rv != 0) return rv;
    std::string reply;
    // The body of the answer is received but not examined; success rests on the status mapped
    // below.
    rv = http.Put(srcPath, progressCb, progressCtx, reply);
    if (rv != 0) {
        LOG_ERROR("HTTP Put %d, %s, %s", rv, accessInfo.accessUrl.c_str(), srcPath.c_str());
        return rv;
    }
    rv = translateHttpStatusCode(http.GetStatusCode());
    if (rv != 0) LOG_ERROR("HTTP Put status mapped to %d, %s, %s", rv, accessInfo.accessUrl.c_str(), srcPath.c_str());
    return rv;
}
