// The XML reader and the descriptor-driven binding on hostile replies. The first byte
// picks the reply type (identity, update, the nine storage directory answers) or the bare
// reader, the second the size of the pieces the body is fed in; the rest is the body. A
// reply read without error is written back and read again: writing that second reading
// must give the same document (the writer and reader agree on every value they
// exchange).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "vplex_ias_service_types_xml.h"
#include "vplex_nus_service_types_xml.h"
#include "vplex_proto_xml_binding.h"
#include "vplex_vs_directory_service_types_xml.h"
#include "vplex_xml_reader.h"

namespace {

// Hands the body over as libcurl would, in consecutive pieces with a shorter last one: 15 bytes
// with a piece of 6 go in as 6, 6 and 3. The piece must not be zero, or a non-empty body would
// loop forever; an empty body makes no call at all.
void Feed(VPLXmlReader* reader, const std::string& doc, size_t piece) {
    for (size_t at = 0; at < doc.size(); at += piece) {
        size_t n = doc.size() - at < piece ? doc.size() - at : piece;
        // Size times count is n here, and a return other than n is the write callback's way to
        // stop a transfer, so the rest is not fed. The caller learns of errors from the state, not
        // from here.
        if (VPLXmlReader_CurlWriteCallback(doc.data() + at, n, 1, reader) != n) return;
    }
}

std::string Write(const google::protobuf::Message& message) {
    // Allocated as 32-bit words so that the writer placed at its start is aligned; 65548 / 4 is
    // 16387 words, passed on below as 65548 bytes.
    std::vector<uint32_t> buffer(65548 / 4);
    auto* w = reinterpret_cast<VPLXmlWriter*>(buffer.data());
    VPLXmlWriter_Init(w, buffer.size() * 4);
    VPLXmlWriter_OpenTag(w, "R", 0);
    ProtoXml_WriteMessage(w, message);
    const char* s = VPLXmlWriter_GetString(w, nullptr);
    // The text is copied into the result before the buffer is released. A null text becomes an
    // empty string, which Check takes as nothing to compare.
    return s != nullptr ? s : std::string();
}

// The texts are compared rather than the messages, so no field-by-field equality is needed for
// each type.
template <class State, class Message>
void Check(const char* outer, const std::string& doc, size_t piece) {
    Message first;
    {
        // The state keeps a pointer to the message, so the message is declared outside this block
        // and outlives it.
        State state(outer, &first);
        Feed(state.getReader(), doc, piece);
        if (state.hasErrors()) return;
    }
    std::string written = Write(first);
    if (written.empty()) return;
    Message second;
    // The root name must match the tag that Write opens.
    State again("R", &second);
    Feed(again.getReader(), written, written.size());
    if (again.hasErrors() || Write(second) != written) std::abort();
}

// The names end with a null entry, and each name before it must have a value at the same index.
void OnOpen(const char*, const char** names, const char** values, void*) {
    for (int i = 0; names[i] != nullptr; ++i)
        if (values[i] == nullptr) std::abort();
}
void OnClose(const char*, void*) {}
void OnText(const char*, void*) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    namespace vsds = vplex::vsDirectory;
    // Gives 0 to 13, so 19 picks 5, the bare reader. A new case needs a larger modulus, which also
    // changes what existing seeds with a first byte of 14 or more select.
    const uint8_t which = data[0] % 14;
    // 70 gives pieces of 6 bytes; 64 gives 0, replaced by the input size, which exceeds the body
    // by two and so feeds it whole. The result is never zero, as Feed requires.
    const size_t piece = data[1] % 64 == 0 ? size : data[1] % 64;
    const std::string doc(reinterpret_cast<const char*>(data) + 2, size - 2);
    switch (which) {
    case 0:
        Check<vplex::ias::ParseStateLoginResponseType, vplex::ias::LoginResponseType>("LoginResponse", doc, piece);
        break;
    case 1:
        Check<vplex::ias::ParseStateGetSessionKeyResponseType, vplex::ias::GetSessionKeyResponseType>(
            "GetSessionKeyResponse", doc, piece);
        break;
    case 2:
        Check<vplex::ias::ParseStateRenewVirtualDeviceCredentialsResponseType,
              vplex::ias::RenewVirtualDeviceCredentialsResponseType>("RenewVirtualDeviceCredentialsResponse", doc,
                                                                     piece);
        break;
    case 3:
        Check<vplex::nus::ParseStateGetSystemUpdateResponseType, vplex::nus::GetSystemUpdateResponseType>(
            "GetSystemUpdateResponse", doc, piece);
        break;
    case 4:
        Check<vsds::ParseStateGetCloudInfoOutput, vsds::GetCloudInfoOutput>("GetCloudInfoOutput", doc, piece);
        break;
    case 6:
        Check<vsds::ParseStateAddDataSetOutput, vsds::AddDataSetOutput>("AddDataSetOutput", doc, piece);
        break;
    case 7:
        Check<vsds::ParseStateAddDatasetSubscriptionOutput, vsds::AddDatasetSubscriptionOutput>(
            "AddDatasetSubscriptionOutput", doc, piece);
        break;
    case 8:
        Check<vsds::ParseStateDeleteSubscriptionsOutput, vsds::DeleteSubscriptionsOutput>("DeleteSubscriptionsOutput",
                                                                                          doc, piece);
        break;
    case 9:
        Check<vsds::ParseStateLinkDeviceOutput, vsds::LinkDeviceOutput>("LinkDeviceOutput", doc, piece);
        break;
    case 10:
        Check<vsds::ParseStateUnlinkDeviceOutput, vsds::UnlinkDeviceOutput>("UnlinkDeviceOutput", doc, piece);
        break;
    case 11:
        Check<vsds::ParseStateSetDeviceNameOutput, vsds::SetDeviceNameOutput>("SetDeviceNameOutput", doc, piece);
        break;
    case 12:
        Check<vsds::ParseStateUpdateDeviceInfoOutput, vsds::UpdateDeviceInfoOutput>("UpdateDeviceInfoOutput", doc,
                                                                                    piece);
        break;
    case 13:
        Check<vsds::ParseStateGetUserStorageAddressOutput, vsds::GetUserStorageAddressOutput>(
            "GetUserStorageAddressOutput", doc, piece);
        break;
    default: {  // 5: the bare reader
        // Kept tiny so that short inputs can already outgrow it; a single piece may hold more than
        // these 24 bytes.
        char buffer[24];
        VPLXmlReader reader;
        VPLXmlReader_Init(&reader, buffer, sizeof buffer, OnOpen, OnClose, OnText, nullptr);
        Feed(&reader, doc, piece);
        break;
    }
    }
    return 0;
}
