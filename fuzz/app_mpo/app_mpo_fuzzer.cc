// Feeds arbitrary bytes to the multi-picture reader as a whole file's content (it reads
// files by path): an in-memory file reached through /proc/self/fd.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "imageio/ImageIO.h"
#include "photos/QXPMPOParser.h"

namespace {

// The reader's two entry points over one file. Other photo-file readers get a function
// of their own beside this one.
void readMultiPicture(const std::string& path) {
    QXPMPOParser::getMPOfromFilePath(path);
    QXPMPOParser::getFirstJPEGfromFilePath(path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool limited = [] {
        ImageIO_SetAllocationLimitMB(16);  // a declared huge image is refused, not decoded
        return true;
    }();
    (void)limited;
    const int fd = ::memfd_create("app_mpo", 0);
    if (fd < 0) return 0;
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    if (done == size) readMultiPicture("/proc/self/fd/" + std::to_string(fd));
    ::close(fd);
    return 0;
}
