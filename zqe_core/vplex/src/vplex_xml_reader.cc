// The streaming XML reader: one state machine stepped byte by byte over the caller's
// work buffer. Every kept byte is written at the write position, which only moves
// forward while a tag, name, value or text is being collected; finished pieces are
// zero-terminated in place and handed to the callbacks.
#include "vplex_xml_reader.h"

#include <cstdint>
#include <cstring>

#include "vpl_error.h"
#include "vplex_trace.h"

namespace {

#define XML_LOG_ERR(...) VPLTRACE_LOG_ERR(VPLTRACE_GRP_VPL, VPLTRACE_SUBGRP_XML, __VA_ARGS__)
#define XML_LOG_WARN(...) VPLTRACE_LOG_WARN(VPLTRACE_GRP_VPL, VPLTRACE_SUBGRP_XML, __VA_ARGS__)

enum State {
    kText = 0,
    kAfterLt = 1,
    kOpenName = 2,
    kCloseName = 3,
    kBetweenAttrs = 4,
    kAttrName = 5,
    kAfterEquals = 6,
    kValueApos = 7,
    kValueQuot = 8,
    kSkipToGt = 9,
    // Markup skipped whole: "<?...?>" and "<!--...-->". In these states bytes are
    // neither kept nor read as escapes, so neither length nor content matters.
    kInPi = 10,
    kInPiQuestion = 11,  // a "?" inside "<?...": a ">" now ends it
    kAfterBang = 12,     // "<!": a comment if "--" follows, else a tag named "!..."
    kAfterBangDash = 13,
    kInComment = 14,
    kInCommentDash = 15,
    kInCommentDashDash = 16,
};

// A text is flushed in pieces once it comes this close to the end of the buffer, and
// waits at most until this close for the end of a UTF-8 character.
constexpr size_t kFlushMargin = 15;
constexpr size_t kUtf8WaitMargin = 10;
constexpr uint32_t kMaxCodePoint = 0x10FFFF;

bool IsSkipState(int state) {
    return state == kInPi || state == kInPiQuestion || state == kInComment || state == kInCommentDash ||
           state == kInCommentDashDash;
}

bool IsWhite(unsigned char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The code point of a numeric character reference's name ("#65", "#x41", "#0001114111"):
// any number of digits, leading zeros included, up to the Unicode maximum. Zero and the
// surrogate range are refused as well: the one would cut every text that holds it short
// (texts are zero-terminated), the other is no character and not valid as UTF-8.
int utf32CodePointFromNCR(const char* name, uint32_t* codePoint) {
    const char* p = name + 1;  // after "#"
    const bool hex = (*p == 'x');
    if (hex) ++p;
    uint32_t value = 0;
    bool digits = false, valid = true;
    for (; *p != '\0'; ++p) {
        const int d = hex ? HexValue(*p) : ((*p >= '0' && *p <= '9') ? *p - '0' : -1);
        if (d < 0) {
            valid = false;
            break;
        }
        digits = true;
        // Once past the maximum the value stays there: more digits only make it larger.
        if (value <= kMaxCodePoint) value = value * (hex ? 16 : 10) + static_cast<uint32_t>(d);
    }
    if (!valid || !digits || value == 0 || value > kMaxCodePoint || (value >= 0xD800 && value <= 0xDFFF)) {
        XML_LOG_ERR("utf32CodePointFromNCR returning VPL_ERR_INVALID;");
        return VPL_ERR_INVALID;
    }
    *codePoint = value;
    return 0;
}

// UTF-8 of a valid code point; returns the byte count (1 to 4).
size_t ncrToUtf8(uint32_t cp, unsigned char out[4]) {
    if (cp < 0x80) {
        out[0] = static_cast<unsigned char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<unsigned char>(0xC0 | (cp >> 6));
        out[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = static_cast<unsigned char>(0xE0 | (cp >> 12));
        out[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<unsigned char>(0xF0 | (cp >> 18));
    out[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    return 4;
}

// The bytes an escape's name stands for; an unusable name stands for "?".
size_t ResolveEscape(const char* name, unsigned char out[4]) {
    static const struct {
        const char* name;
        char value;
    } kEntities[] = {{"quot", '"'}, {"apos", '\''}, {"lt", '<'}, {"gt", '>'}, {"amp", '&'}};
    for (const auto& e : kEntities) {
        if (std::strcmp(name, e.name) == 0) {
            out[0] = static_cast<unsigned char>(e.value);
            return 1;
        }
    }
    if (name[0] == '#') {
        uint32_t cp = 0;
        int rv = utf32CodePointFromNCR(name, &cp);
        if (rv == 0) return ncrToUtf8(cp, out);
        XML_LOG_ERR("utf32CodePointFromNCR error: %d", rv);
        XML_LOG_ERR("Bad NCR escape sequence: &%s; (error %d)", name, rv);
    } else {
        XML_LOG_ERR("Unrecognized XML escape sequence: &%s;", name);
    }
    out[0] = '?';
    return 1;
}

class Machine {
public:
    explicit Machine(VPLXmlReader* r) : r_(r) {}

    // Examines one input byte. False when the document has ended with an error.
    bool Feed(unsigned char c) {
        if (IsSkipState(r_->state)) {
            Skip(c);
            return true;
        }
        if (!r_->inEscape) {
            if (c == '&') {
                r_->inEscape = true;
                r_->escapeStart = r_->writePos;
                return true;
            }
            r_->buffer[r_->writePos] = static_cast<char>(c);
            Step(c, true);
            return Check();
        }
        if (c != ';') {
            r_->buffer[r_->writePos++] = static_cast<char>(c);
            return Check();
        }
        r_->buffer[r_->writePos] = '\0';
        unsigned char resolved[4];
        size_t n = ResolveEscape(r_->buffer + r_->escapeStart, resolved);
        r_->writePos = r_->escapeStart;
        r_->inEscape = false;
        for (size_t i = 0; i < n; ++i) {
            r_->buffer[r_->writePos] = static_cast<char>(resolved[i]);
            Step(resolved[i], false);
            if (!Check()) return false;
        }
        return true;
    }

private:
    bool Check() {
        if (r_->failed) return false;
        if (r_->attrCount >= VPLXML_MAX_ATTRIBUTES + 1) {
            XML_LOG_ERR("Too many attributes (>=%d) on tag %s", VPLXML_MAX_ATTRIBUTES + 1, r_->buffer);
            r_->failed = true;
            return false;
        }
        if (r_->writePos >= r_->bufferSize) {
            XML_LOG_ERR("Overflow error: it seems a tag or escape sequence was longer than reader->bufferSize(%lu).",
                        static_cast<unsigned long>(r_->bufferSize));
            r_->failed = true;
            return false;
        }
        return true;
    }

    // The current byte, already written at the write position, stays in the buffer.
    void Keep() { ++r_->writePos; }
    // Ends a name, value or text in place of the current byte.
    void EndPiece() { r_->buffer[r_->writePos++] = '\0'; }
    void Restart() { r_->writePos = 0; }

    void Open() {
        if (r_->openTagCallback) r_->openTagCallback(r_->buffer, r_->attrNames, r_->attrValues, r_->ctx);
    }
    void Close() {
        if (r_->closeTagCallback) r_->closeTagCallback(r_->buffer, r_->ctx);
    }
    void EndAttributeLists() {
        r_->attrNames[r_->attrCount] = nullptr;
        r_->attrValues[r_->attrCount] = nullptr;
    }

    void Skip(unsigned char c) {
        switch (r_->state) {
        case kInPi:
            if (c == '?') r_->state = kInPiQuestion;
            break;
        case kInPiQuestion:
            if (c == '>') {
                Restart();
                r_->state = kText;
            } else if (c != '?') {
                r_->state = kInPi;
            }
            break;
        case kInComment:
            if (c == '-') r_->state = kInCommentDash;
            break;
        case kInCommentDash:
            r_->state = (c == '-') ? kInCommentDashDash : kInComment;
            break;
        case kInCommentDashDash:
            if (c == '>') {
                Restart();
                r_->state = kText;
            } else if (c != '-') {
                r_->state = kInComment;
            }
            break;
        }
    }

    void Text(unsigned char c, bool plain) {
        if (plain && c == '<') {
            EndPiece();
            if (r_->textCallback) r_->textCallback(r_->buffer, r_->ctx);
            r_->attrCount = 0;
            EndAttributeLists();
            Restart();
            r_->state = kAfterLt;
            return;
        }
        if (r_->writePos + kFlushMargin < r_->bufferSize) {
            Keep();
            return;
        }
        bool continuation = (c & 0xC0) == 0x80;
        if (continuation && r_->writePos + kUtf8WaitMargin < r_->bufferSize) {
            Keep();
            return;
        }
        if (continuation)
            XML_LOG_WARN("Needed to flush data in the middle of a UTF8 character; input may not be valid UTF8");
        if (r_->writePos > 0) {
            r_->buffer[r_->writePos] = '\0';
            if (r_->textCallback) r_->textCallback(r_->buffer, r_->ctx);
        }
        r_->buffer[0] = static_cast<char>(c);
        r_->writePos = 1;
    }

    void OpenName(unsigned char c, bool plain) {
        r_->state = kOpenName;
        if (plain && IsWhite(c)) {
            EndPiece();
            r_->state = kBetweenAttrs;
        } else if (plain && c == '>') {
            EndPiece();
            Open();
            Restart();
            r_->state = kText;
        } else if (plain && c == '/') {
            EndPiece();
            Open();
            Close();
            Restart();
            r_->state = kSkipToGt;
        } else {
            Keep();
        }
    }

    void Step(unsigned char c, bool plain) {
        switch (r_->state) {
        case kText:
            Text(c, plain);
            break;
        case kAfterLt:
            if (plain && c == '/') {
                Restart();
                r_->state = kCloseName;
            } else if (plain && c == '>') {
                XML_LOG_ERR("Error: tag with no name (<>)");
                Restart();
                r_->state = kText;
            } else if (plain && c == '?') {
                Restart();
                r_->state = kInPi;
            } else if (plain && c == '!') {
                Keep();
                r_->state = kAfterBang;
            } else {
                Keep();
                r_->state = kOpenName;
            }
            break;
        case kAfterBang:
            if (plain && c == '-') {
                Keep();
                r_->state = kAfterBangDash;
            } else {
                OpenName(c, plain);
            }
            break;
        case kAfterBangDash:
            if (plain && c == '-') {
                Restart();
                r_->state = kInComment;
            } else {
                OpenName(c, plain);
            }
            break;
        case kOpenName:
            OpenName(c, plain);
            break;
        case kCloseName:
            if (plain && (IsWhite(c) || c == '>')) {
                EndPiece();
                Close();
                if (c == '>') {
                    Restart();
                    r_->state = kText;
                } else {
                    r_->state = kSkipToGt;
                }
            } else {
                Keep();
            }
            break;
        case kBetweenAttrs:
            if (plain && IsWhite(c)) break;
            if (plain && (c == '>' || c == '/')) {
                EndAttributeLists();
                Open();
                if (c == '/') Close();
                Restart();
                r_->state = (c == '>') ? kText : kSkipToGt;
            } else {
                r_->attrNames[r_->attrCount] = r_->buffer + r_->writePos;
                r_->attrValues[r_->attrCount] = nullptr;
                Keep();
                r_->state = kAttrName;
            }
            break;
        case kAttrName:
            if (plain && c == '=') {
                EndPiece();
                r_->state = kAfterEquals;
            } else {
                Keep();
            }
            break;
        case kAfterEquals:
            if (plain && (c == '"' || c == '\'')) {
                r_->attrValues[r_->attrCount] = r_->buffer + r_->writePos;
                r_->state = (c == '"') ? kValueQuot : kValueApos;
            } else {
                XML_LOG_ERR("Error: unquoted attribute value in tag %s", r_->buffer);
                r_->attrNames[r_->attrCount] = nullptr;
                r_->attrValues[r_->attrCount] = nullptr;
                r_->state = kBetweenAttrs;
                // A tag end right after "=" still ends the tag.
                if (plain && (IsWhite(c) || c == '>' || c == '/')) Step(c, plain);
            }
            break;
        case kValueApos:
        case kValueQuot:
            if (plain && c == ((r_->state == kValueQuot) ? '"' : '\'')) {
                EndPiece();
                ++r_->attrCount;
                r_->state = kBetweenAttrs;
            } else {
                Keep();
            }
            break;
        case kSkipToGt:
            if (plain && c == '>') {
                Restart();
                r_->state = kText;
            }
            break;
        default:
            XML_LOG_ERR("Corrupt reader->state(%d)", r_->state);
            r_->failed = true;
            break;
        }
    }

    VPLXmlReader* r_;
};

}  // namespace

void VPLXmlReader_Init(VPLXmlReader* reader, char* buffer, size_t bufferSize,
                       VPLXmlReader_OpenTagCallback openTagCallback,
                       VPLXmlReader_CloseTagCallback closeTagCallback,
                       VPLXmlReader_TextCallback textCallback, void* ctx) {
    if (reader == nullptr) return;
    *reader = VPLXmlReader{};
    reader->openTagCallback = openTagCallback;
    reader->closeTagCallback = closeTagCallback;
    reader->textCallback = textCallback;
    reader->ctx = ctx;
    reader->buffer = buffer;
    reader->bufferSize = bufferSize;
    reader->state = kText;
    if (buffer == nullptr || bufferSize == 0) reader->failed = true;
    if (bufferSize <= VPLXML_SMALL_BUFFER)
        XML_LOG_WARN("Dangerously small buffer (%lu)", static_cast<unsigned long>(bufferSize));
}

namespace {

// Per state, the bytes that need a decision of the state machine (which end a name, a
// value or a text, or begin an escape); every other plain byte is simply kept.
struct StopTable {
    bool stop[256] = {};
    constexpr StopTable(const char* bytes) {
        for (const char* b = bytes; *b != '\0'; ++b) stop[static_cast<unsigned char>(*b)] = true;
    }
};
constexpr StopTable kTextStops("<&");
constexpr StopTable kOpenNameStops("\t\n\r />&");
constexpr StopTable kCloseNameStops("\t\n\r >&");
constexpr StopTable kAttrNameStops("=&");
constexpr StopTable kQuotStops("\"&");
constexpr StopTable kAposStops("'&");

// How many of the `avail` bytes at `in` the machine would only keep, one after the other,
// from where it stands: it copies them in one go instead. The run stops before a byte that
// needs a decision, and where the byte-wise path would start flushing a text or report an
// overflow, so that every piece handed out, and every error, is exactly the same.
size_t KeepRun(VPLXmlReader* r, const unsigned char* in, size_t avail) {
    if (r->inEscape) return 0;
    const StopTable* table;
    size_t room;
    switch (r->state) {
    case kText:
        table = &kTextStops;
        room = r->bufferSize > r->writePos + kFlushMargin ? r->bufferSize - kFlushMargin - r->writePos : 0;
        break;
    case kOpenName:
    case kCloseName:
    case kAttrName:
    case kValueQuot:
    case kValueApos:
        table = r->state == kOpenName    ? &kOpenNameStops
                : r->state == kCloseName ? &kCloseNameStops
                : r->state == kAttrName  ? &kAttrNameStops
                : r->state == kValueQuot ? &kQuotStops
                                         : &kAposStops;
        // A kept byte at the last place of the buffer is an overflow: left to the byte path.
        room = r->bufferSize > r->writePos + 1 ? r->bufferSize - 1 - r->writePos : 0;
        break;
    default:
        return 0;
    }
    const size_t limit = avail < room ? avail : room;
    size_t n = 0;
    while (n < limit && !table->stop[in[n]]) ++n;
    if (n > 0) {
        std::memcpy(r->buffer + r->writePos, in, n);
        r->writePos += n;
    }
    return n;
}

}  // namespace

size_t VPLXmlReader_CurlWriteCallback(const void* bytes, size_t size, size_t count, void* readerPtr) {
    auto* reader = static_cast<VPLXmlReader*>(readerPtr);
    if (reader == nullptr || reader->failed) return 0;
    size_t total = size * count;
    if (count != 0 && total / count != size) return 0;
    if (total != 0 && bytes == nullptr) return 0;
    const auto* in = static_cast<const unsigned char*>(bytes);
    Machine machine(reader);
    for (reader->readPos = 0; reader->readPos < total;) {
        const size_t kept = KeepRun(reader, in + reader->readPos, total - reader->readPos);
        if (kept > 0) {
            reader->readPos += kept;
            continue;
        }
        if (!machine.Feed(in[reader->readPos])) return 0;
        ++reader->readPos;
    }
    return total;
}
