// XML binding of the identity service's messages (package vplex.ias), by the rules of
// vplex_proto_xml_binding.h: the registration of the package's handlers, one parse-state
// class per reply that a proxy reads, and one writer per request that a proxy sends
// (plus the writers and header readers of the types those contain).
//
// Each request writer appends the request's present fields as elements inside the
// operation element that the caller has opened: the `_inherited` header's elements first,
// then the request's own, in field-number order. It cannot fail; a document too large for
// the writer shows when the caller finishes the writer. Writers only read the request.
//
// Thread safety: none is shared; each call uses its own parse state and writer.
#ifndef ZQE_VPLEX_IAS_SERVICE_TYPES_XML_H
#define ZQE_VPLEX_IAS_SERVICE_TYPES_XML_H

#include "vplex_ias_service_types.pb.h"
#include "vplex_proto_xml_binding.h"

namespace vplex::ias {

// Registers the handlers of every vplex.ias type (17 types) in the state's two maps;
// does nothing when "vplex.ias.AbstractRequestType" is registered already.
void registerXmlHandlers(ProtoXmlParseStateImpl* state);

// Parse states of the six replies that the identity proxies read.
class ParseStateGetSessionKeyResponseType
    : public ProtoXmlReplyParseState<GetSessionKeyResponseType, registerXmlHandlers> {
public:
    using ProtoXmlReplyParseState::ProtoXmlReplyParseState;
};
class ParseStateLoginResponseType : public ProtoXmlReplyParseState<LoginResponseType, registerXmlHandlers> {
public:
    using ProtoXmlReplyParseState::ProtoXmlReplyParseState;
};
class ParseStateLogoutResponseType : public ProtoXmlReplyParseState<LogoutResponseType, registerXmlHandlers> {
public:
    using ProtoXmlReplyParseState::ProtoXmlReplyParseState;
};
class ParseStateRegisterVirtualDeviceResponseType
    : public ProtoXmlReplyParseState<RegisterVirtualDeviceResponseType, registerXmlHandlers> {
public:
    using ProtoXmlReplyParseState::ProtoXmlReplyParseState;
};
class ParseStateRenewVirtualDeviceCredentialsResponseType
    : public ProtoXmlReplyParseState<RenewVirtualDeviceCredentialsResponseType, registerXmlHandlers> {
public:
    using ProtoXmlReplyParseState::ProtoXmlReplyParseState;
};
class ParseStateGetServerKeyResponseType
    : public ProtoXmlReplyParseState<GetServerKeyResponseType, registerXmlHandlers> {
public:
    using ProtoXmlReplyParseState::ProtoXmlReplyParseState;
};

// Header readers: store one header element from the state's element text; every other
// name is ignored.
void readAbstractRequestTypeElement(AbstractRequestType* header, const char* tag, ProtoXmlParseStateImpl* state);
void readAbstractResponseTypeElement(AbstractResponseType* header, const char* tag, ProtoXmlParseStateImpl* state);

// Writers.
void writeAbstractRequestType(VPLXmlWriter* writer, const AbstractRequestType& header);
void writeStrAttributeType(VPLXmlWriter* writer, const StrAttributeType& attribute);
void writeGetSessionKeyRequestType(VPLXmlWriter* writer, const GetSessionKeyRequestType& request);
void writeLoginRequestType(VPLXmlWriter* writer, const LoginRequestType& request);
void writeLogoutRequestType(VPLXmlWriter* writer, const LogoutRequestType& request);
void writeRegisterVirtualDeviceRequestType(VPLXmlWriter* writer, const RegisterVirtualDeviceRequestType& request);
void writeRenewVirtualDeviceCredentialsRequestType(VPLXmlWriter* writer,
                                                   const RenewVirtualDeviceCredentialsRequestType& request);
void writeGetServerKeyRequestType(VPLXmlWriter* writer, const GetServerKeyRequestType& request);

}  // namespace vplex::ias

#endif
