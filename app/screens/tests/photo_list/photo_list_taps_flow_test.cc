// Taps on the photo list's tiles against the daemon, the loopback cloud and the PC
// stand-in, on the tablet: a PC photo that is not on the device, tapped while only a
// mobile network the user has not allowed is reachable, shows the mobile-network alert and
// opens nothing; on Wi-Fi the same tap opens the viewer at that photo.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/QXPAppStatus.h"
#include "foundation/NSBundle.h"
#include "photo_list_flow_fixture.h"
#include "screens/QXPPhotoListCell.h"
#include "screens/QXPPhotoViewerViewController.h"
#include "ui/QXAlertView.h"

namespace {

class PhotoListTapFlow : public zqe_photo_list_test::PhotoListFlowTest {
protected:
    // A tile on screen that shows a PC photo without a copy on the device.
    QXPPhotoListThumbViewPtr TileOfPcPhotoNotOnDevice() {
        seen_.clear();
        for (auto& tile : Harness().viewsOfClass<QXPPhotoListThumbView>()) {
            if (tile->isHidden() || !tile->photo) continue;
            seen_ += std::to_string(tile->photo->downloadStatus()) + " ";
            if (tile->photo->downloadStatus() != QXPDownloadStatusDownloaded) return tile;
        }
        return nullptr;
    }
    std::string seen_;  // the statuses of the tiles looked at last
    bool ViewerShown() const {
        return std::dynamic_pointer_cast<QXPPhotoViewerViewController>(navigation_->topViewController()) != nullptr;
    }
};

TEST_F(PhotoListTapFlow, ATapOverAMobileNetworkNotAllowedAlertsAndOpensNothingAndOnWiFiOpensTheViewer) {
    auto list = ShowLibraryList();
    ASSERT_TRUE(list);
    // The check asks the fixture's manager, whose media server is the PC stand-in.
    list->setNetworkCheckManager(manager_);
    QXPPhotoListThumbViewPtr tile;
    ASSERT_TRUE(RunUntil([&] { return (tile = TileOfPcPhotoNotOnDevice()) != nullptr; }, std::chrono::seconds(60)))
        << "tiles with items: " << Harness().viewsOfClass<QXPPhotoListThumbView>().size() << ", statuses " << seen_;

    QXPAppStatus::setNetworkStatus(QXPNetworkStatusMobileBlocked);
    Harness().tap(tile->thumbnailButton->isHidden() ? tile->thumbnailButtonPortrait : tile->thumbnailButton);
    QXAlertViewPtr alert;
    ASSERT_TRUE(RunUntil([&] {
        alert = QXAlertView::currentAlertView();
        return alert && alert->isVisible();
    }));
    EXPECT_EQ(alert->title(), NSLocalizedString("STRING_INTERNET_CONNECTION_IS_LOST", ""));
    EXPECT_EQ(alert->message(), NSLocalizedString("STRING_YOU_HAVE_USE_MOBILE_NETWORK", ""));
    Harness().advance(1.0);
    EXPECT_EQ(navigation_->topViewController(), list) << "nothing was pushed";
    QXAlertView::resetClassStateForTesting();

    QXPAppStatus::setNetworkStatus(QXPNetworkStatusWiFi);
    const int32_t tag = tile->tag();
    Harness().tap(tile->thumbnailButton->isHidden() ? tile->thumbnailButtonPortrait : tile->thumbnailButton);
    ASSERT_TRUE(RunUntil([&] { return ViewerShown(); }));
    auto viewer = std::dynamic_pointer_cast<QXPPhotoViewerViewController>(navigation_->topViewController());
    int32_t index = -1;
    list->photoOfThumbView(tile.get(), &index);
    EXPECT_EQ(viewer->currentIndex(), index);
    EXPECT_EQ(list->currentIndex(), tag);
}

}  // namespace
