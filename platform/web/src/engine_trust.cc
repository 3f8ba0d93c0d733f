/*
 * Turns fixed host addresses into resolver rules for the browser engine, and checks a server's
 * certificate chain against one CA file with OpenSSL. The two entry points share no state. The
 * check parses the DER chain, builds a store from the CA file, sets the purpose and expected name,
 * then verifies. OpenSSL objects sit in owning pointers, so an early return frees what was built
 * so far.
 */
#include "engine_trust.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>

namespace {

// Makes an OpenSSL free function part of the pointer's type, so no function pointer has to be
// stored or passed.
template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;

// Frees the certificates along with the stack, so whatever is pushed must belong to the stack
// alone.
void FreeChain(STACK_OF(X509) * chain) { sk_X509_pop_free(chain, X509_free); }
using ChainPtr = std::unique_ptr<STACK_OF(X509), Deleter<STACK_OF(X509), FreeChain>>;

X509Ptr FromDer(const std::string& der) {
    // d2i_X509 moves this pointer past what it parsed; the check below compares it with the end of
    // the input.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    // Bytes after the certificate make it no certificate.
    if (cert && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) cert.reset();
    return cert;
}

bool IsAddress(const std::string& host) {
    // Sixteen bytes hold an IPv6 address, the larger of the two results.
    unsigned char buf[16];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

bool Fail(std::string* why, const std::string& text) {
    if (why) *why = text;
    // The error queue belongs to the thread, so entries left here could be mistaken for a later
    // OpenSSL call's failure.
    ERR_clear_error();
    return false;
}

}  // namespace

std::string WebEngineTrust_HostResolverRules(const std::vector<std::string>& resolveEntries) {
    std::string rules;
    for (const std::string& entry : resolveEntries) {
        // Splitting at the first two colons leaves those of an IPv6 address alone:
        // "a.example:443:[::1]" splits at 9 and 13 and gives "MAP a.example:443 [::1]".
        const size_t first = entry.find(':');
        const size_t second = first == std::string::npos ? std::string::npos : entry.find(':', first + 1);
        if (first == 0 || second == std::string::npos || second == first + 1 || second + 1 >= entry.size()) continue;
        // A space or comma would split the rule, and a quote would end the quoted engine flag it
        // is put into.
        if (entry.find_first_of(" ,\"") != std::string::npos) continue;
        if (!rules.empty()) rules += ",";
        rules += "MAP " + entry.substr(0, second) + " " + entry.substr(second + 1);
    }
    return rules;
}

bool WebEngineTrust_ChainVerifies(const std::vector<std::string>& derChain, const std::string& caFile,
                                  const std::string& host, std::string* why) {
    if (derChain.empty()) return Fail(why, "no certificate");
    if (caFile.empty()) return Fail(why, "no CA file");
    if (host.empty()) return Fail(why, "no host name");
    X509Ptr leaf = FromDer(derChain.front());
    if (!leaf) return Fail(why, "the server's certificate does not parse");
    ChainPtr untrusted(sk_X509_new_null());
    if (!untrusted) return Fail(why, "out of memory");
    for (size_t i = 1; i < derChain.size(); ++i) {
        X509Ptr c = FromDer(derChain[i]);
        if (!c) return Fail(why, "a certificate of the chain does not parse");
        if (!sk_X509_push(untrusted.get(), c.get())) return Fail(why, "out of memory");
        // The stack owns it now; without the release it would be freed twice.
        c.release();
    }
    StorePtr store(X509_STORE_new());
    if (!store || X509_STORE_load_file(store.get(), caFile.c_str()) != 1)
        return Fail(why, "cannot read the CA file " + caFile);
    // Declared last and so destroyed first, as it borrows the store, leaf and chain.
    StoreCtxPtr ctx(X509_STORE_CTX_new());
    if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), untrusted.get()) != 1)
        return Fail(why, "out of memory");
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    // An address is matched against the certificate's IP entries, a name against its DNS names.
    const int named = IsAddress(host) ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                                      : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    if (named != 1) return Fail(why, "the host name " + host + " cannot be checked");
    // A negative result is an error too, so nothing but 1 passes.
    if (X509_verify_cert(ctx.get()) != 1)
        return Fail(why, X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get())));
    return true;
}
