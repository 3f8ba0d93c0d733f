/*
 * Turns a protobuf message into text by walking it through reflection, and replaces the value of
 * each field whose full name is in a fixed table. The public functions start a printer on an empty
 * string; for each set field it writes the name, asks ProtoFieldIsSecret, and only then reads and
 * formats the value. Nested messages go back through the same walk one indent deeper, so the check
 * applies at every depth. Fields the schema does not know have no name to look up, so they are
 * printed by wire type alone. The table is the only shared state and does not change once built.
 */
#include "protobuf_log.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "vpl_utf8.h"

namespace {

using google::protobuf::EnumValueDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using google::protobuf::UnknownField;
using google::protobuf::UnknownFieldSet;

// Fields whose values never reach a log line: passwords, session secrets, service and
// access tickets, session and server keys, login blobs, device credentials and
// renewal tokens, in every schema the daemon logs.
// Never destroyed: detached daemon threads may still print a message while the process's
// static objects are torn down at exit.
const std::unordered_set<std::string_view>& SecretFieldNames() {
  // Built on the first call; the language makes that initialisation safe between threads. The
  // views point at string literals, which live as long as the program. A name must match the
  // descriptor's full name exactly, case included: an entry with a typing error masks nothing, and
  // nothing here reports it.
  static const auto* const kNames = new std::unordered_set<std::string_view>{
      // Daemon interface.
      "ccd.LoginInput.password",
      "ccd.GetInfraHttpInfoOutput.service_ticket",
      "ccd.GetLocalHttpInfoOutput.service_ticket",
      // Daemon cache records.
      "ccd.UserSession.session_secret",
      "ccd.UserSession.ias_ticket",
      "ccd.UserSession.ops_ticket",
      "ccd.UserSession.cs_ticket",
      "ccd.UserSession.vs_ticket",
      "ccd.UserSession.ec_ticket",
      "ccd.UserSession.ans_session_key",
      "ccd.UserSession.ans_login_blob",
      "ccd.UserSession.rf_ticket",
      "ccd.UserSession.pxd_session_key",
      "ccd.UserSession.pxd_login_blob",
      "ccd.UserSession.ccd_server_key",
      "ccd.CCDToCCDCredential.ccd_session_key",
      "ccd.CCDToCCDCredential.ccd_login_blob",
      // Identity service.
      "vplex.ias.AbstractRequestType.ServiceTicket",
      "vplex.ias.GetSessionKeyRequestType.EncryptedSessionKey",
      "vplex.ias.GetSessionKeyResponseType.SessionKey",
      "vplex.ias.GetSessionKeyResponseType.EncryptedSessionKey",
      "vplex.ias.LoginRequestType.Password",
      "vplex.ias.LoginRequestType.WeakToken",
      "vplex.ias.LoginResponseType.SessionSecret",
      "vplex.ias.LoginResponseType.WeakToken",
      "vplex.ias.LoginResponseType.persistentCredentials",
      "vplex.ias.RegisterVirtualDeviceRequestType.Password",
      "vplex.ias.RegisterVirtualDeviceRequestType.WeakToken",
      "vplex.ias.RegisterVirtualDeviceResponseType.RenewalToken",
      "vplex.ias.RenewVirtualDeviceCredentialsRequestType.RenewalToken",
      "vplex.ias.RenewVirtualDeviceCredentialsResponseType.SecretDeviceCredentials",
      "vplex.ias.RenewVirtualDeviceCredentialsResponseType.ClearDeviceCredentials",
      "vplex.ias.RenewVirtualDeviceCredentialsResponseType.RenewalToken",
      "vplex.ias.RenewVirtualDeviceCredentialsResponseType.DeviceCert",
      "vplex.ias.RenewVirtualDeviceCredentialsResponseType.PlatformKey",
      "vplex.ias.GetServerKeyResponseType.ServerKey",
      // Credentials shared between the maker's apps. ias_output is a serialised login
      // answer and carries the session secret.
      "vplex.sharedCredential.UserCredential.ias_output",
      "vplex.sharedCredential.DeviceCredential.creds_clear",
      "vplex.sharedCredential.DeviceCredential.creds_secret",
      "vplex.sharedCredential.DeviceCredential.renewal_token",
      // Storage directory service.
      "vplex.vsDirectory.SessionInfo.serviceTicket",
      "vplex.vsDirectory.DeviceAccessTicket.accessTicket",
      "vplex.vsDirectory.UserStorage.accessTicket",
      "vplex.vsDirectory.UserStorage.devSpecAccessTicket",
      "vplex.vsDirectory.GetLoginSessionOutput.serviceTicket",
      "vplex.vsDirectory.UpdateStorageNodeConnectionInput.accessTicket",
      "vplex.vsDirectory.UserStorageAddress.access_ticket",
      "vplex.vsDirectory.GetUserStorageAddressOutput.accessTicket",
  };
  return *kNames;
}

// Quotes a value the way text format does: C escapes for quotes, backslashes and
// control bytes; octal for every other byte that is not printable ASCII, except that
// a string field's valid UTF-8 text stays readable.
void AppendQuoted(std::string& out, std::string_view value, bool keep_utf8) {
  // One bad sequence takes the readable form from the whole value: the bytes c3 a9 ff print as
  // \303\251\377, although the first two alone are a valid character.
  keep_utf8 = keep_utf8 && VPL_IsValidUtf8(value.data(), value.size());
  out += '"';
  for (const char ch : value) {
    // Where char is signed, 0xFF would be -1 without this cast and would come out as \777 instead
    // of \377.
    const auto c = static_cast<unsigned char>(ch);
    // Each continue moves on to the next byte of the loop; only the default case reaches the range
    // check below.
    switch (c) {
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '"': out += "\\\""; continue;
      case '\'': out += "\\'"; continue;
      case '\\': out += "\\\\"; continue;
      default: break;
    }
    if ((c >= 0x20 && c < 0x7F) || (c >= 0x80 && keep_utf8)) {
      out += ch;
    } else {
      // Always three octal digits, so that a digit following in the value cannot be taken for part
      // of the escape: byte 1 and then the character 7 give \0017.
      out += '\\';
      out += static_cast<char>('0' + ((c >> 6) & 7));
      out += static_cast<char>('0' + ((c >> 3) & 7));
      out += static_cast<char>('0' + (c & 7));
    }
  }
  out += '"';
}

template <typename T>
void AppendNumber(std::string& out, T value) {
  // The longest 64-bit integer takes 20 characters and the shortest exact form of a double at most
  // 24, so the conversion cannot run out of room and its error code is not looked at. to_chars
  // writes no terminator; res.ptr marks the end.
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof(buf), value);
  out.append(buf, res.ptr);
}

// Keeps the type T down to to_chars, which picks the shortest text that reads back as the same T:
// the float 0.1f prints as 0.1, not with the extra digits it would have as a double. The sign of a
// NaN is dropped.
template <typename T>
void AppendFloating(std::string& out, T value) {
  if (std::isnan(value)) {
    out += "nan";
  } else if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
  } else {
    AppendNumber(out, value);
  }
}

void AppendHex(std::string& out, uint64_t value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "0x";
  // Goes from the highest digit down and keeps leading zeros: for 8 digits the shift runs from 28
  // to 0, and the value 31 gives 0x0000001f.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

// Appends to a string it only borrows, so that string must outlive the printer. The chosen secret
// form holds for the whole walk, nested messages included.
class MaskedPrinter {
 public:
  MaskedPrinter(std::string& out, ProtoSecretForm form) : out_(out), form_(form) {}

  void PrintMessage(const Message& message, int indent) {
    const Reflection* reflection = message.GetReflection();
    std::vector<const FieldDescriptor*> fields;
    // Lists only fields that are set, extensions among them. An unset secret therefore leaves no
    // line, while one explicitly set to an empty value still shows as present where the field
    // tracks presence.
    reflection->ListFields(message, &fields);
    for (const FieldDescriptor* field : fields) {
      if (field->is_repeated()) {
        const int count = reflection->FieldSize(message, field);
        // Each element gets its own line and its own check, so the number of elements stays
        // visible even when they are masked.
        for (int i = 0; i < count; ++i) PrintField(message, *reflection, *field, i, indent);
      } else {
        PrintField(message, *reflection, *field, -1, indent);
      }
    }
    // Unknown fields come after the known ones of the same message, whatever their numbers.
    PrintUnknown(reflection->GetUnknownFields(message), indent);
  }

 private:
  void StartLine(int indent) { out_.append(static_cast<size_t>(indent) * 2, ' '); }

  // Follows text format: an extension shows its full name in brackets, and a group shows its type
  // name, because its field name is only the lower-case form of that.
  void AppendName(const FieldDescriptor& field) {
    if (field.is_extension()) {
      out_ += '[';
      out_ += field.full_name();
      out_ += ']';
    } else if (field.type() == FieldDescriptor::TYPE_GROUP) {
      out_ += field.message_type()->name();
    } else {
      out_ += field.name();
    }
  }

  // `index` is the element of a repeated field, -1 for a singular one.
  void PrintField(const Message& message, const Reflection& r, const FieldDescriptor& field,
                  int index, int indent) {
    StartLine(indent);
    AppendName(field);
    const bool rep = index >= 0;
    // Decided before the value is printed or entered, so a secret message never reaches
    // PrintMessage and none of its inner names appear.
    if (ProtoFieldIsSecret(field)) {
      if (form_ == ProtoSecretForm::kLength) {
        out_ += ": <";
        AppendNumber(out_, SecretLength(message, r, field, index));
        out_ += " bytes>\n";
      } else {
        out_ += ": *\n";
      }
      return;
    }
    // Messages are handled before the colon is written, since text format puts none in front of a
    // brace.
    if (field.cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      out_ += " {\n";
      PrintMessage(rep ? r.GetRepeatedMessage(message, &field, index) : r.GetMessage(message, &field),
                   indent + 1);
      StartLine(indent);
      out_ += "}\n";
      return;
    }
    out_ += ": ";
    switch (field.cpp_type()) {
      case FieldDescriptor::CPPTYPE_MESSAGE:
        break;  // printed above
      case FieldDescriptor::CPPTYPE_INT32:
        AppendNumber(out_, rep ? r.GetRepeatedInt32(message, &field, index) : r.GetInt32(message, &field));
        break;
      case FieldDescriptor::CPPTYPE_INT64:
        AppendNumber(out_, rep ? r.GetRepeatedInt64(message, &field, index) : r.GetInt64(message, &field));
        break;
      case FieldDescriptor::CPPTYPE_UINT32:
        AppendNumber(out_, rep ? r.GetRepeatedUInt32(message, &field, index) : r.GetUInt32(message, &field));
        break;
      case FieldDescriptor::CPPTYPE_UINT64:
        AppendNumber(out_, rep ? r.GetRepeatedUInt64(message, &field, index) : r.GetUInt64(message, &field));
        break;
      case FieldDescriptor::CPPTYPE_FLOAT:
        AppendFloating(out_, rep ? r.GetRepeatedFloat(message, &field, index) : r.GetFloat(message, &field));
        break;
      case FieldDescriptor::CPPTYPE_DOUBLE:
        AppendFloating(out_, rep ? r.GetRepeatedDouble(message, &field, index) : r.GetDouble(message, &field));
        break;
      case FieldDescriptor::CPPTYPE_BOOL:
        out_ += (rep ? r.GetRepeatedBool(message, &field, index) : r.GetBool(message, &field)) ? "true"
                                                                                              : "false";
        break;
      case FieldDescriptor::CPPTYPE_ENUM: {
        // Read as a plain number, because an open enumeration can hold a value its schema does not
        // list; the lookup then gives null and the number is printed. A closed enumeration's
        // unlisted value is kept by the parser as an unknown field and comes out through
        // PrintUnknown.
        const int number = rep ? r.GetRepeatedEnumValue(message, &field, index) : r.GetEnumValue(message, &field);
        const EnumValueDescriptor* value = field.enum_type()->FindValueByNumber(number);
        if (value != nullptr) {
          out_ += value->name();
        } else {
          AppendNumber(out_, number);
        }
        break;
      }
      case FieldDescriptor::CPPTYPE_STRING: {
        // Reflection may return a reference into the message or fill scratch and return that, so
        // scratch has to live until the value is quoted.
        std::string scratch;
        const std::string& value = rep ? r.GetRepeatedStringReference(message, &field, index, &scratch)
                                       : r.GetStringReference(message, &field, &scratch);
        // Bytes fields share this C++ type but pass false, so their non-ASCII bytes are escaped in
        // octal even when they happen to form valid UTF-8.
        AppendQuoted(out_, value, field.type() == FieldDescriptor::TYPE_STRING);
        break;
      }
    }
    out_ += '\n';
  }

  // Only the number and wire type are known here, so ProtoFieldIsSecret cannot be asked. The
  // asterisk is used in both secret forms; kLength gives no size for these.
  void PrintUnknown(const UnknownFieldSet& unknown, int indent) {
    for (int i = 0; i < unknown.field_count(); ++i) {
      const UnknownField& f = unknown.field(i);
      StartLine(indent);
      AppendNumber(out_, f.number());
      out_ += ": ";
      switch (f.type()) {
        // The wire does not tell signed from unsigned, so the value prints as unsigned: an int32
        // of -1 appears as 18446744073709551615.
        case UnknownField::TYPE_VARINT: AppendNumber(out_, f.varint()); break;
        // Fixed-width values may be integers or floating point, so the raw bits are shown: a float
        // of 1.0 gives 0x3f800000.
        case UnknownField::TYPE_FIXED32: AppendHex(out_, f.fixed32(), 8); break;
        case UnknownField::TYPE_FIXED64: AppendHex(out_, f.fixed64(), 16); break;
        case UnknownField::TYPE_LENGTH_DELIMITED:
        case UnknownField::TYPE_GROUP: out_ += '*'; break;
      }
      out_ += '\n';
    }
  }

  // The byte length of a secret value: a text's or blob's size, a message's serialised
  // size; other types are never secret and count as 0.
  static size_t SecretLength(const Message& message, const Reflection& r, const FieldDescriptor& field,
                             int index) {
    const bool rep = index >= 0;
    if (field.cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
      std::string scratch;
      return (rep ? r.GetRepeatedStringReference(message, &field, index, &scratch)
                  : r.GetStringReference(message, &field, &scratch))
          .size();
    }
    if (field.cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      // Counts the content of the message only, without the tag and length that would precede it
      // inside its parent.
      return (rep ? r.GetRepeatedMessage(message, &field, index) : r.GetMessage(message, &field)).ByteSizeLong();
    }
    return 0;
  }

  std::string& out_;
  ProtoSecretForm form_;
};

}  // namespace

// Goes by name and not by descriptor address, so a descriptor from another pool gives the same
// answer. An extension is looked up under the scope that declares it, not under the message it
// extends.
bool ProtoFieldIsSecret(const google::protobuf::FieldDescriptor& field) {
  return SecretFieldNames().count(field.full_name()) != 0;
}

std::string ProtoToMaskedString(const google::protobuf::Message& message) {
  return ProtoToMaskedString(message, ProtoSecretForm::kAsterisk);
}

std::string ProtoToMaskedString(const google::protobuf::Message& message, ProtoSecretForm form) {
  std::string out;
  MaskedPrinter(out, form).PrintMessage(message, 0);
  return out;
}
