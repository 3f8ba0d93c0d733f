/*
 * Turns a SOAP POST into a call of the operation registered for it and wraps the answer in an
 * envelope, and holds the small JSON and path helpers that the REST handlers share. HandleSoap
 * checks the method, parses the body, derives the operation name, takes an injected fault and only
 * then runs the handler. Requests it cannot dispatch and handlers that throw become SOAP faults
 * with status 500, while an error code of the service travels in a normal 200 answer.
 */
#include "cloud_services.h"

#include <stdexcept>

#include "fake_soap_service.h"

namespace zqe_cloud {
namespace {

constexpr int kServerError = 500;

fake::HttpReply XmlReply(int status, std::string body) {
    fake::HttpReply reply;
    reply.status = status;
    reply.body = std::move(body);
    reply.headers.emplace_back("Content-Type", "text/xml; charset=utf-8");
    return reply;
}

}  // namespace

fake::HttpReply JsonReply(int status, const nlohmann::ordered_json& body) {
    return fake::HttpReply::Text(status, body.dump(), "application/json");
}

fake::HttpReply JsonError(int status, const std::string& message) {
    return JsonReply(status, {{"error", message}});
}

std::string TrimSlashes(const std::string& path) {
    const size_t b = path.find_first_not_of('/');
    if (b == std::string::npos) return std::string();
    // For "/a/b/" the first kept character is at 1 and the last at 3, so the length is 3 and the
    // result "a/b". Slashes inside the path stay.
    return path.substr(b, path.find_last_not_of('/') - b + 1);
}

std::string BaseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

fake::HttpReply HandleSoap(CloudContext& ctx, const SoapService& service, const fake::HttpRequest& request) {
    if (request.method != "POST")
        return XmlReply(kServerError, fake::FakeSoapService::Fault("S:Client", "SOAP requests are POSTs"));
    std::optional<SoapRequest> soap = ReadSoapRequest(request.Header("SOAPAction").value_or(""), request.body);
    if (!soap) return XmlReply(kServerError, fake::FakeSoapService::Fault("S:Client", "Not a SOAP request"));
    std::string element(soap->operation.LocalName());
    std::string op = element;
    const std::string& suffix = service.requestSuffix;
    if (!suffix.empty()) {
        // With the suffix "Request" the element "GetItemRequest" gives "GetItem". An element
        // without the suffix, or made of nothing else, clears the name and is refused below.
        if (op.size() <= suffix.size() || op.compare(op.size() - suffix.size(), suffix.size(), suffix) != 0) op.clear();
        else op.resize(op.size() - suffix.size());
    }
    auto it = service.operations.find(op);
    if (op.empty() || it == service.operations.end())
        return XmlReply(kServerError, fake::FakeSoapService::Fault("S:Client", "No such operation: " + element));

    std::optional<Fault> fault = ctx.faults.Take(service.name, op);
    SoapAnswer answer;
    if (fault && fault->error) {
        answer.errorCode = *fault->error;
        answer.errorMessage = "injected fault";
    } else {
        try {
            answer = it->second(ctx, soap->operation);
        } catch (const std::exception& e) {
            return XmlReply(kServerError, fake::FakeSoapService::Fault("S:Server", e.what()));
        }
    }
    const std::string body = SoapEnvelope(op + service.answerSuffix, service.ns, service.wrap(op, answer));
    return WithTransportFault(fault, XmlReply(200, body));
}

}  // namespace zqe_cloud
