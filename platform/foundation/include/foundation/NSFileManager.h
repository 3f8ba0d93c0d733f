// The app's sandbox folders, NSFileManager, NSFileHandle and atomic writes.
//
// Sandbox: the app's home is "<XDG_DATA_HOME or ~/.local/share>/<app folder name>", with
// "Documents" and "Library" ("Library/Caches", "Library/Preferences") in it; the
// temporary folder is "<XDG_RUNTIME_DIR>/<app folder name>/tmp", or
// "<system temp>/<app folder name>-<uid>/tmp" without a runtime folder. Without a home
// (HOME and XDG_DATA_HOME unset) the home is "<system temp>/<app folder name>-<uid>/home".
// The "<app folder name>-<uid>" folder lies in a place every account may write to, so it
// is taken only as NSPrivateFolderInSharedPlace allows. Every root can be replaced (tests
// point them into a temporary folder). Folders are made (0700) when first asked for.
//
// Errors are NSError values of the POSIX domain (code = errno), as the platform's file
// calls report them. Thread safety: every function may be called from any thread; one
// NSFileHandle belongs to one thread at a time.
#ifndef ZQE_PLATFORM_FOUNDATION_NSFILEMANAGER_H
#define ZQE_PLATFORM_FOUNDATION_NSFILEMANAGER_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/NSAtomicFileWriter.h"
#include "foundation/NSDate.h"
#include "foundation/NSError.h"

// ---------------------------------------------------------------------------------------
// Sandbox

enum NSSearchPathDirectory { NSLibraryDirectory = 5, NSDocumentDirectory = 9, NSCachesDirectory = 13 };
enum NSSearchPathDomainMask { NSUserDomainMask = 1 };

// The folder name of the app under the XDG folders. Default "tobrin.photos".
void NSSandbox_SetAppFolderName(const std::string& name);
std::string NSSandbox_AppFolderName();
// Replaces the home (Documents, Library) and the temporary root; empty restores the
// defaults. Meant for start-up and tests.
void NSSandbox_SetHomeDirectory(const std::string& path);
void NSSandbox_SetTemporaryDirectory(const std::string& path);
// A count that every change of the roots above (or of the app folder name) moves on, so
// that a caller remembering paths under them can tell its paths went stale. Reads no file.
uint64_t NSSandbox_RootsGeneration();

std::string NSHomeDirectory();
// The temporary folder, with a trailing "/" as the platform gives it.
std::string NSTemporaryDirectory();
// One element: the folder for `directory` (made when missing).
std::vector<std::string> NSSearchPathForDirectoriesInDomains(NSSearchPathDirectory directory,
                                                             NSSearchPathDomainMask domain, bool expandTilde);

// A folder of this user's own named `name` in `parent`, a folder where other accounts may
// make names too (the system's temporary folder): an existing `parent`/`name` is taken
// only when it is a folder, not a link, owned by this user and with no group or other
// permission bits. Anything else there (another account's folder, a link, a file, a
// folder open to others) is left alone, and a folder "<name>-XXXXXX" is taken instead:
// the first by name that an earlier start made (six letters or digits after the "-") and
// that passes the same checks, else a new one made with mkdtemp, so such folders do not
// pile up. The same one is given again for the rest of the process while it stays as
// made. Empty when no folder could be had.
std::string NSPrivateFolderInSharedPlace(const std::string& parent, const std::string& name);

// The last component of `name` made safe as one file name inside a folder: no "/", no
// NUL, never "", "." or ".." (those become "_"), at most 255 bytes (a longer name is cut
// where no UTF-8 sequence is split, keeping an extension of up to 32 bytes). For names
// that come from outside (cloud titles, downloads).
std::string safeFileNameComponent(const std::string& name);

// ---------------------------------------------------------------------------------------
// Files

struct NSFileAttributes {
    uint64_t fileSize = 0;
    NSDate fileModificationDate;
    bool isDirectory = false;
    bool isSymbolicLink = false;
    unsigned posixPermissions = 0;
};

struct NSFileSystemAttributes {
    uint64_t systemSize = 0;
    uint64_t systemFreeSize = 0;  // space available to this user
};

class NSFileManager {
public:
    static NSFileManager& defaultManager();

    bool fileExistsAtPath(const std::string& path) const;
    bool fileExistsAtPath_isDirectory(const std::string& path, bool* isDirectory) const;
    // Of the item itself (a symbolic link is not followed).
    std::optional<NSFileAttributes> attributesOfItemAtPath_error(const std::string& path, NSError* error) const;
    std::optional<NSFileSystemAttributes> attributesOfFileSystemForPath_error(const std::string& path,
                                                                             NSError* error) const;
    // Writes `contents` as a new file (replacing one), atomically; mode 0600.
    bool createFileAtPath_contents(const std::string& path, const std::string& contents) const;
    bool createDirectoryAtPath_withIntermediateDirectories_error(const std::string& path, bool intermediate,
                                                                 NSError* error) const;
    // Renames; across file systems copies and removes. Fails when `to` exists.
    bool moveItemAtPath_toPath_error(const std::string& from, const std::string& to, NSError* error) const;
    // Copies a file or a folder tree (links are copied as links). Fails when `to` exists.
    bool copyItemAtPath_toPath_error(const std::string& from, const std::string& to, NSError* error) const;
    // Removes a file, a link or a folder tree (never following links).
    bool removeItemAtPath_error(const std::string& path, NSError* error) const;
    // Names in a folder (no "." and ".."), sorted.
    std::optional<std::vector<std::string>> contentsOfDirectoryAtPath_error(const std::string& path,
                                                                            NSError* error) const;
    // Marks (or unmarks) an item as left out of backups (an extended attribute). False
    // where the file system keeps no extended attributes.
    bool setExcludedFromBackup(const std::string& path, bool excluded, NSError* error) const;
    bool isExcludedFromBackup(const std::string& path) const;
};

// The whole file; nullopt (and *error) when it cannot be read.
std::optional<std::string> NSData_dataWithContentsOfFile(const std::string& path, NSError* error = nullptr);
// Writes `bytes` to `path`. Atomic: through NSAtomicFileWriter. Not atomic: the file is
// opened in place (never through a link) and truncated.
bool NSData_writeToFile_atomically(const std::string& bytes, const std::string& path, bool atomically,
                                   NSError* error = nullptr);

// A file opened for reading or writing. Write failures are reported (the platform
// raises); the descriptor closes with the object.
class NSFileHandle {
public:
    static std::unique_ptr<NSFileHandle> fileHandleForWritingAtPath(const std::string& path);  // file must exist
    static std::unique_ptr<NSFileHandle> fileHandleForReadingAtPath(const std::string& path);
    static std::unique_ptr<NSFileHandle> fileHandleForUpdatingAtPath(const std::string& path);
    ~NSFileHandle();
    NSFileHandle(const NSFileHandle&) = delete;
    NSFileHandle& operator=(const NSFileHandle&) = delete;

    uint64_t seekToEndOfFile();
    bool seekToFileOffset(uint64_t offset);
    uint64_t offsetInFile() const;
    // Writes all of `bytes`; false (and *error) when the system refused part of it.
    bool writeData(const std::string& bytes, NSError* error = nullptr);
    std::string readDataOfLength(size_t length);
    std::string readDataToEndOfFile();
    bool truncateFileAtOffset(uint64_t offset);
    bool synchronizeFile();
    void closeFile();
    int fileDescriptor() const { return fd_; }

private:
    explicit NSFileHandle(int fd) : fd_(fd) {}
    int fd_;
};

#endif
