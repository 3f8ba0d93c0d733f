// The kit against the fake renderer on 127.0.0.1: scanning, sessions, loads, polls,
// failures and the volume.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "cast/CastKit.h"
#include "fake_upnp_renderer.h"

namespace {

using namespace std::chrono_literals;

// Blocks until pred holds or bound runs out and returns pred's last value, so false means a
// time-out. pred runs with m held: it may read whatever m guards, but must not lock m again, since
// std::mutex is not recursive.
template <typename Pred>
bool waitFor(std::mutex& m, std::condition_variable& cv, Pred pred, std::chrono::milliseconds bound = 5000ms) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, bound, pred);
}

// Scanner callbacks append under m and then notify, so a test can sleep in waitFor until a list
// fills. Nothing is merged here: a device reported twice gives two entries, which is how a test
// sees a duplicate report.
struct Listener : CastDeviceScannerListener {
    std::mutex m;
    std::condition_variable cv;
    std::vector<CastDeviceRef> online, offline;
    void deviceDidComeOnline(const CastDeviceRef& d) override {
        std::lock_guard<std::mutex> l(m);
        online.push_back(d);
        cv.notify_all();
    }
    void deviceDidGoOffline(const CastDeviceRef& d) override {
        std::lock_guard<std::mutex> l(m);
        offline.push_back(d);
        cv.notify_all();
    }
};

// Records what the kit reports: session events, messages, status updates, commands.
struct Recorder : CastApplicationSessionDelegate, CastMediaChannelDelegate, CastCommandDelegate {
    std::mutex m;
    std::condition_variable cv;
    // Guarded by m and never reset during a test, so a second start of the same session shows as
    // started == 2.
    int started = 0, failed = 0, ended = 0, statusUpdates = 0, completed = 0, cancelled = 0;
    NSError failError, endError;
    // The whole history, in order of arrival. A message found here was seen at some time, not
    // necessarily last, and one not found has not come at all so far.
    std::vector<NSValueBox> messages;
    std::vector<std::pair<long, long>> commandErrors;  // cmd id, code
    std::string lastErrorDomain;

    // Runs f under m and wakes the waiters. f must stay short and must not call bump again, which
    // would lock m twice on one thread.
    void bump(const std::function<void()>& f) {
        std::lock_guard<std::mutex> l(m);
        f();
        cv.notify_all();
    }
    void applicationSessionDidStart(CastApplicationSession&) override { bump([&] { ++started; }); }
    void applicationSessionDidFailToStartWithError(CastApplicationSession&, const NSError& e) override {
        bump([&] { ++failed; failError = e; });
    }
    void applicationSessionDidEndWithError(CastApplicationSession&, const NSError& e) override {
        bump([&] { ++ended; endError = e; });
    }
    void mediaChannelDidUpdateStatus(CastMediaChannel&) override { bump([&] { ++statusUpdates; }); }
    // A failed command counts as completed too; only commandErrors tells the two apart, so a test
    // that needs success checks both.
    void commandDidComplete(CastCommand& c) override {
        bump([&] {
            ++completed;
            if (c.hasError()) {
                commandErrors.push_back({c.cmdId(), c.errorCode()});
                lastErrorDomain = c.errorDomain();
            }
        });
    }
    void commandWasCancelled(CastCommand&) override { bump([&] { ++cancelled; }); }
    // Takes no lock itself: the caller holds m, either inside a waitFor predicate or through its
    // own lock_guard.
    bool hasMessage(const std::string& type, int state) {
        for (const auto& msg : messages) {
            if (msg["type"].stringValue() != type) continue;
            // PHOTO_STATUS carries its state at the top level, other messages carry it nested
            // under "status".
            int s = type == "PHOTO_STATUS" ? msg["state"].intValue() : msg["status"]["state"].intValue();
            if (s == state) return true;
        }
        return false;
    }
};

// The app's channel: sees every message first, then lets the kit handle it.
struct RecordingChannel : CastMediaChannel {
    std::shared_ptr<Recorder> rec;
    void didReceiveMessage(const NSValueBox& message) override {
        // The message is stored before the kit acts on it, and bump has released m by the time
        // handleMessage runs. A delegate call made from there into the same recorder can therefore
        // take m without a deadlock.
        rec->bump([&] { rec->messages.push_back(message); });
        handleMessage(message);
    }
};

class CastKitTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(renderer.Start());
        CastSettings s;
        // The search goes to the fake's own address, so a scan does not depend on what else is on
        // the network.
        s.searchAddress = renderer.SearchAddress();
        // Short enough to fit many rounds into waitFor's default 5000 ms: 50 searches of 100 ms,
        // or 250 polls of 20 ms.
        s.searchRound = 100ms;
        s.offlineAfterRounds = 2;
        s.pollInterval = 20ms;
        s.requestTimeout = 3000ms;
        CastKit_SetSettings(s);
    }
    // The settings are set through a free function, not per context, so the defaults are put back
    // for whichever test runs next.
    void TearDown() override { CastKit_SetSettings(CastSettings{}); }

    // Returns null when nothing came online in time. The check is an EXPECT because gtest's ASSERT
    // needs a void function; connect() asserts the result instead.
    CastDeviceRef scanOne() {
        auto scanner = std::make_shared<CastDeviceScanner>(context);
        auto listener = std::make_shared<Listener>();
        scanner->addListener(listener);
        scanner->startScanning();
        EXPECT_TRUE(waitFor(listener->m, listener->cv, [&] { return !listener->online.empty(); }));
        // Stopped before m is taken, so that a callback still waiting for m is not held up by this
        // thread while the scanner stops.
        scanner->stopScanning();
        std::lock_guard<std::mutex> l(listener->m);
        return listener->online.empty() ? nullptr : listener->online[0];
    }

    // A started session with the recording channel attached.
    void connect() {
        device = scanOne();
        ASSERT_NE(device, nullptr);
        session = std::make_shared<CastApplicationSession>(context, device);
        // Set before the start, so the report of the start cannot be missed. The channel below
        // gets the same recorder, which puts session and channel events under one mutex and lets
        // one waitFor combine them.
        session->setDelegate(rec);
        ASSERT_TRUE(session->startSessionWithApplication_argument("app-id", "http://page/", "text/plain"));
        ASSERT_TRUE(waitFor(rec->m, rec->cv, [&] { return rec->started == 1; }));
        channel = std::make_shared<RecordingChannel>();
        channel->rec = rec;
        channel->setDelegate(rec);
        // Attached only once the session has reported its start; a session that is not started
        // refuses a channel, as UnreachableDeviceFailsToStart checks.
        ASSERT_TRUE(session->channel()->attachMediaChannel(channel));
    }

    // Declared first and so destroyed last: the fixture lets go of the channel and the session
    // while the renderer still exists.
    fake::FakeUPnPRenderer renderer{"Living Room"};
    std::shared_ptr<CastContext> context = std::make_shared<CastContext>("com.example.test");
    std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
    CastDeviceRef device;
    std::shared_ptr<CastApplicationSession> session;
    std::shared_ptr<RecordingChannel> channel;
};

TEST_F(CastKitTest, ScanFindsTheRendererAndLosesItWhenItFallsSilent) {
    auto scanner = std::make_shared<CastDeviceScanner>(context);
    auto listener = std::make_shared<Listener>();
    scanner->addListener(listener);
    // Added a second time on purpose. The single online entry checked below shows that a listener
    // registered twice is still told once.
    scanner->addListener(listener);
    scanner->startScanning();
    ASSERT_TRUE(waitFor(listener->m, listener->cv, [&] { return !listener->online.empty(); }));
    {
        std::lock_guard<std::mutex> l(listener->m);
        ASSERT_EQ(listener->online.size(), 1u);
        EXPECT_EQ(listener->online[0]->friendlyName(), "Living Room");
        EXPECT_EQ(listener->online[0]->ipAddress(), "127.0.0.1");
        EXPECT_EQ(listener->online[0]->deviceID(), "uuid:fake-renderer-1");
        EXPECT_EQ(listener->online[0]->avTransportURL(), "http://127.0.0.1:" +
                  renderer.DescriptionUrl().substr(17, renderer.DescriptionUrl().find('/', 17) - 17) + "/upnp/control/AVTransport1");
    }
    renderer.SetSilent(true);
    ASSERT_TRUE(waitFor(listener->m, listener->cv, [&] { return !listener->offline.empty(); }));
    // Read right after the offline report, so the device must have left the list by the time the
    // listener hears of it.
    EXPECT_TRUE(scanner->devices().empty());
    scanner->stopScanning();
    std::lock_guard<std::mutex> l(listener->m);
    // Still one: a renderer that goes on answering round after round is announced only the first
    // time.
    EXPECT_EQ(listener->online.size(), 1u);
}

// A photo is followed by Play although autoplay is false; the video test below passes the same
// flag and gets no Play from its load.
TEST_F(CastKitTest, TitledPhotoLoadSendsImageItemThenPlayAndReportsPhotoStatus) {
    connect();
    CastContentMetadata meta;
    // The ampersand checks the escaping: it must reach the metadata as "&amp;".
    meta.title = "Beach & Sun";
    meta.contentInfo = NSDictionary{{"device_uuid", "u"}, {"content_type", "photo"}, {"orientation", 1}};
    auto cmd = channel->loadMedia_contentMetadata_autoplay("http://127.0.0.1:1/p.jpg", meta, false);
    ASSERT_NE(cmd, nullptr);
    cmd->setDelegate(rec);
    // The command's completion and the photo's status are separate reports, so the wait asks for
    // both and depends on neither coming first.
    ASSERT_TRUE(waitFor(rec->m, rec->cv, [&] { return rec->completed == 1 && rec->hasMessage("PHOTO_STATUS", 1); }));
    auto commands = renderer.Commands();
    ASSERT_GE(commands.size(), 2u);
    EXPECT_EQ(commands[0].action, "SetAVTransportURI");
    EXPECT_EQ(commands[0].args["CurrentURI"], "http://127.0.0.1:1/p.jpg");
    const std::string& didl = commands[0].args["CurrentURIMetaData"];
    EXPECT_NE(didl.find("<upnp:class>object.item.imageItem.photo</upnp:class>"), std::string::npos) << didl;
    EXPECT_NE(didl.find("<dc:title>Beach &amp; Sun</dc:title>"), std::string::npos) << didl;
    EXPECT_NE(didl.find("http-get:*:image/jpeg:*"), std::string::npos);
    EXPECT_EQ(commands[1].action, "Play");
    // Polls become the receiver's status messages.
    ASSERT_TRUE(waitFor(rec->m, rec->cv, [&] { return rec->hasMessage("STATUS", kCastPlayerStatePlaying); }));
    EXPECT_EQ(channel->playerState(), kCastPlayerStatePlaying);
    EXPECT_EQ(channel->streamDuration(), 10);
    // Taken only after the last waitFor, which locks the same mutex itself.
    std::lock_guard<std::mutex> l(rec->m);
    EXPECT_TRUE(rec->commandErrors.empty());
    EXPECT_GT(rec->statusUpdates, 0);
}

// A renderer answers SetAVTransportURI and loads the photo after: a photo slower to come
// than the kit's request time-out still loads, the polls show the renderer busy with it
// (no photo status yet) until it has it, and then playing.
TEST_F(CastKitTest, APhotoSlowerToFetchThanTheRequestTimeOutStillLoads) {
    // Shared between the host's handler and the test. Declared before the host, so they outlive it
    // when the locals are destroyed in reverse order.
    std::mutex m;
    std::condition_variable cv;
    bool asked = false, letGo = false;
    // 4 + 3000 + 2 = 3006 bytes, compared whole at the end, so a cut or altered body would show.
    const std::string jpeg = std::string("\xFF\xD8\xFF\xE0", 4) + std::string(3000, 'p') + "\xFF\xD9";
    fake::HttpsServer host(fake::HttpsServer::Options{false, {}});
    host.SetHandler([&](const fake::HttpRequest&) {
        std::unique_lock<std::mutex> l(m);
        asked = true;
        cv.notify_all();
        // Waiting releases m, so the test can read asked and set letGo meanwhile. The 60 s are an
        // upper limit for a handler nobody releases. letGo stays true, so a later request would be
        // answered at once.
        cv.wait_for(l, 60s, [&] { return letGo; });
        return fake::HttpReply::Text(200, jpeg, "image/jpeg");
    });
    ASSERT_TRUE(host.Start());
    // The photo's answer goes on every way out, so that the host's stop never waits on it.
    struct LetGo {
        std::mutex& m;
        std::condition_variable& cv;
        bool& letGo;
        // Runs twice when the test passes, once by the explicit call and once from the destructor;
        // the second run changes nothing. As release is declared after host, its destructor runs
        // before the host's.
        void now() {
            std::lock_guard<std::mutex> l(m);
            letGo = true;
            cv.notify_all();
        }
        ~LetGo() { now(); }
    } release{m, cv, letGo};
    // Only this test makes the fake fetch what it is told to play. The others load URLs on port 1
    // and need no server behind them.
    renderer.SetFetch(true);
    connect();

    const std::string url = host.Url("/photo/slow.jpg");
    CastContentMetadata meta;
    meta.contentInfo = NSDictionary{{"content_type", "photo"}};
    auto cmd = channel->loadMedia_contentMetadata_autoplay(url, meta, false);
    ASSERT_NE(cmd, nullptr);
    cmd->setDelegate(rec);
    // The load is done, without an error, while the renderer still waits for the photo.
    ASSERT_TRUE(waitFor(rec->m, rec->cv, [&] { return rec->completed == 1; }, 30000ms));
    // Waits on the test's own mutex and condition, which the host's handler signals, not on the
    // recorder's.
    ASSERT_TRUE(waitFor(m, cv, [&] { return asked; }, 30000ms)) << "the renderer did not fetch the photo";
    {
        std::lock_guard<std::mutex> l(rec->m);
        EXPECT_TRUE(rec->commandErrors.empty()) << "the load failed on a photo the renderer had not fetched yet";
    }
    auto commands = renderer.Commands();
    // Exactly two: a load or Play repeated while the photo is outstanding would show here.
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0].action, "SetAVTransportURI");
    EXPECT_EQ(commands[1].action, "Play");
    // Busy loading: the polls show neither playing nor the photo's status.
    ASSERT_TRUE(waitFor(rec->m, rec->cv, [&] { return rec->hasMessage("STATUS", kCastPlayerStateUnknown); }));
    {
        std::lock_guard<std::mutex> l(rec->m);
        // The recorder keeps every message, so these two checks cover the whole time since the
        // channel was attached, not just the latest poll.
        EXPECT_FALSE(rec->hasMessage("PHOTO_STATUS", 1));
        EXPECT_FALSE(rec->hasMessage("STATUS", kCastPlayerStatePlaying));
    }
    // The request has reached the host, yet the list is empty: a fetch is listed only once it has
    // its answer.
    EXPECT_TRUE(renderer.Fetches().empty());

    release.now();
    ASSERT_TRUE(renderer.WaitForFetches(1, 30000ms));
    const std::vector<fake::UPnPFetch> fetched = renderer.Fetches();
    ASSERT_EQ(fetched.size(), 1u);
    EXPECT_EQ(fetched[0].uri, url);
    EXPECT_EQ(fetched[0].status, 200);
    EXPECT_EQ(fetched[0].body, jpeg);
    ASSERT_TRUE(waitFor(rec->m, rec->cv, [&] {
        return rec->hasMessage("PHOTO_STATUS", 1) && rec->hasMessage("STATUS", kCastPlayerStatePlaying);
    }));
}

TEST_F(CastKitTest, RefusedPhotoGivesPhotoFailedStatusAndTheCommandError) {
    connect();
    // Armed before the load, so the load's first action is the one refused with 714.
    renderer.FailNext("SetAVTransportURI", 714);
    CastContentMetadata meta;
    meta.contentInfo = NSDictionary{{"content_type", "photo"}};
    auto cmd = channel->loadMedia_contentMetadata_autoplay("http://127.0.0.1:1/p.heic", meta, false);
    ASSERT_NE(cmd, nullptr);
    cmd->setDelegate(rec);
    // Waits for the completion alone, so the next check also fixes an order: the failed photo
    // status, state 0, has to reach the channel before the command completes.
    ASSERT_TRUE(waitFor(rec->m, rec->cv, [&] { return rec->completed == 1; }));
    std::lock_guard<std::mutex> l(rec->m);
    EXPECT_TRUE(rec->hasMessage("PHOTO_STATUS", 0));
    EXPECT_FALSE(rec->hasMessage("PHOTO_STATUS", 1));
    ASSERT_EQ(rec->commandErrors.size(), 1u);
    // The renderer's own code comes through unchanged, under the UPnP domain and not the kit's.
    EXPECT_EQ(rec->commandErrors[0].second, 714);
    EXPECT_EQ(rec->lastErrorDomain, CastUPnPErrorDomain);
    for (const auto& c : renderer.Commands()) EXPECT_NE(c.action, "Play");
}

// The calls follow each other without waiting for replies, and the renderer must see them in call
// order. Seven actions come from six calls: load, volume, mute, Seek and Play for playFrom,
// volume, Stop.
TEST_F(CastKitTest, VideoWaitsForPlayAndVolumeSeekAndMuteMapToActions) {
    connect();
    CastContentMetadata meta;
    meta.contentInfo = NSDictionary{{"content_type", "video"}};
    ASSERT_NE(channel->loadMedia_contentMetadata_autoplay("http://127.0.0.1:1/v.mp4", meta, false), nullptr);
    ASSERT_NE(channel->setStreamVolume(0.5), nullptr);
    ASSERT_NE(channel->setStreamMuted(true), nullptr);
    ASSERT_NE(channel->playFrom(75), nullptr);
    // Out of range and held to full volume: 0.5 is sent as 50, 7.0 as 100.
    ASSERT_NE(channel->setStreamVolume(7.0), nullptr);
    ASSERT_TRUE(channel->stopStream());
    ASSERT_TRUE(renderer.WaitForCommands(7, 5000ms));
    auto c = renderer.Commands();
    // An exact count, because a Play sent by the load itself would make eight.
    ASSERT_EQ(c.size(), 7u);
    EXPECT_EQ(c[0].action, "SetAVTransportURI");
    EXPECT_NE(c[0].args["CurrentURIMetaData"].find("object.item.videoItem"), std::string::npos);
    EXPECT_NE(c[0].args["CurrentURIMetaData"].find("video/mp4"), std::string::npos);
    EXPECT_EQ(c[1].action, "SetVolume");
    EXPECT_EQ(c[1].service, "RenderingControl");
    EXPECT_EQ(c[1].args["DesiredVolume"], "50");
    EXPECT_EQ(c[1].args["Channel"], "Master");
    EXPECT_EQ(c[2].action, "SetMute");
    EXPECT_EQ(c[2].args["DesiredMute"], "1");
    EXPECT_EQ(c[3].action, "Seek");
    EXPECT_EQ(c[3].args["Unit"], "REL_TIME");
    // 75 s is one minute and 15 s. The Seek goes out before the Play, so playback begins at the
    // target.
    EXPECT_EQ(c[3].args["Target"], "0:01:15");
    EXPECT_EQ(c[4].action, "Play");
    EXPECT_EQ(c[5].args["DesiredVolume"], "100");
    EXPECT_EQ(c[6].action, "Stop");
}

TEST_F(CastKitTest, EndingTheSessionCancelsAndDetaches) {
    connect();
    EXPECT_EQ(session->sessionState(), kCastSessionStateStarted);
    ASSERT_TRUE(session->endSession());
    ASSERT_TRUE(waitFor(rec->m, rec->cv, [&] { return rec->ended == 1; }));
    EXPECT_EQ(session->sessionState(), kCastSessionStateIdle);
    // With the session over, the channel has nowhere to send: calls that return a command give
    // null, those that return a bool give false, and a second end is refused.
    EXPECT_EQ(channel->resumeStream(), nullptr);
    EXPECT_FALSE(channel->stopStream());
    EXPECT_FALSE(session->endSession());
    // A session that had started may resume.
    ASSERT_TRUE(session->resumeSession());
    ASSERT_TRUE(waitFor(rec->m, rec->cv, [&] { return rec->started == 2; }));
}

// A renderer switched off or gone from the network ends its session as a lost connection
// does, with the network error.
TEST_F(CastKitTest, ARendererThatStopsAnsweringEndsTheSessionWithANetworkError) {
    connect();
    // Two updates prove that polling works, so the end seen later comes from the renderer's stop
    // and not from a session that was never served.
    ASSERT_TRUE(waitFor(rec->m, rec->cv, [&] { return rec->statusUpdates >= 2; })) << "the polls were not answered";
    EXPECT_EQ(session->sessionState(), kCastSessionStateStarted);

    renderer.Stop();
    // Leaves room for six request time-outs of 3000 ms, should the loss take several unanswered
    // polls to notice.
    ASSERT_TRUE(waitFor(rec->m, rec->cv, [&] { return rec->ended == 1; }, 20000ms)) << "the session outlived its renderer";
    {
        std::lock_guard<std::mutex> l(rec->m);
        EXPECT_EQ(rec->endError.domain, CastKitErrorDomain);
        EXPECT_EQ(rec->endError.code, kCastErrorNetwork);
    }
    EXPECT_EQ(session->sessionState(), kCastSessionStateIdle);
    EXPECT_EQ(channel->resumeStream(), nullptr) << "the channel is detached";
}

TEST_F(CastKitTest, UnreachableDeviceFailsToStart) {
    auto gone = std::make_shared<const CastDevice>("uuid:gone", "Gone", "127.0.0.1", "http://127.0.0.1:1/d.xml",
                                                   "http://127.0.0.1:1/avt", "");
    auto s = std::make_shared<CastApplicationSession>(context, gone);
    s->setDelegate(rec);
    // Resuming needs an earlier start, which this session never had.
    EXPECT_FALSE(s->resumeSession());
    // True only means that the attempt began; the unreachable device is reported later through the
    // delegate.
    ASSERT_TRUE(s->startSessionWithApplication_argument("app", "", "text/plain"));
    ASSERT_TRUE(waitFor(rec->m, rec->cv, [&] { return rec->failed == 1; }));
    EXPECT_EQ(rec->failError.code, kCastErrorNetwork);
    EXPECT_EQ(s->sessionState(), kCastSessionStateIdle);
    auto unattached = std::make_shared<CastMediaChannel>();
    EXPECT_EQ(unattached->setStreamVolume(0.5), nullptr);
    // Refused because the start failed and the session is idle again.
    EXPECT_FALSE(s->channel()->attachMediaChannel(unattached));
}

}  // namespace
