/*
 * Holds process-wide status values in independent atomics, so threads can read and write them
 * without a lock. The setters only store and notify nobody, so a change of network or connection
 * status needs two steps: store the new value, then call the matching post function. In that order
 * an observer that calls the getter finds the new value. Two values read one after the other are
 * not a joint snapshot.
 */
#include "base/QXPAppStatus.h"

#include <atomic>

#include "base/QXPAppLog.h"
#include "foundation/NSNotificationCenter.h"
#include "foundation/UIDevice.h"

namespace {

std::atomic<int32_t> gNetworkStatus{QXPNetworkStatusNone};
std::atomic<int32_t> gCloudPCConnectionStatus{QXPCloudPCConnectionNone};
std::atomic<bool> gCanUseMobileNetwork{false};
// Stays 0 until recordSystemVersion() or setOsVersion() runs, and until then both version checks
// answer false.
std::atomic<float> gOsVersion{0.0f};
std::atomic<int32_t> gCurrentPlayType{0};
std::atomic<float> gSystemVolume{1.0f};

// Sends no object and empty user info, so observers must fetch the status through the getters.
void post(const char* name) { NSNotificationCenter::defaultCenter().postNotificationName_object_userInfo(name, nullptr, {}); }

}  // namespace

int32_t QXPGetNetworkStatus() { return gNetworkStatus.load(); }
int32_t QXPGetCloudPCConnectionStatus() { return gCloudPCConnectionStatus.load(); }
bool QXPCanUseMobileNetwork() { return gCanUseMobileNetwork.load(); }
bool QXPIsOSVersionAtLeast6() { return gOsVersion.load() >= 6.0f; }
// A recorded 6.1 passes the check for 6 but fails this one; 7.0 passes both.
bool QXPIsOSVersionAtLeast7() { return gOsVersion.load() >= 7.0f; }
bool QXPIsPad() { return UIDevice::currentDevice().userInterfaceIdiom() == UIUserInterfaceIdiomPad; }

void QXPPostCloudPCConnectionStatusChangeNotification() {
    QXPAppLog("");
    post(QXPNotificationCloudPCStatusChange);
}

void QXPPostNetworkStatusChangeNotification() {
    QXPAppLog("");
    post(QXPNotificationNetworkStatusChange);
}

void QXPAppStatus::setNetworkStatus(int32_t status) { gNetworkStatus.store(status); }
void QXPAppStatus::setCloudPCConnectionStatus(int32_t status) { gCloudPCConnectionStatus.store(status); }
void QXPAppStatus::setCanUseMobileNetwork(bool can) { gCanUseMobileNetwork.store(can); }
float QXPAppStatus::osVersion() { return gOsVersion.load(); }
void QXPAppStatus::setOsVersion(float version) { gOsVersion.store(version); }
void QXPAppStatus::recordSystemVersion() { gOsVersion.store(UIDevice_SystemVersionValue()); }
int32_t QXPAppStatus::currentPlayType() { return gCurrentPlayType.load(); }
void QXPAppStatus::setCurrentPlayType(int32_t playType) { gCurrentPlayType.store(playType); }
float QXPAppStatus::systemVolume() { return gSystemVolume.load(); }
void QXPAppStatus::setSystemVolume(float volume) { gSystemVolume.store(volume); }

// Posts nothing, and the version checks answer false again until the version is recorded anew.
void QXPAppStatus::reset() {
    gNetworkStatus.store(QXPNetworkStatusNone);
    gCloudPCConnectionStatus.store(QXPCloudPCConnectionNone);
    gCanUseMobileNetwork.store(false);
    gOsVersion.store(0.0f);
    gCurrentPlayType.store(0);
    gSystemVolume.store(1.0f);
}
