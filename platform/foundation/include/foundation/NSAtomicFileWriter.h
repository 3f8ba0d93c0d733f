// NSAtomicFileWriter: the one way a file is replaced whole, for the foundation classes and
// for the stand-ins below them (the keychain, which the daemon links), so it needs nothing
// but the system: no ICU, no queues.
#ifndef ZQE_PLATFORM_FOUNDATION_NSATOMICFILEWRITER_H
#define ZQE_PLATFORM_FOUNDATION_NSATOMICFILEWRITER_H

#include <cstddef>
#include <memory>
#include <string>

#include "foundation/NSError.h"

// The one way a file is replaced whole: the bytes go to a temporary file of the writer's
// own in the target's folder, ".tmp-" and 12 random letters or digits whatever the
// target is called (so a target name of 255 bytes has one too), opened exclusively and
// never through a link; commit() syncs it, renames it over the target and syncs the
// folder, so a reader or a crash sees the old file or the new one, whole. A writer
// destroyed without a commit removes its temporary file. One thread uses a writer.
class NSAtomicFileWriter {
public:
    // The writer for `path`, its temporary file open (`mode` as for open(2)); none (and
    // *error) when the temporary file cannot be made.
    static std::unique_ptr<NSAtomicFileWriter> writerForPath(const std::string& path, unsigned mode = 0600,
                                                             NSError* error = nullptr);
    ~NSAtomicFileWriter();
    NSAtomicFileWriter(const NSAtomicFileWriter&) = delete;
    NSAtomicFileWriter& operator=(const NSAtomicFileWriter&) = delete;

    // Appends all of `bytes`; false (and *error) when the system refused part of it.
    bool write(const char* bytes, size_t size, NSError* error = nullptr);
    bool write(const std::string& bytes, NSError* error = nullptr) { return write(bytes.data(), bytes.size(), error); }
    // Makes the written bytes the target file; false (and *error, the temporary file
    // removed) when that failed. Nothing more may be written after it.
    bool commit(NSError* error = nullptr);
    const std::string& temporaryPath() const { return temporary_; }
    // Whether a file name is of the form of this writer's temporary files: one a process
    // killed before its commit left behind, which nothing names.
    static bool isTemporaryName(const std::string& name);

private:
    NSAtomicFileWriter(std::string path, std::string temporary, int fd)
        : path_(std::move(path)), temporary_(std::move(temporary)), fd_(fd) {}
    void abandon();
    std::string path_;
    std::string temporary_;
    int fd_;
};

#endif  // ZQE_PLATFORM_FOUNDATION_NSATOMICFILEWRITER_H
