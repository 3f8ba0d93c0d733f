#include "output/QXPSlideshowManager.h"

std::shared_ptr<QXPSlideshowManager> QXPSlideshowManager::shareInstance() {
    static std::shared_ptr<QXPSlideshowManager> manager = init();
    return manager;
}
std::shared_ptr<QXPSlideshowManager> QXPSlideshowManager::init() { return std::make_shared<QXPSlideshowManager>(); }
QXPSlideshowManager::QXPSlideshowManager() = default;
void QXPSlideshowManager::addObserver(const SlideshowObserverPtr&) {}
void QXPSlideshowManager::removeObserver(const SlideshowTimesupCallerDelegate*) {}
void QXPSlideshowManager::observerActionIsDone(const SlideshowTimesupCallerDelegate*) {}
void QXPSlideshowManager::checkReadyTogo() {}
void QXPSlideshowManager::startTimerOnce() {}
void QXPSlideshowManager::stopTimer() {}
void QXPSlideshowManager::handleSlideshowAction() {}
QXPPhotoPtr QXPSlideshowManager::getImageTypePhoto() { return nullptr; }
void QXPSlideshowManager::startTimeOutTimer() {}
void QXPSlideshowManager::stopTimeOutTimer() {}
void QXPSlideshowManager::handleTimeOut() {}
void QXPSlideshowManager::stop() {}
void QXPSlideshowManager::removeAllObservers() {}
bool QXPSlideshowManager::eligible(const QXPPhotoPtr&) const { return false; }
std::shared_ptr<std::vector<QXPPhotoPtr>> QXPSlideshowManager::playlist() const { return playlist_; }
void QXPSlideshowManager::setPlaylist(std::shared_ptr<std::vector<QXPPhotoPtr>> playlist) { playlist_ = std::move(playlist); }
int32_t QXPSlideshowManager::index() const { return index_.load(); }
void QXPSlideshowManager::setIndex(int32_t index) { index_.store(index); }
