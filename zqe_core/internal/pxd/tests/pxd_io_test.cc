// The I/O of a relay connection over a loopback socket pair: command slots and their
// expiry, the frame checks of the reader, the idle close, the writer's numbering,
// tagging and signing, the service thread's wait and the wake-up pair.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "pxd_event.h"
#include "pxd_packet.h"
#include "pxd_test_util.h"
#include "pxd_util.h"
#include "vpl_error.h"

using namespace pxdtest;
using namespace std::chrono_literals;

namespace {

// Used on both sides of each check: the fixture builds io_.mac from it, and the tests recompute a
// packet's last 20 bytes from SecretOf(kKey). Changing one use alone breaks the signature
// comparisons.
const Bytes kKey = ToBytes("relay session key");
// Times are in microseconds: 100 * kMs is 100,000, a tenth of a second, which is why a 400ms sleep
// below spans four idle limits.
constexpr VPLTime_t kMs = 1000;

// Adds the flag to those the descriptor already has, so the other status flags survive.
void SetNonBlocking(VPLSocket__t s) { fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK); }

struct Expired {
    uint64_t op_id;
    int code;
};

// Wires a pxd_io_t by hand on one end of a socket pair, while the test plays the peer on pair_.b.
// The fixture starts no thread, so a test calls io_loop, pxd_write_output or sleep_seconds itself
// and decides which thread that runs on.
class PxdIo : public ::testing::Test {
protected:
    void SetUp() override {
        pxd_reset_tunables();
        ASSERT_EQ(pxd_create_event(&event_), 1);
        io_.event = event_.get();
        io_.socket = pair_.a;
        SetNonBlocking(pair_.a);
        io_.connected = true;
        io_.expire = &PxdIo::OnExpire;
        io_.mac = pxd_new_mac(kKey.data(), kKey.size());
        // OnExpire is static and dereferences current_ without a null check, so this has to be set
        // before a command can expire.
        current_ = this;
    }
    void TearDown() override {
        // Comes before current_ is cleared, because no expiry callback may run once that pointer
        // is null.
        pxd_free_queue(&io_);
        current_ = nullptr;
        // Timing and tunables are process-wide, so a test that changed them must not leave its
        // values to the next one.
        pxd_set_timing_for_test(nullptr);
        pxd_reset_tunables();
    }

    // Records the expiry under the fixture's own mutex, the same one TakeExpired holds, so the
    // list may be filled and read on different threads.
    static void OnExpire(pxd_io_t* io, const pxd_command_slot_t& slot, int code) {
        std::lock_guard<std::mutex> lock(current_->mutex_);
        current_->expired_.push_back({slot.op_id, code});
        // Gives a test that runs io_loop on its own thread control back as soon as the first slot
        // expires.
        if (current_->stop_on_expiry_) io->stopping = true;
    }

    // The op id also goes in as the second argument of pxd_pack, which comes back as the slot's
    // user_value: Command(5) yields op_id 5 and user_value 5.
    static pxd_packet_ptr Command(uint64_t op_id, int type = pxd::Query_server_declaration) {
        pxd_unpacked_t r;
        r.type = type;
        r.op_id = op_id;
        r.name = "n";
        r.instance_id = "1";
        return pxd_pack(r, static_cast<uint32_t>(op_id), nullptr);
    }

    std::vector<Expired> TakeExpired() {
        std::lock_guard<std::mutex> lock(mutex_);
        // Leaves an empty list behind, so a second call returns only what expired since the first.
        return std::exchange(expired_, {});
    }

    SocketPair pair_;
    std::unique_ptr<pxd_event_t> event_;
    // Declared after pair_ and event_, whose socket and pointer it holds. Members are destroyed in
    // reverse order, so io_ goes first.
    pxd_io_t io_;
    std::mutex mutex_;
    std::vector<Expired> expired_;
    bool stop_on_expiry_ = false;
    // One pointer is enough because gtest runs the tests of a program one after another.
    static PxdIo* current_;
};
PxdIo* PxdIo::current_ = nullptr;

// Global because the written callback is a plain function without a user pointer. A test that
// reads a counter sets it to 0 first.
int g_written_ones = 0;
int g_written_zeros = 0;
// A non-zero `written` means the packet went out, and 0 that it was freed without being sent.
void CountWritten(pxd_packet_t*, int written) { (written ? g_written_ones : g_written_zeros)++; }

TEST_F(PxdIo, TheTwentyFirstCommandIsRefused) {
    pxd_status_t status;
    // Fills the twenty slots while they are all fresh, so the next command finds no overdue slot
    // to replace.
    for (uint64_t op = 1; op <= 20; ++op) ASSERT_EQ(pxd_enqueue_back(&io_, Command(op), &status, "test"), 1) << op;
    g_written_zeros = 0;
    auto extra = Command(21);
    // Only the extra packet carries the callback, so a count of 1 cannot come from the twenty
    // queued ones.
    extra->written = &CountWritten;
    // The packet is moved in, so the queue owns it even when it refuses it, and has to report it
    // as unwritten.
    EXPECT_EQ(pxd_enqueue_back(&io_, std::move(extra), &status, "test"), 0);
    EXPECT_EQ(status.error, VPL_ERR_BUSY);
    EXPECT_STREQ(status.message, "The command slot table is full");
    EXPECT_EQ(g_written_zeros, 1) << "the refused packet was freed unwritten";

    // The table is still full here. Getting VPL_ERR_STOPPING and not VPL_ERR_BUSY shows that
    // stopping is reported ahead of a full table.
    io_.stopping = true;
    EXPECT_EQ(pxd_enqueue_back(&io_, Command(22), &status, "test"), 0);
    EXPECT_EQ(status.error, VPL_ERR_STOPPING);
    EXPECT_STREQ(status.message, "The client is stopping.");
}

TEST_F(PxdIo, AnAnsweredCommandFreesItsSlot) {
    ASSERT_EQ(pxd_enqueue_back(&io_, Command(5), nullptr, "test"), 1);
    pxd_command_slot_t slot;
    // Op 6 was never queued. The miss must leave the slot of op 5 in place for the next line.
    EXPECT_FALSE(take_command_slot(&io_, 6, &slot));
    ASSERT_TRUE(take_command_slot(&io_, 5, &slot));
    EXPECT_EQ(slot.user_value, 5u);
    EXPECT_EQ(slot.type, pxd::Query_server_declaration);
    EXPECT_FALSE(take_command_slot(&io_, 5, &slot)) << "matched once";
}

TEST_F(PxdIo, ACommandWithoutAnswerExpiresAfterItsTimeout) {
    io_.command_timeout = 100 * kMs;
    stop_on_expiry_ = true;
    // Taken before the enqueue, so the measured span cannot be shorter than the age the slot had
    // when it expired.
    const VPLTime_t start = VPLTime_GetMonotonicTime();
    ASSERT_EQ(pxd_enqueue_back(&io_, Command(7), nullptr, "test"), 1);
    uint8_t buf[2];
    EXPECT_EQ(io_loop(&io_, buf, 2, true), 0);  // ended by the expiry callback
    EXPECT_GE(VPLTime_GetMonotonicTime() - start, io_.command_timeout);
    const auto expired = TakeExpired();
    ASSERT_EQ(expired.size(), 1u);
    EXPECT_EQ(expired[0].op_id, 7u);
    EXPECT_EQ(expired[0].code, static_cast<int>(PXD_RESULT_TIMED_OUT));
    EXPECT_FALSE(take_command_slot(&io_, 7, nullptr)) << "a late answer is not matched";
}

TEST_F(PxdIo, AFullTableGivesUpItsOldestExpiredSlot) {
    for (uint64_t op = 1; op <= 20; ++op) ASSERT_EQ(pxd_enqueue_back(&io_, Command(op), nullptr, "test"), 1);
    // Every command is overdue once the timeout is 0 and the clock has moved on.
    io_.command_timeout = 0;
    // Read after the last enqueue. Two reads within one microsecond could give a slot an age of
    // exactly 0, so the loop below waits until the clock shows a later value.
    const VPLTime_t last = VPLTime_GetMonotonicTime();
    while (VPLTime_GetMonotonicTime() <= last) std::this_thread::yield();
    ASSERT_EQ(pxd_enqueue_back(&io_, Command(21), nullptr, "test"), 1);
    // All twenty slots are overdue, yet only op 1 is given up: the enqueue makes room for one
    // command and leaves the rest.
    const auto expired = TakeExpired();
    ASSERT_EQ(expired.size(), 1u);
    EXPECT_EQ(expired[0].op_id, 1u);
    EXPECT_EQ(expired[0].code, static_cast<int>(PXD_RESULT_TIMED_OUT));
    EXPECT_TRUE(take_command_slot(&io_, 21, nullptr));

    // Ends the remaining slots with the caller's code, the way a lost connection does.
    pxd_expire_commands(&io_, static_cast<int>(PXD_RESULT_CONNECTION_LOST));
    const auto lost = TakeExpired();
    // Twenty slots, less op 1 given up, plus op 21, less op 21 taken again, leaves ops 2 to 20.
    EXPECT_EQ(lost.size(), 19u);
    for (const auto& e : lost) EXPECT_EQ(e.code, static_cast<int>(PXD_RESULT_CONNECTION_LOST));
}

TEST_F(PxdIo, TheReaderChecksTheFrameBeforeTheBody) {
    // A frame starts with a 16-bit check and a 16-bit length, where the check is the length's
    // complement: length 29 (0x001d) goes with 0xffe2.
    const auto header = [](uint16_t check, uint16_t length) { return Wire().U16(check).U16(length).bytes(); };
    // 29 is one below the 30-byte header and 8193 one above the default maximum of 8192, both with
    // a correct check. The third has a legal length, but 60 would need the check 0xffc3.
    const std::vector<std::pair<const char*, Bytes>> cases = {
        {"length 29", header(static_cast<uint16_t>(~29), 29)},
        {"length 8193", header(static_cast<uint16_t>(~8193), 8193)},
        {"check not the complement", header(0x1234, 60)},
    };
    for (const auto& [name, bytes] : cases) {
        Bytes sent = bytes;
        // These four bytes stand where the body would begin. Reading them back proves the reader
        // left them alone, and also empties the socket for the next case.
        sent.insert(sent.end(), {0xde, 0xad, 0xbe, 0xef});
        ASSERT_TRUE(SendAll(pair_.b, sent));
        EXPECT_FALSE(pxd_read_packet(&io_)) << name;
        // Nothing past the first four bytes was taken.
        EXPECT_EQ(RecvExactly(pair_.a, 4), (Bytes{0xde, 0xad, 0xbe, 0xef})) << name;
    }

    // The same connection then takes a good packet, so the refusals left no half-read state
    // behind. The arguments after the type are tag 3, op id 4 and sequence 0.
    const Bytes good = Packet(pxd::Send_pxd_response, 3, 4, 0, Wire().U16(1).U64(5).bytes(), true, kKey);
    ASSERT_TRUE(SendAll(pair_.b, good));
    auto p = pxd_read_packet(&io_);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->data, good);
    EXPECT_EQ(p->type, pxd::Send_pxd_response);
    EXPECT_EQ(p->op_id, 4u);
}

TEST_F(PxdIo, AStalledPacketHitsThePartialTimeout) {
    // The first field is the length of one tunable second, so a pxd_partial_timeout of 1 runs out
    // after 50 ms.
    const pxd_timing_t fast{50 * kMs, 10 * kMs, 200 * kMs};
    pxd_set_timing_for_test(&fast);
    pxd_partial_timeout = 1;
    const Bytes good = Packet(pxd::Send_pxd_response, 0, 0, 0, Wire().U16(1).U64(5).bytes(), true, kKey);
    // Seven bytes cover check, length, type and the first byte of the tag. The reader thus knows a
    // valid length and waits for the rest.
    ASSERT_TRUE(SendAll(pair_.b, Bytes(good.begin(), good.begin() + 7)));
    const VPLTime_t start = VPLTime_GetMonotonicTime();
    EXPECT_FALSE(pxd_read_packet(&io_));
    EXPECT_GE(VPLTime_GetMonotonicTime() - start, 50 * kMs);
    // A stalled read fails this connection only and does not stop the client.
    EXPECT_FALSE(io_.stopping);
}

TEST_F(PxdIo, AClosedPeerEndsTheRead) {
    VPLSocket_Close(pair_.b);
    // The pair must not keep a closed descriptor, whose number the system may hand out again.
    pair_.b = VPLSOCKET_INVALID;
    uint8_t buf[2];
    // -1 tells a lost connection from an end through `stopping`, for which io_loop returns 0.
    EXPECT_EQ(io_loop(&io_, buf, 2, true), -1);
}

TEST_F(PxdIo, AnIdleConnectionClosesUnlessOutputWaits) {
    io_.idle_limit = 100 * kMs;
    {
        // last_activity is set under the io mutex. Starting it at the present time makes the idle
        // period count from here.
        PxdLock lock(&io_.mutex);
        io_.last_activity = VPLTime_GetMonotonicTime();
    }
    uint8_t buf[2];
    const VPLTime_t start = VPLTime_GetMonotonicTime();
    EXPECT_EQ(io_loop(&io_, buf, 2, true), 0);
    // The idle close works by setting this flag, so it has to be cleared before the loop can run a
    // second time.
    EXPECT_TRUE(io_.stopping);
    EXPECT_GE(VPLTime_GetMonotonicTime() - start, io_.idle_limit);

    // With a packet waiting (not yet writable: no login went out) it stays open.
    io_.stopping = false;
    ASSERT_EQ(pxd_enqueue_back(&io_, Command(1), nullptr, "test"), 1);
    // 1 is neither of the results seen here, 0 and -1, so finding it unchanged means the loop has
    // not returned.
    std::atomic<int> result{1};
    std::thread reader([&] { result = io_loop(&io_, buf, 2, true); });
    std::this_thread::sleep_for(400ms);  // four idle limits
    EXPECT_FALSE(io_.stopping);
    EXPECT_EQ(result.load(), 1) << "still reading";
    // The flag is set before the ping: the ping only ends the poll, and the woken loop must
    // already find the flag.
    io_.stopping = true;
    pxd_ping(io_.event, "test");
    reader.join();
    EXPECT_EQ(result.load(), 0);
}

// Reads `count` packets from the peer side.
std::vector<Bytes> ReadPackets(VPLSocket__t s, int count) {
    std::vector<Bytes> out;
    for (int i = 0; i < count; ++i) {
        auto p = RecvPacket(s);
        // Stops at the first missing packet, so the caller sees a short list and fails on its
        // size.
        if (!p) break;
        out.push_back(*p);
    }
    return out;
}

TEST_F(PxdIo, TheWriterNumbersTagsAndSignsInWireOrder) {
    io_.tag = 0xabcdef;
    io_.ready = true;
    g_written_ones = 0;
    for (uint64_t op = 1; op <= 2; ++op) {
        auto p = Command(op);
        p->written = &CountWritten;
        ASSERT_EQ(pxd_enqueue_back(&io_, std::move(p), nullptr, "test"), 1);
    }
    {
        // The head is prepared (about to be written) when a login is put in front.
        PxdLock lock(&io_.mutex);
        // Preparing gives op 1 the number 0. The login put in front must undo that, or it would go
        // out first with a later number than the packet behind it.
        pxd_prep_packet(&io_, io_.queue.front().get());
    }
    ASSERT_EQ(pxd_enqueue_front(&io_, Command(9, pxd::Send_pxd_login), nullptr, "login"), 1);
    pxd_write_output(&io_);
    EXPECT_TRUE(io_.queue.empty());
    // Two, although three packets went out: the login has no written callback.
    EXPECT_EQ(g_written_ones, 2);

    const auto packets = ReadPackets(pair_.b, 3);
    ASSERT_EQ(packets.size(), 3u);
    const uint64_t ops[] = {9, 1, 2};
    // Header offsets: check 0, length 2, type 4, tag 6, op id 14, sequence 22, body from 30.
    for (size_t i = 0; i < packets.size(); ++i) {
        const Bytes& p = packets[i];
        EXPECT_EQ(Get64(p, 14), ops[i]);
        EXPECT_EQ(Get64(p, 22), i) << "sequence ids follow the wire order";
        EXPECT_EQ(Get64(p, 6), 0xabcdefu);
        // The signature covers all bytes before it, tag and number included, so signing has to
        // come after both are filled in.
        EXPECT_EQ(Bytes(p.end() - 20, p.end()), Sha1(SecretOf(kKey), p.data(), p.size() - 20));
    }
}

TEST_F(PxdIo, NothingIsWrittenBeforeTheLogin) {
    ASSERT_EQ(pxd_enqueue_back(&io_, Command(1), nullptr, "test"), 1);
    pxd_write_output(&io_);
    // `ready` was not set, so the writer keeps the packet for later and does not drop it.
    EXPECT_EQ(io_.queue.size(), 1u);
    EXPECT_FALSE(RecvExactly(pair_.b, 1, 50ms));
}

TEST_F(PxdIo, AHalfWrittenPacketGoesAgainWholeOnTheNextConnection) {
    io_.ready = true;
    io_.tag = 1;
    ASSERT_EQ(pxd_enqueue_back(&io_, Command(3), nullptr, "test"), 1);
    {
        // Ten bytes went out on the connection that was then lost.
        PxdLock lock(&io_.mutex);
        pxd_packet_t* head = io_.queue.front().get();
        pxd_prep_packet(&io_, head);
        // Cursor and remaining move together, as a partial write would leave them.
        head->cursor = 10;
        head->remaining -= 10;
    }
    // What losing the connection does, and the next connection's tag.
    pxd_unprepare_queue(&io_);
    {
        PxdLock lock(&io_.mutex);
        // A new connection counts from 0 again. The packet was numbered, tagged and signed for the
        // old one, so all three have to be redone.
        io_.send_sequence = 0;
        io_.tag = 2;
    }
    // Must begin at byte 0: going on from byte 10 would give the new peer a frame without its
    // check and length.
    pxd_write_output(&io_);
    auto p = RecvPacket(pair_.b);
    ASSERT_TRUE(p);
    EXPECT_EQ(Get16(*p, 4), pxd::Query_server_declaration);
    EXPECT_EQ(Get64(*p, 6), 2u);
    EXPECT_EQ(Get64(*p, 22), 0u);
    EXPECT_EQ(Bytes(p->end() - 20, p->end()), Sha1(SecretOf(kKey), p->data(), p->size() - 20));
}

TEST_F(PxdIo, FreeingTheQueueTellsTheWrittenCallbacks) {
    g_written_zeros = 0;
    auto p = Command(1);
    p->written = &CountWritten;
    ASSERT_EQ(pxd_enqueue_back(&io_, std::move(p), nullptr, "test"), 1);
    // TearDown frees the queue again, so freeing has to work on an empty queue too.
    pxd_free_queue(&io_);
    EXPECT_EQ(g_written_zeros, 1);
    EXPECT_TRUE(io_.queue.empty());
}

std::atomic<VPLTime_t> g_wall{0};
// Each read returns a time one second earlier than the one before.
VPLTime_t BackwardsClock() { return g_wall -= 1000 * 1000; }

TEST_F(PxdIo, TheWaitLastsItsTimeWhateverTheWallClockDoes) {
    const pxd_timing_t fast{20 * kMs, 10 * kMs, 200 * kMs};
    pxd_set_timing_for_test(&fast);
    g_wall = VPLTime_GetWallClockTime();
    VPLTime_SetWallClockSourceForTest(&BackwardsClock);
    const VPLTime_t start = VPLTime_GetMonotonicTime();
    // Three units of 20 ms make the 60 ms expected below.
    sleep_seconds(&io_, 3);
    const VPLTime_t took = VPLTime_GetMonotonicTime() - start;
    // The clock source is process-wide and is put back before the checks.
    VPLTime_SetWallClockSourceForTest(nullptr);
    EXPECT_GE(took, 60 * kMs);
    // A wait measured on the wall clock would see its remaining time grow with every read. The
    // bound is wide so that a slow machine still passes.
    EXPECT_LT(took, 5 * 1000 * kMs);
}

TEST_F(PxdIo, TheWaitEndsWhenTheClientStops) {
    std::thread stopper([&] {
        std::this_thread::sleep_for(30ms);
        io_.stopping = true;
        pxd_ping(io_.event, "pxd_close");
    });
    const VPLTime_t start = VPLTime_GetMonotonicTime();
    // Asks for far more than the ten seconds allowed below, so only the stopper's ping can make
    // the test pass.
    sleep_seconds(&io_, 600);
    stopper.join();
    EXPECT_LT(VPLTime_GetMonotonicTime() - start, 10 * 1000 * kMs);
}

TEST_F(PxdIo, TheWaitWritesQueuedOutput) {
    const pxd_timing_t fast{50 * kMs, 10 * kMs, 200 * kMs};
    pxd_set_timing_for_test(&fast);
    io_.ready = true;
    ASSERT_EQ(pxd_enqueue_back(&io_, Command(4), nullptr, "test"), 1);
    // Nothing here calls pxd_write_output or io_loop, so the packet can only leave through the
    // wait itself.
    sleep_seconds(&io_, 1);
    auto p = RecvPacket(pair_.b, 1s);
    ASSERT_TRUE(p);
    EXPECT_EQ(Get64(*p, 14), 4u);
}

TEST_F(PxdIo, APingWakesThePollAndABrokenPairIsRepaired) {
    pxd_ping(event_.get(), "test");
    VPLSocket_poll_t entry{pxd_event_socket(event_.get()), VPLSOCKET_POLL_RDNORM, 0};
    ASSERT_EQ(VPLSocket_Poll(&entry, 1, 1000 * kMs), 1);
    // Takes the pending wake-up out of the event. Left there, it would make every later poll
    // return at once.
    pxd_check_event(event_.get(), entry.revents);
    entry.revents = 0;
    EXPECT_EQ(VPLSocket_Poll(&entry, 1, 0), 0) << "drained";

    // Break the event under its owner: the ping fails, and later ones stay silent.
    close(event_->wakeup.fd);
    pxd_ping(event_.get(), "test");
    // The failed ping gives up the descriptor number, which may belong to another file after the
    // close.
    ASSERT_EQ(pxd_event_socket(event_.get()), VPLSOCKET_INVALID);
    EXPECT_TRUE(event_->wakeup.failed);
    pxd_ping(event_.get(), "silent");

    // Zero revents are enough: the repair follows from the failed flag, not from a poll result. It
    // happens here and not in pxd_ping, which stays silent until then.
    pxd_check_event(event_.get(), 0);
    ASSERT_FALSE(event_->wakeup.failed);
    ASSERT_NE(pxd_event_socket(event_.get()), VPLSOCKET_INVALID);
    pxd_ping(event_.get(), "test");
    VPLSocket_poll_t repaired{pxd_event_socket(event_.get()), VPLSOCKET_POLL_RDNORM, 0};
    EXPECT_EQ(VPLSocket_Poll(&repaired, 1, 1000 * kMs), 1);
}

TEST(PxdTunables, ConfigurationReplacesOnlyPositiveValues) {
    pxd_reset_tunables();
    pxd_unpacked_t config;
    // Values are matched by position. The zeros in places two, five and seven leave proxy wait,
    // minimum connect delay and thread retries at 10, 2 and 10.
    config.config = {4, 0, 30, 7, 0, 900, 0, 100000, 55, 25, 9, 66};
    pxd_apply_configuration(config);
    EXPECT_EQ(pxd_proxy_retries.load(), 4);
    EXPECT_EQ(pxd_proxy_wait.load(), 10) << "0 keeps the value";
    EXPECT_EQ(pxd_idle_limit.load(), 30);
    EXPECT_EQ(pxd_sync_io_limit.load(), 7);
    EXPECT_EQ(pxd_min_connect_delay.load(), 2);
    EXPECT_EQ(pxd_max_connect_delay.load(), 900);
    EXPECT_EQ(pxd_thread_retries.load(), 10);
    // 100000 does not fit 16 bits, and cutting it off would give 34464. It is limited to the
    // largest length instead.
    EXPECT_EQ(pxd_max_packet_size.load(), 65535) << "kept within the length field";
    EXPECT_EQ(pxd_partial_timeout.load(), 25);
    EXPECT_EQ(pxd_reject_limit.load(), 9);
    pxd_reset_tunables();
    EXPECT_EQ(pxd_max_packet_size.load(), 8192);
}

TEST(PxdIds, IdsCountUp) {
    const int64_t a = pxd_next_id();
    // The ids come from one process-wide counter, so the test compares two neighbours and assumes
    // no start value.
    const int64_t b = pxd_next_id();
    EXPECT_GT(a, 0);
    EXPECT_EQ(b, a + 1);
}

}  // namespace
