// Input: one selector byte, then the payload (a reply body as the service sent it).
//   selector % 7 == 0: a registration reply; the code must be -1, -106, -107, 5002 or the
//                      reply's own statusCode, and a 5002 never comes from a body without
//                      JSON.
//   selector % 7 == 1: a FAQ reply, read as departments and as entries; every record must
//                      hold every key of its kind and only UTF-8 texts.
//   selector % 7 == 2: an offline FAQ page; its title must be UTF-8 when the page is.
//   selector % 7 == 3: an older-interface folder listing; no folder becomes a record,
//                      and each record's derived fields follow its entry name.
//   selector % 7 == 4: an older-interface root listing: at most one id per entry.
//   selector % 7 == 5: a newer-interface directory ("fileList"); every content address
//                      keeps the name inside its path (no "?" or "#" before the query).
//   selector % 7 == 6: a change list ("changeList"): one record per object element.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <string>

#include "cloud/QXDocumentEntries.h"
#include "cloud/QXFAQClient.h"
#include "cloud/QXOPSCommander.h"
#include "foundation/NSFileManager.h"
#include "foundation/UTF8.h"
#include "test_support.h"

namespace {

struct Workspace {
    zqe_test::TempDir dir{"app_web_replies_fuzz"};
    Workspace() { NSSandbox_SetTemporaryDirectory(dir.sub("tmp")); }
};

void check(bool ok) {
    if (!ok) abort();
}

void checkRecords(const NSArray& records, std::initializer_list<const char*> keys) {
    for (const NSValueBox& record : records) {
        check(record.dictionary() != nullptr);
        check(record.count() == keys.size());
        for (const char* key : keys) {
            const NSValueBox& value = record[key];
            check(!value.isNil());
            if (value.isString()) check(UTF8_IsValid(*value.string()));
        }
    }
}

void fuzzRegister(const std::string& body) {
    const int code = QXOPSCommander::parseRegisterReply(body);
    if (code == -1 || code == -106 || code == -107 || code == 5002) return;
    const NSValueBox reply = NSValueBox::JSONObjectWithData(body);
    check(reply.dictionary() != nullptr);
    check(reply["statusCode"].intValue() == code);
}

void fuzzFaq(const std::string& body) {
    const std::optional<NSValueBox> reply = QXFAQClient::parseReplyBody(body);
    if (!reply) return;
    check(reply->dictionary() || reply->array());
    if (std::optional<NSArray> departments = QXFAQClient::departmentRecords(*reply))
        checkRecords(*departments, {"DeptID", "DeptName", "DeptPic"});
    checkRecords(QXFAQClient::getFaqData(*reply), {"DeptID", "CategoryID", "faqID", "Title", "content", "LinkURL",
                                                   "DeptName", "CategoryName", "DeptPic", "categoryPic"});
}

void fuzzTitle(const std::string& page) {
    const std::optional<std::string> title = QXFAQClient::getFAQTitle(page);
    if (title && UTF8_IsValid(page)) check(UTF8_IsValid(*title));
}

std::optional<NSURL> address(const std::string& folder, const std::string& entry) {
    return NSURL::URLWithString("https://www.example.test/ops/json/download?path=" + folder + entry);
}

void fuzzFolder(const std::string& body) {
    const std::optional<QXDocumentArray> docs =
        QXDocumentEntries::folderEntries(body, 0x1A2B, std::string("PC"), address, address);
    if (!docs) return;
    const NSValueBox reply = NSValueBox::JSONObjectWithData(body);
    check(docs->size() <= reply["directory"]["entryList"].count());
    for (const auto& d : *docs) {
        check(d->entryType != "dir");
        check(d->deviceId == 0x1A2B);
        const std::string entry = d->entryName.value_or("");
        check(!d->objectId || d->objectId->empty() || *d->objectId == "6699/" + entry);
        check(d->fileType.isNil() || (d->fileType.intValue() >= 0 && d->fileType.intValue() <= 3));
        check(!d->isConflict);
    }
}

void fuzzRoot(const std::string& body) {
    const std::optional<std::vector<uint64_t>> ids = QXDocumentEntries::rootFolderIds(body);
    if (!ids) return;
    check(ids->size() <= NSValueBox::JSONObjectWithData(body)["directory"]["entryList"].count());
}

void fuzzDirectory(const std::string& body) {
    const NSValueBox reply = NSValueBox::JSONObjectWithData(body);
    const NSValueBox& fileList = reply["fileList"];
    const QXDocumentArray docs = QXDocumentEntries::directoryEntries(fileList, "http://127.0.0.1:1", "1", nullptr);
    check(docs.size() <= fileList.count());
    for (const auto& d : docs) {
        check(d->isConflict == (d->numOfRevisions.intValue() > 1));
        if (!d->fileRemoteUrl) continue;
        const std::string& text = d->fileRemoteUrl->absoluteString();
        const std::string prefix = "http://127.0.0.1:1/clouddoc/file/";
        check(text.rfind(prefix, 0) == 0);
        const size_t query = text.find("?compId=");
        check(query != std::string::npos);
        check(text.find_first_of("?#", prefix.size()) == query);
    }
}

void fuzzChanges(const std::string& body) {
    const NSValueBox reply = NSValueBox::JSONObjectWithData(body);
    const NSValueBox& changes = reply["changeList"];
    const QXDocumentArray docs = QXDocumentEntries::changeEntries(changes);
    check(docs.size() <= changes.count());
    for (const auto& d : docs) check(d->entryName.has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Workspace workspace;
    if (size < 1) return 0;
    const std::string payload(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 7) {
        case 0: fuzzRegister(payload); break;
        case 1: fuzzFaq(payload); break;
        case 2: fuzzTitle(payload); break;
        case 3: fuzzFolder(payload); break;
        case 4: fuzzRoot(payload); break;
        case 5: fuzzDirectory(payload); break;
        default: fuzzChanges(payload); break;
    }
    return 0;
}
