// Feeds arbitrary bytes to the uniform-type calls: the first byte picks the tag class,
// the rest is a tag, then an identifier read back. Checks the table's promises: a tag's
// identifier gives a tag of the same class back, and an unknown extension never yields a
// MIME type.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "share/UTType.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool extension = data[0] & 1;
    const std::string tagClass = extension ? kUTTagClassFilenameExtension : kUTTagClassMIMEType;
    const std::string tag(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::string id = UTTypeCreatePreferredIdentifierForTag(tagClass, tag, data[0] & 2 ? "public.image" : "");
    if (tag.empty() != id.empty()) std::abort();
    if (!id.empty() && !UTTypeCopyPreferredTagWithClass(id, tagClass)) std::abort();
    if (id.rfind("dyn.e.", 0) == 0 && UTTypeCopyPreferredTagWithClass(id, kUTTagClassMIMEType)) std::abort();
    // The same bytes as an identifier, in both classes.
    UTTypeCopyPreferredTagWithClass(tag, kUTTagClassFilenameExtension);
    UTTypeCopyPreferredTagWithClass(tag, kUTTagClassMIMEType);
    UTTypeConformsTo(tag, id);
    return 0;
}
