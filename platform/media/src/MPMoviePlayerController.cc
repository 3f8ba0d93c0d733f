#include "media/MPMoviePlayerController.h"

#include <QMediaPlayer>
#include <QObject>
#include <QUrl>
#include <QVideoFrame>
#include <QVideoSink>
#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <glib.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "foundation/NSNotificationCenter.h"
#include "imageio/CGImageQt.h"
#include "uikit/CGContext.h"
#include "uikit/UIImage.h"

// ---------------------------------------------------------------------------------------
// Pipelines and the end of the process.
//
// A pipeline's streaming threads come from GLib's thread pools. Destroying the media player
// takes its pipeline to the null state, which ends and joins the streaming tasks, but the
// threads stay in their pool for reuse and end on their own later: half a second for a
// streaming thread, fifteen seconds for an idle one. A process that ends inside that window
// has them ending while its exit handlers run, and a leak check that stops every thread
// then meets one in the middle of its end (the sanitizer's tracer crashed on it). So once
// the last pipeline of ours is gone, the process's exit has GLib end the idle threads at
// once and waits, with a bound, until none is left.

namespace {

std::atomic<int> g_livePipelines{0};
std::atomic<int> g_stallLimitMs{10000};
constexpr auto kPoolThreadsBound = std::chrono::seconds(5);
// How often a loading content's pipeline is looked at for progress.
constexpr int kStallCheckMs = 250;

// Calls `each` with the folder in /proc of every thread of GLib's pools: named
// "pool-<program>" by GLib, or "<element>:<pad>" by GStreamer while (and after) it runs a
// streaming task. The pools' spawner never ends and is left out.
template <typename Each>
void ForEachPoolThread(Each each) {
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (!std::getline(comm, name) || name == "pool-spawner") continue;
        if (name.rfind("pool-", 0) == 0 || name.find(':') != std::string::npos) each(task.path());
    }
}

int PoolThreadCount() {
    int count = 0;
    ForEachPoolThread([&](const std::filesystem::path&) { ++count; });
    return count;
}

// The time the pool threads have run on a processor so far, in nanoseconds (the kernel's
// scheduler statistics): it moves while a pipeline reads, parses or decodes, and stands
// still while every streaming task waits.
uint64_t PoolThreadsRunTime() {
    uint64_t total = 0;
    ForEachPoolThread([&](const std::filesystem::path& task) {
        std::ifstream stat(task / "schedstat");
        uint64_t ran = 0;
        if (stat >> ran) total += ran;
    });
    return total;
}

void EndPoolThreadsAtExit() {
    if (g_livePipelines.load() > 0) return;  // a pipeline left alive keeps its threads busy
    // No thread is kept for later reuse from here on: the idle ones end now, and the
    // streaming threads end as they leave their pool.
    g_thread_pool_set_max_unused_threads(0);
    const auto deadline = std::chrono::steady_clock::now() + kPoolThreadsBound;
    while (PoolThreadCount() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Counts one pipeline for its owner's life; the first arranges the wait at exit.
class PipelineLifetime {
public:
    PipelineLifetime() {
        static std::once_flag once;
        std::call_once(once, [] { std::atexit(EndPoolThreadsAtExit); });
        ++g_livePipelines;
    }
    ~PipelineLifetime() { --g_livePipelines; }
    PipelineLifetime(const PipelineLifetime&) = delete;
    PipelineLifetime& operator=(const PipelineLifetime&) = delete;
};

}  // namespace

// The player's view: the latest frame by the player's scaling mode, black around it.
class MoviePlayerView : public UIView {
public:
    explicit MoviePlayerView(MPMoviePlayerController* player) : player_(player) {
        setBackgroundColor(UIColor::blackColor());
        setClipsToBounds(true);
    }
    void detach() { player_ = nullptr; }
    void drawRect(CGRect) override {
        auto c = UIGraphicsGetCurrentContext();
        if (!c || !player_) return;
        CGImageRef frame = player_->currentFrame();
        if (!frame || frame->width() <= 0 || frame->height() <= 0) return;
        CGRect b = bounds();
        CGFloat sx = b.size.width / frame->width(), sy = b.size.height / frame->height();
        CGSize size;
        switch (player_->scalingMode()) {
            case MPMovieScalingModeNone:
                size = CGSizeMake(frame->width(), frame->height());
                break;
            case MPMovieScalingModeAspectFill:
                size = CGSizeMake(frame->width() * std::max(sx, sy), frame->height() * std::max(sx, sy));
                break;
            case MPMovieScalingModeFill:
                size = b.size;
                break;
            default:
                size = CGSizeMake(frame->width() * std::min(sx, sy), frame->height() * std::min(sx, sy));
        }
        CGRect target = CGRectMake(b.origin.x + (b.size.width - size.width) / 2,
                                   b.origin.y + (b.size.height - size.height) / 2, size.width, size.height);
        UIImage::imageWithCGImage(frame)->drawInRect(target);
    }

private:
    MPMoviePlayerController* player_;
};

struct MPMoviePlayerController::Impl {
    MPMoviePlayerController* owner = nullptr;
    std::string path;
    double initialTime = 0;
    bool initialApplied = false;
    bool finished = false;  // a finish was posted for this content
    bool awaitingStreams = false;  // loaded without a stream: the check is queued
    unsigned content = 0;          // counts the contents set, for the queued check
    // The loading content's last progress: when its pool threads' run time last moved.
    std::chrono::steady_clock::time_point lastProgress;
    uint64_t lastRunTime = 0;
    MPMovieControlStyle controlStyle = MPMovieControlStyleEmbedded;
    MPMovieScalingMode scalingMode = MPMovieScalingModeAspectFit;
    bool fullscreen = false;
    int loadState = MPMovieLoadStateUnknown;
    MPMoviePlaybackState playbackState = MPMoviePlaybackStateStopped;
    bool sourceSet = false;
    // Declared in this order so that the player (its pipeline) ends first, then its sink,
    // and the pipeline is counted until both are gone.
    PipelineLifetime pipeline;
    QObject context;  // owns the signal connections, on the main thread
    QVideoSink sink;
    QMediaPlayer player;
    QVideoFrame lastFrame;
    size_t frames = 0;
    std::function<void()> frameHandler;
    std::shared_ptr<class MoviePlayerView> view;

    void post(const char* name, NSDictionary info = {}) {
        NSNotificationCenter::defaultCenter().postNotificationName_object_userInfo(name, owner->shared_from_this(),
                                                                                   std::move(info));
    }
    void setLoadState(int state) {
        if (state == loadState) return;
        loadState = state;
        post(MPMoviePlayerLoadStateDidChangeNotification);
    }
    void finish(MPMovieFinishReason reason) {
        if (finished) return;
        finished = true;
        post(MPMoviePlayerPlaybackDidFinishNotification,
             NSDictionary{{MPMoviePlayerPlaybackDidFinishReasonUserInfoKey, static_cast<int>(reason)}});
    }
    void ensureSource() {
        if (sourceSet) return;
        sourceSet = true;
        QUrl url = path.rfind("file://", 0) == 0 ? QUrl(QString::fromStdString(path))
                                                 : QUrl::fromLocalFile(QString::fromStdString(path));
        player.setSource(url);
        lastProgress = std::chrono::steady_clock::now();
        lastRunTime = PoolThreadsRunTime();
        scheduleStallCheck(content);
    }
    // The backend can stay loading for ever with nothing more to report: GStreamer's
    // decoder bin keeps back the errors of an element it is starting (so that it can try
    // another one should the start fail) and throws them away once the start succeeded. A
    // demuxer that starts reading at once (QuickTime's, in pull mode) and finds the file
    // damaged before its start has returned posts its error into that window: the error
    // is dropped, the demuxer's task stops, and the pipeline waits for ever (its
    // streaming threads run no more). Loading that has made no progress (no streaming
    // thread ran, see PoolThreadsRunTime) for the stall limit is a playback error; a file
    // that is merely slow (a loaded machine, a slow disk or pipe) keeps its threads
    // running and loads. Other work in GLib's pools meanwhile (another pipeline of the
    // process, GIO's workers) counts as progress too, which can only end a stall later. The pipeline is left as it is; the
    // player's end or the next content ends it.
    void scheduleStallCheck(unsigned forContent) {
        QTimer::singleShot(std::min(kStallCheckMs, g_stallLimitMs.load()), &context,
                           [this, forContent] { checkLoading(forContent); });
    }
    void checkLoading(unsigned forContent) {
        if (forContent != content || finished || player.mediaStatus() != QMediaPlayer::LoadingMedia) return;
        const auto now = std::chrono::steady_clock::now();
        const uint64_t ran = PoolThreadsRunTime();
        if (ran != lastRunTime) {
            lastRunTime = ran;
            lastProgress = now;
        } else if (now - lastProgress >= std::chrono::milliseconds(g_stallLimitMs.load())) {
            setLoadState(MPMovieLoadStateUnknown);
            finish(MPMovieFinishReasonPlaybackError);
            return;
        }
        scheduleStallCheck(forContent);
    }

    bool hasStream() const { return player.hasVideo() || player.hasAudio(); }
    void loaded() {
        if (!initialApplied && initialTime > 0) player.setPosition(static_cast<qint64>(initialTime * 1000));
        initialApplied = true;
        setLoadState(MPMovieLoadStatePlayable);
    }
    // A damaged file of a known container (a header without its streams, media data that
    // is no video) can load with nothing to play: the backend then reports it loaded, and
    // later buffered and playing, with no frame, no end and no error. That is a playback
    // error. The streams are known by the time the file is loaded; the check waits for the
    // events already queued, so a late report of a stream still counts.
    void checkStreams(unsigned forContent) {
        if (!awaitingStreams || forContent != content) return;
        awaitingStreams = false;
        if (hasStream())
            loaded();
        else
            finish(MPMovieFinishReasonPlaybackError);
    }

    void onStatus(QMediaPlayer::MediaStatus status) {
        if (awaitingStreams && status != QMediaPlayer::InvalidMedia) return;
        switch (status) {
            case QMediaPlayer::LoadedMedia:
                if (hasStream()) {
                    loaded();
                } else {
                    awaitingStreams = true;
                    QTimer::singleShot(0, &context, [this, forContent = content] { checkStreams(forContent); });
                }
                break;
            case QMediaPlayer::BufferingMedia:
                setLoadState(MPMovieLoadStatePlayable);
                break;
            case QMediaPlayer::BufferedMedia:
                setLoadState(MPMovieLoadStatePlayable | MPMovieLoadStatePlaythroughOK);
                break;
            case QMediaPlayer::StalledMedia:
                setLoadState(MPMovieLoadStatePlayable | MPMovieLoadStateStalled);
                break;
            case QMediaPlayer::EndOfMedia:
                finish(MPMovieFinishReasonPlaybackEnded);
                break;
            case QMediaPlayer::InvalidMedia:
                awaitingStreams = false;
                setLoadState(MPMovieLoadStateUnknown);
                finish(MPMovieFinishReasonPlaybackError);
                break;
            default:
                break;
        }
    }
    void onPlaybackState(QMediaPlayer::PlaybackState state) {
        MPMoviePlaybackState mapped = state == QMediaPlayer::PlayingState  ? MPMoviePlaybackStatePlaying
                                      : state == QMediaPlayer::PausedState ? MPMoviePlaybackStatePaused
                                                                           : MPMoviePlaybackStateStopped;
        if (mapped == playbackState) return;
        playbackState = mapped;
        post(MPMoviePlayerPlaybackStateDidChangeNotification);
    }
};

MPMoviePlayerController::MPMoviePlayerController() : impl_(std::make_unique<Impl>()) {
    Impl* d = impl_.get();
    d->owner = this;
    d->player.setVideoOutput(&d->sink);
    QObject::connect(&d->player, &QMediaPlayer::mediaStatusChanged, &d->context, [d](QMediaPlayer::MediaStatus s) { d->onStatus(s); });
    QObject::connect(&d->player, &QMediaPlayer::playbackStateChanged, &d->context,
                     [d](QMediaPlayer::PlaybackState s) { d->onPlaybackState(s); });
    QObject::connect(&d->player, &QMediaPlayer::errorOccurred, &d->context,
                     [d](QMediaPlayer::Error, const QString&) { d->finish(MPMovieFinishReasonPlaybackError); });
    // Frames may come from the decoder's thread; the context queues them onto main.
    QObject::connect(&d->sink, &QVideoSink::videoFrameChanged, &d->context, [d](const QVideoFrame& frame) {
        if (!frame.isValid()) return;
        d->lastFrame = frame;
        ++d->frames;
        if (d->view) d->view->setNeedsDisplay();
        if (d->frameHandler) d->frameHandler();
    });
}

UIViewPtr MPMoviePlayerController::view() {
    if (!impl_->view) impl_->view = std::make_shared<MoviePlayerView>(this);
    return impl_->view;
}

// The player's members end after this: the media player first, whose pipeline goes to the
// null state, stopping and joining its streaming tasks (see "Pipelines" above for the
// threads that ran them).
MPMoviePlayerController::~MPMoviePlayerController() {
    if (impl_->view) impl_->view->detach();
    QObject::disconnect(&impl_->player, nullptr, &impl_->context, nullptr);
    QObject::disconnect(&impl_->sink, nullptr, &impl_->context, nullptr);
    impl_->player.stop();
}

std::shared_ptr<MPMoviePlayerController> MPMoviePlayerController::initWithContentURL(const std::string& path) {
    std::shared_ptr<MPMoviePlayerController> p(new MPMoviePlayerController());
    p->impl_->path = path;
    return p;
}

const std::string& MPMoviePlayerController::contentURL() const { return impl_->path; }

void MPMoviePlayerController::setContentURL(const std::string& path) {
    impl_->player.stop();
    impl_->path = path;
    impl_->sourceSet = false;
    impl_->finished = false;
    impl_->awaitingStreams = false;
    ++impl_->content;
    impl_->initialApplied = false;
    impl_->frames = 0;
    impl_->lastFrame = QVideoFrame();
    impl_->setLoadState(MPMovieLoadStateUnknown);
}

void MPMoviePlayerController::setInitialPlaybackTime(double seconds) { impl_->initialTime = seconds; }
double MPMoviePlayerController::initialPlaybackTime() const { return impl_->initialTime; }
void MPMoviePlayerController::setControlStyle(MPMovieControlStyle style) { impl_->controlStyle = style; }
MPMovieControlStyle MPMoviePlayerController::controlStyle() const { return impl_->controlStyle; }
void MPMoviePlayerController::setScalingMode(MPMovieScalingMode mode) { impl_->scalingMode = mode; }
MPMovieScalingMode MPMoviePlayerController::scalingMode() const { return impl_->scalingMode; }
void MPMoviePlayerController::setFullscreen(bool fullscreen) { impl_->fullscreen = fullscreen; }
bool MPMoviePlayerController::isFullscreen() const { return impl_->fullscreen; }

void MPMoviePlayerController::prepareToPlay() { impl_->ensureSource(); }

void MPMoviePlayerController::play() {
    impl_->ensureSource();
    impl_->finished = false;
    impl_->player.play();
}

void MPMoviePlayerController::pause() { impl_->player.pause(); }

void MPMoviePlayerController::stop() {
    bool loaded = impl_->sourceSet;
    impl_->player.stop();
    // A stop puts the playhead back at the start. Qt's player does so only when it was
    // not stopped already, and it stops by itself at the end of the media.
    if (impl_->player.position() != 0) impl_->player.setPosition(0);
    if (loaded) impl_->finish(MPMovieFinishReasonUserExited);
}

MPMoviePlaybackState MPMoviePlayerController::playbackState() const { return impl_->playbackState; }
int MPMoviePlayerController::loadState() const { return impl_->loadState; }
double MPMoviePlayerController::currentPlaybackTime() const { return impl_->player.position() / 1000.0; }
void MPMoviePlayerController::setCurrentPlaybackTime(double seconds) {
    impl_->player.setPosition(static_cast<qint64>(seconds * 1000));
}
double MPMoviePlayerController::duration() const { return impl_->player.duration() / 1000.0; }

CGImageRef MPMoviePlayerController::currentFrame() const {
    if (!impl_->lastFrame.isValid()) return nullptr;
    return CGImage_FromQImage(impl_->lastFrame.toImage());
}

void MPMoviePlayerController::setFrameHandler(std::function<void()> handler) { impl_->frameHandler = std::move(handler); }
size_t MPMoviePlayerController::framesDelivered() const { return impl_->frames; }

void MPMoviePlayer_SetLoadTimeLimit(double seconds) { g_stallLimitMs.store(static_cast<int>(seconds * 1000)); }

// ---------------------------------------------------------------------------------------
// Poster frames.

CGImageRef MPMoviePlayer_PosterFrame(const std::string& path, int maxPixelSize, double timeoutSeconds) {
    // The media backend needs the application object (the app and its tests have one).
    if (!QCoreApplication::instance()) return nullptr;
    QImage frame;
    // The player lives on a thread with its own event loop: the caller may be the main
    // thread in the middle of other work, or any worker.
    std::thread worker([&] {
        PipelineLifetime pipeline;
        QEventLoop loop;
        QVideoSink sink;
        QMediaPlayer player;
        player.setVideoOutput(&sink);
        QObject::connect(&sink, &QVideoSink::videoFrameChanged, &loop, [&](const QVideoFrame& f) {
            if (!f.isValid() || !frame.isNull()) return;
            frame = f.toImage();
            if (!frame.isNull()) loop.quit();
        });
        QObject::connect(&player, &QMediaPlayer::errorOccurred, &loop, [&] { loop.quit(); });
        QObject::connect(&player, &QMediaPlayer::mediaStatusChanged, &loop, [&](QMediaPlayer::MediaStatus st) {
            if (st == QMediaPlayer::InvalidMedia || st == QMediaPlayer::EndOfMedia) loop.quit();
        });
        QTimer::singleShot(static_cast<int>(timeoutSeconds * 1000), &loop, [&] { loop.quit(); });
        player.setSource(QUrl::fromLocalFile(QString::fromStdString(path)));
        player.play();
        loop.exec();
        player.stop();
    });
    worker.join();
    if (frame.isNull()) return nullptr;
    if (maxPixelSize > 0 && std::max(frame.width(), frame.height()) > maxPixelSize)
        frame = frame.scaled(maxPixelSize, maxPixelSize, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    return CGImage_FromQImage(frame);
}
