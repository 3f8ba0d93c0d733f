/*
 * Carries out one queued request against the storage service and decides whether it is finished or
 * must be tried again. The handler picks an upload, rename or delete by the ticket's type, and
 * each path returns a code that the handler sorts into a final result or a reset. Successful
 * uploads and renames write the server's new ids back into the ticket. During an upload the ticket
 * also exposes its HTTP client and progress counters, which are guarded by the ticket's mutex.
 */
#include "doc_request_executor.hpp"

#include <memory>
#include <vector>

#include "ccd_error.h"
#include "doc_errors.hpp"
#include "doc_replies.hpp"
#include "doc_services.hpp"
#include "log.h"
#include "vcs.h"
#include "vcs_daemon.h"
#include "vpl_error.h"
#include "vpl_fs.h"

namespace {

constexpr VPLTime_t kPutTimeout = 30ULL * 1000 * 1000;

// Both codes count as the server's final answer: the upload drops the job on them and the handler
// finishes the ticket instead of resetting it.
bool refused(int rv) { return rv == CCD_ERROR_VCS_REFUSED || rv == CCD_ERROR_VCS_HTTP_STATUS; }

void takeReply(DocTarnwellTicket& t, const std::string& reply) {
    // The ticket's own fields are passed by reference, so a value missing from the reply can leave
    // the old one in place.
    DocReply_TakeRevisions(reply, t.compid, t.baserev, t.hasBaserev, t.mtime);
}

int renameDocument(DocTarnwellTicket& t) {
    LOG_INFO("origName ===============> %s", t.docname.c_str());
    LOG_INFO("newName  ===============> %s", t.newname.c_str());
    uint64_t deviceId = 0;
    Doc_Services().getDeviceId(deviceId);
    std::string request;
    int rv = DocRequest_RenameUserRequest(t.docname, t.newname, deviceId, t.compid, t.hasBaserev, t.baserev, request);
    if (rv != 0) return rv;
    LOG_INFO("userReq ===============> %s", request.c_str());
    std::string reply;
    int status = 0;
    rv = VCSmoveFile(t.uid, "", "", request, reply, status);
    if (rv == 0) takeReply(t, reply);
    return rv;
}

int deleteDocument(DocTarnwellTicket& t) {
    const std::string request = DocRequest_DeleteUserRequest(t.docname, t.compid, t.hasBaserev, t.baserev);
    LOG_INFO("userReq ===============> %s", request.c_str());
    std::string reply;
    int status = 0;
    return VCSdeleteFile(t.uid, "", "", request, reply, status);
}

// A file that cannot be read counts as 0 bytes; this feeds only the preview's progress total, so
// it does not stop the upload.
uint64_t fileSize(const std::string& path) {
    VPLFS_stat_t st;
    return VPLFS_Stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.size) : 0;
}

}  // namespace

// Builds the target path and query of a move. Before encoding, the old path "12/a.txt" and new
// name "\docs\b.txt" with component 5 and revision 3 give
// "12/docs/b.txt?moveFrom=12/a.txt&compId=5&revision=3". The new name must start with a slash,
// which is stripped, and must not end with one.
int DocRequest_RenameUserRequest(const std::string& compPath, const std::string& newName, uint64_t deviceId,
                                 uint64_t compId, bool hasRevision, uint64_t revision, std::string& out) {
    std::string name = newName;
    for (char& c : name) {
        if (c == '\\') c = '/';
    }
    if (!name.empty() && name.back() == '/') {
        LOG_ERROR("bad path");
        return CCD_ERROR_PARAMETER;
    }
    if (name.empty() || name[0] != '/') {
        LOG_ERROR("bad path: %s", name.c_str());
        return CCD_ERROR_PARAMETER;
    }
    // The first component of the old path is kept, so a rename stays in the same top folder. This
    // device's id is used only when the old path has no slash.
    const size_t slash = compPath.find('/');
    const std::string folder = slash == std::string::npos ? std::to_string(deviceId) : compPath.substr(0, slash);
    out = VCS_encodeComponentPath(folder) + "/" + VCS_encodeComponentPath(name.substr(1)) +
          "?moveFrom=" + VCS_encodeQueryValue(compPath);
    if (compId != 0) out += "&compId=" + std::to_string(compId);
    if (hasRevision) out += "&revision=" + std::to_string(revision);
    return 0;
}

std::string DocRequest_DeleteUserRequest(const std::string& compPath, uint64_t compId, bool hasRevision,
                                         uint64_t revision) {
    std::string out = VCS_encodeComponentPath(compPath);
    // The separator turns into "&" once compId is written, so a revision without a component id
    // still follows "?".
    const char* sep = "?";
    if (compId != 0) {
        out += sep + std::string("compId=") + std::to_string(compId);
        sep = "&";
    }
    if (hasRevision) out += sep + std::string("revision=") + std::to_string(revision);
    return out;
}

// Called during the transfer with the ticket as context. A negative total is stored as 0, since
// the cast would otherwise turn it into a huge unsigned number.
void s3_put_progress_callback(VPLHttp2* /*http*/, void* ctx, int64_t total, uint64_t sofar) {
    auto* t = static_cast<DocTarnwellTicket*>(ctx);
    std::lock_guard<std::mutex> lock(t->mutex);
    t->active = true;
    t->contentTotal = total < 0 ? 0 : static_cast<uint64_t>(total);
    t->contentSent = sofar;
}

// The order is fixed: find the dataset, get an access URL, send the content, commit it, then send
// the preview. The DOC_PUT_DROP codes mark failures that a retry would not cure; other codes are
// returned unchanged for the handler to judge.
int S3_putFile(DocTarnwellTicket* ticket) {
    DocTarnwellTicket& t = *ticket;
    vplex::vsDirectory::DatasetDetail dataset;
    int rv = VCS_findDatasetByName(t.uid, VCS_CLOUD_DOC_DATASET_NAME, dataset);
    if (rv != 0) {
        LOG_ERROR("Failed to find \"Cloud Doc\" dataset: %d", rv);
        return rv;
    }
    VcsAccessInfo access;
    std::vector<std::string> names, values;
    rv = VCSgetAccessInfo(t.uid, dataset.datasetid(), "", "", "PUT", "", t.conttype, access.accessUrl, names, values,
                          access.locationName);
    if (rv != 0) {
        LOG_ERROR("VCSgetAccessInfo Failed, %d", rv);
        if (refused(rv)) {
            LOG_ERROR("VCSgetAccessInfo dropping job(%s):%d", t.docname.c_str(), rv);
            return DOC_PUT_DROP_ACCESS;
        }
        return rv;
    }
    for (size_t i = 0; i < names.size() && i < values.size(); ++i) access.header.push_back({names[i], values[i]});
    VPLFS_stat_t st;
    rv = VPLFS_Stat(t.fpath.c_str(), &st);
    // A missing content copy will not come back by waiting, so the job is dropped rather than
    // reset.
    if (rv != 0) {
        LOG_ERROR("Failed to stat(%s):%d, dropping job", t.fpath.c_str(), rv);
        return DOC_PUT_DROP_LOCAL_FILE;
    }

    auto http = std::make_unique<VPLHttp2>();
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        // The client is published under the mutex so that another thread can reach the running
        // transfer. It is cleared under the same mutex before it is destroyed, or that thread
        // could use a dangling pointer.
        t.http = http.get();
        t.contentTotal = static_cast<uint64_t>(st.size);
        t.previewTotal = t.tpath.empty() ? 0 : fileSize(t.tpath);
    }
    http->SetTimeout(kPutTimeout);
    // The mutex must not be held here, because the progress callback locks it and std::mutex is
    // not recursive.
    rv = vcs_s3_putFileHelper(access, *http, s3_put_progress_callback, ticket, t.fpath, false);
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        t.http = nullptr;
    }
    http.reset();
    if (rv != 0) {
        LOG_ERROR("VPLHttp_Request failed!, %d", rv);
        return rv;
    }

    std::string reply;
    rv = VCSpostUpload("vcs", t.docname, t.mtime, t.uid, t.did, t.hasBaserev, t.baserev, t.compid, reply,
                       access.accessUrl, static_cast<uint64_t>(st.size));
    if (rv != 0) {
        if (refused(rv)) {
            LOG_ERROR("VCSpostUpload dropping job(%s):%d", t.docname.c_str(), rv);
            return DOC_PUT_DROP_COMMIT;
        }
        LOG_ERROR("VCSpostUpload failed!, %d", rv);
        return rv;
    }
    // Done before the preview step, so the ticket holds the committed ids even if the preview then
    // fails.
    takeReply(t, reply);
    if (!t.tpath.empty()) {
        rv = VCSuploadPreview(t.uid, t.did, t.docname, t.tpath, reply);
        if (rv != 0) {
            if (refused(rv)) {
                LOG_ERROR("VCSuploadPreview dropping job(%s):%d", t.docname.c_str(), rv);
                return DOC_PUT_DROP_COMMIT;
            }
            LOG_ERROR("VCSuploadPreview failed!, %d", rv);
            return rv;
        }
        std::lock_guard<std::mutex> lock(t.mutex);
        // The preview has no progress callback, so its sent count jumps from its earlier value to
        // the total once the upload succeeds.
        t.previewSent = t.previewTotal;
    }
    return 0;
}

int VcsCloudDoc_HandleTicket(DocTarnwellTicket* ticket) {
    DocTarnwellTicket& t = *ticket;
    uint64_t deviceId = 0;
    Doc_Services().getDeviceId(deviceId);
    LOG_INFO("Ticket uid ======>%llu", (unsigned long long)t.uid);
    LOG_INFO("Ticket did ======>%llu", (unsigned long long)t.did);
    LOG_INFO("Ticket dloc ======>%s", t.dloc.c_str());
    LOG_INFO("Ticket srcPath ======>%s", t.fpath.c_str());
    LOG_INFO("Ticket device_id ======>%llu", (unsigned long long)deviceId);

    int rv;
    // A request that no later attempt can carry out is finished with an error rather
    // than retried for ever at the head of the queue.
    bool hopeless = false;
    switch (t.type) {
    case DOC_TARNWELL_TYPE_UPLOAD:
        LOG_INFO("Ticket operation ======> is upload");
        rv = S3_putFile(ticket);
        // All three drop codes become one refusal, which the sorting below treats as final.
        if (rv == DOC_PUT_DROP_ACCESS || rv == DOC_PUT_DROP_LOCAL_FILE || rv == DOC_PUT_DROP_COMMIT)
            rv = CCD_ERROR_VCS_REFUSED;
        break;
    case DOC_TARNWELL_TYPE_RENAME:
        rv = renameDocument(t);
        // A new name that the request builder rejects would be rejected again on each retry.
        hopeless = rv == CCD_ERROR_PARAMETER;
        break;
    case DOC_TARNWELL_TYPE_DELETE:
        rv = deleteDocument(t);
        break;
    default:
        LOG_ERROR("Ticket operation ======> is NOT upload/rename/delete");
        rv = CCD_ERROR_PARAMETER;
        hopeless = true;
        break;
    }

    bool finished = true;
    if (rv == 0) {
        t.result = 0;
    } else if (hopeless) {
        t.result = CCD_ERROR_PARAMETER;
    } else if (refused(rv)) {
        // An HTTP status failure is reported under the refusal code too, so the two cannot be told
        // apart in the result.
        t.result = CCD_ERROR_VCS_REFUSED;
    } else if (rv == VPL_ERR_CANCELED) {
        LOG_INFO("VPL_ERR_CANCELED!");
        // A cancelled transfer is final; resetting it would bring back a request that was meant to
        // stop.
        t.result = VSSI_ERR_ABORTED;
    } else if (rv == CCD_ERROR_VCS_TRANSIENT) {
        LOG_INFO("Retry right away for transient server error");
        t.result = CCD_ERROR_VCS_TRANSIENT;
        finished = false;
    } else {
        LOG_INFO("Retry later for network error");
        // Transient server errors and everything else not matched above both lead to a reset and
        // differ only in the result code.
        t.result = VSSI_ERR_AGAIN;
        finished = false;
    }
    // The result must be set before this point. Either call hands the ticket back to the queue, so
    // it must not be touched afterwards.
    if (finished) {
        t.queue->completeTicket(ticket);
    } else {
        t.queue->resetTicket(ticket);
    }
    return 0;
}
