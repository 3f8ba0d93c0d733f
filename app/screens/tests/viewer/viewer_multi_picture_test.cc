// The viewer's multi-picture views, offscreen on the phone (320 x 480) over Photrail
// items whose files are real JPEGs. The multi-picture records come the way page loading
// gets them: parsed by the real reader from files written from the format, and handed
// out by the image source as an item's downloaded picture. The load spinner of a file
// still to come is looked at on the phone and the tablet, upright and turned.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/QXPSettingViewController.h"
#include "foundation/NSBundle.h"
#include "photos/QXPMPOParser.h"
#include "viewer_unit_fixture.h"

namespace {

// Picture i of a record: one colour each, 320 x 480 pixels, so that it fits the page at 1.
uint32_t PictureColour(int i) { return 0xFF000000u | static_cast<uint32_t>(0x10 + 0x18 * i) << 16 | 0x4080u; }

class ViewerMultiPictureTest : public zqe_viewer_unit::ViewerUnitTest {
protected:
    // Three items; the viewer opened on item 1, its thumbnail shown.
    void Open() {
        ViewerUnitTest::Open(Items(3), 1);
        ASSERT_TRUE(CurrentPageShowsAPicture());
    }

    // A record parsed from a file of `pictures` pictures and, when given, a Glideview grid.
    std::shared_ptr<QXPMultiPictureObject> Parse(int pictures, std::optional<mpo_maker::Glideview> grid) {
        mpo_maker::Spec spec;
        for (int i = 0; i < pictures; ++i) spec.images.push_back(mpo_maker::jpeg(320, 480, PictureColour(i)));
        spec.glideview = std::move(grid);
        const std::string path = tmp_.sub("file" + std::to_string(files_++) + ".mpo");
        EXPECT_TRUE(zqe_test::WriteFile(path, mpo_maker::make(spec)));
        return QXPMPOParser::getMPOfromFilePath(path);
    }

    // Page loading of the current item, its downloaded picture being `record`.
    void Deliver(const std::shared_ptr<QXPMultiPictureObject>& record) {
        ASSERT_TRUE(record);
        source_->arm(record);
        auto before = viewer_->getCurrentPhotoView()->imageView()->image();
        viewer_->loadFullScreenPhoto(viewer_->currentIndex());
        ASSERT_TRUE(RunUntil([&] { return viewer_->getCurrentPhotoView()->imageView()->image() != before; }));
    }

    // A single tap at `point` of the current page, as the page hands it on.
    void TapPage(CGPoint point) {
        auto page = viewer_->getCurrentPhotoView();
        auto touch = std::make_shared<UITouch>();
        touch->window_ = window_;
        touch->view_ = page;
        touch->windowLocation_ = page->convertPoint_toView(point, nullptr);
        touch->phase_ = UITouchPhaseEnded;
        viewer_->touchOnView(UITouchSet({touch}));
    }

    // The colour of the picture the current page shows (its top left pixel).
    uint32_t ShownColour() const {
        auto image = viewer_->getCurrentPhotoView()->imageView()->image();
        return image ? image->CGImage()->pixelAt(0, 0) : 0;
    }

    int files_ = 0;
};

bool SameColour(uint32_t a, uint32_t b) {
    for (int shift : {0, 8, 16}) {
        const int d = static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF);
        if (d > 6 || d < -6) return false;
    }
    return true;
}

std::string ShotTable(const std::vector<int>& shots) {
    std::string t;
    for (size_t i = 0; i + 1 < shots.size(); i += 2) t.push_back(static_cast<char>((shots[i] << 4) | shots[i + 1]));
    return t;
}

TEST_F(ViewerMultiPictureTest, GlideviewTapsFocusThroughThePicturesToTheBlocksBestShot) {
    Open();
    // 3 x 4 blocks over seven pictures of which six form the set: block 11's best shot
    // is 5, block 7's is 2, block 2's (6) lies outside the set.
    const std::vector<int> shots = {0, 1, 6, 1, 1, 1, 1, 2, 1, 1, 1, 5};
    Deliver(Parse(7, mpo_maker::Glideview{6, 3, 4, 0, 0, ShotTable(shots)}));
    ASSERT_TRUE(viewer_->mpo());
    auto page = viewer_->getCurrentPhotoView();
    EXPECT_TRUE(SameColour(ShownColour(), PictureColour(0)));
    EXPECT_FALSE(page->responseTouchEvent());
    EXPECT_EQ(page->imageView()->frame(), CGRectMake(0, 0, 320, 480));
    ASSERT_TRUE(viewer_->mpoIndicator());
    EXPECT_EQ(viewer_->mpoIndicator()->frame().origin.y, 64);
    EXPECT_EQ(viewer_->mpoIndicator()->label.lock()->text(), NSLocalizedString("STRING_MPO_INDICATOR_GLIDEVIEW", ""));
    // The icon marks a block from the middle whose best shot is the drawn picture of the
    // set other than the first (blocks 6-11 hold 1, 2 and 5; 3 and 4 find none and mark
    // block 0), centred in its block.
    ASSERT_TRUE(viewer_->focusIndicator());
    const int32_t marked = viewer_->bestShowIndex();
    EXPECT_TRUE(marked == 0 || (marked >= 6 && marked < 12)) << marked;
    EXPECT_EQ(viewer_->focusIndicator()->center(), CGPointMake((marked % 3) * 107 + 53, (marked / 3) * 120 + 60));

    // Block 11 (bottom right): the square shrinks for 0.6 s, then pictures 0 ... 4 play
    // over 0.5 s and picture 5 stays. The hint and the icon go for good.
    TapPage(CGPointMake(319, 479));
    EXPECT_FALSE(viewer_->mpoIndicator());
    EXPECT_FALSE(viewer_->focusIndicator());
    EXPECT_FALSE(QXPSettingViewController::getShowMPOIndicatorGV());
    ASSERT_TRUE(harness_->advance(0.61));
    EXPECT_EQ(viewer_->currentMPOIndex(), 5);
    EXPECT_EQ(page->imageView()->animationImages().size(), 5u);
    ASSERT_TRUE(harness_->advance(0.5));
    EXPECT_TRUE(SameColour(ShownColour(), PictureColour(5)));
    EXPECT_TRUE(page->imageView()->animationImages().empty());

    // From picture 5, block 7 (column 1, row 2; best shot 2): pictures 5, 4, 3 over 0.3 s.
    TapPage(CGPointMake(150, 250));
    ASSERT_TRUE(harness_->advance(0.61));
    auto imageView = page->imageView();
    ASSERT_EQ(imageView->animationImages().size(), 3u);
    EXPECT_DOUBLE_EQ(imageView->animationDuration(), 0.3);
    EXPECT_TRUE(imageView->isAnimating());
    for (int i = 0; i < 3; ++i) {
        const uint32_t frame = imageView->animationImages()[static_cast<size_t>(i)]->CGImage()->pixelAt(0, 0);
        EXPECT_TRUE(SameColour(frame, PictureColour(5 - i))) << i;
    }
    ASSERT_TRUE(harness_->advance(0.3));
    EXPECT_FALSE(imageView->isAnimating());
    EXPECT_TRUE(SameColour(ShownColour(), PictureColour(2)));

    // Block 2's best shot is outside the set: the missed pulse, the picture stays.
    TapPage(CGPointMake(300, 10));
    ASSERT_TRUE(harness_->advance(1.0));
    EXPECT_EQ(viewer_->currentMPOIndex(), 2);
    EXPECT_TRUE(SameColour(ShownColour(), PictureColour(2)));
    EXPECT_TRUE(imageView->animationImages().empty());

    // A tap on the right edge lies outside the image view: nothing at all.
    TapPage(CGPointMake(320, 100));
    ASSERT_TRUE(harness_->advance(1.0));
    EXPECT_EQ(viewer_->currentMPOIndex(), 2);

    // A page change drops the record; a late tap does nothing.
    viewer_->setCurrentDisplayIndex(0);
    EXPECT_FALSE(viewer_->mpo());
    TapPage(CGPointMake(10, 10));
    ASSERT_TRUE(harness_->advance(1.0));
}

// A multi-picture photo of the device library has no file of its own (its local URL is
// the library's address): its page gets the file's first picture, turned upright by its
// Exif, read through the library asset, and no alert.
TEST_F(ViewerMultiPictureTest, ALibraryMultiPicturePhotoShowsItsFirstPictureUpright) {
    mpo_maker::Spec spec;
    spec.images = {mpo_maker::jpeg(480, 320, PictureColour(2)), mpo_maker::jpeg(480, 320, PictureColour(5))};
    spec.exifOrientation = 6;  // stored on its side
    const std::string path = tmp_.sub("DSCF0001.MPO");
    ASSERT_TRUE(zqe_test::WriteFile(path, mpo_maker::make(spec)));
    ALAssetRecord record;
    record.uuid = "0F0E0D0C-0001";
    record.path = path;
    record.ext = "MPO";
    record.size = static_cast<uint64_t>(zqe_test::ReadFile(path).size());
    record.width = 480;
    record.height = 320;
    record.exifOrientation = 6;
    auto photo = std::make_shared<QXPPhoto>();
    photo->setAsset(std::make_shared<ALAsset>(record));
    ASSERT_EQ(photo->type(), QXPPhotoTypeAssetsPhoto);
    ASSERT_TRUE(photo->isMPO());
    ASSERT_FALSE(photo->localURL()->isFileURL());

    auto items = Items(3);
    (*items->images())[1] = photo;
    // The photo manager's picture of a library photo (the library's full-size image).
    source_->arm(UIImage::imageWithData(NSData{spec.images[0]}));
    ViewerUnitTest::Open(items, 1);
    ASSERT_TRUE(RunUntil([&] {
        auto image = viewer_->getCurrentPhotoView()->imageView()->image();
        return image && image->CGImage() && CGImageGetWidth(image->CGImage()) == 320 &&
               CGImageGetHeight(image->CGImage()) == 480;
    }));
    EXPECT_TRUE(SameColour(ShownColour(), PictureColour(2)));
    EXPECT_FALSE(QXAlertView::currentAlertView());
}

TEST_F(ViewerMultiPictureTest, MalformedRecordsShowTheirFirstPictureAsAStill) {
    Open();
    const std::vector<int> grid = {0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2};
    struct Case {
        const char* name;
        int pictures;
        std::optional<mpo_maker::Glideview> glideview;
    } const cases[] = {
        {"no blocks across", 3, mpo_maker::Glideview{3, 0, 4, 0, 0, ShotTable(grid)}},
        {"table short of the grid", 3, mpo_maker::Glideview{3, 3, 3, 0, 0, ShotTable({0, 1, 2, 0, 1, 2, 0, 1, 2})}},
        {"picture set of one", 3, mpo_maker::Glideview{1, 3, 4, 0, 0, ShotTable(grid)}},
        {"picture set beyond the file", 3, mpo_maker::Glideview{4, 3, 4, 0, 0, ShotTable(grid)}},
        {"best shot beyond the file", 3,
         mpo_maker::Glideview{3, 3, 4, 0, 0, ShotTable({0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 15})}},
        {"multi-angle of one picture", 1, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Deliver(Parse(c.pictures, c.glideview));
        auto page = viewer_->getCurrentPhotoView();
        EXPECT_FALSE(viewer_->mpo());
        EXPECT_TRUE(SameColour(ShownColour(), PictureColour(0)));
        EXPECT_TRUE(page->responseTouchEvent());
        EXPECT_FALSE(viewer_->focusIndicator());
        EXPECT_FALSE(viewer_->mpoSlider());
        EXPECT_FALSE(viewer_->mpoIndicator());
        // Taps anywhere, the corners too, change nothing and read nothing.
        for (CGPoint p : {CGPointMake(0, 0), CGPointMake(319, 479), CGPointMake(160, 240)}) TapPage(p);
        ASSERT_TRUE(harness_->advance(1.0));
        EXPECT_TRUE(SameColour(ShownColour(), PictureColour(0)));
        EXPECT_TRUE(page->imageView()->animationImages().empty());
        // The next case starts on a fresh page of the same item.
        viewer_->setCurrentDisplayIndex(0);
        viewer_->setCurrentDisplayIndex(1);
        ASSERT_TRUE(CurrentPageShowsAPicture());
    }
}

TEST_F(ViewerMultiPictureTest, MultiAngleSliderAndTiltChooseThePicture) {
    CMMotionManager::setGyroAvailableForTesting(true);
    Open();
    Deliver(Parse(4, std::nullopt));
    ASSERT_TRUE(viewer_->mpo());
    auto page = viewer_->getCurrentPhotoView();
    auto slider = viewer_->mpoSlider();
    ASSERT_TRUE(slider);
    EXPECT_EQ(slider->superview().get(), page.get());
    EXPECT_EQ(slider->frame(), CGRectMake(38, 480 - 24 - 40 - 44, 244, 24));
    EXPECT_EQ(slider->maximumValue(), 3);
    ASSERT_TRUE(viewer_->motionmanager());
    EXPECT_DOUBLE_EQ(viewer_->motionmanager()->gyroUpdateInterval(), 0.1);
    ASSERT_TRUE(viewer_->mpoIndicator());
    EXPECT_EQ(viewer_->mpoIndicator()->label.lock()->text(),
              NSLocalizedString("STRING_MPO_INDICATOR_MUTIL_ANGLE_VIEW", ""));

    // Tilting about y in portrait: 0.99 rad/s nothing, 1.0 forward, up to the last.
    struct Tilt {
        double rate;
        int32_t picture;
    };
    for (const Tilt& t : {Tilt{0.99, 0}, {1.0, 1}, {2.5, 2}, {1.0, 3}, {1.0, 3}, {-1.0, 2}, {-1.0, 1}, {-1.0, 1}}) {
        ASSERT_EQ(CMMotionManager::feedRotationRateForTesting({0, t.rate, 0}), 1);
        harness_->settle();
        EXPECT_EQ(viewer_->currentMPOIndex(), t.picture) << t.rate;
        EXPECT_EQ(static_cast<int32_t>(slider->value()), t.picture) << t.rate;
        EXPECT_TRUE(SameColour(ShownColour(), PictureColour(t.picture))) << t.rate;
    }
    // The slider still reaches picture 0; its first use takes the hint away for good.
    slider->setValue(0.4f);
    slider->sendActionsForControlEvents(UIControlEventValueChanged);
    EXPECT_EQ(viewer_->currentMPOIndex(), 0);
    EXPECT_TRUE(SameColour(ShownColour(), PictureColour(0)));
    EXPECT_FALSE(viewer_->mpoIndicator());
    EXPECT_FALSE(QXPSettingViewController::getShowMPOIndicatorMAV());

    // A page change ends the tilt updates with the motion manager.
    viewer_->setCurrentDisplayIndex(0);
    EXPECT_FALSE(viewer_->motionmanager());
    EXPECT_FALSE(viewer_->mpoSlider());
    EXPECT_EQ(CMMotionManager::feedRotationRateForTesting({0, 1.0, 0}), 0);
}

// Without a gyroscope the slider is the only way: a finger that takes its thumb and
// drags it across shows the last picture, and the viewer stays on its page.
TEST_F(ViewerMultiPictureTest, AFingerDraggingTheSliderChoosesThePictureAndLeavesThePage) {
    Open();
    Deliver(Parse(4, std::nullopt));
    auto slider = viewer_->mpoSlider();
    ASSERT_TRUE(slider);
    const CGPoint from = slider->convertPoint_toView(CGPointMake(14, 12), nullptr);
    const CGPoint to = slider->convertPoint_toView(CGPointMake(244 - 4, 12), nullptr);
    harness_->drag(from, to, 0.6, 16);
    ASSERT_TRUE(harness_->advance(1.0));
    EXPECT_EQ(viewer_->currentIndex(), 1);
    EXPECT_EQ(static_cast<int32_t>(slider->value()), 3);
    EXPECT_EQ(viewer_->currentMPOIndex(), 3);
    EXPECT_TRUE(SameColour(ShownColour(), PictureColour(3)));
    EXPECT_FALSE(viewer_->mpoIndicator());
}

// The multi-angle hint is a band across the screen at y 64 whose text stands centred in
// it; it follows the screen's turns (shown in landscape and turned to portrait, it kept the
// landscape width and its text ran off the screen's right edge).
TEST_F(ViewerMultiPictureTest, TheHintSpansTheScreenAcrossTurns) {
    Open();
    harness_->rotate(UIInterfaceOrientationLandscapeLeft);
    harness_->advance(1.0);
    Deliver(Parse(3, std::nullopt));
    ASSERT_TRUE(viewer_->mpoIndicator());
    auto label = viewer_->mpoIndicator()->label.lock();
    ASSERT_TRUE(label);
    ASSERT_EQ(label->text(), NSLocalizedString("STRING_MPO_INDICATOR_MUTIL_ANGLE_VIEW", ""));
    for (int orientation : {UIInterfaceOrientationPortrait, UIInterfaceOrientationLandscapeRight,
                            UIInterfaceOrientationPortrait}) {
        SCOPED_TRACE(orientation);
        if (orientation != UIApplication::sharedApplication().statusBarOrientation()) {
            harness_->rotate(orientation);
            harness_->advance(1.0);
        }
        const CGFloat width = harness_->interfaceSize().width;
        const CGRect band = harness_->interfaceFrameOf(viewer_->mpoIndicator());
        EXPECT_EQ(band.origin.x, 0);
        EXPECT_EQ(band.origin.y, 64);
        EXPECT_EQ(band.size.width, width);
        // The text's lines fit the label, which lies within the screen.
        const CGRect text = harness_->interfaceFrameOf(label);
        EXPECT_GE(text.origin.x, 0);
        EXPECT_LE(CGRectGetMaxX(text), width);
        const CGSize needed = label->sizeThatFits(CGSizeMake(text.size.width, 1000));
        EXPECT_LE(needed.height, text.size.height + 0.5);
        EXPECT_LE(needed.width, text.size.width + 0.5);
    }
}

}  // namespace

namespace {

// The load spinner over a cloud multi-picture file that is not on the device yet stands at
// the middle of the screen, whichever way the screen is held and turned (its flexible
// margins in the paging view, whose content runs across every page, carried it off the
// middle at a turn: 31 points right on a phone turned wide).
template <bool kTablet>
class ViewerLoadSpinner : public zqe_viewer_unit::ViewerUnitTest {
protected:
    bool Tablet() const override { return kTablet; }
    std::shared_ptr<QXPPhotoImageSource> PageImageSource() override { return held_; }

    // Three cloud multi-picture files not on the device, the viewer opened on item 1.
    void OpenOnFilesStillToCome() {
        std::vector<QXPPhotoPtr> files;
        for (int i = 0; i < 3; ++i) {
            auto photo = std::make_shared<QXPPhoto>();
            photo->setObjectID("mpo" + std::to_string(i));
            photo->setAlbumObjectId("album7");
            photo->setFileFormat("MPO");
            photo->setDownloadStatus(QXPDownloadStatusNone);
            files.push_back(photo);
        }
        Open(SourceOf(files), 1);
        ASSERT_EQ(viewer_->getCurrentPhoto()->type(), QXPPhotoTypeCloudPhoto);
    }
    // The share of light pixels in the spinner's square at the middle of the screen as it
    // stands (its middle is the interface's whichever way it is held).
    double LightAtTheMiddle(CGFloat side, CGPoint offset = CGPointMake(0, 0)) const {
        const CGSize panel = harness_->options().screenSize;
        const CGRect middle = CGRectMake(panel.width / 2 - side / 2 + offset.x, panel.height / 2 - side / 2 + offset.y,
                                         side, side);
        return harness_->snapshot().fractionDifferent(middle, 0xff000000, 80);
    }

    std::shared_ptr<zqe_viewer_unit::HeldImageSource> held_ = std::make_shared<zqe_viewer_unit::HeldImageSource>();

    void SpinnerStaysCentredAcrossTurns() {
        ASSERT_NO_FATAL_FAILURE(OpenOnFilesStillToCome());
        for (int orientation : {UIInterfaceOrientationPortrait, UIInterfaceOrientationLandscapeLeft,
                                UIInterfaceOrientationPortrait, UIInterfaceOrientationLandscapeRight,
                                UIInterfaceOrientationPortraitUpsideDown}) {
            SCOPED_TRACE(testing::Message() << "orientation " << orientation);
            if (orientation != UIApplication::sharedApplication().statusBarOrientation()) {
                harness_->rotate(orientation);
                harness_->advance(1.0);
            }
            auto spinner = viewer_->loadDataIndicator();
            ASSERT_TRUE(spinner);
            ASSERT_TRUE(spinner->isAnimating());
            const CGSize screen = harness_->interfaceSize();
            const CGRect f = harness_->interfaceFrameOf(spinner);
            EXPECT_NEAR(CGRectGetMidX(f), screen.width / 2, 0.5);
            EXPECT_NEAR(CGRectGetMidY(f), screen.height / 2, 0.5);
            // What the user sees: the spinner's light spokes around the screen's middle
            // and nothing of it in the squares beside.
            const CGFloat side = std::max(f.size.width, f.size.height);
            EXPECT_GT(LightAtTheMiddle(side), 0.05) << "no spinner at the middle of the screen";
            for (CGPoint step :
                 {CGPointMake(side, 0), CGPointMake(-side, 0), CGPointMake(0, side), CGPointMake(0, -side)})
                EXPECT_LT(LightAtTheMiddle(side, step), 0.01)
                    << "spinner drawn beside the middle, by " << step.x << ", " << step.y;
        }
    }
};

using ViewerLoadSpinnerOnAPhone = ViewerLoadSpinner<false>;
using ViewerLoadSpinnerOnATablet = ViewerLoadSpinner<true>;

TEST_F(ViewerLoadSpinnerOnAPhone, StaysAtTheMiddleOfTheScreenAcrossTurns) { SpinnerStaysCentredAcrossTurns(); }
TEST_F(ViewerLoadSpinnerOnATablet, StaysAtTheMiddleOfTheScreenAcrossTurns) { SpinnerStaysCentredAcrossTurns(); }

// The file cannot be had (the photo manager answers the page's request with nothing):
// the spinner goes instead of turning for ever over a page that gets nothing more.
TEST_F(ViewerLoadSpinnerOnAPhone, GoesWhenTheFileCannotBeHad) {
    ASSERT_NO_FATAL_FAILURE(OpenOnFilesStillToCome());
    auto spinner = viewer_->loadDataIndicator();
    ASSERT_TRUE(spinner);
    const CGFloat side = spinner->bounds().size.width;
    ASSERT_GT(LightAtTheMiddle(side), 0.05);
    ASSERT_TRUE(RunUntil([&] { return held_->asked(1); }));
    held_->answer(1, nullptr);
    ASSERT_TRUE(RunUntil([&] { return !viewer_->loadDataIndicator(); })) << "the spinner stayed";
    EXPECT_FALSE(spinner->superview());
    EXPECT_LT(LightAtTheMiddle(side), 0.01) << "a spinner still shows at the middle of the screen";
}

}  // namespace
