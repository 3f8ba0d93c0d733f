// vCard reading and writing.
#include "share/VCard.h"

#include <algorithm>
#include <cctype>

#include "foundation/NSValueBox.h"

namespace {

// Reads vCard text into cards and writes cards back as text. VCard_Parse joins folded lines,
// checks the structure and gives a card its content lines as plain strings. The accessors split
// those strings again on every call, so lines_ is the only state, and an edit to it shows at once
// in the readers and in VCard_Serialize. Properties this code does not interpret are kept as they
// came and written out in the same order. Names are compared without regard to case.
bool equalsNoCase(std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal takes its length from a alone and would read
    // past the end of a shorter b.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && equalsNoCase(text.substr(0, prefix.size()), prefix);
}

// A content line split as [group.]name *(;param) : value. The ':' that ends the name
// and parameters is the first one outside double quotes.
struct ContentLine {
    std::string_view name;    // without the group
    std::string_view params;  // everything between the name and the ':' (may start with ';')
    std::string_view value;
};

// The result holds views into the given line, so it must not outlive that string. A line with no
// colon outside quotes yields none. For example, "item1.PHOTO;TYPE=PNG:abc" gives the name
// "PHOTO", the params ";TYPE=PNG" and the value "abc".
std::optional<ContentLine> splitLine(std::string_view line) {
    bool quoted = false;
    size_t colon = std::string_view::npos;
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '"') quoted = !quoted;
        else if (line[i] == ':' && !quoted) {
            colon = i;
            break;
        }
    }
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view head = line.substr(0, colon);
    size_t semi = head.find(';');
    std::string_view name = head.substr(0, semi);
    if (size_t dot = name.rfind('.'); dot != std::string_view::npos) name = name.substr(dot + 1);
    // The name is tested first: a name that is not empty means head is not empty either, which
    // front() needs.
    if (name.empty() || head.front() == ' ' || head.front() == '\t') return std::nullopt;
    ContentLine out;
    out.name = name;
    out.params = semi == std::string_view::npos ? std::string_view{} : head.substr(semi);
    out.value = line.substr(colon + 1);
    return out;
}

bool isPhotoLine(std::string_view line) {
    auto c = splitLine(line);
    return c && equalsNoCase(c->name, "PHOTO");
}

// The parameters as (name, value) pairs; a bare value (2.1's "BASE64") has an empty name.
std::vector<std::pair<std::string_view, std::string_view>> splitParams(std::string_view params) {
    std::vector<std::pair<std::string_view, std::string_view>> out;
    // Each pass takes off a leading ';' or at least one other character, so the loop ends; empty
    // parameters are skipped. ";TYPE=PNG;BASE64" gives ("TYPE", "PNG") and ("", "BASE64"). Quotes
    // around a value stay in it.
    while (!params.empty()) {
        if (params.front() == ';') params.remove_prefix(1);
        size_t end = 0;
        bool quoted = false;
        while (end < params.size() && (quoted || params[end] != ';')) {
            if (params[end] == '"') quoted = !quoted;
            ++end;
        }
        std::string_view one = params.substr(0, end);
        params.remove_prefix(end);
        if (one.empty()) continue;
        size_t eq = one.find('=');
        if (eq == std::string_view::npos) out.push_back({{}, one});
        else out.push_back({one.substr(0, eq), one.substr(eq + 1)});
    }
    return out;
}

// Undoes the text escapes of 3.0 and 4.0 ("\\n", "\\,", "\\;", "\\\\").
std::string unescapeText(std::string_view v) {
    std::string out;
    out.reserve(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
        // Escapes are read in pairs from the left, so an escaped backslash followed by an n stays
        // a backslash and an n, not a line break. A backslash at the very end has no partner and
        // is kept.
        if (v[i] == '\\' && i + 1 < v.size()) {
            char n = v[++i];
            out += (n == 'n' || n == 'N') ? '\n' : n;
        } else {
            out += v[i];
        }
    }
    return out;
}

// The components of a structured value (N), split at ';' that are not escaped.
std::vector<std::string> components(std::string_view v) {
    // Starting with one element means the result is never empty, so formattedName may read
    // parts[0] even for an empty value.
    std::vector<std::string> out(1);
    for (size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '\\' && i + 1 < v.size()) {
            // The backslash is kept in this pass and removed only after the split; unescaping
            // first would make an escaped ';' look like a separator. "A\;B;C" gives "A;B" and "C".
            out.back() += v[i];
            out.back() += v[++i];
        } else if (v[i] == ';') {
            out.emplace_back();
        } else {
            out.back() += v[i];
        }
    }
    for (auto& c : out) c = unescapeText(c);
    return out;
}

// Returns the decoded bytes when the value itself carries them, either as base64 named by a
// parameter or as a base64 data: URL. Anything else, such as a link to a picture or base64 that
// does not decode, yields none.
std::optional<std::string> inlineData(const ContentLine& c) {
    bool base64 = false;
    for (auto& [name, value] : splitParams(c.params)) {
        if ((equalsNoCase(name, "ENCODING") || name.empty()) &&
            (equalsNoCase(value, "b") || equalsNoCase(value, "BASE64")))
            base64 = true;
    }
    std::string bytes;
    if (base64) {
        if (!Base64Decode(std::string(c.value), &bytes)) return std::nullopt;
        return bytes;
    }
    if (startsWithNoCase(c.value, "data:")) {
        size_t comma = c.value.find(',');
        if (comma == std::string_view::npos) return std::nullopt;
        std::string_view meta = c.value.substr(0, comma);
        // The suffix ";base64" is 7 characters long. The size test keeps the subtraction from
        // wrapping: "data:," leaves a meta of only 5.
        if (meta.size() < 7 || !equalsNoCase(meta.substr(meta.size() - 7), ";base64")) return std::nullopt;
        if (!Base64Decode(std::string(c.value.substr(comma + 1)), &bytes)) return std::nullopt;
        return bytes;
    }
    return std::nullopt;
}

// Folds one content line at 75 bytes; continuation lines start with a space. Used for
// the photo, whose value is ASCII, so no character is split.
void appendFolded(std::string& out, const std::string& line) {
    constexpr size_t kWidth = 75;
    size_t at = 0;
    bool first = true;
    while (at < line.size() || first) {
        // The leading space counts towards the 75 bytes, so later pieces hold 74. A line of 200
        // bytes is cut into 75, 74 and 51. VCard_Parse drops exactly that one space when it joins
        // them again.
        size_t width = first ? kWidth : kWidth - 1;
        if (!first) out += ' ';
        out.append(line, at, width);
        out += "\r\n";
        at += width;
        first = false;
    }
}

NSError malformed(const std::string& why) {
    return NSError::errorWithDomain_code(ABAddressBookErrorDomain, kABErrorMalformedCard, why);
}

}  // namespace

// Takes the first FN that is not empty, else builds a name from the first N, whose components
// begin with family and given name. "Family;Given" gives "Given Family"; if one of the two is
// empty, the other stands alone. That first N ends the search even when it yields an empty name.
std::string VCard::formattedName() const {
    for (auto& line : lines_) {
        auto c = splitLine(line);
        if (c && equalsNoCase(c->name, "FN")) {
            std::string name = unescapeText(c->value);
            if (!name.empty()) return name;
        }
    }
    for (auto& line : lines_) {
        auto c = splitLine(line);
        if (c && equalsNoCase(c->name, "N")) {
            auto parts = components(c->value);
            std::string given = parts.size() > 1 ? parts[1] : "";
            std::string name = given.empty() ? parts[0] : parts[0].empty() ? given : given + " " + parts[0];
            return name;
        }
    }
    return {};
}

std::optional<std::string> VCard::photoData() const {
    for (auto& line : lines_) {
        auto c = splitLine(line);
        if (c && equalsNoCase(c->name, "PHOTO"))
            if (auto bytes = inlineData(*c)) return bytes;
    }
    return std::nullopt;
}

bool VCard::hasPhotoLine() const { return std::any_of(lines_.begin(), lines_.end(), isPhotoLine); }

// Drops every PHOTO line, including those whose value photoData cannot decode.
void VCard::removePhoto() { std::erase_if(lines_, isPhotoLine); }

void VCard::setPNGPhoto(const std::string& bytes) {
    removePhoto();
    // The line is stored unfolded, like parsed ones; VCard_Serialize folds it on writing.
    // inlineData recognises ENCODING=b, so photoData can read the picture back.
    lines_.push_back("PHOTO;ENCODING=b;TYPE=PNG:" + Base64Encode(bytes));
}

// All or nothing: the first fault discards the cards already read, and error, which may be null,
// is written only on failure.
std::optional<std::vector<VCard>> VCard_Parse(std::string_view text, NSError* error) {
    auto fail = [&](const std::string& why) -> std::optional<std::vector<VCard>> {
        if (error) *error = malformed(why);
        return std::nullopt;
    };
    if (text.size() > kVCardMaxBytes) return fail("too large");
    // Physical lines, then unfolded.
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
        at = nl == std::string_view::npos ? text.size() : nl + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // A line led by a space or a tab always continues the one before it (even an
        // empty one), so no content line of a card starts with one.
        if (!line.empty() && (line.front() == ' ' || line.front() == '\t') && !lines.empty())
            lines.back().append(line.substr(1));
        else
            lines.emplace_back(line);
    }
    std::vector<VCard> cards;
    std::optional<std::vector<std::string>> open;
    for (auto& line : lines) {
        if (!open) {
            if (line.find_first_not_of(" \t") == std::string::npos) continue;
            if (!equalsNoCase(line, "BEGIN:VCARD")) return fail("text outside a card");
            // Tested when a card opens, so exactly kVCardMaxCards cards are still accepted.
            if (cards.size() == kVCardMaxCards) return fail("too many cards");
            open.emplace();
            continue;
        }
        if (equalsNoCase(line, "END:VCARD")) {
            cards.emplace_back(std::move(*open));
            // Moving the lines out leaves the optional engaged; without the reset the next BEGIN
            // would count as a card inside a card.
            open.reset();
            continue;
        }
        if (line.empty()) continue;
        // This must come before the splitLine test, which would accept "BEGIN:VCARD" as an
        // ordinary name and value.
        if (equalsNoCase(line, "BEGIN:VCARD")) return fail("a card inside a card");
        if (!splitLine(line)) return fail("a line without a name and value");
        open->push_back(line);
    }
    if (open) return fail("a card without its end");
    if (cards.empty()) return fail("no card");
    return cards;
}

std::string VCard_Serialize(const std::vector<VCard>& cards) {
    std::string out;
    for (auto& card : cards) {
        out += "BEGIN:VCARD\r\n";
        for (auto& line : card.lines()) {
            // Only photo lines are folded; other lines may hold text beyond ASCII, which a cut at
            // a byte count could split inside a character.
            if (isPhotoLine(line)) appendFolded(out, line);
            else out += line + "\r\n";
        }
        out += "END:VCARD\r\n";
    }
    return out;
}
