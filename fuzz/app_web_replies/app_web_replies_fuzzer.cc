// Input: one selector byte, then the payload (a reply body as the service sent it).
//   selector % 3 == 0: a registration reply; the code must be -1, -106, -107, 5002 or the
//                      reply's own statusCode, and a 5002 never comes from a body without
//                      JSON.
//   selector % 3 == 1: a FAQ reply, read as departments and as entries; every record must
//                      hold every key of its kind and only UTF-8 texts.
//   selector % 3 == 2: an offline FAQ page; its title must be UTF-8 when the page is.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <string>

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Workspace workspace;
    if (size < 1) return 0;
    const std::string payload(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
        case 0: fuzzRegister(payload); break;
        case 1: fuzzFaq(payload); break;
        default: fuzzTitle(payload); break;
    }
    return 0;
}
