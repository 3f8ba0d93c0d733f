// VPLXmlWriter: builds one XML document inside one caller-supplied buffer of fixed size,
// without allocating. Open tags go to the front of the buffer's content area; their close
// tags wait, newest first, at its back until CloseTag (or GetString) moves them to the
// front. The writer never fails while writing: it stores a byte only where it fits but
// counts every byte, and the one check comes at the end, in VPLXmlWriter_GetString.
//
// Layout: the writer's state is kept at the head of the caller's buffer (the fields
// below, 10 bytes), the content area follows. The buffer must be aligned for a 32-bit
// integer (every heap buffer is). Capacity is the buffer size less 12 (0 for 12 bytes or
// less), at most 65,535; the content area holds the document and its ending zero byte.
//
// Escaping, in every escaped write (tag names, attribute names and values, text): '"'
// becomes "&quot;", '&' "&amp;", '\'' "&apos;", '<' "&lt;" and '>' "&gt;"; every other
// byte is written unchanged. The writer adds no line breaks or indentation.
//
// Thread safety: none; a writer belongs to one thread at a time. Texts passed in are
// zero-terminated and only read during the call.
#ifndef ZQE_VPLEX_XML_WRITER_H
#define ZQE_VPLEX_XML_WRITER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VPLXmlWriter {
    uint32_t frontLength;  // bytes of finished document text, from the start of the content
    uint32_t backLength;   // bytes of pending close tags, at the end of the content area
    uint16_t capacity;     // size of the content area
    // The content area begins here, at offset VPLXMLWRITER_CONTENT_OFFSET.
} VPLXmlWriter;

#define VPLXMLWRITER_CONTENT_OFFSET 10
#define VPLXMLWRITER_OVERHEAD 12
#define VPLXMLWRITER_MAX_CAPACITY 65535

// Starts a document over the caller's buffer of `bufferSize` bytes, `writer` being the
// start of that buffer: both lengths 0, capacity as above.
void VPLXmlWriter_Init(VPLXmlWriter* writer, size_t bufferSize);

// Appends `text` unchanged (for the XML declaration).
void VPLXmlWriter_InsertRaw(VPLXmlWriter* writer, const char* text);

// Appends `text` escaped.
void VPLXmlWriter_InsertEscaped(VPLXmlWriter* writer, const char* text);

// Appends "<name", for each of the `attrCount` pairs of (const char*) attribute name and
// value that follow a space, the name, "=\"", the value and "\"", then ">", all escaped;
// and remembers "</name>" as the innermost pending close tag.
void VPLXmlWriter_OpenTag(VPLXmlWriter* writer, const char* tagName, int attrCount, ...);

// Closes the innermost open element: moves its pending close tag to the front. Does
// nothing when no close tag is pending or the document has already overflowed. A back
// area that holds no complete close tag means the writer was damaged: the process stops
// with the assertion "Data corruption detected: %lu, %hu".
void VPLXmlWriter_CloseTag(VPLXmlWriter* writer);

// Finishes the document: closes every element still open (innermost first), ends the
// text with a zero byte and returns it (inside the caller's buffer, valid while the buffer
// lives). `outLength`, when not null, receives the size the document needs, its ending
// zero included, whether it fitted or not. Returns null when that size exceeds the
// capacity. Calling it again returns the same text.
const char* VPLXmlWriter_GetString(VPLXmlWriter* writer, uint32_t* outLength);

#ifdef __cplusplus
}
#endif

#endif
