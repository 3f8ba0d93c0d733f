// The write loop the file classes share (NSAtomicFileWriter, NSFileManager): internal to
// platform/foundation.
#ifndef ZQE_PLATFORM_FOUNDATION_FILE_WRITES_H
#define ZQE_PLATFORM_FOUNDATION_FILE_WRITES_H

#include <cstddef>

namespace foundation_files {

// Writes all `n` bytes at `p` to `fd`, again after EINTR; false with *err (errno) when the
// system refused part of them.
bool WriteAll(int fd, const char* p, size_t n, int* err);

}  // namespace foundation_files

#endif
