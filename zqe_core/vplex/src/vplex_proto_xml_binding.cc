// The descriptor-driven XML binding engine: registration by schema file, the generic
// open and close handlers, and the generic writer.
#include "vplex_proto_xml_binding.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using google::protobuf::Descriptor;
using google::protobuf::EnumValueDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// A singular message field of this name holds the fields of a base type. In the XML they stand
// directly among the elements of the outer message, with no element for the header itself.
constexpr const char* kInheritedName = "_inherited";

// All three conditions count: a string or a repeated field called _inherited is treated as an
// ordinary field.
bool IsHeader(const FieldDescriptor* field) {
    return field->name() == kInheritedName && field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE &&
           !field->is_repeated();
}

// The message's own field of that element name; the header never is one.
const FieldDescriptor* OwnField(const Descriptor* type, const char* tag, ProtoXmlParseStateImpl* state) {
    const FieldDescriptor* field = state->findField(type, tag);
    return (field == nullptr || IsHeader(field)) ? nullptr : field;
}

// Returns null for a type without a header; the close handler then ignores an element it could not
// place.
const FieldDescriptor* HeaderField(const Descriptor* type, ProtoXmlParseStateImpl* state) {
    const FieldDescriptor* field = state->findField(type, kInheritedName);
    return (field != nullptr && IsHeader(field)) ? field : nullptr;
}

double ParseFloating(const std::string& text, ProtoXmlParseStateImpl* state) {
    // strtod sets errno on a range error but does not clear it on success, so an old ERANGE would
    // make good text fail.
    errno = 0;
    char* end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    // An end pointer still at the start means that no number was found, as with empty text; ERANGE
    // catches values such as 1e999.
    if (end == text.c_str() || errno == ERANGE) {
        state->setError("Invalid double value: " + text);
        return 0;
    }
    return value;
}

// Converts the element text for a scalar field and stores it (set or add).
void StoreScalar(Message* message, const Reflection* r, const FieldDescriptor* field, ProtoXmlParseStateImpl* state) {
    // A parser reports bad text through the state and still returns a value, which is stored like
    // any other (ParseFloating gives 0). Whoever uses the message must therefore check the state's
    // error first.
    const std::string& text = state->elementText;
    const bool add = field->is_repeated();
    // The switch is on type() and not cpp_type(), because string and bytes share one C++ type but
    // have different XML texts.
    switch (field->type()) {
    case FieldDescriptor::TYPE_STRING:
        add ? r->AddString(message, field, text) : r->SetString(message, field, text);
        break;
    case FieldDescriptor::TYPE_BYTES:
        add ? r->AddString(message, field, ProtoXml_DecodeBytes(text))
            : r->SetString(message, field, ProtoXml_DecodeBytes(text));
        break;
    case FieldDescriptor::TYPE_BOOL: {
        bool v = ProtoXml_ParseBool(text, state);
        add ? r->AddBool(message, field, v) : r->SetBool(message, field, v);
        break;
    }
    case FieldDescriptor::TYPE_INT32:
    case FieldDescriptor::TYPE_SINT32:
    case FieldDescriptor::TYPE_SFIXED32: {
        int32_t v = ProtoXml_ParseInt32(text, state);
        add ? r->AddInt32(message, field, v) : r->SetInt32(message, field, v);
        break;
    }
    case FieldDescriptor::TYPE_UINT32:
    case FieldDescriptor::TYPE_FIXED32: {
        uint32_t v = ProtoXml_ParseUInt32(text, state);
        add ? r->AddUInt32(message, field, v) : r->SetUInt32(message, field, v);
        break;
    }
    case FieldDescriptor::TYPE_INT64:
    case FieldDescriptor::TYPE_SINT64:
    case FieldDescriptor::TYPE_SFIXED64: {
        int64_t v = ProtoXml_ParseInt64(text, state);
        add ? r->AddInt64(message, field, v) : r->SetInt64(message, field, v);
        break;
    }
    case FieldDescriptor::TYPE_UINT64:
    case FieldDescriptor::TYPE_FIXED64: {
        uint64_t v = ProtoXml_ParseUInt64(text, state);
        add ? r->AddUInt64(message, field, v) : r->SetUInt64(message, field, v);
        break;
    }
    case FieldDescriptor::TYPE_DOUBLE: {
        double v = ParseFloating(text, state);
        add ? r->AddDouble(message, field, v) : r->SetDouble(message, field, v);
        break;
    }
    case FieldDescriptor::TYPE_FLOAT: {
        float v = static_cast<float>(ParseFloating(text, state));
        add ? r->AddFloat(message, field, v) : r->SetFloat(message, field, v);
        break;
    }
    case FieldDescriptor::TYPE_ENUM: {
        // Always a defined number, so the generated setters' validity check holds.
        int v = ProtoXml_ParseEnum(field->enum_type(), text, state);
        add ? r->AddEnumValue(message, field, v) : r->SetEnumValue(message, field, v);
        break;
    }
    case FieldDescriptor::TYPE_MESSAGE:
    case FieldDescriptor::TYPE_GROUP:
        break;  // entered by the open handler, never closed here
    }
}

// Step 1 and 2 of the close handler: stores the element text when `field` (the field the
// element named, or null) is a scalar field of `message`; true when it was one.
bool StoreField(Message* message, const Reflection* r, const FieldDescriptor* field, ProtoXmlParseStateImpl* state) {
    // False covers both an unknown element and a message field; the close handler tells them apart
    // by the null pointer.
    if (field == nullptr || field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) return false;
    if (!field->is_repeated() && r->HasField(*message, field)) {
        state->setError("Duplicate of non-repeated field " + field->name());
        // The first value stays. The result is true although nothing was stored, because the
        // element did name a field here and must not be looked up in the header as well.
        return true;
    }
    StoreScalar(message, r, field, state);
    return true;
}

bool ReadScalar(Message* message, const char* tag, ProtoXmlParseStateImpl* state) {
    return StoreField(message, message->GetReflection(), OwnField(message->GetDescriptor(), tag, state), state);
}

// Every type gets the same two handlers, keyed by its full name; the handlers learn the actual
// type from the state. Nested types are not listed at file level, hence the recursion.
void RegisterType(const Descriptor* type, ProtoXmlParseStateImpl* state) {
    state->openHandlers[type->full_name()] = ProtoXml_OpenHandler;
    state->closeHandlers[type->full_name()] = ProtoXml_CloseHandler;
    for (int i = 0; i < type->nested_type_count(); ++i) RegisterType(type->nested_type(i), state);
}

// Value texts of the writer.
std::string ScalarText(const Message& message, const FieldDescriptor* field, int index) {
    const Reflection* r = message.GetReflection();
    const bool rep = field->is_repeated();
    // Enough for each number format below: the longest, a double such as -1.7976931348623157e+308,
    // takes 24 characters and the closing zero.
    char buf[40];
    switch (field->type()) {
    case FieldDescriptor::TYPE_STRING: {
        std::string s = rep ? r->GetRepeatedString(message, field, index) : r->GetString(message, field);
        return s.c_str();  // up to a first zero byte
    }
    case FieldDescriptor::TYPE_BYTES: {
        std::string out;
        ProtoXml_EncodeBytes(&out, rep ? r->GetRepeatedString(message, field, index) : r->GetString(message, field));
        return out;
    }
    case FieldDescriptor::TYPE_BOOL:
        return (rep ? r->GetRepeatedBool(message, field, index) : r->GetBool(message, field)) ? "true" : "false";
    case FieldDescriptor::TYPE_INT32:
    case FieldDescriptor::TYPE_SINT32:
    case FieldDescriptor::TYPE_SFIXED32:
        std::snprintf(buf, sizeof(buf), "%i",
                      rep ? r->GetRepeatedInt32(message, field, index) : r->GetInt32(message, field));
        return buf;
    case FieldDescriptor::TYPE_UINT32:
    case FieldDescriptor::TYPE_FIXED32:
        std::snprintf(buf, sizeof(buf), "%u",
                      rep ? r->GetRepeatedUInt32(message, field, index) : r->GetUInt32(message, field));
        return buf;
    case FieldDescriptor::TYPE_INT64:
    case FieldDescriptor::TYPE_SINT64:
    case FieldDescriptor::TYPE_SFIXED64:
        std::snprintf(buf, sizeof(buf), "%lli",
                      static_cast<long long>(rep ? r->GetRepeatedInt64(message, field, index)
                                                 : r->GetInt64(message, field)));
        return buf;
    case FieldDescriptor::TYPE_UINT64:
    case FieldDescriptor::TYPE_FIXED64:
        std::snprintf(buf, sizeof(buf), "%lli",
                      static_cast<long long>(rep ? r->GetRepeatedUInt64(message, field, index)
                                                 : r->GetUInt64(message, field)));
        return buf;
    case FieldDescriptor::TYPE_DOUBLE:
        // 17 significant digits bring every finite double back unchanged when it is parsed again;
        // 0.1 is written as 0.10000000000000001. For a float 9 digits do the same.
        std::snprintf(buf, sizeof(buf), "%.17g",
                      rep ? r->GetRepeatedDouble(message, field, index) : r->GetDouble(message, field));
        return buf;
    case FieldDescriptor::TYPE_FLOAT:
        std::snprintf(buf, sizeof(buf), "%.9g",
                      static_cast<double>(rep ? r->GetRepeatedFloat(message, field, index)
                                              : r->GetFloat(message, field)));
        return buf;
    case FieldDescriptor::TYPE_ENUM:
        // Enums travel by name; a number the schema does not define gives an empty element.
        return ProtoXml_FormatEnum(field->enum_type(),
                                   rep ? r->GetRepeatedEnumValue(message, field, index) : r->GetEnumValue(message, field));
    case FieldDescriptor::TYPE_MESSAGE:
    case FieldDescriptor::TYPE_GROUP:
        // WriteElement handles message fields itself, so they do not get here.
        break;
    }
    return std::string();
}

// The index matters only for repeated fields; for a singular one the caller passes 0. A message
// value recurses through ProtoXml_WriteMessage, so the output nests as deeply as the message does.
void WriteElement(VPLXmlWriter* writer, const Message& message, const FieldDescriptor* field, int index) {
    VPLXmlWriter_OpenTag(writer, field->name().c_str(), 0);
    if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
        const Reflection* r = message.GetReflection();
        ProtoXml_WriteMessage(writer, field->is_repeated() ? r->GetRepeatedMessage(message, field, index)
                                                           : r->GetMessage(message, field));
    } else {
        // The temporary string lives until the end of this statement, so its pointer is valid
        // throughout the call.
        VPLXmlWriter_InsertEscaped(writer, ScalarText(message, field, index).c_str());
    }
    VPLXmlWriter_CloseTag(writer);
}

}  // namespace

void ProtoXml_RegisterFile(const FileDescriptor* file, ProtoXmlParseStateImpl* state) {
    if (file == nullptr || state == nullptr) return;
    // The first message type stands for the whole file: once it has a handler, the file is done. A
    // schema imported along two paths is thus registered once. A file without messages has no such
    // mark, but its imports are checked in their turn.
    if (file->message_type_count() > 0 && state->openHandlers.count(file->message_type(0)->full_name()) != 0)
        return;
    // Fields may have message types from imported files, and those need handlers too. Imports
    // cannot form a cycle, so the recursion ends.
    for (int i = 0; i < file->dependency_count(); ++i) ProtoXml_RegisterFile(file->dependency(i), state);
    for (int i = 0; i < file->message_type_count(); ++i) RegisterType(file->message_type(i), state);
}

// Names must match exactly, including case. Unknown text sets an error, if there is a state to
// hold it, and yields the first declared value, which need not be number 0; an enum has at least
// one value, so value(0) exists.
int ProtoXml_ParseEnum(const google::protobuf::EnumDescriptor* type, const std::string& text,
                       ProtoXmlParseStateImpl* state) {
    const EnumValueDescriptor* value = type->FindValueByName(text);
    if (value != nullptr) return value->number();
    if (state != nullptr) state->setError("Invalid " + type->full_name() + ": " + text);
    return type->value(0)->number();
}

// The pointer refers to the descriptor's own string, so the caller must not free it.
const char* ProtoXml_FormatEnum(const google::protobuf::EnumDescriptor* type, int number) {
    const EnumValueDescriptor* value = type->FindValueByNumber(number);
    return value != nullptr ? value->name().c_str() : "";
}

// Makes a message field's submessage the current message, so that the elements inside it fill that
// one. A scalar field is only remembered, since its text is complete only at the closing tag.
void ProtoXml_OpenHandler(const char* tag, ProtoXmlParseStateImpl* state) {
    Message* message = state->messageStack.back();
    const FieldDescriptor* field = OwnField(state->currentType(), tag, state);
    // Set even when null, so that the close handler cannot pick up the field of an earlier
    // element.
    state->openedField = field;
    if (field == nullptr || field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) return;
    const Reflection* r = state->currentReflection();
    if (field->is_repeated()) {
        // Each occurrence of the element adds a new entry.
        state->push(r->AddMessage(message, field));
        return;
    }
    // MutableMessage would return the submessage already there, and a second element would be
    // merged into the first; the check has to come before it.
    if (r->HasField(*message, field)) {
        state->setError("Duplicate of non-repeated field " + field->name());
        return;
    }
    state->push(r->MutableMessage(message, field));
}

// Places a closing element in a fixed order: a scalar field of the message itself, then a message
// field, which needs nothing more, and last the header. A field of the message thus wins over a
// header field of the same name.
void ProtoXml_CloseHandler(const char* tag, ProtoXmlParseStateImpl* state) {
    Message* message = state->messageStack.back();
    const Descriptor* type = state->currentType();
    const Reflection* r = state->currentReflection();
    // The element closing is the one the open handler saw last at this level (elements
    // inside it reach no handler); its field is taken from there when the name agrees.
    const FieldDescriptor* field = state->openedField;
    state->openedField = nullptr;
    // With b inside a, opening b replaces the remembered a, and closing b clears it. Closing a
    // then finds null and is looked up by its tag.
    if (field == nullptr || field->containing_type() != type || field->name() != tag) field = OwnField(type, tag, state);
    if (StoreField(message, r, field, state)) return;
    if (field != nullptr) return;  // a message field: entered and left by the walk
    const FieldDescriptor* header = HeaderField(type, state);
    if (header == nullptr) return;
    // MutableMessage creates the header at the first element that reaches this point; later ones
    // fill the same header.
    ProtoXml_ReadScalarElement(r->MutableMessage(message, header), tag, state);
}

// Only the message's own scalar fields are tried, not a header inside it; whether one matched is
// not reported.
void ProtoXml_ReadScalarElement(Message* message, const char* tag, ProtoXmlParseStateImpl* state) {
    ReadScalar(message, tag, state);
}

// Writes the fields without an element around them, so the caller opens and closes that. The order
// of elements follows the field numbers, not the order of declaration in the schema.
void ProtoXml_WriteMessage(VPLXmlWriter* writer, const Message& message) {
    const Reflection* r = message.GetReflection();
    std::vector<const FieldDescriptor*> fields;
    r->ListFields(message, &fields);  // present fields, by field number
    for (const FieldDescriptor* field : fields) {
        // ListFields also returns extensions that are set; they are left out of the XML.
        if (field->is_extension()) continue;
        if (IsHeader(field)) {
            // The header's fields go straight into the outer element, the counterpart of how the
            // close handler reads them.
            ProtoXml_WriteMessage(writer, r->GetMessage(message, field));
        } else if (field->is_repeated()) {
            // Each entry becomes an element of its own with the field's name, with no element
            // around the list.
            for (int i = 0; i < r->FieldSize(message, field); ++i) WriteElement(writer, message, field, i);
        } else {
            WriteElement(writer, message, field, 0);
        }
    }
}
