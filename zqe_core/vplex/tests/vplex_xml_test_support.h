// Helpers of the XML, binding and SOAP tests: feeding a document to a reader in pieces,
// and a capture of standard output (where trace lines go while the log is not started;
// every test runs in a process of its own).
#ifndef ZQE_VPLEX_XML_TEST_SUPPORT_H
#define ZQE_VPLEX_XML_TEST_SUPPORT_H

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "../../vpl/tests/vpl_test_util.h"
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

using vpltest::TempDir;

// Everything written to standard output while it lives (or until Stop).
class StdoutCapture {
public:
    StdoutCapture() : path_(dir_.sub("stdout.txt")) {
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        FILE* f = std::fopen(path_.c_str(), "w");
        if (f != nullptr) {
            ::dup2(::fileno(f), STDOUT_FILENO);
            std::fclose(f);
        }
    }
    ~StdoutCapture() { Stop(); }
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    std::string Stop() {
        if (saved_ >= 0) {
            std::fflush(stdout);
            ::dup2(saved_, STDOUT_FILENO);
            ::close(saved_);
            saved_ = -1;
            std::ifstream in(path_, std::ios::binary);
            std::stringstream ss;
            ss << in.rdbuf();
            text_ = ss.str();
        }
        return text_;
    }

private:
    TempDir dir_;
    std::string path_;
    int saved_ = -1;
    std::string text_;
};

}  // namespace xmltest

#endif
