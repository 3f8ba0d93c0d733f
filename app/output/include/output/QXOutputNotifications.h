// The names of the output layer's notifications and their userInfo keys, one group per
// part of the layer. Every one is posted on the default notification center.
#ifndef ZQE_APP_OUTPUT_QXOUTPUTNOTIFICATIONS_H
#define ZQE_APP_OUTPUT_QXOUTPUTNOTIFICATIONS_H

// --- h55a (the play-to manager's notifications; object: the manager) ---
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
// --- end h55a ---

// --- h55b (cast playback manager) ---
// --- end h55b ---

// --- h55c (share layer) ---
// --- end h55c ---

#endif
