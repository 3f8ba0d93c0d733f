// A fake of the cloud's SOAP services (identity, update, storage directory) on the fake
// HTTPS server: it answers POSTs by their SOAPAction header with reply bodies that the
// test scripts, and records every call. Reply bodies are texts the tests write by hand
// from the services' element rules; the fake itself only wraps them in an envelope
// (Envelope) or builds a SOAP 1.1 fault (Fault), from its own small code.
//
// An action without a scripted reply is answered with HTTP 500 and a fault whose
// faultstring names the action.
//
// Thread safety: every member may be called from any thread while the service runs;
// replies are chosen on the server's connection threads.
#ifndef ZQE_TESTING_FAKE_SOAP_SERVICE_H
#define ZQE_TESTING_FAKE_SOAP_SERVICE_H

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "https_server.h"
#include "test_ca.h"

namespace fake {

// One call as the service received it.
struct SoapCall {
    std::string action;  // the SOAPAction header without its double quotes
    std::string target;  // the request target, e.g. "/ias/services/IdentityAuthenticationSOAP"
    std::string contentType;
    std::string body;    // the request document exactly as sent
};

class FakeSoapService {
public:
    // Serves HTTPS with a certificate of `ca` for "localhost" and 127.0.0.1.
    explicit FakeSoapService(const TestCa& ca);
    ~FakeSoapService();  // Stop()
    FakeSoapService(const FakeSoapService&) = delete;
    FakeSoapService& operator=(const FakeSoapService&) = delete;

    // Starts listening on an ephemeral port of 127.0.0.1. False when the server could not
    // start.
    bool Start();
    // Stops the server and joins its threads. Idempotent.
    void Stop();
    uint16_t port() const;

    // Answers every call of `action` with `reply` (status 200 unless the reply says
    // otherwise; "Content-Type: text/xml; charset=utf-8" is added unless it names one).
    void SetReply(const std::string& action, HttpReply reply);
    // Answers every call of `action` with status 200 and `body`.
    void SetReplyBody(const std::string& action, std::string body);

    // Every call received so far, oldest first.
    std::vector<SoapCall> Calls() const;
    // Waits until `count` calls have arrived; false when `timeout` passed first.
    bool WaitForCalls(size_t count, std::chrono::milliseconds timeout) const;

    // `content` wrapped in a SOAP 1.1 envelope and body, with an XML declaration and the
    // envelope's namespace declared on the envelope element (prefix "S").
    static std::string Envelope(const std::string& content);
    // A SOAP 1.1 fault document with the given faultcode and faultstring (escaped).
    static std::string Fault(const std::string& faultCode, const std::string& faultString);
    // `text` with "&", "<" and ">" written as entities, for element text in fixture replies.
    static std::string EscapeText(const std::string& text);

private:
    HttpReply Answer(const HttpRequest& request);

    HttpsServer server_;
    mutable std::mutex mutex_;
    std::map<std::string, HttpReply> replies_;
};

}  // namespace fake

#endif
