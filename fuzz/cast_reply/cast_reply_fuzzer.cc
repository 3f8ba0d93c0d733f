// The cast kit's parsers of what renderers on the local network send: the first byte
// picks search reply, device description, SOAP reply or time text; the rest is the input.
// A description's control URLs are then resolved against a fixed base, which must only
// ever give URLs on that base's origin.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cast/upnp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 4) {
        case 0:
            (void)cast_upnp::ParseSsdpReply(input);
            break;
        case 1: {
            auto d = cast_upnp::ParseDescription(input);
            if (!d) break;
            const std::string base = "http://10.0.0.2:49152/desc.xml";
            for (const auto& s : d->services) {
                auto url = cast_upnp::ResolveSameOrigin(base, s.controlURL);
                if (url && url->rfind("http://10.0.0.2:49152/", 0) != 0) abort();
            }
            break;
        }
        case 2: {
            auto r = cast_upnp::ParseSoapReply(input);
            if (r && (r->errorCode < 0 || r->errorCode >= 100000)) abort();
            break;
        }
        case 3: {
            auto t = cast_upnp::ParseTime(input);
            if (t && !(*t >= 0)) abort();
            break;
        }
    }
    return 0;
}
