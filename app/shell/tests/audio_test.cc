// The delegate's audio-session listeners: which route changes pause playback (one
// headphone notification) and which do not, and the volume passed on with its value.
#include <gtest/gtest.h>

#include "base/QXPAppStatus.h"
#include "foundation/NSNotificationCenter.h"
#include "media/AudioSession.h"
#include "output/QXOutputNotifications.h"
#include "shell/QXPAppDelegate.h"

namespace {

// Drives the app delegate's audio handling through simulated route and volume changes and counts
// the notifications that come out. SetUp puts two recording observers on the shared notification
// centre and then lets the delegate install its own listeners. Each test feeds the audio session
// directly and reads the recorded values straight after the call, with no wait, so delivery has to
// finish before the feeding call returns.
class AudioTest : public ::testing::Test {
protected:
    void SetUp() override {
        AudioSession_ResetForTesting();
        auto& centre = NSNotificationCenter::defaultCenter();
        centre.addObserver_selector_name_object(
            this, [this](const NSNotification&) { ++headphone_; }, "QXPNotificationHeadPhonePlugChange", nullptr);
        centre.addObserver_selector_name_object(
            this, [this](const NSNotification& n) { volumes_.push_back(n.userInfo()[QXPKeyVolume].doubleValue()); },
            QXPNotificationVolumeChange, nullptr);
        delegate_->initAudioSession();
    }
    // The observer blocks capture this fixture, so they must leave the process-wide centre before
    // it is destroyed.
    void TearDown() override {
        NSNotificationCenter::defaultCenter().removeObserver(this);
        AudioSession_ResetForTesting();
        QXPAppStatus::reset();
    }
    QXPAppDelegatePtr delegate_ = std::make_shared<QXPAppDelegate>();
    int headphone_ = 0;
    std::vector<double> volumes_;
};

TEST_F(AudioTest, OnlyLosingHeadphonesForANonHeadphoneRoutePauses) {
    struct Case {
        const char* oldRoute;
        const char* newRoute;
        int32_t reason;
        int posts;
    };
    // A post needs all three: a headphone-type old route, a new route that is not one, and
    // OldDeviceUnavailable as the reason. The last three rows each break just one of these: the
    // new route, the old route, then the reason.
    const Case cases[] = {
        {"Headphone", "Speaker", kAudioSessionRouteChangeReason_OldDeviceUnavailable, 1},  // unplugged
        {"Headset", "Speaker", kAudioSessionRouteChangeReason_OldDeviceUnavailable, 1},
        {"LineOut", "", kAudioSessionRouteChangeReason_OldDeviceUnavailable, 1},  // no route to read
        {"Speaker", "Headphone", kAudioSessionRouteChangeReason_NewDeviceAvailable, 0},  // plugged in
        {"Headphone", "Headset", kAudioSessionRouteChangeReason_OldDeviceUnavailable, 0},  // still a headset
        {"Speaker", "Speaker", kAudioSessionRouteChangeReason_OldDeviceUnavailable, 0},
        {"Headphone", "Speaker", kAudioSessionRouteChangeReason_Unknown, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.oldRoute) + " -> " + c.newRoute + " reason " + std::to_string(c.reason));
        // Zeroed for each row, so a post from an earlier row cannot count towards this one.
        headphone_ = 0;
        AudioSession_RouteDidChange(c.oldRoute, c.newRoute, c.reason);
        EXPECT_EQ(headphone_, c.posts);
    }
    EXPECT_EQ(AVAudioSession_category(), AVAudioSessionCategoryPlayback);
}

TEST_F(AudioTest, AVolumeChangeIsStoredAndPassedOn) {
    AudioSession_SetOutputVolume(0.25f);
    // Fatal on a mismatch, because the next line indexes the first element.
    ASSERT_EQ(volumes_.size(), 1u);
    EXPECT_FLOAT_EQ(volumes_[0], 0.25);
    EXPECT_FLOAT_EQ(QXPAppStatus::systemVolume(), 0.25f);
    // Registered once: a second set-up adds no second listener.
    delegate_->initAudioSession();
    AudioSession_SetOutputVolume(0.5f);
    // One entry from each volume change; a doubled listener would make it three.
    EXPECT_EQ(volumes_.size(), 2u);
}

}  // namespace
