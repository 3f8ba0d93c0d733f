// A loopback cloud started for one test in a temporary folder, with the HTTP client
// trusting its CA and resolving its host names, plus the steps of a device's sign-in
// through the project's own identity and directory proxies.
#ifndef ZQE_TESTING_CLOUD_TESTS_CLOUD_FIXTURE_H
#define ZQE_TESTING_CLOUD_TESTS_CLOUD_FIXTURE_H

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "loopback_cloud.h"
#include "test_support.h"
#include "vplex_http2.h"
#include "vplex_ias.h"
#include "vplex_vs_directory.h"

namespace zqe_cloud_test {

constexpr VPLTime_t kTimeout = 10ull * 1000 * 1000;

// One signed-in device: its ids, session and the tickets derived from the secret.
struct Device {
    uint64_t userId = 0;
    uint64_t deviceId = 0;
    uint64_t sessionHandle = 0;
    std::string secret;
    std::string iasTicket, vsTicket, opsTicket;
};

class CloudTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts (again) on the same folder and points the proxies at the new ports.
    void StartCloud();
    void StopCloud();

    // RegisterVirtualDevice, RenewVirtualDeviceCredentials and Login, as the daemon's
    // sign-in does; fails the test on any error.
    Device SignIn(const std::string& user, const std::string& password);
    // LinkDevice of `d` with `name`.
    void Link(const Device& d, const std::string& name);
    vplex::vsDirectory::SessionInfo Session(const Device& d) const;
    // A request header as the daemon fills it (Version, MessageId, DeviceId, session).
    void FillHeader(vplex::ias::AbstractRequestType* h, const Device* d, bool withSession) const;

    // The storage service's session headers of `d`.
    static std::vector<std::pair<std::string, std::string>> StorageHeaders(const Device& d);
    // Puts `bytes` at a new object-store address of the storage service on `vcsPort` and
    // commits them as `path` of `dataset`, as the daemon's upload does; 0 when the commit
    // was acknowledged (the commit reply in *commit), else the client's error or the
    // negated HTTP status. Without `withTimes` the commit carries no last-changed and
    // create times (as a client with none to give sends it).
    int Upload(const Device& d, uint16_t vcsPort, uint64_t dataset, const std::string& path, const std::string& bytes,
               nlohmann::ordered_json* commit = nullptr, bool withTimes = true);
    // The HTTPS URL of `service` port at the central host.
    std::string Url(uint16_t port, const std::string& path) const;

    zqe_test::TempDir dir_{"zqe_cloud"};
    std::unique_ptr<zqe_cloud::LoopbackCloud> cloud_;
    std::string host_;  // kept alive for the proxies, which hold it by reference
    VPLSoapProxy* ias_ = nullptr;
    VPLSoapProxy* vsds_ = nullptr;
};

// What the cloud may do to one read of `operation` of the storage service, each named for
// a test's trace: fail it with 500 or 503, drop the connection, cut the answer short, or
// answer whole with a body that does not parse.
std::vector<std::pair<std::string, zqe_cloud::Fault>> ReadFaults(const std::string& operation);

// Standard base64 with padding, no line breaks (OpenSSL's encoder, not the cloud's).
std::string Base64(const std::string& bytes);
// SHA-1 over the base64 text of `secret` and `service`, as the daemon derives tickets.
std::string Ticket(const std::string& secret, const char* service);

// A plain or TLS request through the project's HTTP client; the status goes to *status.
int HttpPost(const std::string& url, const std::string& body, std::string* response, int* status,
             const std::vector<std::pair<std::string, std::string>>& headers = {});
int HttpGet(const std::string& url, std::string* response, int* status,
            const std::vector<std::pair<std::string, std::string>>& headers = {});

}  // namespace zqe_cloud_test

#endif
