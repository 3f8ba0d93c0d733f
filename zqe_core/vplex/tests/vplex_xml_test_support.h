// Helpers of the XML, binding and SOAP tests: feeding a document to a reader in pieces,
// and a capture of standard output (where trace lines go while the log is not started;
// every test runs in a process of its own).
#ifndef ZQE_VPLEX_XML_TEST_SUPPORT_H
#define ZQE_VPLEX_XML_TEST_SUPPORT_H

#include <algorithm>
#include <string>

#include "test_support.h"
#include "vplex_xml_reader.h"

namespace xmltest {

// Feeds `doc` in pieces of `piece` bytes (0: all at once). Returns the sum of what the
// calls returned, or 0 as soon as one returns 0.
inline size_t Feed(VPLXmlReader* reader, const std::string& doc, size_t piece = 0) {
    if (piece == 0) piece = doc.size();
    size_t total = 0;
    for (size_t at = 0; at < doc.size(); at += piece) {
        size_t n = std::min(piece, doc.size() - at);
        size_t got = VPLXmlReader_CurlWriteCallback(doc.data() + at, n, 1, reader);
        if (got == 0) return 0;
        total += got;
    }
    return total;
}

using zqe_test::TempDir;
// Everything written to standard output while it lives (or until stop()).
using zqe_test::StdoutCapture;

}  // namespace xmltest

#endif
