// What the browser engine is told to reach and trust: the host-resolver rules from URL
// loading's resolve entries, and the check of a server's chain against the CA file
// alone (real certificates of a CA made for the test).
#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "engine_trust.h"
#include "test_ca.h"
#include "test_support.h"

namespace {

// The DER bytes of the first certificate of `pem`.
std::string Der(const std::string& pem) {
    BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
    BIO_free(in);
    if (!cert) return {};
    unsigned char* out = nullptr;
    const int n = i2d_X509(cert, &out);
    std::string der = n > 0 ? std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n)) : std::string();
    OPENSSL_free(out);
    X509_free(cert);
    return der;
}

TEST(WebEngineTrust, ResolveEntriesBecomeRulesForTheirHostAndPortAlone) {
    EXPECT_EQ(WebEngineTrust_HostResolverRules({}), "");
    EXPECT_EQ(WebEngineTrust_HostResolverRules({"www.norvelcloud.com:40001:127.0.0.1", "ans-c1.norvelcloud.com:40002:[::1]"}),
              "MAP www.norvelcloud.com:40001 127.0.0.1,MAP ans-c1.norvelcloud.com:40002 [::1]");
    // What is not an entry (no port, no address, a blank or a quote that would end the
    // engine's flag) is left out rather than handed on.
    EXPECT_EQ(WebEngineTrust_HostResolverRules({"www.a.test", "www.a.test:1", ":1:127.0.0.1", "a\"b:1:127.0.0.1",
                                                "www.b.test:2:127.0.0.1"}),
              "MAP www.b.test:2 127.0.0.1");
}

TEST(WebEngineTrust, OnlyAChainOfTheConfiguredCaForThePagesHostIsTrusted) {
    zqe_test::TempDir dir("engine_trust");
    fake::TestCa ca("cloud CA", fake::CertValidity::kLongTerm), other("another CA");
    ASSERT_TRUE(ca.WriteCertFile(dir / "ca.pem"));
    ASSERT_TRUE(other.WriteCertFile(dir / "other.pem"));
    const std::string server = Der(ca.Issue({"*.norvelcloud.com", "norvelcloud.com", "localhost", "127.0.0.1"}).certPem);
    const std::string expired = Der(ca.Issue({"*.norvelcloud.com"}, fake::CertValidity::kExpired).certPem);
    const std::string stranger = Der(ca.IssueUntrusted({"*.norvelcloud.com"}).certPem);
    ASSERT_FALSE(server.empty());
    struct Case {
        const char* what;
        std::vector<std::string> chain;
        std::string caFile, host;
        bool trusted;
    };
    const Case cases[] = {
        {"the cloud's certificate for its host", {server}, dir / "ca.pem", "www.norvelcloud.com", true},
        {"the same for its address", {server}, dir / "ca.pem", "127.0.0.1", true},
        {"the CA sent along", {server, Der(ca.certPem())}, dir / "ca.pem", "www-c1.norvelcloud.com", true},
        {"another host", {server}, dir / "ca.pem", "www.example.com", false},
        {"a name below the wildcard's one level", {server}, dir / "ca.pem", "a.www.norvelcloud.com", false},
        {"another address", {server}, dir / "ca.pem", "127.0.0.2", false},
        {"another CA's file", {server}, dir / "other.pem", "www.norvelcloud.com", false},
        {"a certificate of a CA nobody trusts", {stranger}, dir / "ca.pem", "www.norvelcloud.com", false},
        {"an expired certificate", {expired}, dir / "ca.pem", "www.norvelcloud.com", false},
        {"no CA file configured", {server}, "", "www.norvelcloud.com", false},
        {"a CA file that is not there", {server}, dir / "missing.pem", "www.norvelcloud.com", false},
        {"no certificate", {}, dir / "ca.pem", "www.norvelcloud.com", false},
        {"bytes that are no certificate", {"not a certificate"}, dir / "ca.pem", "www.norvelcloud.com", false},
        {"a certificate with bytes after it", {server + "x"}, dir / "ca.pem", "www.norvelcloud.com", false},
    };
    for (const Case& c : cases) {
        std::string why;
        EXPECT_EQ(WebEngineTrust_ChainVerifies(c.chain, c.caFile, c.host, &why), c.trusted) << c.what << ": " << why;
        if (!c.trusted) EXPECT_FALSE(why.empty()) << c.what;
    }
}

}  // namespace
