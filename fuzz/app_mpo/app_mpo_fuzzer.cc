// Feeds arbitrary bytes to the multi-picture reader as a whole file's content (it reads
// files by path): an in-memory file reached through /proc/self/fd. The same bytes, as
// text, go to the download records' formats that come from outside: a server's
// Content-Range, an address turned into a stored form, a request address and a file name
// (which must stay one safe name inside its folder).
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "imageio/ImageIO.h"
#include "photos/QDDownloadConnection.h"
#include "photos/QDDownloadManager.h"
#include "photos/QXPMPOParser.h"

namespace {

// The reader's two entry points over one file. Other photo-file readers get a function
// of their own beside this one.
void readMultiPicture(const std::string& path) {
    QXPMPOParser::getMPOfromFilePath(path);
    QXPMPOParser::getFirstJPEGfromFilePath(path);
}

void readDownloadRecordFormats(const std::string& text) {
    auto range = QDDownloadConnection::parseContentRange(text);
    if ((range.start && *range.start < 0) || (range.total && *range.total < 0)) __builtin_trap();
    QDDownloadConnection::requestURLForText(text, 8080);
    auto url = NSURL::URLWithString(text);
    if (!url) return;
    const std::string stored = QDDownloadManager::modifyURL(*url);
    if (url->host() == "127.0.0.1" && (stored.empty() || stored[0] != '/')) __builtin_trap();
    const std::string name = QDDownloadManager::generateLocalFileNameForURL(*url);
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool limited = [] {
        ImageIO_SetAllocationLimitMB(16);  // a declared huge image is refused, not decoded
        return true;
    }();
    (void)limited;
    readDownloadRecordFormats(std::string(reinterpret_cast<const char*>(data), size));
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
