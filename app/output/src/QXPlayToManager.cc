#include "output/QXPlayToManager.h"

void QXPlayToMessageStream::didReceiveMessage(const NSValueBox& message) { handleMessage(message); }
void QXPlayToMessageStream::setDelegate(const std::shared_ptr<QXPlayToMessageStreamDelegate>& delegate) {
    std::lock_guard<std::mutex> lock(delegateMutex_);
    delegate_ = delegate;
    CastMediaChannel::setDelegate(delegate);
}
std::shared_ptr<QXPlayToMessageStreamDelegate> QXPlayToMessageStream::delegate() const {
    std::lock_guard<std::mutex> lock(delegateMutex_);
    return delegate_.lock();
}

std::shared_ptr<QXPlayToManager> QXPlayToManager::sharedManager() {
    static std::shared_ptr<QXPlayToManager> manager = create();
    return manager;
}
std::shared_ptr<QXPlayToManager> QXPlayToManager::create() { return std::make_shared<QXPlayToManager>(); }
QXPlayToManager::QXPlayToManager() = default;
QXPlayToManager::~QXPlayToManager() = default;
void QXPlayToManager::startScanPlayToDevices() {}
void QXPlayToManager::stopScanPlayToDevices() {}
std::vector<CastDeviceRef> QXPlayToManager::arrayOfPlayToDevices() const { return {}; }
CastDeviceRef QXPlayToManager::selectedCastDevice() const { return nullptr; }
void QXPlayToManager::connectToSelectedCastDevice(const CastDeviceRef&) {}
void QXPlayToManager::disconnectFromSelectedCastDevice() {}
bool QXPlayToManager::isConnected() const { return false; }
std::shared_ptr<QXPlayToMessageStream> QXPlayToManager::castRAMP() const { return nullptr; }
bool QXPlayToManager::setVolume(double) { return false; }
bool QXPlayToManager::setMuted(bool) { return false; }
bool QXPlayToManager::playMedia() { return false; }
bool QXPlayToManager::playStreamFrom(double) { return false; }
bool QXPlayToManager::pauseMedia() { return false; }
bool QXPlayToManager::castMediaURL_autoplay(const std::string&, bool) { return false; }
bool QXPlayToManager::castMediaURL_withCoverImage_autoplay(const std::string&, const std::string&, bool) { return false; }
bool QXPlayToManager::castMediaURL_withCoverImage_andTitle_autoplay(const std::string&, const std::string&,
                                                                    const std::string&, bool) { return false; }
bool QXPlayToManager::castMediaURL_autoplay_from(const std::string&, bool, double) { return false; }
bool QXPlayToManager::castMediaURL_withCoverImage_autoplay_from(const std::string&, const std::string&, bool, double) { return false; }
bool QXPlayToManager::castMediaURL_withCoverImage_andTitle_autoplay_from(const std::string&, const std::string&,
                                                                         const std::string&, bool, double) { return false; }
bool QXPlayToManager::castMediaURL_contentType_orientation_autoplay_from(const std::string&,
                                                                         const std::optional<std::string>&, long, bool,
                                                                         double) { return false; }
bool QXPlayToManager::castMediaURL_contentType_orientation_withCoverImage_autoplay_from(
    const std::string&, const std::optional<std::string>&, long, const std::string&, bool, double) { return false; }
bool QXPlayToManager::castMediaURL_contentType_orientation_withCoverImage_andTitle_autoplay_from(
    const std::string&, const std::optional<std::string>&, long, const std::string&, const std::string&, bool,
    double) { return false; }
long QXPlayToManager::mapUIImageOrientationToEXIFOrientation(long) { return 1; }
void QXPlayToManager::applicationWillResignActive() {}
void QXPlayToManager::applicationDidBecomeActive() {}
void QXPlayToManager::scannerDidStartScan() {}
void QXPlayToManager::scannerDidStopScan() {}
void QXPlayToManager::deviceDidComeOnline(const CastDeviceRef&) {}
void QXPlayToManager::deviceDidGoOffline(const CastDeviceRef&) {}
void QXPlayToManager::applicationSessionDidStart(CastApplicationSession&) {}
void QXPlayToManager::applicationSessionDidFailToStartWithError(CastApplicationSession&, const NSError&) {}
void QXPlayToManager::applicationSessionDidEndWithError(CastApplicationSession&, const NSError&) {}
void QXPlayToManager::commandDidComplete(CastCommand&) {}
void QXPlayToManager::commandWasCancelled(CastCommand&) {}
void QXPlayToManager::mediaChannelDidUpdateStatus(CastMediaChannel&) {}
void QXPlayToManager::playToMessageStreamDidReceivePhotoStatus(long) {}
void QXPlayToManager::subscribe() {}
bool QXPlayToManager::switchIsOn() const { return false; }
void QXPlayToManager::clearConnection() {}
void QXPlayToManager::post(const char*, NSDictionary) {}
std::shared_ptr<QXPlayToManager> QXPlayToManager::self() { return nullptr; }
