/*
 * Builds the XML that a storage directory service sends back and installs it as replies of the
 * SOAP fake it derives from. Content comes from the fixed texts, from CloudInfoContent or from the
 * test; OutputBody wraps it in its output element and the envelope, and SetOutput registers the
 * result under the operation's SOAPAction. Content is pasted in as it stands, so whoever writes it
 * must have escaped its text already.
 */
#include "fake_vs_directory_service.h"

#include <utility>

namespace fake {

namespace {

// Neither argument is escaped, which lets ErrorElement nest finished markup in another element. A
// caller with free text has to escape it first.
std::string Element(const std::string& name, const std::string& text) {
    return "<" + name + ">" + text + "</" + name + ">";
}

const char* const kOk = "<error><errorCode>0</errorCode></error>";

// Written from the element rules: repeated records one element each, every text by
// hand (1001 is "d_3e9" in hexadecimal, -2 is the id with all bits but the lowest set,
// "AAECAw==" the bytes 0 1 2 3, "c2VjcmV0" the text "secret").
const char* const kCloudInfo =
    "<error><errorCode>0</errorCode><errorDetail></errorDetail></error>"
    "<devices><deviceId>1001</deviceId><deviceClass>iPhone</deviceClass><deviceName>Kim&apos;s phone</deviceName>"
    "<isNorvel>false</isNorvel><hasCamera>true</hasCamera><osVersion>iOS 9.3</osVersion>"
    "<protocolVersion>4</protocolVersion><modelNumber>Apple:iPhone8,1</modelNumber><buildInfo>4.2.0</buildInfo>"
    "</devices>"
    "<devices><deviceId>-2</deviceId><deviceClass>CloudNode</deviceClass><isVirtDrive>false</isVirtDrive>"
    "<isMediaServer>true</isMediaServer><featureMediaServerCapable>true</featureMediaServerCapable></devices>"
    "<datasets><datasetId>17</datasetId><datasetName>Photos &amp; Videos</datasetName><contentType>media</contentType>"
    "<createdFor>d_3e9</createdFor><lastUpdated>1450000000000000</lastUpdated>"
    "<storageClusterName>west</storageClusterName><storageClusterHostName>vs.example.test</storageClusterHostName>"
    "<storageClusterPort>443</storageClusterPort><datasetType>VISTEL_FI</datasetType><clusterId>9</clusterId>"
    "</datasets>"
    "<datasets><datasetId>18</datasetId><datasetName>Notes</datasetName><contentType>notes</contentType>"
    "<lastUpdated>0</lastUpdated><datasetType>USER_CONTENT_METADATA</datasetType>"
    "<suspendedFlag>false</suspendedFlag></datasets>"
    "<subscriptions><datasetId>17</datasetId><datasetName>Photos &amp; Videos</datasetName><uploadOk>true</uploadOk>"
    "<maxSize>-1</maxSize></subscriptions>"
    "<storageAssignments><storageClusterId>1002</storageClusterId><storageName>Home PC</storageName>"
    "<storageType>1</storageType><usageLimit>1099511627776</usageLimit><accessHandle>77</accessHandle>"
    "<accessTicket>AAECAw==</accessTicket>"
    "<storageAccess><routeType>DIRECT_INTERNAL</routeType><protocol>VS</protocol><server>192.168.1.20</server>"
    "<ports><portType>PORT_VISTEL</portType><port>17000</port></ports>"
    "<ports><portType>PORT_HTTP</portType><port>80</port></ports></storageAccess>"
    "<storageAccess><routeType>PROXY</routeType><protocol>VS</protocol><server>proxy.example.test</server>"
    "</storageAccess>"
    "<featureMediaServerEnabled>true</featureMediaServerEnabled></storageAssignments>";

// The handle is the lowest signed 64-bit value, so a parser that reads the digits as a positive
// number and negates afterwards can overflow. The ticket's text ends in a real line break, so a
// reader has to cope with white space after the base64.
const char* const kUserStorageAddress =
    "<error><errorCode>0</errorCode></error><directAddress>192.168.1.20</directAddress>"
    "<directPort>17000</directPort><proxyAddress>proxy.example.test</proxyAddress><proxyPort>443</proxyPort>"
    "<internalDirectAddress>10.0.0.20</internalDirectAddress><directSecurePort>17443</directSecurePort>"
    "<accessHandle>-9223372036854775808</accessHandle><accessTicket>c2VjcmV0\n</accessTicket>";

// Carries a detail text although the code is 0, so success has to be read from errorCode and not
// from a missing errorDetail.
const char* const kAddDataSet =
    "<error><errorCode>0</errorCode><errorDetail>created</errorDetail></error><datasetId>4242</datasetId>";

}  // namespace

const char* const FakeVsDirectoryService::kNamespace = "urn:vsds.wsapi.norvelcloud.com";
const char* const FakeVsDirectoryService::kTarget = "/vsds/services/VirtualStorageDirectoryServicesSOAP";

const std::vector<std::string>& FakeVsDirectoryService::Operations() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // good.
    static const std::vector<std::string> operations = {
        "AddDataSet", "AddDatasetSubscription", "DeleteSubscriptions", "GetCloudInfo",         "LinkDevice",
        "UnlinkDevice", "SetDeviceName",        "UpdateDeviceInfo",    "GetUserStorageAddress",
    };
    return operations;
}

std::string FakeVsDirectoryService::Action(const std::string& operation) {
    return std::string(kNamespace) + "/" + operation;
}

std::string FakeVsDirectoryService::OutputBody(const std::string& operation, const std::string& content) {
    // For AddDataSet the element becomes AddDataSetOutput. The xmlns on it also covers the
    // children, so content can use plain names.
    const std::string element = operation + "Output";
    return Envelope("<" + element + " xmlns=\"" + kNamespace + "\">" + content + "</" + element + ">");
}

std::string FakeVsDirectoryService::ErrorElement(int code, const std::string& detail) {
    std::string inner = Element("errorCode", std::to_string(code));
    // An empty detail leaves errorDetail out altogether instead of sending an empty element. Only
    // the detail is escaped; escaping inner as well would turn its tags into text.
    if (!detail.empty()) inner += Element("errorDetail", FakeSoapService::EscapeText(detail));
    return Element("error", inner);
}

std::string FakeVsDirectoryService::FixtureOutput(const std::string& operation) {
    if (operation == "GetCloudInfo") return kCloudInfo;
    if (operation == "GetUserStorageAddress") return kUserStorageAddress;
    if (operation == "AddDataSet") return kAddDataSet;
    // Known operations without a text of their own succeed with kOk, which leaves the empty string
    // to mean an unknown name.
    for (const std::string& known : Operations())
        if (known == operation) return kOk;
    return std::string();
}

std::string FakeVsDirectoryService::CloudInfoContent(size_t datasets, size_t devices) {
    std::string out = kOk;
    // The sizes per record are estimates that spare the string repeated copying as it grows; a
    // wrong one costs time or memory, not correctness.
    out.reserve(datasets * 520 + devices * 420 + 1024);
    for (size_t i = 0; i < devices; ++i) {
        const std::string id = std::to_string(1000000 + i);
        // Every third device, from index 0, is a CloudNode with isMediaServer true: device 3 has
        // id 1000003 and is one, while device 4 is an iPhone with false.
        out += "<devices>" + Element("deviceId", id) + Element("deviceClass", i % 3 == 0 ? "CloudNode" : "iPhone") +
               Element("deviceName", "Device &amp; number " + id) + "<isNorvel>false</isNorvel>" +
               "<hasCamera>true</hasCamera>" + Element("osVersion", "iOS 9.3.5") +
               "<protocolVersion>4</protocolVersion><isVirtDrive>false</isVirtDrive>" +
               "<isMediaServer>" + (i % 3 == 0 ? "true" : "false") + "</isMediaServer>" +
               "<featureMediaServerCapable>true</featureMediaServerCapable>" +
               "<featureVirtDriveCapable>false</featureVirtDriveCapable>" +
               Element("modelNumber", "Apple:iPhone8,1") + Element("buildInfo", "4.2.0 build " + id) + "</devices>";
    }
    // The i % 6 below must match the number of entries here. Dataset 8 takes entry 8 % 6 = 2,
    // VISTEL_FI.
    static const char* const kTypes[] = {"USER", "CAMERA", "VISTEL_FI", "MEDIA", "USER_CONTENT_METADATA", "FS"};
    for (size_t i = 0; i < datasets; ++i) {
        // These ids lie above 4294967295 and so do not fit in 32 bits; the ull suffix keeps the
        // sum 64 bits wide even where size_t is narrower.
        const std::string id = std::to_string(7000000000ull + i);
        // createdFor is 1000000 in hexadecimal, the id of device 0, which is listed only when
        // devices is at least 1. The userId is the signed form of 10376293541461622784, a value
        // above the signed 64-bit range.
        out += "<datasets>" + Element("datasetId", id) + Element("datasetName", "Dataset " + id) +
               Element("contentType", "application/x-dataset") + Element("createdFor", "d_f4240") +
               Element("lastUpdated", std::to_string(1450000000000000ull + i)) +
               Element("storageClusterName", "cluster-west-1") +
               Element("storageClusterHostName", "storage-west-1.example.test") +
               "<storageClusterPort>443</storageClusterPort>" + Element("datasetLocation", "/data/" + id) +
               Element("sizeOnDisk", std::to_string(i * 4096)) + Element("datasetType", kTypes[i % 6]) +
               Element("clusterId", "9") + Element("userId", "-8070450532247928832") +
               "<suspendedFlag>false</suspendedFlag></datasets>";
    }
    // Added even when both counts are 0. Its cluster id is again that of device 0.
    out += "<storageAssignments><storageClusterId>1000000</storageClusterId><storageType>1</storageType>"
           "<usageLimit>0</usageLimit><accessTicket>AAECAw==</accessTicket><storageAccess>"
           "<routeType>DIRECT_INTERNAL</routeType><protocol>VS</protocol><server>192.168.1.20</server>"
           "<ports><portType>PORT_VISTEL</portType><port>17000</port></ports></storageAccess></storageAssignments>";
    return out;
}

void FakeVsDirectoryService::SetOutput(const std::string& operation, const std::string& content) {
    SetReplyBody(Action(operation), OutputBody(operation, content));
}

void FakeVsDirectoryService::SetFixtureOutputs() {
    for (const std::string& operation : Operations()) SetOutput(operation, FixtureOutput(operation));
}

}  // namespace fake
