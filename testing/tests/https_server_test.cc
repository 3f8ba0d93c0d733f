// The fake server's own wire behaviour, checked with raw sockets and a bare OpenSSL
// client, so the tests of our HTTP client stand on a fake that is itself known good.
#include "https_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// Returns a connected loopback socket the caller must close, or -1 with nothing left open. The
// timeout bounds reads only: after five silent seconds recv fails, which ReadUntil takes as the
// end of the reply.
int ConnectTo(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    timeval tv{5, 0};  // a broken fake fails the test instead of hanging it
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// Returns void because ASSERT_EQ returns from the function it stands in: a failure, a short send
// included, ends this helper and marks the test failed, but the calling test runs on.
void SendAll(int fd, const std::string& s) { ASSERT_EQ(::send(fd, s.data(), s.size(), 0), (ssize_t)s.size()); }

// Reads until `marker` has arrived or the peer closes.
std::string ReadUntil(int fd, const std::string& marker) {
    std::string got;
    char buf[4096];
    // Whole chunks are appended, so the result can run past the marker, and those extra bytes are
    // lost to the next call. Searching everything read so far finds a marker split over two reads.
    while (got.find(marker) == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, n);
    }
    return got;
}

// No text reply holds this marker, so reading ends at the close, an error or the timeout. The NUL
// is built by count because the literal "\0never" would become an empty string, which find()
// matches at once.
std::string ReadToEnd(int fd) { return ReadUntil(fd, std::string(1, '\0') + "never"); }


TEST(HttpFixtureTest, RecordsExactTargetHeadersAndChunkedBody) {
    fake::HttpsServer server({false, {}});
    ASSERT_TRUE(server.Start());
    server.Enqueue(fake::HttpReply::Text(201, "made"));
    int fd = ConnectTo(server.port());
    ASSERT_GE(fd, 0);
    // Chunks of 3 and 2 bytes and the zero chunk make "abcde"; the extension after "2;" must not
    // reach the body. The target's %2F and /../ must arrive neither decoded nor resolved.
    SendAll(fd,
            "PUT /a%2Fb/../c?x=1&y HTTP/1.1\r\nHost: h\r\nX-Mixed-Case:  v 1 \r\n"
            "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
            "3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\n\r\n");
    std::string reply = ReadToEnd(fd);
    ::close(fd);
    EXPECT_EQ(reply, "HTTP/1.1 201 Created\r\nContent-Type: text/plain\r\nContent-Length: 4\r\n\r\nmade");
    ASSERT_TRUE(server.WaitForRequests(1, 5s));
    fake::HttpRequest req = server.Requests().at(0);
    EXPECT_EQ(req.method, "PUT");
    EXPECT_EQ(req.target, "/a%2Fb/../c?x=1&y");
    // Lookup ignores case and the value loses its outer blanks, while the list keeps the name as
    // sent; index 1 follows Host.
    EXPECT_EQ(req.Header("x-mixed-case").value_or(""), "v 1");
    EXPECT_EQ(req.headers.at(1).first, "X-Mixed-Case");
    EXPECT_EQ(req.body, "abcde");
}

TEST(HttpFixtureTest, AnswersExpectContinueAndKeepsTheConnection) {
    fake::HttpsServer server({false, {}});
    ASSERT_TRUE(server.Start());
    server.Enqueue(fake::HttpReply::Text(200, "one"));
    server.Enqueue(fake::HttpReply::Text(200, "two"));
    int fd = ConnectTo(server.port());
    ASSERT_GE(fd, 0);
    // Only the head goes out, announcing five bytes. A server that waited for the body before
    // answering would run into the read timeout here.
    SendAll(fd, "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    EXPECT_EQ(ReadUntil(fd, "\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    SendAll(fd, "hello");
    EXPECT_NE(ReadUntil(fd, "one").find("\r\n\r\none"), std::string::npos);
    SendAll(fd, "GET /q HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_NE(ReadUntil(fd, "two").find("two"), std::string::npos);
    ::close(fd);
    ASSERT_TRUE(server.WaitForRequests(2, 5s));
    EXPECT_EQ(server.Requests()[0].body, "hello");
    EXPECT_EQ(server.AcceptedConnections(), 1u);
}

TEST(HttpFixtureTest, CutsStallsAndWrongLengthsAsScripted) {
    fake::HttpsServer server({false, {}});
    ASSERT_TRUE(server.Start());
    fake::HttpReply cut;
    cut.body = "0123456789";
    // The head still announces all 10 bytes, but only "0123" may follow it.
    cut.cutAfter = 4;
    server.Enqueue(cut);
    fake::HttpReply wrong;
    // A scripted Content-Length takes the place of the computed one: the reply carries "abc" and
    // no second header with 2.
    wrong.headers = {{"Content-Length", "abc"}};
    wrong.body = "xy";
    wrong.closeConnection = true;
    server.Enqueue(wrong);

    int fd = ConnectTo(server.port());
    ASSERT_GE(fd, 0);
    SendAll(fd, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(ReadToEnd(fd), "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123");
    ::close(fd);

    fd = ConnectTo(server.port());
    ASSERT_GE(fd, 0);
    SendAll(fd, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(ReadToEnd(fd), "HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\nxy");
    ::close(fd);

    fake::HttpReply stall;
    stall.patternBodySize = 1000;
    stall.stallAfter = 300;
    server.Enqueue(stall);
    fd = ConnectTo(server.port());
    ASSERT_GE(fd, 0);
    SendAll(fd, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    std::string got = ReadUntil(fd, "\r\n\r\n");
    // The first read may already hold part of the body, so the count starts at the end of the
    // head: 40 bytes before the blank line would mean waiting for 40 + 4 + 300 = 344.
    while (got.size() < got.find("\r\n\r\n") + 4 + 300) {
        char buf[512];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        ASSERT_GT(n, 0);
        got.append(buf, n);
    }
    EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), fake::PatternBytes(0, 300));
    size_t closedBefore = server.ClosedConnections();
    ::close(fd);  // the stalled connection ends when the client goes away
    EXPECT_TRUE(server.WaitForClosedConnections(closedBefore + 1, 5s));
}

// Verifies the server's chain with a bare OpenSSL client trusting `ca`.
long VerifyResult(const fake::TestCa& ca, const fake::PemCert& cert) {
    fake::HttpsServer server({true, cert});
    EXPECT_TRUE(server.Start());
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    BIO* bio = BIO_new_mem_buf(ca.certPem().data(), static_cast<int>(ca.certPem().size()));
    X509* caCert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), caCert);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);  // the result is read below, not enforced
    int fd = ConnectTo(server.port());
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    // Makes the host name part of the verification; without it a certificate for another name
    // would give X509_V_OK.
    SSL_set1_host(ssl, "localhost");
    // No verification code is negative, so -1 tells a failed handshake from a rejected
    // certificate.
    long result = SSL_connect(ssl) == 1 ? SSL_get_verify_result(ssl) : -1;
    SSL_shutdown(ssl);
    SSL_free(ssl);
    ::close(fd);
    X509_free(caCert);
    BIO_free(bio);
    SSL_CTX_free(ctx);
    return result;
}

TEST(HttpFixtureTest, TestCaIssuesValidExpiredAndUntrustedCertificates) {
    fake::TestCa ca;
    EXPECT_EQ(VerifyResult(ca, ca.Issue()), X509_V_OK);
    EXPECT_EQ(VerifyResult(ca, ca.Issue(fake::DefaultServerNames(), fake::CertValidity::kExpired)),
              X509_V_ERR_CERT_HAS_EXPIRED);
    // As verification is not enforced, OpenSSL goes on after the first error, so the result may
    // name the missing issuer or the leaf signature that could not be checked.
    long untrusted = VerifyResult(ca, ca.IssueUntrusted());
    EXPECT_TRUE(untrusted == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY ||
                untrusted == X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE)
        << untrusted;
    EXPECT_EQ(VerifyResult(ca, ca.Issue({"www.other.test"})), X509_V_ERR_HOSTNAME_MISMATCH);
}

}  // namespace
