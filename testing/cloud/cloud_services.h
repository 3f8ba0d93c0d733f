// The request handlers of the loopback cloud's HTTP services. Each turns one request of
// the fake HTTPS server into its reply; they run on the server's connection threads.
#ifndef ZQE_TESTING_CLOUD_CLOUD_SERVICES_H
#define ZQE_TESTING_CLOUD_CLOUD_SERVICES_H

#include <functional>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "cloud_context.h"
#include "cloud_xml.h"
#include "https_server.h"

namespace zqe_cloud {

// What a SOAP operation handler gives back: the service error code (0 for success) and
// its message, and the answer element's content.
struct SoapAnswer {
    int errorCode = codes::kOk;
    std::string errorMessage;
    std::string content;
    uint64_t deviceId = 0;  // identity answers: the header's DeviceId when not 0
};
// The answer of an operation that failed with `code`.
inline SoapAnswer SoapFailure(int code, std::string message) { return SoapAnswer{code, std::move(message), {}}; }

using SoapOperation = std::function<SoapAnswer(CloudContext&, const XmlElement& request)>;

// One SOAP service: its path letters ("ias"), namespace, the suffixes of request and
// answer elements, how an error answer is written, and its operations by name.
struct SoapService {
    std::string name;
    std::string ns;
    std::string requestSuffix;   // "" (identity, update) or "Input" (directory)
    std::string answerSuffix;    // "Response" or "Output"
    // The answer content for `code` and `message` around the operation's own content.
    std::function<std::string(const std::string& op, const SoapAnswer&)> wrap;
    std::map<std::string, SoapOperation> operations;
};

// A JSON reply of the REST services, and their error reply {"error": message}.
fake::HttpReply JsonReply(int status, const nlohmann::ordered_json& body);
fake::HttpReply JsonError(int status, const std::string& message);
// A path without its leading and trailing slashes; a path's last component.
std::string TrimSlashes(const std::string& path);
std::string BaseName(const std::string& path);

// Reads a SOAP POST, finds the operation by its request element, applies an injected
// fault, runs the operation and writes the envelope. Not a SOAP request: 500 with a
// client fault; unknown operation: 500 with a fault naming it; a failure of the state
// store: 500 with a server fault.
fake::HttpReply HandleSoap(CloudContext& ctx, const SoapService& service, const fake::HttpRequest& request);

SoapService IdentityService(const std::string& domain);
SoapService DirectoryService(const std::string& domain);
SoapService UpdateService(const std::string& domain);

// The storage REST service and its object store (one port), and the statistics call.
fake::HttpReply HandleVcs(CloudContext& ctx, const fake::HttpRequest& request);
fake::HttpReply HandleOps(CloudContext& ctx, const fake::HttpRequest& request);
// The older documents interface of the operations service (ops_documents.cc); nullopt
// for any other address.
std::optional<fake::HttpReply> HandleOpsDocuments(CloudContext& ctx, const fake::HttpRequest& request);
// The ops service's account operations, its pages and the how-to video's address and
// player page (ops_account.cc); nullopt for another address.
std::optional<fake::HttpReply> HandleOpsAccount(CloudContext& ctx, const fake::HttpRequest& request);
// The maker's public web site (plain HTTP): its how-to-sign-up page (ops_account.cc).
fake::HttpReply HandleMakerSite(CloudContext& ctx, const fake::HttpRequest& request);
// The update packages (GET /nus/content/<title>/<version>).
fake::HttpReply HandleNusContent(CloudContext& ctx, const fake::HttpRequest& request);

// Writes the package of `title` and offers it (see LoopbackCloud::PublishUpdate).
bool PublishUpdateTitle(CloudContext& ctx, const UpdateTitle& title);

// The fault of a control request's JSON body; nullopt with `*error` set when a member
// is missing or out of range.
std::optional<Fault> ReadFaultRequest(const nlohmann::ordered_json& body, std::string* error);

// The storage node of a control request's JSON body (all but the user's "name"); false
// with `*error` set when a member is missing or malformed.
bool ReadStorageNodeRequest(const nlohmann::ordered_json& body, StorageNode* node, std::string* error);
// Storage nodes (see LoopbackCloud::RegisterStorageNode), for the control interface.
std::optional<StorageNodeAccess> RegisterStorageNodeRecord(CloudContext& ctx, const std::string& user,
                                                           const StorageNode& node);
bool RemoveStorageNodeRecord(CloudContext& ctx, const std::string& user, uint64_t deviceId);

// Shared by the identity service and the control interface.
std::optional<uint64_t> CreateUserRecord(CloudContext& ctx, const std::string& name, const std::string& password);
// A user as the service makes an account: the user and the account's own datasets,
// "Photrail" (media, the photo stream) and "Cloud Doc" (documents), each with its root
// folder. nullopt when the name is taken or empty.
std::optional<uint64_t> CreateAccountRecord(CloudContext& ctx, const std::string& name, const std::string& password);
// The update title of a control request's JSON body; false with `*error` set when a
// member is missing or malformed.
bool ReadUpdateRequest(const nlohmann::ordered_json& body, UpdateTitle* title, std::string* error);
// The user's id when `password` is the user's; nullopt otherwise.
std::optional<uint64_t> CheckPassword(CloudContext& ctx, const std::string& name, const std::string& password);

}  // namespace zqe_cloud

#endif
