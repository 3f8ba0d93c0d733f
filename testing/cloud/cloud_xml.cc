/*
 * Parses SOAP requests by recursive descent into an owned element tree and builds answer elements
 * as text. Reader moves one cursor over the caller's bytes, and a false from any parsing step
 * travels straight up, so ParseXml yields a whole tree or nothing. ReadSoapRequest picks the
 * operation out of that tree, and the decimal, boolean and base64 readers then convert the text of
 * single elements. On the way out, the typed XmlOut writers go through Text, which escapes, and
 * then Raw, which appends; SoapEnvelope wraps the finished content.
 */
#include "cloud_xml.h"

#include <cctype>
#include <climits>

#include "fake_soap_service.h"

namespace zqe_cloud {
namespace {

// Good for one pass over one document. After a false the cursor stands where reading stopped and
// the output may be half filled, so the caller has to drop both rather than try again.
class Reader {
public:
    explicit Reader(std::string_view in) : in_(in) {}

    std::optional<XmlElement> Document() {
        if (!Misc()) return std::nullopt;
        // Misc stops at a "<!DOCTYPE" too; Element then finds no name after '<' and fails. No
        // document can therefore declare entities of its own.
        if (!Peek('<')) return std::nullopt;
        XmlElement root;
        if (!Element(&root, 1)) return std::nullopt;
        // Trailing comments and white space are fine, but a second root or stray text leaves the
        // cursor short of the end and rejects the document.
        if (!Misc() || pos_ != in_.size()) return std::nullopt;
        return root;
    }

private:
    bool Peek(char c) const { return pos_ < in_.size() && in_[pos_] == c; }
    // substr throws when its start lies beyond the end, so this relies on pos_ never exceeding
    // in_.size(). At the end itself the view is empty and simply compares unequal.
    bool StartsWith(std::string_view s) const { return in_.substr(pos_, s.size()) == s; }
    void SkipSpace() {
        while (pos_ < in_.size() && (in_[pos_] == ' ' || in_[pos_] == '\t' || in_[pos_] == '\r' || in_[pos_] == '\n'))
            ++pos_;
    }
    bool SkipPast(std::string_view end) {
        size_t at = in_.find(end, pos_);
        if (at == std::string_view::npos) return false;
        pos_ = at + end.size();
        return true;
    }
    // White space, comments and processing instructions between top-level items.
    bool Misc() {
        for (;;) {
            SkipSpace();
            if (StartsWith("<?")) {
                if (!SkipPast("?>")) return false;
            } else if (StartsWith("<!--")) {
                if (!SkipPast("-->")) return false;
            } else {
                return true;
            }
        }
    }
    // The cast matters because isalnum is undefined for negative char values. Bytes from 0x80 up
    // pass so that UTF-8 names work, and ':' is a name character, which keeps the prefix in the
    // name.
    static bool NameChar(char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' || c == '.' ||
               (static_cast<unsigned char>(c) >= 0x80);
    }
    bool Name(std::string* out) {
        size_t start = pos_;
        while (pos_ < in_.size() && NameChar(in_[pos_])) ++pos_;
        if (pos_ == start) return false;
        out->assign(in_.substr(start, pos_ - start));
        return true;
    }
    // Called with the cursor on '&'; appends the decoded character and leaves the cursor after
    // ';'. For "&#x41;" the name is "#x41", the digits are "41", and 4 * 16 + 1 = 65 appends "A".
    bool Entity(std::string* out) {
        size_t end = in_.find(';', pos_);
        // The distance counts the '&', so a name may have up to 11 characters. This turns away a
        // bare '&' whose next ';' is far off in the text.
        if (end == std::string_view::npos || end - pos_ > 12) return false;
        std::string_view name = in_.substr(pos_ + 1, end - pos_ - 1);
        pos_ = end + 1;
        if (name == "lt") *out += '<';
        else if (name == "gt") *out += '>';
        else if (name == "amp") *out += '&';
        else if (name == "quot") *out += '"';
        else if (name == "apos") *out += '\'';
        else if (name.size() > 1 && name[0] == '#') {
            unsigned long code = 0;
            bool hex = name[1] == 'x';
            std::string_view digits = name.substr(hex ? 2 : 1);
            if (digits.empty()) return false;
            for (char c : digits) {
                // A hex letter maps through its lower case, so 'F' gives 'f' - 'a' + 10 = 15. In a
                // decimal reference the same letter gives -1 and fails the entity.
                int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                        : hex && std::isxdigit(static_cast<unsigned char>(c)) ? std::tolower(c) - 'a' + 10
                                                                                : -1;
                if (v < 0) return false;
                code = code * (hex ? 16 : 10) + static_cast<unsigned long>(v);
                // Checked after each digit, not once at the end: the value stays small enough that
                // the next multiplication by 16 cannot overflow, however many digits follow.
                if (code > 0x10FFFF) return false;
            }
            AppendUtf8(out, code);
        } else {
            return false;
        }
        return true;
    }
    // Splits the code point into six-bit groups behind a lead byte that tells the length. 0xE9
    // becomes 0xC3 0xA9: 0xC0 | 3, then 0x80 | 0x29.
    static void AppendUtf8(std::string* out, unsigned long c) {
        if (c < 0x80) {
            *out += static_cast<char>(c);
        } else if (c < 0x800) {
            *out += static_cast<char>(0xC0 | (c >> 6));
            *out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            *out += static_cast<char>(0xE0 | (c >> 12));
            *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            *out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            *out += static_cast<char>(0xF0 | (c >> 18));
            *out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            *out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    bool Attributes() {
        for (;;) {
            SkipSpace();
            // Stops without consuming the '>' or '/', since Element has to tell a start tag from a
            // self-closing one. A '/' not followed by '>' is refused there.
            if (Peek('>') || Peek('/')) return true;
            // Entities in attribute values are decoded into this string just to check them.
            // Namespace declarations are dropped like other attributes, so prefixes are never
            // resolved to a namespace.
            std::string name, ignored;
            if (!Name(&name)) return false;
            SkipSpace();
            if (!Peek('=')) return false;
            ++pos_;
            SkipSpace();
            if (!Peek('"') && !Peek('\'')) return false;
            char quote = in_[pos_++];
            // Ends at the same quote character that opened the value; the other kind may appear
            // inside.
            while (pos_ < in_.size() && in_[pos_] != quote) {
                if (in_[pos_] == '<') return false;
                if (in_[pos_] == '&') {
                    if (!Entity(&ignored)) return false;
                } else {
                    ++pos_;
                }
            }
            if (pos_ >= in_.size()) return false;
            ++pos_;
        }
    }
    // At '<' of a start tag.
    bool Element(XmlElement* e, size_t depth) {
        // The root has depth 1, so 64 levels pass and the 65th fails, which bounds the recursion
        // and with it the stack. The element count runs over the whole document, not per parent.
        if (depth > kXmlMaxDepth || ++elements_ > kXmlMaxElements) return false;
        ++pos_;
        if (!Name(&e->name)) return false;
        if (!Attributes()) return false;
        if (StartsWith("/>")) {
            pos_ += 2;
            return true;
        }
        if (!Peek('>')) return false;
        ++pos_;
        for (;;) {
            // Input that ends before the end tag is a failure, so a truncated request gives no
            // partial tree.
            if (pos_ >= in_.size()) return false;
            char c = in_[pos_];
            if (c == '<') {
                if (StartsWith("</")) {
                    pos_ += 2;
                    std::string name;
                    // Compared as written, prefix included: "S:Body" closed by "Body" is a
                    // mismatch.
                    if (!Name(&name) || name != e->name) return false;
                    SkipSpace();
                    if (!Peek('>')) return false;
                    ++pos_;
                    return true;
                }
                // Comments and CDATA have to be tested before the general "<!" case below, which
                // refuses every other declaration.
                if (StartsWith("<!--")) {
                    if (!SkipPast("-->")) return false;
                } else if (StartsWith("<![CDATA[")) {
                    size_t start = pos_ + 9;
                    if (!SkipPast("]]>")) return false;
                    // The 9 is the length of the opening marker and the 3 that of "]]>". For
                    // "<![CDATA[ab]]>" at position 0, start is 9 and the cursor ends at 14, so 14
                    // - 3 - 9 = 2 bytes are taken, with entities left undecoded.
                    e->text.append(in_.substr(start, pos_ - 3 - start));
                } else if (StartsWith("<?")) {
                    if (!SkipPast("?>")) return false;
                } else if (StartsWith("<!")) {
                    return false;
                } else {
                    e->children.emplace_back();
                    // The reference to back() stays valid during the call because the recursion
                    // grows the child's own vector, not this one.
                    if (!Element(&e->children.back(), depth + 1)) return false;
                }
            } else if (c == '&') {
                if (!Entity(&e->text)) return false;
            } else {
                // White space is kept, so the indentation between children ends up in the parent's
                // text.
                e->text += c;
                ++pos_;
            }
        }
    }

    // A view, not a copy: the document must outlive the Reader. The finished tree holds its own
    // strings and does not depend on it.
    std::string_view in_;
    size_t pos_ = 0;
    size_t elements_ = 0;
};

// Gives -1 for '=', line feeds and other characters outside the two alphabets, which Base64Decode
// takes as a sign to skip.
int Base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
}

}  // namespace

// The result points into `name`, so it is valid only while the element lives unchanged.
std::string_view XmlElement::LocalName() const {
    std::string_view n = name;
    size_t colon = n.find(':');
    return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// Compares the full name, so a prefixed child is not found by its local name. The pointer refers
// into `children` and dangles once that vector is changed or destroyed.
const XmlElement* XmlElement::Child(std::string_view n) const {
    for (const XmlElement& c : children)
        if (c.name == n) return &c;
    return nullptr;
}

std::vector<const XmlElement*> XmlElement::ChildrenNamed(std::string_view n) const {
    std::vector<const XmlElement*> out;
    for (const XmlElement& c : children)
        if (c.name == n) out.push_back(&c);
    return out;
}

std::optional<std::string> XmlElement::ChildText(std::string_view n) const {
    const XmlElement* c = Child(n);
    // Keeps a missing child (nullopt) apart from an empty one, which gives an empty string.
    if (!c) return std::nullopt;
    return c->text;
}

std::optional<XmlElement> ParseXml(std::string_view document) { return Reader(document).Document(); }

std::optional<SoapRequest> ReadSoapRequest(std::string_view soapAction, std::string_view document) {
    std::optional<XmlElement> root = ParseXml(document);
    if (!root || root->LocalName() != "Envelope") return std::nullopt;
    for (const XmlElement& part : root->children) {
        if (part.LocalName() != "Body") continue;
        // The first Body decides: when it has no child element the request is refused, even if
        // another Body follows.
        if (part.children.empty()) return std::nullopt;
        SoapRequest request;
        std::string_view action = soapAction;
        // Quotes come off only as a pair. The size test keeps a lone '"', which is both front and
        // back, from making size() - 2 wrap around.
        if (action.size() >= 2 && action.front() == '"' && action.back() == '"')
            action = action.substr(1, action.size() - 2);
        request.action = std::string(action);
        request.operation = part.children.front();
        return request;
    }
    return std::nullopt;
}

std::optional<int64_t> ParseDecimal64(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // A sign or white space without a digit behind it gives nullopt, not 0.
    if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
    // Accumulate as a magnitude; anything beyond the signed range clamps.
    unsigned long long magnitude = 0;
    bool clamped = false;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        // Below this bound, magnitude * 10 + 9 still fits. A value above it that gets another
        // digit is already far beyond LLONG_MAX, so clamping is right; the loop goes on just to
        // pass over the remaining digits.
        if (magnitude > (ULLONG_MAX - 9) / 10) {
            clamped = true;
            continue;
        }
        magnitude = magnitude * 10 + static_cast<unsigned>(text[i] - '0');
    }
    if (negative) {
        // The negative side reaches one further than the positive, so "-9223372036854775808" is
        // read exactly.
        if (clamped || magnitude > static_cast<unsigned long long>(LLONG_MAX) + 1) return LLONG_MIN;
        // Negated while unsigned, as negating the lowest value as a signed number would overflow.
        // For "-5", 0 - 5 wraps to 2^64 - 5, which converts to -5.
        return static_cast<int64_t>(0 - magnitude);
    }
    // An id above LLONG_MAX written as an unsigned decimal clamps here and loses its value; ids
    // have to arrive in the signed form that XmlOut::Id writes.
    if (clamped || magnitude > static_cast<unsigned long long>(LLONG_MAX)) return LLONG_MAX;
    return static_cast<int64_t>(magnitude);
}

std::optional<bool> ParseBoolText(std::string_view text) {
    if (text == "true") return true;
    if (text == "false") return false;
    return std::nullopt;
}

std::string Base64Decode(std::string_view text) {
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        int v = Base64Value(c);
        if (v < 0) continue;
        // Old bits fall off the top of the unsigned accumulator harmlessly, since at most 12 low
        // bits are in use. "TWE=" collects 6, then 12 bits and emits "M", keeps 4, grows to 10 and
        // emits "a"; the last 2 bits are dropped.
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    return out;
}

std::string Base64Encode(std::string_view bytes) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Written as i + 2 < size() because size() - 2 would wrap for inputs shorter than two bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        // Without the uint8_t casts a byte from 0x80 up could sign-extend and push v >> 18 outside
        // the alphabet.
        uint32_t v = (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8) |
                     static_cast<uint8_t>(bytes[i + 2]);
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // One byte left gives two characters and "==", two give three and "=": "M" becomes "TQ==" and
    // "Ma" becomes "TWE=".
    if (i < bytes.size()) {
        uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

XmlOut& XmlOut::Text(std::string_view name, std::string_view value) {
    // Only the value is escaped; the name goes into both tags as given and must already be a valid
    // element name.
    return Raw("<" + std::string(name) + ">" + fake::FakeSoapService::EscapeText(std::string(value)) + "</" +
               std::string(name) + ">");
}

XmlOut& XmlOut::Int(std::string_view name, int64_t value) { return Text(name, std::to_string(value)); }

// An id with the top bit set comes out negative: 0xFFFFFFFFFFFFFFFF is written as -1. Casting what
// ParseDecimal64 reads back to uint64_t restores the same bits.
XmlOut& XmlOut::Id(std::string_view name, uint64_t value) { return Int(name, static_cast<int64_t>(value)); }

XmlOut& XmlOut::Bool(std::string_view name, bool value) { return Text(name, value ? "true" : "false"); }

XmlOut& XmlOut::Bytes(std::string_view name, std::string_view value) { return Text(name, Base64Encode(value)); }

XmlOut& XmlOut::Nested(std::string_view name, const XmlOut& inner) {
    // Goes to Raw, not Text, because the inner content is finished markup whose tags would
    // otherwise be escaped.
    return Raw("<" + std::string(name) + ">" + inner.str() + "</" + std::string(name) + ">");
}

// Neither escapes nor checks balance, so the caller must pass well-formed XML.
XmlOut& XmlOut::Raw(std::string_view xml) {
    out_.append(xml);
    return *this;
}

std::string SoapEnvelope(std::string_view element, std::string_view ns, std::string_view content) {
    std::string e(element);
    // The namespace and content are inserted unescaped: content must be finished markup, and `ns`
    // must hold no character that needs escaping in an attribute.
    return fake::FakeSoapService::Envelope("<" + e + " xmlns=\"" + std::string(ns) + "\">" + std::string(content) +
                                           "</" + e + ">");
}

}  // namespace zqe_cloud
