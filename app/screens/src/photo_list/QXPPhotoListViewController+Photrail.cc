// The photo list as the Photrail list: its title, the reload decision at each appearance,
// the upload-status panel, the hint label while the stream is off, the enable page, the
// switching-on and the empty-state page's button (which serves every photo list).
#include <cmath>

#include "base/QXLocalized.h"
#include "base/QXPAppLog.h"
#include "base/QXPAppStatus.h"
#include "base/QXPSettingViewController.h"
#include "cloud/QXCCDManager.h"
#include "dispatch/dispatch.h"
#include "foundation/NSBundle.h"
#include "foundation/NSString.h"
#include "photos/QXPCloudPhotoManager2.h"
#include "photos/QXPNotifications.h"
#include "photos/QXPPhotoManager.h"
#include "photos/QXPPhotrailManager.h"
#include "screens/QXPPhotoListViewController.h"
#include "screens/QXPPhotrailEnabler.h"
#include "ui/QXAlertView.h"
#include "uikit/UIKit.h"

// Runs the photo list as the Photrail list and keeps it in step with the Photrail setting and the
// cloud library. Each check compares the remembered refresh time and setting with the current ones
// and reloads on a difference. The upload count is read on a background queue and then handed to
// the main queue, which creates, updates or removes the info panel. While the stream is off, a
// hint label or a full page leads the user to switch it on; the label asks through an alert, the
// page's button goes straight to the enabler.
void QXPPhotoListViewController::setPhotrailTitle() {
    if (!albumName_.empty() && album_) return;
    albumName_ = QXLocalized("STRING_PHOTRAIL");
    setTitle(albumName_);
    album_ = std::make_shared<QXPAlbum>();
    album_->albumType = QXPAlbumTypePhotrail;
    album_->albumName = albumName_;
}

void QXPPhotoListViewController::checkReloadPhotrailPhotos() {
    auto cloud = QXCCDManager::sharedCCDManager();
    // Until the cloud setup is complete nothing is compared or cleared, so a pending
    // isNeedToUpdatePhotoList_ survives to the next check.
    if (!cloud || !cloud->isCCDSetupComplete()) return;
    auto library = QXPPhotoManager::defaultPhotoManager()->cloudPhotoManager2();
    const bool updated =
        library && library->hasUpdateSince_forSyncFeature(photrailRefreshTime_, QXPSyncFeaturePhotrailDownloadLowRes);
    // isEnablePhotrail_ holds the setting as of the last reload here, so switching Photrail on or
    // off elsewhere shows up as a difference.
    const bool changed = isEnablePhotrail_ != QXPSettingViewController::getPhotrailValue();
    if (updated || changed || isNeedToUpdatePhotoList_) {
        // The new time and setting are remembered before the reload; otherwise the next check
        // would find the same difference and reload again. Without a library the time falls back
        // to 0.
        photrailRefreshTime_ = library ? library->getUpdateTimeForSyncFeature(QXPSyncFeaturePhotrailDownloadLowRes) : 0;
        QXPSettingViewController::setPhotrailRefreshTime(photrailRefreshTime_);
        isEnablePhotrail_ = QXPSettingViewController::getPhotrailValue();
        removeEnablePhotrailHint();
        reloadPhoto();
        isNeedToUpdatePhotoList_ = false;
        return;
    }
    auto source = photoListDataSource();
    // Nothing has changed, but a list that was never loaded or came out empty gets another try.
    if (!source->images() || photoCounts_ == 0) reloadPhoto();
}

// Can be called from any thread, as the count is read on a background queue. The weak reference
// lets the screen go away while that runs.
void QXPPhotoListViewController::updatePhotrailUploadStatus() {
    if (!_isPhotrailPhotoList) return;
    std::weak_ptr<QXPPhotoListViewController> weak = self();
    dispatch_async(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0), [weak] {
        const int32_t network = QXPGetNetworkStatus();
        // The count stays 0 when Photrail is off or the network is not usable, and 0 takes the
        // panel down, so a stale number does not stay on screen.
        int count = 0;
        if (QXPSettingViewController::getPhotrailValue() &&
            (network == QXPNetworkStatusMobileAllowed || network == QXPNetworkStatusWiFi))
            count = QXPPhotrailManager::defaultPhotrailManager()->totalUploadingCount();
        if (auto me = weak.lock()) me->setPhotrailUploadHintViewHidden(count);
    });
}

// Despite the name it takes the number of uploads: above 0 shows the panel, anything else removes
// it. The main queue is used because callers arrive on a background queue and views may be touched
// on the main thread alone.
void QXPPhotoListViewController::setPhotrailUploadHintViewHidden(int count) {
    auto me = self();
    dispatch_async(dispatch_get_main_queue(), [me, count] {
        if (count > 0) {
            me->addPhotrailUploadInfoPanel(count);
        } else if (me->infoPanel_) {
            me->infoPanel_->removeFromSuperview();
            me->infoPanel_.reset();
        }
    });
}

void QXPPhotoListViewController::addPhotrailUploadInfoPanel(int count) {
    // One panel is reused: later counts change its text and frame without adding a second view.
    if (!infoPanel_) {
        infoPanel_ = QXPInfoPanelView::init();
        if (!infoPanel_) return;
        view()->addSubview(infoPanel_);
    }
    const std::string text = getPhotrailUploadingString(count);
    infoPanel_->setText(&text);
    setInfoPanelFrameForOrientation(UIApplication::sharedApplication().statusBarOrientation());
}

std::string QXPPhotoListViewController::getPhotrailUploadingString(int count) {
    return NSString::stringWithFormat(QXLocalized("STRING_PHOTO_IS_UPLOADING").c_str(), count);
}

// Both layouts ignore the orientation value and measure the view's current frame, so call this
// after the view, tab bar or toolbar has changed. Without a panel it does nothing.
void QXPPhotoListViewController::setInfoPanelFrameForOrientation(int orientation) {
    if (QXPIsPad()) {
        setInfoPanelFramePad(orientation);
    } else {
        setInfoPanelFramePhone(orientation);
    }
}

void QXPPhotoListViewController::setInfoPanelFramePad(int) {
    if (!infoPanel_) return;
    CGRect frame = infoPanel_->frame();
    frame.size.width = view()->frame().size.width;
    // Sits on the bottom edge of the view: a view 768 high and a panel 30 high give y = 738.
    frame.origin.y = view()->frame().size.height - infoPanel_->getHeight();
    infoPanel_->setFrame(frame);
}

void QXPPhotoListViewController::setInfoPanelFramePhone(int) {
    if (!infoPanel_) return;
    CGRect frame = infoPanel_->frame();
    frame.size.width = view()->frame().size.width;
    CGFloat bottom = view()->frame().size.height;
    auto tabs = tabBarController();
    auto nav = navigationController();
    // With the tab bar hidden, as in selection mode, the toolbar takes the bottom edge and the
    // panel moves above it. For a view 568 high, a toolbar of 44 and a panel of 30, y = 568 - 44 -
    // 30 = 494.
    if (tabs && tabs->tabBar() && tabs->tabBar()->isHidden() && nav && nav->toolbar())
        bottom -= nav->toolbar()->frame().size.height;
    frame.origin.y = std::floor(bottom) - infoPanel_->getHeight();
    infoPanel_->setFrame(frame);
}

void QXPPhotoListViewController::notEnablePhotrailHint() {
    // One label at a time; a repeated call leaves the present one and its tap handler alone.
    if (notEnablePhotrailLabel_) return;
    auto label = QXPIconLabel::initWithFrame(CGRectZero);
    // Across the list (which need not be as wide as the screen); flexible from there.
    CGRect across = label->frame();
    across.origin.x = 0;
    across.size.width = view()->bounds().size.width;
    label->setFrame(across);
    label->setText(QXLocalized("STRING_PHOTRAIL_IS_TEMPORARILY_DISABLE"));
    label->setAutoresizingMask(2);
    // UIKit labels ignore touches by default, so without this the recognizer would not fire.
    label->setUserInteractionEnabled(true);
    auto tap = std::make_shared<UITapGestureRecognizer>();
    // The view owns the label, which owns the recognizer and its block; a strong reference here
    // would form a cycle and keep the screen alive.
    std::weak_ptr<QXPPhotoListViewController> weak = self();
    tap->addAction([weak](UIGestureRecognizer*) {
        if (auto me = weak.lock()) me->tapNotEnablePhotrailHint();
    });
    tap->setDelegate(std::weak_ptr<UIGestureRecognizerDelegate>(self()));
    label->addGestureRecognizer(tap);
    view()->addSubview(label);
    notEnablePhotrailLabel_ = label;
}

void QXPPhotoListViewController::removeEnablePhotrailHint() {
    if (!notEnablePhotrailLabel_) return;
    notEnablePhotrailLabel_->removeFromSuperview();
    notEnablePhotrailLabel_.reset();
}

void QXPPhotoListViewController::tapNotEnablePhotrailHint() {
    QXPAppLog("the Photrail hint was tapped");
    // The alert holds the screen weakly, so it can outlast it; the answer comes back through the
    // screen's alert delegate methods.
    std::weak_ptr<QXAlertViewDelegate> delegate = std::static_pointer_cast<QXAlertViewDelegate>(self());
    dispatch_async(dispatch_get_main_queue(), [delegate] {
        QXAlertView::initWithTitle_message_delegate_cancelButtonTitle_otherButtonTitles(
            QXLocalized("STRING_PHOTRAIL_IS_TEMPORARILY_DISABLE"), QXLocalized("STRING_NO_ITEMS_PHOTRAIL"), delegate,
            QXLocalized("STRING_CANCEL"), {QXLocalized("STRING_ENABLE_PHOTRAIL")})
            ->show();
    });
}

void QXPPhotoListViewController::setupHaveNotEnablePhotrailPage() {
    QXPAppLog("show enable photrail page!");
    // The page says the same as the label, so the label goes first. The table is hidden even if
    // there is no container to show the page in.
    removeEnablePhotrailHint();
    auto table = tableView();
    auto container = noItemsView();
    if (table) table->setHidden(true);
    if (!container) return;
    for (const auto& sub : container->subviews()) sub->removeFromSuperview();
    // Type 6 is the enable page; clickNoItemsPageButton gets the same number back and starts the
    // switching-on.
    displayNoItemView_ = QXPNoItemView::initWithType_setOrientation(6, _willUIInterfaceOrientationTo);
    if (displayNoItemView_) {
        displayNoItemView_->delegate = std::weak_ptr<QXPNoItemViewDelegate>(self());
        // The layout is a phone's; the page covers the container on every device and
        // follows it (flexible size) when the device turns.
        displayNoItemView_->setFrame(container->bounds());
        container->addSubview(displayNoItemView_);
    }
    container->setHidden(false);
}

// The enabler calls back through blocks that hold the screen weakly, so an answer that comes after
// the screen has closed has no effect. photrailEnablerParts_ belongs to the screen.
QXPPhotrailEnabler::Result QXPPhotoListViewController::clickEnablePhotrailButton() {
    std::weak_ptr<QXPPhotoListViewController> weak = self();
    QXPPhotrailEnabler::Screen screen;
    screen.alertDelegate = std::static_pointer_cast<QXAlertViewDelegate>(self());
    screen.didSwitchOn = [weak] {
        if (auto me = weak.lock()) {
            me->updatePhotrailUploadStatus();
            me->removeEnablePhotrailHint();
        }
    };
    screen.reload = [weak] {
        if (auto me = weak.lock()) me->reloadPhoto();
    };
    return QXPPhotrailEnabler::clickEnablePhotrailButton(screen, photrailEnablerParts_);
}

// The number is the type the page was created with. Types 0, 3, 4 and 5 are just logged, and 6
// switches Photrail on.
void QXPPhotoListViewController::clickNoItemsPageButton(int noItemType) {
    QXPAppLog("type=%i", noItemType);
    switch (noItemType) {
        case 0:
        case 3:
        case 4:
        case 5:
            QXPAppLog("");
            break;
        case 1:
            // The photo-access request (allowToAccessPhotos) belongs to the tap dispatch's
            // group; it is wired there.
            break;
        case 6:
            clickEnablePhotrailButton();
            break;
        default:
            break;
    }
}
