/*
 * Builds file and drive records from JSON entries, along with the addresses, folder paths and
 * query strings used for remote folders. An entry's name, type and time are read first; the path
 * is made from the name and folder, and the object id and remote address are derived from the
 * path. No state is kept between calls, so a record whose path or time changes later needs its
 * derived fields set again.
 */
#include "cloud/QXRemoteFileRecords.h"

#include <cctype>
#include <climits>

#include "cloud/QXAddresses.h"
#include "foundation/NSString.h"

namespace {

std::optional<std::string> textMember(const NSValueBox& entry, const char* key) {
    // A missing member and a JSON null both count as none, which keeps them distinct from an empty
    // string.
    const NSValueBox& v = entry[key];
    if (v.isNil() || v.isNull()) return std::nullopt;
    return v.stringValue();
}

std::string skipLeadingBlanks(const std::string& s) {
    size_t i = 0;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    return s.substr(i);
}

std::string trimmed(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

// The value of "name = 'value'" in one piece of a condition: the text after the first
// "=" up to a second one, without quotes, trimmed. None without "=".
std::optional<std::string> pieceValue(const std::string& piece) {
    // For "index = '5' " the text after the sign is " '5' ", which becomes 5 once quotes and
    // blanks are gone; "a=b=c" gives b.
    const size_t eq = piece.find('=');
    if (eq == std::string::npos) return std::nullopt;
    const size_t next = piece.find('=', eq + 1);
    std::string v = piece.substr(eq + 1, next == std::string::npos ? std::string::npos : next - eq - 1);
    std::string out;
    for (char c : v)
        if (c != '\'') out += c;
    return trimmed(out);
}

}  // namespace

std::optional<NSURL> QXRemoteFileURL(const std::optional<std::string>& localUrl, uint64_t datasetId,
                                     const std::string& path) {
    if (!localUrl) return std::nullopt;
    return NSURL::URLWithString(*localUrl + QXRemoteFilePath("file", datasetId, path));
}

void QXRemoteFileSetObjectId(QXFile& file, uint64_t deviceId) {
    // Device 12, time 1700000000 and path Docs/a.txt give 12/1700000000/Docs/a.txt. A missing time
    // is written as 0.
    file.objectId = std::to_string(deviceId) + "/" + std::to_string(file.updatedTime.value_or(0)) + "/" +
                    file.path.value_or("");
}

QXFilePtr QXRemoteFileFromEntry(const NSValueBox& entry, const std::optional<std::string>& folderPath,
                                uint64_t deviceId, const std::optional<std::string>& localUrl,
                                std::optional<uint64_t> datasetId) {
    auto file = std::make_shared<QXFile>();
    file->entryName = textMember(entry, "name");
    const std::optional<std::string> displayName = textMember(entry, "displayName");
    // Only the shown name prefers displayName; the path below is built from the entry's real name.
    file->fileName = displayName ? displayName : file->entryName;
    // Signed 64-bit: a PC's files pass 2 and 4 GiB.
    file->size = entry["size"].longLongValue();

    const std::string type = entry["type"].stringValue();
    if (type == "dir") {
        file->fileType = QXFileTypeFolder;
    } else if (type == "shortcut") {
        file->shortcutTargetPath = textMember(entry, "target_path");
        const std::string target = entry["target_type"].stringValue();
        if (target == "dir") {
            file->fileType = QXFileTypeFolderShortcut;
        } else {
            file->fileType = QXFileTypeFileShortcut;
            // A target that is neither dir nor file still counts as a file shortcut, but without a
            // path to follow.
            if (target != "file") file->shortcutTargetPath.reset();
        }
    }

    // Seconds, or microseconds when written with more than ten digits.
    int64_t changed = entry["lastChanged"].longLongValue();
    // 1700000000 has ten digits and stays; 1700000000000000 is divided down to the same second.
    // The unsigned cast gives a small negative value twenty digits, so -5 is divided too and ends
    // as 0.
    if (std::to_string(static_cast<uint64_t>(changed)).size() > 10) changed /= 1000000;
    file->updatedTime = changed;

    const std::string name = file->entryName.value_or("");
    const std::string folder = folderPath.value_or("");
    // Only a plain folder at the top level gets a trailing slash: Docs becomes Docs/, while a file
    // or shortcut there becomes /a.txt.
    if (folder.empty() && file->fileType == QXFileTypeFolder)
        file->path = name + "/";
    else
        file->path = folder + "/" + name;
    // Has to follow the time and the path, since the id is made of both.
    QXRemoteFileSetObjectId(*file, deviceId);
    if (datasetId) file->remoteUrl = QXRemoteFileURL(localUrl, *datasetId, *file->path);
    return file;
}

QXDrivePtr QXRemoteDriveFromEntry(const NSValueBox& entry) {
    auto drive = std::make_shared<QXDrive>();
    // Blanks are cut only at the front, so " C:" gives the path Computer/C:.
    if (auto name = textMember(entry, "name")) drive->entryName = skipLeadingBlanks(*name);
    if (auto type = textMember(entry, "driveType")) drive->driveType = skipLeadingBlanks(*type);
    drive->path = "Computer/" + drive->entryName.value_or("");
    return drive;
}

std::string QXRemoteFolderPathNormalised(const std::string& path) {
    // Only a path ending in a slash is rewritten: /a//./b/ becomes /a/b, and a lone / stays. Parts
    // named ".." are kept, and a//b comes back unchanged.
    if (path.empty() || path.back() != '/') return path;
    std::string out = path.front() == '/' ? "/" : "";
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string part = path.substr(start, end - start);
        if (!part.empty() && part != ".") {
            if (!out.empty() && out.back() != '/') out += '/';
            out += part;
        }
        start = end + 1;
    }
    return out;
}

std::string QXRemoteFolderQuery(const std::string* condition, const std::string* sortColumn) {
    std::optional<std::string> index, max;
    // "Index = '0' AND Max = '50'" with sort column name gives ?index=0&max=50&sortBy=name.
    // Lowercasing makes the search ignore case, and it lowercases the values too; the sort column
    // keeps its case.
    if (condition) {
        std::string lower;
        for (char c : *condition) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        size_t start = 0;
        while (start <= lower.size()) {
            size_t end = lower.find("and", start);
            if (end == std::string::npos) end = lower.size();
            const std::string piece = lower.substr(start, end - start);
            if (piece.find("index") != std::string::npos)
                if (auto v = pieceValue(piece)) index = v;
            if (piece.find("max") != std::string::npos)
                if (auto v = pieceValue(piece)) max = v;
            start = end + 3;
        }
    }
    std::string query;
    if (index) query += "index=" + *index;
    if (max) query += (query.empty() ? "" : "&") + std::string("max=") + *max;
    if (sortColumn) query += (query.empty() ? "" : "&") + std::string("sortBy=") + *sortColumn;
    return query.empty() ? query : "?" + query;
}

int32_t QXLeadingInt32(const std::string& text) {
    // Reads blanks, a sign and digits, then stops: " 42abc" gives 42, and text without leading
    // digits gives 0.
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    long long value = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        value = value * 10 + (text[i] - '0');
        // Stopping here keeps the sum from overflowing on long digit strings. One past INT_MAX is
        // let through so that -2147483648 is read exactly; larger values are clamped below.
        if (value > static_cast<long long>(INT_MAX) + 1) break;
    }
    if (negative) value = -value;
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int32_t>(value);
}
