// XML binding of the common types (package vplex.common), by the rules of
// vplex_proto_xml_binding.h. No reply consists of a common type and no request holds
// one, so the package has neither parse states nor writers: its handlers are registered
// by the packages that import it, before their own.
#ifndef ZQE_VPLEX_COMMON_TYPES_XML_H
#define ZQE_VPLEX_COMMON_TYPES_XML_H

#include "vplex_common_types.pb.h"
#include "vplex_proto_xml_binding.h"

namespace vplex::common {

// Registers the handlers of every vplex.common type ("vplex.common.ContentRating") in
// the state's two maps; does nothing when they are registered already.
void registerXmlHandlers(ProtoXmlParseStateImpl* state);

}  // namespace vplex::common

#endif
