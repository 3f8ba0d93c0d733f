// A holder of a protobuf input stream over one file, for readers of the daemon's record
// files (the metadata collection files, the daemon's own cache files). The holder only
// opens, streams and closes; each caller reads its own format through the stream.
//
// Use: open, read through getInputStream(), releaseResources(). open may be called
// again on the same holder (it releases first); the destructor releases too.
// A holder belongs to one thread at a time (REQUIRES: external synchronization).
#ifndef ZQE_PROTOBUF_FILE_READER_HPP
#define ZQE_PROTOBUF_FILE_READER_HPP

#include <memory>

#include <google/protobuf/io/zero_copy_stream_impl.h>

#include "vpl_fs.h"

class ProtobufFileReader {
public:
    ProtobufFileReader() = default;
    ~ProtobufFileReader();
    ProtobufFileReader(const ProtobufFileReader&) = delete;
    ProtobufFileReader& operator=(const ProtobufFileReader&) = delete;

    // Releases what the holder held, creates the missing parent directories of `path`
    // (not `path` itself; a failure there is ignored) and opens the file read-only.
    // Returns 0 with the stream ready; UTIL_ERR_FOPEN (-14903) when the file cannot be
    // opened ("open(%s) returned %d" is logged only when `logOpenFailure`), leaving no
    // descriptor; UTIL_ERR_NO_MEM (-14901) when the stream cannot be allocated ("Alloc
    // failed"; the descriptor stays held until releaseResources).
    int open(const char* path, bool logOpenFailure);

    // The stream of the open file, owned by the holder and valid until the next open or
    // releaseResources; null when nothing is open.
    google::protobuf::io::ZeroCopyInputStream* getInputStream();

    // Deletes the stream and closes the file ("close() returned %d" logged on failure).
    // Safe on an empty holder.
    void releaseResources();

private:
    std::unique_ptr<google::protobuf::io::FileInputStream> inputStream_;
    VPLFile_handle_t fd_ = VPLFILE_INVALID_HANDLE;
};

#endif
