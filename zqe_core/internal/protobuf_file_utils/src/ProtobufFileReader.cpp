#include "ProtobufFileReader.hpp"

#include <new>

#include "ccd_error.h"
#include "file_utils.h"
#include "log.h"

ProtobufFileReader::~ProtobufFileReader() { releaseResources(); }

int ProtobufFileReader::open(const char* path, bool logOpenFailure) {
    releaseResources();
    // The parent folders are made so that a caller reading before the first write finds
    // the same layout a writer would; a failure shows up as the open failure below.
    (void)Util_CreatePathEx(path, false, false);
    VPLFile_handle_t fd = VPLFile_Open(path, O_RDONLY, 0);
    if (fd < 0) {
        fd_ = VPLFILE_INVALID_HANDLE;
        if (logOpenFailure) {
            LOG_ERROR("open(%s) returned %d", path, fd);
        }
        return UTIL_ERR_FOPEN;
    }
    fd_ = fd;
    try {
        inputStream_ = std::make_unique<google::protobuf::io::FileInputStream>(fd_);
    } catch (const std::bad_alloc&) {
        LOG_ERROR("Alloc failed");
        return UTIL_ERR_NO_MEM;
    }
    return 0;
}

google::protobuf::io::ZeroCopyInputStream* ProtobufFileReader::getInputStream() { return inputStream_.get(); }

void ProtobufFileReader::releaseResources() {
    inputStream_.reset();
    if (VPLFile_IsValidHandle(fd_)) {
        int rc = VPLFile_Close(fd_);
        if (rc != 0) {
            LOG_ERROR("close() returned %d", rc);
        }
    }
    fd_ = VPLFILE_INVALID_HANDLE;
}
