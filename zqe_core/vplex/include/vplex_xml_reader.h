// VPLXmlReader: a small streaming XML reader. The document is fed in pieces as it
// arrives (VPLXmlReader_CurlWriteCallback); the reader reports open tags with their
// attributes, close tags and text to three callbacks while it reads. It keeps no tree:
// only the tag or text piece being read sits in a work buffer that the caller supplies,
// and the reader never allocates.
//
// What it knows: elements, attributes in single or double quotes, text, the five
// predefined entities (&quot; &apos; &lt; &gt; &amp;) and numeric character references
// (&#NNN; and &#xHHH;). Tag names are reported as written, a namespace prefix and its
// colon included. Processing instructions and the XML declaration ("<?...?>") and
// comments ("<!--...-->") are skipped whole, whatever their length; no callback sees
// them. Other markup ("<!DOCTYPE", CDATA sections) is read by the rules of a tag.
//
// Text between two tags may reach the text callback in several pieces, in order (the
// consumer concatenates them); where a text is cut depends only on the bytes of the
// document, never on how they were split into pieces for feeding. Every text, tag name,
// attribute name and value handed to a callback is a zero-terminated string inside the
// work buffer, valid only during the call.
//
// Errors are logged as trace lines (group VPL, sub-group VPLTRACE_SUBGRP_XML). An
// unknown entity or invalid character reference becomes "?"; a tag with no name ("<>")
// is skipped; an attribute without quotes is dropped. These leave the reader going. A
// tag or escape longer than the work buffer, a tag with 10 or more attributes, or a
// damaged reader record end the document: the feeding call returns 0, and so does every
// later one.
//
// Thread safety: none. A reader belongs to one thread at a time; the callbacks run on
// the thread that feeds it, inside the feeding call.
#ifndef ZQE_VPLEX_XML_READER_H
#define ZQE_VPLEX_XML_READER_H

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// At most this many attributes are reported on one tag; the tenth ends the document.
#define VPLXML_MAX_ATTRIBUTES 9
// Attribute list slots: the attributes and the terminating entry.
#define VPLXML_ATTRIBUTE_SLOTS 11
// Buffers this small still work but flush text at nearly every byte.
#define VPLXML_SMALL_BUFFER 15

// Called for each open tag. `attrNames` and `attrValues` are parallel lists that end
// with a null entry. For an empty-element tag ("<a/>") the close-tag callback follows
// at once with the same name.
typedef void (*VPLXmlReader_OpenTagCallback)(const char* tagName, const char** attrNames,
                                             const char** attrValues, void* ctx);
typedef void (*VPLXmlReader_CloseTagCallback)(const char* tagName, void* ctx);
// Called with each piece of text; also with the empty text before every tag that
// directly follows another one.
typedef void (*VPLXmlReader_TextCallback)(const char* text, void* ctx);

// The reader's state record: owned and placed by the caller, filled by VPLXmlReader_Init,
// changed only by the reader. Fields are listed for the record's size and for
// debugging; callers do not touch them.
typedef struct VPLXmlReader {
    VPLXmlReader_OpenTagCallback openTagCallback;
    VPLXmlReader_CloseTagCallback closeTagCallback;
    VPLXmlReader_TextCallback textCallback;
    void* ctx;
    char* buffer;
    size_t bufferSize;
    size_t writePos;  // where the next kept byte goes in the buffer
    size_t readPos;   // the byte of the fed piece being examined
    int attrCount;    // attributes read so far on the current tag
    const char* attrNames[VPLXML_ATTRIBUTE_SLOTS];
    const char* attrValues[VPLXML_ATTRIBUTE_SLOTS];
    int state;
    bool inEscape;
    size_t escapeStart;  // buffer position where the escape's name begins
    bool failed;         // the document has ended with an error; nothing more is read
} VPLXmlReader;

// Fills the record over `buffer` (`bufferSize` bytes, owned by the caller, which keeps it
// for the reader's life). Any callback may be null (that event is then not reported).
// A buffer of VPLXML_SMALL_BUFFER bytes or less is accepted with the warning
// "Dangerously small buffer (%lu)"; a null buffer or a size of 0 makes every feeding
// call fail.
void VPLXmlReader_Init(VPLXmlReader* reader, char* buffer, size_t bufferSize,
                       VPLXmlReader_OpenTagCallback openTagCallback,
                       VPLXmlReader_CloseTagCallback closeTagCallback,
                       VPLXmlReader_TextCallback textCallback, void* ctx);

// Feeds the next `size * count` bytes of the document (the signature of a libcurl write
// callback; other callers pass the byte count and 1). Returns the number of bytes fed
// when the reader took them all, 0 when the document has ended with an error (see the top
// of this file), now or in an earlier call. Callbacks run inside this call.
size_t VPLXmlReader_CurlWriteCallback(const void* bytes, size_t size, size_t count, void* reader);

#ifdef __cplusplus
}
#endif

#endif
