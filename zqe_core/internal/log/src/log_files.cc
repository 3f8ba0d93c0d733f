// The log's files: rolling to a new log file, purging old ones, special logs and the
// creation of their folders.
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "log.h"
#include "log_internal.h"
#include "vpl_error.h"
#include "vpl_fs.h"

namespace zqe_log {

namespace {

// Opens, switches and deletes the files that log lines go to, working on the shared LogState. A
// printing thread asks rollDue whether a new file is needed; if so, it takes the write side and
// calls rollLogFile, which closes the old file, opens the next and ends with purge.
// LOGStartSpecialLog adds extra files to s.specials, which receive the same lines until they are
// full or stopped. Changing files needs the write side, because printing threads use s.fd and
// s.specials under the read side.
constexpr int kDirMode = 0755;
constexpr int kFileMode = 0600;
constexpr const char* kRollFunction = "log_redirect";
constexpr const char* kSpecialFunction = "LOGStartSpecialLog";

// REQUIRES: s.root not empty, or the folder would land directly under "/". Root "/d/logs" and name
// "app" give "/d/logs/app".
std::string logFolder(const LogState& s) { return s.root + "/" + s.name; }

// The microseconds keep names apart when two rolls fall in one second. At 09:05:03 and 42 us the
// name ends in "_090503_000042.log".
std::string logFilePath(const LogState& s, const VPLTime_CalendarTime_t& t) {
    char tail[64];
    snprintf(tail, sizeof tail, ".%d%02d%02d_%02d%02d%02d_%06d.log", t.year, t.month, t.day, t.hour, t.min, t.sec,
             t.usec);
    return logFolder(s) + "/" + s.name + tail;
}

// Deletes at most one old file of the log folder when it holds more files than the
// count limit or more bytes than the byte limit. Files changed in the same second as the
// new file are never deleted; a file from the future (changed later than the new file)
// goes first.
void purge(LogState& s) {
    const std::string folder = logFolder(s);
    emit(LOG_LEVEL_ALWAYS, __FILE__, __LINE__, kRollFunction, "Purging old logs \"%s\"", folder.c_str());
    VPLFS_stat_t current;
    // The open file's own change time is the reference for old and new, so purge must run after
    // the new file is open.
    if (s.fd < 0 || VPLFS_FStat(s.fd, &current) != VPL_OK) return;
    const time_t newest = current.ctime;

    VPLFS_dir__t dir;
    if (VPLFS_Opendir(folder.c_str(), &dir) != VPL_OK) return;
    uint64_t totalSize = 0;
    uint64_t count = 0;
    bool haveCandidate = false;
    bool future = false;
    std::string candidate;
    time_t candidateTime = 0;
    VPLFS_dirent_t entry;
    while (VPLFS_Readdir(&dir, &entry) == VPL_OK) {
        if (entry.type != VPLFS_TYPE_FILE || strncmp(entry.filename, s.name.c_str(), s.name.size()) != 0) continue;
        const std::string path = folder + "/" + entry.filename;
        VPLFS_stat_t st;
        if (VPLFS_Stat(path.c_str(), &st) != VPL_OK) continue;
        totalSize += st.size;
        ++count;
        // Such a file still counts towards both totals above; it just cannot become the candidate.
        if (st.ctime == newest) continue;
        bool take = false;
        if (!haveCandidate) {
            take = true;
        } else if (!future && st.ctime <= newest) {
            // Among past files the oldest wins: with times 50, 30, 40 and newest 100, 50 is taken
            // first, 30 replaces it and 40 does not.
            take = st.ctime < candidateTime;
        } else if (!future) {
            emit(LOG_LEVEL_ALWAYS, __FILE__, __LINE__, kRollFunction, "Future log detected \"%s\"", path.c_str());
            future = true;
            take = true;
        } else if (st.ctime > newest && st.ctime < candidateTime) {
            emit(LOG_LEVEL_ALWAYS, __FILE__, __LINE__, kRollFunction, "Future log detected\"%s\"", path.c_str());
            take = true;
        }
        if (take) {
            haveCandidate = true;
            candidate = path;
            candidateTime = st.ctime;
        }
    }
    (void)VPLFS_Closedir(&dir);

    // Exactly maxFiles files may stay. A maxTotalSize of 0 turns off the byte limit, not the count
    // limit.
    if (haveCandidate && (count > s.maxFiles || (s.maxTotalSize != 0 && totalSize > s.maxTotalSize))) {
        (void)VPLFile_Delete(candidate.c_str());
        emit(LOG_LEVEL_ALWAYS, __FILE__, __LINE__, kRollFunction, "Delete \"%s\"", candidate.c_str());
    }
}

void closeSpecial(SpecialLogFile& special) {
    if (special.fd >= 0) (void)VPLFile_Close(special.fd);
    special.fd = -1;
}

}  // namespace

// REQUIRES: the write side held, since writeLine walks this vector under the read side.
void closeSpecialLogs(LogState& s) {
    for (std::unique_ptr<SpecialLogFile>& special : s.specials) closeSpecial(*special);
    s.specials.clear();
}

void closeLogFiles(LogState& s) {
    closeSpecialLogs(s);
    if (s.fd >= 0) (void)VPLFile_Close(s.fd);
    s.fd = -1;
    s.fileBytes.store(0, std::memory_order_relaxed);
}

// `today` is the day of the month. s.day starts at -1, so the first line rolls. rollIfDue asks
// twice: with the running byte count under the read side, then with the real file size under the
// write side.
bool rollDue(const LogState& s, int today, uint64_t size) {
    return s.day != today || (s.maxTotalSize != 0 && size >= LOG_FILE_ROLL_SIZE);
}

void rollLogFile(LogState& s) {
    VPLTime_CalendarTime_t t;
    now(&t);
    // Set before the old file is closed, so that its last line can name its successor.
    s.path = logFilePath(s, t);
    if (LOGCreateDirs(s.path.c_str()) != VPL_OK) {
        fprintf(stderr, "\nERROR: Failed to create dir \"%s\"\n", s.path.c_str());
    }
    if (s.fd >= 0) {
        emit(LOG_LEVEL_ALWAYS, __FILE__, __LINE__, kRollFunction,
             "Time to switch to new log file (%s); closing this log.", s.path.c_str());
        (void)VPLFile_Close(s.fd);
        s.fd = -1;
    }
    // O_APPEND is essential: writeLine passes offset 0 with every write and relies on the file
    // appending.
    const int fd = VPLFile_Open(s.path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW, kFileMode);
    // Recorded also after a failed open, which is then not tried again before tomorrow.
    s.day = t.day;
    // s.fd is -1 here, so the report below reaches standard output and the special logs only.
    if (fd < 0) {
        fprintf(stderr, "\nERROR: Failed to open log file \"%s\"\n", s.path.c_str());
        emit(LOG_LEVEL_ERROR, __FILE__, __LINE__, kRollFunction, "Failed to open log file \"%s\"", s.path.c_str());
        return;
    }
    s.fd = fd;
    VPLFS_stat_t opened;
    // Stored before the next emit, whose bytes are added to this count.
    s.fileBytes.store(VPLFS_FStat(fd, &opened) == VPL_OK ? opened.size : 0, std::memory_order_relaxed);
    emit(LOG_LEVEL_ALWAYS, __FILE__, __LINE__, kRollFunction, "Now writing to log file \"%s\"", s.path.c_str());
    purge(s);
}

}  // namespace zqe_log

using zqe_log::LogState;
using zqe_log::SpecialLogFile;

extern "C" {

// The size is checked before a write, so the last line may overrun: with maxSize 1000 and 990
// bytes present, a 50-byte line still goes in, and the next one marks the file full.
void LOGStartSpecialLog(const char* fileName, uint32_t maxSize) {
    LogState& s = zqe_log::state();
    if (fileName == nullptr || !s.initialised.load(std::memory_order_acquire)) return;
    zqe_log::WriteLockHold hold(s);
    // Without a log root the log writes no files at all.
    if (s.root.empty()) return;
    const std::string path = zqe_log::logFolder(s) + "/special_logs/" + fileName;

    // Full files are only marked by writeLine, which cannot change the vector under the read side;
    // they are removed here. An open log of the same path is closed too, before the file is
    // truncated below.
    std::erase_if(s.specials, [&path](std::unique_ptr<SpecialLogFile>& special) {
        if (!special->full.load(std::memory_order_relaxed) && special->path != path) return false;
        zqe_log::closeSpecial(*special);
        return true;
    });

    if (LOGCreateDirs(path.c_str()) != VPL_OK) fprintf(stderr, "\nERROR: Failed to create dir \"%s\"\n", fileName);
    const int fd = VPLFile_Open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW, zqe_log::kFileMode);
    if (fd < 0) {
        fprintf(stderr, "\nERROR: Failed to open special log file \"%s\"\n", path.c_str());
        zqe_log::emit(LOG_LEVEL_ERROR, __FILE__, __LINE__, zqe_log::kSpecialFunction,
                      "Failed to open special log file \"%s\": %d", path.c_str(), fd);
        return;
    }
    // Written before the new file joins s.specials, so this line does not appear in it.
    zqe_log::emit(LOG_LEVEL_ALWAYS, __FILE__, __LINE__, zqe_log::kSpecialFunction,
                  "Now start writing to special log file \"%s\"", path.c_str());
    // If an allocation throws, the vector has not taken the entry, and the handler closes fd.
    try {
        auto special = std::make_unique<SpecialLogFile>();
        special->maxSize = maxSize;
        special->fd = fd;
        special->path = path;
        s.specials.push_back(std::move(special));
    } catch (const std::bad_alloc&) {
        zqe_log::emit(LOG_LEVEL_ERROR, __FILE__, __LINE__, zqe_log::kSpecialFunction, "Failed to allocate memory");
        (void)VPLFile_Close(fd);
    }
}

void LOGStopSpecialLogs(void) {
    LogState& s = zqe_log::state();
    if (!s.initialised.load(std::memory_order_acquire)) return;
    zqe_log::WriteLockHold hold(s);
    zqe_log::closeSpecialLogs(s);
}

// Text after the last '/' is taken as a file name and not created: "/a//b/f.log" creates "/a",
// then "/a//b". Folders made before a failure stay.
int LOGCreateDirs(const char* path) {
    if (path == nullptr) return VPL_ERR_INVALID;
    try {
        const std::string work(path);
        const size_t last = work.rfind('/');
        if (last == std::string::npos) return VPL_OK;
        for (size_t i = 1; i <= last; ++i) {
            // Each folder ends at a '/'; empty components ("//") name no new folder.
            if (work[i] != '/' || work[i - 1] == '/') continue;
            const int rc = VPLDir_Create(work.substr(0, i).c_str(), zqe_log::kDirMode);
            if (rc != VPL_OK && rc != VPL_ERR_EXIST) return rc;
        }
    } catch (const std::bad_alloc&) {
        return LOG_ERR_CREATE_DIRS_NO_MEMORY;
    }
    return VPL_OK;
}

}  // extern "C"
