/*
 * Hands the parse state the whole proto file that declares ContentRating, reached through that
 * message's descriptor.
 */
#include "vplex_common_types_xml.h"

namespace vplex::common {

void registerXmlHandlers(ProtoXmlParseStateImpl* state) {
    ProtoXml_RegisterFile(ContentRating::descriptor()->file(), state);
}

}  // namespace vplex::common
