// The media URL parsers of the local HTTP service over outside bytes (what the app or a
// cast device on the network asks for), and the stored upload request's parts: a parse
// that succeeds names a device and an object of a known kind, the cut URL is a prefix
// of the input, and the source-file line encoding round-trips without a line break.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "HttpSvc_Ccd_Handler_mm.hpp"
#include "async_upload_queue.hpp"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    using namespace HttpSvc::Ccd;
    for (bool keepEncoded : {false, true}) {
        uint64_t device = 0;
        std::string kind, object, collection, extension;
        if (MCAParseUrl(input, device, kind, object, collection, extension, keepEncoded) == 0) {
            check(device != 0);
            check(kind == "c" || kind == "t");
            check(!object.empty());
            check(kind == "t" || collection.empty());
        }
    }
    uint64_t device = 0;
    if (MCAGetDeviceFromUrl(input, device) == 0) check(device != 0);
    std::string cut;
    if (MCARemoveExtraInfoFromUrl(input, cut) == 0) check(input.compare(0, cut.size(), cut) == 0);
    if (MCAIsSafeCollectionId(input)) check(input.find('/') == std::string::npos && input.find("..") == std::string::npos);

    const std::string encoded = AsyncUpload_EncodeSrcFile(input);
    check(encoded.find_first_of("\r\n") == std::string::npos);
    check(AsyncUpload_DecodeSrcFile(encoded) == input);
    // Any text, however broken, parses into parts ("NA" for what it lacks) without a fault.
    const AsyncUploadRequestParts parts = AsyncUpload_ParseRequest(input);
    (void)parts;
    return 0;
}
