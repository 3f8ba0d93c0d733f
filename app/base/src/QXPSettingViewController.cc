/*
 * Keeps user preferences in the standard user defaults and passes some changes on to an optional,
 * replaceable hooks object. Most getters go through a typed read that takes a fallback, so each
 * preference chooses what a missing value means. The setters share one write helper that
 * synchronizes after every change. Hooks are fetched under a mutex but called after it is
 * released.
 */
#include "base/QXPSettingViewController.h"

#include <mutex>

#include "base/QXPAppLog.h"
#include "foundation/NSDate.h"
#include "foundation/NSUserDefaults.h"

namespace {

std::mutex gHooksMutex;
std::shared_ptr<QXPSettingHooks> gHooks;

// Hands out its own shared reference, so the object stays alive during a call even if setHooks()
// replaces it meanwhile. As the lock ends here, a hook may call setHooks() without deadlocking on
// the non-recursive mutex.
std::shared_ptr<QXPSettingHooks> hooks() {
    std::lock_guard<std::mutex> lock(gHooksMutex);
    return gHooks;
}

NSUserDefaults& defaults() { return NSUserDefaults::standardUserDefaults(); }

// The platform reads a stored value through its text form, so a stored number and a
// stored numeric text read alike; a value of another kind reads as absent.
bool readBool(const char* key, bool absent) {
    // A missing key also ends at the fallback. With a fallback of true, no value gives true, while
    // a stored number 0 or text "0" gives false.
    const NSValueBox value = defaults().objectForKey(key);
    if (value.isNumber()) return value.boolValue();
    if (value.isString()) return NSString::boolValue(*value.string());
    return absent;
}

double readDouble(const char* key, double absent) {
    const NSValueBox value = defaults().objectForKey(key);
    if (value.isNumber()) return value.doubleValue();
    // Text "2.5" gives 2.5, but text that does not start with a number gives 0, not the fallback.
    if (value.isString()) return NSString::doubleValue(*value.string());
    return absent;
}

// Each call synchronizes, so changing several preferences costs one synchronize per key.
void store(const char* key, const NSValueBox& value) {
    defaults().setObject_forKey(value, key);
    defaults().synchronize();
}

}  // namespace

// Passing null removes the hooks; the setters then still store their values, and
// setPhotrailValue() records the start time itself.
void QXPSettingViewController::setHooks(std::shared_ptr<QXPSettingHooks> h) {
    std::lock_guard<std::mutex> lock(gHooksMutex);
    gHooks = std::move(h);
}

// Reads through boolForKey rather than readBool(), so there is no fallback to choose: a missing
// key is false.
bool QXPSettingViewController::getUseMobileNetworkValue() { return defaults().boolForKey(keyUseMobileNetwork); }

void QXPSettingViewController::setMobileNetworkDownloadingValuee(bool value) {
    store(keyUseMobileNetwork, value);
    QXPAppLog("value=%i", value ? 1 : 0);
}

bool QXPSettingViewController::getPhotrailValue() {
    const bool v = readBool(KeyPhotrail, false);
    QXPAppLog("value=%i", v ? 1 : 0);
    return v;
}

void QXPSettingViewController::setPhotrailValue(bool value) {
    // The start time is recorded for NO as well; a caller that wants none clears it.
    if (auto h = hooks()) {
        h->recordPhotrailStartTime();
    } else {
        // The instant, as the uploader compares it with the photos' dates.
        store(QXPPhotrailCreateTimeKey, NSDate::date());
    }
    // Written after the start time, so without hooks a reader that sees the new flag finds the
    // time already stored.
    store(KeyPhotrail, value);
}

bool QXPSettingViewController::getBackgroundUploadingValue() {
    const bool v = readBool(KeyBackgroundUploading, false);
    QXPAppLog("value=%i", v ? 1 : 0);
    return v;
}

void QXPSettingViewController::setBackgroundUploadingValue(bool value) { store(KeyBackgroundUploading, value); }

// Use this rather than the plain setter when location monitoring must follow the switch. The value
// is stored before the hook runs, so a hook that reads the preference sees the new state. Without
// hooks only the value changes.
void QXPSettingViewController::handleBackgroundUploadingValueChange(bool value) {
    setBackgroundUploadingValue(value);
    if (auto h = hooks()) {
        if (value) {
            h->startMonitoringSignificantLocationChanges();
        } else {
            h->stopMonitoringSignificantLocationChanges();
        }
    }
}

double QXPSettingViewController::getPhotrailRefreshTime() {
    // 0 stands for a refresh time that was never stored.
    const double v = readDouble(KeyPhotrailRefreshTime, 0);
    QXPAppLog("value=%f", v);
    return v;
}

void QXPSettingViewController::setPhotrailRefreshTime(double value) { store(KeyPhotrailRefreshTime, value); }

bool QXPSettingViewController::getAccessPhotoPermissionValue() {
    const bool v = readBool(AccessPhotoPermission, false);
    QXPAppLog("value=%i", v ? 1 : 0);
    return v;
}

void QXPSettingViewController::setAccessPhotoPermissionValue(bool value) {
    store(AccessPhotoPermission, value);
    QXPAppLog("value=%i", value ? 1 : 0);
}

bool QXPSettingViewController::getHideOnlineContentValue() { return readBool(keyHideOnlineContent, false); }

void QXPSettingViewController::setHideOnlineContentValue(bool value) {
    store(keyHideOnlineContent, value);
    QXPAppLog("value=%i", value ? 1 : 0);
}

bool QXPSettingViewController::getShowHintValue() {
    // The fallback is true, so the hint counts as wanted until a caller stores false.
    const bool v = readBool(keyShowCameraHint, true);
    QXPAppLog("value=%i", v ? 1 : 0);
    return v;
}

void QXPSettingViewController::setShowHintValue(bool value) {
    store(keyShowCameraHint, value);
    QXPAppLog("value=%i", value ? 1 : 0);
}

bool QXPSettingViewController::getPhotrailShowHintValue() {
    const bool v = readBool(keyPhotrailShowCameraHint, true);
    QXPAppLog("value=%i", v ? 1 : 0);
    return v;
}

void QXPSettingViewController::setPhotrailShowHintValue(bool value) {
    store(keyPhotrailShowCameraHint, value);
    QXPAppLog("value=%i", value ? 1 : 0);
}

// A stored answer wins. Without one, the result depends on the Photrail switch: if on, false is
// stored and returned; if off, true is returned and nothing is stored, so the next call decides
// afresh. For example, one call made with the switch on fixes the answer at false, even after the
// switch is turned off.
bool QXPSettingViewController::getPhotrailShowEnableFirst() {
    bool v;
    // Presence is tested separately because readBool() alone cannot tell a stored true from its
    // fallback.
    if (!defaults().objectForKey(keyPhotrailShowEnableFirst).isNil()) {
        v = readBool(keyPhotrailShowEnableFirst, true);
    } else if (getPhotrailValue()) {
        // This getter can therefore write to the defaults and synchronize them.
        setPhotrailShowEnableFirst(false);
        v = false;
    } else {
        v = true;
    }
    QXPAppLog("value=%i", v ? 1 : 0);
    return v;
}

void QXPSettingViewController::setPhotrailShowEnableFirst(bool value) {
    store(keyPhotrailShowEnableFirst, value);
    QXPAppLog("value=%i", value ? 1 : 0);
}

bool QXPSettingViewController::getAccessAssetsOnce() {
    const bool v = readBool(AccessAssetsOnce, false);
    QXPAppLog("value=%i", v ? 1 : 0);
    return v;
}

void QXPSettingViewController::setAccessAssetsOnceValue(bool value) {
    store(AccessAssetsOnce, value);
    QXPAppLog("value=%i", value ? 1 : 0);
}

bool QXPSettingViewController::getShowMPOIndicatorMAV() {
    // Reading does not use up the flag: it stays true until setShowMPOIndicatorMAV(false) is
    // called.
    const bool v = readBool(ShowMPOIndicatorOnceMAV, true);
    QXPAppLog("value=%i", v ? 1 : 0);
    return v;
}

void QXPSettingViewController::setShowMPOIndicatorMAV(bool value) {
    store(ShowMPOIndicatorOnceMAV, value);
    QXPAppLog("value=%i", value ? 1 : 0);
}

bool QXPSettingViewController::getShowMPOIndicatorGV() {
    const bool v = readBool(ShowMPOIndicatorOnceGV, true);
    QXPAppLog("value=%i", v ? 1 : 0);
    return v;
}

void QXPSettingViewController::setShowMPOIndicatorGV(bool value) {
    store(ShowMPOIndicatorOnceGV, value);
    QXPAppLog("value=%i", value ? 1 : 0);
}

// Works on the defaults alone: no hook is called, so location monitoring that is already running
// is not stopped here.
void QXPSettingViewController::removeUserDefault() {
    setMobileNetworkDownloadingValuee(false);
    // The defaults write every removal through, so the wipe is on disk when this returns
    // (a crash right after a sign-out cannot bring the last user's preferences back).
    for (const char* key : {keyUseMobileNetwork, KeyPhotrail, KeyBackgroundUploading, AccessPhotoPermission,
                            keyHideOnlineContent, KeyPhotrailRefreshTime, keyShowCameraHint,
                            keyPhotrailShowCameraHint, keyPhotrailShowEnableFirst, AccessAssetsOnce}) {
        // Removing a key differs from storing false: the getters return to their fallbacks, so
        // both camera hints read true again. A new preference is wiped only if its key joins this
        // list.
        defaults().removeObjectForKey(key);
    }
}
