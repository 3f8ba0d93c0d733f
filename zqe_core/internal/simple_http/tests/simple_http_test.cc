// The request and response parsers and the HTTP streams.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "ccd_error.h"
#include "http_message.h"
#include "http_stream.h"
#include "test_support.h"
#include "vpl_error.h"

namespace {

// Hands all the bytes to one receive() call and expects every one to be taken, so it suits input
// that ends with the head, not input with a body or a second request behind it. A shortfall is
// reported but does not stop the test: the request comes back as far as it was parsed.
http_request Parse(const std::string& bytes) {
    http_request r;
    EXPECT_EQ(r.receive(bytes.data(), bytes.size()), bytes.size());
    return r;
}

TEST(HttpRequest, RepeatedHeadersJoinInThePlaceOfTheFirst) {
    // The second field differs in case and carries extra blanks around its value. The joined value
    // is "a,b": blanks trimmed, a bare comma between, under the spelling and at the place of the
    // first, ahead of X.
    http_request r = Parse("GET /a HTTP/1.1\r\nAccept: a\r\nX: 1\r\naccept:  b \r\n\r\n");
    ASSERT_TRUE(r.complete());
    ASSERT_NE(r.find_header("ACCEPT"), nullptr);
    EXPECT_EQ(*r.find_header("accept"), "a,b");
    EXPECT_EQ(r.head_text(), "GET /a HTTP/1.1\r\nAccept: a,b\r\nX: 1\r\n\r\n");
}

// A head whose body length is not one clear number is refused, never read one way here
// and another way by whoever sent it (the rest would run as the next request).
TEST(HttpRequest, FramingThatCannotBeKnownExactlyRejectsTheHead) {
    // Each case supplies the header lines alone; the loop adds the request line, a two-byte body
    // and a second request. Repeated lengths are accepted when they agree, whether on two lines or
    // in one list, and refused when they differ.
    struct Case {
        const char* name;
        std::string fields;
        bool rejected;
        uint64_t length;  // when accepted
    } cases[] = {
        {"one length", "Content-Length: 2\r\n", false, 2},
        {"the same length twice", "Content-Length: 2\r\ncontent-length: 2\r\n", false, 2},
        {"a list of one length", "Content-Length: 2, 2\r\n", false, 2},
        {"two lengths", "Content-Length: 3\r\nContent-Length: 2\r\n", true, 0},
        {"two lengths in lower case", "content-length: 2\r\ncontent-length: 7\r\n", true, 0},
        {"a list of two lengths", "Content-Length: 5,7\r\n", true, 0},
        {"hexadecimal", "Content-Length: 0x10\r\n", true, 0},
        {"signed", "Content-Length: +2\r\n", true, 0},
        {"negative", "Content-Length: -1\r\n", true, 0},
        {"empty", "Content-Length: \r\n", true, 0},
        {"past 64 bits", "Content-Length: 18446744073709551616\r\n", true, 0},
        {"blank before the colon of Content-Length", "Content-Length : 2\r\n", true, 0},
        {"blank before the colon of Transfer-Encoding", "Transfer-Encoding : chunked\r\n", true, 0},
        {"tab in a name", "X\tY: 1\r\n", true, 0},
        {"empty name", ": 1\r\n", true, 0},
        {"folded line", "X-A: 1\r\n  more\r\n", true, 0},
        {"folded line hiding a length", "X-A: 1\r\n\tContent-Length: 2\r\n", true, 0},
    };
    for (const auto& c : cases) {
        // The body is "ab", so a length of 2 ends the first request exactly where the second GET
        // begins. Any other reading would leave a remainder that starts at the wrong byte, which
        // the substr(taken) check below would show.
        const std::string bytes = "POST /a HTTP/1.1\r\n" + c.fields + "\r\nabGET /smuggled HTTP/1.1\r\n\r\n";
        http_request r;
        const size_t taken = r.receive(bytes.data(), bytes.size());
        EXPECT_EQ(r.rejected(), c.rejected) << c.name;
        EXPECT_EQ(r.complete(), !c.rejected) << c.name;
        if (c.rejected) {
            // A refused head never counts as done, so code that waits for head_done() has to look
            // at rejected() as well. From then on receive() takes 0 bytes, whatever it is offered.
            EXPECT_FALSE(r.head_done()) << c.name;
            EXPECT_EQ(r.receive("x\r\n", 3), 0u) << c.name;
        } else {
            EXPECT_EQ(r.content_length(), c.length) << c.name;
            // The stored field is reduced to the single number: "2, 2", or two fields of 2, reads
            // back as "2" and not as the "2,2" that ordinary joining would give.
            EXPECT_EQ(*r.find_header("Content-Length"), std::to_string(c.length)) << c.name;
            EXPECT_EQ(bytes.substr(taken), "GET /smuggled HTTP/1.1\r\n\r\n") << c.name;
        }
    }
}

// Tests the number reader on its own. Blanks beside a comma are allowed ("7 ,7" gives 7), but
// every list item must be plain digits and equal to the others, so "5," fails on its empty second
// item. The largest value accepted is 18446744073709551615, or UINT64_MAX; one more is refused
// instead of wrapping to 0.
TEST(HttpRequest, ContentLengthValues) {
    struct Case {
        const char* value;
        bool ok;
        uint64_t length;
    } cases[] = {
        {"0", true, 0},        {"42", true, 42},      {"42, 42", true, 42},  {"7 ,7", true, 7},
        {"18446744073709551615", true, UINT64_MAX},   {"18446744073709551616", false, 0},
        {"5,7", false, 0},     {"0x10", false, 0},    {"", false, 0},        {",", false, 0},
        {"5,", false, 0},      {"1e3", false, 0},     {"+1", false, 0},      {"1 2", false, 0},
        // A field's value comes without its surrounding blanks: these are no value a
        // parsed field gives, and no reader takes them for a number.
        {" 7 ,7", false, 0},   {" 3", false, 0},      {"3 ", false, 0},      {"\t3", false, 0},
        {"-1", false, 0},      {"+3", false, 0},      {"3abc", false, 0},    {"-0", false, 0},
        {"99999999999999999999999", false, 0},
    };
    for (const auto& c : cases) {
        // 99 is the answer to none of the cases, so a call that returned true without setting n
        // would be noticed.
        uint64_t n = 99;
        EXPECT_EQ(http_parse_content_length(c.value, n), c.ok) << c.value;
        if (c.ok) {
            EXPECT_EQ(n, c.length) << c.value;
        }
    }
}

// RFC 9112 3.2.2: a server accepts the absolute form; its authority is the host.
TEST(HttpRequest, AbsoluteFormTargetsBecomeOriginFormWithTheirHost) {
    struct Case {
        const char* target;
        const char* uri;
        const char* host;
    } cases[] = {
        {"http://127.0.0.1:8080/rf/dataset?x=%41", "/rf/dataset?x=%41", "127.0.0.1:8080"},
        {"HTTPS://Example.test", "/", "Example.test"},
        {"http://h?x=1", "/?x=1", "h"},
        {"/plain", "/plain", "other"},
    };
    for (const auto& c : cases) {
        // The request already has a Host of "other", so the cases show that the target's authority
        // replaces it, and that "/plain" keeps it.
        http_request r = Parse(std::string("GET ") + c.target + " HTTP/1.1\r\nHost: other\r\nA: 1\r\n\r\n");
        ASSERT_TRUE(r.complete()) << c.target;
        EXPECT_EQ(r.get_uri(), c.uri) << c.target;
        ASSERT_NE(r.find_header("host"), nullptr) << c.target;
        EXPECT_EQ(*r.find_header("host"), c.host) << c.target;
        EXPECT_EQ(r.headers().begin()->first, "Host") << c.target;  // in the place of the first
    }
    // With no Host field to replace, one is added from the target. The query is still found after
    // the rewrite, and its value is decoded ("%41" to "A"), whereas get_uri() in the cases above
    // keeps the escape as sent.
    http_request q = Parse("GET http://h/p?x=%41 HTTP/1.1\r\n\r\n");
    ASSERT_NE(q.find_query("x"), nullptr);
    EXPECT_EQ(*q.find_query("x"), "A");
    EXPECT_EQ(*q.find_header("Host"), "h");
}

// Pairs are split at "&" and at ";", so "d=e=f;g=2" yields g=2, while "d=e=f" with its two equals
// signs is dropped. An empty name or a bad escape such as "%zz" drops that pair alone. A name
// without "=" has an empty value, "+" decodes to a blank, the last of several equal names wins,
// and names are case-sensitive, unlike header names.
TEST(HttpRequest, QueryEdgeCases) {
    struct Case {
        const char* target;
        std::vector<std::pair<std::string, std::string>> present;
        std::vector<std::string> absent;
    } cases[] = {
        {"/x?a=1&b=%41&c&=5&d=e=f;g=2", {{"a", "1"}, {"b", "A"}, {"c", ""}, {"g", "2"}}, {"", "d"}},
        {"/x?a=", {{"a", ""}}, {}},
        {"/x?a=1&a=2", {{"a", "2"}}, {}},
        {"/x?p=a+b&bad=%zz", {{"p", "a b"}}, {"bad"}},
        {"/x?A=1", {{"A", "1"}}, {"a"}},
        {"/x", {}, {"x"}},
        {"/x?k", {{"k", ""}}, {}},
    };
    for (const auto& c : cases) {
        http_request r = Parse(std::string("GET ") + c.target + " HTTP/1.1\r\n\r\n");
        // The ASSERT comes before the dereference because find_query() returns null for a name it
        // does not have; an empty value is a non-null pointer to an empty string.
        for (const auto& [k, v] : c.present) {
            ASSERT_NE(r.find_query(k), nullptr) << c.target << " " << k;
            EXPECT_EQ(*r.find_query(k), v) << c.target << " " << k;
        }
        for (const auto& k : c.absent) EXPECT_EQ(r.find_query(k), nullptr) << c.target << " " << k;
    }
}

TEST(HttpRequest, HeadOneByteAtATimeAndLeadingEmptyLines) {
    // Two empty lines come before the request line. They are taken like any other byte, but do not
    // end the head or become its request line.
    const std::string text = "\r\n\r\nGET /p?q=1 HTTP/1.1\r\nHost: h\r\n\r\nNEXT";
    http_request r;
    size_t i = 0;
    // head_done() is tested before each byte is offered, so the loop stops with i at the first
    // byte after the head. That makes substr(i) exactly what the parser has not been given.
    for (; i < text.size() && !r.head_done(); ++i) EXPECT_EQ(r.receive(&text[i], 1), 1u);
    EXPECT_EQ(text.substr(i), "NEXT");
    EXPECT_EQ(r.get_method(), "GET");
    EXPECT_EQ(r.get_uri(), "/p?q=1");
    EXPECT_EQ(r.get_version(), "HTTP/1.1");
    // A GET is complete at the end of its head, so bytes of a following request are left to the
    // caller, who must keep them for the next http_request.
    EXPECT_EQ(r.receive("NEXT", 4), 0u);
}

TEST(HttpRequest, BodyTakenByContentLengthOnlyForPostAndPut) {
    // A length of 0 completes the request with the head's last byte; there is no need for another
    // receive() call to find that no body follows.
    http_request zero = Parse("POST /a HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
    EXPECT_TRUE(zero.complete());
    const std::string post = "POST /a HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcEXTRA";
    http_request r;
    // The 5 bytes of "EXTRA" stay untaken: receive() stops after the three body bytes, even when
    // more arrive in the same call.
    EXPECT_EQ(r.receive(post.data(), post.size()), post.size() - 5);
    EXPECT_TRUE(r.complete());
    std::string body;
    // The return value is a status, 0 here, not a byte count; the body itself comes back through
    // the argument.
    EXPECT_EQ(r.take_body(body), 0u);
    EXPECT_EQ(body, "abc");
    const std::string get = "GET /a HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc";
    http_request g;
    // For a GET the parser leaves the 3 body bytes untaken in spite of the Content-Length. Code
    // that needs such a body has to read it after the parser, as the stream tests below do.
    EXPECT_EQ(g.receive(get.data(), get.size()), get.size() - 3);
}

// A request line of one word gives that word as both method and URI. A field line with no colon at
// all is skipped and the head still accepted, whereas a blank before the colon or an empty name,
// as tested above, refuses the whole head.
TEST(HttpRequest, LineWithoutColonIsDroppedAndOddRequestLinesStillParse) {
    http_request r = Parse("JUNK\r\nnocolon\r\nA: 1\r\n\r\n");
    EXPECT_EQ(r.get_method(), "JUNK");
    EXPECT_EQ(r.get_uri(), "JUNK");
    EXPECT_EQ(r.headers().size(), 1u);
}

TEST(HttpRequest, LimitsRejectTheHead) {
    // The line at the limit has 5 characters before the filler and 9 after it, so it is
    // HTTP_REQUEST_MAX_LINE - 1 long before its CRLF. The endless line has no line end at all: it
    // must be refused on length alone, without waiting for a CRLF that may never come.
    struct Case {
        std::string name;
        std::string bytes;
        bool rejected;
    } cases[] = {
        {"line at the limit", "GET /" + std::string(HTTP_REQUEST_MAX_LINE - 15, 'a') + " HTTP/1.1\r\n\r\n", false},
        {"line over the limit", "GET /" + std::string(HTTP_REQUEST_MAX_LINE, 'a') + " HTTP/1.1\r\n\r\n", true},
        {"endless line", std::string(HTTP_REQUEST_MAX_LINE + 10, 'a'), true},
        {"100 headers", "GET / HTTP/1.1\r\n" + [] {
             std::string h;
             // Each name is different, so no two fields join, and the number of fields equals the
             // number of lines.
             for (int i = 0; i < 100; ++i) h += "H" + std::to_string(i) + ": v\r\n";
             return h;
         }() + "\r\n", false},
        {"101 headers", "GET / HTTP/1.1\r\n" + [] {
             std::string h;
             for (int i = 0; i < 101; ++i) h += "H" + std::to_string(i) + ": v\r\n";
             return h;
         }() + "\r\n", true},
        {"70 KiB head", "GET / HTTP/1.1\r\n" + [] {
             std::string h;
             // 14 values of 5000 bytes make a head of about 70,000 bytes with far fewer than 100
             // fields, so the number of fields cannot be what refuses it.
             for (int i = 0; i < 14; ++i) h += "H" + std::to_string(i) + ": " + std::string(5000, 'v') + "\r\n";
             return h;
         }() + "\r\n", true},
    };
    for (const auto& c : cases) {
        http_request r;
        size_t taken = r.receive(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(r.rejected(), c.rejected) << c.name;
        EXPECT_EQ(r.complete(), !c.rejected) << c.name;
        if (c.rejected) {
            // The refusal has to come before more than HTTP_REQUEST_MAX_HEAD bytes are taken,
            // which bounds what a sender can make the parser hold.
            EXPECT_LE(taken, static_cast<size_t>(HTTP_REQUEST_MAX_HEAD)) << c.name;
            EXPECT_EQ(r.receive("x\r\n", 3), 0u) << c.name;
        }
    }
}

// A code from the table gets its own phrase. 299 and 599 have none and get a general phrase for
// their hundred, with the number kept. Codes outside the valid range, such as 0 and 700, turn into
// a complete 500 line, so number and phrase agree.
TEST(HttpResponse, StatusTableAndPassThroughOfEveryCode) {
    struct Case {
        int code;
        const char* line;
    } cases[] = {
        {200, "HTTP/1.1 200 OK"},
        {204, "HTTP/1.1 204 No Content"},
        {206, "HTTP/1.1 206 Partial Content"},
        {302, "HTTP/1.1 302 Found"},
        {304, "HTTP/1.1 304 Not Modified"},
        {400, "HTTP/1.1 400 Bad request"},
        {403, "HTTP/1.1 403 Forbidden"},
        {404, "HTTP/1.1 404 File not found"},
        {412, "HTTP/1.1 412 Precondition Failed"},
        {416, "HTTP/1.1 416 Requested Range Not Satisfiable"},
        {503, "HTTP/1.1 503 Service Unavailable"},
        {299, "HTTP/1.1 299 Success"},
        {599, "HTTP/1.1 599 Server Error"},
        {500, "HTTP/1.1 500 Internal Server Error"},
        {0, "HTTP/1.1 500 Internal Server Error"},
        {700, "HTTP/1.1 500 Internal Server Error"},
    };
    for (const auto& c : cases) EXPECT_EQ(http_status_line(c.code), c.line);
}

TEST(HttpResponse, ParsedHeadersJoinAndBodyStopsAtContentLength) {
    http_response r;
    const std::string bytes = "HTTP/1.1 200 OK\r\nX-B: 1\r\nContent-Length: 10\r\nx-b: 2\r\n\r\n0123456789ABCDE";
    // Content-Length is 10 and 15 bytes follow the head, so the last 5, "ABCDE", are not taken.
    EXPECT_EQ(r.add_input(bytes.data(), bytes.size()), bytes.size() - 5);
    EXPECT_EQ(r.get_code(), 200);
    EXPECT_EQ(*r.find_header("X-B"), "1,2");
    EXPECT_EQ(r.content(), "0123456789");
    std::string head;
    r.header_text(head);
    // The response head is written in name order, not in order of arrival: Content-Length moves
    // ahead of X-B. Requests differ here, as their head_text() keeps the order received. The
    // joined field keeps the first spelling, X-B.
    EXPECT_EQ(head, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nX-B: 1,2\r\n\r\n");
    http_response noNumber;
    // A status line without a number does not stop parsing: the head completes and the code stays
    // at 500.
    std::string odd = "HTTP/1.1 abc\r\n\r\n";
    noNumber.add_input(odd.data(), odd.size());
    EXPECT_EQ(noNumber.get_code(), 500);
    EXPECT_TRUE(noNumber.head_complete());
}

// The code must be exactly three digits followed by a blank or the end of the line. "404abc" is
// not cut down to 404, nor "2000" to 200, and the twenty-digit number falls back to 500 instead of
// overflowing. The head completes in every case, so a bad code has to be noticed through
// get_code().
TEST(HttpResponse, AStatusCodeIsThreeDigitsAloneOrTheCodeStays500) {
    const struct {
        const char* line;
        int code;
    } cases[] = {
        {"HTTP/1.1 404 Not Found", 404},
        {"HTTP/1.1 204", 204},
        {"HTTP/1.1 404abc", 500},
        {"HTTP/1.1 2000 OK", 500},
        {"HTTP/1.1 -200 OK", 500},
        {"HTTP/1.1 99999999999999999999 OK", 500},
        {"HTTP/1.1 20 OK", 500},
    };
    for (const auto& c : cases) {
        http_response r;
        const std::string head = std::string(c.line) + "\r\nContent-Length: 0\r\n\r\n";
        r.add_input(head.data(), head.size());
        EXPECT_TRUE(r.head_complete()) << c.line;
        EXPECT_EQ(r.get_code(), c.code) << c.line;
    }
}

// Unlike a request, a response with bad field lines is not refused: the head still completes and
// malformed() is set beside it. head_complete() alone therefore does not tell a caller that the
// fields can be relied on. A bare CR inside a line counts as malformed, in the status line as well
// as in a field.
TEST(HttpResponse, MalformedFieldLinesAreMarked) {
    struct Case {
        const char* head;
        bool malformed;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n", false},
        {"HTTP/1.1 200 OK\r\nContent-Length : 1\r\n\r\n", true},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding\t: chunked\r\n\r\n", true},
        {"HTTP/1.1 200 OK\r\nX: 1\r\n Content-Length: 1\r\n\r\n", true},
        {"HTTP/1.1 200 OK\r\nX: 1\rContent-Length: 1\r\n\r\n", true},
        {"HTTP/1.1 200 OK\rContent-Length: 1\r\n\r\n", true},
    };
    for (const auto& c : cases) {
        http_response r;
        r.add_input(c.head, strlen(c.head));
        EXPECT_TRUE(r.head_complete()) << c.head;
        EXPECT_EQ(r.malformed(), c.malformed) << c.head;
    }
}

// A body length that is no one number leaves no known end of the body: the head is
// marked, and no body is taken by some number read out of it.
TEST(HttpResponse, AContentLengthThatIsNoOneNumberMarksTheHead) {
    const struct {
        const char* value;
        bool malformed;
        uint64_t body;
    } cases[] = {
        {"3", false, 3},  {"3, 3", false, 3}, {"3abc", true, 0}, {"-1", true, 0},
        {"+3", true, 0},  {"0x3", true, 0},   {"3, 4", true, 0}, {"18446744073709551616", true, 0},
    };
    for (const auto& c : cases) {
        http_response r;
        // Six bytes follow the head, more than any accepted length in the table, so both a body
        // cut at 3 and a body not taken at all can be told from one that ran on to the end.
        const std::string bytes = "HTTP/1.1 200 OK\r\nContent-Length: " + std::string(c.value) + "\r\n\r\nabcdef";
        const size_t taken = r.add_input(bytes.data(), bytes.size());
        EXPECT_TRUE(r.head_complete()) << c.value;
        EXPECT_EQ(r.malformed(), c.malformed) << c.value;
        EXPECT_EQ(r.content().size(), c.body) << c.value;
        // bytes.size() - 6 is the length of the head. An accepted length of 3 adds 3 to it; a
        // malformed one adds nothing, so taking stops right after the blank line.
        EXPECT_EQ(taken, bytes.size() - 6 + c.body) << c.value;
    }
}

// Keys are compared without regard to case. Unlike std::map, insert() overwrites the value of a
// key already there, yet keeps its place and first spelling: inserting "b" turns B=1 into B=3,
// still in front of "a". operator[] appends a missing key with an empty value.
TEST(TimeOrderedMap, InsertKeepsPlaceAndFirstKeyText) {
    VPLUtil_TimeOrderedMap m;
    m.insert({"B", "1"});
    m.insert({"a", "2"});
    m.insert({"b", "3"});
    m["C"];
    std::vector<std::string> seen;
    for (const auto& [k, v] : m) seen.push_back(k + "=" + v);
    EXPECT_EQ(seen, (std::vector<std::string>{"B=3", "a=2", "C="}));
    m.erase(m.find("A"));
    EXPECT_EQ(m.find("a"), m.end());
    // The copy is searched by key and compared with its own end(), so lookup has to work within
    // the copied map and not only while walking through it.
    VPLUtil_TimeOrderedMap copy = m;
    EXPECT_NE(copy.find("c"), copy.end());
}

// ---------------------------------------------------------------------------------------
// Streams

struct StringExchange {
    // hs is handed the addresses of in and out, so both must stay declared above it: members are
    // built in declaration order and destroyed in reverse. Output is examined through out, input
    // is fixed at construction.
    explicit StringExchange(const std::string& request) : in(request), hs(&in, &out) {}
    std::string ReadAll() {
        std::string got;
        // Seven bytes is shorter than any head used here, so each exchange takes several Read()
        // calls and the joins between them, and between head and body, are tested too.
        char buf[7];
        for (;;) {
            ssize_t n = hs.Read(buf, sizeof buf);
            EXPECT_GE(n, 0);
            // EXPECT_GE does not leave the loop, so a negative result has to return here as well
            // as the 0 at the end; otherwise a failing stream would be read forever.
            if (n <= 0) return got;
            got.append(buf, static_cast<size_t>(n));
        }
    }
    InStringStream in;
    OutStringStream out;
    HttpStringStream hs;
};

TEST(HttpStream, ReadGivesHeadThenContentLengthBodyWhateverTheMethod) {
    // The stream reads the 5 body bytes of a GET, which http_request itself leaves alone, and
    // stops before "MORE". The POST below has no Content-Length, so its "body" is not passed on.
    StringExchange x("GET /a HTTP/1.1\r\nContent-Length: 5\r\n\r\nhelloMORE");
    EXPECT_EQ(x.ReadAll(), "GET /a HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello");
    StringExchange post("POST /a HTTP/1.1\r\nA: 1\r\n\r\nbody");
    EXPECT_EQ(post.ReadAll(), "POST /a HTTP/1.1\r\nA: 1\r\n\r\n");
}

// A Content-Length a module set on the request is read as the parser reads one: what is
// no number frames no body, rather than as many bytes as its leading digits say.
TEST(HttpStream, ABodyIsFramedOnlyByAContentLengthThatIsOneNumber) {
    const struct {
        const char* value;
        const char* body;
    } cases[] = {
        {"5", "hello"}, {"5, 5", "hello"}, {"5abc", ""}, {"-1", ""}, {"+5", ""}, {"0x5", ""},
        {"99999999999999999999", ""},
    };
    for (const auto& c : cases) {
        StringExchange x("POST /a HTTP/1.1\r\nContent-Length: 5\r\n\r\nhelloMORE");
        // The request arrives with a good length of 5 and the setter then replaces it, so the
        // framing must follow the field as it stands now, not the one first parsed.
        ASSERT_EQ(x.hs.SetReqHeader("Content-Length", c.value), 0);
        EXPECT_EQ(x.hs.GetReqBodyBytesLeft(), strlen(c.body)) << c.value;
        // The value goes out just as it was set, even "5, 5" or "5abc"; only the number of body
        // bytes depends on whether it reads as one number.
        EXPECT_EQ(x.ReadAll(), "POST /a HTTP/1.1\r\nContent-Length: " + std::string(c.value) + "\r\n\r\n" + c.body)
            << c.value;
    }
}

TEST(HttpStream, HeaderChangesBeforeTheFirstReadAreHonoured) {
    StringExchange x("GET /a?z=1 HTTP/1.1\r\nA: 1\r\nB: 2\r\n\r\n");
    std::string v;
    EXPECT_EQ(x.hs.GetQuery("z", v), 0);
    EXPECT_EQ(v, "1");
    EXPECT_EQ(x.hs.GetQuery("y", v), CCD_ERROR_NOT_FOUND);
    EXPECT_EQ(x.hs.SetReqHeader("C", "3"), 0);
    // Setting "a" changes the existing field: it keeps its place and its spelling "A", while the
    // new "C" goes to the end. A second removal of B reports CCD_ERROR_NOT_FOUND, so removal is
    // not silently repeatable.
    EXPECT_EQ(x.hs.SetReqHeader("a", "9"), 0);
    EXPECT_EQ(x.hs.RemoveReqHeader("B"), 0);
    EXPECT_EQ(x.hs.RemoveReqHeader("B"), CCD_ERROR_NOT_FOUND);
    EXPECT_EQ(x.ReadAll(), "GET /a?z=1 HTTP/1.1\r\nA: 9\r\nC: 3\r\n\r\n");
}

TEST(HttpStream, IncompleteHeadAnswersAsIncomplete) {
    // The input ends without the blank line that closes a head. Getters that return a string can
    // only answer with an empty one; calls that return a status say
    // CCD_ERROR_HTTP_HEAD_INCOMPLETE, even for field A, whose line did arrive in full.
    StringExchange x("GET /a HTTP/1.1\r\nA: 1\r\n");
    EXPECT_EQ(x.hs.GetUri(), "");
    EXPECT_EQ(x.hs.GetMethod(), "");
    EXPECT_EQ(x.hs.SetUri("/b"), CCD_ERROR_HTTP_HEAD_INCOMPLETE);
    std::string v;
    EXPECT_EQ(x.hs.GetReqHeader("A", v), CCD_ERROR_HTTP_HEAD_INCOMPLETE);
    EXPECT_EQ(x.hs.GetHeadState(), HttpStream::HeadState::kMissing);
}

TEST(HttpStream, WriteParsesAndRebuildsTheHead) {
    StringExchange x("GET / HTTP/1.1\r\n\r\n");
    const std::string resp = "HTTP/1.1 200 OK\r\nZ: z\r\nContent-Length: 3\r\n\r\nabc";
    // Write() reports the caller's bytes as taken, not the bytes sent on. The head goes out
    // rebuilt, with its fields in name order, and the body count of 3 leaves the head out.
    EXPECT_EQ(x.hs.Write(resp.data(), resp.size()), static_cast<ssize_t>(resp.size()));
    EXPECT_EQ(x.out.GetOutput(), "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nZ: z\r\n\r\nabc");
    EXPECT_EQ(x.hs.GetRespBodyBytesWritten(), 3u);
}

TEST(HttpStream, HeadSplitOverWritesGoesOutWithTheCompletingWrite) {
    StringExchange x("GET / HTTP/1.1\r\n\r\n");
    // The split falls inside the name Content-Length, so the parser has to carry a partial line
    // from one call to the next.
    const std::string part1 = "HTTP/1.1 302 Found\r\nLocation: /x\r\nContent-Le";
    const std::string part2 = "ngth: 2\r\n\r\nokEXTRA";
    // The whole part is reported as written although nothing has gone out yet. The return value is
    // thus no sign that the peer has been sent anything.
    EXPECT_EQ(x.hs.Write(part1.data(), part1.size()), static_cast<ssize_t>(part1.size()));
    EXPECT_EQ(x.out.GetOutput(), "");
    EXPECT_EQ(x.hs.Write(part2.data(), part2.size()), static_cast<ssize_t>(part2.size()));
    // The status passes through; bytes beyond Content-Length are written on as body.
    EXPECT_EQ(x.out.GetOutput(), "HTTP/1.1 302 Found\r\nContent-Length: 2\r\nLocation: /x\r\n\r\nokEXTRA");
}

TEST(HttpStream, SettersCompleteTheHeadAndFlushWritesItOnce) {
    StringExchange x("GET / HTTP/1.1\r\n\r\n");
    // Until a status is set, the answer counts as a 500.
    EXPECT_EQ(x.hs.GetStatusCode(), 500);
    x.hs.SetStatusCode(204);
    x.hs.SetRespHeader("b", "1");
    x.hs.SetRespHeader("A", "2");
    x.hs.SetRespHeader("B", "3");
    std::string v;
    EXPECT_EQ(x.hs.GetRespHeader("b", v), 0);
    EXPECT_EQ(v, "3");
    EXPECT_EQ(x.hs.FlushRespHeader(), 0);
    // The second flush succeeds and adds nothing, so callers need not keep track of whether the
    // head has gone out.
    EXPECT_EQ(x.hs.FlushRespHeader(), 0);
    EXPECT_EQ(x.out.GetOutput(), "HTTP/1.1 204 No Content\r\nA: 2\r\nb: 3\r\n\r\n");
}

TEST(HttpStream, AnswerToHeadNeverCarriesTheBody) {
    StringExchange x("HEAD /a HTTP/1.1\r\n\r\n");
    ASSERT_EQ(x.hs.GetMethod(), "HEAD");
    x.hs.SetStatusCode(200);
    x.hs.SetRespHeader("Content-Length", "5");
    // All 5 bytes are reported as written though none are sent, so a caller that loops until its
    // body is gone ends as it would for a GET. Content-Length still states the size of the body
    // left out.
    EXPECT_EQ(x.hs.Write("hello", 5), 5);
    EXPECT_EQ(x.out.GetOutput(), "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n");
    // A relayed answer's body goes the same way.
    StringExchange relayed("HEAD /a HTTP/1.1\r\n\r\n");
    // The call reads the request head before the answer is written, so that the method is known by
    // then; its result is not needed here.
    relayed.hs.GetMethod();
    const std::string peer = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc";
    EXPECT_EQ(relayed.hs.Write(peer.data(), peer.size()), static_cast<ssize_t>(peer.size()));
    EXPECT_EQ(relayed.out.GetOutput(), "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n");
}

// RFC 9112 9.3: when a connection persists, and that the answer says so when it does not.
TEST(HttpStream, ConnectionEndsWhenEitherSideSaysSo) {
    // Connection is read as a comma-separated list of whole words in any case: "TE, Close" ends
    // the connection, "closed" does not. HTTP/1.0 ends it unless the request asks for keep-alive,
    // HTTP/1.1 keeps it unless someone says close. The response's own field and
    // CloseAfterResponse() can each end it as well.
    struct Case {
        const char* request;
        const char* responseConnection;  // null: none set
        bool serviceCloses;
        bool ends;
    } cases[] = {
        {"GET / HTTP/1.1\r\n\r\n", "Keep-Alive", false, false},
        {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", "Keep-Alive", false, true},
        {"GET / HTTP/1.1\r\nConnection: TE, Close\r\n\r\n", "Keep-Alive", false, true},
        {"GET / HTTP/1.1\r\nConnection: closed\r\n\r\n", "Keep-Alive", false, false},
        {"GET / HTTP/1.0\r\n\r\n", "Keep-Alive", false, true},
        {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "Keep-Alive", false, false},
        {"GET / HTTP/1.1\r\n\r\n", "close", false, true},
        {"GET / HTTP/1.1\r\n\r\n", nullptr, true, true},
    };
    for (const auto& c : cases) {
        StringExchange x(c.request);
        // Reads the request head first, since its version and Connection field both enter into the
        // decision.
        x.hs.GetUri();
        x.hs.SetStatusCode(204);
        if (c.responseConnection != nullptr) x.hs.SetRespHeader("Connection", c.responseConnection);
        if (c.serviceCloses) x.hs.CloseAfterResponse();
        EXPECT_EQ(x.hs.ConnectionEnds(), c.ends) << c.request;
        ASSERT_EQ(x.hs.FlushRespHeader(), 0);
        const bool saysClose = x.out.GetOutput().find("Connection: close\r\n") != std::string::npos;
        // The answer must say close exactly when the connection ends, so a Keep-Alive set by the
        // service is overridden when the request asked for close or was plain HTTP/1.0.
        EXPECT_EQ(saysClose, c.ends) << c.request << x.out.GetOutput();
    }
}

TEST(HttpStream, StopIoCancelsTheDownloadKindsFileWrite) {
    zqe_test::TempDir dir("simple_http");
    int fd = open((dir.path() + "/f").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    InStringStream hdr("GET /x HTTP/1.1\r\n\r\n"), body;
    OutStringStream resp;
    HttpFileDownloadStream hs(&hdr, &body, fd, &resp);
    // Two of the four announced body bytes arrive, so the response is still unfinished when
    // StopIo() is called.
    const std::string r1 = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nab";
    EXPECT_EQ(hs.Write(r1.data(), r1.size()), static_cast<ssize_t>(r1.size()));
    hs.StopIo();
    EXPECT_TRUE(hdr.IsIoStopped());
    EXPECT_TRUE(body.IsIoStopped());
    EXPECT_TRUE(resp.IsIoStopped());
    // After the stop, the write is refused as a whole: "cd" reaches neither the count, still 2,
    // nor the file. The file holds just "ab", so the response head did not go into it either.
    EXPECT_EQ(hs.Write("cd", 2), VPL_ERR_CANCELED);
    EXPECT_EQ(hs.GetRespBodyBytesWritten(), 2u);
    close(fd);
    EXPECT_EQ(zqe_test::ReadFile(dir.path() + "/f"), "ab");
}

TEST(HttpStream, UploadKindReadsItsBodyFromTheFileWithProgress) {
    zqe_test::TempDir dir("simple_http");
    ASSERT_TRUE(zqe_test::WriteFile(dir.path() + "/b", "0123456789"));
    int fd = open((dir.path() + "/b").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    InStringStream hdr("PUT /x HTTP/1.1\r\nContent-Length: 10\r\n\r\n");
    OutStringStream resp;
    HttpFileUploadStream hs(&hdr, fd, &resp);
    uint64_t progress = 0;
    // The callback adds up what it is told. The sum must be 10, the length of the body, although
    // the reader also received the head through the same Read() calls.
    hs.SetProgressCb([](void* ctx, uint64_t n) { *static_cast<uint64_t*>(ctx) += n; }, &progress);
    std::string got;
    char buf[64];
    ssize_t n;
    while ((n = hs.Read(buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(got, "PUT /x HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789");
    EXPECT_EQ(progress, 10u);
    close(fd);
}

}  // namespace

// A file body: from the file at an offset, straight to a real loopback socket (and through
// a buffer for the other kinds), counted as body, nothing of it after a HEAD; the file's
// end and a peer that went away are reported, never a signal that ends the process.
TEST(HttpStream, FileBodiesGoFromTheFileAtTheirOffset) {
    zqe_test::TempDir dir;
    const std::string path = dir.sub("body.bin");
    std::string bytes(300 * 1024, '\0');
    // i * 7 alone would repeat every 256 bytes, and the i / 251 term breaks that up: byte 0 is 0
    // and byte 256 is 1. Data read from a wrong offset therefore does not pass for the right data.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
    zqe_test::WriteFile(path, bytes);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);

    // A connected pair of TCP sockets on 127.0.0.1.
    auto connectedPair = [](int& server, int& client) {
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        // The port is left at 0, so the system picks a free one at bind(), and getsockname()
        // writes it back into addr for the connect() below. Without that step the client would not
        // know where to connect.
        bool ok = ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(listener, 1) == 0 &&
                  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
        client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The listening socket's queue completes the connection before accept4() is called, so one
        // thread can do both ends in turn without blocking itself.
        ok = ok && ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        server = ok ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
        ::close(listener);
        return ok && server >= 0;
    };
    struct Case {
        const char* method;
        uint64_t offset;
        size_t len;
        std::string body;  // what the client receives after the head
    } cases[] = {
        {"GET", 0, bytes.size(), bytes},
        {"GET", 1000, 70000, bytes.substr(1000, 70000)},
        {"HEAD", 0, bytes.size(), ""},
    };
    for (const Case& c : cases) {
        int server = -1, client = -1;
        ASSERT_TRUE(connectedPair(server, client)) << c.method;
        const std::string request = std::string(c.method) + " /f HTTP/1.1\r\nConnection: close\r\n\r\n";
        ASSERT_EQ(::send(client, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
        std::string received;
        // The client is drained on its own thread while the server sends: 300 KiB may not fit in
        // the socket buffers, and a blocking send with nobody reading would never return. The
        // reader ends when recv() gives 0, after the server side is shut down for writing.
        std::thread reader([&] {
            char buf[65536];
            for (ssize_t n; (n = ::recv(client, buf, sizeof buf, 0)) > 0;) received.append(buf, static_cast<size_t>(n));
        });
        {
            SocketStream ss(server);
            HttpSocketStream hs(&ss);
            ASSERT_EQ(hs.GetMethod(), c.method);
            hs.SetStatusCode(200);
            hs.SetRespHeader("Content-Length", std::to_string(c.len));
            uint64_t at = c.offset, left = c.len;
            while (left > 0) {
                // One call may take less than asked, so offset and remainder move by what it
                // returned. No flush comes before it, yet the client finds the head ahead of the
                // body. For HEAD the calls still return positive counts, so the loop ends, while
                // the body count stays 0.
                const ssize_t n = hs.WriteFileBody(fd, at, left);
                ASSERT_GT(n, 0) << c.method;
                at += static_cast<uint64_t>(n);
                left -= static_cast<uint64_t>(n);
            }
            EXPECT_EQ(hs.GetRespBodyBytesWritten(), std::string(c.method) == "HEAD" ? 0u : c.len) << c.method;
        }
        ::shutdown(server, SHUT_WR);
        // The reader owns received until it is joined; only after that may this thread look at it
        // without a lock.
        reader.join();
        const size_t headEnd = received.find("\r\n\r\n");
        ASSERT_NE(headEnd, std::string::npos) << c.method;
        // Compared inside EXPECT_TRUE, so a mismatch prints the length received instead of two
        // bodies of up to 300 KiB.
        EXPECT_TRUE(received.substr(headEnd + 4) == c.body) << c.method << ": " << received.size() - headEnd - 4;
        ::close(server);
        ::close(client);
    }

    // The file's end: 0 taken. The buffered kinds read the same bytes.
    {
        StringExchange x("GET / HTTP/1.1\r\n\r\n");
        x.hs.SetStatusCode(200);
        EXPECT_EQ(x.hs.WriteFileBody(fd, bytes.size(), 10), 0);
        // Ten bytes are asked for with three left in the file, and the answer is 3. A caller has
        // to take a short count as normal and a 0 as the end of the file.
        EXPECT_EQ(x.hs.WriteFileBody(fd, bytes.size() - 3, 10), 3);
        EXPECT_EQ(x.out.GetOutput().substr(x.out.GetOutput().size() - 3), bytes.substr(bytes.size() - 3));
    }
    // A peer that went away: an error, and the process lives on (no SIGPIPE).
    {
        int server = -1, client = -1;
        ASSERT_TRUE(connectedPair(server, client));
        const std::string request = "GET /f HTTP/1.1\r\n\r\n";
        ASSERT_EQ(::send(client, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
        SocketStream ss(server);
        HttpSocketStream hs(&ss);
        ASSERT_EQ(hs.GetMethod(), "GET");
        hs.SetStatusCode(200);
        ASSERT_EQ(hs.FlushRespHeader(), 0);
        // Lingering switched on with a time of 0 makes close() drop the connection with a reset
        // instead of an orderly end.
        const linger reset = {1, 0};
        ::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(client);  // a reset: every later send fails
        ssize_t n = 1;
        // The first sends may still succeed, depending on when the reset is noticed, so up to 100
        // are tried and the loop stops at the first that does not. n starts at 1 merely to enter
        // the loop.
        for (int i = 0; i < 100 && n > 0; ++i) n = hs.WriteFileBody(fd, 0, bytes.size());
        EXPECT_LT(n, 0);
        ::close(server);
    }
    // A send after this side's own shutdown fails with EPIPE, which raises SIGPIPE: on a
    // thread that masks it per send and on one that holds it back for good, the send
    // fails, the process lives on, no SIGPIPE is left pending for the thread, and the
    // thread's mask is what it was after the set-up.
    for (const bool holdBack : {false, true}) {
        int server = -1, client = -1;
        ASSERT_TRUE(connectedPair(server, client)) << holdBack;
        const std::string request = "GET /f HTTP/1.1\r\n\r\n";
        ASSERT_EQ(::send(client, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
        ssize_t n = 1;
        // These starting values, with n at 1, are the ones the checks below refuse. If the thread
        // returns early because a set-up step failed, the test fails instead of passing without
        // having sent anything.
        bool pipePending = true, pipeMasked = !holdBack;
        // Signal masks belong to a thread, so a thread of its own keeps HoldBackPipeSignal() from
        // changing the mask of the test runner. A new thread inherits its creator's mask, so the
        // case without holding back relies on SIGPIPE being unmasked there.
        std::thread sender([&] {
            if (holdBack && SocketStream::HoldBackPipeSignal() != 0) return;
            SocketStream ss(server);
            HttpSocketStream hs(&ss);
            if (hs.GetMethod() != "GET") return;
            hs.SetStatusCode(200);
            if (hs.FlushRespHeader() != 0) return;
            ::shutdown(server, SHUT_WR);
            // The client is still open and the request was read in full, so the failure comes from
            // the shutdown on this side, and already at the first send.
            n = hs.WriteFileBody(fd, 0, bytes.size());
            sigset_t pending, mask;
            sigpending(&pending);
            // With a null set, pthread_sigmask() changes nothing and just reports the current
            // mask. Both readings have to be taken on this thread, since a SIGPIPE raised by a
            // send is directed at the thread that made it.
            pthread_sigmask(SIG_BLOCK, nullptr, &mask);
            pipePending = sigismember(&pending, SIGPIPE) == 1;
            pipeMasked = sigismember(&mask, SIGPIPE) == 1;
        });
        sender.join();
        EXPECT_LT(n, 0) << holdBack;
        EXPECT_FALSE(pipePending) << holdBack;
        // The mask must match the set-up in both directions: still blocked where it was held back,
        // and unblocked again where it was masked just for the send.
        EXPECT_EQ(pipeMasked, holdBack);
        ::close(server);
        ::close(client);
    }
    ::close(fd);
}
