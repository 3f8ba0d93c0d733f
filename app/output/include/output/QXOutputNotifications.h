// The names of the output layer's notifications and their userInfo keys, one group per
// part of the layer. Every one is posted on the default notification center.
#ifndef ZQE_APP_OUTPUT_QXOUTPUTNOTIFICATIONS_H
#define ZQE_APP_OUTPUT_QXOUTPUTNOTIFICATIONS_H

// The play-to manager's notifications; object: the manager.
// A device came online or went offline. "changedDevice": the CastDevice (a
// QXPlayToDeviceBox). Posted on the kit's reporting thread.
inline constexpr const char* QXNotificationCastDeviceChange = "QXNotificationCastDeviceChange";
// The receiver reported its media status. "ramp": the media channel
// (QXPlayToMessageStream). Serial queue.
inline constexpr const char* QXNotificationCastRAMPStatusUpdate = "QXNotificationCastRAMPStatusUpdate";
// A media command completed with an error. "error": a QXPlayToError. Serial queue.
inline constexpr const char* QXNotificationPlayToManagerError = "QXNotificationPlayToManagerError";
// The session started (empty userInfo), or failed to start while no resume was pending
// ("error"). Serial queue.
inline constexpr const char* QXNotificationPlayToManagerSessionDidStart = "QXNotificationPlayToManagerSessionDidStart";
// The session ended while no resume was pending, a resumed session failed to start, or
// a resume was refused ("error" when there is one). Serial queue; main for the refusal.
inline constexpr const char* QXNotificationPlayToManagerSessionDidEnd = "QXNotificationPlayToManagerSessionDidEnd";
// The receiver sent "PHOTO_STATUS". "state": integer (0: it could not show the photo).
// Posted on the thread that delivered the message.
inline constexpr const char* QXNotificationPlayToPhotoStatus = "QXNotificationPlayToPhotoStatus";

inline constexpr const char* QXPlayToChangedDeviceKey = "changedDevice";
inline constexpr const char* QXPlayToRampKey = "ramp";
inline constexpr const char* QXPlayToErrorKey = "error";
inline constexpr const char* QXPlayToStateKey = "state";

// Cast playback manager.
// Posted by the cast playback manager on the main thread, object none.
// Device availability changed, or a cast error reset the cast. No userInfo.
inline constexpr const char* QXPNotificationChromecastConnectStatusChange =
    "QXPNotificationChromecastConnectStatusChange";
// The receiver reported a media status (not an idle one while playback is stopped). No userInfo.
inline constexpr const char* QXPNotificationChromecastStreamStatusChanged = "QXPNotificationChromecastStreamStatusChanged";
// The receiver session started or ended, the user chose this device while a cast device was
// selected, or (with "connecting" = "1") a connection to another device is about to start.
inline constexpr const char* QXPNotificationChromecastConnectedDeviceChanged =
    "QXPNotificationChromecastConnectedDeviceChanged";
// A tick of the position poll, or the receiver started playing. No userInfo.
inline constexpr const char* QXPNotificationChromecastStreamPositionChanged =
    "QXPNotificationChromecastStreamPositionChanged";
inline constexpr const char* QXPChromecastConnectingKey = "connecting";
// Posted by the application shell's audio-session listener with the new system volume (a
// float number, 0.0 to 1.0) under QXPKeyVolume; the cast manager passes it to the receiver.
inline constexpr const char* QXPNotificationVolumeChange = "QXPNotificationVolumeChange";
inline constexpr const char* QXPKeyVolume = "KeyVolume";

// Share layer.

#endif
