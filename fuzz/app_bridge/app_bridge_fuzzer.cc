// Input: one selector byte, then the payload.
//   selector even: byte 1 is the filter type (0 to 9 are all tried when it is 0xff), the
//                  rest an MCAQueryMetadataObjectsOutput in the wire format (missing
//                  required fields allowed), parsed into records; every text a record
//                  keeps must be UTF-8.
//   selector odd:  the rest is a downloaded package.zip, read into an empty package
//                  folder; nothing may appear outside that folder, nothing but
//                  package.zip and package.txt inside it, and an address read must be
//                  http or https.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cloud/QXCCDICommander.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSString.h"
#include "foundation/UTF8.h"
#include "test_support.h"

namespace {

struct Workspace {
    zqe_test::TempDir dir{"app_bridge_fuzz"};
    Workspace() { NSSandbox_SetTemporaryDirectory(dir.sub("tmp")); }
};

Workspace& workspace() {
    static Workspace w;
    return w;
}

void check(bool ok) {
    if (!ok) abort();
}

void checkText(const std::optional<std::string>& s) {
    if (s) check(UTF8_IsValid(*s));
}

void checkRecords(const std::vector<QXMediaRecordPtr>& records) {
    for (const auto& r : records) {
        checkText(r->id);
        checkText(r->collection_id);
        if (auto p = std::dynamic_pointer_cast<QXPhoto>(r)) {
            checkText(p->title);
            checkText(p->albumName);
            checkText(p->url);
        } else if (auto m = std::dynamic_pointer_cast<QXMusic>(r)) {
            checkText(m->title);
            checkText(m->year);
            checkText(m->path);
        } else if (auto v = std::dynamic_pointer_cast<QXVideo>(r)) {
            checkText(v->title);
            checkText(v->path);
        }
    }
}

void fuzzParser(const uint8_t* data, size_t size) {
    if (size < 1) return;
    ccd::MCAQueryMetadataObjectsOutput out;
    if (!out.ParsePartialFromArray(data + 1, static_cast<int>(size - 1))) return;
    if (data[0] == 0xff) {
        for (unsigned t = 0; t <= 9; ++t) checkRecords(QXCCDICommander::parseMediaObjects_ForType(out, t));
    } else {
        const unsigned t = data[0] % 10;
        const auto records = QXCCDICommander::parseMediaObjects_ForType(out, t);
        check(t >= 1 && t <= 8 ? records.size() <= static_cast<size_t>(out.content_objects_size()) : records.empty());
        checkRecords(records);
    }
}

void fuzzPackage(const uint8_t* data, size_t size) {
    Workspace& w = workspace();
    const std::string root = w.dir.sub("pkg");
    zqe_test::RemoveTree(root);
    check(::mkdir(root.c_str(), 0700) == 0);
    const std::string folder = root + "/SW_UPDATE";
    check(::mkdir(folder.c_str(), 0700) == 0);
    const std::string zip = folder + "/package.zip";
    check(zqe_test::WriteFile(zip, std::string_view(reinterpret_cast<const char*>(data), size)));
    const auto address = QXReadUpdatePackage(zip, folder);
    if (address) {
        const auto url = NSURL::URLWithString(*address);
        const std::string scheme = url ? NSString::lowercaseString(url->scheme()) : "";
        check(scheme == "http" || scheme == "https");
    }
    const auto top = NSFileManager::defaultManager().contentsOfDirectoryAtPath_error(root, nullptr);
    check(top && top->size() == 1 && (*top)[0] == "SW_UPDATE");
    const auto inside = NSFileManager::defaultManager().contentsOfDirectoryAtPath_error(folder, nullptr);
    check(inside.has_value());
    for (const auto& n : *inside) check(n == "package.zip" || n == "package.txt");
    const auto around = NSFileManager::defaultManager().contentsOfDirectoryAtPath_error(w.dir.path(), nullptr);
    for (const auto& n : around.value_or(std::vector<std::string>{})) check(n == "pkg" || n == "tmp");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    workspace();
    if (size < 1) return 0;
    if (data[0] % 2 == 0) {
        fuzzParser(data + 1, size - 1);
    } else {
        fuzzPackage(data + 1, size - 1);
    }
    return 0;
}
