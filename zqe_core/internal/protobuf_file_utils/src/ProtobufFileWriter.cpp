/*
 * Opens a file for writing, lends out a protobuf stream over its descriptor, and on release takes
 * the bytes to storage in a fixed order: flush, delete the stream, sync, close. Both open and the
 * destructor go through releaseResources, so one holder never keeps two files.
 */
#include "ProtobufFileWriter.hpp"

#include <new>

#include "ccd_error.h"
#include "file_utils.h"
#include "log.h"

ProtobufFileWriter::~ProtobufFileWriter() { (void)releaseResources(); }

int ProtobufFileWriter::open(const char* path, int mode) {
    releaseResources();
    (void)Util_CreatePathEx(path, false, false);
    VPLFile_handle_t fd = VPLFile_Open(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (fd < 0) {
        fd_ = VPLFILE_INVALID_HANDLE;
        LOG_ERROR("open(%s) returned %d", path, fd);
        return UTIL_ERR_FOPEN;
    }
    fd_ = fd;
    try {
        outputStream_ = std::make_unique<google::protobuf::io::FileOutputStream>(fd_);
    } catch (const std::bad_alloc&) {
        LOG_ERROR("Alloc failed");
        return UTIL_ERR_NO_MEM;
    }
    return 0;
}

google::protobuf::io::ZeroCopyOutputStream* ProtobufFileWriter::getOutputStream() { return outputStream_.get(); }

int ProtobufFileWriter::releaseResources() {
    int result = 0;
    if (outputStream_) {
        // The stream keeps the last bytes in its buffer; a full disk shows only here.
        if (!outputStream_->Flush()) {
            LOG_ERROR("Writing out the stream failed: errno %d", outputStream_->GetErrno());
            result = UTIL_ERR_FWRITE;
        }
        // The stream does not own the descriptor, and its destructor may flush once more, so it
        // has to go while fd_ is still open.
        outputStream_.reset();
    }
    if (VPLFile_IsValidHandle(fd_)) {
        int rc = VPLFile_Sync(fd_);
        if (rc != 0) {
            LOG_ERROR("VPLFile_Sync() returned %d", rc);
            // The first failure is the one returned: after a failed flush the result stays
            // UTIL_ERR_FWRITE.
            if (result == 0) result = rc;
        }
        rc = VPLFile_Close(fd_);
        if (rc != 0) {
            LOG_ERROR("VPLFile_Close() returned %d", rc);
            if (result == 0) result = rc;
        }
    }
    fd_ = VPLFILE_INVALID_HANDLE;
    return result;
}
