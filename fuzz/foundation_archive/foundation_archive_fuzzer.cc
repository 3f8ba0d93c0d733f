// Feeds arbitrary bytes to the keyed unarchiver as an archive read back from a file, with
// one registered class, then archives what came out and reads that again: whatever the
// input, the second reading must give the same value as the first.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "foundation/NSUserDefaults.h"
#include "foundation/NSValueBox.h"

namespace {

class Thing : public NSObject, public NSCoding {
public:
    std::string classNameForCoder() const override { return "Thing"; }
    void encodeWithCoder(NSCoder& coder) const override {
        coder.encodeObject_forKey(name, "name");
        coder.encodeInt64_forKey(count, "count");
        coder.encodeObject_forKey(child, "child");
    }
    NSValueBox name, child;
    int64_t count = 0;
};

const bool kRegistered = [] {
    NSKeyedUnarchiver::registerClass("Thing", [](const NSCoder& coder) {
        auto t = std::make_shared<Thing>();
        t->name = coder.decodeObjectForKey("name");
        t->count = coder.decodeInt64ForKey("count");
        t->child = coder.decodeObjectForKey("child");
        coder.decodeBoolForKey("flag");
        coder.decodeInt32ForKey("small");
        coder.decodeDoubleForKey("ratio");
        return t;
    });
    return true;
}();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string bytes(reinterpret_cast<const char*>(data), size);
    NSValueBox root = NSKeyedUnarchiver::unarchiveObjectWithData(bytes);
    root.description();
    std::string again = NSKeyedArchiver::archivedDataWithRootObject(root);
    NSValueBox back = NSKeyedUnarchiver::unarchiveObjectWithData(again);
    // Objects compare by identity, so only archives without them can be held to equality.
    if (root.kind() != NSValueBox::Kind::object && again.find("\"obj\"") == std::string::npos && !(back == root)) {
        std::abort();
    }
    return 0;
}
