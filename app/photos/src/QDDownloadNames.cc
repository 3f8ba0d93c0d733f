// The download store's names: stored address forms and file names made from addresses.
// Nothing here touches a file or the database.
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <random>

#include "foundation/NSFileManager.h"
#include "photos/QDDownloadManager.h"

namespace {

// Derives file names by two separate routes. The URL route picks a name from the address, checks
// its length, passes it through safeFileNameComponent, and falls back on a random UUID. The object
// id route is deterministic: the same id and extension give the same name, by escaping and, for
// long ids, a digest. The helpers work on plain strings and keep no state.
std::string lastComponent(std::string text) {
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    size_t slash = text.rfind('/');
    return slash == std::string::npos ? text : text.substr(slash + 1);
}

// Trailing slashes go first, so "a/b/" gives "a". Text without a slash gives an empty string.
std::string withoutLastComponent(std::string text) {
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    size_t slash = text.rfind('/');
    return slash == std::string::npos ? std::string() : text.substr(0, slash);
}

// A leading dot or a final dot does not count: ".jpg" and "photo." have no extension, while
// "a.b.jpg" gives "jpg".
std::string extensionOf(const std::string& name) {
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "";
    return name.substr(dot + 1);
}

size_t utf8Characters(const std::string& text) {
    // UTF-8 continuation bytes have the form 10xxxxxx; skipping them counts code points rather
    // than bytes.
    return static_cast<size_t>(std::count_if(text.begin(), text.end(),
                                             [](unsigned char c) { return (c & 0xC0) != 0x80; }));
}

}  // namespace

std::string QDDownloadManager::modifyURL(const NSURL& url) { return QDDownloadConnection::storedFormOfURL(url); }

std::string QDDownloadManager::getUUID() {
    std::random_device rd;
    unsigned char b[16];
    for (auto& c : b) c = static_cast<unsigned char>(rd());
    // Sets the version 4 and variant bits of a random UUID, so the third group starts with 4 and
    // the fourth with 8, 9, A or B.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    static const char* hex = "0123456789ABCDEF";
    std::string text;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += hex[b[i] >> 4];
        text += hex[b[i] & 15];
    }
    return text;
}

// Up to 255 characters pass unchanged; a longer name is replaced whole by a UUID, keeping just its
// extension.
std::string QDDownloadManager::checkFileNameLength(const std::string& name) {
    if (utf8Characters(name) < 256) return name;
    std::string ext = extensionOf(name);
    return ext.empty() ? getUUID() : getUUID() + "." + ext;
}

std::string QDDownloadManager::generateLocalFileNameForURL(const NSURL& url) {
    std::string name = url.lastPathComponent();
    std::string query = url.query();
    size_t at = 0;
    // A trailing '&' leaves at equal to the size, where substr still validly returns an empty
    // part.
    while (!query.empty() && at <= query.size()) {
        size_t amp = query.find('&', at);
        std::string part = query.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
        size_t eq = part.find('=');
        // A "path" parameter overrides the URL's own name, and the last one wins: "path=/a/b.jpg"
        // gives "b.jpg".
        if (eq != std::string::npos && part.substr(0, eq) == "path") {
            std::string value = part.substr(eq + 1);
            size_t eq2 = value.find('=');
            if (eq2 != std::string::npos) value = value.substr(0, eq2);
            name = lastComponent(value);
        }
        if (amp == std::string::npos) break;
        at = amp + 1;
    }
    if (extensionOf(name).empty()) {
        std::string absolute = url.absoluteString();
        size_t cut = absolute.find_first_of("?#");
        if (cut != std::string::npos) absolute.resize(cut);
        name = lastComponent(withoutLastComponent(absolute)) + "." + name;
    }
    std::string safe = safeFileNameComponent(checkFileNameLength(name));
    return safe == "_" ? getUUID() : safe;
}

std::string QDDownloadManager::fileNameForObjectId(const std::string& objectId, const std::string& extension) {
    static const char* hex = "0123456789ABCDEF";
    std::string escaped;
    escaped.reserve(objectId.size());
    for (unsigned char c : objectId) {
        // '%' is escaped so that "a/b" ("a%2Fb") and a literal "a%2Fb" ("a%252Fb") stay distinct.
        // '~' is escaped because it marks the digest tail below.
        if (c == '/' || c == '%' || c == '~' || c == '\0') {
            escaped += '%';
            escaped += hex[c >> 4];
            escaped += hex[c & 15];
        } else {
            escaped += static_cast<char>(c);
        }
    }
    // Names no id escapes to (a lone "%" or "%2E" never comes of one otherwise).
    if (escaped.empty()) escaped = "%";
    else if (escaped == "." || escaped == "..") escaped = escaped == "." ? "%2E" : "%2E%2E";
    std::string suffix;
    // Dropping everything but letters and digits keeps separators out of the suffix, and the
    // 16-character cap bounds the room it takes from the id.
    for (char c : extension)
        if (std::isalnum(static_cast<unsigned char>(c)) && suffix.size() < 16) suffix += c;
    if (!suffix.empty()) suffix.insert(0, ".");
    constexpr size_t kMaxName = 255;
    if (escaped.size() + suffix.size() <= kMaxName) return escaped + suffix;
    // Too long: the first part (cut where no UTF-8 sequence is split) and the id's digest.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // The digest covers the raw id, so long ids sharing the same beginning still get different
    // names.
    EVP_Digest(objectId.data(), objectId.size(), digest, &length, EVP_sha256(), nullptr);
    std::string tail = "~";
    for (unsigned int i = 0; i < length; ++i) {
        tail += hex[digest[i] >> 4];
        tail += hex[digest[i] & 15];
    }
    // The tail is 65 bytes, '~' plus 64 hex digits; with ".jpg" that leaves 186 for the id. The
    // escaped text is longer than keep here, so escaped[cut] is in range.
    size_t keep = kMaxName - tail.size() - suffix.size();
    size_t cut = keep;
    while (cut > 0 && (static_cast<unsigned char>(escaped[cut]) & 0xC0) == 0x80) --cut;
    // Reached when the bytes back to the start are all continuation bytes, which is not valid
    // UTF-8; it then cuts at the full width.
    if (cut == 0) cut = keep;
    return escaped.substr(0, cut) + tail + suffix;
}
