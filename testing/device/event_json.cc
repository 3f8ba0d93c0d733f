/*
 * Turns protobuf messages into ordered JSON by reflection, so no message type needs code of its
 * own. MessageJson lists the set fields of a message and passes each to Value, which calls
 * MessageJson again for a nested message, so the recursion is as deep as the data. EventJson picks
 * one payload field of an event and lays its fields out flat beside the event's name.
 */
#include "event_json.h"

#include <google/protobuf/descriptor.h>

#include <vector>

namespace zqe_device {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// The unsigned loop variable keeps both table indexes within 0 to 15: byte 0xAF gives c >> 4 = 10
// and c & 15 = 15, hence "af". A signed char could shift to a negative index.
std::string Hex(const std::string& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

// The index counts only for a repeated field. Each getter must fit both the field's C++ type and
// whether it repeats, because protobuf reflection treats a mismatch as a fatal error.
nlohmann::ordered_json Value(const Message& m, const Reflection* r, const FieldDescriptor* f, int index) {
    const bool rep = f->is_repeated();
    switch (f->cpp_type()) {
        case FieldDescriptor::CPPTYPE_INT32:
            return rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f);
        case FieldDescriptor::CPPTYPE_INT64:
            return rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f);
        case FieldDescriptor::CPPTYPE_UINT32:
            return rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f);
        case FieldDescriptor::CPPTYPE_UINT64:
            return rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f);
        case FieldDescriptor::CPPTYPE_DOUBLE:
            return rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f);
        case FieldDescriptor::CPPTYPE_FLOAT:
            return rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f);
        case FieldDescriptor::CPPTYPE_BOOL:
            return rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f);
        case FieldDescriptor::CPPTYPE_ENUM:
            return (rep ? r->GetRepeatedEnum(m, f, index) : r->GetEnum(m, f))->name();
        case FieldDescriptor::CPPTYPE_STRING: {
            const std::string s = rep ? r->GetRepeatedString(m, f, index) : r->GetString(m, f);
            // Text and bytes share CPPTYPE_STRING, so only type() tells them apart. Raw bytes need
            // not be UTF-8, which the JSON library's dump() rejects by default.
            if (f->type() == FieldDescriptor::TYPE_BYTES) return Hex(s);
            return s;
        }
        case FieldDescriptor::CPPTYPE_MESSAGE:
            return MessageJson(rep ? r->GetRepeatedMessage(m, f, index) : r->GetMessage(m, f));
    }
    return nullptr;
}

}  // namespace

nlohmann::ordered_json MessageJson(const Message& message) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    const Reflection* r = message.GetReflection();
    std::vector<const FieldDescriptor*> fields;
    r->ListFields(message, &fields);  // set fields, in field-number order
    for (const FieldDescriptor* f : fields) {
        if (f->is_repeated()) {
            nlohmann::ordered_json list = nlohmann::ordered_json::array();
            // ListFields leaves out an empty repeated field, so the array has at least one
            // element.
            for (int i = 0; i < r->FieldSize(message, f); ++i) list.push_back(Value(message, r, f, i));
            out[f->name()] = std::move(list);
        } else {
            out[f->name()] = Value(message, r, f, 0);
        }
    }
    return out;
}

nlohmann::ordered_json EventJson(const ccd::CcdiEvent& event) {
    const Reflection* r = event.GetReflection();
    std::vector<const FieldDescriptor*> fields;
    r->ListFields(event, &fields);
    for (const FieldDescriptor* f : fields) {
        // Scalar and repeated fields are passed over; the set singular message field with the
        // lowest number is the payload.
        if (f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE || f->is_repeated()) continue;
        nlohmann::ordered_json out{{"event", f->name()}};
        const nlohmann::ordered_json payload = MessageJson(r->GetMessage(event, f));
        for (auto it = payload.begin(); it != payload.end(); ++it) out[it.key()] = it.value();
        return out;
    }
    return nlohmann::ordered_json{{"event", "unknown"}};
}

}  // namespace zqe_device
