/*
 * Keeps a SQLite table of media files in step with a folder tree. A sync opens the database when
 * needed, lists the tree and compares each file's size, time and inode with its row, so only new
 * or altered files have their headers read for date, dimensions or duration. Rows are keyed by a
 * uuid that stays with a file through edits and renames. The writes sit between one BEGIN and
 * COMMIT, and the caller's list is then read back from the table, not built from the walk.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <random>

#include "internal.h"
#include "log.h"

namespace {

std::string upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), ::toupper);
    return s;
}

// A dot inside a folder name does not count: "/a.b/c" has its last dot before its last slash and
// gives an empty string. Upper case is what AssetTypeIsVideo compares with.
std::string extOf(const std::string& path) {
    size_t slash = path.rfind('/');
    size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
    return upper(path.substr(dot + 1));
}

std::string newUUID() {
    std::random_device rd;
    uint8_t b[16];
    for (auto& x : b) x = static_cast<uint8_t>(rd());
    // Version 4 layout: the high half of byte 6 becomes 4 and the top two bits of byte 8 become
    // 10, so A7 turns into 47 and FF into BF.
    b[6] = (b[6] & 0x0f) | 0x40;
    b[8] = (b[8] & 0x3f) | 0x80;
    char out[37];
    std::snprintf(out, sizeof out, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1], b[2],
                  b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return out;
}

// One number of an Exif date at `p`, after any blanks (cameras pad unknown parts with
// them): unsigned digits that fit an int. False for a sign, no digit or too many.
bool exifDateField(const char*& p, const char* end, int& out) {
    while (p < end && std::isspace(static_cast<unsigned char>(*p))) ++p;
    // std::from_chars would accept a minus sign for an int, so the first character has to be a
    // digit before it is called.
    if (p == end || *p < '0' || *p > '9') return false;
    const auto [next, ec] = std::from_chars(p, end, out);
    if (ec != std::errc()) return false;
    p = next;
    return true;
}

// "YYYY:MM:DD HH:MM:SS" as local time, seconds since 1970. The text is the file's, so no
// number in it is trusted to be small or unsigned.
std::optional<double> exifDate(const std::string& text) {
    std::tm tm{};
    const char* p = text.data();
    const char* end = p + text.size();
    int* fields[] = {&tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec};
    const char separators[] = {':', ':', ' ', ':', ':'};
    for (size_t i = 0; i < std::size(fields); ++i) {
        if (i > 0) {
            // A blank separator stands for any white space, a colon for itself.
            if (separators[i - 1] == ' ') {
                // The blank is only checked here, not consumed; exifDateField skips it together
                // with any padding.
                if (p == end || !std::isspace(static_cast<unsigned char>(*p))) return std::nullopt;
            } else if (p == end || *p++ != separators[i - 1]) {
                return std::nullopt;
            }
        }
        if (!exifDateField(p, end, *fields[i])) return std::nullopt;
    }
    if (tm.tm_year < 1900) return std::nullopt;
    // tm counts years from 1900 and months from 0, so 2013:02:01 becomes 113, 1, 1. A negative
    // tm_isdst leaves it to mktime to work out whether summer time applied.
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    tm.tm_isdst = -1;
    std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1)) return std::nullopt;
    return static_cast<double>(t);
}

// Uses lstat, so a symbolic link is neither followed nor listed, and cannot lead the walk out of
// the tree or round in a loop. Folders that cannot be opened add nothing. The names come in
// readdir's order, which sync has to sort.
void walk(const std::string& dir, int depth, std::vector<std::string>& out) {
    if (depth > 32) return;
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;  // hidden entries, "." and ".."
        std::string path = dir + "/" + e->d_name;
        struct stat st{};
        if (lstat(path.c_str(), &st) != 0) continue;
        // A photo gives an optional holding false, which still tests as true here; only an
        // extension with no type is left out.
        if (S_ISDIR(st.st_mode)) walk(path, depth + 1, out);
        else if (S_ISREG(st.st_mode) && AssetTypeIsVideo(extOf(path))) out.push_back(path);
    }
    closedir(d);
}

// Owns one prepared statement. A failed prepare leaves s null, which operator bool reports and
// sqlite3_finalize accepts.
struct Stmt {
    sqlite3_stmt* s = nullptr;
    Stmt(sqlite3* db, const char* sql) {
        if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) s = nullptr;
    }
    ~Stmt() { sqlite3_finalize(s); }
    explicit operator bool() const { return s != nullptr; }
    std::string text(int i) {
        const unsigned char* t = sqlite3_column_text(s, i);
        return t ? reinterpret_cast<const char*>(t) : "";
    }
};

// The indexes are positions in kColumns, so the two must change together; 3 and 4, mtime and
// inode, serve only sync's comparison. The extension is not stored but taken from the path again.
ALAssetRecord recordOf(Stmt& q) {
    ALAssetRecord r;
    r.uuid = q.text(0);
    r.path = q.text(1);
    r.ext = extOf(r.path);
    r.video = sqlite3_column_int(q.s, 5) != 0;
    r.size = static_cast<uint64_t>(sqlite3_column_int64(q.s, 2));
    r.date = sqlite3_column_double(q.s, 6);
    r.width = sqlite3_column_int(q.s, 7);
    r.height = sqlite3_column_int(q.s, 8);
    r.exifOrientation = sqlite3_column_int(q.s, 9);
    r.duration = sqlite3_column_double(q.s, 10);
    return r;
}

constexpr const char* kColumns = "uuid, path, size, mtime, inode, video, date, width, height, orientation, duration";

}  // namespace

// Three answers: false for a photo, true for a video, none for anything else. The comparison is
// exact, so the extension has to come in as extOf returns it.
std::optional<bool> AssetTypeIsVideo(const std::string& ext) {
    static const char* photos[] = {"JPG", "JPEG", "PNG", "GIF", "TIF", "TIFF", "WEBP", "MPO"};
    static const char* videos[] = {"MOV", "MP4", "M4V"};
    for (const char* p : photos)
        if (ext == p) return false;
    for (const char* v : videos)
        if (ext == v) return true;
    return std::nullopt;
}

double AssetVideoDuration(const std::string& path) {
    // The movie header ("mvhd") inside "moov": version, flags, times, timescale, duration.
    std::ifstream in(path, std::ios::binary);
    auto be = [](const unsigned char* p, int n) {
        uint64_t v = 0;
        for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
        return v;
    };
    // Boxes lie end to end, each starting with its size and type. All but moov and mvhd are
    // stepped over by size; moov is entered by moving past its header only, and end then marks
    // where it stops.
    uint64_t pos = 0, end = UINT64_MAX;
    for (int boxes = 0; boxes < 4096 && in; ++boxes) {
        unsigned char h[16];
        in.seekg(static_cast<std::streamoff>(pos));
        if (!in.read(reinterpret_cast<char*>(h), 8)) return 0;
        uint64_t size = be(h, 4);
        uint64_t header = 8;
        // A 32-bit size of 1 means that the real size follows the type as 64 bits, making the
        // header 16 bytes.
        if (size == 1) {
            if (!in.read(reinterpret_cast<char*>(h + 8), 8)) return 0;
            size = be(h + 8, 8);
            header = 16;
        }
        // A size below the header's own length, 0 included, ends the search, as does a box
        // reaching past the end of moov.
        if (size < header || pos + size > end) return 0;
        if (std::memcmp(h + 4, "moov", 4) == 0) {
            end = pos + size;
            pos += header;
            continue;
        }
        if (std::memcmp(h + 4, "mvhd", 4) == 0) {
            unsigned char m[32];
            in.seekg(static_cast<std::streamoff>(pos + header));
            if (!in.read(reinterpret_cast<char*>(m), 32)) return 0;
            // Version 0 has 4-byte times, putting the timescale at 12 and the duration at 16;
            // version 1 has 8-byte times and an 8-byte duration, at 20 and 24, which ends exactly
            // at byte 32. A timescale of 600 with duration 1200 gives 2 seconds.
            bool v1 = m[0] == 1;
            uint64_t scale = v1 ? be(m + 20, 4) : be(m + 12, 4);
            uint64_t duration = v1 ? be(m + 24, 8) : be(m + 16, 4);
            return scale ? static_cast<double>(duration) / static_cast<double>(scale) : 0;
        }
        pos += size;
    }
    return 0;
}

AssetIndex::AssetIndex(std::string path) : path_(std::move(path)) {}
AssetIndex::~AssetIndex() { sqlite3_close(db_); }

bool AssetIndex::open() {
    if (db_) return true;
    // sqlite3_open usually hands back a handle even when it fails, so it is closed here; setting
    // db_ to null lets the next call try again.
    if (sqlite3_open(path_.c_str(), &db_) != SQLITE_OK) {
        sqlite3_close(db_);
        db_ = nullptr;
        return false;
    }
    sqlite3_busy_timeout(db_, 2000);
    const char* schema =
        "PRAGMA journal_mode=WAL;"
        "CREATE TABLE IF NOT EXISTS assets (uuid TEXT PRIMARY KEY, path TEXT UNIQUE NOT NULL, size INTEGER, mtime INTEGER,"
        " inode INTEGER, video INTEGER, date REAL, width INTEGER, height INTEGER, orientation INTEGER, duration REAL);";
    if (sqlite3_exec(db_, schema, nullptr, nullptr, nullptr) != SQLITE_OK) {
        sqlite3_close(db_);
        db_ = nullptr;
        return false;
    }
    return true;
}

std::optional<ALAssetRecord> AssetIndex::describe(const std::string& path, const struct stat& st) {
    ALAssetRecord r;
    r.path = path;
    r.ext = extOf(path);
    std::optional<bool> video = AssetTypeIsVideo(r.ext);
    if (!video) return std::nullopt;
    r.video = *video;
    r.size = static_cast<uint64_t>(st.st_size);
    // The file's time stands in until an Exif capture date can be read; a video keeps it.
    r.date = static_cast<double>(st.st_mtim.tv_sec);
    if (r.video) {
        r.duration = AssetVideoDuration(path);
        return r;
    }
    CGImageSourceRef source = CGImageSourceCreateWithURL(path);
    NSDictionary props = CGImageSourceCopyPropertiesAtIndex(source, 0);
    r.width = props[kCGImagePropertyPixelWidth].intValue();
    r.height = props[kCGImagePropertyPixelHeight].intValue();
    r.exifOrientation = props.contains(kCGImagePropertyOrientation) ? props[kCGImagePropertyOrientation].intValue() : 1;
    const NSValueBox& original = props[kCGImagePropertyExifDictionary][kCGImagePropertyExifDateTimeOriginal];
    if (original.string())
        if (auto d = exifDate(*original.string())) r.date = *d;
    return r;
}

bool AssetIndex::sync(const std::string& root, std::vector<ALAssetRecord>& out) {
    if (!open()) return false;
    std::vector<std::string> files;
    walk(root, 0, files);
    std::sort(files.begin(), files.end());

    sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    struct Row {
        std::string uuid;
        int64_t size, mtime, inode;
    };
    std::map<std::string, Row> byPath;
    {
        Stmt q(db_, "SELECT uuid, path, size, mtime, inode FROM assets");
        while (q && sqlite3_step(q.s) == SQLITE_ROW)
            byPath[q.text(1)] = {q.text(0), sqlite3_column_int64(q.s, 2), sqlite3_column_int64(q.s, 3), sqlite3_column_int64(q.s, 4)};
    }
    std::vector<std::string> present(files.begin(), files.end());
    // Rows whose file is gone may be renames: an unseen file with the same inode and
    // size keeps the row's id.
    std::map<std::pair<int64_t, int64_t>, std::string> vanished;  // (inode, size) -> old path
    for (const auto& [path, row] : byPath)
        if (!std::binary_search(present.begin(), present.end(), path)) vanished[{row.inode, row.size}] = path;

    Stmt upsert(db_, "INSERT INTO assets (uuid, path, size, mtime, inode, video, date, width, height, orientation, duration)"
                     " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) ON CONFLICT(uuid) DO UPDATE SET path=?2,"
                     " size=?3, mtime=?4, inode=?5, video=?6, date=?7, width=?8, height=?9, orientation=?10, duration=?11");
    for (const std::string& path : files) {
        struct stat st{};
        // Gone since the walk: its row, if any, stays until a later sync.
        if (stat(path.c_str(), &st) != 0) continue;
        auto known = byPath.find(path);
        std::string uuid;
        if (known != byPath.end()) {
            if (known->second.size == st.st_size && known->second.mtime == st.st_mtim.tv_sec &&
                known->second.inode == static_cast<int64_t>(st.st_ino))
                continue;  // unchanged
            // Same path but a changed file: the row is rewritten under its old uuid, even when an
            // atomic save gave the file a new inode.
            uuid = known->second.uuid;
        } else {
            auto moved = vanished.find({static_cast<int64_t>(st.st_ino), st.st_size});
            if (moved != vanished.end()) {
                uuid = byPath[moved->second].uuid;
                // Taken out so that the deletion below spares it and no second file can claim the
                // same uuid.
                vanished.erase(moved);
            } else {
                uuid = newUUID();
            }
        }
        std::optional<ALAssetRecord> r = describe(path, st);
        if (!r || !upsert) continue;
        sqlite3_reset(upsert.s);
        sqlite3_bind_text(upsert.s, 1, uuid.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(upsert.s, 2, path.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(upsert.s, 3, st.st_size);
        sqlite3_bind_int64(upsert.s, 4, st.st_mtim.tv_sec);
        sqlite3_bind_int64(upsert.s, 5, static_cast<int64_t>(st.st_ino));
        sqlite3_bind_int(upsert.s, 6, r->video ? 1 : 0);
        sqlite3_bind_double(upsert.s, 7, r->date);
        sqlite3_bind_int(upsert.s, 8, r->width);
        sqlite3_bind_int(upsert.s, 9, r->height);
        sqlite3_bind_int(upsert.s, 10, r->exifOrientation);
        sqlite3_bind_double(upsert.s, 11, r->duration);
        if (sqlite3_step(upsert.s) != SQLITE_DONE) LOG_WARN("assets: index write failed: %s", sqlite3_errmsg(db_));
    }
    for (const auto& [key, path] : vanished) {
        Stmt del(db_, "DELETE FROM assets WHERE path = ?1");
        sqlite3_bind_text(del.s, 1, path.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(del.s);
    }
    sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);

    out.clear();
    std::string sql = std::string("SELECT ") + kColumns + " FROM assets ORDER BY date, path";
    Stmt q(db_, sql.c_str());
    while (q && sqlite3_step(q.s) == SQLITE_ROW) {
        ALAssetRecord r = recordOf(q);
        // Rows outside the current root (the setting changed) are not this library's.
        if (r.path.rfind(root + "/", 0) == 0) out.push_back(std::move(r));
    }
    return true;
}

