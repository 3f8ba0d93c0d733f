/*
 * Drives a slideshow as a loop between a playlist and its observers. Each step moves the index
 * down to the next eligible photo, hands it to the observers through timesup and arms a timeout.
 * Once as many observers have reported through observerActionIsDone as are registered, a one-shot
 * interval timer leads to the next step; if reports are missing, the timeout forces it. A
 * recursive lock guards the playlist and the observer lists, a separate mutex guards the two timer
 * pointers, and a generation counter lets stop cancel a start that is still queued.
 */
#include "output/QXPSlideshowManager.h"

#include <algorithm>

#include "base/QXPAppLog.h"
#include "dispatch/dispatch.h"

namespace {

// Photo types that the slideshow shows: library photo, cloud photo, Photrail item.
bool eligibleType(int32_t type) { return type == 1 || type == 3 || type == 5; }

}  // namespace

std::shared_ptr<QXPSlideshowManager> QXPSlideshowManager::shareInstance() {
    // Lives as long as the process, exit included (its timers may still be queued).
    static auto* manager = new std::shared_ptr<QXPSlideshowManager>(init());
    return *manager;
}

std::shared_ptr<QXPSlideshowManager> QXPSlideshowManager::init() { return std::make_shared<QXPSlideshowManager>(); }

QXPSlideshowManager::QXPSlideshowManager()
    : slideshowObserver_(std::make_unique<std::vector<SlideshowObserverPtr>>()),
      readyToGoObserver_(std::make_unique<std::vector<const SlideshowTimesupCallerDelegate*>>()) {}

// Null and already registered observers are ignored; a duplicate would raise the number of reports
// a step waits for.
void QXPSlideshowManager::addObserver(const SlideshowObserverPtr& observer) {
    if (!observer) return;
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (!slideshowObserver_) slideshowObserver_ = std::make_unique<std::vector<SlideshowObserverPtr>>();
    auto& list = *slideshowObserver_;
    if (std::find(list.begin(), list.end(), observer) == list.end()) list.push_back(observer);
}

// Takes the observer out of both lists, so that an old report does not count towards the rest. The
// slideshow stops when nobody is left to show it.
void QXPSlideshowManager::removeObserver(const SlideshowTimesupCallerDelegate* observer) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (slideshowObserver_) {
        auto& list = *slideshowObserver_;
        list.erase(std::remove_if(list.begin(), list.end(), [observer](const auto& o) { return o.get() == observer; }),
                   list.end());
    }
    if (readyToGoObserver_) {
        auto& ready = *readyToGoObserver_;
        ready.erase(std::remove(ready.begin(), ready.end(), observer), ready.end());
    }
    if (!slideshowObserver_ || slideshowObserver_->empty()) stop();
}

// Counts each observer once per step: with three registered, two reports from one and one from
// another make 2, not 3, and the show waits. The pointers are only compared, never dereferenced.
void QXPSlideshowManager::observerActionIsDone(const SlideshowTimesupCallerDelegate* observer) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (!readyToGoObserver_) readyToGoObserver_ = std::make_unique<std::vector<const SlideshowTimesupCallerDelegate*>>();
    auto& ready = *readyToGoObserver_;
    if (std::find(ready.begin(), ready.end(), observer) != ready.end()) return;
    ready.push_back(observer);
    checkReadyTogo();
}

void QXPSlideshowManager::checkReadyTogo() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    size_t ready = readyToGoObserver_ ? readyToGoObserver_->size() : 0;
    size_t registered = slideshowObserver_ ? slideshowObserver_->size() : 0;
    if (ready == registered) startTimerOnce();
}

void QXPSlideshowManager::startTimerOnce() {
    // Only a missing playlist is refused here; an empty one is noticed in handleSlideshowAction.
    if (!playlist()) return;
    // A stop between the queuing and the block on main wins: the block arms nothing.
    uint64_t generation = generation_.load();
    // Weak, so that neither the queued block nor the timer keeps the manager alive.
    // shared_from_this needs the manager to be owned by a shared_ptr, as init makes it.
    std::weak_ptr<QXPSlideshowManager> weak = std::static_pointer_cast<QXPSlideshowManager>(shared_from_this());
    dispatch_async(dispatch_get_main_queue(), [weak, generation] {
        auto self = weak.lock();
        if (!self || self->generation_.load() != generation) return;
        // The reports are in, so the timeout must not force a step before the interval is over.
        self->stopTimeOutTimer();
        auto timer = NSTimer::scheduledTimerWithTimeInterval_repeats_block(self->slideshowInterval_, false,
                                                                           [weak](NSTimer*) {
                                                                               if (auto s = weak.lock()) s->handleSlideshowAction();
                                                                           });
        std::shared_ptr<NSTimer> previous;
        {
            std::lock_guard<std::mutex> t(self->timerMutex_);
            previous = self->slideShowTimer_.lock();
            self->slideShowTimer_ = timer;
        }
        // One step timer at a time: a second start replaces the pending one.
        if (previous && previous != timer) previous->invalidate();
    });
    // Set when the start is requested, before the block on main has armed the timer.
    isSlideshowing_.store(true);
}

// The pointer is taken and cleared under the mutex, and the timer is invalidated after the mutex
// is released.
void QXPSlideshowManager::stopTimer() {
    std::shared_ptr<NSTimer> timer;
    {
        std::lock_guard<std::mutex> t(timerMutex_);
        timer = slideShowTimer_.lock();
        slideShowTimer_.reset();
    }
    if (timer) timer->invalidate();
}

// Replaces a pending timeout, so at most the latest one can force a step.
void QXPSlideshowManager::startTimeOutTimer() {
    std::weak_ptr<QXPSlideshowManager> weak = std::static_pointer_cast<QXPSlideshowManager>(shared_from_this());
    auto timer = NSTimer::scheduledTimerWithTimeInterval_repeats_block(kReadyTimeout, false, [weak](NSTimer*) {
        if (auto s = weak.lock()) s->handleTimeOut();
    });
    std::shared_ptr<NSTimer> previous;
    {
        std::lock_guard<std::mutex> t(timerMutex_);
        previous = timeoutTimer_.lock();
        timeoutTimer_ = timer;
    }
    if (previous && previous != timer) previous->invalidate();
}

void QXPSlideshowManager::stopTimeOutTimer() {
    std::shared_ptr<NSTimer> timer;
    {
        std::lock_guard<std::mutex> t(timerMutex_);
        timer = timeoutTimer_.lock();
        timeoutTimer_.reset();
    }
    if (timer) timer->invalidate();
}

// Drops a pending step timer first, so that the forced step is not followed at once by a regular
// one.
void QXPSlideshowManager::handleTimeOut() {
    stopTimer();
    handleSlideshowAction();
}

// Runs through the playlist backwards. With five items, index 3 goes to 2, index 0 goes to -1 and
// wraps to 4, and a left-over index of 8 gives 7 and also becomes 4. getImageTypePhoto may then
// move the index further down, past items that cannot be shown.
void QXPSlideshowManager::handleSlideshowAction() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    stopTimer();
    int32_t count = playlist_ ? static_cast<int32_t>(playlist_->size()) : 0;
    int32_t next = index_.load() - 1;
    // Below 0 wraps to the last position; a playlist that became shorter since the last
    // step (items its data source dropped) goes on from its last position as well.
    if (next < 0 || next >= count) next = count - 1;
    index_.store(next);
    QXPPhotoPtr photo = getImageTypePhoto();
    if (!photo) {
        QXPAppLog("slideshow halted: no photo to show in a playlist of %d", count);
        return;
    }
    // Built after getImageTypePhoto, so the index sent is that of the photo found, not the one
    // first tried.
    NSDictionary step{{QXPSlideshowIndex, static_cast<long>(index_.load())}, {QXPSlideshowPhoto, photo}};
    // The marks are cleared before the walk, so that a report made from inside timesup
    // (or from another thread while the walk runs) counts for this step.
    if (readyToGoObserver_) readyToGoObserver_->clear();
    // The walk uses a copy, so an observer may add or remove observers from inside timesup, and
    // the shared pointers keep those in the walk alive.
    std::vector<SlideshowObserverPtr> observers;
    if (slideshowObserver_) observers = *slideshowObserver_;
    for (const auto& observer : observers)
        if (observer->implementsTimesup()) observer->timesup(step);
    // If all observers reported during the walk and the step runs on the main queue, the block
    // queued by startTimerOnce comes after this line and cancels the timeout again.
    startTimeOutTimer();
}

// Searches downwards from the index, the current position included, and stores where it stops.
// Each item is looked at once at most: from 1 in a list of three the order is 1, 0, 2. If none
// fits, the position is back at its start and the result is null.
QXPPhotoPtr QXPSlideshowManager::getImageTypePhoto() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (!playlist_ || playlist_->empty()) return nullptr;
    const auto& list = *playlist_;
    int32_t count = static_cast<int32_t>(list.size());
    int32_t at = index_.load();
    if (at < 0 || at >= count) at = count - 1;
    for (int32_t examined = 0; examined < count; ++examined) {
        if (eligible(list[static_cast<size_t>(at)])) {
            index_.store(at);
            return list[static_cast<size_t>(at)];
        }
        at = at == 0 ? count - 1 : at - 1;
    }
    index_.store(at);
    return nullptr;
}

// A null entry is skipped like an unsuitable type, and an MPO picture is left out even when its
// type fits.
bool QXPSlideshowManager::eligible(const QXPPhotoPtr& photo) const {
    return photo && eligibleType(photo->type()) && !photo->isMPO();
}

// The generation is raised before the timers are stopped, so a start block that is still queued
// sees a different number and arms nothing.
void QXPSlideshowManager::stop() {
    generation_.fetch_add(1);
    isSlideshowing_.store(false);
    stopTimer();
    stopTimeOutTimer();
}

// Leaves null pointers rather than empty lists, which is why the other methods test them and
// create them again when needed.
void QXPSlideshowManager::removeAllObservers() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    slideshowObserver_.reset();
    readyToGoObserver_.reset();
}

// Hands out the shared vector itself, not a copy.
std::shared_ptr<std::vector<QXPPhotoPtr>> QXPSlideshowManager::playlist() const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return playlist_;
}

// Leaves the index alone; the next step brings it into the range of the new list.
void QXPSlideshowManager::setPlaylist(std::shared_ptr<std::vector<QXPPhotoPtr>> playlist) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    playlist_ = std::move(playlist);
}

int32_t QXPSlideshowManager::index() const { return index_.load(); }
// A step lowers the index before it looks for a photo, so after setIndex(3) the search begins at
// 2.
void QXPSlideshowManager::setIndex(int32_t index) { index_.store(index); }
