// The application's process-wide status that every screen reads through plain functions:
// the network status, the cloud PC's connection state, whether the network may be used,
// the system version, what the app plays now and the last known output volume.
//
// The application delegate (in the shell, above every screen) owns the values: it writes
// them through QXPAppStatus as it learns them, and the screens, the photo layer and the
// cast manager read them here, so no lower area has to reach up to the delegate. Until
// the delegate writes, the values are those of a fresh launch (no network, no media
// server, version 0, nothing playing, volume 1.0).
//
// Thread safety: every reader and writer may be called from any thread; each value is
// one atomic, read without a lock.
#ifndef ZQE_APP_BASE_QXPAPPSTATUS_H
#define ZQE_APP_BASE_QXPAPPSTATUS_H

#include <cstdint>

// Network status (QXPGetNetworkStatus).
enum QXPNetworkStatus : int32_t {
    QXPNetworkStatusNone = 0,           // no network
    QXPNetworkStatusMobileBlocked = 1,  // only the mobile network, and its use is not allowed
    QXPNetworkStatusMobileAllowed = 2,  // only the mobile network, and its use is allowed
    QXPNetworkStatusWiFi = 3,           // Wi-Fi
};

// The media server's (cloud PC's) connection state; 0 while there is no media server.
enum QXPCloudPCConnection : int32_t {
    QXPCloudPCConnectionNone = 0,
    QXPCloudPCConnectionOffline = 1,
    QXPCloudPCConnectionOnline = 2,
    QXPCloudPCConnectionStandby = 3,
};

int32_t QXPGetNetworkStatus();
int32_t QXPGetCloudPCConnectionStatus();
// The network may be used at all (network status 2 or 3).
bool QXPCanUseMobileNetwork();
// The system version recorded at launch is 6.0 (7.0) or later.
bool QXPIsOSVersionAtLeast6();
bool QXPIsOSVersionAtLeast7();
// The device is a tablet (the platform reports the tablet idiom); every other device,
// and one that cannot tell, is a phone.
bool QXPIsPad();

// Log one line with an empty message, then post QXPNotificationCloudPCStatusChange /
// QXPNotificationNetworkStatusChange (no object, no userInfo) synchronously on the
// calling thread.
void QXPPostCloudPCConnectionStatusChangeNotification();
void QXPPostNetworkStatusChangeNotification();

inline constexpr const char* QXPNotificationCloudPCStatusChange = "QXPNotificationCloudPCStatusChange";
inline constexpr const char* QXPNotificationNetworkStatusChange = "QXPNotificationNetworkStatusChange";

// The stored values behind the functions above, and the delegate's other shared fields.
class QXPAppStatus {
public:
    static void setNetworkStatus(int32_t status);
    static void setCloudPCConnectionStatus(int32_t status);
    static void setCanUseMobileNetwork(bool can);
    static float osVersion();
    static void setOsVersion(float version);
    // Records the system version the device reports, read as a number (7.0 for "7.0.4"),
    // as osVersion: what the launch does, and what the screens lay themselves out by.
    static void recordSystemVersion();

    // What the app plays or casts now: 0 nothing, 1 a video, 2 a slideshow.
    static int32_t currentPlayType();
    static void setCurrentPlayType(int32_t playType);
    // The last known hardware output volume, 0.0 to 1.0.
    static float systemVolume();
    static void setSystemVolume(float volume);

    // Back to the values of a fresh launch (tests).
    static void reset();
};

#endif
