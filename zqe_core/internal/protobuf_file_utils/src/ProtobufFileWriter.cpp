#include "ProtobufFileWriter.hpp"

#include <new>

#include "ccd_error.h"
#include "file_utils.h"
#include "log.h"

ProtobufFileWriter::~ProtobufFileWriter() { releaseResources(); }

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

void ProtobufFileWriter::releaseResources() {
    // Deleting the stream writes out what it still buffers; only then is the file synced.
    outputStream_.reset();
    if (VPLFile_IsValidHandle(fd_)) {
        int rc = VPLFile_Sync(fd_);
        if (rc != 0) {
            LOG_ERROR("VPLFile_Sync() returned %d", rc);
        }
        rc = VPLFile_Close(fd_);
        if (rc != 0) {
            LOG_ERROR("VPLFile_Close() returned %d", rc);
        }
    }
    fd_ = VPLFILE_INVALID_HANDLE;
}
