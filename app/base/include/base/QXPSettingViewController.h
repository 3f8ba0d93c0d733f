// The user's preferences and the "already shown" marks of hints, kept in the app's user
// defaults and read and written only through these class operations.
//
// Every setter stores its value and flushes the defaults before it returns; a getter
// returns the table value of an absent key (see the .cc) and reads a stored number and a
// stored numeric text alike. removeUserDefault is the sign-out wipe.
//
// Two upward calls go through hooks that the app fills at start-up (the shell's
// application delegate and the Photrail manager live in areas above this one): starting
// and stopping significant-location monitoring, and recording the Photrail start time.
// Without a hook the monitoring calls do nothing, and the start time is stored under
// "CreateTime" directly.
//
// Thread safety: every operation may be called from any thread; the user defaults are
// safe for concurrent use. The hooks are set at start-up, before other threads call.
#ifndef ZQE_APP_BASE_QXPSETTINGVIEWCONTROLLER_H
#define ZQE_APP_BASE_QXPSETTINGVIEWCONTROLLER_H

#include <memory>

// Keys, as other areas read some of them by name.
#define keyUseMobileNetwork "keyUseMobileNetwork"
#define KeyPhotrail "KeyPhotrail"
#define KeyBackgroundUploading "KeyBackgroundUploading"
#define KeyPhotrailRefreshTime "KeyPhotrailRefreshTime"
#define AccessPhotoPermission "AccessPhotoPermission"
#define keyHideOnlineContent "keyHideOnlineContent"
#define keyShowCameraHint "keyShowCameraHint"
#define keyPhotrailShowCameraHint "keyPhotrailShowCameraHint"
#define keyPhotrailShowEnableFirst "keyPhotrailShowEnableFirst"
#define AccessAssetsOnce "AccessAssetsOnce"
#define ShowMPOIndicatorOnceMAV "ShowMPOIndicatorOnceMAV"
#define ShowMPOIndicatorOnceGV "ShowMPOIndicatorOnceGV"
#define QXPPhotrailCreateTimeKey "CreateTime"

// What the preferences call upward. Filled by the shell at start-up.
class QXPSettingHooks {
public:
    virtual ~QXPSettingHooks() = default;
    // The application delegate's significant-location monitoring.
    virtual void startMonitoringSignificantLocationChanges() = 0;
    virtual void stopMonitoringSignificantLocationChanges() = 0;
    // Records now (the instant) as the Photrail start time.
    virtual void recordPhotrailStartTime() = 0;
};

class QXPSettingViewController {
public:
    // Installs the hooks (null: none). Call at start-up.
    static void setHooks(std::shared_ptr<QXPSettingHooks> hooks);

    static bool getUseMobileNetworkValue();
    static void setMobileNetworkDownloadingValuee(bool value);
    static bool getPhotrailValue();
    static void setPhotrailValue(bool value);
    static bool getBackgroundUploadingValue();
    static void setBackgroundUploadingValue(bool value);
    // Stores the flag, then starts (YES) or stops (NO) significant-location monitoring.
    static void handleBackgroundUploadingValueChange(bool value);
    static double getPhotrailRefreshTime();
    static void setPhotrailRefreshTime(double value);
    static bool getAccessPhotoPermissionValue();
    static void setAccessPhotoPermissionValue(bool value);
    static bool getHideOnlineContentValue();
    static void setHideOnlineContentValue(bool value);
    static bool getShowHintValue();
    static void setShowHintValue(bool value);
    static bool getPhotrailShowHintValue();
    static void setPhotrailShowHintValue(bool value);
    // Absent key: NO (and NO is stored) while Photrail is on, else YES.
    static bool getPhotrailShowEnableFirst();
    static void setPhotrailShowEnableFirst(bool value);
    static bool getAccessAssetsOnce();
    static void setAccessAssetsOnceValue(bool value);
    static bool getShowMPOIndicatorMAV();
    static void setShowMPOIndicatorMAV(bool value);
    static bool getShowMPOIndicatorGV();
    static void setShowMPOIndicatorGV(bool value);

    // The sign-out wipe: stores NO under keyUseMobileNetwork, then removes the signed-in
    // user's ten keys. The viewer's indicator marks, "CreateTime" and the skipped update
    // version stay. Every removal is on disk when this returns (the defaults write through).
    static void removeUserDefault();
};

#endif
