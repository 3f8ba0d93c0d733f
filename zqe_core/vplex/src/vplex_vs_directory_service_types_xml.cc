// The directory package's side of the XML binding: every entry point hands its message
// or enumeration to the descriptor-driven engine.
#include "vplex_vs_directory_service_types_xml.h"

#include <google/protobuf/descriptor.h>

namespace vplex::vsDirectory {

// APIVersion serves only as a way to the descriptor of the .proto file that declares it; another
// message of that file would lead to the same one. If APIVersion moved to a different .proto, this
// would register that file instead.
void registerXmlHandlers(ProtoXmlParseStateImpl* state) {
    // The engine registers the imported vplex.common file first, under its own
    // "already registered" test, so a state that holds those handlers keeps them.
    ProtoXml_RegisterFile(APIVersion::descriptor()->file(), state);
}

// The enum's descriptor tells the engine which names to look up. The cast checks nothing, so
// whatever number the engine returns, for unknown text too, comes out as a DatasetType.
DatasetType parseDatasetType(const std::string& text, ProtoXmlParseStateImpl* state) {
    return static_cast<DatasetType>(ProtoXml_ParseEnum(DatasetType_descriptor(), text, state));
}

RouteType parseRouteType(const std::string& text, ProtoXmlParseStateImpl* state) {
    return static_cast<RouteType>(ProtoXml_ParseEnum(RouteType_descriptor(), text, state));
}

ProtocolType parseProtocolType(const std::string& text, ProtoXmlParseStateImpl* state) {
    return static_cast<ProtocolType>(ProtoXml_ParseEnum(ProtocolType_descriptor(), text, state));
}

PortType parsePortType(const std::string& text, ProtoXmlParseStateImpl* state) {
    return static_cast<PortType>(ProtoXml_ParseEnum(PortType_descriptor(), text, state));
}

SubscriptionRole parseSubscriptionRole(const std::string& text, ProtoXmlParseStateImpl* state) {
    return static_cast<SubscriptionRole>(ProtoXml_ParseEnum(SubscriptionRole_descriptor(), text, state));
}

// Takes a plain number and not the enum, so a value without a declared name can reach the engine
// as well.
const char* formatDatasetType(int32_t number) { return ProtoXml_FormatEnum(DatasetType_descriptor(), number); }

const char* formatSubscriptionRole(int32_t number) {
    return ProtoXml_FormatEnum(SubscriptionRole_descriptor(), number);
}

void writeSessionInfo(VPLXmlWriter* writer, const SessionInfo& session) { ProtoXml_WriteMessage(writer, session); }

// Passed by VPLVsDirectory_AddDataSet as the operation's writer. It returns nothing: a message too
// long for the buffer shows only later, when VPLXmlWriter_GetString returns null and reports the
// length needed.
void writeAddDataSetInput(VPLXmlWriter* writer, const AddDataSetInput& input) {
    ProtoXml_WriteMessage(writer, input);
}

void writeAddDatasetSubscriptionInput(VPLXmlWriter* writer, const AddDatasetSubscriptionInput& input) {
    ProtoXml_WriteMessage(writer, input);
}

void writeDeleteSubscriptionsInput(VPLXmlWriter* writer, const DeleteSubscriptionsInput& input) {
    ProtoXml_WriteMessage(writer, input);
}

void writeGetCloudInfoInput(VPLXmlWriter* writer, const GetCloudInfoInput& input) {
    ProtoXml_WriteMessage(writer, input);
}

void writeLinkDeviceInput(VPLXmlWriter* writer, const LinkDeviceInput& input) {
    ProtoXml_WriteMessage(writer, input);
}

void writeUnlinkDeviceInput(VPLXmlWriter* writer, const UnlinkDeviceInput& input) {
    ProtoXml_WriteMessage(writer, input);
}

void writeSetDeviceNameInput(VPLXmlWriter* writer, const SetDeviceNameInput& input) {
    ProtoXml_WriteMessage(writer, input);
}

void writeUpdateDeviceInfoInput(VPLXmlWriter* writer, const UpdateDeviceInfoInput& input) {
    ProtoXml_WriteMessage(writer, input);
}

// No field is named here, so a field added to the message in its .proto needs no edit in this
// function.
void writeGetUserStorageAddressInput(VPLXmlWriter* writer, const GetUserStorageAddressInput& input) {
    ProtoXml_WriteMessage(writer, input);
}

}  // namespace vplex::vsDirectory
