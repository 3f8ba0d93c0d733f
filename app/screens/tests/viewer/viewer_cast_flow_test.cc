// The viewer with a cast device chosen, against the daemon in process, the loopback cloud,
// the PC stand-in and the fake renderer on 127.0.0.1: a slideshow started in the viewer is
// cast step by step, each step's photo reaching the renderer before the viewer moves on;
// and while the device is chosen the bars stay, whatever the tap or the fade timer does.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "base/QXPAppStatus.h"
#include "foundation/NSBundle.h"
#include "output/QXPChromecastManager.h"
#include "output/QXPSlideshowManager.h"
#include "play_to_support.h"
#include "ui/QXAlertView.h"
#include "ui/QXPLoadingActivityAlert.h"
#include "viewer_flow_fixture.h"

namespace {

constexpr const char* kRendererName = "Den TV";

// What the indicator says while the viewer casts to the renderer.
std::string PlayingText() { return std::string("Now Playing on \"") + kRendererName + "\""; }

// The path and query of an address ("http://host:port/a/b?c" gives "/a/b?c").
std::string PathOf(const std::string& url) {
    const size_t scheme = url.find("://");
    const size_t slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    return slash == std::string::npos ? std::string() : url.substr(slash);
}

// An observer of the slideshow clock that hands each step to the test.
struct StepLog : SlideshowTimesupCallerDelegate {
    std::function<void(const NSDictionary&)> onStep;
    void timesup(const NSDictionary& step) override {
        if (onStep) onStep(step);
    }
};

class ViewerCastFlowTest : public zqe_viewer_test::ViewerFlowTest {
protected:
    void SetUp() override {
        ViewerFlowTest::SetUp();
        if (HasFatalFailure()) return;
        RunAsTheApp();
        UseTheAppsResources();
        // The developer switch on in the fixture's keychain; the kit searches the renderer.
        savedKeychain_ = Keychain_GetSettings();
        ASSERT_NO_FATAL_FAILURE(play_to_test::SetUpKeychain(savedKeychain_.rootFolder, "1"));
        ASSERT_TRUE(harness_->launch());
        ASSERT_TRUE(renderer_.Start());
        play_to_test::PointKitAt(renderer_);
        playTo_ = QXPlayToManager::create();
        cast_ = QXPChromecastManager::create(playTo_, clock_);
        cast_->setCloudManager(manager_);
        cast_->startService();
    }
    void TearDown() override {
        if (viewer_) viewer_->pauseBtnClicked(nullptr);
        clock_->stop();
        clock_->removeAllObservers();
        if (cast_) {
            cast_->stopService();
            cast_->stopGetCastPlayVideoProgressTimer();
            if (playTo_->selectedCastDevice()) {
                playTo_->disconnectFromSelectedCastDevice();
                RunUntil([&] { return !playTo_->selectedCastDevice(); }, std::chrono::seconds(30));
            }
        }
        QXPLoadingActivityAlert::dismiss();
        QXAlertView::resetClassStateForTesting();
        ViewerFlowTest::TearDown();
        cast_.reset();
        playTo_.reset();
        renderer_.Stop();
        CastKit_SetSettings(CastSettings{});
        Keychain_Configure(savedKeychain_);
        QXPAppStatus::reset();
    }

    // The viewer over the ten PC photos at `index`, casting through the test's managers.
    void Open(int32_t index) {
        OpenViewer(Source(false), index);
        viewer_->setSlideshowManager(clock_);
        viewer_->setCastManager(cast_);
    }
    // The device sheet, as the user picks the renderer in it: the viewer hears the change.
    void ChooseRenderer() {
        ASSERT_TRUE(RunUntil([&] { return cast_->connectStatus(); })) << "the renderer was not found";
        auto sheet = cast_->getChromecastDevicesListActionSheet();
        int index = -1;
        for (int i = 0; i < sheet->numberOfButtons(); ++i)
            if (sheet->buttonTitleAtIndex(i) == kRendererName) index = i;
        ASSERT_GE(index, 0);
        ASSERT_TRUE(cast_->handleChromecastActionSheet_clickedButtonAtIndex(sheet.get(), index));
        ASSERT_TRUE(RunUntil([&] { return playTo_->isConnected() && viewer_->currentCastDevice(); }))
            << "the viewer did not take the chosen device";
    }
    // The photo of the source whose address the renderer was last told to show, as its
    // index; -1 when none matches.
    int32_t LastCastIndex() const {
        std::string uri;
        for (const auto& c : renderer_.Commands())
            if (c.action == "SetAVTransportURI" && c.args.count("CurrentURI")) uri = c.args.at("CurrentURI");
        if (uri.empty()) return -1;
        auto list = viewer_->dataSource()->images();
        for (size_t i = 0; i < list->size(); ++i) {
            auto remote = (*list)[i]->remoteURL();
            if (remote && PathOf(remote->absoluteString()) == PathOf(uri)) return static_cast<int32_t>(i);
        }
        return -1;
    }
    // The cast button of the viewer's bar; null while the bar has none.
    std::shared_ptr<UIButton> CastButton() const {
        auto item = viewer_->barButtonChromecast();
        return item ? std::dynamic_pointer_cast<UIButton>(item->customView()) : nullptr;
    }
    // Every alert on screen dismissed, as the user taps OK.
    void DismissAlerts() {
        while (auto alert = QXAlertView::currentAlertView()) {
            alert->dismissWithClickedButtonIndex_animated(0, false);
            Harness().settle();
        }
    }
    // The viewer at `index` with its picture, the renderer chosen (which casts the photo
    // shown) and the slideshow started with the play button.
    void PlayCastSlideshowFrom(int32_t index) {
        Open(index);
        ASSERT_TRUE(RunUntil([&] { return ShowsFullScreenPicture(); })) << "the PC's picture did not arrive";
        ASSERT_NO_FATAL_FAILURE(ChooseRenderer());
        ASSERT_TRUE(RunUntil([&] { return LastCastIndex() == index; })) << "the shown photo was not cast";
        viewer_->playButtonClicked(nullptr);
        ASSERT_TRUE(viewer_->isSlideShowing());
    }
    // The page at `index` scrolled into view, as a swipe leaves it.
    void PageTo(int32_t index) {
        auto scroll = viewer_->scrollView();
        scroll->setContentOffset(CGPointMake(index * scroll->bounds().size.width, 0));
        Harness().settle();
        if (viewer_->currentIndex() != index) viewer_->setCurrentDisplayIndex(index);
        viewer_->updateUILayout();
    }
    // The text a user reads for `key`: the build's string, never the key itself.
    static std::string Text(const char* key) {
        const std::string text = NSLocalizedString(key, "");
        EXPECT_NE(text, key) << "the app's strings are not loaded";
        return text;
    }
    // Every button of the viewer's bars (the phone's toolbar, and the navigation bar's
    // right items) shows its icon.
    void ExpectBarIcons() {
        std::vector<UIBarButtonItemPtr> items = viewer_->toolbarItems();
        for (const auto& item : viewer_->navigationItem()->rightBarButtonItems()) items.push_back(item);
        int buttons = 0;
        for (const auto& item : items) {
            auto button = item ? std::dynamic_pointer_cast<UIButton>(item->customView()) : nullptr;
            if (!button) continue;
            ++buttons;
            EXPECT_TRUE(button->imageForState(UIControlStateNormal) || button->backgroundImageForState(UIControlStateNormal))
                << "a bar button without its icon";
        }
        EXPECT_GE(buttons, 4) << "the bars lack their buttons";
    }
    bool ShowsFullScreenPicture() const {
        auto page = viewer_->getCurrentPhotoView();
        return page && page->imageView()->image() && page->responseTouchEvent();
    }

    KeychainSettings savedKeychain_;
    fake::FakeUPnPRenderer renderer_{kRendererName, "uuid:den-tv"};
    std::shared_ptr<QXPSlideshowManager> clock_ = QXPSlideshowManager::init();
    std::shared_ptr<QXPlayToManager> playTo_;
    std::shared_ptr<QXPChromecastManager> cast_;
};

TEST_F(ViewerCastFlowTest, ASlideshowCastToTheRendererStepsInStepWithIt) {
    ASSERT_NO_FATAL_FAILURE(PlayCastSlideshowFrom(5));
    EXPECT_EQ(cast_->castStatus(), CastStatusPlaySlideShow);
    // Three steps, from higher positions to lower, read as the clock hands them out (an
    // observer of the test's own, after the viewer's and the cast manager's): the viewer
    // shows each step's photo as it comes, and the clock takes a step only once the
    // renderer was told to show the step before.
    const size_t before = renderer_.Commands().size();
    struct Step {
        int32_t index, viewer, renderer;
    };
    std::vector<Step> steps;
    auto log = std::make_shared<StepLog>();
    log->onStep = [&](const NSDictionary& step) {
        steps.push_back({step.objectForKey(QXPSlideshowIndex).intValue(), viewer_->currentIndex(), LastCastIndex()});
        clock_->observerActionIsDone(log.get());
    };
    clock_->addObserver(log);
    ASSERT_TRUE(RunUntil([&] { return steps.size() >= 3 && LastCastIndex() == steps[2].index; }))
        << steps.size() << " steps seen; the renderer shows " << LastCastIndex();
    clock_->removeObserver(log.get());
    for (size_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(steps[k].index, 4 - static_cast<int32_t>(k));
        EXPECT_EQ(steps[k].viewer, steps[k].index);
        EXPECT_EQ(steps[k].renderer, steps[k].index + 1) << "the step came before the renderer had the one before";
    }
    std::vector<int32_t> loads;  // the photos loaded since play, repeats of the same one folded
    const auto commands = renderer_.Commands();
    for (size_t i = before; i < commands.size(); ++i) {
        if (commands[i].action != "SetAVTransportURI" || !commands[i].args.count("CurrentURI")) continue;
        int32_t index = -1;
        auto list = viewer_->dataSource()->images();
        for (size_t j = 0; j < list->size(); ++j) {
            auto remote = (*list)[j]->remoteURL();
            if (remote && PathOf(remote->absoluteString()) == PathOf(commands[i].args.at("CurrentURI")))
                index = static_cast<int32_t>(j);
        }
        if (loads.empty() || loads.back() != index) loads.push_back(index);
    }
    if (!loads.empty() && loads.front() == 5) loads.erase(loads.begin());  // the shown photo again at the start
    // (The clock may have taken a further step since.)
    for (size_t k = 1; k < loads.size(); ++k) EXPECT_EQ(loads[k], loads[k - 1] - 1) << "load " << k;
    ASSERT_GE(loads.size(), 3u);
    EXPECT_EQ(std::vector<int32_t>(loads.begin(), loads.begin() + 3), (std::vector<int32_t>{4, 3, 2}))
        << "the renderer was told to show other photos or out of order";

    // Pause ends it on both sides.
    viewer_->pauseBtnClicked(nullptr);
    EXPECT_FALSE(viewer_->isSlideShowing());
    EXPECT_NE(cast_->castStatus(), CastStatusPlaySlideShow);
    EXPECT_FALSE(clock_->playlist());
}

// The renderer switched off while the viewer casts to it: the user is told casting failed,
// and the viewer stops saying it plays there.
TEST_F(ViewerCastFlowTest, WhenTheRendererGoesAwayCastingFailedShowsAndTheIndicatorLeaves) {
    Open(2);
    ASSERT_TRUE(RunUntil([&] { return ShowsFullScreenPicture(); })) << "the PC's picture did not arrive";
    ExpectBarIcons();
    ASSERT_NO_FATAL_FAILURE(ChooseRenderer());
    const std::string playing = PlayingText();
    ASSERT_TRUE(RunUntil([&] { return Harness().label(playing) != nullptr; })) << "no indicator";
    ExpectBarIcons();
    KeepShot("cast_playing.png");
    ASSERT_TRUE(CastButton());
    EXPECT_TRUE(CastButton()->isSelected());

    renderer_.Stop();
    ASSERT_TRUE(RunUntil([&] { return QXAlertView::currentAlertView() != nullptr; }))
        << "nothing told the user that the renderer went away";
    EXPECT_EQ(QXAlertView::currentAlertView()->title(), Text("STRING_CASTING_FAILED"));
    // What the user reads: the title, the reason and the button, as texts.
    ASSERT_TRUE(RunUntil([&] { return Harness().label(Text("STRING_CASTING_FAILED")) != nullptr; }))
        << "the alert's title is not on screen";
    EXPECT_TRUE(Harness().label(Text("STRING_CASTING_FAILED_DESCRIPTION")));
    EXPECT_TRUE(Harness().button(Text("STRING_OK")));
    EXPECT_FALSE(Harness().label("STRING_CASTING_FAILED"));
    KeepShot("cast_failed.png");
    ASSERT_TRUE(RunUntil([&] { return !Harness().label(playing); })) << "the indicator still names the renderer";
    EXPECT_FALSE(viewer_->chromecastToIndicator());
    EXPECT_FALSE(viewer_->currentCastDevice());
    if (auto button = CastButton()) EXPECT_FALSE(button->isSelected());
}

// A renderer that hangs or breaks while the viewer casts to it (no answer, half an
// answer, the connection closed), then mends: each time the user is told casting failed,
// the viewer stops saying it plays there and stays usable (the main queue runs on, no
// spinner stays), and once the renderer answers again it can be chosen and shows the photo.
TEST_F(ViewerCastFlowTest, ARendererThatStallsEndsTheCastAndCanBeChosenAgainOnceItAnswers) {
    Open(2);
    ASSERT_TRUE(RunUntil([&] { return ShowsFullScreenPicture(); })) << "the PC's picture did not arrive";
    const std::string playing = PlayingText();
    const struct {
        const char* name;
        fake::FakeUPnPRenderer::Stall stall;
    } cases[] = {
        {"no answer", fake::FakeUPnPRenderer::Stall::NoAnswer},
        {"half an answer", fake::FakeUPnPRenderer::Stall::Half},
        {"connection closed", fake::FakeUPnPRenderer::Stall::Close},
    };
    int32_t index = 2;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        renderer_.SetStall(fake::FakeUPnPRenderer::Stall::None);
        ASSERT_NO_FATAL_FAILURE(ChooseRenderer());
        ASSERT_TRUE(RunUntil([&] { return LastCastIndex() == index; })) << "the shown photo was not cast";
        ASSERT_TRUE(RunUntil([&] { return Harness().label(playing) != nullptr; })) << "no indicator";
        ASSERT_TRUE(CastButton());
        EXPECT_TRUE(CastButton()->isSelected());

        renderer_.SetStall(c.stall);
        // The user moves on to the next photo, which goes to the stalled renderer.
        ++index;
        PageTo(index);
        // The main queue keeps running meanwhile: a block put on it now runs at once.
        bool ran = false;
        dispatch_async(dispatch_get_main_queue(), [&] { ran = true; });
        ASSERT_TRUE(RunUntil([&] { return ran; }));
        ASSERT_TRUE(RunUntil([&] { return QXAlertView::currentAlertView() != nullptr; }, std::chrono::seconds(60)))
            << "nothing told the user that casting failed";
        EXPECT_EQ(QXAlertView::currentAlertView()->title(), Text("STRING_CASTING_FAILED"));
        ASSERT_TRUE(RunUntil([&] { return !Harness().label(playing) && !viewer_->currentCastDevice(); },
                             std::chrono::seconds(60)))
            << "the viewer still says it plays on the stalled renderer";
        EXPECT_FALSE(viewer_->chromecastToIndicator());
        EXPECT_FALSE(QXPLoadingActivityAlert::progressAlert()) << "a spinner stays";
        EXPECT_NE(cast_->castStatus(), CastStatusPlayPhoto) << "the failed cast is shown as cast";
        if (auto button = CastButton()) EXPECT_FALSE(button->isSelected());
        ASSERT_TRUE(RunUntil([&] { return ShowsFullScreenPicture(); })) << "the PC's picture did not arrive";
        KeepShot("cast_stalled_" + std::to_string(index) + ".png");
        // Every alert the failure brought is dismissed, as the user taps OK.
        DismissAlerts();
    }
    // Answering again, the renderer is chosen once more and shows the photo of the moment.
    renderer_.SetStall(fake::FakeUPnPRenderer::Stall::None);
    ASSERT_NO_FATAL_FAILURE(ChooseRenderer());
    ASSERT_TRUE(RunUntil([&] { return LastCastIndex() == index; })) << "the shown photo was not cast";
    ASSERT_TRUE(RunUntil([&] { return Harness().label(playing) != nullptr; })) << "no indicator";
    ASSERT_TRUE(RunUntil([&] { return ShowsFullScreenPicture(); })) << "the PC's picture did not arrive";
    KeepShot("cast_again.png");
}

// The renderer breaks in the middle of a cast slideshow: the user is told casting failed,
// the viewer stops saying it plays there, and the slideshow goes on in the viewer.
TEST_F(ViewerCastFlowTest, ARendererLostInTheMiddleOfASlideshowLeavesTheSlideshowRunningInTheViewer) {
    ASSERT_NO_FATAL_FAILURE(PlayCastSlideshowFrom(5));
    ASSERT_TRUE(RunUntil([&] { return LastCastIndex() == 4 && viewer_->currentIndex() == 4; }))
        << "the first step did not reach the renderer";

    renderer_.SetStall(fake::FakeUPnPRenderer::Stall::Close);
    const std::string playing = PlayingText();
    ASSERT_TRUE(RunUntil([&] { return QXAlertView::currentAlertView() != nullptr; }, std::chrono::seconds(60)))
        << "nothing told the user that casting failed";
    ASSERT_TRUE(RunUntil([&] { return !Harness().label(playing) && !viewer_->currentCastDevice(); },
                         std::chrono::seconds(60)))
        << "the viewer still says it plays on the lost renderer";
    DismissAlerts();
    // The viewer's slideshow steps on by itself.
    const int32_t at = viewer_->currentIndex();
    EXPECT_TRUE(viewer_->isSlideShowing());
    ASSERT_TRUE(RunUntil([&] { return viewer_->currentIndex() != at; }, std::chrono::seconds(60)))
        << "the slideshow stopped stepping at " << at << " (still playing: " << viewer_->isSlideShowing() << ")";
    EXPECT_TRUE(viewer_->isSlideShowing());
    EXPECT_NE(cast_->castStatus(), CastStatusPlaySlideShow);
    // Without a device the bars fade again, as in any slideshow.
    EXPECT_TRUE(RunUntil([&] { return navigation_->isNavigationBarHidden(); }, std::chrono::seconds(30)))
        << "the bars stay over the slideshow";
    KeepShot("slideshow_after_loss.png");
}

// Renderers come and go while the device list shows: the list shows what was online when
// it opened; a renderer gone since, when tapped, starts nothing (no spinner, nothing
// chosen), and the one still there is chosen as ever.
TEST_F(ViewerCastFlowTest, RenderersThatComeAndGoWhileTheDeviceListShows) {
    // Offline reports on within a few search rounds (the fixture keeps them off).
    cast_->stopService();
    CastSettings settings = CastKit_Settings();
    settings.offlineAfterRounds = 10;
    CastKit_SetSettings(settings);
    cast_->startService();
    fake::FakeUPnPRenderer attic("Attic TV", "uuid:attic-tv");
    ASSERT_TRUE(attic.Start());
    struct Unhook {
        fake::FakeUPnPRenderer& renderer;
        ~Unhook() { renderer.AnswerSearchesAlsoFor(nullptr); }
    } unhook{renderer_};

    Open(2);
    ASSERT_TRUE(RunUntil([&] { return ShowsFullScreenPicture(); })) << "the PC's picture did not arrive";
    ASSERT_TRUE(RunUntil([&] { return cast_->connectStatus(); })) << "the renderer was not found";
    auto titles = [](const UIActionSheetPtr& sheet) {
        std::vector<std::string> out;
        for (int i = 0; sheet && i < sheet->numberOfButtons(); ++i) out.push_back(sheet->buttonTitleAtIndex(i));
        return out;
    };
    auto indexOf = [&](const UIActionSheetPtr& sheet, const std::string& title) {
        const auto all = titles(sheet);
        auto it = std::find(all.begin(), all.end(), title);
        return it == all.end() ? -1 : static_cast<int>(it - all.begin());
    };
    // A sheet's button all on screen, where the user can tap it: the sheet's own, once
    // the sheet stands (while it slides in it takes no touches).
    std::function<std::shared_ptr<UIButton>(const UIViewPtr&, const std::string&)> find =
        [&](const UIViewPtr& view, const std::string& title) -> std::shared_ptr<UIButton> {
        if (auto b = std::dynamic_pointer_cast<UIButton>(view); b && b->currentTitle() == title && !b->isHidden()) return b;
        for (const auto& sub : view->subviews())
            if (auto b = find(sub, title)) return b;
        return nullptr;
    };
    UIActionSheetPtr current;
    auto shown = [&](const std::string& title) {
        auto button = current && !current->hasRunningAnimations() ? find(current, title) : nullptr;
        if (!button) return std::shared_ptr<UIButton>();
        const CGRect at = Harness().interfaceFrameOf(button);
        const bool inside = at.origin.y >= 0 && at.origin.y + at.size.height <= Harness().interfaceSize().height;
        return inside ? button : std::shared_ptr<UIButton>();
    };
    // The user taps the entry of that index, once the sheet stands; the sheet goes.
    auto click = [&](const UIActionSheetPtr& sheet, int index) {
        const std::string title = sheet->buttonTitleAtIndex(index);
        ASSERT_TRUE(RunUntil([&] { return shown(title) != nullptr; })) << "no button " << title;
        Harness().tap(shown(title));
        ASSERT_TRUE(RunUntil([&] { return !sheet->isVisible(); })) << "the list stays";
    };
    // The user taps the cast button; the list that opens, once its last entry stands.
    auto openList = [&] {
        viewer_->didClickChromecastButton();
        auto sheet = viewer_->menuActionSheet();
        current = sheet;
        const std::string last = sheet ? sheet->buttonTitleAtIndex(sheet->numberOfButtons() - 1) : "";
        EXPECT_TRUE(RunUntil([&] { return sheet && shown(last) != nullptr; })) << "the list did not open";
        return sheet;
    };

    auto sheet = openList();
    ASSERT_TRUE(sheet);
    EXPECT_GE(indexOf(sheet, kRendererName), 0);
    EXPECT_LT(indexOf(sheet, "Attic TV"), 0);
    // A second renderer comes while the list shows; the list stays as it opened.
    renderer_.AnswerSearchesAlsoFor(&attic);
    ASSERT_TRUE(RunUntil([&] { return playTo_->arrayOfPlayToDevices().size() == 2; })) << "the second was not found";
    Harness().settle();
    EXPECT_LT(indexOf(sheet, "Attic TV"), 0);
    ASSERT_NO_FATAL_FAILURE(click(sheet, sheet->cancelButtonIndex()));

    // Opened again, it lists both.
    sheet = openList();
    ASSERT_TRUE(sheet);
    ASSERT_GE(indexOf(sheet, "Attic TV"), 0) << ::testing::PrintToString(titles(sheet));
    EXPECT_GE(indexOf(sheet, kRendererName), 0);
    // The list reads as the user's: its title and its cancel button as texts.
    EXPECT_EQ(sheet->title(), Text("STRING_CAST_TO"));
    EXPECT_EQ(sheet->buttonTitleAtIndex(sheet->cancelButtonIndex()), Text("STRING_CANCEL"));
    EXPECT_TRUE(shown(Text("STRING_CANCEL"))) << "the cancel button is not on screen";
    EXPECT_TRUE(Harness().label(Text("STRING_CAST_TO")));
    KeepShot("device_list_two.png");
    // The second goes away while the list shows, and the user taps it.
    attic.SetSilent(true);
    ASSERT_TRUE(RunUntil([&] { return playTo_->arrayOfPlayToDevices().size() == 1; }, std::chrono::seconds(30)))
        << "the second renderer was not reported gone";
    ASSERT_NO_FATAL_FAILURE(click(sheet, indexOf(sheet, "Attic TV")));
    EXPECT_FALSE(QXPLoadingActivityAlert::progressAlert()) << "a spinner for a renderer that is gone";
    EXPECT_FALSE(playTo_->selectedCastDevice());
    EXPECT_FALSE(QXAlertView::currentAlertView());
    EXPECT_TRUE(cast_->connectStatus()) << "the first renderer is still there";

    // The one still there is chosen from the list and plays the photo.
    sheet = openList();
    ASSERT_TRUE(sheet);
    EXPECT_LT(indexOf(sheet, "Attic TV"), 0);
    ASSERT_GE(indexOf(sheet, kRendererName), 0);
    ASSERT_NO_FATAL_FAILURE(click(sheet, indexOf(sheet, kRendererName)));
    ASSERT_TRUE(RunUntil([&] { return playTo_->isConnected() && viewer_->currentCastDevice(); }))
        << "the viewer did not take the chosen device";
    ASSERT_TRUE(RunUntil([&] { return LastCastIndex() == 2; })) << "the shown photo was not cast";
    ASSERT_TRUE(RunUntil([&] { return !QXPLoadingActivityAlert::progressAlert(); })) << "the spinner stays";
    KeepShot("device_list_chosen.png");
}

TEST_F(ViewerCastFlowTest, WhileADeviceIsChosenTheBarsStayThroughTapsAndTheFadeTimer) {
    Open(2);
    ASSERT_TRUE(RunUntil([&] { return ShowsFullScreenPicture(); })) << "the PC's picture did not arrive";
    ASSERT_NO_FATAL_FAILURE(ChooseRenderer());
    ASSERT_FALSE(navigation_->isNavigationBarHidden());
    EXPECT_FALSE(viewer_->chromeHideTimer()) << "choosing the device stops the fade";

    // A tap leaves the bars where they are.
    viewer_->toggleChromeDisplay();
    Harness().settle();
    EXPECT_FALSE(navigation_->isNavigationBarHidden());
    EXPECT_EQ(navigation_->navigationBar()->alpha(), 1.0);

    // A fade timer started meanwhile (as the end of a slideshow or a closed menu starts
    // one) fires after its 5 s and hides nothing.
    viewer_->startChromeDisplayTimer();
    ASSERT_TRUE(viewer_->chromeHideTimer());
    ASSERT_TRUE(RunUntil([&] { return !viewer_->chromeHideTimer(); }, std::chrono::seconds(30)))
        << "the fade timer did not fire";
    Harness().settle();
    EXPECT_FALSE(navigation_->isNavigationBarHidden());
    EXPECT_EQ(navigation_->navigationBar()->alpha(), 1.0);
    EXPECT_FALSE(UIApplication::sharedApplication().isStatusBarHidden());
}

}  // namespace
