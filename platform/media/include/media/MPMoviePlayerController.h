// The movie player without its view: a local file played through Qt Multimedia (the
// GStreamer backend), with the platform's load states, playback states, times and finish
// reasons, and the decoded frames shown in the player's view (view(): the latest frame
// painted by scaling mode over black, so views of the app can sit above it).
//
//   Qt media status            load state
//   LoadedMedia, Buffering     Playable (1)
//   BufferedMedia              Playable | PlaythroughOK (3)
//   StalledMedia               Playable | Stalled (5)
//   end of media               finish reason 0 (playback ended)
//   error, invalid media       finish reason 1 (playback error), once per content
//   loaded with no stream      finish reason 1 (a damaged file of a known container)
//   still loading after 10 s   finish reason 1 (the backend went silent on a damaged file)
//   stop                       finish reason 2 (user exited)
//
// A player's end ends its pipeline. The pipelines' streaming threads end a little later in
// their thread pools; when the process exits after its last player is gone, the exit
// waits (at most a few seconds) until they have.
//
// Notifications are posted on the main thread with the player as object: load state and
// playback state changes, and the finish with its reason under
// MPMoviePlayerPlaybackDidFinishReasonUserInfoKey.
//
// Thread safety: main thread only (the Qt GUI thread; a QGuiApplication must exist and
// its event loop run), as on the platform.
#ifndef ZQE_PLATFORM_MEDIA_MPMOVIEPLAYERCONTROLLER_H
#define ZQE_PLATFORM_MEDIA_MPMOVIEPLAYERCONTROLLER_H

#include <functional>
#include <memory>
#include <string>

#include "dispatch/NSObject.h"
#include "imageio/ImageIO.h"
#include "uikit/UIView.h"

#define MPMoviePlayerLoadStateDidChangeNotification "MPMoviePlayerLoadStateDidChangeNotification"
#define MPMoviePlayerPlaybackStateDidChangeNotification "MPMoviePlayerPlaybackStateDidChangeNotification"
#define MPMoviePlayerPlaybackDidFinishNotification "MPMoviePlayerPlaybackDidFinishNotification"
#define MPMoviePlayerPlaybackDidFinishReasonUserInfoKey "MPMoviePlayerPlaybackDidFinishReasonUserInfoKey"

enum MPMovieLoadState {
    MPMovieLoadStateUnknown = 0,
    MPMovieLoadStatePlayable = 1 << 0,
    MPMovieLoadStatePlaythroughOK = 1 << 1,
    MPMovieLoadStateStalled = 1 << 2,
};
enum MPMoviePlaybackState {
    MPMoviePlaybackStateStopped = 0,
    MPMoviePlaybackStatePlaying = 1,
    MPMoviePlaybackStatePaused = 2,
};
enum MPMovieFinishReason {
    MPMovieFinishReasonPlaybackEnded = 0,
    MPMovieFinishReasonPlaybackError = 1,
    MPMovieFinishReasonUserExited = 2,
};
enum MPMovieControlStyle { MPMovieControlStyleNone = 0, MPMovieControlStyleEmbedded = 1, MPMovieControlStyleFullscreen = 2 };
enum MPMovieScalingMode { MPMovieScalingModeNone = 0, MPMovieScalingModeAspectFit = 1, MPMovieScalingModeAspectFill = 2, MPMovieScalingModeFill = 3 };

class MPMoviePlayerController : public NSObject {
public:
    // A player of the local file at `path` (or a "file://" URL); loading starts with
    // prepareToPlay or play.
    static std::shared_ptr<MPMoviePlayerController> initWithContentURL(const std::string& path);
    ~MPMoviePlayerController() override;

    const std::string& contentURL() const;
    void setContentURL(const std::string& path);  // stops the current content first
    // Where playback starts, in seconds, applied once the content has loaded.
    void setInitialPlaybackTime(double seconds);
    double initialPlaybackTime() const;
    // Kept for the view.
    void setControlStyle(MPMovieControlStyle style);
    MPMovieControlStyle controlStyle() const;
    void setScalingMode(MPMovieScalingMode mode);
    MPMovieScalingMode scalingMode() const;
    void setFullscreen(bool fullscreen);
    bool isFullscreen() const;

    void prepareToPlay();
    void play();
    void pause();
    // Stops, with the playhead back at the start, and posts the finish with reason 2
    // (when something was loaded).
    void stop();

    MPMoviePlaybackState playbackState() const;
    int loadState() const;  // MPMovieLoadState bits
    double currentPlaybackTime() const;
    void setCurrentPlaybackTime(double seconds);
    double duration() const;  // 0 until known

    // The last decoded frame (converted when asked), or null before the first.
    // The view the frames are painted in (made on first use, owned by the player).
    UIViewPtr view();

    CGImageRef currentFrame() const;
    // Called on the main thread after each new frame (the view's repaint request).
    void setFrameHandler(std::function<void()> handler);
    // Frames decoded since the content was set.
    size_t framesDelivered() const;

    struct Impl;

private:
    MPMoviePlayerController();
    std::unique_ptr<Impl> impl_;
};

// The first frame of the video file at `path` (its poster), scaled down to at most
// `maxPixelSize` on the long side; null when the file has no frame within `timeoutSeconds`
// or cannot be played. Decodes on a thread of its own, so any thread may call it; it
// returns when the frame is there.
CGImageRef MPMoviePlayer_PosterFrame(const std::string& path, int maxPixelSize, double timeoutSeconds = 10);

// How long loading content (from prepareToPlay or play) may go without progress (no
// streaming thread of the media backend running) before it finishes with the playback
// error: 10 s unless set. Content that keeps loading, however slowly, is never ended by
// it. For tests; takes effect at the next look, a quarter of a second at most later.
void MPMoviePlayer_SetLoadTimeLimit(double seconds);

#endif
