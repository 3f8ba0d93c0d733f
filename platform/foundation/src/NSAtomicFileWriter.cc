/*
 * Replaces a file in one step: the bytes go to a randomly named temporary file in the target's
 * folder, and commit flushes it and renames it over the target. An open descriptor (fd_ >= 0)
 * means the temporary file still belongs to the writer; abandon, which the destructor also calls,
 * then closes and deletes it. Callers create a writer, write any number of times and commit once.
 */
#include "foundation/NSAtomicFileWriter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "file_writes.h"

namespace foundation_files {

// A single write may take fewer bytes than asked, or be interrupted by a signal before taking any,
// so this loops until nothing is left. *err is set only on failure, when part of the bytes may
// already be written.
bool WriteAll(int fd, const char* p, size_t n, int* err) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            *err = errno;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

}  // namespace foundation_files

NSError NSError::posix(int err) { return NSError{NSPOSIXErrorDomain, err, std::strerror(err), {}}; }

namespace {

using foundation_files::WriteAll;

constexpr char kTemporaryPrefix[] = ".tmp-";
constexpr size_t kTemporaryRandomChars = 12;
constexpr char kTemporaryAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";

void SetError(NSError* error, int err) {
    if (error) *error = NSError::posix(err);
}

// The folder of `path` with its "/" ("" for a bare name).
std::string FolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace

std::unique_ptr<NSAtomicFileWriter> NSAtomicFileWriter::writerForPath(const std::string& path, unsigned mode,
                                                                      NSError* error) {
    const std::string folder = FolderOf(path);
    thread_local std::mt19937_64 random{std::random_device{}()};
    // sizeof counts the closing NUL: 36 characters give 37, so the last valid index is 37 - 2 =
    // 35.
    std::uniform_int_distribution<size_t> pick(0, sizeof kTemporaryAlphabet - 2);
    int err = EEXIST;
    for (int attempt = 0; attempt < 16 && err == EEXIST; ++attempt) {
        // The same folder means the same file system, which rename needs. Only a name already
        // taken leads to another try, 16 at most.
        std::string temporary = folder + kTemporaryPrefix;
        for (size_t i = 0; i < kTemporaryRandomChars; ++i) temporary += kTemporaryAlphabet[pick(random)];
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 07777);
        if (fd >= 0) return std::unique_ptr<NSAtomicFileWriter>(new NSAtomicFileWriter(path, temporary, fd));
        err = errno;
    }
    SetError(error, err);
    return nullptr;
}

NSAtomicFileWriter::~NSAtomicFileWriter() { abandon(); }

void NSAtomicFileWriter::abandon() {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    ::unlink(temporary_.c_str());
}

bool NSAtomicFileWriter::write(const char* bytes, size_t size, NSError* error) {
    int err = EBADF;
    if (fd_ >= 0 && WriteAll(fd_, bytes, size, &err)) return true;
    SetError(error, err);
    return false;
}

bool NSAtomicFileWriter::commit(NSError* error) {
    if (fd_ < 0) {
        SetError(error, EBADF);
        return false;
    }
    int err = 0;
    // Flushed before the rename, so that after a crash the final name cannot stand for data that
    // never reached the disk.
    bool ok = ::fsync(fd_) == 0;
    if (!ok) err = errno;
    const int fd = fd_;
    // Cleared before the close: from here abandon does nothing, so the destructor cannot close a
    // reused descriptor number, and the failure path below must delete the temporary file itself.
    fd_ = -1;
    if (::close(fd) != 0 && ok) {
        err = errno;
        ok = false;
    }
    if (ok && ::rename(temporary_.c_str(), path_.c_str()) != 0) {
        err = errno;
        ok = false;
    }
    if (!ok) {
        ::unlink(temporary_.c_str());
        SetError(error, err);
        return false;
    }
    // The rename itself reaches the disk with the folder.
    const std::string dir = FolderOf(path_);
    int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Failure here is not reported, since the new file is already in place.
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

bool NSAtomicFileWriter::isTemporaryName(const std::string& name) {
    constexpr size_t prefix = sizeof kTemporaryPrefix - 1;
    // The prefix has 5 characters, so only names of 17 can match.
    if (name.size() != prefix + kTemporaryRandomChars || name.compare(0, prefix, kTemporaryPrefix) != 0) return false;
    return name.find_first_not_of(kTemporaryAlphabet, prefix) == std::string::npos;
}
