// The movie player on a 2 s clip made here with GStreamer's tools, and on a damaged file.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/NSNotificationCenter.h"
#include "assets/ALAssetsLibrary.h"
#include "media/MPMoviePlayerController.h"
#include "uikit/qt_bridge.h"
#include "test_support.h"

namespace {

using zqe_test::TempDir;

struct QtEnvironment : ::testing::Environment {
    void SetUp() override {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        setenv("QT_MEDIA_BACKEND", "gstreamer", 1);
        static int argc = 1;
        static char name[] = "platform_media_tests";
        static char* argv[] = {name, nullptr};
        app = std::make_unique<QGuiApplication>(argc, argv);
    }
    void TearDown() override { app.reset(); }
    std::unique_ptr<QGuiApplication> app;
};
const auto* const kQt = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

// Runs Qt's events until `done` holds, for at most `ms` of real time (generous:
// GStreamer's first start of a pipeline is slow on a loaded machine).
template <typename Pred>
bool waitUntil(Pred done, int ms = 30000) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

struct Events {
    std::vector<int> loadStates;
    std::vector<int> finishReasons;
    int playbackChanges = 0;
};

class MoviePlayerTest : public ::testing::Test {
protected:
    void observe(const std::shared_ptr<MPMoviePlayerController>& p) {
        auto& c = NSNotificationCenter::defaultCenter();
        c.addObserver_selector_name_object(this, [this, p](const NSNotification&) { events.loadStates.push_back(p->loadState()); },
                                           MPMoviePlayerLoadStateDidChangeNotification, p.get());
        c.addObserver_selector_name_object(this, [this](const NSNotification& n) {
            events.finishReasons.push_back(n.userInfo()[MPMoviePlayerPlaybackDidFinishReasonUserInfoKey].intValue());
        }, MPMoviePlayerPlaybackDidFinishNotification, p.get());
        c.addObserver_selector_name_object(this, [this](const NSNotification&) { ++events.playbackChanges; },
                                           MPMoviePlayerPlaybackStateDidChangeNotification, p.get());
    }
    void TearDown() override { NSNotificationCenter::defaultCenter().removeObserver(this); }

    // A 2 s clip (50 frames), in AVI or, with "qtmux", in a QuickTime file.
    std::string makeClip(const std::string& muxer = "avimux", const std::string& name = "clip.avi") {
        std::string path = dir / name;
        std::string command = "timeout 60 gst-launch-1.0 -q videotestsrc num-buffers=50 ! "
                              "video/x-raw,width=160,height=120,framerate=25/1 ! jpegenc ! " + muxer +
                              " ! filesink location='" + path + "' >/dev/null 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0);
        return path;
    }
    TempDir dir{"media"};
    Events events;
};

TEST_F(MoviePlayerTest, GeneratedClipPlaysToTheEnd) {
    auto player = MPMoviePlayerController::initWithContentURL(makeClip());
    observe(player);
    player->setControlStyle(MPMovieControlStyleNone);
    player->setScalingMode(MPMovieScalingModeAspectFit);
    int repaints = 0;
    player->setFrameHandler([&] { ++repaints; });
    player->prepareToPlay();
    ASSERT_TRUE(waitUntil([&] { return player->loadState() & MPMovieLoadStatePlayable; }));
    EXPECT_NEAR(player->duration(), 2.0, 0.1);
    player->play();
    ASSERT_TRUE(waitUntil([&] { return player->currentPlaybackTime() > 0.3; }));
    double t1 = player->currentPlaybackTime();
    EXPECT_EQ(player->playbackState(), MPMoviePlaybackStatePlaying);
    ASSERT_TRUE(waitUntil([&] { return player->currentPlaybackTime() > t1 + 0.2 || !events.finishReasons.empty(); }));
    ASSERT_TRUE(waitUntil([&] { return !events.finishReasons.empty(); }));
    EXPECT_EQ(events.finishReasons, std::vector<int>{MPMovieFinishReasonPlaybackEnded});
    // A stop after the end puts the playhead back at the start, as a stop while playing
    // does (the page reads it for its last position notice).
    player->stop();
    EXPECT_EQ(player->currentPlaybackTime(), 0.0);

    // Load states in order: playable first, play-through later.
    ASSERT_FALSE(events.loadStates.empty());
    EXPECT_EQ(events.loadStates.front(), MPMovieLoadStatePlayable);
    auto through = std::find(events.loadStates.begin(), events.loadStates.end(),
                             MPMovieLoadStatePlayable | MPMovieLoadStatePlaythroughOK);
    EXPECT_NE(through, events.loadStates.end());
    EXPECT_GT(events.playbackChanges, 0);

    // Frames reached the view's side.
    EXPECT_GT(player->framesDelivered(), 10u);
    EXPECT_GT(repaints, 10);
    CGImageRef frame = player->currentFrame();
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->width(), 160);
    EXPECT_EQ(frame->height(), 120);
    // The player's view shows it, fitted: a 320x120 view paints the 160x120 frame in its
    // middle, black beside it.
    auto view = player->view();
    view->setFrame(CGRectMake(0, 0, 320, 120));
    QImage shown = UIKitQt_RenderView(*view, 1);
    ASSERT_EQ(shown.width(), 320);
    EXPECT_EQ(QColor(shown.pixel(10, 60)), QColor(Qt::black));
    int colourful = 0;
    for (int x = 90; x < 230; x += 10)
        if (QColor(shown.pixel(x, 30)) != QColor(Qt::black)) ++colourful;
    EXPECT_GT(colourful, 7);
}

TEST_F(MoviePlayerTest, APosterFrameComesFromTheFirstFrameAndNotFromADamagedFile) {
    CGImageRef poster = MPMoviePlayer_PosterFrame(makeClip(), 100);
    ASSERT_NE(poster, nullptr);
    EXPECT_EQ(poster->width(), 100);
    EXPECT_EQ(poster->height(), 75);
    std::string broken = dir / "broken.mp4";
    std::ofstream(broken, std::ios::binary) << std::string(3000, '\x42');
    EXPECT_EQ(MPMoviePlayer_PosterFrame(broken, 100, 5), nullptr);
}

TEST_F(MoviePlayerTest, ALibraryVideoGetsItsPosterAsThumbnailKeptBesideTheIndex) {
    std::string root = dir / "Pictures";
    std::filesystem::create_directories(root);
    std::filesystem::copy_file(makeClip(), root + "/clip.avi");
    ALAssetsLibrarySettings settings;
    settings.libraryRoot = root;
    settings.indexPath = dir / "index/assets.sqlite";
    ALAssetsLibrary_SetSettings(settings);
    ALAssetRecord record;
    record.uuid = "U1";
    record.path = root + "/clip.avi";
    record.video = true;
    record.size = std::filesystem::file_size(record.path);
    record.date = 1420070400;
    ALAsset asset(record);
    CGImageRef square = asset.thumbnail();
    ASSERT_NE(square, nullptr);
    EXPECT_EQ(square->width(), 150);
    CGImageRef fitted = asset.aspectRatioThumbnail();
    ASSERT_NE(fitted, nullptr);
    EXPECT_EQ(fitted->width(), 160);  // the clip is smaller than 256: kept
    EXPECT_EQ(fitted->height(), 120);
    // Decoded once: the poster is kept, and a second asking reads it back.
    size_t kept = 0;
    for (auto& e : std::filesystem::directory_iterator(dir / "index/posters")) kept += e.path().extension() == ".jpg";
    EXPECT_EQ(kept, 1u);
    std::filesystem::remove(record.path);
    EXPECT_NE(asset.thumbnail(), nullptr);
    ALAssetsLibrary_SetSettings({});
}

// Damaged files, as the viewer's page plays them (prepared, then played once playable):
// each ends once with the error reason and shows no frame. The known containers with
// damaged content used to load with nothing to play, report "playable" and then nothing
// at all.
TEST_F(MoviePlayerTest, DamagedFilesFinishOnceWithTheErrorReason) {
    const std::string avi = zqe_test::ReadFile(makeClip());
    const std::string mov = zqe_test::ReadFile(makeClip("qtmux", "clip.mov"));
    const size_t movi = avi.find("movi"), mdat = mov.find("mdat"), moov = mov.find("moov");
    ASSERT_NE(movi, std::string::npos);
    ASSERT_TRUE(mdat != std::string::npos && moov != std::string::npos && mdat < moov);
    std::string garbledMov = mov;  // the frames' bytes overwritten, the index kept
    std::fill(garbledMov.begin() + mdat + 4, garbledMov.begin() + moov - 4, '\x55');
    const struct {
        const char* what;
        const char* name;
        std::string bytes;
    } cases[] = {
        {"no container at all", "text.avi", "not a video at all" + std::string(5000, '\x55')},
        {"a QuickTime type box and nothing after it", "broken.mov",
         std::string("\0\0\0\x14" "ftypqt  ", 12) + std::string(5000, '\x55')},
        {"an AVI header without its frames", "header.avi", avi.substr(0, movi + 12)},
        {"a QuickTime file whose frames are garbage", "garbled.mov", garbledMov},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        events = {};
        const std::string path = dir / c.name;
        ASSERT_TRUE(zqe_test::WriteFile(path, c.bytes));
        auto player = MPMoviePlayerController::initWithContentURL(path);
        observe(player);
        auto& centre = NSNotificationCenter::defaultCenter();
        centre.addObserver_selector_name_object(this, [p = player.get()](const NSNotification&) {
            if ((p->loadState() & MPMovieLoadStatePlayable) && p->playbackState() != MPMoviePlaybackStatePlaying) p->play();
        }, MPMoviePlayerLoadStateDidChangeNotification, player.get());
        player->prepareToPlay();
        EXPECT_TRUE(waitUntil([&] { return !events.finishReasons.empty(); }));
        QCoreApplication::processEvents(QEventLoop::AllEvents, 200);
        EXPECT_EQ(events.finishReasons, std::vector<int>{MPMovieFinishReasonPlaybackError});
        EXPECT_EQ(player->framesDelivered(), 0u);
        centre.removeObserver(this);
    }
}

// The load limit, set for a test and set back after it.
struct StallLimit {
    explicit StallLimit(double seconds) { MPMoviePlayer_SetLoadTimeLimit(seconds); }
    ~StallLimit() { MPMoviePlayer_SetLoadTimeLimit(10); }
};

// The backend can go silent on a damaged file (GStreamer's decoder bin now and then drops
// the error its demuxer posts while the bin is still starting it) and report nothing
// more, its streaming threads idle. A pipe that gave the start of a QuickTime file and
// then nothing stands for it: its loading makes no progress, and the limit ends it with
// the error reason.
TEST_F(MoviePlayerTest, ContentStillLoadingAtTheLimitFinishesWithTheErrorReason) {
    const std::string path = dir / "stalled.mov";
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    const int writer = open(path.c_str(), O_RDWR);  // open without waiting for the reader
    ASSERT_GE(writer, 0);
    const std::string head("\0\0\0\x14" "ftypqt  ", 12);
    ASSERT_EQ(write(writer, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    StallLimit limit(1);
    auto player = MPMoviePlayerController::initWithContentURL(path);
    observe(player);
    player->prepareToPlay();
    EXPECT_TRUE(waitUntil([&] { return !events.finishReasons.empty(); }));
    EXPECT_EQ(events.finishReasons, std::vector<int>{MPMovieFinishReasonPlaybackError});
    EXPECT_EQ(player->loadState(), MPMovieLoadStateUnknown);
    // The pipe's end lets the pipeline's reader stop; the late error adds no finish.
    close(writer);
    QCoreApplication::processEvents(QEventLoop::AllEvents, 200);
    EXPECT_EQ(events.finishReasons.size(), 1u);
}

// A valid clip that loads for several times the limit, but steadily (a pipe that gives
// it a hundred bytes at a time, the way a slow disk or a loaded machine would), is not
// ended by it: the limit counts the time without progress, not the time loading takes.
TEST_F(MoviePlayerTest, ContentThatLoadsSlowlyButSteadilyIsNotEndedByTheLimit) {
    const std::string clip = zqe_test::ReadFile(makeClip());
    ASSERT_FALSE(clip.empty());
    const std::string path = dir / "slow.avi";
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    const int writer = open(path.c_str(), O_RDWR);  // open without waiting for the reader
    ASSERT_GE(writer, 0);
    StallLimit limit(1);
    auto player = MPMoviePlayerController::initWithContentURL(path);
    observe(player);
    // The slow source: a piece every 50 ms until the clip is loaded (or a bound passed),
    // then the rest at once. Its pace is the case itself, not a wait of the test's.
    std::atomic<bool> loaded{false};
    QElapsedTimer fed;
    fed.start();
    std::thread source([&] {
        size_t at = 0;
        const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!loaded && at < clip.size() && std::chrono::steady_clock::now() < bound) {
            const size_t n = std::min<size_t>(100, clip.size() - at);
            if (write(writer, clip.data() + at, n) != static_cast<ssize_t>(n)) break;
            at += n;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        for (ssize_t n = 0; at < clip.size(); at += static_cast<size_t>(n))
            if ((n = write(writer, clip.data() + at, clip.size() - at)) <= 0) break;
        close(writer);
    });
    player->prepareToPlay();
    EXPECT_TRUE(waitUntil([&] {
        return (player->loadState() & MPMovieLoadStatePlayable) != 0 || !events.finishReasons.empty();
    }, 60000));
    const qint64 took = fed.elapsed();
    loaded = true;
    source.join();
    EXPECT_TRUE(events.finishReasons.empty()) << "ended after " << took << " ms of steady loading";
    EXPECT_NE(player->loadState() & MPMovieLoadStatePlayable, 0);
    EXPECT_GT(took, 2000) << "the clip loaded before it could show the limit";
    player->stop();
}

TEST_F(MoviePlayerTest, StopFinishesWithUserExitedAndInitialTimeApplies) {
    auto player = MPMoviePlayerController::initWithContentURL(makeClip());
    observe(player);
    player->setInitialPlaybackTime(1.0);
    player->play();
    ASSERT_TRUE(waitUntil([&] { return player->currentPlaybackTime() >= 1.0; }, 5000));
    player->stop();
    EXPECT_EQ(player->currentPlaybackTime(), 0.0);
    ASSERT_TRUE(waitUntil([&] { return !events.finishReasons.empty(); }));
    EXPECT_EQ(events.finishReasons.front(), MPMovieFinishReasonUserExited);
    EXPECT_EQ(player->currentPlaybackTime(), 0.0);
}

// ---- the end of the process ----

// The child below, started by the test after it: it plays the clip, lets the player go
// while it plays, and ends the process at once. A check that it registered before any
// player existed runs after the player's own exit work and fails the child when a
// streaming thread (GStreamer names them "element:pad") is still there.
constexpr char kExitChildVar[] = "ZQE_MOVIE_EXIT_CHILD";

void FailOnStreamingThreads() {
    std::string left;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string name;
        std::getline(std::ifstream(task.path() / "comm"), name);
        if (name.find(':') != std::string::npos) left += " " + name;
    }
    if (left.empty()) return;
    std::fprintf(stderr, "streaming threads left at exit:%s\n", left.c_str());
    zqe_test::EndChildProcess(3);
}

TEST_F(MoviePlayerTest, ExitChildLetsAPlayingPlayerGoAndEnds) {
    if (!std::getenv(kExitChildVar)) GTEST_SKIP() << "run by ExitAfterTheLastPlayerLeavesNoStreamingThread";
    std::atexit(FailOnStreamingThreads);
    auto player = MPMoviePlayerController::initWithContentURL(makeClip());
    player->play();
    ASSERT_TRUE(waitUntil([&] { return player->currentPlaybackTime() > 0.2; }));
    player.reset();
}

TEST(MoviePlayerExit, ExitAfterTheLastPlayerLeavesNoStreamingThread) {
    EXPECT_EQ(zqe_test::RunTestInChild(kExitChildVar, "MoviePlayerTest.ExitChildLetsAPlayingPlayerGoAndEnds"), 0)
        << "3: a streaming thread was left at exit; 1: the child's test failed; 23: the leak check failed; "
           "124: the child did not end";
}

}  // namespace
