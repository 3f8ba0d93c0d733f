// Reading a large cloud-information answer (2,000 datasets, 200 devices) into its
// message, timed in the same run against two bare SAX passes over the same bytes that
// only count elements and text: libxml2's SAX2 push parser (counter "ratio_libxml2" =
// our time / libxml2's time; the goal is at most 3) and expat ("ratio_expat"). All are
// fed in the same 16 KiB pieces, the way the HTTP client hands a body over.
#include <expat.h>
#include <libxml/parser.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "fake_vs_directory_service.h"
#include "vplex_vs_directory_service_types_xml.h"

namespace {

using Clock = std::chrono::steady_clock;
using vplex::vsDirectory::GetCloudInfoOutput;
using vplex::vsDirectory::ParseStateGetCloudInfoOutput;

constexpr size_t kDatasets = 2000;
constexpr size_t kDevices = 200;
constexpr size_t kPiece = 16 * 1024;

const std::string& Answer() {
    static const std::string body = fake::FakeVsDirectoryService::OutputBody(
        "GetCloudInfo", fake::FakeVsDirectoryService::CloudInfoContent(kDatasets, kDevices));
    return body;
}

// Our reading; false when the answer was not read whole.
bool ReadOurs(const std::string& doc) {
    GetCloudInfoOutput out;
    ParseStateGetCloudInfoOutput state("GetCloudInfoOutput", &out);
    for (size_t at = 0; at < doc.size(); at += kPiece) {
        const size_t n = std::min(kPiece, doc.size() - at);
        if (VPLXmlReader_CurlWriteCallback(doc.data() + at, n, 1, state.getReader()) != n) return false;
    }
    benchmark::DoNotOptimize(out);
    return !state.hasErrors() && out.IsInitialized() && out.datasets_size() == static_cast<int>(kDatasets) &&
           out.devices_size() == static_cast<int>(kDevices);
}

struct SaxCounts {
    size_t elements = 0;
    size_t textBytes = 0;
};

void XMLCALL OnStart(void* ctx, const XML_Char*, const XML_Char**) { ++static_cast<SaxCounts*>(ctx)->elements; }
void XMLCALL OnEnd(void*, const XML_Char*) {}
void XMLCALL OnText(void* ctx, const XML_Char*, int len) {
    static_cast<SaxCounts*>(ctx)->textBytes += static_cast<size_t>(len);
}

// The reference: expat with element and text handlers that only count.
bool ReadExpat(const std::string& doc) {
    XML_Parser parser = XML_ParserCreate(nullptr);
    if (parser == nullptr) return false;
    SaxCounts counts;
    XML_SetUserData(parser, &counts);
    XML_SetElementHandler(parser, OnStart, OnEnd);
    XML_SetCharacterDataHandler(parser, OnText);
    bool ok = true;
    for (size_t at = 0; ok && at < doc.size(); at += kPiece) {
        const size_t n = std::min(kPiece, doc.size() - at);
        ok = XML_Parse(parser, doc.data() + at, static_cast<int>(n), XML_FALSE) == XML_STATUS_OK;
    }
    ok = ok && XML_Parse(parser, "", 0, XML_TRUE) == XML_STATUS_OK;
    XML_ParserFree(parser);
    benchmark::DoNotOptimize(counts);
    return ok && counts.elements > kDatasets;
}

void OnStartNs(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*, int, const xmlChar**, int, int,
               const xmlChar**) {
    ++static_cast<SaxCounts*>(ctx)->elements;
}
void OnEndNs(void*, const xmlChar*, const xmlChar*, const xmlChar*) {}
void OnCharacters(void* ctx, const xmlChar*, int len) { static_cast<SaxCounts*>(ctx)->textBytes += static_cast<size_t>(len); }

// The reference: libxml2's SAX2 push parser with handlers that only count.
bool ReadLibxml2(const std::string& doc) {
    xmlSAXHandler sax{};
    sax.initialized = XML_SAX2_MAGIC;
    sax.startElementNs = OnStartNs;
    sax.endElementNs = OnEndNs;
    sax.characters = OnCharacters;
    SaxCounts counts;
    xmlParserCtxtPtr ctxt = xmlCreatePushParserCtxt(&sax, &counts, nullptr, 0, nullptr);
    if (ctxt == nullptr) return false;
    bool ok = true;
    for (size_t at = 0; ok && at < doc.size(); at += kPiece) {
        const size_t n = std::min(kPiece, doc.size() - at);
        ok = xmlParseChunk(ctxt, doc.data() + at, static_cast<int>(n), 0) == 0;
    }
    ok = ok && xmlParseChunk(ctxt, nullptr, 0, 1) == 0 && ctxt->wellFormed;
    xmlFreeParserCtxt(ctxt);
    benchmark::DoNotOptimize(counts);
    return ok && counts.elements > kDatasets;
}

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void BM_ReadCloudInfo(benchmark::State& state) {
    const std::string& doc = Answer();
    double oursTotal = 0, expatTotal = 0, libxml2Total = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        const bool ours = ReadOurs(doc);
        const double oursTime = Seconds(start);
        start = Clock::now();
        const bool expat = ReadExpat(doc);
        const double expatTime = Seconds(start);
        start = Clock::now();
        const bool libxml2 = ReadLibxml2(doc);
        const double libxml2Time = Seconds(start);
        if (!ours || !expat || !libxml2) {
            state.SkipWithError("an answer was not read whole");
            return;
        }
        state.SetIterationTime(oursTime);
        oursTotal += oursTime;
        expatTotal += expatTime;
        libxml2Total += libxml2Time;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
    state.counters["answer_bytes"] = static_cast<double>(doc.size());
    state.counters["ours_ms"] = 1000 * oursTotal / static_cast<double>(state.iterations());
    state.counters["expat_ms"] = 1000 * expatTotal / static_cast<double>(state.iterations());
    state.counters["libxml2_ms"] = 1000 * libxml2Total / static_cast<double>(state.iterations());
    state.counters["ratio_expat"] = oursTotal / expatTotal;
    state.counters["ratio_libxml2"] = oursTotal / libxml2Total;
}
BENCHMARK(BM_ReadCloudInfo)->UseManualTime()->MinTime(2.0)->Unit(benchmark::kMillisecond);

// What every call pays before the first byte: a parse state with all the directory and
// common types registered.
void BM_ParseStateConstruction(benchmark::State& state) {
    for (auto _ : state) {
        GetCloudInfoOutput out;
        ParseStateGetCloudInfoOutput parse("GetCloudInfoOutput", &out);
        benchmark::DoNotOptimize(parse.getReader());
    }
}
BENCHMARK(BM_ParseStateConstruction)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
