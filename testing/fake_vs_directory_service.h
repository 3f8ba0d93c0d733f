// A fake of the cloud's storage directory service: the fake SOAP service, plus the
// directory service's wire shapes written by hand from its element rules. An answer is
// the "<Operation>Output" element, in the service's namespace (as the default namespace,
// so its children carry no prefix), inside the SOAP envelope; its children are the output
// message's fields, one element per value: numbers in decimal (64-bit ids in their signed
// form), booleans "true"/"false", tickets in base64, enumerations by value name.
//
// The canned answers (FixtureOutput) are complete successful answers of the nine
// operations that the client sends; tests compare what the client reads from them with
// messages they build themselves.
//
// Thread safety: as FakeSoapService; the static members are pure functions.
#ifndef ZQE_TESTING_FAKE_VS_DIRECTORY_SERVICE_H
#define ZQE_TESTING_FAKE_VS_DIRECTORY_SERVICE_H

#include <cstddef>
#include <string>
#include <vector>

#include "fake_soap_service.h"

namespace fake {

class FakeVsDirectoryService : public FakeSoapService {
public:
    // The service's namespace and the request target of its SOAP port.
    static const char* const kNamespace;  // "urn:vsds.wsapi.norvelcloud.com"
    static const char* const kTarget;     // "/vsds/services/VirtualStorageDirectoryServicesSOAP"

    // The nine operations that the client sends, in the order of the service's schema.
    static const std::vector<std::string>& Operations();

    using FakeSoapService::FakeSoapService;

    // The SOAPAction of `operation`: kNamespace, "/", the operation name.
    static std::string Action(const std::string& operation);

    // The whole answer document of `operation` whose output element holds `content`
    // (the children, as the test writes them).
    static std::string OutputBody(const std::string& operation, const std::string& content);

    // An "error" element with `code` and, when not empty, `detail` (escaped).
    static std::string ErrorElement(int code, const std::string& detail = std::string());

    // The content of the canned successful answer of one of Operations(); empty for any
    // other name. The GetCloudInfo answer holds two devices, two datasets, one
    // subscription and one storage assignment with two routes.
    static std::string FixtureOutput(const std::string& operation);

    // A GetCloudInfo answer's content with `datasets` datasets and `devices` devices,
    // every record complete, plus one storage assignment.
    static std::string CloudInfoContent(size_t datasets, size_t devices);

    // Answers every call of `operation` with status 200 and OutputBody(operation, content).
    void SetOutput(const std::string& operation, const std::string& content);
    // Answers each of Operations() with its canned answer.
    void SetFixtureOutputs();
};

}  // namespace fake

#endif
