#include "password_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zqe_testing {

namespace {
std::string Why(const std::string& path, const char* what) { return path + ": " + what + ": " + std::strerror(errno); }
}  // namespace

bool WritePasswordFile(const std::string& path, const std::string& password, std::string* error) {
    if (password.empty()) {
        *error = path + ": no password to write";
        return false;
    }
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        *error = Why(path, "cannot remove what is there");
        return false;
    }
    // O_EXCL with O_NOFOLLOW: a link made at the path since the unlink fails the open
    // instead of sending the password where it points.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = Why(path, "cannot make it");
        return false;
    }
    // The umask only takes bits away from 0600, but a folder's default ACL may grant
    // more: the mode is set back to the owner's alone.
    bool ok = fchmod(fd, 0600) == 0;
    size_t off = 0;
    while (ok && off < password.size()) {
        const ssize_t n = write(fd, password.data() + off, password.size() - off);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) off += static_cast<size_t>(n);
    }
    if (!ok) *error = Why(path, "cannot write it");
    if (close(fd) != 0 && ok) {
        *error = Why(path, "cannot write it");
        ok = false;
    }
    if (!ok) unlink(path.c_str());
    return ok;
}

std::optional<std::string> ReadPasswordFile(const std::string& path, std::string* error, std::string* warning) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = Why(path, "cannot open the password file");
        return std::nullopt;
    }
    struct stat st {};
    // A pipe is taken too, for `--password-file <(command)` by hand.
    if (fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode))) {
        *error = path + ": not a file";
        close(fd);
        return std::nullopt;
    }
    if (warning != nullptr && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0)
        *warning = path + ": other users may read this password file (chmod 600 it)";
    // A password is a line, not a document: a file far longer is the wrong file.
    constexpr size_t kMaxBytes = 4096;
    std::string bytes;
    char buf[512];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = Why(path, "cannot read the password file");
            close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        bytes.append(buf, static_cast<size_t>(n));
        if (bytes.size() > kMaxBytes) {
            *error = path + ": too long for a password file";
            close(fd);
            return std::nullopt;
        }
    }
    close(fd);
    if (!bytes.empty() && bytes.back() == '\n') {
        bytes.pop_back();
        if (!bytes.empty() && bytes.back() == '\r') bytes.pop_back();
    }
    if (bytes.empty()) {
        *error = path + ": the password file is empty";
        return std::nullopt;
    }
    return bytes;
}

}  // namespace zqe_testing
