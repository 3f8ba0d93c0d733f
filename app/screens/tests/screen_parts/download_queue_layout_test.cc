// The download-queue screen as a user sees it on each device, upright and turned: its
// first row stands below the navigation bar, a failed row's size text is shown whole, and
// the row's cancel button stays at its end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "download_queue_fixture.h"

namespace {

using download_queue_test::DownloadQueueTest;
using download_queue_test::kHalf;
using queue_test::SettleUntil;
using queue_test::Text;

struct Device {
    const char* name;
    UIUserInterfaceIdiom idiom;
    CGSize screen;
    int orientation;
    // The system version the app runs on; before 7 the screen does not keep its view out
    // from under the bar, and the platform then insets the list instead.
    float os = 7.0f;
};

class DownloadQueueLayoutTest : public DownloadQueueTest, public ::testing::WithParamInterface<Device> {
protected:
    DownloadQueueLayoutTest() : DownloadQueueTest(GetParam().idiom, GetParam().screen) {}
    void SetUp() override {
        DownloadQueueTest::SetUp();
        QXPAppStatus::setOsVersion(GetParam().os);
    }
    void Picture(const std::string& what) {
        if (const char* keep = std::getenv("ZQE_KEEP_SHOTS"))
            h_.snapshot().writePNG(std::string(keep) + "/queue_" + GetParam().name + "_" + what + ".png");
    }
};

// One row whose download stalled half way and then failed: the row starts below the bar,
// and its size text (the failure word and both sizes) fits its label.
TEST_P(DownloadQueueLayoutTest, AFailedRowStandsBelowTheBarWithItsWholeSizeText) {
    {
        std::lock_guard lock(gateMutex_);
        stallAfter_["p0"] = kHalf;
    }
    // Turned before the download starts: a transfer held open keeps the platform from
    // becoming quiet, which the turn waits for.
    if (GetParam().orientation != UIInterfaceOrientationPortrait) h_.rotate(GetParam().orientation);
    auto p0 = Photo("p0");
    ASSERT_TRUE(p0);
    library_->downloadPhotos_setHighPriority({p0}, false);
    ShowScreen(1);
    ASSERT_TRUE(SettleUntil(h_, [&] { return SizeText(0) == "976 KB / 1.91 MB"; })) << SizeText(0);
    // The service goes away and the engine fails the download itself, after the progress
    // it has told (a failure told beside the engine could come before its last progress,
    // which the row then shows instead). The thumbnails' answers go first.
    ReleaseThumbnails();
    server_.Stop();
    const std::string failed = Text("STRING_FAIL") + " 976 KB / 1.91 MB";
    ASSERT_TRUE(SettleUntil(h_, [&] { return SizeText(0) == failed; })) << SizeText(0);
    Picture("failed");

    const CGFloat barBottom = CGRectGetMaxY(h_.interfaceFrameOf(navigation_->navigationBar()));
    auto row = Row(0);
    ASSERT_TRUE(row);
    const CGRect rowFrame = h_.interfaceFrameOf(row);
    EXPECT_GE(rowFrame.origin.y, barBottom) << "the first row starts under the bar";
    auto size = row->sizeLabel.lock();
    ASSERT_TRUE(size);
    const CGRect label = h_.interfaceFrameOf(size);
    // The text, in the size the label draws it at and wrapped at the label's width, needs
    // no more lines than the label shows and no more height than it has (within the point
    // that sizes are rounded up to): nothing of it is cut off.
    const UIFontPtr drawn = size->font()->fontWithSize(size->displayedFontSize());
    const CGSize needed = NSString_sizeWithFont_constrainedToSize_lineBreakMode(
        size->text(), drawn, CGSizeMake(label.size.width, 1e6), NSLineBreakByWordWrapping);
    const CGFloat shown = size->numberOfLines() > 0 ? size->numberOfLines() * drawn->lineHeight() : 1e6;
    EXPECT_LE(needed.height, std::min(shown, label.size.height) + 1) << size->text() << " is cut";
    EXPECT_LE(CGRectGetMaxY(label), CGRectGetMaxY(rowFrame)) << "the size text runs out of its row";
    EXPECT_LE(CGRectGetMaxX(label), CGRectGetMaxX(rowFrame)) << "the size text runs out of its row";
    const CGRect cancel = h_.interfaceFrameOf(row->cancelButton.lock());
    EXPECT_FALSE(CGRectIntersectsRect(label, cancel)) << "the size text runs under the cancel button";
    // Turned, the row is wider: the cancel button keeps to its right end and the gauge
    // runs on up to it, as upright.
    EXPECT_LE(CGRectGetMaxX(rowFrame) - CGRectGetMaxX(cancel), 30) << "the cancel button stands off the row's end";
    const CGFloat gaugeEnd = CGRectGetMaxX(h_.interfaceFrameOf(row->progressView.lock()));
    EXPECT_LE(gaugeEnd, cancel.origin.x) << "the gauge runs under the cancel button";
    EXPECT_GE(gaugeEnd, cancel.origin.x - 40) << "the gauge stops short of the cancel button";
}

const Device kDevices[] = {
    {"phone480", UIUserInterfaceIdiomPhone, {320, 480}, UIInterfaceOrientationPortrait},
    {"phone480_turned", UIUserInterfaceIdiomPhone, {320, 480}, UIInterfaceOrientationLandscapeLeft},
    {"phone568", UIUserInterfaceIdiomPhone, {320, 568}, UIInterfaceOrientationPortrait},
    {"phone568_turned", UIUserInterfaceIdiomPhone, {320, 568}, UIInterfaceOrientationLandscapeRight},
    {"tablet", UIUserInterfaceIdiomPad, {768, 1024}, UIInterfaceOrientationPortrait},
    {"tablet_turned", UIUserInterfaceIdiomPad, {768, 1024}, UIInterfaceOrientationLandscapeLeft},
};
INSTANTIATE_TEST_SUITE_P(Devices, DownloadQueueLayoutTest, ::testing::ValuesIn(kDevices),
                         [](const ::testing::TestParamInfo<Device>& info) { return std::string(info.param.name); });

}  // namespace
