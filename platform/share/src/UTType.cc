/*
 * Translates file extensions and MIME types to type identifiers and back through one fixed table.
 * A tag the table cannot answer becomes a dynamic identifier that spells the tag in hexadecimal,
 * so the way back needs no record of it. Conformance is read from the same rows, one parent deep,
 * with the common root handled apart.
 */
#include "share/UTType.h"

#include <array>
#include <initializer_list>
#include <string_view>

namespace {

// Tags must be written in lowercase, because lookups lower the caller's tag and then compare
// exactly. The first tag of each list is the one handed back for the identifier.
struct TypeRow {
    std::string_view identifier;
    std::string_view parent;
    std::initializer_list<std::string_view> extensions;  // preferred first
    std::initializer_list<std::string_view> mimeTypes;   // preferred first
};

// The parents are the broad kinds callers test with conformingTo; every one of them
// conforms to "public.content".
const TypeRow kTypes[] = {
    {"public.jpeg", "public.image", {"jpeg", "jpg", "jpe"}, {"image/jpeg", "image/jpg", "image/pjpeg"}},
    {"public.png", "public.image", {"png"}, {"image/png"}},
    {"com.compuserve.gif", "public.image", {"gif"}, {"image/gif"}},
    {"public.tiff", "public.image", {"tiff", "tif"}, {"image/tiff"}},
    {"com.microsoft.bmp", "public.image", {"bmp"}, {"image/bmp", "image/x-bmp"}},
    {"public.heic", "public.image", {"heic"}, {"image/heic"}},
    {"org.webmproject.webp", "public.image", {"webp"}, {"image/webp"}},
    {"public.mpo-image", "public.image", {"mpo"}, {"image/x-mpo"}},
    {"com.apple.quicktime-movie", "public.movie", {"mov", "qt"}, {"video/quicktime"}},
    {"public.mpeg-4", "public.movie", {"mp4", "mpeg4"}, {"video/mp4"}},
    {"com.apple.m4v-video", "public.movie", {"m4v"}, {"video/x-m4v"}},
    {"public.3gpp", "public.movie", {"3gp", "3gpp"}, {"video/3gpp"}},
    {"public.avi", "public.movie", {"avi"}, {"video/avi", "video/x-msvideo"}},
    {"public.mpeg", "public.movie", {"mpg", "mpeg", "mpv", "m75", "m15"}, {"video/mpeg"}},
    {"com.adobe.flash.video", "public.movie", {"flv"}, {"video/x-flv"}},
    {"public.mp3", "public.audio", {"mp3"}, {"audio/mpeg", "audio/mp3"}},
    {"com.apple.m4a-audio", "public.audio", {"m4a"}, {"audio/mp4", "audio/x-m4a"}},
    {"com.microsoft.waveform-audio", "public.audio", {"wav", "wave"}, {"audio/vnd.wave", "audio/wav", "audio/x-wav"}},
    {"com.adobe.pdf", "public.content", {"pdf"}, {"application/pdf"}},
    {"public.plain-text", "public.content", {"txt", "text"}, {"text/plain"}},
    {"public.html", "public.content", {"html", "htm"}, {"text/html"}},
    {"public.rtf", "public.content", {"rtf"}, {"text/rtf", "application/rtf"}},
    {"public.comma-separated-values-text", "public.content", {"csv"}, {"text/csv"}},
    {"public.json", "public.content", {"json"}, {"application/json"}},
    {"public.xml", "public.content", {"xml"}, {"application/xml", "text/xml"}},
    {"com.pkware.zip-archive", "public.content", {"zip"}, {"application/zip"}},
    {"com.microsoft.word.doc", "public.content", {"doc"}, {"application/msword"}},
    {"org.openxmlformats.wordprocessingml.document", "public.content", {"docx"},
     {"application/vnd.openxmlformats-officedocument.wordprocessingml.document"}},
    {"com.microsoft.excel.xls", "public.content", {"xls"}, {"application/vnd.ms-excel"}},
    {"org.openxmlformats.spreadsheetml.sheet", "public.content", {"xlsx"},
     {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"}},
    {"com.microsoft.powerpoint.ppt", "public.content", {"ppt"}, {"application/vnd.ms-powerpoint"}},
    {"org.openxmlformats.presentationml.presentation", "public.content", {"pptx"},
     {"application/vnd.openxmlformats-officedocument.presentationml.presentation"}},
};

// The kinds themselves, so a caller may test a kind against public.content.
constexpr std::array<std::string_view, 3> kKinds = {"public.image", "public.movie", "public.audio"};

// Separate prefixes record which class the tag came from, so an identifier made from an extension
// gives no MIME type, and the reverse.
constexpr std::string_view kDynamicExtension = "dyn.e.";
constexpr std::string_view kDynamicMIME = "dyn.m.";

// Lowers ASCII letters only, whatever the locale; other bytes, such as those of UTF-8 sequences,
// pass unchanged.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool isExtensionClass(const std::string& c) { return c == kUTTagClassFilenameExtension; }
bool isMIMEClass(const std::string& c) { return c == kUTTagClassMIMEType; }

// Compares with case. The broad kinds have no row, so "public.image" gives null here and callers
// must handle it.
const TypeRow* rowForIdentifier(std::string_view identifier) {
    for (const TypeRow& row : kTypes)
        if (row.identifier == identifier) return &row;
    return nullptr;
}

// Writes two lowercase digits per byte, high half first: the extension "abc" becomes
// "dyn.e.616263". The bytes are read as unsigned so that values from 0x80 up still give an index
// from 0 to 15.
std::string dynamicIdentifier(std::string_view prefix, const std::string& tag) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out(prefix);
    for (unsigned char c : tag) {
        out += kHex[c >> 4];
        out += kHex[c & 0x0F];
    }
    return out;
}

// The tag inside a dynamic identifier of `prefix`; nothing for a malformed one.
std::optional<std::string> tagOfDynamic(std::string_view identifier, std::string_view prefix) {
    if (identifier.substr(0, prefix.size()) != prefix) return std::nullopt;
    std::string_view hex = identifier.substr(prefix.size());
    // The encoder writes two digits for each byte of a non-empty tag, so an empty or odd-length
    // rest cannot have come from it.
    if (hex.empty() || hex.size() % 2 != 0) return std::nullopt;
    // Uppercase digits are refused, as the encoder does not write them; each tag thus has a single
    // accepted spelling.
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    std::string out;
    for (size_t i = 0; i < hex.size(); i += 2) {
        int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // Joins the two halves again: '6' and '1' give 6 << 4 | 1 = 0x61, the letter "a".
        out += static_cast<char>(hi << 4 | lo);
    }
    return out;
}

}  // namespace

bool UTTypeConformsTo(const std::string& identifier, const std::string& conformsTo) {
    if (identifier.empty() || conformsTo.empty()) return false;
    // Equality comes before the table, so an identifier the table does not know, a dynamic one
    // included, still conforms to itself.
    if (identifier == conformsTo) return true;
    // The root needs its own case because image, movie and audio rows name their kind as parent,
    // not the root. Only table identifiers and the kinds pass; "dyn.e.616263" does not.
    if (conformsTo == "public.content") {
        if (rowForIdentifier(identifier)) return true;
        for (auto kind : kKinds)
            if (kind == identifier) return true;
        return false;
    }
    const TypeRow* row = rowForIdentifier(identifier);
    // One step is enough, as the kinds' only parent, the root, was dealt with above. "public.jpeg"
    // conforms to "public.image", but not to "public.movie".
    return row && row->parent == conformsTo;
}

std::string UTTypeCreatePreferredIdentifierForTag(const std::string& tagClass, const std::string& tag,
                                                  const std::string& conformingTo) {
    if (tag.empty()) return "";
    const bool extension = isExtensionClass(tagClass), mime = isMIMEClass(tagClass);
    // An unknown tag class gives an empty string, unlike an unknown tag of a valid class, which
    // gets a dynamic identifier.
    if (!extension && !mime) return "";
    // Makes "JPG" and "jpg" find the same row, and yield the same dynamic identifier when there is
    // none. An extension is expected without its dot, as the table has them.
    const std::string wanted = lower(tag);
    for (const TypeRow& row : kTypes) {
        const auto& tags = extension ? row.extensions : row.mimeTypes;
        for (std::string_view t : tags) {
            if (t != wanted) continue;
            const std::string id(row.identifier);
            // A match of the wrong kind does not end the search. "mp4" asked to conform to
            // "public.audio" passes over "public.mpeg-4", finds no other row and ends as
            // "dyn.e.6d7034".
            if (conformingTo.empty() || UTTypeConformsTo(id, conformingTo)) return id;
        }
    }
    return dynamicIdentifier(extension ? kDynamicExtension : kDynamicMIME, wanted);
}

// Does not always return the tag an identifier was made from: "jpg" leads to "public.jpeg", whose
// preferred extension is "jpeg". A dynamic identifier gives its own tag back, in lowercase.
std::optional<std::string> UTTypeCopyPreferredTagWithClass(const std::string& identifier, const std::string& tagClass) {
    const bool extension = isExtensionClass(tagClass), mime = isMIMEClass(tagClass);
    if (!extension && !mime) return std::nullopt;
    if (const TypeRow* row = rowForIdentifier(identifier)) {
        const auto& tags = extension ? row->extensions : row->mimeTypes;
        // An empty list has no first element to read below.
        if (tags.size() == 0) return std::nullopt;
        return std::string(*tags.begin());
    }
    // Broad kinds and unknown identifiers also arrive here; lacking the prefix, they give nothing.
    return tagOfDynamic(identifier, extension ? kDynamicExtension : kDynamicMIME);
}
