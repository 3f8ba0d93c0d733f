// The local-service client against a scripted plain-HTTP server on 127.0.0.1: the exact
// request target and body of each form, the session fields, and the three outcomes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>

#include "cloud/QXCCDHICommander.h"
#include "https_server.h"

namespace {

using namespace std::chrono_literals;

// Drives the client directly, without a manager. The server records what arrives and answers with
// the replies a test has queued, and a source function supplies the session fields. A test
// therefore queues its reply first, then makes the call, and then compares the recorded request or
// the returned text and error record.
class LocalClientTest : public ::testing::Test {
protected:
    // The server has to run before its port can go into the client's address.
    void SetUp() override {
        ASSERT_TRUE(server_.Start());
        client_.setLocalUrl("http://127.0.0.1:" + std::to_string(server_.port()));
        // The client gets a function, not fixed values, and asks it at each request. The user id
        // is 2^64 - 1, the largest value an unsigned 64-bit id can have; as text it can't be cut
        // or turn negative.
        client_.setHttpHeadersSource([] {
            return QXCCDHICommander::HeaderFields{{"x-qx-userId", "18446744073709551615"},
                                                  {"x-qx-sessionHandle", "sh-1"},
                                                  {"x-qx-serviceTicket", "tk-1"}};
        });
    }

    fake::HttpsServer server_{fake::HttpsServer::PlainHttp()};
    QXCCDHICommander client_;
};

TEST_F(LocalClientTest, EachFormSendsItsExactTargetAndBody) {
    // A row without parms calls the client with a null map, which takes a different path than a
    // map, as the rows for GET and DELETE show.
    struct Row {
        const char* method;
        std::string path;
        std::optional<NSDictionary> parms;
        std::string target;
        std::string body;
    };
    // In the first row the old name contains an '&' itself, so its value runs up to "&compId=" and
    // not to the first '&': "Old & new+1.docx" becomes "Old%20%26%20new%2B1.docx" while the
    // parameters behind it stay. Body values go in as their text, so a string must bring its own
    // quotes and 12 appears bare. In the GET row the map's revision 3 is dropped and just
    // compId=17 is added. The 'é' is escaped as its two UTF-8 bytes, C3 and A9.
    const std::vector<Row> rows = {
        // A cloud-document move: the path address-escaped, the old name also component-escaped.
        {"POST", "/clouddoc/file/New name.docx?moveFrom=Old & new+1.docx&compId=5&revision=2", std::nullopt,
         "/clouddoc/file/New%20name.docx?moveFrom=Old%20%26%20new%2B1.docx&compId=5&revision=2", ""},
        {"POST", "/clouddoc/file/a%b.doc?moveFrom=50%.doc&compId=1", std::nullopt,
         "/clouddoc/file/a%25b.doc?moveFrom=50%25.doc&compId=1", ""},
        // A cloud-document POST without a move: the address escaping only; the body as given.
        {"POST", "/clouddoc/file/x y&z+1.doc", NSDictionary{{"op", "\"upload\""}}, "/clouddoc/file/x%20y&z+1.doc",
         "{\"op\":\"upload\"}"},
        // Any other POST: the path unchanged; two entries, one comma, values as their text.
        {"POST", "/rf/file/a+b&c%20d", NSDictionary{{"op", "\"upload\""}, {"size", 12}}, "/rf/file/a+b&c%20d",
         "{\"op\":\"upload\",\"size\":12}"},
        // Other methods with a map: only compId travels, and the whole address is escaped.
        {"GET", "/clouddoc/filemetadata/a b.doc", NSDictionary{{"compId", 17}, {"revision", 3}},
         "/clouddoc/filemetadata/a%20b.doc?compId=17", ""},
        {"DELETE", "/clouddoc/file/é.doc", NSDictionary{{"compId", "9"}}, "/clouddoc/file/%C3%A9.doc?compId=9", ""},
        // Without a map: DELETE escapes its path, GET and PUT send it as their callers made it.
        {"DELETE", "/rf/file/x y", std::nullopt, "/rf/file/x%20y", ""},
        {"GET", "/rf/dir?path=%2Fa%20b&index=0", std::nullopt, "/rf/dir?path=%2Fa%20b&index=0", ""},
        {"PUT", "/rf/file/a%2Bb", std::nullopt, "/rf/file/a%2Bb", ""},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(std::string(row.method) + " " + row.path);
        server_.Enqueue(fake::HttpReply::Text(200, "{}", "application/json"));
        // Null stands for "no map".
        const NSDictionary* parms = row.parms ? &*row.parms : nullptr;
        QXCCDHIError error;
        EXPECT_EQ(client_.request_withHttpMethod_andParms_error(row.path, row.method, parms, &error), "{}");
        // The record is filled on success as well, with the HTTP status as its code, so a code
        // other than zero does not mean failure.
        EXPECT_EQ(error.code, 200);
        ASSERT_TRUE(server_.WaitForRequests(i + 1, 10s));
        const fake::HttpRequest got = server_.Requests()[i];
        EXPECT_EQ(got.method, row.method);
        EXPECT_EQ(got.target, row.target);
        EXPECT_EQ(got.body, row.body);
        // Exactly the three session fields; the loader adds only what HTTP/1.1 needs.
        std::set<std::string> names;
        // Host and Content-Length belong to HTTP itself and are left out, so any further field the
        // client adds makes the set differ.
        for (const auto& [name, value] : got.headers)
            if (name != "Host" && name != "Content-Length") names.insert(name);
        EXPECT_EQ(names, (std::set<std::string>{"x-qx-userId", "x-qx-sessionHandle", "x-qx-serviceTicket"}));
        EXPECT_EQ(got.Header("x-qx-userId"), "18446744073709551615");
        EXPECT_EQ(got.Header("x-qx-sessionHandle"), "sh-1");
        EXPECT_EQ(got.Header("x-qx-serviceTicket"), "tk-1");
    }
    // The text is {"op":"upload"}: two braces, four characters for the key, a colon and eight for
    // the value make 15.
    EXPECT_EQ(QXCCDHICommander::createJSONData(NSDictionary{{"op", "\"upload\""}}).size(), 15u);
}

TEST_F(LocalClientTest, OutcomesGiveTheirTextAndErrorRecord) {
    server_.Enqueue(fake::HttpReply::Text(200, "{\"a\":1}", "application/json"));
    // Used again for the calls below, so each of them has to overwrite what the one before left.
    QXCCDHIError error;
    EXPECT_EQ(client_.request_withHttpMethod_andParms_error("/rf/x", "GET", nullptr, &error), "{\"a\":1}");
    EXPECT_EQ(error.domain, "QXCCDHICommander");
    EXPECT_EQ(error.code, 200);
    EXPECT_FALSE(error.description);
    EXPECT_FALSE(error.failureReason);

    // An empty body gives an empty text, which differs from the missing text of the next case. The
    // call also shows that the error record may be null.
    server_.Enqueue(fake::HttpReply::Text(200, ""));
    EXPECT_EQ(client_.request_withHttpMethod_andParms_error("/rf/x", "GET", nullptr, nullptr), "");
    // The length is given explicitly, and the first two bytes can't occur in UTF-8. The status is
    // still reported as 200, because the request itself succeeded.
    server_.Enqueue(fake::HttpReply::Text(200, std::string("\xff\xfe{", 3)));
    EXPECT_EQ(client_.request_withHttpMethod_andParms_error("/rf/x", "GET", nullptr, &error), std::nullopt)
        << "a body that is no UTF-8 gives no text";
    EXPECT_EQ(error.code, 200);

    const std::string errorBody = "{\"errMsg\":\"not found\",\"errCode\":-14201}";
    server_.Enqueue(fake::HttpReply::Text(404, errorBody, "application/json"));
    // For an error status the returned text is the status and not the body; the body is found in
    // the record's description.
    EXPECT_EQ(client_.request_withHttpMethod_andParms_error("/rf/x", "GET", nullptr, &error), "404");
    EXPECT_EQ(error.domain, "QXCCDHICommander");
    EXPECT_EQ(error.code, 404);
    EXPECT_EQ(error.description, errorBody);
    EXPECT_EQ(error.failureReason, "404");

    // No listener: a port held bound but not listening refuses the connection and stays ours.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    // Zeroed, so bind is asked for port 0 and the system picks a free one, which getsockname then
    // reports.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    client_.setLocalUrl("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
    const auto text = client_.request_withHttpMethod_andParms_error("/rf/x", "GET", nullptr, &error);
    ::close(fd);
    ASSERT_TRUE(text);
    // The text is the transport code in decimal. It is negative, so it can't be taken for an HTTP
    // status, and the record repeats it as code and as failure reason.
    EXPECT_LT(std::stol(*text), 0);
    EXPECT_EQ(error.code, std::stol(*text));
    EXPECT_EQ(error.failureReason, *text);

    // After reset there is no base address: nothing is sent and a transport code comes back.
    const size_t before = server_.Requests().size();
    // Clears the address along with the session values, so the client needs a new setLocalUrl
    // before it can send again.
    client_.reset();
    EXPECT_FALSE(client_.localUrl());
    EXPECT_FALSE(client_.sessionHandle());
    EXPECT_FALSE(client_.serviceTicket());
    const auto unset = client_.request_withHttpMethod_andParms_error("/rf/x", "GET", nullptr, &error);
    ASSERT_TRUE(unset);
    EXPECT_LT(std::stol(*unset), 0);
    // The count is unchanged, so the negative code came from the client itself and not from a
    // reply.
    EXPECT_EQ(server_.Requests().size(), before);
}

TEST_F(LocalClientTest, SessionFieldsComeFromTheSourceAtEachRequestWhateverTheirCase) {
    std::string handle = "first";
    std::mutex mutex;
    // Reads the handle under the mutex, and the loop writes it under the same one, so the test
    // does not depend on the thread that the client calls this from. It returns one field in two
    // spellings, and the one in capitals must be sent.
    client_.setHttpHeadersSource([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return QXCCDHICommander::HeaderFields{{"x-qx-sessionHandle", "stale"}, {"X-QX-SESSIONHANDLE", handle}};
    });
    // The handle changes after the first request. If the client had kept the first answer of the
    // source, the second round would still send "first".
    for (const char* want : {"first", "second"}) {
        server_.Enqueue(fake::HttpReply::Text(200, "{}"));
        EXPECT_EQ(client_.request_withHttpMethod_andParms_error("/rf/x", "GET", nullptr, nullptr), "{}");
        {
            std::lock_guard<std::mutex> lock(mutex);
            handle = "second";
        }
        const auto got = server_.Requests().back();
        int count = 0;
        // Compares without regard to case, so a field sent once in each spelling would count as 2.
        for (const auto& [name, value] : got.headers)
            if (strcasecmp(name.c_str(), "x-qx-sessionHandle") == 0) ++count;
        EXPECT_EQ(count, 1);
        EXPECT_EQ(got.Header("x-qx-sessionHandle"), want);
    }
}

}  // namespace
