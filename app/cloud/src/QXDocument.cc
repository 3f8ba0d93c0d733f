#include "cloud/QXDocument.h"

#include <cstring>

namespace {

// Letters, digits and `keep` stay; every other byte becomes %XX.
std::string escapeKeeping(const std::string& text, const char* keep) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           (c != '\0' && std::strchr(keep, c) != nullptr);
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

}  // namespace

// The address character set of the local-service client, less "?" and "#", which would
// end the path or begin a fragment inside a name.
std::string QXDocument::pathSegmentEscaped(const std::string& name) { return escapeKeeping(name, "!$&'()*+,-./:;=@_~"); }

std::string QXDocument::queryValueEscaped(const std::string& name) { return escapeKeeping(name, "!$'()*,-./:;=@_~"); }
