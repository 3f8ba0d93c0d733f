// Reads an RFC 5322 multipart message back (what a mail transport wrote) from the
// format itself: its parts with their headers and bodies, and a base64 body's bytes.
//
// Thread safety: plain functions over values.
#ifndef ZQE_TESTING_MIME_READER_H
#define ZQE_TESTING_MIME_READER_H

#include <cctype>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace mime_reader {

// One part of a multipart message: its headers (names lower-cased, folded lines joined)
// and its body as it stands.
struct MimePart {
    std::map<std::string, std::string> headers;
    std::string body;
};

// The parts between the boundaries the message's Content-Type names; none when it names
// no boundary.
inline std::vector<MimePart> MimeParts(const std::string& message) {
    std::vector<MimePart> parts;
    const auto boundaryAt = message.find("boundary=\"");
    if (boundaryAt == std::string::npos) return parts;
    const auto start = boundaryAt + 10;
    const std::string boundary = "--" + message.substr(start, message.find('"', start) - start);
    size_t at = message.find(boundary, start);
    while (at != std::string::npos) {
        const size_t from = at + boundary.size();
        if (message.compare(from, 2, "--") == 0) break;
        const size_t next = message.find(boundary, from);
        std::string entity = message.substr(from + 2, (next == std::string::npos ? message.size() : next) - from - 2);
        MimePart part;
        const size_t split = entity.find("\r\n\r\n");
        std::istringstream head(entity.substr(0, split));
        std::string line, last;
        while (std::getline(head, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
                part.headers[last] += line.substr(1);
                continue;
            }
            const auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            last = line.substr(0, colon);
            for (char& c : last) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            part.headers[last] = line.substr(colon + 2);
        }
        part.body = split == std::string::npos ? "" : entity.substr(split + 4);
        parts.push_back(std::move(part));
        at = next;
    }
    return parts;
}

// The bytes of a base64 text; characters outside the alphabet (line ends, padding) are
// skipped.
inline std::string Base64Decode(const std::string& text) {
    static const std::string chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    int value = 0, bits = -8;
    for (char c : text) {
        const auto at = chars.find(c);
        if (at == std::string::npos) continue;
        value = (value << 6) | static_cast<int>(at);
        bits += 6;
        if (bits >= 0) {
            out += static_cast<char>((value >> bits) & 0xFF);
            bits -= 8;
        }
    }
    return out;
}

// The file name a part's Content-Disposition gives (filename="..."), empty when none.
inline std::string AttachmentName(const MimePart& part) {
    const auto it = part.headers.find("content-disposition");
    if (it == part.headers.end()) return {};
    const auto name = it->second.find("filename=\"");
    if (name == std::string::npos) return {};
    return it->second.substr(name + 10, it->second.find('"', name + 10) - name - 10);
}

}  // namespace mime_reader

#endif
