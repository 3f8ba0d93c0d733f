// The app's one gateway to cast devices on the local network, over the cast kit
// (platform/cast, a UPnP-AV renderer underneath): it scans for devices behind the
// developer switch and keeps the list of those online, opens and closes the session of
// the receiver application on the chosen device, attaches its media channel, sends the
// media commands (load, play, seek, stop, volume, mute) and turns the kit's reports and
// the receiver's photo status into the notifications of output/QXOutputNotifications.h.
// It ends the session when the application resigns active and resumes it when it becomes
// active again.
//
// Threads: connect, disconnect, the queued commands and loads, the session, channel and
// command reports and the application's activity changes run on the serial queue
// "QXPlayToManagerQueue"; every start, end and resume of the session is done on the main
// queue. The device list changes under its own lock and is handed out as a copy.
#ifndef ZQE_APP_OUTPUT_QXPLAYTOMANAGER_H
#define ZQE_APP_OUTPUT_QXPLAYTOMANAGER_H

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cast/CastKit.h"
#include "dispatch/NSObject.h"
#include "dispatch/dispatch.h"
#include "foundation/NSError.h"
#include "foundation/NSValueBox.h"
#include "output/QXOutputNotifications.h"
#include "output/QXPlayToMessageStream.h"

// The developer switch: a generic-password item with this generic attribute in the
// shared group "<team prefix>.com.norvel.cloud.Dev-Tool". Empty, missing or "0": no scan.
inline constexpr const char* QXPlayToManagerKeychainIdentifier = "QXPlayToManagerKeychainIdentifier";
inline constexpr const char* QXPlayToManagerKeychainGroupSuffix = "com.norvel.cloud.Dev-Tool";
// The domain and code of a refused resume.
inline constexpr const char* QXPlayToResumeErrorDomain = "Unable to resume the session.";
inline constexpr long QXPlayToResumeErrorCode = 123;

// An error carried in a notification's "error": domain, code and the error information
// the receiver gave (null when none).
class QXPlayToError : public NSObject {
public:
    QXPlayToError(NSError error, NSValueBox info) : error_(std::move(error)), info_(std::move(info)) {}
    const NSError& error() const { return error_; }
    const std::string& domain() const { return error_.domain; }
    long code() const { return error_.code; }
    const NSValueBox& errorInfo() const { return info_; }

private:
    NSError error_;
    NSValueBox info_;
};

// A cast device in a notification's "changedDevice".
class QXPlayToDeviceBox : public NSObject {
public:
    explicit QXPlayToDeviceBox(CastDeviceRef device) : device_(std::move(device)) {}
    const CastDeviceRef& device() const { return device_; }

private:
    CastDeviceRef device_;
};

class QXPlayToManager : public NSObject,
                        public CastDeviceScannerListener,
                        public CastApplicationSessionDelegate,
                        public CastCommandDelegate,
                        public QXPlayToMessageStreamDelegate {
public:
    // The process's manager, made on first use (safe from any thread).
    static std::shared_ptr<QXPlayToManager> sharedManager();
    // A manager of its own, subscribed to the application's activity (tests).
    static std::shared_ptr<QXPlayToManager> create();
    ~QXPlayToManager() override;

    void startScanPlayToDevices();
    void stopScanPlayToDevices();
    // A copy of the online devices, in the order each last came online.
    std::vector<CastDeviceRef> arrayOfPlayToDevices() const;
    CastDeviceRef selectedCastDevice() const;
    void connectToSelectedCastDevice(const CastDeviceRef& device);
    void disconnectFromSelectedCastDevice();
    bool isConnected() const;
    std::shared_ptr<QXPlayToMessageStream> castRAMP() const;
    // The session on the selected device, or null.
    std::shared_ptr<CastApplicationSession> castSession() const;
    bool isResuming() const { return isResuming_.load(); }

    bool setVolume(double volume);
    bool setMuted(bool muted);
    bool playMedia();
    bool playStreamFrom(double position);
    bool pauseMedia();

    // The load family: every variant fills what it does not name with no content type,
    // orientation 0, no cover image, no title and start position -1.
    bool castMediaURL_autoplay(const std::string& url, bool autoplay);
    bool castMediaURL_withCoverImage_autoplay(const std::string& url, const std::string& cover, bool autoplay);
    bool castMediaURL_withCoverImage_andTitle_autoplay(const std::string& url, const std::string& cover,
                                                       const std::string& title, bool autoplay);
    bool castMediaURL_autoplay_from(const std::string& url, bool autoplay, double from);
    bool castMediaURL_withCoverImage_autoplay_from(const std::string& url, const std::string& cover, bool autoplay,
                                                   double from);
    bool castMediaURL_withCoverImage_andTitle_autoplay_from(const std::string& url, const std::string& cover,
                                                            const std::string& title, bool autoplay, double from);
    bool castMediaURL_contentType_orientation_autoplay_from(const std::string& url,
                                                            const std::optional<std::string>& contentType,
                                                            long orientation, bool autoplay, double from);
    bool castMediaURL_contentType_orientation_withCoverImage_autoplay_from(
        const std::string& url, const std::optional<std::string>& contentType, long orientation,
        const std::string& cover, bool autoplay, double from);
    // Empty cover or title: none given.
    bool castMediaURL_contentType_orientation_withCoverImage_andTitle_autoplay_from(
        const std::string& url, const std::optional<std::string>& contentType, long orientation,
        const std::string& cover, const std::string& title, bool autoplay, double from);

    // Image orientations 0-7 give the Exif codes 1, 3, 6, 8, 2, 4, 5, 7; anything else 1.
    static long mapUIImageOrientationToEXIFOrientation(long orientation);

    // Application activity (also reached through the application's notifications).
    void applicationWillResignActive();
    void applicationDidBecomeActive();

    // The receiver application's settings (the UPnP backend does not use them).
    static constexpr const char* kReceiverApplicationID = "6f0e2c1a-3b5d-4e7f-9a1c-2d3e4f5a6b7c";
    static constexpr const char* kReceiverPageAddress = "http://receiver.invalid/";
    // The bound of the receiver stop request.
    static constexpr double kReceiverStopTimeout = 5.0;

    // Kit reports.
    void scannerDidStartScan() override;
    void scannerDidStopScan() override;
    void deviceDidComeOnline(const CastDeviceRef& device) override;
    void deviceDidGoOffline(const CastDeviceRef& device) override;
    void applicationSessionDidStart(CastApplicationSession& session) override;
    void applicationSessionDidFailToStartWithError(CastApplicationSession& session, const NSError& error) override;
    void applicationSessionDidEndWithError(CastApplicationSession& session, const NSError& error) override;
    void commandDidComplete(CastCommand& command) override;
    void commandWasCancelled(CastCommand& command) override;
    void mediaChannelDidUpdateStatus(CastMediaChannel& channel) override;
    void playToMessageStreamDidReceivePhotoStatus(long state) override;

    QXPlayToManager();

private:
    // A media command sent on the manager's queue over the channel of the moment; false
    // (logged) when there is no channel now.
    bool sendOnChannel(const char* what, std::function<std::shared_ptr<CastCommand>(QXPlayToMessageStream&)> send);
    void subscribe();
    bool switchIsOn() const;
    void clearConnection();
    void sendReceiverStop(const CastDevice& device);
    void post(const char* name, NSDictionary userInfo);
    std::shared_ptr<QXPlayToManager> self();

    dispatch_queue_t dispatchQueue_;
    std::shared_ptr<CastContext> castContext_;
    std::shared_ptr<CastDeviceScanner> castDeviceManager_;

    mutable std::mutex devicesMutex_;
    std::vector<CastDeviceRef> arrayOfPlayToDevices_;

    mutable std::recursive_mutex lock_;  // the connection fields
    CastDeviceRef selectedCastDevice_;
    std::shared_ptr<CastApplicationSession> castSession_;
    std::shared_ptr<QXPlayToMessageStream> castRAMP_;
    double position_ = -1;  // serial queue only
    std::atomic<bool> isResuming_{false};
    const void* observerToken_ = nullptr;
};

#endif
