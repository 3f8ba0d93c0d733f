// Feeds arbitrary bytes to the JSON bridge of the value boxes (JSON text from a peer or a
// file), plain and tagged, and writes what came out back to JSON.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "foundation/NSValueBox.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    bool ok = false;
    NSValueBox v = NSValueBox::JSONObjectWithData(text, &ok);
    if (!ok) return 0;
    v.description();
    std::string out = v.JSONData();
    NSValueBox::JSONObjectWithData(out);
    auto j = nlohmann::ordered_json::parse(text, nullptr, false);
    if (j.is_discarded()) return 0;
    NSValueBox tagged = NSValueBox::fromTaggedJSON(j);
    tagged.description();
    NSValueBox::fromTaggedJSON(tagged.toTaggedJSON());
    return 0;
}
