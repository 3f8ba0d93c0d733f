// The viewer page's zoom and movie playback, and the viewer's video side (time texts,
// seek bar, download notices) over records made here, offscreen.
#include <gtest/gtest.h>

#include "screens/QXPPhotoViewerViewController.h"

namespace {

TEST(ViewerTimeText, MinutesAndSecondsBelowAnHourAndHoursFromAnHourOn) {
    const struct {
        int32_t seconds;
        const char* text;
    } cases[] = {{0, "00:00"},      {59, "00:59"},       {75, "01:15"},       {600, "10:00"},
                 {3599, "59:59"},   {3600, "01:00:00"},  {3725, "01:02:05"},  {36001, "10:00:01"}};
    for (const auto& c : cases) EXPECT_EQ(QXPPhotoViewerViewController::getTimeString(c.seconds), c.text) << c.seconds;
}

}  // namespace
