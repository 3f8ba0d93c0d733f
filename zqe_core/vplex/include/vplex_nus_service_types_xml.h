// XML binding of the update service's messages (package vplex.nus), by the rules of
// vplex_proto_xml_binding.h: the registration of the package's handlers, the parse state
// of the GetSystemUpdate reply and the writers of its request and the types it contains.
// Writers behave as in the identity binding (vplex_ias_service_types_xml.h).
//
// Thread safety: none is shared; each call uses its own parse state and writer.
#ifndef ZQE_VPLEX_NUS_SERVICE_TYPES_XML_H
#define ZQE_VPLEX_NUS_SERVICE_TYPES_XML_H

#include "vplex_nus_service_types.pb.h"
#include "vplex_proto_xml_binding.h"

namespace vplex::nus {

// Registers the handlers of every vplex.nus type (5 types) in the state's two maps; does
// nothing when "vplex.nus.AbstractRequestType" is registered already.
void registerXmlHandlers(ProtoXmlParseStateImpl* state);

class ParseStateGetSystemUpdateResponseType
    : public ProtoXmlReplyParseState<GetSystemUpdateResponseType, registerXmlHandlers> {
public:
    using ProtoXmlReplyParseState::ProtoXmlReplyParseState;
};

// Header readers: store one header element from the state's element text; every other
// name is ignored.
void readAbstractRequestTypeElement(AbstractRequestType* header, const char* tag, ProtoXmlParseStateImpl* state);
void readAbstractResponseTypeElement(AbstractResponseType* header, const char* tag, ProtoXmlParseStateImpl* state);

// Writers.
void writeAbstractRequestType(VPLXmlWriter* writer, const AbstractRequestType& header);
void writeTitleVersionType(VPLXmlWriter* writer, const TitleVersionType& title);
void writeGetSystemUpdateRequestType(VPLXmlWriter* writer, const GetSystemUpdateRequestType& request);

}  // namespace vplex::nus

#endif
