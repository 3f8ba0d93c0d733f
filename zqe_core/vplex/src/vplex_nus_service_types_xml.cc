/*
 * Ties the vplex::nus message types to the descriptor-driven XML binding, with typed wrappers
 * around the generic register, read and write functions.
 */
#include "vplex_nus_service_types_xml.h"

namespace vplex::nus {

void registerXmlHandlers(ProtoXmlParseStateImpl* state) {
    // One message is enough to reach the file descriptor, through which every message type of the
    // schema gets its handlers.
    ProtoXml_RegisterFile(AbstractRequestType::descriptor()->file(), state);
}

void readAbstractRequestTypeElement(AbstractRequestType* header, const char* tag, ProtoXmlParseStateImpl* state) {
    ProtoXml_ReadScalarElement(header, tag, state);
}

void readAbstractResponseTypeElement(AbstractResponseType* header, const char* tag, ProtoXmlParseStateImpl* state) {
    ProtoXml_ReadScalarElement(header, tag, state);
}

void writeAbstractRequestType(VPLXmlWriter* writer, const AbstractRequestType& header) {
    ProtoXml_WriteMessage(writer, header);
}

void writeTitleVersionType(VPLXmlWriter* writer, const TitleVersionType& title) {
    ProtoXml_WriteMessage(writer, title);
}

void writeGetSystemUpdateRequestType(VPLXmlWriter* writer, const GetSystemUpdateRequestType& request) {
    ProtoXml_WriteMessage(writer, request);
}

}  // namespace vplex::nus
