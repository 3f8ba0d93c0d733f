/*
 * Finds cast devices, holds a connection to one of them and sends it media, turning the cast kit's
 * reports into notifications. A connection grows in steps: a device and a session are stored, the
 * session's start report attaches a media channel, and loads and commands are accepted once that
 * channel exists. Session, status and command reports are handed to one serial queue, which keeps
 * them in order, while calls that start, end or resume a session run on the main queue. Device,
 * session and channel are guarded by lock_, the device list by its own mutex, and isResuming_
 * tells a paused app from a real disconnect.
 */
#include "output/QXPlayToManager.h"

#include <algorithm>
#include <cmath>

#include "base/QXPAppLog.h"
#include "cast/upnp.h"
#include "foundation/NSBundle.h"
#include "foundation/NSNotificationCenter.h"
#include "foundation/UIDevice.h"
#include "keychain_item.h"
#include "net/NSURLConnection.h"
#include "uikit/UIApplication.h"

// ---------------------------------------------------------------------------------------
// The manager

std::shared_ptr<QXPlayToManager> QXPlayToManager::sharedManager() {
    // Lives as long as the process: never destroyed, not even at exit, when the
    // notification center and the kit's threads may already be gone.
    static auto* manager = new std::shared_ptr<QXPlayToManager>(create());
    return *manager;
}

// Construction takes two steps because subscribe() needs a weak pointer to the manager, and
// shared_from_this() does not work until make_shared has returned.
std::shared_ptr<QXPlayToManager> QXPlayToManager::create() {
    auto manager = std::make_shared<QXPlayToManager>();
    manager->subscribe();
    return manager;
}

// The queue has to be serial: the report handlers check the current session and then replace or
// clear it, and those steps must not interleave with another queued block.
QXPlayToManager::QXPlayToManager()
    : dispatchQueue_(dispatch_queue_create("QXPlayToManagerQueue", DISPATCH_QUEUE_SERIAL)),
      castContext_(std::make_shared<CastContext>(NSBundle::mainBundle().bundleIdentifier())),
      castDeviceManager_(std::make_shared<CastDeviceScanner>(castContext_)) {}

// Queued blocks hold a strong reference to the manager, so this cannot run while one of them is
// pending. Listener and observer are removed by raw pointer, as self() is no longer usable during
// destruction.
QXPlayToManager::~QXPlayToManager() {
    NSNotificationCenter::defaultCenter().removeObserver(this);
    castDeviceManager_->removeListener(this);
    castDeviceManager_->stopScanning();
}

// Works only while a shared_ptr owns the manager, so neither the constructor nor the destructor
// may call it.
std::shared_ptr<QXPlayToManager> QXPlayToManager::self() {
    return std::static_pointer_cast<QXPlayToManager>(shared_from_this());
}

// The handlers capture a weak pointer, because a strong one stored in the notification center
// would keep the manager alive and its destructor, which removes the observers, would never run.
void QXPlayToManager::subscribe() {
    std::weak_ptr<QXPlayToManager> weak = self();
    auto& center = NSNotificationCenter::defaultCenter();
    center.addObserver_selector_name_object(
        this, [weak](const NSNotification&) {
            if (auto s = weak.lock()) s->applicationWillResignActive();
        },
        UIApplicationWillResignActiveNotification, nullptr);
    center.addObserver_selector_name_object(
        this, [weak](const NSNotification&) {
            if (auto s = weak.lock()) s->applicationDidBecomeActive();
        },
        UIApplicationDidBecomeActiveNotification, nullptr);
}

// Makes no thread hop of its own. It is called from the serial queue, from the main queue and
// directly from device and photo reports, so an observer must not count on one particular thread.
void QXPlayToManager::post(const char* name, NSDictionary userInfo) {
    NSNotificationCenter::defaultCenter().postNotificationName_object_userInfo(name, self(), std::move(userInfo));
}

namespace {

// Without an error the dictionary stays empty, so observers tell success from failure by whether
// QXPlayToErrorKey is present. This matters for the session start notification, which is posted
// for failed starts too.
NSDictionary errorInfo(const NSError& error, NSValueBox info = NSValueBox()) {
    if (!error) return {};
    return NSDictionary{{QXPlayToErrorKey, std::make_shared<QXPlayToError>(error, std::move(info))}};
}

// Callers pass -1 when there is no session, which ends up as "unknown".
const char* sessionStateText(int state) {
    switch (state) {
    case kCastSessionStateIdle: return "idle";
    case kCastSessionStateStarting: return "starting";
    case kCastSessionStateStarted: return "started";
    case kCastSessionStateEnding: return "ending";
    default: return "unknown";
    }
}

}  // namespace

// --- Scanning and the device list

bool QXPlayToManager::switchIsOn() const {
    // The switch is read from the keychain on each call, so a change takes effect at the next scan
    // request. An empty value and exactly "0" mean off; any other text, even "00", means on.
    KeychainGenericPasswordItem item(QXPlayToManagerKeychainIdentifier,
                                     KeychainGenericPasswordItem::accessGroupWithTeamPrefix(QXPlayToManagerKeychainGroupSuffix));
    std::string value = item.valueData();
    return !value.empty() && value != "0";
}

void QXPlayToManager::startScanPlayToDevices() {
    if (UIApplication::sharedApplication().applicationState() != UIApplicationStateActive) return;
    if (!switchIsOn()) return;
    // The listener is added before the scan starts so that the first devices found are already
    // reported to the manager.
    castDeviceManager_->addListener(self());
    castDeviceManager_->startScanning();
}

// Acts under the same two conditions as the start: the application is active and the switch is on.
// Otherwise the scan and the list stay as they are.
void QXPlayToManager::stopScanPlayToDevices() {
    if (UIApplication::sharedApplication().applicationState() != UIApplicationStateActive) return;
    if (!switchIsOn()) return;
    castDeviceManager_->removeListener(this);
    castDeviceManager_->stopScanning();
    std::lock_guard<std::mutex> lock(devicesMutex_);
    // Emptying the list posts no change notification, so a client that shows the devices has to
    // read the list again after stopping.
    arrayOfPlayToDevices_.clear();
}

std::vector<CastDeviceRef> QXPlayToManager::arrayOfPlayToDevices() const {
    // The caller gets a copy of the list made under the lock and can walk it freely while reports
    // change the original. The device objects themselves are shared with it.
    std::lock_guard<std::mutex> lock(devicesMutex_);
    return arrayOfPlayToDevices_;
}

void QXPlayToManager::scannerDidStartScan() { QXPAppLog("cast device scan started"); }
void QXPlayToManager::scannerDidStopScan() { QXPAppLog("cast device scan stopped"); }

// The look-up, the removal and the append are one step under the list's lock: reports
// come from the kit's thread while clients read the list on theirs.
void QXPlayToManager::deviceDidComeOnline(const CastDeviceRef& device) {
    if (!device) return;
    {
        std::lock_guard<std::mutex> lock(devicesMutex_);
        auto& list = arrayOfPlayToDevices_;
        // A device that reports again replaces its old entry and moves to the end, so an id occurs
        // once at most. With A and B listed, a new report of A leaves B followed by the new A.
        list.erase(std::remove_if(list.begin(), list.end(),
                                  [&](const CastDeviceRef& d) { return d->deviceID() == device->deviceID(); }),
                   list.end());
        list.push_back(device);
    }
    QXPAppLog("cast device online: %s", device->friendlyName().c_str());
    // Posted after the lock is released: an observer may well call arrayOfPlayToDevices() at once,
    // and devicesMutex_ is not recursive, so posting under it could deadlock.
    post(QXNotificationCastDeviceChange, NSDictionary{{QXPlayToChangedDeviceKey, std::make_shared<QXPlayToDeviceBox>(device)}});
}

// Posts the same notification as coming online, with the same key. Observers learn which of the
// two happened by looking for the device in the list, which is already updated by then. The
// selected device and its session are not touched here.
void QXPlayToManager::deviceDidGoOffline(const CastDeviceRef& device) {
    if (!device) return;
    {
        std::lock_guard<std::mutex> lock(devicesMutex_);
        auto& list = arrayOfPlayToDevices_;
        list.erase(std::remove_if(list.begin(), list.end(),
                                  [&](const CastDeviceRef& d) { return d->deviceID() == device->deviceID(); }),
                   list.end());
    }
    QXPAppLog("cast device offline: %s", device->friendlyName().c_str());
    post(QXNotificationCastDeviceChange, NSDictionary{{QXPlayToChangedDeviceKey, std::make_shared<QXPlayToDeviceBox>(device)}});
}

// --- Connection

CastDeviceRef QXPlayToManager::selectedCastDevice() const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return selectedCastDevice_;
}

// Connected means that a media channel is held, not merely that a session was asked for. It is
// therefore false between a first connect and the session's start report, and stays true while a
// session is kept for a resume.
bool QXPlayToManager::isConnected() const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return castRAMP_ != nullptr;
}

// The returned pointer keeps the channel alive outside the lock, but the manager may replace or
// drop it meanwhile. Queued blocks therefore fetch it again and test for null.
std::shared_ptr<QXPlayToMessageStream> QXPlayToManager::castRAMP() const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return castRAMP_;
}

std::shared_ptr<CastApplicationSession> QXPlayToManager::castSession() const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return castSession_;
}

// Returns at once. The outcome arrives later as QXNotificationPlayToManagerSessionDidStart, which
// carries an error if the start failed.
void QXPlayToManager::connectToSelectedCastDevice(const CastDeviceRef& device) {
    if (!device) return;
    auto me = self();
    dispatch_async(dispatchQueue_, [me, device] {
        auto session = std::make_shared<CastApplicationSession>(me->castContext_, device);
        // The delegate is in place before the session is published and started, so no start or
        // failure report can be missed.
        session->setDelegate(me);
        std::shared_ptr<CastApplicationSession> previous;
        {
            std::lock_guard<std::recursive_mutex> guard(me->lock_);
            me->selectedCastDevice_ = device;
            previous = std::move(me->castSession_);
            me->castSession_ = session;
        }
        // The previous session is not ended; it stops reporting to us.
        if (previous) previous->setDelegate(nullptr);
        // The block owns the session, so it survives until the start call even if another connect
        // replaces it first.
        dispatch_async(dispatch_get_main_queue(), [session] {
            session->startSessionWithApplication_argument(kReceiverApplicationID, kReceiverPageAddress, "text/plain");
        });
    });
}

// Only asks for the end. The stored device, session and channel are cleared, and the end
// notification posted, when the session reports back through applicationSessionDidEndWithError.
// Without a media channel nothing is asked at all.
void QXPlayToManager::disconnectFromSelectedCastDevice() {
    auto me = self();
    dispatch_async(dispatchQueue_, [me] {
        CastDeviceRef device;
        std::shared_ptr<CastApplicationSession> session;
        {
            std::lock_guard<std::recursive_mutex> guard(me->lock_);
            if (!me->castRAMP_) {
                QXPAppLog("warning: disconnect without a media channel");
                return;
            }
            // Copies are taken so that the stop request below can wait on the network without
            // lock_ being held, which would block every getter for that time.
            device = me->selectedCastDevice_;
            session = me->castSession_;
        }
        if (device) me->sendReceiverStop(*device);
        // Must be cleared before the session ends. Were it still set, the end report would be
        // taken for a pause of the app, and the connection would be kept with no notification
        // sent.
        me->isResuming_.store(false);
        // Only a starting or started session can be ended. An idle or already ending one is just
        // logged, as is a missing one, for which -1 stands in.
        int state = session ? session->sessionState() : -1;
        if (session && (state == kCastSessionStateStarting || state == kCastSessionStateStarted)) {
            dispatch_async(dispatch_get_main_queue(), [session] { session->endSession(); });
        } else {
            QXPAppLog("disconnect: session %s in state %s", session ? "present" : "absent", sessionStateText(state));
        }
    });
}

// The receiver's stop request. On a UPnP renderer the receiver is the renderer's
// transport, so the request is its Stop action, sent on this thread and bounded by
// kReceiverStopTimeout; its reply and any failure are not used.
void QXPlayToManager::sendReceiverStop(const CastDevice& device) {
    auto url = NSURL::URLWithString(device.avTransportURL());
    std::string body = cast_upnp::BuildSoapRequest(CAST_UPNP_AVTRANSPORT, "Stop", {{"InstanceID", "0"}});
    if (!url || body.empty()) {
        QXPAppLog("warning: no receiver to stop on %s", device.friendlyName().c_str());
        return;
    }
    NSURLRequest request(*url, kReceiverStopTimeout);
    request.setHTTPMethod("POST");
    request.setHTTPBody(body);
    request.setValue_forHTTPHeaderField("text/xml; charset=\"utf-8\"", "Content-Type");
    // The action header holds the service type, a # and the action name inside double quotes. Its
    // action has to match the one in the body, so both must change together.
    request.setValue_forHTTPHeaderField(std::string("\"") + CAST_UPNP_AVTRANSPORT + "#Stop\"", "SOAPACTION");
    request.setValue_forHTTPHeaderField(castContext_->userAgent(), "User-Agent");
    NSError error;
    // The call blocks the serial queue until a reply, a failure or the timeout, so reports and
    // commands queued meanwhile wait behind it.
    NSURLConnection::sendSynchronousRequest_returningResponse_error(request, nullptr, &error);
    if (error) QXPAppLog("receiver stop: %s %ld", error.domain.c_str(), error.code);
}

// Forgets the connection without posting anything, which is left to the callers. The pointers are
// moved out under the lock, while the delegates are detached and the last references dropped
// outside it, so neither runs foreign code with lock_ held.
void QXPlayToManager::clearConnection() {
    std::shared_ptr<CastApplicationSession> session;
    std::shared_ptr<QXPlayToMessageStream> ramp;
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        selectedCastDevice_.reset();
        session = std::move(castSession_);
        ramp = std::move(castRAMP_);
    }
    if (ramp) ramp->setDelegate(nullptr);
    if (session) session->setDelegate(nullptr);
}

void QXPlayToManager::applicationSessionDidStart(CastApplicationSession& session) {
    auto me = self();
    // The address serves only for comparison and is never dereferenced, since the session may be
    // gone by the time the block runs.
    const CastApplicationSession* which = &session;
    dispatch_async(dispatchQueue_, [me, which] {
        std::shared_ptr<CastApplicationSession> current;
        {
            std::lock_guard<std::recursive_mutex> guard(me->lock_);
            current = me->castSession_;
        }
        if (current.get() != which) return;  // a replaced session's late report
        QXPAppLog("cast session started on %@", current->device() ? current->device()->friendlyName() : std::string());
        auto ramp = std::make_shared<QXPlayToMessageStream>();
        // Set before the channel is attached, so that its first status reports already reach the
        // manager.
        ramp->setDelegate(me);
        if (!current->channel()->attachMediaChannel(ramp)) QXPAppLog("warning: the media channel did not attach");
        std::shared_ptr<QXPlayToMessageStream> previous;
        {
            std::lock_guard<std::recursive_mutex> guard(me->lock_);
            // A channel can still be here from before a change of device or a resume. It is
            // silenced below, so that only the new one reports.
            previous = std::move(me->castRAMP_);
            me->castRAMP_ = ramp;
        }
        if (previous) previous->setDelegate(nullptr);
        // A resumed session starts silently: its end was not announced when the application was
        // paused, so for observers it never stopped. The flag is cleared only after this test, and
        // from then on an end counts as real again.
        if (!me->isResuming_.load()) me->post(QXNotificationPlayToManagerSessionDidStart, {});
        me->isResuming_.store(false);
    });
}

void QXPlayToManager::applicationSessionDidFailToStartWithError(CastApplicationSession& session, const NSError& error) {
    auto me = self();
    const CastApplicationSession* which = &session;
    dispatch_async(dispatchQueue_, [me, which, error] {
        {
            std::lock_guard<std::recursive_mutex> guard(me->lock_);
            if (me->castSession_.get() != which) return;
        }
        // Cleared before posting, so an observer that asks isConnected() from its handler gets the
        // new answer.
        me->clearConnection();
        QXPAppLog("cast session failed to start: %s %ld", error.domain.c_str(), error.code);
        // The notification depends on what observers believe. After a fresh connect they wait for
        // a start and receive it with an error; during a resume they still think the session is
        // running, so they are told that it ended.
        me->post(me->isResuming_.load() ? QXNotificationPlayToManagerSessionDidEnd : QXNotificationPlayToManagerSessionDidStart,
                 errorInfo(error));
        me->isResuming_.store(false);
    });
}

void QXPlayToManager::applicationSessionDidEndWithError(CastApplicationSession& session, const NSError& error) {
    auto me = self();
    const CastApplicationSession* which = &session;
    dispatch_async(dispatchQueue_, [me, which, error] {
        std::shared_ptr<CastApplicationSession> current;
        {
            std::lock_guard<std::recursive_mutex> guard(me->lock_);
            if (me->castSession_.get() != which) return;
            current = me->castSession_;
        }
        QXPAppLog("cast session ended on %@: %@", current->device() ? current->device()->friendlyName() : std::string(),
                  error ? error.domain + " " + std::to_string(error.code) + " " + error.localizedDescription
                        : std::string("no error"));
        // The end was brought about by applicationWillResignActive. Device, session and channel
        // stay stored because applicationDidBecomeActive resumes that very session object.
        if (me->isResuming_.load()) return;  // kept for the resume
        me->clearConnection();
        me->post(QXNotificationPlayToManagerSessionDidEnd, errorInfo(error));
    });
}

// --- Application activity

void QXPlayToManager::applicationWillResignActive() {
    auto me = self();
    dispatch_async(dispatchQueue_, [me] {
        // Raised before the session is asked to end. The end report is queued behind this block,
        // so it finds the flag set, keeps the connection and posts nothing;
        // applicationDidBecomeActive then sees the flag and resumes.
        me->isResuming_.store(true);
        std::shared_ptr<CastApplicationSession> session;
        {
            std::lock_guard<std::recursive_mutex> guard(me->lock_);
            session = me->castSession_;
        }
        int state = session ? session->sessionState() : -1;
        if (session && (state == kCastSessionStateStarting || state == kCastSessionStateStarted)) {
            dispatch_async(dispatch_get_main_queue(), [session] { session->endSession(); });
        } else {
            // Nothing was running that could be resumed, so the next activation must not try.
            me->isResuming_.store(false);
        }
    });
}

void QXPlayToManager::applicationDidBecomeActive() {
    auto me = self();
    dispatch_async(dispatchQueue_, [me] {
        // Also covers an activation that follows no pause of a running session, such as the one at
        // launch.
        if (!me->isResuming_.load()) return;
        std::shared_ptr<CastApplicationSession> session;
        {
            std::lock_guard<std::recursive_mutex> guard(me->lock_);
            session = me->castSession_;
        }
        dispatch_async(dispatch_get_main_queue(), [me, session] {
            // A true answer means only that the resume is under way. The flag stays set, so that
            // the start or failure report can tell a resume from a fresh connect, and is cleared
            // there.
            if (session && session->resumeSession()) return;
            me->isResuming_.store(false);
            QXPAppLog("the cast session could not be resumed");
            me->post(QXNotificationPlayToManagerSessionDidEnd,
                     errorInfo(NSError::errorWithDomain_code(QXPlayToResumeErrorDomain, QXPlayToResumeErrorCode)));
        });
    });
}

// --- Media commands

namespace {

void warnNoChannel(const char* what) { QXPAppLog("warning: %s without a media channel", what); }

}  // namespace

// Shared path of the queued commands. False means there was no channel and nothing was sent; true
// means only that the command was queued. A later failure shows up as
// QXNotificationPlayToManagerError, by way of commandDidComplete.
bool QXPlayToManager::sendOnChannel(const char* what,
                                    std::function<std::shared_ptr<CastCommand>(QXPlayToMessageStream&)> send) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (!castRAMP_) {
        warnNoChannel(what);
        return false;
    }
    auto me = self();
    dispatch_async(dispatchQueue_, [me, send = std::move(send)] {
        // Fetched again because the connection may have been cleared or replaced since the check
        // above. A command whose channel is gone is dropped silently, although the caller was told
        // true.
        auto ramp = me->castRAMP();
        if (!ramp) return;
        if (auto command = send(*ramp)) command->setDelegate(me);
    });
    return true;
}

// The volume is passed on as given; no range is enforced here.
bool QXPlayToManager::setVolume(double volume) {
    return sendOnChannel("setVolume", [volume](QXPlayToMessageStream& c) { return c.setStreamVolume(volume); });
}

bool QXPlayToManager::setMuted(bool muted) {
    return sendOnChannel("setMuted", [muted](QXPlayToMessageStream& c) { return c.setStreamMuted(muted); });
}

bool QXPlayToManager::playMedia() {
    return sendOnChannel("playMedia", [](QXPlayToMessageStream& c) { return c.resumeStream(); });
}

bool QXPlayToManager::playStreamFrom(double position) {
    return sendOnChannel("playStreamFrom", [position](QXPlayToMessageStream& c) { return c.playFrom(position); });
}

// Unlike the other commands this one runs directly on the caller's thread and returns the
// channel's own answer. It calls stopStream under lock_, and it can reach the channel ahead of
// commands still waiting in the queue.
bool QXPlayToManager::pauseMedia() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (!castRAMP_) {
        warnNoChannel("pauseMedia");
        return false;
    }
    return castRAMP_->stopStream();
}

// --- Loads

bool QXPlayToManager::castMediaURL_autoplay(const std::string& url, bool autoplay) {
    // The shorter forms all end in the longest one and differ only in what they fill in: no
    // content type, orientation 0, empty cover and title, and -1 for no start position.
    return castMediaURL_contentType_orientation_withCoverImage_andTitle_autoplay_from(url, std::nullopt, 0, "", "",
                                                                                     autoplay, -1);
}
bool QXPlayToManager::castMediaURL_withCoverImage_autoplay(const std::string& url, const std::string& cover,
                                                           bool autoplay) {
    return castMediaURL_contentType_orientation_withCoverImage_andTitle_autoplay_from(url, std::nullopt, 0, cover, "",
                                                                                     autoplay, -1);
}
bool QXPlayToManager::castMediaURL_withCoverImage_andTitle_autoplay(const std::string& url, const std::string& cover,
                                                                    const std::string& title, bool autoplay) {
    return castMediaURL_contentType_orientation_withCoverImage_andTitle_autoplay_from(url, std::nullopt, 0, cover,
                                                                                     title, autoplay, -1);
}
bool QXPlayToManager::castMediaURL_autoplay_from(const std::string& url, bool autoplay, double from) {
    return castMediaURL_contentType_orientation_withCoverImage_andTitle_autoplay_from(url, std::nullopt, 0, "", "",
                                                                                     autoplay, from);
}
bool QXPlayToManager::castMediaURL_withCoverImage_autoplay_from(const std::string& url, const std::string& cover,
                                                                bool autoplay, double from) {
    return castMediaURL_contentType_orientation_withCoverImage_andTitle_autoplay_from(url, std::nullopt, 0, cover, "",
                                                                                     autoplay, from);
}
bool QXPlayToManager::castMediaURL_withCoverImage_andTitle_autoplay_from(const std::string& url,
                                                                         const std::string& cover,
                                                                         const std::string& title, bool autoplay,
                                                                         double from) {
    return castMediaURL_contentType_orientation_withCoverImage_andTitle_autoplay_from(url, std::nullopt, 0, cover,
                                                                                     title, autoplay, from);
}
// An absent content type is allowed here and differs from an empty string: it is sent as an
// explicit null.
bool QXPlayToManager::castMediaURL_contentType_orientation_autoplay_from(const std::string& url,
                                                                         const std::optional<std::string>& contentType,
                                                                         long orientation, bool autoplay, double from) {
    return castMediaURL_contentType_orientation_withCoverImage_andTitle_autoplay_from(url, contentType, orientation,
                                                                                     "", "", autoplay, from);
}
bool QXPlayToManager::castMediaURL_contentType_orientation_withCoverImage_autoplay_from(
    const std::string& url, const std::optional<std::string>& contentType, long orientation, const std::string& cover,
    bool autoplay, double from) {
    return castMediaURL_contentType_orientation_withCoverImage_andTitle_autoplay_from(url, contentType, orientation,
                                                                                     cover, "", autoplay, from);
}

// Needs a selected device, a URL and a media channel, checked in that order, and returns false if
// one is missing. True means that the load was queued, not that the media plays.
bool QXPlayToManager::castMediaURL_contentType_orientation_withCoverImage_andTitle_autoplay_from(
    const std::string& url, const std::optional<std::string>& contentType, long orientation, const std::string& cover,
    const std::string& title, bool autoplay, double from) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (!selectedCastDevice_) {
        QXPAppLog("warning: load without a selected device");
        return false;
    }
    if (url.empty()) {
        QXPAppLog("warning: load without a URL");
        return false;
    }
    if (!castRAMP_) {
        warnNoChannel("load");
        return false;
    }
    auto me = self();
    dispatch_async(dispatchQueue_, [me, url, contentType, orientation, cover, title, autoplay, from] {
        // The start position is not part of the load. It waits here until
        // mediaChannelDidUpdateStatus sees the stream playing. Both places run on the serial
        // queue, so the field needs no lock.
        me->position_ = from;
        CastContentMetadata metadata;
        metadata.title = title;
        metadata.imageURL = cover;
        metadata.contentInfo = NSDictionary{
            {"device_uuid", UIDevice::currentDevice().identifierForVendor()},
            {"content_type", contentType ? NSValueBox(*contentType) : NSValueBox(NSNull{})},
            {"orientation", mapUIImageOrientationToEXIFOrientation(orientation)},
        };
        auto ramp = me->castRAMP();
        if (!ramp) return;
        if (auto command = ramp->loadMedia_contentMetadata_autoplay(url, metadata, autoplay)) command->setDelegate(me);
    });
    return true;
}

long QXPlayToManager::mapUIImageOrientationToEXIFOrientation(long orientation) {
    static constexpr long kExif[] = {1, 3, 6, 8, 2, 4, 5, 7};
    // Values outside 0 to 7 fall back to 1, which is upright in EXIF. So -1 and 8 both give 1,
    // just as 0 does.
    return orientation >= 0 && orientation < 8 ? kExif[orientation] : 1;
}

// --- Reports of the channel and the commands

void QXPlayToManager::mediaChannelDidUpdateStatus(CastMediaChannel&) {
    auto me = self();
    dispatch_async(dispatchQueue_, [me] {
        auto ramp = me->castRAMP();
        if (!ramp) return;
        // The jump waits until the stream plays and its duration is known. After a load from 90,
        // status reports while buffering change nothing; the first one that is playing with a
        // duration seeks to 90 and sets the field to -1, so later reports do not seek again. A
        // load from -1 never seeks, while one from 0 does.
        if (ramp->playerState() == kCastPlayerStatePlaying && ramp->streamDuration() != 0 && me->position_ != -1) {
            // playStreamFrom copies the position into its own queued block, so resetting the field
            // right after it is harmless.
            me->playStreamFrom(me->position_);
            me->position_ = -1;
        }
        me->post(QXNotificationCastRAMPStatusUpdate, NSDictionary{{QXPlayToRampKey, ramp}});
    });
}

void QXPlayToManager::playToMessageStreamDidReceivePhotoStatus(long state) {
    // Posted directly on the reporting thread, without passing through the serial queue, so it is
    // not ordered against the status updates.
    post(QXNotificationPlayToPhotoStatus, NSDictionary{{QXPlayToStateKey, state}});
}

// Only failures are announced; a command that succeeds shows its effect through the channel's
// status updates.
void QXPlayToManager::commandDidComplete(CastCommand& command) {
    // Holds the command until the block has run, as the reference passed in may not outlast this
    // call.
    auto handle = std::static_pointer_cast<CastCommand>(command.shared_from_this());
    auto me = self();
    dispatch_async(dispatchQueue_, [me, handle] {
        if (!handle->hasError()) return;
        QXPAppLog("cast command %s failed: %s %ld", handle->type().c_str(), handle->errorDomain().c_str(),
                  handle->errorCode());
        NSValueBox info = handle->errorInfo();
        // The extra information is used twice: as text for the error's description, and whole
        // inside the QXPlayToError, for observers that need its fields.
        NSError error = NSError::errorWithDomain_code(handle->errorDomain(), handle->errorCode(), info.stringValue());
        me->post(QXNotificationPlayToManagerError, errorInfo(error, info));
    });
}

// A cancelled command is logged and not reported as an error, so observers hear nothing of it.
void QXPlayToManager::commandWasCancelled(CastCommand& command) {
    auto handle = std::static_pointer_cast<CastCommand>(command.shared_from_this());
    dispatch_async(dispatchQueue_, [handle] { QXPAppLog("cast command %s cancelled", handle->type().c_str()); });
}
