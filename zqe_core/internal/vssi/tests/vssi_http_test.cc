// HTTP range reads against a loopback storage server, and the reply reader on its own.
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "fake_vss_device_http.h"
#include "vssi.h"
#include "vssi_http_reply.h"
#include "vssi_wrap.h"

namespace {

// Repeatable test data. The i / 251 term breaks the 256-byte period that i * 37 alone would have:
// byte 0 is 0 but byte 256 is 1, so data read from an offset wrong by 256 does not compare equal.
std::string Blob(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 37 + i / 251) & 0xff);
    return s;
}

// One request with its result. It must outlive the request, because the buffer, the length and the
// object itself are passed as raw pointers. length goes in as the room available and comes back as
// the bytes received, so Data() shows only what arrived.
struct Read {
    std::vector<char> buffer;
    size_t length;
    std::promise<int> done;
    explicit Read(size_t n) : buffer(n), length(n) {}
    static void Done(void* ctx, int rc) { static_cast<Read*>(ctx)->done.set_value(rc); }
    // Works once per Read, since a promise gives out its future only once. A result of 1 stands
    // for no answer within 10 seconds, and no test expects it.
    int Wait() {
        auto f = done.get_future();
        return f.wait_for(std::chrono::seconds(10)) == std::future_status::ready ? f.get() : 1;
    }
    std::string Data() const { return std::string(buffer.data(), length); }
};

// Runs each test against the real handler thread and a local server.
class VssiHttpTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(vssi_wrap_start(0x77), 0);
        connection_ = VSSI_HttpConnectionCreate("127.0.0.1", server_.Port(), 5 * 1000 * 1000);
        ASSERT_NE(connection_, nullptr);
    }
    void TearDown() override {
        // The connection is destroyed while the interface is still running, and only then is the
        // thread stopped.
        VSSI_HttpConnectionDestroy(connection_);
        vssi_wrap_stop();
    }
    int RangeRead(Read& r, uint64_t offset) {
        VSSI_HttpRangeRead(connection_, "/blob/7", offset, r.buffer.data(), &r.length, &r, Read::Done);
        return r.Wait();
    }

    // Must stay declared before server_, which is initialised from it.
    const std::string blob_ = Blob(300000);
    fake::FakeVssRangeServer server_{blob_};
    VSSI_HttpConnection* connection_ = nullptr;
};

// The Range header names the last byte, not the one after it: 5000 bytes from offset 1000 end at
// 5999. Comparing the whole request also pins the header order.
TEST_F(VssiHttpTest, ARangedReadReturnsExactlyTheAskedBytes) {
    Read r(5000);
    ASSERT_EQ(RangeRead(r, 1000), 0);
    EXPECT_EQ(r.length, 5000u);
    EXPECT_EQ(r.Data(), blob_.substr(1000, 5000));
    const std::string request = server_.LastRequest();
    EXPECT_EQ(request, "GET /blob/7 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_.Port()) +
                           "\r\nUser-Agent: vssi/0.1\r\nAccept: */*\r\nRange: bytes=1000-5999\r\n\r\n");
}

// Only 10 of the 1000 bytes asked for exist. That is a success, and the length tells the caller
// how much arrived.
TEST_F(VssiHttpTest, ShortRangeAtTheEndReportsTheBytesReceived) {
    Read r(1000);
    ASSERT_EQ(RangeRead(r, blob_.size() - 10), 0);
    EXPECT_EQ(r.length, 10u);
    EXPECT_EQ(r.Data(), blob_.substr(blob_.size() - 10));
}

// Offset 300005 lies past the 300000-byte object, so no byte of the range exists, and the length
// must drop from 10 to 0.
TEST_F(VssiHttpTest, RangeBeyondTheObjectIsRefused) {
    Read r(10);
    EXPECT_EQ(RangeRead(r, blob_.size() + 5), VSSI_ERR_RANGE);
    EXPECT_EQ(r.length, 0u);
}

// The chunked body is read off the socket but not delivered. The second read proves that it was
// consumed to its end, since leftover bytes would be taken for the next reply.
TEST_F(VssiHttpTest, ChunkedReplyCompletesWithItsStatusAndNoData) {
    server_.SetMode(fake::FakeVssRangeServer::Mode::Chunked);
    Read r(100);
    EXPECT_EQ(RangeRead(r, 0), 0);
    EXPECT_EQ(r.length, 0u);
    server_.SetMode(fake::FakeVssRangeServer::Mode::Ranges);
    Read next(100);
    ASSERT_EQ(RangeRead(next, 50), 0);  // the same keep-alive socket reads on
    EXPECT_EQ(next.Data(), blob_.substr(50, 100));
    EXPECT_EQ(server_.Connections(), 1);
}

// The server ignores the range and sends all 300000 bytes, so the buffer holds bytes from offset
// 0, not 1000. The other 299900 must still be read off the connection for the next read to work on
// the same socket.
TEST_F(VssiHttpTest, ABodyLargerThanTheBufferFillsItAndTheRestIsDropped) {
    server_.SetMode(fake::FakeVssRangeServer::Mode::WholeBlob);
    Read r(100);
    ASSERT_EQ(RangeRead(r, 1000), 0);
    EXPECT_EQ(r.length, 100u);
    EXPECT_EQ(r.Data(), blob_.substr(0, 100));
    server_.SetMode(fake::FakeVssRangeServer::Mode::Ranges);
    Read next(64);
    ASSERT_EQ(RangeRead(next, 7), 0);
    EXPECT_EQ(next.Data(), blob_.substr(7, 64));
    EXPECT_EQ(server_.Connections(), 1);
}

TEST_F(VssiHttpTest, ConnectionCloseMakesTheNextReadUseAnotherSocket) {
    server_.SetMode(fake::FakeVssRangeServer::Mode::CloseEach);
    for (uint64_t offset : {0u, 100u, 200u}) {
        Read r(50);
        ASSERT_EQ(RangeRead(r, offset), 0);
        EXPECT_EQ(r.Data(), blob_.substr(offset, 50));
    }
    EXPECT_EQ(server_.Connections(), 3);
}

// All requests are queued before the first wait. Each has its own offset and length, so mixed-up
// replies would show. The last one ends at 23 * 9000 + 4023 = 211023, well inside the blob. The
// Read objects are held by pointer so that their addresses stay put while the vector grows.
TEST_F(VssiHttpTest, ManyQueuedReadsAllCompleteWithTheirOwnBytes) {
    std::vector<std::unique_ptr<Read>> reads;
    for (int i = 0; i < 24; ++i) {
        reads.push_back(std::make_unique<Read>(4000 + i));
        VSSI_HttpRangeRead(connection_, "/blob/7", i * 9000, reads.back()->buffer.data(), &reads.back()->length,
                           reads.back().get(), Read::Done);
    }
    for (int i = 0; i < 24; ++i) {
        ASSERT_EQ(reads[i]->Wait(), 0) << i;
        EXPECT_EQ(reads[i]->Data(), blob_.substr(i * 9000, 4000 + i)) << i;
    }
    EXPECT_LE(server_.Connections(), 4);
}

// ---------------------------------------------------------------------------------------
// The reply reader alone.

int FeedAll(VSSI_HttpReply& r, const std::string& bytes, bool byteAtATime, size_t* used) {
    *used = 0;
    // Feeding single bytes puts a break at every possible place, so the reader has to carry its
    // state across calls in the middle of a line, a number or a body.
    if (!byteAtATime) return VSSI_HttpReplyFeed(r, bytes.data(), bytes.size(), used);
    for (size_t i = 0; i < bytes.size(); ++i) {
        size_t n = 0;
        const int rc = VSSI_HttpReplyFeed(r, bytes.data() + i, 1, &n);
        *used += n;
        // Stops at the first completion or error, so bytes after that point are not fed and not
        // counted in *used.
        if (rc != 0) return rc;
    }
    return 0;
}

// Each reply is fed whole and byte by byte and must end the same way. A complete value of 1 means
// the reply is finished, 0 that more bytes are needed.
TEST(VssiHttpReplyTest, StatusCodesAndPiecewiseFeeding) {
    struct Case {
        std::string reply;
        int complete;
        int result;
        std::string data;
    } cases[] = {
        {"HTTP/1.1 206 Partial\r\nContent-Length: 3\r\n\r\nabc", 1, 0, "abc"},
        {"HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nxy", 1, 0, "xy"},
        {"HTTP/1.1 416 No\r\nContent-Length: 0\r\n\r\n", 1, VSSI_ERR_RANGE, ""},
        {"HTTP/1.1 404 Gone\r\nContent-Length: 4\r\n\r\nnope", 1, VSSI_ERR_HTTP, ""},
        {"\r\n", 1, VSSI_ERR_HTTP, ""},
        {"HTTP/1.1 206 P\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 1, 0, ""},
        {"HTTP/1.1 206 P\r\nContent-Length: 10\r\n\r\nabc", 0, 0, "abc"},
        // A status code is three digits and nothing joined to them.
        {"HTTP/1.1 200abc OK\r\nContent-Length: 2\r\n\r\nxy", 1, VSSI_ERR_HTTP, ""},
        {"HTTP/1.1 2060 P\r\nContent-Length: 2\r\n\r\nxy", 1, VSSI_ERR_HTTP, ""},
        {"HTTP/1.1 +206 P\r\nContent-Length: 2\r\n\r\nxy", 1, VSSI_ERR_HTTP, ""},
        {"HTTP/1.1 99999999999999999999 P\r\nContent-Length: 2\r\n\r\nxy", 1, VSSI_ERR_HTTP, ""},
    };
    for (bool piecewise : {false, true}) {
        for (const Case& c : cases) {
            char buffer[16] = {};
            VSSI_HttpReply r;
            r.buffer = buffer;
            r.bufferSize = sizeof buffer;
            size_t used = 0;
            EXPECT_EQ(FeedAll(r, c.reply, piecewise, &used), c.complete) << c.reply;
            // Replies that end in an error must be consumed to the last byte too, so that their
            // bodies are not left on the connection.
            EXPECT_EQ(used, c.reply.size()) << c.reply;
            // An unfinished reply has no final result yet, so only the bytes copied so far are
            // checked.
            if (c.complete) {
                EXPECT_EQ(r.result, c.result) << c.reply;
            }
            EXPECT_EQ(std::string(buffer, r.copied), c.data) << c.reply;
        }
    }
}

// The one-byte body is the first A in the text, so its index plus one is where the reader must
// stop. The start of the second reply stays unread for the caller.
TEST(VssiHttpReplyTest, BytesAfterTheReplyAreLeftForTheNext) {
    VSSI_HttpReply r;
    const std::string two = "HTTP/1.1 206 P\r\nContent-Length: 1\r\n\r\nAHTTP/1.1 206 P\r\n";
    size_t used = 0;
    EXPECT_EQ(VSSI_HttpReplyFeed(r, two.data(), two.size(), &used), 1);
    EXPECT_EQ(used, two.find('A') + 1);
}

// The long line has no line end, so it must be refused while still incomplete. The loop uses <= to
// add one header more than the limit allows.
TEST(VssiHttpReplyTest, OversizedHeadsAndBadChunksAreRefused) {
    VSSI_HttpReply longLine;
    const std::string line = "HTTP/1.1 200 " + std::string(kVssiHttpMaxLine + 1, 'x');
    size_t used = 0;
    EXPECT_EQ(VSSI_HttpReplyFeed(longLine, line.data(), line.size(), &used), VSSI_ERR_NO_MEM);
    VSSI_HttpReply many;
    std::string head = "HTTP/1.1 200 OK\r\n";
    for (size_t i = 0; i <= kVssiHttpMaxHeaders; ++i) head += "X-A: b\r\n";
    EXPECT_EQ(VSSI_HttpReplyFeed(many, head.data(), head.size(), &used), VSSI_ERR_NO_MEM);
    VSSI_HttpReply chunk;
    const std::string bad = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n";
    EXPECT_EQ(VSSI_HttpReplyFeed(chunk, bad.data(), bad.size(), &used), VSSI_ERR_HTTP);
}

// A body whose length cannot be read as one number has no known end: read some way, the
// rest of it would be taken for the next reply on the connection.
TEST(VssiHttpReplyTest, BodyLengthsThatAreNoOneNumberAreRefused) {
    // A repeated length such as "3, 3" still names one number, while "3, 4" does not.
    // 18446744073709551616, and in hex 1 followed by sixteen zeros, are both 2^64, one more than
    // 64 bits can hold. A chunk extension after a semicolon is allowed, but signs, blanks and
    // prefixes around the size are not.
    const struct {
        const char* fields;
        int rc;
    } cases[] = {
        {"Content-Length: 3\r\n\r\nabc", 1},
        {"Content-Length: 3, 3\r\n\r\nabc", 1},
        {"Transfer-Encoding: chunked\r\n\r\n3;x=1\r\nabc\r\n0\r\n\r\n", 1},
        {"Content-Length: -1\r\n\r\nabc", VSSI_ERR_HTTP},
        {"Content-Length: 3abc\r\n\r\nabc", VSSI_ERR_HTTP},
        {"Content-Length: abc\r\n\r\nabc", VSSI_ERR_HTTP},
        {"Content-Length: 3, 4\r\n\r\nabc", VSSI_ERR_HTTP},
        {"Content-Length: 18446744073709551616\r\n\r\nabc", VSSI_ERR_HTTP},
        {"Transfer-Encoding: chunked\r\n\r\n-3\r\nabc\r\n0\r\n\r\n", VSSI_ERR_HTTP},
        {"Transfer-Encoding: chunked\r\n\r\n+3\r\nabc\r\n0\r\n\r\n", VSSI_ERR_HTTP},
        {"Transfer-Encoding: chunked\r\n\r\n 3\r\nabc\r\n0\r\n\r\n", VSSI_ERR_HTTP},
        {"Transfer-Encoding: chunked\r\n\r\n3x\r\nabc\r\n0\r\n\r\n", VSSI_ERR_HTTP},
        {"Transfer-Encoding: chunked\r\n\r\n0x3\r\nabc\r\n0\r\n\r\n", VSSI_ERR_HTTP},
        {"Transfer-Encoding: chunked\r\n\r\n10000000000000000\r\nabc\r\n0\r\n\r\n", VSSI_ERR_HTTP},
    };
    for (const auto& c : cases) {
        VSSI_HttpReply r;
        const std::string reply = std::string("HTTP/1.1 206 P\r\n") + c.fields;
        size_t used = 0;
        EXPECT_EQ(VSSI_HttpReplyFeed(r, reply.data(), reply.size(), &used), c.rc) << c.fields;
    }
}

}  // namespace
