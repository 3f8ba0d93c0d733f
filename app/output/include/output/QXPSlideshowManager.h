// The one slideshow clock of the app. It holds the playlist of the slideshow in progress
// and the position shown last, and drives every observer (the photo viewer, the cast
// playback manager) through a hand-shake: each step tells every registered observer which
// photo comes next (`timesup`), waits until each has reported it shown
// (`observerActionIsDone`), then waits the interval (3 s) and takes the next step. An
// observer that does not report within 30 s is passed over. Steps run from higher
// positions to lower ones and wrap from 0 to the last position; only library photos,
// cloud photos and Photrail items that are not multi-picture files are shown.
//
// The manager posts no notifications; it calls its observers directly, with its lock held
// (a `timesup` must not wait for another thread that needs the lock). Timers live on the
// main run loop, so every step runs on the main thread. Reports may come from any thread.
#ifndef ZQE_APP_OUTPUT_QXPSLIDESHOWMANAGER_H
#define ZQE_APP_OUTPUT_QXPSLIDESHOWMANAGER_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "dispatch/NSObject.h"
#include "dispatch/NSTimer.h"
#include "foundation/NSValueBox.h"
#include "photos/QXPPhoto.h"

// Keys of the step dictionary handed to `timesup`.
inline constexpr const char* QXPSlideshowIndex = "QXPSlideshowIndex";  // number: position in the playlist
inline constexpr const char* QXPSlideshowPhoto = "QXPSlideshowPhoto";  // the QXPPhoto to show

// An observer of the slideshow. One step dictionary is built per step and the same
// object is handed to every observer of that step.
class SlideshowTimesupCallerDelegate {
public:
    virtual ~SlideshowTimesupCallerDelegate() = default;
    // Whether `timesup` is implemented; an observer answering false is not called but
    // still counts in the readiness test.
    virtual bool implementsTimesup() const { return true; }
    virtual void timesup(const NSDictionary& step) { (void)step; }
};
using SlideshowObserverPtr = std::shared_ptr<SlideshowTimesupCallerDelegate>;

class QXPSlideshowManager : public NSObject {
public:
    // The process's manager, made on first use (thread-safe), never destroyed.
    static std::shared_ptr<QXPSlideshowManager> shareInstance();
    // A manager of its own (tests); the app uses shareInstance.
    static std::shared_ptr<QXPSlideshowManager> init();

    // Registers `observer` once (a second registration changes nothing).
    void addObserver(const SlideshowObserverPtr& observer);
    // Unregisters it and drops its ready mark; the last one leaving stops the slideshow.
    void removeObserver(const SlideshowTimesupCallerDelegate* observer);
    // `observer` has shown the current step. A repeated report changes nothing; the one
    // that makes every registered observer ready starts the step timer.
    void observerActionIsDone(const SlideshowTimesupCallerDelegate* observer);
    // Arms the step timer (on the main queue) when a playlist is set.
    void startTimerOnce();
    void stopTimer();
    // One step (main thread).
    void handleSlideshowAction();
    // The eligible photo at or below `index`, moving `index`; null when there is none.
    QXPPhotoPtr getImageTypePhoto();
    void startTimeOutTimer();
    void stopTimeOutTimer();
    void handleTimeOut();
    // Stops the slideshow; the lists, playlist and index stay.
    void stop();
    void removeAllObservers();

    // The playlist is shared: callers may hand in the array a viewer's data source holds,
    // and items it drops leave the playlist too. Null: no slideshow prepared.
    std::shared_ptr<std::vector<QXPPhotoPtr>> playlist() const;
    void setPlaylist(std::shared_ptr<std::vector<QXPPhotoPtr>> playlist);
    int32_t index() const;
    void setIndex(int32_t index);
    bool isSlideshowing() const { return isSlideshowing_.load(); }
    double slideshowInterval() const { return slideshowInterval_; }

    static constexpr double kSlideshowInterval = 3.0;
    static constexpr double kReadyTimeout = 30.0;

    QXPSlideshowManager();

private:
    void checkReadyTogo();
    bool eligible(const QXPPhotoPtr& photo) const;

    mutable std::recursive_mutex lock_;  // the two lists, the playlist, the step
    std::shared_ptr<std::vector<QXPPhotoPtr>> playlist_;
    std::atomic<int32_t> index_{0};
    const double slideshowInterval_ = kSlideshowInterval;
    std::atomic<bool> isSlideshowing_{false};
    std::atomic<uint64_t> generation_{0};  // moved by stop: a start queued before it arms nothing
    // Null when dropped by removeAllObservers (made again by the next registration).
    std::unique_ptr<std::vector<SlideshowObserverPtr>> slideshowObserver_;
    std::unique_ptr<std::vector<const SlideshowTimesupCallerDelegate*>> readyToGoObserver_;
    std::mutex timerMutex_;
    std::weak_ptr<NSTimer> slideShowTimer_;
    std::weak_ptr<NSTimer> timeoutTimer_;
};

#endif
