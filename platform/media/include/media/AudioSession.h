// The audio session: the category, the output route and the hardware output volume, and
// listeners for route and volume changes, in the shape of the platform's audio-session
// functions.
//
// On the desktop the route is the default audio output device (Qt's media devices): its
// description decides the route name ("Headphone" when it names headphones or a headset,
// "LineOut" for a line output, else "Speaker"). A change of the default output device is
// a route change: reason 2 (old device unavailable) when the old device is gone from the
// list of outputs, else reason 1 (new device available). The hardware output volume is
// the app's own output volume (0.0 to 1.0), which the app's players set through
// AudioSession_SetOutputVolume; each change is announced to the volume listeners.
//
// Thread safety: every function may be called from any thread; listeners are called on
// the thread that made the change (the main thread for device changes), with no lock
// held.
#ifndef ZQE_PLATFORM_MEDIA_AUDIOSESSION_H
#define ZQE_PLATFORM_MEDIA_AUDIOSESSION_H

#include <cstdint>
#include <string>

#include "foundation/NSValueBox.h"

using AudioSessionPropertyID = uint32_t;
inline constexpr AudioSessionPropertyID kAudioSessionProperty_AudioRouteChange = 0x726f6368;             // 'roch'
inline constexpr AudioSessionPropertyID kAudioSessionProperty_CurrentHardwareOutputVolume = 0x63686f76;  // 'chov'
inline constexpr AudioSessionPropertyID kAudioSessionProperty_AudioRoute = 0x726f7574;                   // 'rout'

enum : int32_t {
    kAudioSessionRouteChangeReason_Unknown = 0,
    kAudioSessionRouteChangeReason_NewDeviceAvailable = 1,
    kAudioSessionRouteChangeReason_OldDeviceUnavailable = 2,
};

// The route-change dictionary's keys: the reason (int32) and the old route (string).
inline const std::string kAudioSession_AudioRouteChangeKey_Reason = "OutputDeviceDidChange_Reason";
inline const std::string kAudioSession_AudioRouteChangeKey_OldRoute = "OutputDeviceDidChange_OldRoute";

// `data` is, for kAudioSessionProperty_AudioRouteChange, a `const NSDictionary*` (the
// change dictionary) with `size` sizeof(void*); for the volume, a `const float*` with
// `size` 4.
using AudioSessionPropertyListener = void (*)(void* clientData, AudioSessionPropertyID property, uint32_t size,
                                              const void* data);

enum : int32_t {
    kAudioSessionNoError = 0,
    kAudioSessionUnsupportedPropertyError = 0x70727074,  // 'prpt'
    kAudioSessionBadPropertySizeError = 0x2173697a,      // '!siz'
};

// Adds a listener for the route change or the volume; the same listener and client
// data twice is kept once. Listeners stay for the life of the process (or until removed).
int32_t AudioSessionAddPropertyListener(AudioSessionPropertyID property, AudioSessionPropertyListener listener,
                                        void* clientData);
int32_t AudioSessionRemovePropertyListener(AudioSessionPropertyID property, AudioSessionPropertyListener listener,
                                           void* clientData);
// The volume into a float (`*size` 4).
int32_t AudioSessionGetProperty(AudioSessionPropertyID property, uint32_t* size, void* data);
// The current route's name ("Speaker", "Headphone", "LineOut"); false when no output
// device is known.
bool AudioSessionGetAudioRoute(std::string* route);

// The shared session's category.
inline const std::string AVAudioSessionCategoryAmbient = "AVAudioSessionCategoryAmbient";
inline const std::string AVAudioSessionCategorySoloAmbient = "AVAudioSessionCategorySoloAmbient";
inline const std::string AVAudioSessionCategoryPlayback = "AVAudioSessionCategoryPlayback";
// Sets the category; false with the reason in *error for an unknown one.
bool AVAudioSession_setCategory(const std::string& category, std::string* error);
std::string AVAudioSession_category();

// The app's output volume (clamped to 0.0 .. 1.0); announced to the volume listeners
// when it changes.
void AudioSession_SetOutputVolume(float volume);

// Starts following the default output device (needs the Qt application; called by the
// window host, and by tests). Without it the route is the one last given below.
void AudioSession_FollowOutputDevices();
// A route change as the device list produces it: `oldRoute` to `newRoute` for `reason`.
// For tests, where no real device can be plugged in or out.
void AudioSession_RouteDidChange(const std::string& oldRoute, const std::string& newRoute, int32_t reason);

// Back to a fresh process: no listeners, default category, volume 1.0, route "Speaker".
void AudioSession_ResetForTesting();

#endif
