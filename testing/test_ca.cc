/*
 * Makes X.509 certificates in memory with OpenSSL: a CA, self-signed or loaded from PEM, and the
 * server certificates it signs. Both kinds go through NewCert, which fills in what they share and
 * leaves the issuer, the extensions and the signature to the caller. The signature covers all the
 * other fields, so signing comes last and the PEM text is taken after it. The CA's key and
 * certificate stay in keys_, which issuing only reads, while certPem_ is encoded once by the
 * constructor. OpenSSL failures in these steps end in Fail, which throws.
 */
#include "test_ca.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <stdexcept>

#include "openssl_ptr.h"

namespace fake {
namespace {

constexpr long kHour = 3600;
constexpr long kDay = 24 * kHour;

[[noreturn]] void Fail(const char* what) {
    throw std::runtime_error(std::string("test CA: ") + what);
}

PkeyPtr NewKey() {
    PkeyPtr key(EVP_EC_gen("P-256"));
    if (!key) Fail("EC key generation failed");
    return key;
}

// Fills the certificate's own serial field with 16 random bytes, so certificates from one issuer
// practically never share a serial.
void SetRandomSerial(X509* cert) {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) Fail("no random serial");
    bytes[0] &= 0x7F;  // a positive serial
    BIGNUM* bn = BN_bin2bn(bytes, sizeof bytes, nullptr);
    if (!bn || !BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert))) {
        // Fail throws, so the number is freed first; BN_free accepts null.
        BN_free(bn);
        Fail("serial");
    }
    BN_free(bn);
}

// The context tells OpenSSL where derived values come from: "hash" reads the public key of `cert`,
// "keyid" the identifier in `issuer`. The key must therefore be set before this call. X509_add_ext
// stores a copy, so `ext` still frees its own.
void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    std::unique_ptr<X509_EXTENSION, X509ExtFree> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
    if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) Fail("extension");
}

void SetName(X509* cert, const std::string& commonName) {
    X509_NAME* name = X509_get_subject_name(cert);
    // The length of -1 means up to the terminating zero. OpenSSL limits a CN to 64 characters, so
    // a longer first name given to Issue throws here.
    if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1,
                                   0) != 1)
        Fail("subject name");
}

// The two times are offsets in seconds from now, negative for the past. Version value 2 means
// X.509 v3, which extensions require.
X509Ptr NewCert(EVP_PKEY* key, const std::string& commonName, long notBefore, long notAfter) {
    X509Ptr cert(X509_new());
    if (!cert || X509_set_version(cert.get(), 2) != 1) Fail("certificate");
    SetRandomSerial(cert.get());
    if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), notBefore) ||
        !X509_gmtime_adj(X509_getm_notAfter(cert.get()), notAfter))
        Fail("validity");
    if (X509_set_pubkey(cert.get(), key) != 1) Fail("public key");
    SetName(cert.get(), commonName);
    return cert;
}

std::string ToPem(X509* cert) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) Fail("certificate PEM");
    char* data = nullptr;
    long len = BIO_get_mem_data(bio.get(), &data);
    // The bytes belong to the BIO, so they are copied out before it is freed on return.
    return std::string(data, static_cast<size_t>(len));
}

std::string ToPem(EVP_PKEY* key) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        Fail("key PEM");
    char* data = nullptr;
    long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(len));
}

bool IsIpAddress(const std::string& name) {
    // 16 bytes hold an IPv6 address, the larger of the two results.
    unsigned char buf[16];
    return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

}  // namespace

std::vector<std::string> DefaultServerNames() { return {"localhost", "127.0.0.1"}; }

struct TestCa::Keys {
    PkeyPtr key;
    X509Ptr cert;
};

namespace {

void ValidityWindow(CertValidity validity, long* notBefore, long* notAfter) {
    *notBefore = -kHour;
    *notAfter = kDay;
    if (validity == CertValidity::kExpired) {
        *notBefore = -2 * kDay;
        *notAfter = -kDay;
    } else if (validity == CertValidity::kNotYetValid) {
        *notBefore = kDay;
        *notAfter = 2 * kDay;
    } else if (validity == CertValidity::kLongTerm) {
        *notAfter = 3650 * kDay;
    }
}

}  // namespace

TestCa::TestCa(const std::string& commonName, CertValidity validity) : keys_(std::make_unique<Keys>()) {
    keys_->key = NewKey();
    long notBefore = -kDay, notAfter = 30 * kDay;
    // A kValid CA keeps the wider window of one day back to 30 days ahead, which encloses the hour
    // back and day ahead of a kValid certificate issued now.
    if (validity != CertValidity::kValid) ValidityWindow(validity, &notBefore, &notAfter);
    keys_->cert = NewCert(keys_->key.get(), commonName, notBefore, notAfter);
    X509* cert = keys_->cert.get();
    // Issuer equal to subject is what marks the certificate as self-signed.
    if (X509_set_issuer_name(cert, X509_get_subject_name(cert)) != 1) Fail("issuer");
    AddExtension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    AddExtension(cert, cert, NID_subject_key_identifier, "hash");
    if (X509_sign(cert, keys_->key.get(), EVP_sha256()) == 0) Fail("CA signature");
    certPem_ = ToPem(cert);
}

TestCa::TestCa(const PemCert& existing) : keys_(std::make_unique<Keys>()) {
    std::unique_ptr<BIO, BioFree> certBio(BIO_new_mem_buf(existing.certPem.data(), static_cast<int>(existing.certPem.size())));
    std::unique_ptr<BIO, BioFree> keyBio(BIO_new_mem_buf(existing.keyPem.data(), static_cast<int>(existing.keyPem.size())));
    if (!certBio || !keyBio) Fail("no memory");
    keys_->cert.reset(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
    keys_->key.reset(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
    if (!keys_->cert || !keys_->key) Fail("CA certificate or key does not parse");
    // With a mismatched pair, Issue would sign certificates that do not verify against this CA.
    if (X509_check_private_key(keys_->cert.get(), keys_->key.get()) != 1) Fail("CA key does not match its certificate");
    // Encoded again from the parsed certificate, so other text around it in the input is dropped.
    certPem_ = ToPem(keys_->cert.get());
}

// Defaulted here because unique_ptr needs the complete Keys to delete it.
TestCa::~TestCa() = default;

std::string TestCa::keyPem() const { return ToPem(keys_->key.get()); }

bool TestCa::WriteCertFile(const std::string& path) const {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << certPem_;
    // Closing flushes, so a late write error shows in the stream's state, as a failed open does.
    out.close();
    return static_cast<bool>(out);
}

PemCert TestCa::Issue(const std::vector<std::string>& names, CertValidity validity) const {
    if (names.empty()) Fail("a certificate needs a name");
    long notBefore = 0, notAfter = 0;
    ValidityWindow(validity, &notBefore, &notAfter);
    PkeyPtr key = NewKey();
    X509Ptr cert = NewCert(key.get(), names.front(), notBefore, notAfter);
    X509* issuer = keys_->cert.get();
    if (X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer)) != 1) Fail("issuer");
    std::string san;
    for (const std::string& name : names) {
        if (!san.empty()) san += ",";
        san += (IsIpAddress(name) ? "IP:" : "DNS:") + name;
    }
    AddExtension(cert.get(), issuer, NID_subject_alt_name, san);
    AddExtension(cert.get(), issuer, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(cert.get(), issuer, NID_ext_key_usage, "serverAuth");
    AddExtension(cert.get(), issuer, NID_authority_key_identifier, "keyid");
    if (X509_sign(cert.get(), keys_->key.get(), EVP_sha256()) == 0) Fail("signature");
    return PemCert{ToPem(cert.get()), ToPem(key.get())};
}

PemCert TestCa::IssueUntrusted(const std::vector<std::string>& names) const {
    // The stranger's key is gone after the return; the result holds only PEM text.
    TestCa stranger("zqe untrusted CA");
    return stranger.Issue(names, CertValidity::kValid);
}

}  // namespace fake
