// The cast-device kit: a context, a device scanner, a receiver-application session, a
// media channel with command handles, and content metadata, as the play-to manager uses
// them. Underneath is a UPnP-AV MediaRenderer control point of our own:
//   - scanning sends SSDP M-SEARCH for MediaRenderer:1 to the search address (the LAN's
//     multicast group, or a unicast address in tests) and fetches each new device's
//     description; a device that stops answering for CastSettings.offlineAfterRounds
//     rounds goes offline;
//   - a session "starts" once the device's description is fetched again and has an
//     AVTransport (the receiver application id and its argument are not used by UPnP);
//   - the media channel's commands become AVTransport and RenderingControl actions, and
//     the renderer's transport and position are polled every CastSettings.pollInterval
//     and handed to the channel as the receiver's messages would be: "STATUS" (and
//     "RESPONSE" for a command, with "error" {"domain","code","error_info"} on a UPnP
//     fault), plus {"type":"PHOTO_STATUS","state":1} once a photo plays or stops without
//     fault and state 0 when the renderer refuses it (UPnP error 714 or 716).
//
// Threads: the scanner runs one thread between startScanning and stopScanning, and reports
// to its listeners on it. A session runs one worker thread from start to end (or its
// destruction): every action, poll, delegate report of the session, the channel and
// the commands happens there, in order. Objects may be called from any thread.
// Replies are size-bounded and parsed defensively (cast/upnp.h).
#ifndef ZQE_PLATFORM_CAST_CASTKIT_H
#define ZQE_PLATFORM_CAST_CASTKIT_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dispatch/NSObject.h"
#include "foundation/NSError.h"
#include "foundation/NSValueBox.h"

#define CastKitErrorDomain "CastKitErrorDomain"
#define CastUPnPErrorDomain "upnp"
// Codes of CastKitErrorDomain.
constexpr long kCastErrorNetwork = -1;        // the device did not answer or answered garbage
constexpr long kCastErrorNoTransport = -2;    // its description has no AVTransport service
constexpr long kCastErrorNotConnected = -3;   // a command on a channel without a session
constexpr long kCastErrorCancelled = -4;      // the session ended before the command ran

// Session states.
constexpr int kCastSessionStateIdle = 0;
constexpr int kCastSessionStateStarting = 1;
constexpr int kCastSessionStateStarted = 2;
constexpr int kCastSessionStateEnding = 3;
// Player states of the media channel.
constexpr int kCastPlayerStateUnknown = -1;
constexpr int kCastPlayerStateIdle = 0;
constexpr int kCastPlayerStateStopped = 1;
constexpr int kCastPlayerStatePlaying = 2;

// Process-wide settings of the renderer backend, read when a scan or session starts.
struct CastSettings {
    // Where M-SEARCH goes: "239.255.255.250:1900" on the LAN; tests give the fake
    // renderer's "127.0.0.1:<port>". A loopback target makes the scanner bind 127.0.0.1.
    std::string searchAddress = "239.255.255.250:1900";
    std::chrono::milliseconds searchRound{3000};   // one search and its answers
    int offlineAfterRounds = 3;
    std::chrono::milliseconds pollInterval{1000};  // transport and position polls
    int lostAfterPolls = 3;  // polls in a row left unanswered that end a session
    std::chrono::milliseconds requestTimeout{5000};
};
void CastKit_SetSettings(const CastSettings& settings);
CastSettings CastKit_Settings();

class CastContext : public NSObject {
public:
    explicit CastContext(std::string userAgent) : userAgent_(std::move(userAgent)) {}
    const std::string& userAgent() const { return userAgent_; }

private:
    std::string userAgent_;
};

// One renderer as found by a scan. Immutable.
class CastDevice : public NSObject {
public:
    CastDevice(std::string deviceID, std::string friendlyName, std::string ipAddress, std::string location,
               std::string avTransportURL, std::string renderingControlURL)
        : deviceID_(std::move(deviceID)), friendlyName_(std::move(friendlyName)), ipAddress_(std::move(ipAddress)),
          location_(std::move(location)), avTransportURL_(std::move(avTransportURL)),
          renderingControlURL_(std::move(renderingControlURL)) {}
    const std::string& deviceID() const { return deviceID_; }  // the UDN (else the USN)
    const std::string& friendlyName() const { return friendlyName_; }
    const std::string& ipAddress() const { return ipAddress_; }
    const std::string& location() const { return location_; }  // the description URL
    const std::string& avTransportURL() const { return avTransportURL_; }
    const std::string& renderingControlURL() const { return renderingControlURL_; }

private:
    std::string deviceID_, friendlyName_, ipAddress_, location_, avTransportURL_, renderingControlURL_;
};
using CastDeviceRef = std::shared_ptr<const CastDevice>;

class CastDeviceScannerListener {
public:
    virtual ~CastDeviceScannerListener() = default;
    virtual void scannerDidStartScan() {}
    virtual void scannerDidStopScan() {}
    virtual void deviceDidComeOnline(const CastDeviceRef& device) = 0;
    virtual void deviceDidGoOffline(const CastDeviceRef& device) = 0;
};

class CastDeviceScanner : public NSObject {
public:
    explicit CastDeviceScanner(std::shared_ptr<CastContext> context);
    ~CastDeviceScanner() override;  // stops the scan

    // Listeners are held weakly; a listener added twice is told once.
    void addListener(const std::shared_ptr<CastDeviceScannerListener>& listener);
    void removeListener(const CastDeviceScannerListener* listener);
    // Starts the scan thread (no-op when running); scannerDidStartScan follows on it.
    void startScanning();
    // Stops and joins the scan thread, then tells scannerDidStopScan on the calling
    // thread. The devices found are forgotten, with no offline reports.
    void stopScanning();
    bool isScanning() const;
    std::vector<CastDeviceRef> devices() const;

private:
    struct Found {
        CastDeviceRef device;
        int missedRounds = 0;
    };
    void run();
    void report(const std::function<void(CastDeviceScannerListener&)>& call);

    std::shared_ptr<CastContext> context_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
    std::vector<std::weak_ptr<CastDeviceScannerListener>> listeners_;
    std::vector<Found> found_;
};

class CastContentMetadata {
public:
    std::string title;
    std::string imageURL;
    NSDictionary contentInfo;  // "content_type": "photo" / "video" / null, ...
};

class CastCommand;
class CastCommandDelegate {
public:
    virtual ~CastCommandDelegate() = default;
    virtual void commandDidComplete(CastCommand& command) = 0;
    virtual void commandWasCancelled(CastCommand& command) = 0;
};

// The handle of one sent command. Its delegate is told exactly once, on the session's
// worker, that it completed (possibly with an error) or was cancelled; a delegate set
// after that is told at once on the setting thread.
class CastCommand : public NSObject {
public:
    CastCommand(long cmdId, std::string type) : cmdId_(cmdId), type_(std::move(type)) {}
    long cmdId() const { return cmdId_; }
    const std::string& type() const { return type_; }
    bool hasError() const;
    std::string errorDomain() const;
    long errorCode() const;
    NSValueBox errorInfo() const;
    void setDelegate(const std::shared_ptr<CastCommandDelegate>& delegate);

    // Kit side: records the outcome and tells the delegate (once).
    void finish(bool cancelled, std::string domain, long code, NSValueBox info);

private:
    const long cmdId_;
    const std::string type_;
    mutable std::mutex mutex_;
    bool finished_ = false, cancelled_ = false;
    std::string domain_;
    long code_ = 0;
    NSValueBox info_;
    std::weak_ptr<CastCommandDelegate> delegate_;
};

class CastMediaChannel;
class CastMediaChannelDelegate {
public:
    virtual ~CastMediaChannelDelegate() = default;
    virtual void mediaChannelDidUpdateStatus(CastMediaChannel& channel) = 0;
};

class CastSessionEngine;  // the session's worker (inside the kit)

// The media channel of a session. Subclasses may take over didReceiveMessage (the
// receiver's messages as parsed JSON); the base handles "STATUS" and "RESPONSE".
class CastMediaChannel : public NSObject {
public:
    CastMediaChannel() = default;
    // Each answers the command's handle, or null when the channel is not attached to a
    // started session (nothing is sent).
    std::shared_ptr<CastCommand> loadMedia_contentMetadata_autoplay(const std::string& contentID,
                                                                    const CastContentMetadata& metadata, bool autoplay);
    std::shared_ptr<CastCommand> resumeStream();
    std::shared_ptr<CastCommand> playFrom(double position);
    // Sends Stop without a handle; false when not attached.
    bool stopStream();
    std::shared_ptr<CastCommand> setStreamVolume(double volume);  // 0.0-1.0 (clamped)
    std::shared_ptr<CastCommand> setStreamMuted(bool muted);

    int playerState() const;
    double streamPosition() const;
    double streamDuration() const;
    void setDelegate(const std::shared_ptr<CastMediaChannelDelegate>& delegate);

    // Called on the session's worker with each message of the receiver.
    virtual void didReceiveMessage(const NSValueBox& message);

protected:
    // The kit's own handling of a message (status and command replies).
    void handleMessage(const NSValueBox& message);

private:
    friend class CastSessionEngine;
    friend class CastApplicationChannel;
    std::shared_ptr<CastCommand> send(const std::string& type, std::function<void(CastSessionEngine&, long)> action);
    void cancelPending();

    mutable std::mutex mutex_;
    std::weak_ptr<CastSessionEngine> engine_;
    std::weak_ptr<CastMediaChannelDelegate> delegate_;
    long nextCmdId_ = 1;
    std::vector<std::shared_ptr<CastCommand>> pending_;
    int playerState_ = kCastPlayerStateUnknown;
    double position_ = 0, duration_ = 0;
};

// The session's application channel, onto which a media channel is attached.
class CastApplicationChannel : public NSObject {
public:
    explicit CastApplicationChannel(std::weak_ptr<CastSessionEngine> engine) : engine_(std::move(engine)) {}
    // Attaches `channel` (replacing any earlier one, whose pending commands are
    // cancelled); false when the session has not started.
    bool attachMediaChannel(const std::shared_ptr<CastMediaChannel>& channel);

private:
    std::weak_ptr<CastSessionEngine> engine_;
};

class CastApplicationSession;
class CastApplicationSessionDelegate {
public:
    virtual ~CastApplicationSessionDelegate() = default;
    virtual void applicationSessionDidStart(CastApplicationSession& session) = 0;
    virtual void applicationSessionDidFailToStartWithError(CastApplicationSession& session, const NSError& error) = 0;
    // `error` is "no error" for an ordinary end.
    virtual void applicationSessionDidEndWithError(CastApplicationSession& session, const NSError& error) = 0;
};

class CastApplicationSession : public NSObject {
public:
    CastApplicationSession(std::shared_ptr<CastContext> context, CastDeviceRef device);
    ~CastApplicationSession() override;  // ends the worker without reports

    void setDelegate(const std::shared_ptr<CastApplicationSessionDelegate>& delegate);
    // Starts (state starting); the outcome is reported to the delegate. False when the
    // session is not idle.
    bool startSessionWithApplication_argument(const std::string& applicationID, const std::string& argument,
                                              const std::string& mimeType);
    // Ends a starting or started session (state ending, then idle and the end report).
    // False when there is nothing to end.
    bool endSession();
    // Starts again an idle session that had started before; false otherwise.
    bool resumeSession();
    int sessionState() const;
    std::shared_ptr<CastApplicationChannel> channel() const;
    const CastDeviceRef& device() const { return device_; }

private:
    std::shared_ptr<CastContext> context_;
    CastDeviceRef device_;
    std::shared_ptr<CastSessionEngine> engine_;
};

#endif
