/*
 * Answers SOAP calls from a table of scripted replies keyed by action, on top of an HTTPS server
 * that does the listening and keeps the received requests. Tests fill the table, the server's
 * handler looks each request up in it, and Calls translates the server's own record, so calls are
 * not stored twice. The mutex guards only the table.
 */
#include "fake_soap_service.h"

namespace fake {

namespace {

constexpr const char* kXmlContentType = "text/xml; charset=utf-8";
constexpr int kServerError = 500;

std::string Unquote(const std::string& value) {
    // Takes off one pair of quotes and only a complete one; the size check keeps a lone quote from
    // counting as both ends.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') return value.substr(1, value.size() - 2);
    return value;
}

HttpReply WithXmlContentType(HttpReply reply) {
    if (!FindHeader(reply.headers, "Content-Type")) reply.headers.emplace_back("Content-Type", kXmlContentType);
    return reply;
}

}  // namespace

FakeSoapService::FakeSoapService(const TestCa& ca) : server_({true, ca.Issue()}) {
    // The handler uses the table and its mutex, which are destroyed before server_; the destructor
    // therefore stops the server first.
    server_.SetHandler([this](const HttpRequest& request) { return Answer(request); });
}

FakeSoapService::~FakeSoapService() { Stop(); }

bool FakeSoapService::Start() { return server_.Start(); }

void FakeSoapService::Stop() { server_.Stop(); }

uint16_t FakeSoapService::port() const { return server_.port(); }

void FakeSoapService::SetReply(const std::string& action, HttpReply reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Replaces an earlier reply for the action. The content type is settled here, so Answer can
    // return the entry as it is.
    replies_[action] = WithXmlContentType(std::move(reply));
}

void FakeSoapService::SetReplyBody(const std::string& action, std::string body) {
    HttpReply reply;
    reply.body = std::move(body);
    SetReply(action, std::move(reply));
}

std::vector<SoapCall> FakeSoapService::Calls() const {
    std::vector<SoapCall> calls;
    for (const HttpRequest& request : server_.Requests()) {
        // A request without the header is listed with an empty action, and requests that got the
        // fault are listed too.
        calls.push_back({Unquote(request.Header("SOAPAction").value_or("")), request.target,
                         request.Header("Content-Type").value_or(""), request.body});
    }
    return calls;
}

bool FakeSoapService::WaitForCalls(size_t count, std::chrono::milliseconds timeout) const {
    return server_.WaitForRequests(count, timeout);
}

std::string FakeSoapService::EscapeText(const std::string& text) {
    std::string out;
    // One pass over the input, so the "&" of an entity just written is not escaped again: "a<b&c"
    // becomes "a&lt;b&amp;c".
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string FakeSoapService::Envelope(const std::string& content) {
    // The content goes in unescaped, as it is markup; text inside it has to pass through
    // EscapeText first.
    return "<?xml version='1.0' encoding='UTF-8'?>"
           "<S:Envelope xmlns:S=\"http://schemas.xmlsoap.org/soap/envelope/\"><S:Body>" +
           content + "</S:Body></S:Envelope>";
}

std::string FakeSoapService::Fault(const std::string& faultCode, const std::string& faultString) {
    return Envelope("<S:Fault><faultcode>" + EscapeText(faultCode) + "</faultcode><faultstring>" +
                    EscapeText(faultString) + "</faultstring></S:Fault>");
}

HttpReply FakeSoapService::Answer(const HttpRequest& request) {
    std::string action = Unquote(request.Header("SOAPAction").value_or(""));
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = replies_.find(action);
        // The reply is copied while the lock is held, so a SetReply at the same moment cannot
        // change it halfway. Methods other than POST get the fault even for a scripted action.
        if (request.method == "POST" && it != replies_.end()) return it->second;
    }
    HttpReply fault;
    fault.status = kServerError;
    fault.body = Fault("S:Client", "No such operation: " + action);
    return WithXmlContentType(std::move(fault));
}

}  // namespace fake
