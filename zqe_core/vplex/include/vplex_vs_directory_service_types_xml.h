// XML binding of the storage directory service's messages (package vplex.vsDirectory),
// by the rules of vplex_proto_xml_binding.h: the registration of the package's handlers,
// one parse-state class per answer that a directory proxy reads, one writer per request
// that a directory proxy sends, and the text forms of the enumerations.
//
// Element names are the schema's field names as spelled (lower camel case, the snake
// case of UserStorageAddress included), unprefixed and without attributes. Values travel
// as the engine writes and reads them: 64-bit ids as signed decimal text (a value of 2^63
// or more as its negative form, all bits set as -1), booleans as "true"/"false", bytes
// (tickets) as base64 with a line feed after every 76 characters, enumerations by their
// value names, the `session` field as an element holding "sessionHandle" and
// "serviceTicket".
//
// Each request writer appends the request's present fields as elements inside the
// request element that the caller has opened, in field-number order, repeated fields one
// element per entry. It checks no completeness (an absent required field is simply not
// written) and cannot fail; a document too large for the writer shows only when the
// caller finishes the writer. Writers only read the request.
//
// Thread safety: nothing is shared. Each call uses its own parse state and writer;
// requests may be written at the same time on different writers.
#ifndef ZQE_VPLEX_VS_DIRECTORY_SERVICE_TYPES_XML_H
#define ZQE_VPLEX_VS_DIRECTORY_SERVICE_TYPES_XML_H

#include <cstdint>
#include <string>

#include "vplex_proto_xml_binding.h"
#include "vplex_vs_directory_service_types.pb.h"

namespace vplex::vsDirectory {

// Registers the handlers of every vplex.vsDirectory type, and of the vplex.common types
// it imports, in the state's two maps; does nothing when "vplex.vsDirectory.APIVersion"
// is registered already.
void registerXmlHandlers(ProtoXmlParseStateImpl* state);

// Parse states of the nine answers that the directory proxies read. Constructed with the
// answer element's name ("<Operation>Output") and the output to fill (not owned, left
// alone by the destructor). Fail only by running out of memory (std::bad_alloc).
class ParseStateAddDataSetOutput : public ProtoXmlReplyParseState<AddDataSetOutput, registerXmlHandlers> {
public:
    using ProtoXmlReplyParseState::ProtoXmlReplyParseState;
};
class ParseStateAddDatasetSubscriptionOutput
    : public ProtoXmlReplyParseState<AddDatasetSubscriptionOutput, registerXmlHandlers> {
public:
    using ProtoXmlReplyParseState::ProtoXmlReplyParseState;
};
class ParseStateDeleteSubscriptionsOutput
    : public ProtoXmlReplyParseState<DeleteSubscriptionsOutput, registerXmlHandlers> {
public:
    using ProtoXmlReplyParseState::ProtoXmlReplyParseState;
};
class ParseStateLinkDeviceOutput : public ProtoXmlReplyParseState<LinkDeviceOutput, registerXmlHandlers> {
public:
    using ProtoXmlReplyParseState::ProtoXmlReplyParseState;
};
class ParseStateUnlinkDeviceOutput : public ProtoXmlReplyParseState<UnlinkDeviceOutput, registerXmlHandlers> {
public:
    using ProtoXmlReplyParseState::ProtoXmlReplyParseState;
};
class ParseStateSetDeviceNameOutput : public ProtoXmlReplyParseState<SetDeviceNameOutput, registerXmlHandlers> {
public:
    using ProtoXmlReplyParseState::ProtoXmlReplyParseState;
};
class ParseStateUpdateDeviceInfoOutput
    : public ProtoXmlReplyParseState<UpdateDeviceInfoOutput, registerXmlHandlers> {
public:
    using ProtoXmlReplyParseState::ProtoXmlReplyParseState;
};
class ParseStateGetCloudInfoOutput : public ProtoXmlReplyParseState<GetCloudInfoOutput, registerXmlHandlers> {
public:
    using ProtoXmlReplyParseState::ProtoXmlReplyParseState;
};
class ParseStateGetUserStorageAddressOutput
    : public ProtoXmlReplyParseState<GetUserStorageAddressOutput, registerXmlHandlers> {
public:
    using ProtoXmlReplyParseState::ProtoXmlReplyParseState;
};

// Enumeration readers of element texts: the number of the value whose name equals `text`
// exactly (case-sensitive, no trimming). Any other text records "Invalid
// vplex.vsDirectory.<Enum>: " followed by the text in `state` (when not null and no error
// is recorded yet) and gives the enumeration's first value (USER for DatasetType, 0 for
// the others). The result is always a defined value.
DatasetType parseDatasetType(const std::string& text, ProtoXmlParseStateImpl* state);
RouteType parseRouteType(const std::string& text, ProtoXmlParseStateImpl* state);
ProtocolType parseProtocolType(const std::string& text, ProtoXmlParseStateImpl* state);
PortType parsePortType(const std::string& text, ProtoXmlParseStateImpl* state);
SubscriptionRole parseSubscriptionRole(const std::string& text, ProtoXmlParseStateImpl* state);

// The value name of a DatasetType (SubscriptionRole) number: "USER" for 1 ... "" for any
// number that is no value of the enumeration. Never null; the text lives as long as the
// process.
const char* formatDatasetType(int32_t number);
const char* formatSubscriptionRole(int32_t number);

// Writes the "sessionHandle" and "serviceTicket" elements of `session` (those present),
// without an element of its own around them.
void writeSessionInfo(VPLXmlWriter* writer, const SessionInfo& session);

// Request writers of the nine operations that the daemon sends.
void writeAddDataSetInput(VPLXmlWriter* writer, const AddDataSetInput& input);
void writeAddDatasetSubscriptionInput(VPLXmlWriter* writer, const AddDatasetSubscriptionInput& input);
void writeDeleteSubscriptionsInput(VPLXmlWriter* writer, const DeleteSubscriptionsInput& input);
void writeGetCloudInfoInput(VPLXmlWriter* writer, const GetCloudInfoInput& input);
void writeLinkDeviceInput(VPLXmlWriter* writer, const LinkDeviceInput& input);
void writeUnlinkDeviceInput(VPLXmlWriter* writer, const UnlinkDeviceInput& input);
void writeSetDeviceNameInput(VPLXmlWriter* writer, const SetDeviceNameInput& input);
void writeUpdateDeviceInfoInput(VPLXmlWriter* writer, const UpdateDeviceInfoInput& input);
void writeGetUserStorageAddressInput(VPLXmlWriter* writer, const GetUserStorageAddressInput& input);

}  // namespace vplex::vsDirectory

#endif
