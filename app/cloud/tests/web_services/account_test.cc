// The web clients against fakes on loopback: the infrastructure client's query building,
// results and registration (real TLS with verification), the masking of secrets in every
// log, the feedback log upload's request and archive, and the FAQ client against the
// loopback FAQ service and offline pages in a bundle folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unzip.h>
#include <utime.h>

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/QXPAppLog.h"
#include "cloud/QXFAQClient.h"
#include "cloud/QXOPSCommander.h"
#include "faq_service.h"
#include "foundation/NSBundle.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSLocale.h"
#include "https_server.h"
#include "net/NSURLConnection.h"
#include "test_ca.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

// Tests the infrastructure client and the FAQ client by queueing replies on loopback servers,
// calling the client and then comparing both its result and the request the server received.
// WebClientTest gives each test a sandbox, a plain and a TLS server and a fresh QXOPSCommander;
// LogUploadTest adds a daemon log folder and tools to take a multipart body apart, and FaqTest
// adds the FAQ service. A reply has to be queued, or a handler set, before the call that needs it.
// The sandbox folders, CA file and preferred languages are set through free functions, so the
// fixtures put them back at the end.
fake::HttpReply Dropped() {
    fake::HttpReply reply;
    reply.dropConnection = true;
    return reply;
}

// A sandbox of its own (home, temporary folder), a plain HTTP fake and an HTTPS fake
// whose CA the loader trusts.
class WebClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The sandbox folders come first because the app log, the documents folder and the
        // upload's temporary archive are looked up through them.
        NSSandbox_SetHomeDirectory(dir_.sub("home"));
        NSSandbox_SetTemporaryDirectory(dir_.sub("tmp"));
        ASSERT_TRUE(ca_.WriteCertFile(dir_.sub("ca.pem")));
        // From here the loader accepts certificates issued by ca_, which is what lets tls_ pass
        // verification; a server with a certificate from another CA still fails.
        NSURLLoading_SetCAInfo(dir_.sub("ca.pem"));
        tls_ = std::make_unique<fake::HttpsServer>(fake::HttpsServer::Options{true, ca_.Issue()});
        plain_ = std::make_unique<fake::HttpsServer>(fake::HttpsServer::PlainHttp());
        // A fatal failure here keeps the test body from running, so the tests can use both servers
        // without checking that they started.
        ASSERT_TRUE(tls_->Start() && plain_->Start());
    }
    void TearDown() override {
        tls_->Stop();
        plain_->Stop();
        // These settings are not members of the fixture and would outlast it, so the next test in
        // the same process would otherwise trust a CA file or use folders of a deleted sandbox.
        NSURLLoading_SetCAInfo("");
        NSLocale_SetPreferredLanguages({});
        NSSandbox_SetHomeDirectory("");
        NSSandbox_SetTemporaryDirectory("");
    }

    // Every line of the app log so far.
    std::string AppLog() const {
        std::string all;
        // A folder that cannot be listed counts as empty, so the result is "" then. Tests that
        // look for the absence of a secret therefore also look for a text that must be there.
        const auto names = NSFileManager::defaultManager().contentsOfDirectoryAtPath_error(QXPAppLog_Folder(), nullptr);
        for (const std::string& name : names.value_or(std::vector<std::string>{}))
            all += zqe_test::ReadFile(QXPAppLog_Folder() + "/" + name);
        return all;
    }

    // The address has no path, since the client adds paths such as "/ops/json/register" itself.
    // The result of URLWithString is dereferenced unchecked, so the server must have a valid
    // address, that is, be started.
    static NSURL Base(const fake::HttpsServer& server) { return *NSURL::URLWithString(server.Url("")); }

    zqe_test::TempDir dir_{"web_clients"};
    fake::TestCa ca_;
    std::unique_ptr<fake::HttpsServer> tls_, plain_;
    // Has no base address at first. GoogleTest builds a new fixture for each test, so no session
    // pair or address carries over between tests.
    QXOPSCommander ops_;
};

// The eight registration fields. Their order matters, as the expected query strings list them in
// the same order; the apostrophe in the last name is there to be escaped as %27. Address and
// password each fill two fields, so both copies can be checked.
NSDictionary Form(const std::string& email, const std::string& password) {
    return NSDictionary{{"userFirstName", "Ann"},   {"userLastName", "O'Neil"},    {"userEmail", email},
                        {"reenterUserEmail", email}, {"userPwd", password},       {"reenterUserPwd", password},
                        {"countryCode", "DE"},      {"language", "de"}};
}

// The session pair is sent only when both values are set. Each name and value is percent-encoded
// on its own: "x&path=/y" becomes x%26path%3D%2Fy, so the server still sees one parameter, and a
// space becomes %20 rather than a plus sign.
TEST_F(WebClientTest, QueryPutsTheSessionPairFirstAndEscapesEveryValue) {
    struct Case {
        const char* name;
        std::optional<std::string> ticket, handle;
        std::string method;
        NSDictionary parms;
        std::string target;
    };
    const std::vector<Case> cases = {
        {"pair then parameters", "T+1/2", "77", "GET", NSDictionary{{"a", "1"}, {"b", "x y"}},
         "/ops/json/readdirectory?serviceTicket=T%2B1%2F2&sessionHandle=77&a=1&b=x%20y"},
        {"one session value: no pair", "T", std::nullopt, "GET", NSDictionary{{"a", "1"}, {"b", "2"}},
         "/ops/json/readdirectory?a=1&b=2"},
        {"address escaped", std::nullopt, std::nullopt, "POST", NSDictionary{{"userEmail", "ann@example.test"}},
         "/ops/json/readdirectory?userEmail=ann%40example.test"},
        {"ampersand cannot add a parameter", std::nullopt, std::nullopt, "GET",
         NSDictionary{{"path", "x&path=/y"}}, "/ops/json/readdirectory?path=x%26path%3D%2Fy"},
        {"no parameters", "T", "H", "GET", NSDictionary{}, "/ops/json/readdirectory?serviceTicket=T&sessionHandle=H"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The reply text names its case, so a result left from an earlier case could not pass for
        // this one.
        plain_->Enqueue(fake::HttpReply::Text(200, "body of " + std::string(c.name)));
        ops_.setInfraURL(Base(*plain_));
        // Both values are set in every round, also to nullopt, because ops_ is shared by the cases
        // and would keep the ticket of the one before.
        ops_.setServiceTicket(c.ticket);
        ops_.setSessionHandle(c.handle);
        EXPECT_EQ(ops_.request_withHttpMethod_andParms("/ops/json/readdirectory", c.method, c.parms),
                  "body of " + std::string(c.name));
        const fake::HttpRequest r = plain_->Requests().back();
        EXPECT_EQ(r.method, c.method);
        EXPECT_EQ(r.target, c.target);
        // Also for POST the parameters travel in the query and the body stays empty.
        EXPECT_EQ(r.body, "");
        EXPECT_FALSE(r.Header("Cookie"));
    }
}

// After reset() the client has neither address nor session, and a request made then returns an
// error text. Once an address is set again, requests work without the old pair.
TEST_F(WebClientTest, ResetDropsTheSessionPair) {
    ops_.setServiceTicket("T");
    ops_.setSessionHandle("H");
    ops_.reset();
    EXPECT_FALSE(ops_.infraURL() || ops_.serviceTicket() || ops_.sessionHandle());
    // rfind(text, 0) can match only at position 0, so this asks whether the result starts with
    // "Error"; the rest of the text is left open.
    EXPECT_EQ(ops_.request_withHttpMethod_andParms("/ops/json/download", "GET", {}).rfind("Error", 0), 0u);
    // reset() also dropped the address, so it has to be given again before the next request can
    // reach the server.
    ops_.setInfraURL(Base(*plain_));
    plain_->Enqueue(fake::HttpReply::Text(200, "ok"));
    EXPECT_EQ(ops_.request_withHttpMethod_andParms("/ops/json/download", "GET", NSDictionary{{"a", "1"}}), "ok");
    EXPECT_EQ(plain_->Requests().back().target, "/ops/json/download?a=1");
}

// Callers get failures in the same string that carries a reply, marked by the prefix "Error". The
// status picks the text: 420 and 504 have texts of their own, 404 and 500 share the general one,
// and the body sent with the status is not passed on.
TEST_F(WebClientTest, FailuresComeBackAsErrorTexts) {
    struct Case {
        int status;
        std::string result;
    };
    ops_.setInfraURL(Base(*plain_));
    for (const Case& c : std::vector<Case>{{420, "Error:vssQueryError"},
                                           {504, "Error:Connection timed out"},
                                           {404, "Error:Unknown error"},
                                           {500, "Error:Unknown error"}}) {
        plain_->Enqueue(fake::HttpReply::Text(c.status, "ignored"));
        EXPECT_EQ(ops_.request_withHttpMethod_andParms("/ops/json/delete", "GET", {}), c.result) << c.status;
    }
    // Here the connection ends without a status, so only the prefix is checked and not a
    // particular text.
    plain_->Enqueue(Dropped());
    EXPECT_EQ(ops_.request_withHttpMethod_andParms("/ops/json/delete", "GET", {}).rfind("Error", 0), 0u);
    EXPECT_EQ(QXOPSCommander::httpErrorParser(0), "The Internet connection appears to be offline.");
}

// The whole language tag is compared, not its beginning: "zh-Hant" gives CHT, while "zh-Hant-TW"
// gives Default just as "de" does.
TEST_F(WebClientTest, VideoLinkFollowsTheFirstLanguageWhole) {
    struct Case {
        std::string language, pair;
    };
    ops_.setInfraURL(Base(*plain_));
    // A session pair is set so that the targets below show it is not added to this request, unlike
    // in the general one.
    ops_.setServiceTicket("T");
    ops_.setSessionHandle("H");
    for (const Case& c : std::vector<Case>{{"zh-Hant", "&language=CHT"},
                                           {"zh-Hans", "&language=CHS"},
                                           {"zh-Hant-TW", "&language=Default"},
                                           {"de", "&language=Default"}}) {
        NSLocale_SetPreferredLanguages({c.language});
        plain_->Enqueue(fake::HttpReply::Text(200, "{\"videoUrl\":\"v\"}"));
        EXPECT_EQ(ops_.requestVideoLink(), "{\"videoUrl\":\"v\"}");
        EXPECT_EQ(plain_->Requests().back().target, "/ops/json/getVideoUrl?OS=iOS" + c.pair + "&VideoID=video1");
    }
    plain_->Enqueue(fake::HttpReply::Text(500, "down"));
    EXPECT_EQ(ops_.requestVideoLink(), "Error:Unknown error");
    // A lost connection gives nullopt here, while a status such as 500 gives an error text; a
    // caller has to handle both.
    plain_->Enqueue(Dropped());
    EXPECT_EQ(ops_.requestVideoLink(), std::nullopt);
}

// The form goes out as query parameters in the order of the dictionary. The password "p&ss=1 "
// holds characters that would split the query if sent raw; it arrives as p%26ss%3D1%20, the
// trailing blank included.
TEST_F(WebClientTest, RegistrationGoesOverTlsAsTheFormInTheQueryOfAnEmptyPost) {
    tls_->Enqueue(fake::HttpReply::Text(200, "{\"statusCode\":0}", "application/json"));
    ops_.setInfraURL(*NSURL::URLWithString(tls_->Url("", "localhost")));
    EXPECT_EQ(ops_.registeNewAccount(Form("ann@example.test", "p&ss=1 ")), 0);
    // Exactly one request: the registration is neither preceded by a probe nor sent twice.
    ASSERT_EQ(tls_->Requests().size(), 1u);
    const fake::HttpRequest r = tls_->Requests()[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.target,
              "/ops/json/register?userFirstName=Ann&userLastName=O%27Neil&userEmail=ann%40example.test"
              "&reenterUserEmail=ann%40example.test&userPwd=p%26ss%3D1%20&reenterUserPwd=p%26ss%3D1%20"
              "&countryCode=DE&language=de");
    EXPECT_FALSE(r.Header("Cookie"));
}

// The form carries a password, so the client returns -1 rather than send it over plain HTTP or to
// a server whose certificate fails verification.
TEST_F(WebClientTest, RegistrationRefusesPlainHttpAndUncheckedCertificates) {
    ops_.setInfraURL(Base(*plain_));
    EXPECT_EQ(ops_.registeNewAccount(Form("ann@example.test", "secret")), -1);
    // Counts connections and not requests, which shows that the scheme is refused before anything
    // is opened.
    EXPECT_EQ(plain_->AcceptedConnections(), 0u);

    // A server whose certificate no trusted CA signed: the form never leaves.
    fake::TestCa stranger("stranger CA");
    fake::HttpsServer impostor(fake::HttpsServer::Options{true, stranger.Issue()});
    ASSERT_TRUE(impostor.Start());
    ops_.setInfraURL(*NSURL::URLWithString(impostor.Url("", "localhost")));
    EXPECT_EQ(ops_.registeNewAccount(Form("ann@example.test", "secret")), -1);
    EXPECT_TRUE(impostor.Requests().empty());
    // The server sees the end of the handshake on its own side, possibly after the client has
    // returned; waiting for the closed connection makes the count below final.
    EXPECT_TRUE(impostor.WaitForClosedConnections(1, 10s));
    EXPECT_GE(impostor.FailedHandshakes(), 1u);
    impostor.Stop();
}

// The result is the statusCode of the reply, -1 when none can be read, or a negative code for a
// known action error. The HTTP status plays no part: a 500 with statusCode 0 still reads as 0.
TEST_F(WebClientTest, RegistrationRepliesReadAsCodes) {
    struct Case {
        const char* name;
        int status;
        std::string body;
        int code;
    };
    // Under 5002 the actionErrors decide: invalidEmail gives -107 and rangePwd gives -106, and
    // rangePwd wins even when it stands second in the same text. An empty or unknown list leaves
    // 5002 itself. A fraction such as 0.5 gives -1, as cutting it to 0 would report success.
    const std::vector<Case> cases = {
        {"success", 200, "{\"statusCode\":0}", 0},
        {"already registered", 200, "{\"statusCode\":914}", 914},
        {"statusCode as text", 200, "{\"statusCode\":\"914\"}", 914},
        {"invalid address", 200, "{\"statusCode\":5002,\"actionErrors\":[\"invalidEmail\"]}", -107},
        {"password out of range wins", 200, "{\"statusCode\":5002,\"actionErrors\":[\"invalidEmail rangePwd\"]}", -106},
        {"no action error", 200, "{\"statusCode\":5002,\"actionErrors\":[]}", 5002},
        {"unknown action error", 200, "{\"statusCode\":5002,\"actionErrors\":[\"other\"]}", 5002},
        {"no statusCode", 200, "{\"actionErrors\":[]}", -1},
        {"statusCode not a number", 200, "{\"statusCode\":\"ok\"}", -1},
        {"statusCode null", 200, "{\"statusCode\":null}", -1},
        // Out of 32 bits: unreadable, never success (2^32 wrapped reads as 0).
        {"statusCode of 2^32", 200, "{\"statusCode\":4294967296}", -1},
        {"statusCode beyond 64 bits", 200, "{\"statusCode\":18446744073709551616}", -1},
        {"statusCode 2^32 as text", 200, "{\"statusCode\":\"4294967296\"}", -1},
        {"statusCode with a fraction", 200, "{\"statusCode\":0.5}", -1},
        {"html error page", 502, "<html><body>Bad Gateway</body></html>", -1},
        {"json list", 200, "[0]", -1},
        {"empty body", 200, "", -1},
        {"status not consulted", 500, "{\"statusCode\":0}", 0},
    };
    ops_.setInfraURL(*NSURL::URLWithString(tls_->Url("", "localhost")));
    for (const Case& c : cases) {
        tls_->Enqueue(fake::HttpReply::Text(c.status, c.body, "application/json"));
        EXPECT_EQ(ops_.registeNewAccount(Form("ann@example.test", "pw")), c.code) << c.name;
    }
}

// Three outputs are checked: the masking functions themselves, the app log written by the client
// and the debug line of the loader.
TEST_F(WebClientTest, PasswordsAreMaskedWholeInEveryLog) {
    struct Case {
        const char* name;
        std::string url, masked;
    };
    // A raw password may hold "&" and "=", so its end cannot be found at the next ampersand. In
    // "reenterUserPwd=a&b=c&userPwd=a&b=c&language=de" the mask has to run over "&b=c" up to the
    // next field of the form; a mask that stopped early would leave part of the password in the
    // log.
    const std::vector<Case> cases = {
        {"escaped form", "https://h/ops/json/register?userPwd=a%26b&reenterUserPwd=a%26b&countryCode=DE",
         "https://h/ops/json/register?userPwd=*&reenterUserPwd=*&countryCode=DE"},
        {"raw ampersand inside", "https://h/r?reenterUserPwd=a&b=c&userPwd=a&b=c&language=de",
         "https://h/r?reenterUserPwd=*&userPwd=*&language=de"},
        {"at the end", "https://h/r?userEmail=x&userPwd=a&b", "https://h/r?userEmail=x&userPwd=*"},
        {"no passwords", "https://h/r?userEmail=x", "https://h/r?userEmail=x"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(QXOPSCommander::hideURLPassword(NSURL::URLWithString(c.url)), c.masked) << c.name;
    }
    // No address gives no text, rather than an empty one.
    EXPECT_EQ(QXOPSCommander::hideURLPassword(std::nullopt), std::nullopt);
    // maskedURLText covers the session pair as well as the password.
    EXPECT_EQ(QXOPSCommander::maskedURLText("https://h/x?serviceTicket=T1&sessionHandle=42&a=1&userPwd=p"),
              "https://h/x?serviceTicket=*&sessionHandle=*&a=1&userPwd=*");

    // A registration and a general request through the client: neither the password nor
    // the session values reach the app log or the loader's debug line.
    const std::string password = "Pw&Secret9";
    tls_->Enqueue(fake::HttpReply::Text(200, "{\"statusCode\":0}"));
    ops_.setInfraURL(*NSURL::URLWithString(tls_->Url("", "localhost")));
    ASSERT_EQ(ops_.registeNewAccount(Form("ann@example.test", password)), 0);
    // Taken from what the server received, so the address given to the loader's log function holds
    // the real, escaped password.
    const std::string target = tls_->Requests().back().target;
    const std::string debugLine =
        NSURLLoading_LogLineForRequest(NSURLRequest(*NSURL::URLWithString(tls_->Url(target, "localhost"))));
    // The loader masks with three stars, the client with one. The search is case-sensitive, so
    // "userPwd" does not match inside "reenterUserPwd" and each field needs its own check.
    EXPECT_NE(debugLine.find("userPwd=***"), std::string::npos) << debugLine;
    EXPECT_NE(debugLine.find("reenterUserPwd=***"), std::string::npos) << debugLine;

    plain_->Enqueue(fake::HttpReply::Text(200, "ok"));
    ops_.setInfraURL(Base(*plain_));
    ops_.setServiceTicket("TicketSecret7");
    ops_.setSessionHandle("918273645");
    // A general request with a password among its parameters, sent with a session pair, puts all
    // three kinds of secret through the client's logging at once.
    ASSERT_EQ(ops_.request_withHttpMethod_andParms("/ops/json/x", "GET", NSDictionary{{"userPwd", password}}), "ok");

    const std::string log = AppLog();
    // Shows that the requests were logged at all; without this the search for secrets below would
    // also pass on an empty log.
    EXPECT_NE(log.find("userPwd=*"), std::string::npos);
    EXPECT_NE(log.find("reenterUserPwd=*"), std::string::npos);
    // The password is looked for raw, escaped and by its tail alone. "Secret9" is what a mask
    // ending at the ampersand of "Pw&Secret9" would leave behind.
    for (const std::string& secret : {std::string("Pw&Secret9"), std::string("Pw%26Secret9"), std::string("Secret9"),
                                      std::string("TicketSecret7"), std::string("918273645")}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
        EXPECT_EQ(debugLine.find(secret), std::string::npos) << secret;
    }
}

// One thread keeps changing the ticket and handle while four others send requests. Each request
// must succeed and carry either a complete pair or none.
TEST_F(WebClientTest, RequestsOnManyThreadsBesideSessionChanges) {
    // A handler answers every request, as the replies would otherwise have to be queued in advance
    // for threads whose order is not known.
    plain_->SetHandler([](const fake::HttpRequest&) { return fake::HttpReply::Text(200, "ok"); });
    ops_.setInfraURL(Base(*plain_));
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; !stop.load(); ++i) {
            ops_.setServiceTicket("T" + std::to_string(i));
            ops_.setSessionHandle(std::to_string(i));
            // Every seventh round leaves the ticket unset for a moment, so requests without a pair
            // can occur among those with one.
            if (i % 7 == 0) ops_.setServiceTicket(std::nullopt);
        }
    });
    std::vector<std::thread> readers;
    std::atomic<int> ok{0};
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            for (int i = 0; i < 10; ++i)
                if (ops_.request_withHttpMethod_andParms("/ops/json/x", "GET", NSDictionary{{"a", "1"}}) == "ok") ++ok;
        });
    }
    // The readers are joined before the writer is told to stop, so the session keeps changing for
    // as long as requests are made.
    for (auto& r : readers) r.join();
    stop = true;
    writer.join();
    // Four threads with ten requests each.
    EXPECT_EQ(ok.load(), 40);
    for (const fake::HttpRequest& r : plain_->Requests()) {
        const bool pair = r.target.find("serviceTicket=") != std::string::npos;
        // With a ticket the query must begin with it, without one it must begin with a=1, so a
        // handle sent alone would fail here. The values of ticket and handle are not compared with
        // each other, because the writer sets them in two separate calls.
        EXPECT_EQ(r.target.rfind(pair ? "/ops/json/x?serviceTicket=T" : "/ops/json/x?a=1", 0), 0u) << r.target;
        EXPECT_NE(r.target.find("a=1"), std::string::npos);
    }
}

// ---------------------------------------------------------------------------------------
// Log upload

// The entries of a zip file in order, with their bytes.
std::vector<std::pair<std::string, std::string>> ZipEntries(const std::string& path) {
    std::vector<std::pair<std::string, std::string>> out;
    unzFile zip = unzOpen64(path.c_str());
    // A file that cannot be opened gives one marker entry and not an empty list, so a test
    // comparing the first entry shows the reason in its message.
    if (!zip) return {{"<not a zip>", ""}};
    for (int rc = unzGoToFirstFile(zip); rc == UNZ_OK; rc = unzGoToNextFile(zip)) {
        char name[512];
        unz_file_info64 info{};
        unzGetCurrentFileInfo64(zip, &info, name, sizeof(name), nullptr, 0, nullptr, 0);
        // The buffer takes the size stored in the zip's directory; the entry is then read in one
        // call and cut to the bytes really read, or to none on a read error.
        std::string bytes(info.uncompressed_size, '\0');
        unzOpenCurrentFile(zip);
        const int read = unzReadCurrentFile(zip, bytes.data(), static_cast<unsigned>(bytes.size()));
        unzCloseCurrentFile(zip);
        bytes.resize(read < 0 ? 0 : static_cast<size_t>(read));
        out.emplace_back(name, bytes);
    }
    unzClose(zip);
    return out;
}

// Sets the access time and the modification time to the same second. Tests give files fixed times
// with this, since files written one after another may be too close to tell apart.
void SetModTime(const std::string& path, time_t when) {
    struct utimbuf times{when, when};
    ASSERT_EQ(::utime(path.c_str(), &times), 0);
}

// Adds a daemon log folder inside the sandbox, which each test fills as it needs, and the upload
// address on the plain server.
class LogUploadTest : public WebClientTest {
protected:
    void SetUp() override {
        WebClientTest::SetUp();
        // Worked out after the base SetUp, which sets the home folder. The path ends in a slash,
        // so tests append file names directly.
        logs_ = *QXOPSCommander::applicationDocumentsDirectory() + "/norvel/logs/QXCCDICommander/";
        ASSERT_TRUE(NSFileManager::defaultManager().createDirectoryAtPath_withIntermediateDirectories_error(
            logs_, true, nullptr));
        uploadURL_ = plain_->Url("/ops/json/logUpload");
    }

    // Sends one upload; returns the result and stores the request's archive.
    bool Upload(bool share, bool notify, const std::string& email = "ann@example.test") {
        return ops_.logUpload_userName_andDescription_enableShareData_enableNotifyMail(uploadURL_, "4242", email,
                                                                                       "it broke", share, notify);
    }

    // Splits the body at the Upload part: the text before the archive, the archive bytes
    // and what follows.
    struct Parts {
        std::string head, archivePath, archive, tail;
    };
    static Parts Split(const std::string& body) {
        Parts p;
        const std::string marker = "name=\"Upload\";filename=\"";
        const size_t at = body.find(marker);
        // Without an Upload part all fields stay empty, which a caller can tell by the empty
        // archivePath.
        if (at == std::string::npos) return p;
        const size_t nameEnd = body.find('"', at + marker.size());
        p.archivePath = body.substr(at + marker.size(), nameEnd - at - marker.size());
        // The search starts after the file name, because each earlier part has a blank line of its
        // own. The 4 steps over the two line breaks to the first byte of the archive.
        const size_t bytesStart = body.find("\r\n\r\n", nameEnd) + 4;
        const std::string end = std::string("\r\n--") + QXOPSCommander::kLogUploadBoundary + "--\r\n";
        p.head = body.substr(0, bytesStart);
        // The archive is binary and may contain any bytes, so its end is found by the length of
        // the closing boundary and not by a search. The tail is cut by length too, and is
        // therefore still to be compared by the caller.
        p.archive = body.substr(bytesStart, body.size() - bytesStart - end.size());
        p.tail = body.substr(body.size() - end.size());
        return p;
    }

    std::string logs_, uploadURL_;
};

// Checks the whole request byte by byte and then the archive: the two special logs come first,
// start before login, followed by the daemon's files by date and the app's own logs.
TEST_F(LogUploadTest, OneMultipartPostWithEveryLogOldestFirst) {
    ASSERT_TRUE(NSFileManager::defaultManager().createDirectoryAtPath_withIntermediateDirectories_error(
        logs_ + "special_logs", true, nullptr));
    ASSERT_TRUE(zqe_test::WriteFile(logs_ + "special_logs/CCDStart.log", "started\n"));
    ASSERT_TRUE(zqe_test::WriteFile(logs_ + "special_logs/CCDLogin.log", "logged in\n"));
    ASSERT_TRUE(zqe_test::WriteFile(logs_ + "ccd_b.log", "newer"));
    ASSERT_TRUE(zqe_test::WriteFile(logs_ + "ccd_a.log", "older"));
    // ccd_a.log is written last but dated 100 seconds before ccd_b.log, so the expected order can
    // come from the dates and not from the order of writing.
    SetModTime(logs_ + "ccd_a.log", 1700000000);
    SetModTime(logs_ + "ccd_b.log", 1700000100);
    // Makes sure that the app log folder holds at least one file to be sent.
    QXPAppLog("an app line");
    const auto appLogs = NSFileManager::defaultManager().contentsOfDirectoryAtPath_error(QXPAppLog_Folder(), nullptr);
    ASSERT_TRUE(appLogs && !appLogs->empty());

    plain_->Enqueue(fake::HttpReply::Text(200, "anything"));
    ASSERT_TRUE(Upload(true, true));
    const fake::HttpRequest r = plain_->Requests().back();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/ops/json/logUpload");
    const std::string boundary = QXOPSCommander::kLogUploadBoundary;
    EXPECT_EQ(r.Header("Content-Type"), "multipart/form-data; boundary=" + boundary);
    EXPECT_EQ(r.Header("Keep-Alive"), "300");
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
    // Header names are compared without regard to case, and there must be exactly one length: the
    // client and the loader must not both add it.
    EXPECT_EQ(std::count_if(r.headers.begin(), r.headers.end(),
                            [](const auto& h) { return strcasecmp(h.first.c_str(), "Content-Length") == 0; }),
              1);

    const Parts p = Split(r.body);
    const std::string sep = "\r\n--" + boundary + "\r\n";
    // The archive's file name is taken from the body itself, as it is not known in advance; every
    // other byte up to the archive is fixed by this text.
    EXPECT_EQ(p.head, sep + "Content-Disposition: form-data; name=\"userId\"\r\n\r\n4242" + sep +
                          "Content-Disposition: form-data; name=\"email\"\r\n\r\nann@example.test" + sep +
                          "Content-Disposition: form-data; name=\"description\"\r\n\r\n" +
                          QXOPSCommander::getLogDescriptionString("it broke") + sep +
                          "Content-Disposition: form-data; name=\"Upload\";filename=\"" + p.archivePath +
                          "\"\r\nContent-Type:text/plain\r\n\r\n");
    EXPECT_EQ(p.tail, "\r\n--" + boundary + "--\r\n");
    // Only the fixed beginning is compared, since what follows depends on the application and the
    // device.
    EXPECT_EQ(QXOPSCommander::getLogDescriptionString("it broke").rfind("File:Single Zipped Log\nApplication:", 0), 0u);

    ASSERT_TRUE(zqe_test::WriteFile(dir_.sub("got.zip"), p.archive));
    const auto entries = ZipEntries(dir_.sub("got.zip"));
    // Four daemon files plus the app logs. The folder special_logs gives no entry of its own; only
    // the files in it do, without their folder name.
    ASSERT_EQ(entries.size(), 4 + appLogs->size());
    EXPECT_EQ(entries[0], (std::pair<std::string, std::string>{"CCDStart.log", "started\n"}));
    EXPECT_EQ(entries[1], (std::pair<std::string, std::string>{"CCDLogin.log", "logged in\n"}));
    EXPECT_EQ(entries[2], (std::pair<std::string, std::string>{"ccd_a.log", "older"}));
    EXPECT_EQ(entries[3], (std::pair<std::string, std::string>{"ccd_b.log", "newer"}));
    for (size_t i = 0; i < appLogs->size(); ++i) EXPECT_EQ(entries[4 + i].first, (*appLogs)[i]);
    // The archive is a temporary file of the client and must be gone once the upload returns.
    EXPECT_FALSE(NSFileManager::defaultManager().fileExistsAtPath(p.archivePath));
}

// Neither the special_logs folder nor a second file is needed: with both missing, the single log
// must still be the first entry.
TEST_F(LogUploadTest, ALoneDaemonLogWithoutSpecialLogsIsSent) {
    ASSERT_TRUE(zqe_test::WriteFile(logs_ + "ccd.log", "the only one"));
    plain_->Enqueue(fake::HttpReply::Text(200, ""));
    ASSERT_TRUE(Upload(true, false));
    const Parts p = Split(plain_->Requests().back().body);
    ASSERT_TRUE(zqe_test::WriteFile(dir_.sub("got.zip"), p.archive));
    const auto entries = ZipEntries(dir_.sub("got.zip"));
    ASSERT_FALSE(entries.empty());
    // Only the first entry is compared, as logs of the app may follow it.
    EXPECT_EQ(entries[0], (std::pair<std::string, std::string>{"ccd.log", "the only one"}));
}

// Sharing decides what the archive contains, notifying decides whether the address is sent, and
// the reply's status decides the result. The temporary archive is removed in each case, also when
// the upload is refused.
TEST_F(LogUploadTest, SwitchesStatusAndTheArchiveIsAlwaysGone) {
    ASSERT_TRUE(zqe_test::WriteFile(logs_ + "ccd.log", "x"));
    struct Case {
        const char* name;
        bool share, notify;
        int status;
        bool result;
    };
    const std::vector<Case> cases = {
        {"sharing off", false, true, 200, true},
        {"notify off", true, false, 200, true},
        {"refused", true, true, 500, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        plain_->Enqueue(fake::HttpReply::Text(c.status, "reply"));
        EXPECT_EQ(Upload(c.share, c.notify), c.result);
        const std::string body = plain_->Requests().back().body;
        // Both sides are truth values: the email part must be present when notify is on and absent
        // when it is off.
        EXPECT_EQ(body.find("name=\"email\"") != std::string::npos, c.notify);
        const Parts p = Split(body);
        ASSERT_FALSE(p.archivePath.empty());
        EXPECT_FALSE(NSFileManager::defaultManager().fileExistsAtPath(p.archivePath));
        ASSERT_TRUE(zqe_test::WriteFile(dir_.sub("got.zip"), p.archive));
        if (c.share) {
            const auto entries = ZipEntries(dir_.sub("got.zip"));
            ASSERT_FALSE(entries.empty());
            EXPECT_EQ(entries[0].first, "ccd.log");
        } else {
            // A zip without entries is its end record alone (which minizip's reader refuses
            // to open): signature, then zero entries on this disk and in all.
            ASSERT_EQ(p.archive.size(), 22u);
            EXPECT_EQ(p.archive.substr(0, 4), std::string("PK\x05\x06"));
            EXPECT_EQ(p.archive.substr(8, 4), std::string(4, '\0'));
        }
    }
    // No address: nothing is sent, and no archive stays behind.
    const size_t sent = plain_->Requests().size();
    EXPECT_FALSE(ops_.logUpload_userName_andDescription_enableShareData_enableNotifyMail(std::nullopt, "1", "", "",
                                                                                         true, true));
    EXPECT_EQ(plain_->Requests().size(), sent);
    // Looks through the whole temporary folder, which also covers archives whose names never
    // reached a request.
    const auto left = NSFileManager::defaultManager().contentsOfDirectoryAtPath_error(NSTemporaryDirectory(), nullptr);
    for (const std::string& name : left.value_or(std::vector<std::string>{}))
        EXPECT_EQ(name.find(".zip"), std::string::npos) << name;
}

// The files are written in the order c, a, b with times 300, 100 and 200 seconds past a common
// base, so the result a, b, c follows neither the order of writing nor its reverse. A missing
// folder gives an empty list and no failure.
TEST_F(LogUploadTest, FilesByModDateOldestFirst) {
    for (const auto& [name, when] : std::vector<std::pair<std::string, time_t>>{
             {"c", 1700000300}, {"a", 1700000100}, {"b", 1700000200}}) {
        ASSERT_TRUE(zqe_test::WriteFile(logs_ + name, name));
        SetModTime(logs_ + name, when);
    }
    EXPECT_EQ(QXOPSCommander::filesByModDate(logs_), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(QXOPSCommander::filesByModDate(logs_ + "missing").empty());
}

// ---------------------------------------------------------------------------------------
// FAQ

class FaqTest : public WebClientTest {
protected:
    void SetUp() override {
        WebClientTest::SetUp();
        ASSERT_TRUE(faq_.Start());
        NSLocale_SetPreferredLanguages({"en"});
    }
    // Undoes in reverse: the FAQ service and the bundle path first, then what the base fixture set
    // up.
    void TearDown() override {
        faq_.Stop();
        NSBundle_SetMainBundlePath("");
        WebClientTest::TearDown();
    }
    zqe_faq::FaqService faq_;
};

// The service's intStatus arrives as the code of the error, beside the result. A department list
// with status 3 is still returned, so a caller must look at both.
TEST_F(FaqTest, StatusReachesTheCallerThroughTheError) {
    QXFAQClient client(faq_.BaseAddress(), 1);
    faq_.SetReply("dept", "{\"intStatus\":3,\"Data\":[{\"DeptID\":\"12\",\"DeptName\":\"A\",\"DeptPic\":\"\"}]}");
    NSError error;
    std::optional<NSArray> departments = client.getHelpRootCategory(&error);
    ASSERT_TRUE(departments);
    ASSERT_EQ(departments->size(), 1u);
    // The service sent this id as the text "12"; it is read as a number.
    EXPECT_EQ((*departments)[0]["DeptID"].longLongValue(), 12);
    EXPECT_EQ(error.domain, QXFAQErrorDomain);
    EXPECT_EQ(error.code, 3);

    faq_.SetReply("deptfaq", "{\"intStatus\":3,\"Data\":[]}");
    // Cleared so that the 3 expected below has to come from this call and not from the one before.
    error = NSError();
    EXPECT_FALSE(client.getHelpRootCategoryFaq_error(12, &error));
    EXPECT_EQ(error.code, 3);
    // Without a Data list there is no result even though the status is 0; the error then has the
    // FAQ domain with code 0.
    faq_.SetReply("deptfaq", "{\"intStatus\":0}");
    EXPECT_FALSE(client.getHelpRootCategoryFaq_error(12, &error));
    EXPECT_EQ(error.code, 0);
    EXPECT_EQ(error.domain, QXFAQErrorDomain);

    // With the department list refused, the aggregate gives nothing.
    faq_.SetReply("deptfaq", std::nullopt);
    error = NSError();
    EXPECT_FALSE(client.getHelpAllFaq(&error));
    EXPECT_EQ(error.code, 3);
}

TEST_F(FaqTest, RecordsFromTheService) {
    QXFAQClient client(faq_.BaseAddress(), 1);
    // Filled with values that no reply gives, so that code 0 below proves the call wrote to it on
    // success.
    NSError error = NSError::errorWithDomain_code("untouched", 99);
    std::optional<NSArray> departments = client.getHelpRootCategory(&error);
    ASSERT_TRUE(departments);
    ASSERT_EQ(departments->size(), 2u);
    // A number and a string of digits read alike; leading line breaks are skipped.
    EXPECT_EQ((*departments)[0]["DeptID"], NSValueBox(int64_t{12}));
    EXPECT_EQ((*departments)[1]["DeptID"], NSValueBox(int64_t{13}));
    EXPECT_EQ((*departments)[1]["DeptName"].stringValue(), "Accounts");
    EXPECT_EQ(error.code, 0);

    std::optional<NSArray> categories = client.getHelpChildCategory(12);
    ASSERT_TRUE(categories);
    ASSERT_EQ(categories->size(), 2u);
    EXPECT_EQ((*categories)[1]["CategoryID"], NSValueBox(int64_t{2}));

    std::optional<NSArray> entries = client.getHelpFaq_categoryID(12, 2);
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 1u);
    // The entry has all ten fields, also those without text: Title is present and empty.
    EXPECT_EQ((*entries)[0].count(), 10u);
    EXPECT_EQ((*entries)[0]["Title"].stringValue(), "");

    // Collects the entries of all departments into one list, by asking for the departments and
    // then for the entries of each.
    std::optional<NSArray> all = client.getHelpAllFaq(&error);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 3u);
    EXPECT_EQ((*all)[0]["content"].stringValue(), "The content of content");
    EXPECT_EQ((*all)[2]["faqID"].stringValue(), "f-3");

    const auto requests = faq_.Requests();
    // A fatal check, because the fixed positions below would otherwise read past the end.
    ASSERT_GE(requests.size(), 4u);
    EXPECT_EQ(requests[0].target, "/api/onlinefaq/dept?langcode=en&os=ios");
    EXPECT_EQ(requests[1].target, "/api/onlinefaq/category?langcode=en&os=ios&deptId=12");
    EXPECT_EQ(requests[2].target, "/api/onlinefaq/faq?langcode=en&os=ios&deptId=12&categoryid=2");
    // The last request asks for department 13, the second of the two, so the collection went on
    // past the first.
    EXPECT_EQ(requests.back().target, "/api/onlinefaq/deptfaq?langcode=en&os=ios&deptId=13");
}

// Replies of the wrong shape and no reply at all. These leave the caller's error as it was, so a
// missing result with an unchanged error means that no status could be read.
TEST_F(FaqTest, MalformedAndMissingReplies) {
    QXFAQClient client(faq_.BaseAddress(), 1);
    // The 7 is not a record, and it costs the whole department list, including the entry before
    // it.
    faq_.SetReply("dept", "{\"intStatus\":0,\"Data\":[{\"DeptID\":1},7]}");
    NSError error = NSError::errorWithDomain_code("untouched", 99);
    EXPECT_FALSE(client.getHelpRootCategory(&error));
    faq_.SetReply("faq", "{\"intStatus\":0,\"Data\":[{\"DeptID\":1},\"x\",{\"DeptID\":2}]}");
    std::optional<NSArray> entries = client.getHelpFaq_categoryID(1, 1);
    ASSERT_TRUE(entries);
    // The FAQ list is treated differently: of two records with a text between them one is kept, so
    // the list is neither refused nor merely filtered.
    EXPECT_EQ(entries->size(), 1u);
    faq_.SetReply("dept", "<html>not json</html>");
    EXPECT_FALSE(client.getHelpRootCategory(&error));
    EXPECT_EQ(error.domain, "untouched");

    // From here requests get no answer. TearDown stops the service again, so Stop has to allow a
    // second call.
    faq_.Stop();
    EXPECT_FALSE(client.getHelpRootCategory(&error));
    EXPECT_EQ(error.domain, "untouched");
    std::optional<NSArray> all = client.getHelpAllFaq(&error);
    // An unreachable service gives an empty list with code 0, unlike a refusing one, which gives
    // no list and its status.
    ASSERT_TRUE(all);
    EXPECT_TRUE(all->empty());
    EXPECT_EQ(error.code, 0);
}

// Each language maps to two codes: one for the langcode of requests and one for the names of
// offline pages. The region counts: pt-PT gives pt and POR, while pt-BR falls to English.
TEST_F(FaqTest, LanguageTables) {
    struct Case {
        std::string language, langCode, pageCode;
    };
    for (const Case& c : std::vector<Case>{{"zh-Hant", "zh-tw", "CHT"},
                                           {"pt-PT", "pt", "POR"},
                                           {"pt-BR", "en", "ENG"},
                                           {"en-GB", "en", "ENG"},
                                           {"de", "de", "GER"},
                                           {"ar", "ar", "ARA"}}) {
        NSLocale_SetPreferredLanguages({c.language});
        EXPECT_EQ(QXFAQClient::getHelplangCode(), c.langCode) << c.language;
        EXPECT_EQ(QXFAQClient::getOfflineFaqHtmlPath(), c.pageCode) << c.language;
    }
}

// Offline pages are found in the bundle by number and language code, and their titles are read
// from the maintitle2 element of the HTML.
TEST_F(FaqTest, OfflinePagesAndTitles) {
    const std::string bundle = dir_.sub("bundle");
    ASSERT_TRUE(NSFileManager::defaultManager().createDirectoryAtPath_withIntermediateDirectories_error(bundle, true,
                                                                                                       nullptr));
    const char* titles[] = {"Caf&#233; &amp; more", "It&#39;s &quot;here&quot;", "Third"};
    for (int i = 0; i < 3; ++i) {
        // Writes 9901001-iOS-GER.html to 9901003-iOS-GER.html; GER is the page code that the
        // language "de" selects. The line breaks and blanks around the title are there to be
        // trimmed.
        ASSERT_TRUE(zqe_test::WriteFile(bundle + "/990100" + std::to_string(i + 1) + "-iOS-GER.html",
                                        std::string("<html><div class=\"maintitle2\">\n  ") + titles[i] +
                                            " \n</div><div>body</div></html>"));
    }
    NSBundle_SetMainBundlePath(bundle);
    NSLocale_SetPreferredLanguages({"de"});

    const NSArray photo = QXFAQClient(faq_.BaseAddress(), 1).getOfflineCatagory();
    ASSERT_EQ(photo.size(), 3u);
    // Numeric references and &quot; are decoded, but &amp; stays as it is in the title.
    EXPECT_EQ(photo[0]["Title"].stringValue(), "Caf\u00e9 &amp; more");
    EXPECT_EQ(photo[1]["Title"].stringValue(), "It's \"here\"");
    EXPECT_EQ(photo[2]["LinkURL"].stringValue(), bundle + "/9901003-iOS-GER.html");
    // The same folder with the second argument 2 instead of 1 gives two pages, so that argument
    // selects which pages are listed.
    EXPECT_EQ(QXFAQClient(faq_.BaseAddress(), 2).getOfflineCatagory().size(), 2u);

    // The bundle has German pages only, so in French the same page number gives an empty
    // dictionary and not the German page.
    NSLocale_SetPreferredLanguages({"fr"});
    EXPECT_EQ(QXFAQClient::getOfflineDictionary("9901001-iOS-").count(), 0u);
    EXPECT_EQ(QXFAQClient::getFAQTitle(std::nullopt), std::nullopt);
    // Only the blanks at both ends are removed; the line break inside the title and the blank
    // after it remain.
    EXPECT_EQ(QXFAQClient::getFAQTitle("<div class=\"maintitle2\"> a\n b </div>"), "a\n b");
}

}  // namespace
