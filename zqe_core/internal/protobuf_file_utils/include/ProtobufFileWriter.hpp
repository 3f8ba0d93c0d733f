// A holder of a protobuf output stream over one file, for writers of the daemon's record
// files. The holder only opens, streams, flushes and closes; each caller writes its own
// format through the stream.
//
// Use: open, write through getOutputStream(), releaseResources() (which writes out the
// buffered bytes and syncs the file to storage) and check its result: the last bytes
// leave the stream's buffer only there, so a full disk may show only then. open may be
// called again on the same holder (it releases first, dropping that result); the
// destructor releases too, without a result to give.
// A holder belongs to one thread at a time (REQUIRES: external synchronization).
#ifndef ZQE_PROTOBUF_FILE_WRITER_HPP
#define ZQE_PROTOBUF_FILE_WRITER_HPP

#include <memory>

#include <google/protobuf/io/zero_copy_stream_impl.h>

#include "vpl_fs.h"

class ProtobufFileWriter {
public:
    ProtobufFileWriter() = default;
    ~ProtobufFileWriter();
    ProtobufFileWriter(const ProtobufFileWriter&) = delete;
    ProtobufFileWriter& operator=(const ProtobufFileWriter&) = delete;

    // Releases what the holder held, creates the missing parent directories of `path`
    // (a failure there is ignored) and opens the file write-only, created with the
    // permission `mode` when missing and truncated when present.
    // Returns 0 with the stream ready; UTIL_ERR_FOPEN (-14903) when the file cannot be
    // opened ("open(%s) returned %d" is always logged), leaving no descriptor;
    // UTIL_ERR_NO_MEM (-14901) when the stream cannot be allocated ("Alloc failed"; the
    // descriptor stays held until releaseResources).
    int open(const char* path, int mode);

    // The stream of the open file, owned by the holder and valid until the next open or
    // releaseResources; null when nothing is open.
    google::protobuf::io::ZeroCopyOutputStream* getOutputStream();

    // Writes out the stream's buffered bytes, deletes the stream, syncs the file to
    // storage and closes it. Returns 0 when all of that succeeded; UTIL_ERR_FWRITE
    // (-14908) when any byte written through the stream did not reach the file (a full
    // disk: the file is short); else the platform code of the failed sync or close. Every
    // failure is logged ("VPLFile_Sync() returned %d", "VPLFile_Close() returned %d") and
    // the holder is empty afterwards in every case. Safe on an empty holder (returns 0).
    int releaseResources();

private:
    std::unique_ptr<google::protobuf::io::FileOutputStream> outputStream_;
    VPLFile_handle_t fd_ = VPLFILE_INVALID_HANDLE;
};

#endif
