// Reading a large cloud-information answer (2,000 datasets, 200 devices) into its
// message, timed against a bare SAX pass of expat over the same bytes in the same run
// (counter "ratio" = our time / expat's time; the goal is at most 3). Both are fed in the
// same 16 KiB pieces, the way the HTTP client hands a body over.
#include <expat.h>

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

void BM_ReadCloudInfoVsExpat(benchmark::State& state) {
    const std::string& doc = Answer();
    double oursTotal = 0, expatTotal = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        const bool ours = ReadOurs(doc);
        const double oursTime = std::chrono::duration<double>(Clock::now() - start).count();
        start = Clock::now();
        const bool expat = ReadExpat(doc);
        const double expatTime = std::chrono::duration<double>(Clock::now() - start).count();
        if (!ours || !expat) {
            state.SkipWithError("an answer was not read whole");
            return;
        }
        state.SetIterationTime(oursTime);
        oursTotal += oursTime;
        expatTotal += expatTime;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
    state.counters["answer_bytes"] = static_cast<double>(doc.size());
    state.counters["ours_ms"] = 1000 * oursTotal / static_cast<double>(state.iterations());
    state.counters["expat_ms"] = 1000 * expatTotal / static_cast<double>(state.iterations());
    state.counters["ratio"] = oursTotal / expatTotal;
}
BENCHMARK(BM_ReadCloudInfoVsExpat)->UseManualTime()->MinTime(2.0)->Unit(benchmark::kMillisecond);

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
