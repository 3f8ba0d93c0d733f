#include "base/QXPAppLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/NSDate.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSLocale.h"

std::string QXPAppLog_Folder() {
    return NSString::stringByAppendingPathComponent(NSTemporaryDirectory(), "aplogs");
}

void QXPAppLog_Write(const char* function, int line, const std::string& message) {
    // A formatter per statement: it follows the device's time zone as it is now, and one
    // formatter belongs to one thread.
    NSDateFormatter formatter;
    formatter.setDateFormat("yyyy-MM-dd-HH:mm:ss");
    const std::string stamp = formatter.stringFromDate(NSDate::date());

    std::string text = NSString::stringWithFormat("%@ %s [Line %d]:", stamp, function ? function : "", line);
    text += message;
    text += '\n';

    const std::string folder = QXPAppLog_Folder();
    // Missing folder: made without its parents; failures show up at the open below.
    ::mkdir(folder.c_str(), 0700);
    const std::string path = folder + "/" + stamp.substr(0, 13) + ".log";

    // O_APPEND makes every write land at the end of the file as one unit, so lines
    // written by several threads (or processes) at once stay whole.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    ::close(fd);
}
