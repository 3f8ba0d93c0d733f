// Printing protobuf messages for the daemon's log with their secrets masked.
//
// Every module that logs a message (an operation's request and response, a cache
// record, a service reply) prints it through ProtoToMaskedString, never through
// DebugString, ShortDebugString or TextFormat directly: those print passwords,
// tickets, session secrets, keys and login blobs in the clear.
//
// Which fields are secret is decided by field descriptor (the field's full name,
// such as "ccd.LoginInput.password"), not by searching the printed text, so a value
// that happens to contain a field name cannot hide or reveal anything. A schema that
// gains a secret field adds its full name to the list in protobuf_log.cc; the
// module's tests walk every linked schema and fail on a secret-looking field that is
// neither masked nor known to be harmless.
#ifndef ZQE_PROTOBUF_LOG_H
#define ZQE_PROTOBUF_LOG_H

#include <string>

namespace google::protobuf {
class FieldDescriptor;
class Message;
}  // namespace google::protobuf

// Returns `message` in protobuf text format, one field per line in field-number order
// (nested messages indented by two spaces, enumerations by name, strings quoted and
// escaped), with the value of every secret field replaced by a single asterisk:
// "password: *". A secret message-typed field prints as "<name>: *" with none of its
// content. Unknown fields print under their numbers; length-delimited and group
// unknown fields print as "<number>: *", since they may hold a secret of a schema
// this build does not know. An empty message gives an empty string.
//
// Works for messages of any descriptor pool (generated or dynamic); the result is a
// new string owned by the caller. Never fails. Safe for concurrent use: it reads only
// the message (which the caller must not change meanwhile) and an immutable table.
std::string ProtoToMaskedString(const google::protobuf::Message& message);

// How a secret field's value is shown: as a single asterisk, or only by its length in
// bytes ("session_secret: <20 bytes>"; a secret message by its serialised size), for
// dumps where knowing that a secret is present and how long it is helps.
enum class ProtoSecretForm { kAsterisk, kLength };

// As above, with the secret values shown in the given form.
std::string ProtoToMaskedString(const google::protobuf::Message& message, ProtoSecretForm form);

// True when ProtoToMaskedString masks the values of `field`. Safe for concurrent use.
bool ProtoFieldIsSecret(const google::protobuf::FieldDescriptor& field);

#endif  // ZQE_PROTOBUF_LOG_H
