// ProtoXmlParseState: reads an XML document (a SOAP response body) straight into a
// protobuf message while it streams in. It owns a VPLXmlReader and turns its callbacks
// into calls of per-type element handlers, which a schema's XML binding registers under
// the message's full type name ("vplex.ias.LoginResponseType"). The machinery knows no
// schema: it finds the outer element (the response element, at any depth, matched by
// its name exactly as written, prefix included), keeps a stack of the messages being
// filled with the element depth at which each was entered, hands each direct child
// element of the current message to that message type's handlers, and records the first
// error as text. After the first error no handler runs and the text keeps that error.
//
// Every response type has a subclass named ParseState followed by the type's name
// (vplex::ias::ParseStateLoginResponseType), whose constructor takes the same arguments
// and registers its schema's handlers; see vplex_proto_xml_binding.h.
//
// Use: construct with the response element's name and the message to fill; feed the body
// to getReader() (VPLXmlReader_CurlWriteCallback); then ask hasErrors()/errorDetail().
// An outer element that never comes is no error: the message stays as it was.
//
// Thread safety: none. A parse state is used by one call at a time; its callbacks run on
// the thread that feeds its reader.
#ifndef ZQE_VPLEX_PROTO_XML_PARSE_STATE_H
#define ZQE_VPLEX_PROTO_XML_PARSE_STATE_H

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "vplex_xml_reader.h"

namespace google::protobuf {
class Descriptor;
class FieldDescriptor;
class Message;
class Reflection;
}

struct ProtoXmlParseStateImpl;

// An element handler: the element's name (as the reader reported it) and the inner state.
// An open handler runs when a direct child of the current message opens, a close handler
// when it closes, the child's text then being in `elementText`.
typedef void (*ProtoXmlHandler)(const char* tag, ProtoXmlParseStateImpl* state);

// Size of the reader's work buffer: the longest tag, with its attributes, that a response
// may hold.
#define PROTO_XML_READER_BUFFER_SIZE 512

// The inner state. The bindings' handlers receive it and use its fields directly.
struct ProtoXmlParseStateImpl {
    ProtoXmlParseStateImpl(const char* outerTag, google::protobuf::Message* message);
    ProtoXmlParseStateImpl(const ProtoXmlParseStateImpl&) = delete;
    ProtoXmlParseStateImpl& operator=(const ProtoXmlParseStateImpl&) = delete;

    // Handler maps, keyed by full message type name.
    std::map<std::string, ProtoXmlHandler> openHandlers;
    std::map<std::string, ProtoXmlHandler> closeHandlers;
    // The messages being filled (not owned); the back is the current message.
    std::deque<google::protobuf::Message*> messageStack;
    // The element depth at which each message of the stack was entered (parallel to it
    // once the outer element has been entered).
    std::deque<int> depthStack;
    std::string outerTag;
    int curDepth = 0;          // elements open now, from the start of the document
    std::string elementText;   // text since the last open or close tag
    std::string errorText;     // the first error; not empty means failure
    char buffer[PROTO_XML_READER_BUFFER_SIZE];
    VPLXmlReader reader;

    // Records `text` as the error unless an error is already recorded.
    void setError(const std::string& text);
    // Pushes `message` (owned by the message below it) to be filled from the children of
    // the element now open.
    void push(google::protobuf::Message* message);

    // What the walk and the engine's handlers look up for every element, kept so that
    // each is looked up once per message (or once per type) rather than per element.
    // REQUIRES: the message stack is not empty.
    const google::protobuf::Descriptor* currentType();
    const google::protobuf::Reflection* currentReflection();
    ProtoXmlHandler currentOpenHandler();   // null when the type has none registered
    ProtoXmlHandler currentCloseHandler();
    // The field of `type` named `tag`, or null; the same answer as the descriptor's own
    // FindFieldByName.
    const google::protobuf::FieldDescriptor* findField(const google::protobuf::Descriptor* type, const char* tag);
    // The field the engine's open handler found for the element it was last called for
    // (null for none), so that the close handler of the same element need not look again.
    const google::protobuf::FieldDescriptor* openedField = nullptr;

private:
    using FieldIndex = std::unordered_map<std::string_view, const google::protobuf::FieldDescriptor*>;
    struct TypeInfo {
        ProtoXmlHandler open = nullptr;
        ProtoXmlHandler close = nullptr;
        FieldIndex fields;
    };
    TypeInfo& typeInfo(const google::protobuf::Descriptor* type);
    void refreshCurrent();

    std::unordered_map<const google::protobuf::Descriptor*, TypeInfo> types_;
    google::protobuf::Message* cachedMessage_ = nullptr;
    const google::protobuf::Descriptor* cachedType_ = nullptr;
    const google::protobuf::Reflection* cachedReflection_ = nullptr;
    TypeInfo* cachedInfo_ = nullptr;
};

class ProtoXmlParseState {
public:
    // Prepares to fill `message` (not owned; the caller keeps it alive and reads it only
    // after feeding has ended) from the first element named `outerTag`. Registers no
    // handlers; subclasses do. Fails only by running out of memory (std::bad_alloc).
    ProtoXmlParseState(const char* outerTag, google::protobuf::Message* message);
    // Leaves the message alone.
    virtual ~ProtoXmlParseState();
    ProtoXmlParseState(const ProtoXmlParseState&) = delete;
    ProtoXmlParseState& operator=(const ProtoXmlParseState&) = delete;

    // The reader to feed with the document; lives as long as this object.
    VPLXmlReader* getReader();
    bool hasErrors() const;
    const std::string& errorDetail() const;

protected:
    ProtoXmlParseStateImpl* impl() { return impl_.get(); }

private:
    std::unique_ptr<ProtoXmlParseStateImpl> impl_;
};

// Value parsers of element texts. Each records its error in `state` (when `state` is not
// null and no error is recorded yet) and then gives the value named.
//
// "true" or "false", exactly; anything else gives false and "Invalid boolean value: "
// followed by the text.
bool ProtoXml_ParseBool(const std::string& text, ProtoXmlParseStateImpl* state);
// Decimal numbers: leading white space is skipped, one sign allowed, digits read up to
// the first other character (what follows is ignored: "12ab" reads 12). No digit, or a
// value outside the type's range, gives 0 and "Invalid int32 value: " (or "Invalid int64
// value: ") followed by the text.
int32_t ProtoXml_ParseInt32(const std::string& text, ProtoXmlParseStateImpl* state);
int64_t ProtoXml_ParseInt64(const std::string& text, ProtoXmlParseStateImpl* state);
// Unsigned fields: the whole unsigned range, and also the negative numbers down to the
// signed minimum, which stand for the same bit pattern (the writer writes 64-bit values
// in their signed reading: all bits set travel as -1). Errors as for the signed forms.
uint32_t ProtoXml_ParseUInt32(const std::string& text, ProtoXmlParseStateImpl* state);
uint64_t ProtoXml_ParseUInt64(const std::string& text, ProtoXmlParseStateImpl* state);

// Base64 of a bytes field. Decoding skips every character outside the alphabet (line
// feeds, spaces, "="), reads "-" and "_" as "+" and "/", and never fails. Encoding uses
// the standard alphabet with "=" padding and a line feed after every 76 characters of
// output, also at the very end when the output's length is a multiple of 76; empty bytes
// give the empty text.
std::string ProtoXml_DecodeBytes(const std::string& text);
void ProtoXml_EncodeBytes(std::string* out, const std::string& bytes);

#endif
