/*
 * Keeps one process-wide session of category, volume, route and listeners behind a single mutex,
 * and calls listeners when the volume or route changes. A change is first stored under the lock;
 * then the matching listeners are copied out and called with the lock released. Device changes
 * arrive through a Qt signal, are compared with the last default device id, and take the same path
 * as a route change reported by hand.
 */
#include "media/AudioSession.h"

#include <QAudioDevice>
#include <QCoreApplication>
#include <QMediaDevices>
#include <QObject>
#include <algorithm>
#include <mutex>
#include <vector>

namespace {

// One registration; adding and removing compare all three fields, so one function may be
// registered again with other client data.
struct Listener {
    AudioSessionPropertyID property;
    AudioSessionPropertyListener call;
    void* clientData;
};

struct Session {
    std::mutex lock;
    std::vector<Listener> listeners;
    std::string category = AVAudioSessionCategorySoloAmbient;
    float volume = 1.0f;
    std::string route = "Speaker";
    QByteArray deviceId;  // the default output device followed
};

Session& session() {
    static Session* s = new Session;  // lives as long as the process, like the platform's
    return *s;
}

// Returns a copy so that callers can run the callbacks unlocked: std::mutex is not recursive, and
// a listener that reads the volume or removes itself takes the same lock. A listener removed after
// the copy was made is still called in that round.
std::vector<Listener> listenersFor(AudioSessionPropertyID property) {
    auto& s = session();
    std::lock_guard<std::mutex> guard(s.lock);
    std::vector<Listener> out;
    for (const auto& l : s.listeners) {
        if (l.property == property) out.push_back(l);
    }
    return out;
}

// Matches on the lowercased description, so "USB Headset" gives "Headphone". A null device gives
// an empty name, which AudioSessionGetAudioRoute reports as false.
std::string routeOfDevice(const QAudioDevice& device) {
    if (device.isNull()) return "";
    const QString d = device.description().toLower();
    if (d.contains("headphone") || d.contains("headset") || d.contains("earphone")) return "Headphone";
    if (d.contains("line out") || d.contains("line-out") || d.contains("lineout")) return "LineOut";
    return "Speaker";
}

}  // namespace

int32_t AudioSessionAddPropertyListener(AudioSessionPropertyID property, AudioSessionPropertyListener listener,
                                        void* clientData) {
    // The current route's property is refused here too; only its change can be listened for.
    if (property != kAudioSessionProperty_AudioRouteChange &&
        property != kAudioSessionProperty_CurrentHardwareOutputVolume) {
        return kAudioSessionUnsupportedPropertyError;
    }
    auto& s = session();
    std::lock_guard<std::mutex> guard(s.lock);
    for (const auto& l : s.listeners) {
        if (l.property == property && l.call == listener && l.clientData == clientData) return kAudioSessionNoError;
    }
    s.listeners.push_back({property, listener, clientData});
    return kAudioSessionNoError;
}

int32_t AudioSessionRemovePropertyListener(AudioSessionPropertyID property, AudioSessionPropertyListener listener,
                                           void* clientData) {
    auto& s = session();
    std::lock_guard<std::mutex> guard(s.lock);
    std::erase_if(s.listeners, [&](const Listener& l) {
        return l.property == property && l.call == listener && l.clientData == clientData;
    });
    return kAudioSessionNoError;
}

int32_t AudioSessionGetProperty(AudioSessionPropertyID property, uint32_t* size, void* data) {
    if (property != kAudioSessionProperty_CurrentHardwareOutputVolume) return kAudioSessionUnsupportedPropertyError;
    // A larger buffer is accepted, and *size is then cut to the 4 bytes written.
    if (!size || *size < sizeof(float) || !data) return kAudioSessionBadPropertySizeError;
    auto& s = session();
    std::lock_guard<std::mutex> guard(s.lock);
    *static_cast<float*>(data) = s.volume;
    *size = sizeof(float);
    return kAudioSessionNoError;
}

bool AudioSessionGetAudioRoute(std::string* route) {
    auto& s = session();
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.route.empty()) return false;
    *route = s.route;
    return true;
}

bool AVAudioSession_setCategory(const std::string& category, std::string* error) {
    if (category != AVAudioSessionCategoryAmbient && category != AVAudioSessionCategorySoloAmbient &&
        category != AVAudioSessionCategoryPlayback) {
        if (error) *error = "The operation couldn't be completed: unknown audio session category " + category;
        return false;
    }
    auto& s = session();
    std::lock_guard<std::mutex> guard(s.lock);
    s.category = category;
    return true;
}

std::string AVAudioSession_category() {
    auto& s = session();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.category;
}

void AudioSession_SetOutputVolume(float volume) {
    // Clamping comes before the comparison: at volume 1.0, a request for 1.5 becomes 1.0 and is
    // not announced.
    volume = std::clamp(volume, 0.0f, 1.0f);
    {
        auto& s = session();
        std::lock_guard<std::mutex> guard(s.lock);
        if (s.volume == volume) return;
        s.volume = volume;
    }
    for (const auto& l : listenersFor(kAudioSessionProperty_CurrentHardwareOutputVolume)) {
        l.call(l.clientData, kAudioSessionProperty_CurrentHardwareOutputVolume, sizeof(float), &volume);
    }
}

void AudioSession_RouteDidChange(const std::string& oldRoute, const std::string& newRoute, int32_t reason) {
    {
        auto& s = session();
        std::lock_guard<std::mutex> guard(s.lock);
        // Stored before the listeners run, so one that asks for the route gets the new name; the
        // old one is only in the dictionary.
        s.route = newRoute;
    }
    const NSDictionary change{{kAudioSession_AudioRouteChangeKey_Reason, NSValueBox(static_cast<int>(reason))},
                              {kAudioSession_AudioRouteChangeKey_OldRoute, NSValueBox(oldRoute)}};
    // Listeners receive the dictionary's address, valid only during the call, so they must copy
    // what they want to keep.
    const NSDictionary* data = &change;
    for (const auto& l : listenersFor(kAudioSessionProperty_AudioRouteChange)) {
        l.call(l.clientData, kAudioSessionProperty_AudioRouteChange, sizeof(data), data);
    }
}

void AudioSession_FollowOutputDevices() {
    static QMediaDevices* devices = nullptr;  // one watcher for the process
    // Without an application the pointer stays null, so a later call can still start the watcher;
    // once started, further calls do nothing.
    if (devices || !QCoreApplication::instance()) return;
    devices = new QMediaDevices(QCoreApplication::instance());
    const QAudioDevice current = QMediaDevices::defaultAudioOutput();
    {
        auto& s = session();
        std::lock_guard<std::mutex> guard(s.lock);
        // The starting device is recorded without telling listeners, as a baseline for later
        // comparison.
        s.deviceId = current.id();
        s.route = routeOfDevice(current);
    }
    QObject::connect(devices, &QMediaDevices::audioOutputsChanged, devices, [] {
        const QAudioDevice now = QMediaDevices::defaultAudioOutput();
        std::string oldRoute;
        QByteArray oldId;
        {
            auto& s = session();
            std::lock_guard<std::mutex> guard(s.lock);
            oldRoute = s.route;
            oldId = s.deviceId;
            // The signal reports a changed list of outputs; if the default is still the same
            // device, the route has not changed.
            if (now.id() == oldId) return;
            s.deviceId = now.id();
        }
        // Unplugging the default headset removes its id from the list, giving reason 2; when a new
        // headset takes over while the speakers stay listed, the reason is 1.
        bool oldStillThere = false;
        for (const auto& d : QMediaDevices::audioOutputs()) {
            if (d.id() == oldId) oldStillThere = true;
        }
        AudioSession_RouteDidChange(oldRoute, routeOfDevice(now),
                                    oldStillThere ? kAudioSessionRouteChangeReason_NewDeviceAvailable
                                                  : kAudioSessionRouteChangeReason_OldDeviceUnavailable);
    });
}

void AudioSession_ResetForTesting() {
    auto& s = session();
    std::lock_guard<std::mutex> guard(s.lock);
    // Listeners are dropped without being called, so the reset values are not announced.
    s.listeners.clear();
    s.category = AVAudioSessionCategorySoloAmbient;
    s.volume = 1.0f;
    s.route = "Speaker";
}
