// The XML binding of the service schemas: one engine, driven by the messages'
// descriptors and reflection, that every schema package's registration, parse-state
// classes and request writers wrap. The rules, the same for every package:
//
// Names. Every field travels as an element named exactly like the field, case
// included; element names are compared byte for byte as the reader reports them (a
// namespace prefix makes a name match nothing). Handlers are registered and looked up
// under the message's full type name.
//
// The `_inherited` header. A message field named `_inherited` is never an element of its
// own: its fields stand directly inside the message's element, side by side with the
// message's own fields. Writers write the header's elements first; readers take every
// child element that is not one of the message's own fields as an element of the header
// (which is marked present, and created, by any such element, known to it or not).
//
// Values, by field type (written / read):
//   string         unchanged, up to a first zero byte / the element text unchanged
//   bytes          base64 with line breaks (ProtoXml_EncodeBytes) / ProtoXml_DecodeBytes
//   bool           "true" or "false" / ProtoXml_ParseBool
//   int32, sint32, sfixed32    "%i" / ProtoXml_ParseInt32
//   uint32, fixed32            "%u" / ProtoXml_ParseUInt32
//   int64, sint64, sfixed64    "%lli" / ProtoXml_ParseInt64
//   uint64, fixed64            "%lli" of the same bits (2^63 and above written negative,
//                              so all bits set travel as -1) / ProtoXml_ParseUInt64
//   enum           the value's name (a number that is no value: empty text) / the text
//                  compared exactly with the value names; otherwise the error "Invalid " +
//                  full enum name + ": " + text, and the enum's first value
//   double, float  "%.17g" / "%.9g" / a whole decimal or exponent number, else "Invalid
//                  double value: " + text
//   message        an element whose children are the nested message's fields
//
// Repeated fields: one element per entry, in order; reading appends in document order and
// never reports a duplicate. Presence: writers write exactly the present fields (in
// field-number order); readers mark every field they store present. A second element of a
// non-repeated field records "Duplicate of non-repeated field " + the field name and keeps
// the first value. Unknown elements are skipped. A conversion that records an error still
// stores its value (0 or false); the reading ends there anyway.
//
// Thread safety: the engine keeps no state of its own. Handlers touch only their parse
// state and the messages on its stack; writers only read their message.
#ifndef ZQE_VPLEX_PROTO_XML_BINDING_H
#define ZQE_VPLEX_PROTO_XML_BINDING_H

#include <map>
#include <string>
#include <utility>

#include "vplex_proto_xml_parse_state.h"
#include "vplex_xml_writer.h"

namespace google::protobuf {
class EnumDescriptor;
class FileDescriptor;
class Message;
}  // namespace google::protobuf

// Registers the engine's open and close handler under the full name of every message type
// of the schema file `file` (nested types included, in schema order), after registering
// the files it imports the same way. Does nothing when the file's first message type is
// already in the open-handler map (each map is filled at most once per file).
void ProtoXml_RegisterFile(const google::protobuf::FileDescriptor* file, ProtoXmlParseStateImpl* state);

// The engine's handlers, for any message type (the registered entries).
void ProtoXml_OpenHandler(const char* tag, ProtoXmlParseStateImpl* state);
void ProtoXml_CloseHandler(const char* tag, ProtoXmlParseStateImpl* state);

// Stores one element of `message`'s own non-message fields from the state's element text,
// by the rules above, and ignores every other name (the header readers).
void ProtoXml_ReadScalarElement(google::protobuf::Message* message, const char* tag,
                                ProtoXmlParseStateImpl* state);

// Enumeration texts, as the handlers and writers use them (a package's named readers and
// formatters wrap these). ProtoXml_ParseEnum gives the number of the value of `type`
// whose name equals `text` exactly; any other text records "Invalid " + the enum's full
// name + ": " + text in `state` (when not null and no error is recorded yet) and gives the
// number of the enum's first value. ProtoXml_FormatEnum gives the name of the value
// numbered `number`, or "" when there is none; never null, and the text lives as long as
// the descriptor (for generated types, the process).
int ProtoXml_ParseEnum(const google::protobuf::EnumDescriptor* type, const std::string& text,
                       ProtoXmlParseStateImpl* state);
const char* ProtoXml_FormatEnum(const google::protobuf::EnumDescriptor* type, int number);

// The handler maps that `Register` fills in an empty parse state, built on first use and
// then kept for the process (thread-safe). Registration depends only on the compiled-in
// descriptors, so every state of a package starts from the same maps.
struct ProtoXmlHandlerMaps {
    std::map<std::string, ProtoXmlHandler> openHandlers;
    std::map<std::string, ProtoXmlHandler> closeHandlers;
};
template <void (*Register)(ProtoXmlParseStateImpl*)>
const ProtoXmlHandlerMaps& ProtoXml_RegisteredHandlers() {
    static const ProtoXmlHandlerMaps registered = [] {
        ProtoXmlParseStateImpl scratch(nullptr, nullptr);
        Register(&scratch);
        return ProtoXmlHandlerMaps{std::move(scratch.openHandlers), std::move(scratch.closeHandlers)};
    }();
    return registered;
}

// Base of the per-reply parse-state classes (ParseState followed by the reply type's
// name): a ProtoXmlParseState that starts with the package's registration in its maps
// (a copy of the maps that Register fills, made once per package rather than per call).
// Adds no data. A package declares each class as
//     class ParseStateLoginResponseType
//         : public ProtoXmlReplyParseState<LoginResponseType, registerXmlHandlers> {
//     public:
//         using ProtoXmlReplyParseState::ProtoXmlReplyParseState;
//     };
template <class Reply, void (*Register)(ProtoXmlParseStateImpl*)>
class ProtoXmlReplyParseState : public ProtoXmlParseState {
public:
    // Prepares to fill `reply` (not owned) from the first element named `outerTag`.
    // Fails only by running out of memory (std::bad_alloc).
    ProtoXmlReplyParseState(const char* outerTag, Reply* reply) : ProtoXmlParseState(outerTag, reply) {
        const ProtoXmlHandlerMaps& registered = ProtoXml_RegisteredHandlers<Register>();
        impl()->openHandlers = registered.openHandlers;
        impl()->closeHandlers = registered.closeHandlers;
    }
};

// Appends the present fields of `message` as elements at the writer's position. Cannot
// fail; a document too large for the writer shows in VPLXmlWriter_GetString.
void ProtoXml_WriteMessage(VPLXmlWriter* writer, const google::protobuf::Message& message);

#endif
