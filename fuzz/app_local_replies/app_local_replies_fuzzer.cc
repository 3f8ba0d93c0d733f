// Input: one selector byte, then the payload.
//   selector % kReaders picks the reader; each reader checks its own invariants and
//   aborts on a breach.
//   0, 1: the payload as a status-200 reply, read with the full repair (0) or the
//         backslash doubling (1): a reply that parses as it is is read unrepaired and
//         gives that very value; the full repair is idempotent, keeps every byte other
//         than a backslash in order and never more than doubles the length.
//   2:    the payload as a folder listing: each entry of "fileList" becomes a QXFile
//         (a type of 0..3, a target only on a shortcut, a path ending in the entry's
//         name, an id of device, time and path) and a QXDrive.
//   3:    the payload as a folder path and a WHERE-style condition: the normalised path
//         has no empty or "." component, the query is empty or starts with "?".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cloud/QXLocalReply.h"
#include "cloud/QXRemoteFileRecords.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

std::string withoutBackslashes(const std::string& s) {
    std::string out;
    for (char c : s)
        if (c != '\\') out += c;
    return out;
}

void readReply(const std::string& payload, QXReplyRepair repair) {
    const QXLocalReply reply = QXReadLocalReply(payload, 200, repair);
    bool ok = false;
    const NSValueBox plain = NSValueBox::JSONObjectWithData(payload, &ok);
    if (payload.empty()) {
        check(reply.result == QX_ERROR_EMPTY_REPLY && reply.json.isNil());
    } else if (ok) {
        check(reply.result == 0 && !reply.repaired && reply.json == plain);
    } else if (reply.result == 0) {
        check(reply.repaired);
    } else {
        check(reply.result == QX_ERROR_JSON_READ && reply.json.isNil());
    }
    const std::string once = QXRepairedJSONText(payload, repair);
    check(once.size() <= 2 * payload.size());
    check(withoutBackslashes(once) == withoutBackslashes(payload));
    if (repair == QXReplyRepair::FixIncorrectJSON) check(QXRepairedJSONText(once, repair) == once);
}

bool endsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

void readListing(const std::string& payload) {
    const QXLocalReply reply = QXReadLocalReply(payload, 200, QXReplyRepair::FixIncorrectJSON);
    if (reply.result != 0) return;
    const NSArray* entries = reply.json["fileList"].array();
    if (!entries) return;
    constexpr uint64_t kDevice = 18446744073709551615ull;
    for (const NSValueBox& entry : *entries) {
        for (const char* folder : {"", "Libraries"}) {
            const QXFilePtr f =
                QXRemoteFileFromEntry(entry, std::string(folder), kDevice, std::string("http://127.0.0.1:1"), 42);
            check(f && f->fileType >= QXFileTypeFile && f->fileType <= QXFileTypeFolderShortcut);
            check(!f->shortcutTargetPath || f->fileType >= QXFileTypeFileShortcut);
            const std::string name = f->entryName.value_or("");
            check(f->path && (endsWith(*f->path, name) || endsWith(*f->path, name + "/")));
            check(f->objectId && f->objectId->rfind(std::to_string(kDevice) + "/", 0) == 0 &&
                  endsWith(*f->objectId, "/" + *f->path));
        }
        const QXDrivePtr d = QXRemoteDriveFromEntry(entry);
        check(d && d->path && d->path->rfind("Computer/", 0) == 0);
    }
}

void readPathAndCondition(const std::string& payload) {
    const std::string path = QXRemoteFolderPathNormalised(payload + "/");
    check(path.find("//") == std::string::npos && path.find("/./") == std::string::npos);
    check(path.size() <= 1 || path.back() != '/');
    const std::string query = QXRemoteFolderQuery(&payload, nullptr);
    check(query.empty() || query[0] == '?');
    QXLeadingInt32(payload);
}

constexpr unsigned kReaders = 4;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string payload(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % kReaders) {
        case 0:
            readReply(payload, QXReplyRepair::FixIncorrectJSON);
            break;
        case 1:
            readReply(payload, QXReplyRepair::DoubleBackslashes);
            break;
        case 2:
            readListing(payload);
            break;
        case 3:
            readPathAndCondition(payload);
            break;
    }
    return 0;
}
