/*
 * Ties the message types of the vplex::ias schema to the generic XML binding. Every function
 * forwards to a ProtoXml function that works from the message's descriptor, so no field names
 * appear here. The writers emit only the content of a message, and the enclosing element is up to
 * the caller.
 */
#include "vplex_ias_service_types_xml.h"

namespace vplex::ias {

void registerXmlHandlers(ProtoXmlParseStateImpl* state) {
    // Any message of the schema would do here: it only leads to the file descriptor, from which
    // all message types and imported files are registered.
    ProtoXml_RegisterFile(AbstractRequestType::descriptor()->file(), state);
}

void readAbstractRequestTypeElement(AbstractRequestType* header, const char* tag, ProtoXmlParseStateImpl* state) {
    // Stores the element text if the tag names a scalar field of the header; other tags are
    // ignored without an error.
    ProtoXml_ReadScalarElement(header, tag, state);
}

void readAbstractResponseTypeElement(AbstractResponseType* header, const char* tag, ProtoXmlParseStateImpl* state) {
    ProtoXml_ReadScalarElement(header, tag, state);
}

void writeAbstractRequestType(VPLXmlWriter* writer, const AbstractRequestType& header) {
    ProtoXml_WriteMessage(writer, header);
}

void writeStrAttributeType(VPLXmlWriter* writer, const StrAttributeType& attribute) {
    ProtoXml_WriteMessage(writer, attribute);
}

void writeGetSessionKeyRequestType(VPLXmlWriter* writer, const GetSessionKeyRequestType& request) {
    ProtoXml_WriteMessage(writer, request);
}

void writeLoginRequestType(VPLXmlWriter* writer, const LoginRequestType& request) {
    ProtoXml_WriteMessage(writer, request);
}

void writeLogoutRequestType(VPLXmlWriter* writer, const LogoutRequestType& request) {
    ProtoXml_WriteMessage(writer, request);
}

void writeRegisterVirtualDeviceRequestType(VPLXmlWriter* writer, const RegisterVirtualDeviceRequestType& request) {
    ProtoXml_WriteMessage(writer, request);
}

void writeRenewVirtualDeviceCredentialsRequestType(VPLXmlWriter* writer,
                                                   const RenewVirtualDeviceCredentialsRequestType& request) {
    ProtoXml_WriteMessage(writer, request);
}

void writeGetServerKeyRequestType(VPLXmlWriter* writer, const GetServerKeyRequestType& request) {
    ProtoXml_WriteMessage(writer, request);
}

}  // namespace vplex::ias
