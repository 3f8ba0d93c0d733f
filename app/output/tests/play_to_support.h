// What the play-to tests share: a recorder of the manager's notifications, and the
// environment (an active application, the keychain in a temporary folder holding the
// developer switch, the cast kit pointed at a fake renderer).
#ifndef ZQE_APP_OUTPUT_TESTS_PLAY_TO_SUPPORT_H
#define ZQE_APP_OUTPUT_TESTS_PLAY_TO_SUPPORT_H

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cast/CastKit.h"
#include "dispatch/dispatch.h"
#include "fake_upnp_renderer.h"
#include "foundation/NSNotificationCenter.h"
#include "keychain.h"
#include "keychain_item.h"
#include "output/QXPlayToManager.h"
#include "test_support.h"
#include "uikit/UIApplication.h"

namespace play_to_test {

using namespace std::chrono_literals;

struct Posted {
    std::string name;
    NSDictionary userInfo;
    std::thread::id thread;
};

// Records the play-to notifications of one manager.
class NotificationLog {
public:
    explicit NotificationLog(const NSObject* sender) {
        for (const char* name : {QXNotificationCastDeviceChange, QXNotificationCastRAMPStatusUpdate,
                                 QXNotificationPlayToManagerError, QXNotificationPlayToManagerSessionDidStart,
                                 QXNotificationPlayToManagerSessionDidEnd, QXNotificationPlayToPhotoStatus})
            NSNotificationCenter::defaultCenter().addObserver_selector_name_object(
                this, [this](const NSNotification& n) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    posted_.push_back({n.name(), n.userInfo(), std::this_thread::get_id()});
                },
                name, sender);
    }
    ~NotificationLog() { NSNotificationCenter::defaultCenter().removeObserver(this); }

    std::vector<Posted> all() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return posted_;
    }
    std::vector<Posted> named(const std::string& name) const {
        std::vector<Posted> out;
        for (auto& p : all())
            if (p.name == name) out.push_back(p);
        return out;
    }
    size_t count(const std::string& name) const { return named(name).size(); }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        posted_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<Posted> posted_;
};

// Runs the main queue (the session's starts, ends and resumes run there) until `done`.
inline bool RunMainUntil(const std::function<bool()>& done, std::chrono::milliseconds bound = 10000ms) {
    return Dispatch_RunMainUntil(done, bound);
}

// The error a notification carries, or null.
inline std::shared_ptr<QXPlayToError> ErrorOf(const Posted& p) {
    return p.userInfo[QXPlayToErrorKey].objectAs<QXPlayToError>();
}

inline std::string DevToolGroup() {
    return KeychainGenericPasswordItem::accessGroupWithTeamPrefix(QXPlayToManagerKeychainGroupSuffix);
}

// The keychain in `folder`, entitled to the developer tools' group; the switch holds
// `value` (none: the item is absent).
inline void SetUpKeychain(const std::string& folder, const std::optional<std::string>& value) {
    KeychainSettings s = Keychain_DefaultSettings();
    s.rootFolder = folder;
    s.accessGroups.push_back(s.bundleSeedId + "." + QXPlayToManagerKeychainGroupSuffix);
    Keychain_Configure(s);
    KeychainGenericPasswordItem item(QXPlayToManagerKeychainIdentifier, DevToolGroup());
    if (value) ASSERT_EQ(item.setValueData(*value), KEYCHAIN_STATUS_OK);
    else item.resetKeychainItem();
}

inline void SetSwitch(const std::optional<std::string>& value) {
    KeychainGenericPasswordItem item(QXPlayToManagerKeychainIdentifier, DevToolGroup());
    if (value) ASSERT_EQ(item.setValueData(*value), KEYCHAIN_STATUS_OK);
    else item.resetKeychainItem();
}

inline void PointKitAt(const fake::FakeUPnPRenderer& renderer) {
    CastSettings s;
    s.searchAddress = renderer.SearchAddress();
    s.searchRound = 200ms;
    s.offlineAfterRounds = 1000;  // a loaded machine missing a round is no offline report
    s.pollInterval = 200ms;
    s.requestTimeout = 3000ms;
    CastKit_SetSettings(s);
}

inline void LaunchApplication() {
    UIApplication::sharedApplication().resetForTesting();
    UIApplication::sharedApplication().launch(std::make_shared<UIApplicationDelegate>());
}

}  // namespace play_to_test

#endif
