// A certificate authority made at test start, for the HTTPS fakes and the clients that
// talk to them. Every key is a fresh EC P-256 key; nothing is read from or written to
// disk unless asked (WriteCertFile).
//
// Thread safety: a TestCa may issue certificates from several threads at once (issuing
// only reads the CA's key and certificate). Construction and destruction need external
// synchronization, as for any object.
#ifndef ZQE_TESTING_TEST_CA_H
#define ZQE_TESTING_TEST_CA_H

#include <memory>
#include <string>
#include <vector>

namespace fake {

// A certificate and its private key, both PEM text.
struct PemCert {
    std::string certPem;
    std::string keyPem;
};

// The validity window of an issued certificate, relative to now.
enum class CertValidity {
    kValid,       // from one hour ago to one day ahead
    kExpired,     // from two days ago to one day ago
    kNotYetValid,  // from one day ahead to two days ahead
    kLongTerm      // from one hour ago to ten years ahead (a program's own CA and server)
};

// The names a server certificate carries by default: "localhost" and 127.0.0.1.
std::vector<std::string> DefaultServerNames();

class TestCa {
public:
    // Makes a self-signed CA certificate with the given common name. Throws
    // std::runtime_error when OpenSSL fails (a broken test set-up, not a test result).
    explicit TestCa(const std::string& commonName = "zqe test CA", CertValidity validity = CertValidity::kValid);
    // A CA from its certificate and private key (PEM text, as certPem() and keyPem()
    // give them). Throws std::runtime_error when either does not parse or the key is not
    // the certificate's.
    explicit TestCa(const PemCert& existing);
    ~TestCa();
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;

    // The CA certificate, PEM text.
    const std::string& certPem() const { return certPem_; }
    // The CA's private key, PEM text (for a program that keeps its CA across runs).
    std::string keyPem() const;

    // Writes certPem() to `path` (replacing the file). True on success.
    bool WriteCertFile(const std::string& path) const;

    // Issues a server certificate for `names`: each name that parses as an IPv4 or IPv6
    // address becomes an IP subject-alternative name, every other a DNS name (wildcards
    // such as "*.example.test" are kept as given). The first name is also the common
    // name. Throws std::runtime_error when OpenSSL fails or `names` is empty.
    PemCert Issue(const std::vector<std::string>& names = DefaultServerNames(),
                  CertValidity validity = CertValidity::kValid) const;

    // A certificate for `names` that this CA did not sign: it comes from another CA that
    // nobody trusts, so a client trusting this CA rejects it as untrusted (not as
    // expired: its dates are valid). Each call makes a new stranger CA.
    PemCert IssueUntrusted(const std::vector<std::string>& names = DefaultServerNames()) const;

private:
    struct Keys;
    std::unique_ptr<Keys> keys_;
    std::string certPem_;
};

}  // namespace fake

#endif
