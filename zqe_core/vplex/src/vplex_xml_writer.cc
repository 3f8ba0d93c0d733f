// The fixed-buffer XML writer. The front text grows from the start of the content area;
// pending close tags are pushed byte by byte, last byte first, from the end of the
// content area towards its start, so that read forward the back area is the innermost
// close tag followed by the outer ones.
#include "vplex_xml_writer.h"

#include <cstdarg>
#include <cstring>

#include "vplex_assert.h"

namespace {

char* Content(VPLXmlWriter* w) { return reinterpret_cast<char*>(w) + VPLXMLWRITER_CONTENT_OFFSET; }

// Counts saturate rather than wrap, so an absurdly long text can only ever look too
// large, never small enough to be returned.
uint32_t Inc(uint32_t n) { return n == UINT32_MAX ? n : n + 1; }

void PutFront(VPLXmlWriter* w, char c) {
    if (w->frontLength < w->capacity) Content(w)[w->frontLength] = c;
    w->frontLength = Inc(w->frontLength);
}

void PushBack(VPLXmlWriter* w, char c) {
    w->backLength = Inc(w->backLength);
    if (w->backLength <= w->capacity) Content(w)[w->capacity - w->backLength] = c;
}

bool Overflowed(const VPLXmlWriter* w) {
    return static_cast<uint64_t>(w->frontLength) + w->backLength + 1 > w->capacity;
}

const char* EscapeOf(char c) {
    switch (c) {
    case '"': return "&quot;";
    case '&': return "&amp;";
    case '\'': return "&apos;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    default: return nullptr;
    }
}

void FrontRaw(VPLXmlWriter* w, const char* text) {
    for (; *text != '\0'; ++text) PutFront(w, *text);
}

void FrontEscaped(VPLXmlWriter* w, const char* text) {
    for (; *text != '\0'; ++text) {
        const char* esc = EscapeOf(*text);
        if (esc != nullptr)
            FrontRaw(w, esc);
        else
            PutFront(w, *text);
    }
}

// Pushes the escaped form of `text` onto the back, last byte first.
void BackEscapedReversed(VPLXmlWriter* w, const char* text) {
    for (size_t i = std::strlen(text); i-- > 0;) {
        const char* esc = EscapeOf(text[i]);
        if (esc == nullptr) {
            PushBack(w, text[i]);
            continue;
        }
        for (size_t j = std::strlen(esc); j-- > 0;) PushBack(w, esc[j]);
    }
}

}  // namespace

void VPLXmlWriter_Init(VPLXmlWriter* writer, size_t bufferSize) {
    writer->frontLength = 0;
    writer->backLength = 0;
    size_t capacity = bufferSize > VPLXMLWRITER_OVERHEAD ? bufferSize - VPLXMLWRITER_OVERHEAD : 0;
    writer->capacity = static_cast<uint16_t>(capacity > VPLXMLWRITER_MAX_CAPACITY ? VPLXMLWRITER_MAX_CAPACITY : capacity);
}

void VPLXmlWriter_InsertRaw(VPLXmlWriter* writer, const char* text) {
    if (text != nullptr) FrontRaw(writer, text);
}

void VPLXmlWriter_InsertEscaped(VPLXmlWriter* writer, const char* text) {
    if (text != nullptr) FrontEscaped(writer, text);
}

void VPLXmlWriter_OpenTag(VPLXmlWriter* writer, const char* tagName, int attrCount, ...) {
    if (tagName == nullptr) tagName = "";
    PutFront(writer, '<');
    FrontEscaped(writer, tagName);
    va_list ap;
    va_start(ap, attrCount);
    for (int i = 0; i < attrCount; ++i) {
        const char* name = va_arg(ap, const char*);
        const char* value = va_arg(ap, const char*);
        PutFront(writer, ' ');
        FrontEscaped(writer, name != nullptr ? name : "");
        PutFront(writer, '=');
        PutFront(writer, '"');
        FrontEscaped(writer, value != nullptr ? value : "");
        PutFront(writer, '"');
    }
    va_end(ap);
    PutFront(writer, '>');

    PushBack(writer, '>');
    BackEscapedReversed(writer, tagName);
    PushBack(writer, '/');
    PushBack(writer, '<');
}

void VPLXmlWriter_CloseTag(VPLXmlWriter* writer) {
    if (Overflowed(writer) || writer->backLength == 0) return;
    char* content = Content(writer);
    const char* back = content + (writer->capacity - writer->backLength);
    if (std::memchr(back, '>', writer->backLength) == nullptr)
        FAILED_ASSERT("Data corruption detected: %lu, %hu", static_cast<unsigned long>(writer->backLength),
                      writer->capacity);
    char c;
    do {
        c = content[writer->capacity - writer->backLength];
        content[writer->frontLength++] = c;
        --writer->backLength;
    } while (c != '>');
}

const char* VPLXmlWriter_GetString(VPLXmlWriter* writer, uint32_t* outLength) {
    uint64_t needed = static_cast<uint64_t>(writer->frontLength) + writer->backLength + 1;
    if (outLength != nullptr) *outLength = needed > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(needed);
    if (needed > writer->capacity) return nullptr;
    char* content = Content(writer);
    std::memmove(content + writer->frontLength, content + (writer->capacity - writer->backLength), writer->backLength);
    writer->frontLength += writer->backLength;
    writer->backLength = 0;
    content[writer->frontLength] = '\0';
    return content;
}
