// The viewer's actions on the item on screen: the more, share and delete menus, sharing,
// the contact photo, quarter turns, deletion, keeping offline and the details.
#include <cstdio>

#include "base/QXLocalized.h"
#include "base/QXPAppLog.h"
#include "base/QXPAppStatus.h"
#include "cloud/QXFilePathManager.h"
#include "foundation/NSBundle.h"
#include "foundation/NSFileManager.h"
#include "foundation/UIDevice.h"
#include "imageio/ImageIO.h"
#include "output/QXPShareManager.h"
#include "output/QXShareItem.h"
#include "output/QXShareManager.h"
#include "photos/QDDownloadManager.h"
#include "photos/QXPPhotoHandler.h"
#include "photos/QXPPhotoManager.h"
#include "screens/QXPNetworkCheck.h"
#include "screens/QXPPhotoViewerViewController.h"
#include "screens/QXPSceneHandler.h"
#include "ui/QXAlertView.h"
#include "ui/QXPErrorAlertHandler.h"
#include "ui/QXPLoadingActivityAlert.h"

namespace {

// The people picker's callbacks, forwarded to the viewer.
class ContactPickerForwarder : public ABPeoplePickerNavigationControllerDelegate {
public:
    // Holds the viewer only through a weak pointer, so every callback first has to lock it. Once
    // the viewer is gone the two questions answer false, and a cancel is dropped.
    explicit ContactPickerForwarder(std::weak_ptr<QXPPhotoViewerViewController> viewer) : viewer_(std::move(viewer)) {}
    bool peoplePickerNavigationController_shouldContinueAfterSelectingPerson(ABPeoplePickerNavigationController* p,
                                                                          const ABRecordRef& person) override {
        auto v = viewer_.lock();
        return v && v->peoplePickerNavigationController_shouldContinueAfterSelectingPerson(p, person);
    }
    bool peoplePickerNavigationController_shouldContinueAfterSelectingPerson_property_identifier(
        ABPeoplePickerNavigationController* p, const ABRecordRef& person, int property, int identifier) override {
        auto v = viewer_.lock();
        return v && v->peoplePickerNavigationController_shouldContinueAfterSelectingPerson_property_identifier(
                        p, person, property, identifier);
    }
    void peoplePickerNavigationControllerDidCancel(ABPeoplePickerNavigationController* p) override {
        if (auto v = viewer_.lock()) v->peoplePickerNavigationControllerDidCancel(p);
    }

private:
    // Weak because the viewer owns this object through contactPickerDelegate_. A strong pointer
    // here would make the two keep each other alive.
    std::weak_ptr<QXPPhotoViewerViewController> viewer_;
};

}  // namespace

// The forwarder is made on first use and then kept, so the viewer stays its owner for as long as a
// picker may call it.
std::shared_ptr<ABPeoplePickerNavigationControllerDelegate> QXPPhotoViewerViewController::contactPickerDelegate() {
    if (!contactPickerDelegate_) contactPickerDelegate_ = std::make_shared<ContactPickerForwarder>(self());
    return contactPickerDelegate_;
}

// Null when there is no data source. Callers test the result before they use it.
std::shared_ptr<QXPPhotoManager> QXPPhotoViewerViewController::actionPhotoManager() const {
    return dataSource_ ? dataSource_->photoManager() : nullptr;
}

// ---------------------------------------------------------------------------------------
// Menus

void QXPPhotoViewerViewController::didClickRightButton(UIButton*) {
    stopSlideShow(true);
    cancelChromeDisplayTimer();
    hidePopup();
    auto photo = getCurrentPhoto();
    if (!photo) return;
    const bool cloud = getMediaIsCloud(currentIndex_);
    const bool video = getMediaType(currentIndex_) == 1;
    UIActionSheetPtr sheet;
    if (video) {
        // A video gets Details and Cancel only; rotation, contact photo and download are offered
        // for photos.
        sheet = UIActionSheet::initWithTitle_delegate_cancelButtonTitle_destructiveButtonTitle_otherButtonTitles(
            "", self(), QXLocalized("STRING_CANCEL"), "", {QXLocalized("STRING_DETAILS")});
    } else {
        // The sheet starts empty and its buttons are added one at a time, since which ones belong
        // depends on the photo. Cancel goes in last and is marked as such by its index.
        sheet = UIActionSheet::initWithTitle_delegate_cancelButtonTitle_destructiveButtonTitle_otherButtonTitles(
            "", self(), "", "", {});
        if (cloud) {
            auto manager = actionPhotoManager();
            const bool offline = manager && manager->isDownloadedPhoto(photo) == QXPDownloadStatusDownloaded;
            // The label offers the opposite of the present state: removal for a photo kept
            // offline, download otherwise. Without a photo manager the state counts as not
            // downloaded.
            sheet->addButtonWithTitle(QXLocalized(offline ? "STRING_REMOVE_CACHE" : "STRING_DOWNLOAD"));
            if (!QXPIsOSVersionAtLeast6()) sheet->addButtonWithTitle(QXLocalized("STRING_SET_AS_CONTACT_PHOTO"));
        } else {
            sheet->addButtonWithTitle(QXLocalized("STRING_SET_AS_CONTACT_PHOTO"));
        }
        if (!photo->isMPO()) {
            sheet->addButtonWithTitle(QXLocalized("STRING_ROTATE_LEFT"));
            sheet->addButtonWithTitle(QXLocalized("STRING_ROTATE_RIGHT"));
        }
        sheet->addButtonWithTitle(QXLocalized("STRING_DETAILS"));
        // addButtonWithTitle returns the index of the new button, which changes with the buttons
        // before it. For a cloud photo on OS 6 that is not an MPO they are download or remove,
        // left, right and details at 0 to 3, so Cancel is 4.
        sheet->setCancelButtonIndex(sheet->addButtonWithTitle(QXLocalized("STRING_CANCEL")));
    }
    // Kept so that hidePopup can take the sheet down when another action starts.
    menuActionSheet_ = sheet;
    if (QXPIsPad()) sheet->showFromBarButtonItem_animated(navigationItem()->rightBarButtonItem(), true);
    else sheet->showInView(view());
}

// The share menu for systems before OS 6. A choice comes back through
// actionSheet_clickedButtonAtIndex, which knows it by its title and passes that title to shareTo.
void QXPPhotoViewerViewController::popupActionSheetForShare() {
    std::vector<std::string> others = {QXLocalized("STRING_EMAIL"), QXLocalized("STRING_OPEN_IN")};
    // Print is added for media type 0 only, so a video (type 1) gets just the first two entries.
    if (getMediaType(currentIndex_) == 0) others.push_back(QXLocalized("STRING_PRINT"));
    auto sheet = UIActionSheet::initWithTitle_delegate_cancelButtonTitle_destructiveButtonTitle_otherButtonTitles(
        "", self(), QXLocalized("STRING_CANCEL"), "", others);
    menuActionSheet_ = sheet;
    if (QXPIsPad()) {
        sheet->showFromBarButtonItem_animated(barButtonShare_, true);
    } else {
        auto parent = parentViewController();
        // On the phone the sheet goes into the tab bar controller's view when there is one, so
        // that it rises over the tab bar and not behind it.
        auto tabs = parent ? parent->tabBarController() : nullptr;
        sheet->showInView(tabs ? tabs->view() : view());
    }
}

void QXPPhotoViewerViewController::deletePhotoConfirm(UIButton*) {
    if (currentStatus_ == StatusSlideshow) {
        stopSlideShow(true);
        setupToolbar();
    }
    const bool cloud = getMediaIsCloud(currentIndex_);
    // Must come before menuActionSheet_ is replaced below. Otherwise a menu still open would lose
    // the pointer through which it can be dismissed.
    hidePopup();
    // The wording also picks the route: the click handler tells the two delete buttons apart by
    // title, and sends the all-devices one through the network check while the other deletes at
    // once.
    auto sheet = UIActionSheet::initWithTitle_delegate_cancelButtonTitle_destructiveButtonTitle_otherButtonTitles(
        QXLocalized(cloud ? "STRING_DELETE_DESCRIPTION" : "STRING_DELETE_PHOTRAIL_DESCRIPTION"), self(),
        QXLocalized("STRING_CANCEL"),
        QXLocalized(cloud ? "STRING_DELETE_FROM_ALL_DEVICES" : "STRING_DELETE_FROM_THIS_DEVICES"), {});
    menuActionSheet_ = sheet;
    if (QXPIsPad()) showChrome();
    // The bars stay while the confirmation is up, as for the other menus: on the tablet it
    // hangs from the delete button, on the phone it covers the toolbar it came from. Its
    // click or dismissal starts the timer again.
    cancelChromeDisplayTimer();
    if (QXPIsPad()) {
        sheet->showFromBarButtonItem_animated(deleteBtn_, true);
    } else {
        sheet->showInView(view());
    }
}

// Buttons are told apart by title, not by index, because the sheets that report here hold
// different sets of buttons. A title set on a sheet must therefore come from the same QXLocalized
// key that is compared here.
void QXPPhotoViewerViewController::actionSheet_clickedButtonAtIndex(UIActionSheet* sheet, int index) {
    startChromeDisplayTimer();
    // The cast manager sees each click first. When it returns true the click is dealt with and the
    // viewer's own titles are not looked at.
    if (castManager()->handleChromecastActionSheet_clickedButtonAtIndex(sheet, index)) return;
    // Taken while menuActionSheet_ still holds the sheet; from here on only the title is used.
    const std::string title = sheet->buttonTitleAtIndex(index);
    menuActionSheet_.reset();
    std::weak_ptr<QXPPhotoViewerViewController> weak = self();
    // The check may answer after a wake-up; the actions it lets through run here, on the
    // main thread, and only on yes.
    auto afterCheck = [weak](std::function<void(QXPPhotoViewerViewController&)> action) {
        QXPNetworkCheck::checkNetworkScenarios(
            [weak, action = std::move(action)](bool ok) {
                auto v = weak.lock();
                // A refusal or a viewer that has gone away drops the action. The locked pointer
                // keeps the viewer alive while the action runs.
                if (ok && v) action(*v);
            },
            std::weak_ptr<QXAlertViewDelegate>());
    };
    if (title == QXLocalized("STRING_EMAIL") || title == QXLocalized("STRING_OPEN_IN") ||
        title == QXLocalized("STRING_PRINT")) {
        auto photo = getCurrentPhoto();
        if (!photo) return;
        // An item already on the device is shared without asking about the network.
        if (photo->downloadStatus() != QXPDownloadStatusDownloaded)
            afterCheck([title](QXPPhotoViewerViewController& v) { v.shareTo(title); });
        else
            shareTo(title);
    } else if (title == QXLocalized("STRING_ROTATE_LEFT")) {
        rotateLeft();
    } else if (title == QXLocalized("STRING_ROTATE_RIGHT")) {
        rotateRight();
    } else if (title == QXLocalized("STRING_DETAILS")) {
        showPhotoDetail();
    } else if (title == QXLocalized("STRING_CANCEL")) {
        QXPAppLog("cancel");
    } else if (title == QXLocalized("STRING_SET_AS_CONTACT_PHOTO")) {
        auto picker = std::make_shared<ABPeoplePickerNavigationController>();
        // An address book the viewer already holds is handed to the picker, and the contact photo
        // is later saved through the picker's book.
        if (contactsAddressBook_) picker->setAddressBook(contactsAddressBook_);
        picker->setPeoplePickerDelegate(contactPickerDelegate());
        peoplePicker_ = picker;
        if (auto nav = navigationController()) nav->presentViewController_animated_completion(picker, true, nullptr);
        else presentViewController_animated_completion(picker, true, nullptr);
    } else if (title == QXLocalized("STRING_DELETE_FROM_ALL_DEVICES")) {
        afterCheck([](QXPPhotoViewerViewController& v) { v.deleteCurrentPhoto(); });
    } else if (title == QXLocalized("STRING_DELETE_FROM_THIS_DEVICES")) {
        deleteCurrentPhoto();
    } else if (title == QXLocalized("STRING_DOWNLOAD")) {
        afterCheck([](QXPPhotoViewerViewController& v) { v.downloadCurrentPhoto(); });
    } else if (title == QXLocalized("STRING_REMOVE_CACHE")) {
        // The item is the one on screen now, taken here: the user may page on before the
        // background work runs.
        auto photo = getCurrentPhoto();
        auto manager = actionPhotoManager();
        if (!photo || !manager) return;
        // Runs off the main thread and holds the photo and the manager by shared pointers, so
        // neither depends on the viewer staying open. The cancel comes first, so that a transfer
        // under way is ended before the offline copy is given up.
        dispatch_async(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0), [photo, manager] {
            manager->cancelDownloadPhoto(photo);
            manager->makeUnavailableOfflineForPhoto(photo);
        });
    }
}

void QXPPhotoViewerViewController::actionSheet_didDismissWithButtonIndex(UIActionSheet* sheet, int index) {
    menuActionSheet_.reset();
    // Of the dismissals, only one by the Cancel button restarts the chrome timer here.
    if (sheet && sheet->buttonTitleAtIndex(index) == QXLocalized("STRING_CANCEL")) startChromeDisplayTimer();
}

void QXPPhotoViewerViewController::hidePopup() {
    if (menuActionSheet_) {
        // Moved into a local first. Dismissing can call back into the viewer, which clears
        // menuActionSheet_; the local keeps the sheet alive until the call returns.
        auto sheet = std::move(menuActionSheet_);
        menuActionSheet_.reset();
        sheet->dismissWithClickedButtonIndex_animated(0, false);
    }
    // The share manager's document menu is a popup of its own and is not covered by
    // menuActionSheet_, so it is closed separately.
    if (shareManager_ && shareManager_->documentController())
        shareManager_->documentController()->dismissMenuAnimated(false);
}

// ---------------------------------------------------------------------------------------
// Sharing

void QXPPhotoViewerViewController::didClickShareButton() {
    shareMode_ = true;
    pauseVideo();
    setupToolbar();
    stopSlideShow(true);
    hidePopup();
    cancelChromeDisplayTimer();
    auto photo = getCurrentPhoto();
    if (!photo) return;
    std::weak_ptr<QXPPhotoViewerViewController> weak = self();
    // There are three ways on from here. An item that is not downloaded leads to a question about
    // downloading it, once the network check has said yes. Otherwise OS 6 and later use the share
    // manager, and older systems get the viewer's own menu, which ends in shareTo.
    if (photo->downloadStatus() != QXPDownloadStatusDownloaded) {
        QXPNetworkCheck::checkNetworkScenarios(
            [weak](bool ok) {
                // The check can answer after the viewer has closed, and then there is nobody to
                // ask and no delegate for the alert.
                auto v = weak.lock();
                if (!ok || !v) return;
                QXAlertView::initWithTitle_message_delegate_cancelButtonTitle_otherButtonTitles(
                    QXLocalized("STRING_DOWNLOAD_SHARE_ITEM_FIRST_TITLE"),
                    QXLocalized("STRING_DOWNLOAD_SHARE_ITEM_FIRST_CONTENT"),
                    std::static_pointer_cast<QXAlertViewDelegate>(v), QXLocalized("STRING_CANCEL"),
                    {QXLocalized("STRING_OK")})
                    ->show();
            },
            std::weak_ptr<QXAlertViewDelegate>());
        return;
    }
    if (QXPIsOSVersionAtLeast6()) {
        // The chrome timer was cancelled above, so it is started again when sharing ends. The
        // result is ignored because the bars should hide again whether or not something was
        // shared.
        auto done = [weak](bool) {
            if (auto v = weak.lock()) v->startChromeDisplayTimer();
        };
        if (QXPIsPad())
            QXPShareManager::shareInstance()->shareItems_onViewController_fromBarButtonItem_completion({photo}, self(),
                                                                                                   barButtonShare_, done);
        else
            QXPShareManager::shareInstance()->shareItems_onViewController_completion({photo}, self(), done);
    } else {
        popupActionSheetForShare();
    }
}

// `kind` is the localized title of the chosen button, not a fixed key. Each item type is first
// turned into a URL, and setShareManager_shareItem then compares the title again to choose mail,
// open in or print.
void QXPPhotoViewerViewController::shareTo(const std::string& kind) {
    auto photo = getCurrentPhoto();
    if (!photo) return;
    std::weak_ptr<QXPPhotoViewerViewController> weak = self();
    // The library callbacks below give no promise of the main thread, while the last step presents
    // views. This hop brings the URL back there and drops it when the viewer has gone.
    auto onMain = [weak, kind](std::optional<NSURL> url) {
        dispatch_async(dispatch_get_main_queue(), [weak, kind, url] {
            if (auto v = weak.lock()) v->setShareManager_shareItem(kind, url);
        });
    };
    switch (photo->type()) {
        case QXPPhotoTypeAssetsPhoto: {
            auto manager = actionPhotoManager();
            auto local = photo->localURL();
            if (!manager || !local) return;
            // Copied out so that the block needs only the title and does not hold the photo.
            const std::string title = photo->title();
            manager->getNSDataByAssetUrl_usingBlock(local->absoluteString(), [onMain, title](std::optional<NSData> data) {
                // A failed or empty read ends the share here, before any file is written.
                if (!data || data->bytes.empty()) return;
                std::string path = QXPPhotoHandler::saveTmpImageFile_setTitle_isPhoto(data->bytes, title, true);
                // No copy (a full disk): nothing to hand over.
                if (NSFileManager::defaultManager().fileExistsAtPath(path)) onMain(NSURL::fileURLWithPath(path));
                else QXPAppLog("no copy of %@ to share", title);
            });
            break;
        }
        case QXPPhotoTypeAssetsVideo: {
            auto manager = actionPhotoManager();
            auto local = photo->localURL();
            if (!manager || !local) return;
            // The title becomes the last part of a path, so it goes through safeFileNameComponent
            // first. A separator in it would otherwise point to another directory.
            std::string path = QXFilePathManager::getCopiesDirectory() + "/" + safeFileNameComponent(photo->title());
            manager->saveAssetByAssetUrl_toPath_usingBlock(local->absoluteString(), path,
                                                           [onMain](std::optional<std::string> written) {
                                                               // The block gets the path that was written, or
                                                               // nothing when no copy could be made, in which case
                                                               // the share ends.
                                                               if (written) onMain(NSURL::fileURLWithPath(*written));
                                                           });
            break;
        }
        case QXPPhotoTypeCloudPhoto:
        case QXPPhotoTypeCloudVideo:
            if (photo->downloadStatus() == QXPDownloadStatusDownloaded) {
                auto downloads = dataSource_ ? dataSource_->downloadManager() : nullptr;
                if (!downloads) return;
                // The lookup's result is passed on as the URL of the downloaded file. If it is
                // empty, setShareManager_shareItem returns without doing anything.
                setShareManager_shareItem(kind,
                                          downloads->isFileDownloadedByObjectId(QXPPhotoHandler::setDownloadObjectId(*photo)));
            } else {
                // The alert's answer arrives after this call has returned and does not carry the
                // kind of share, so the choice is kept in the viewer.
                shareType_ = kind;
                QXAlertView::initWithTitle_message_delegate_cancelButtonTitle_otherButtonTitles(
                    QXLocalized("STRING_DOWNLOAD_SHARE_ITEM_FIRST_TITLE"),
                    QXLocalized("STRING_DOWNLOAD_SHARE_ITEM_FIRST_CONTENT"),
                    std::static_pointer_cast<QXAlertViewDelegate>(self()), QXLocalized("STRING_CANCEL"),
                    {QXLocalized("STRING_OK")})
                    ->show();
            }
            break;
        // This type needs no copy and no download; its local URL is handed over directly.
        case QXPPhotoTypePhotrail:
            setShareManager_shareItem(kind, photo->localURL());
            break;
        default:
            break;
    }
}

// From OS 6 on the work goes to the shared QXShareManager, before that to the viewer's own
// shareManager_. Without the latter, mail and print do nothing, while open in counts as not opened
// and shows its alert.
void QXPPhotoViewerViewController::setShareManager_shareItem(const std::string& kind, const std::optional<NSURL>& url) {
    if (!url) return;
    auto item = QXShareItem::initWithURL_byMimeType(*url, std::nullopt);
    const bool modern = QXPIsOSVersionAtLeast6();
    auto shared = QXShareManager::sharedManager();
    if (kind == QXLocalized("STRING_EMAIL")) {
        if (modern) shared->sendEmail_presentedOnViewController({item}, self());
        else if (shareManager_) shareManager_->sendEmail({item});
    } else if (kind == QXLocalized("STRING_OPEN_IN")) {
        bool opened = false;
        if (QXPIsPad()) {
            CGRect rect;
            UIViewPtr button = barButtonShare_ ? barButtonShare_->customView() : nullptr;
            if (button) {
                CGRect f = button->frame();
                // A strip directly below the button and half as high, for the menu to point at. A
                // button at 10, 20 of size 40 by 44 gives 10, 64 and 40 by 22.
                rect = CGRectMake(f.origin.x, f.origin.y + f.size.height, f.size.width, f.size.height / 2);
            } else {
                CGRect b = view()->frame();
                // Without a button view the menu points at a single spot in the middle: a 768 by
                // 1024 view gives 384, 512.
                rect = CGRectMake(b.size.width / 2, b.size.height / 2, 1, 1);
            }
            if (modern) opened = shared->openDocumentIn_fromRect_inView(item, rect, view());
            else opened = shareManager_ && shareManager_->openDocumentIn_FromRect(item, rect);
        } else {
            if (modern) opened = shared->openDocumentIn_inView(item, view());
            else opened = shareManager_ && shareManager_->openDocumentIn(item);
        }
        // Stays false when no menu could be shown, so the user gets an explanation instead of a
        // tap that seems to do nothing.
        if (!opened) QXPErrorAlertHandler::showNoOpenInAlert();
    } else if (kind == QXLocalized("STRING_PRINT")) {
        if (modern) shared->printItem(item);
        else if (shareManager_) shareManager_->printItem(item);
    }
}

// ---------------------------------------------------------------------------------------
// Contact photo

bool QXPPhotoViewerViewController::peoplePickerNavigationController_shouldContinueAfterSelectingPerson(
    ABPeoplePickerNavigationController* picker, const ABRecordRef& person) {
    auto page = getCurrentPhotoView();
    if (!page) return false;
    // The contact gets the image as the page shows it, including turns made on screen, not the
    // photo's file.
    UIImagePtr image = page->imageView() ? page->imageView()->image() : nullptr;
    NSData png = image ? UIImagePNGRepresentation(image) : NSData{};
    // With no image on the page, or one that cannot be encoded, the contact is left as it is and
    // the picker just closes.
    if (!png.bytes.empty()) {
        auto book = picker->addressBook();
        // An existing picture is removed and that removal saved before the new one is set, so a
        // failure further down leaves the contact without a picture.
        if (ABPersonHasImageData(person)) {
            ABPersonRemoveImageData(person);
            ABAddressBookSave(book);
        }
        if (ABPersonSetImageData(person, png.bytes)) {
            const bool ret = ABAddressBookSave(book);
            QXPAppLog("ret=%i", ret ? 1 : 0);
        } else {
            QXPAppLog("Could not write the image to the person");
        }
    }
    picker->dismissViewControllerAnimated_completion(true, nullptr);
    // Choosing the person is the whole task. False keeps the picker from going on to that person's
    // details.
    return false;
}

// The person callback above returns false on each path, so the picker is not sent on to single
// properties. This one answers false as well and changes nothing.
bool QXPPhotoViewerViewController::peoplePickerNavigationController_shouldContinueAfterSelectingPerson_property_identifier(
    ABPeoplePickerNavigationController*, const ABRecordRef&, int, int) {
    QXPAppLog("property chosen");
    return false;
}

void QXPPhotoViewerViewController::peoplePickerNavigationControllerDidCancel(ABPeoplePickerNavigationController* picker) {
    picker->dismissViewControllerAnimated_completion(true, nullptr);
}

// ---------------------------------------------------------------------------------------
// Rotation

int32_t QXPPhotoViewerViewController::getOrientationLeft(int32_t orientation) {
    switch (orientation) {
        case 0: return 2;
        case 1: return 3;
        case 2: return 1;
        case 3: return 0;
        default: return 2;
    }
}

// The inverse of getOrientationLeft: 0, 3, 1, 2 and back to 0. A left step followed by a right one
// returns the starting code, for example 0 to 2 to 0.
int32_t QXPPhotoViewerViewController::getOrientationRight(int32_t orientation) {
    switch (orientation) {
        case 0: return 3;
        case 1: return 2;
        case 2: return 0;
        case 3: return 1;
        default: return 3;
    }
}

// Gives the EXIF code that is saved for cloud photos. Only the four unmirrored codes are mapped;
// others give 0, which lies outside the EXIF range of 1 to 8. turn() passes in a result of the
// step functions, so its input is within 0 to 3.
int32_t QXPPhotoViewerViewController::getExifOrientationFromUIImageOrientation(int32_t orientation) {
    switch (orientation) {
        case 0: return 1;
        case 1: return 3;
        case 2: return 8;
        case 3: return 6;
        default: return 0;
    }
}

// The full table, mirrored codes included, used for redrawing. An unknown code gives 1, upright,
// so the pixels are drawn without a turn.
int32_t QXPPhotoViewerViewController::getRedrawExifOrientation(int32_t orientation) {
    switch (orientation) {
        case 0: return 1;  // up
        case 1: return 3;  // down
        case 2: return 8;  // left
        case 3: return 6;  // right
        case 4: return 2;  // up mirrored
        case 5: return 4;  // down mirrored
        case 6: return 5;  // left mirrored
        case 7: return 7;  // right mirrored
        default: return 1;
    }
}

UIImagePtr QXPPhotoViewerViewController::scaleAndRotateImage_withOrientation(const UIImagePtr& image,
                                                                             int32_t orientation) {
    if (!image || !image->CGImage()) return image;
    // The turn is drawn into new pixels, so the result needs no orientation tag. If the redraw
    // fails, the image passed in is returned and the page keeps something to show.
    CGImageRef upright = ImageIO_RedrawUpright(image->CGImage(), getRedrawExifOrientation(orientation));
    return upright ? UIImage::imageWithCGImage(std::move(upright)) : image;
}

void QXPPhotoViewerViewController::rotatePhotoOrientation(int32_t orientation) {
    auto page = getCurrentPhotoView();
    if (!page || !page->imageView()) return;
    UIImagePtr image = page->imageView()->image();
    if (!image) return;
    // Two passes are needed. The first draws the image's own orientation into the pixels, the
    // second adds the turn. An image tagged right (3) and turned left should end up as its raw
    // pixels lie; with the second pass alone it would come out a quarter turn off.
    UIImagePtr upright = scaleAndRotateImage_withOrientation(image, image->imageOrientation());
    page->setImage_MediaType(scaleAndRotateImage_withOrientation(upright, orientation), getMediaType(currentIndex_));
}

namespace {

// One quarter turn of the current photo; `left` picks the direction.
void turn(QXPPhotoViewerViewController& viewer, const std::shared_ptr<QXPPhotoViewerViewController>& self, bool left) {
    auto photo = viewer.getCurrentPhoto();
    if (!photo) return;
    const int32_t shownTurn = left ? UIImageOrientationLeft : UIImageOrientationRight;
    // The opposite turn, kept for undoing the shown one when the cloud refuses the save.
    const int32_t backTurn = left ? UIImageOrientationRight : UIImageOrientationLeft;
    // The page turns at once, before anything is saved, so the user does not wait for the network.
    viewer.rotatePhotoOrientation(shownTurn);
    auto manager = viewer.actionPhotoManager();
    // Steps the photo's stored code, which is kept apart from the image on the page that was
    // turned above.
    auto next = [left](int32_t o) {
        return left ? QXPPhotoViewerViewController::getOrientationLeft(o)
                    : QXPPhotoViewerViewController::getOrientationRight(o);
    };
    if (photo->type() == QXPPhotoTypeCloudPhoto) {
        std::weak_ptr<QXPPhotoViewerViewController> weak = self;
        QXPNetworkCheck::checkNetworkScenarios(
            [weak, photo, manager, next, backTurn](bool ok) {
                if (!ok || !manager) return;
                // Cloud photos are saved with an EXIF code, the others below with the image
                // orientation code itself. A left turn from 0 steps to 2, which goes to the cloud
                // as 8 and is saved locally as 2.
                const int32_t exif =
                    QXPPhotoViewerViewController::getExifOrientationFromUIImageOrientation(next(photo->rotation()));
                // The cloud record takes the new code only when the cloud accepted it (the
                // photo manager keeps it then); a refused save turns the shown image back.
                dispatch_async(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_HIGH, 0),
                               [weak, photo, manager, exif, backTurn] {
                                   if (manager->saveRotation_toPhoto(exif, photo)) return;
                                   QXPAppLog("rotation not saved");
                                   dispatch_async(dispatch_get_main_queue(), [weak, photo, backTurn] {
                                       auto v = weak.lock();
                                       // The user may have paged on while the save ran. Without
                                       // this comparison the turn back would hit whichever photo
                                       // is now on screen.
                                       if (v && v->getCurrentPhoto() == photo) v->rotatePhotoOrientation(backTurn);
                                   });
                               });
            },
            std::weak_ptr<QXAlertViewDelegate>());
    } else if (manager) {
        manager->saveRotation_toPhoto(next(photo->rotation()), photo);
    }
    viewer.castManager()->playPhoto(photo);
    viewer.updateUILayout();
    viewer.setIsPhotoListNeedUpdate(true);
}

}  // namespace

void QXPPhotoViewerViewController::rotateLeft() { turn(*this, self(), true); }
void QXPPhotoViewerViewController::rotateRight() { turn(*this, self(), false); }

// ---------------------------------------------------------------------------------------
// Deletion, keeping offline, details, size text

int32_t QXPPhotoViewerViewController::getNextIndex(int32_t index) const {
    const int32_t count = dataSource_ ? dataSource_->numberOfPhotos() : 0;
    return index == count ? index - 1 : index;
}

void QXPPhotoViewerViewController::deleteCurrentPhoto() {
    if (!dataSource_) return;
    // The index is fixed here, so that paging during the background removal does not change which
    // item is deleted.
    const int32_t i = currentIndex_;
    if (!dataSource_->photoAtIndex(i)) return;
    stopVideo();
    dispatch_async(dispatch_get_main_queue(), [] {
        QXPLoadingActivityAlert::showLoadingAlertNoMessage_showLoadingIndicator_buttonTitle_setDelegate(
            QXLocalized("STRING_DELETING"), true, std::nullopt, {});
    });
    std::weak_ptr<QXPPhotoViewerViewController> weak = self();
    // Held strongly so the source outlives the removal even if the viewer closes, and so it can be
    // compared with the viewer's source afterwards.
    auto source = dataSource_;
    dispatch_async(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0), [weak, source, i] {
        source->removeImageAtIndex_completion(i, [weak, source, i](int32_t result) {
            dispatch_async(dispatch_get_main_queue(), [weak, source, i, result] {
                // Comes before every check below, so the waiting alert goes away on failure and
                // also when the viewer has closed.
                QXPLoadingActivityAlert::dismiss();
                if (!result) {
                    QXPErrorAlertHandler::showThereWasAProblemWhenDeletingFileAlert();
                    return;
                }
                auto v = weak.lock();
                // The index belongs to this source. With another source in the viewer it would
                // name an unrelated photo.
                if (!v || v->dataSource() != source) return;
                v->setIsPhotoListNeedUpdate(true);
                v->unloadPhoto(i);
                auto list = source->images();
                // Keeps removeThumbsAtIndex from being called with an index outside the list.
                if (!list || i < 0 || static_cast<size_t>(i) >= list->size()) return;
                source->removeThumbsAtIndex(i);
                // Nothing is left to show, so the viewer leaves the screen before any next index
                // is worked out.
                if (source->numberOfPhotos() == 0) {
                    if (auto nav = v->navigationController()) nav->popViewControllerAnimated(true);
                    return;
                }
                const int32_t n = v->getNextIndex(i);
                // The items behind the removed one have moved down by one, so pages loaded for
                // these positions may show the wrong photo. They are dropped before the viewer
                // moves to the new index.
                v->unloadPhoto(n);
                v->unloadPhoto(n - 1);
                v->unloadPhoto(n + 1);
                v->setCurrentDisplayIndex(n);
                v->scrollToIndex(n);
                v->setupScrollViewContentSize();
                if (auto strip = v->thumbnailListTableViewOnIPad()) strip->reloadData();
                v->updateUILayout();
            });
        });
    });
}

void QXPPhotoViewerViewController::downloadCurrentPhoto() {
    navigationItem()->setTitle(QXLocalized("STRING_DOWNLOADING"));
    auto photo = getCurrentPhoto();
    auto manager = actionPhotoManager();
    // False asks for normal rather than high priority.
    if (photo && manager) manager->makeAvailableOfflineForPhoto_setHighPriority(photo, false);
}

void QXPPhotoViewerViewController::showPhotoDetail() {
    auto photo = getCurrentPhoto();
    if (!photo) return;
    auto page = QXPDetailViewController::initWithObject(photo);
    // On the tablet the details open in a panel inside the viewer, if it has one; otherwise they
    // are pushed as a page of their own.
    if (QXPIsPad() && detailView_) {
        // The panel takes only the page's view as a subview, so this member is what keeps the
        // controller alive. viewDetailDone lets it go.
        detailViewcontroller_ = page;
        const int height = page->getPadTotalHeight();
        page->setDetailDelegate(std::static_pointer_cast<QXPDetailDelegate>(self()));
        page->view()->setFrame(QXPSceneHandler::getDetailRect_sourceView(height, view()));
        detailView_->addSubview(page->view());
        detailView_->setHidden(false);
        hideChrome();
    } else if (auto nav = navigationController()) {
        nav->pushViewController_animated(page, true);
    }
}

void QXPPhotoViewerViewController::viewDetailDone() {
    if (detailView_) {
        // Works on a copy of the list, because removeFromSuperview changes the parent's subviews
        // while the loop is running.
        for (auto& sub : std::vector<UIViewPtr>(detailView_->subviews())) sub->removeFromSuperview();
        detailView_->setHidden(true);
    }
    // The delegate is cleared before the page is released, so a page that something else still
    // holds can no longer call the viewer.
    if (detailViewcontroller_) detailViewcontroller_->setDetailDelegate(std::weak_ptr<QXPDetailDelegate>());
    detailViewcontroller_.reset();
}

std::string QXPPhotoViewerViewController::getViewerFileSizeText(int64_t bytes) {
    char text[64];
    // The limit itself still counts as KB: 1048576 bytes give "1024.00 KB" and one byte more gives
    // "1.00 MB". 1536 bytes give "1.50 KB". The buffer has room for the longest text a 64-bit size
    // can produce.
    if (bytes <= 1048576) std::snprintf(text, sizeof text, "%0.2f KB", static_cast<double>(bytes) / 1024.0);
    else std::snprintf(text, sizeof text, "%0.2f MB", static_cast<double>(bytes) / 1048576.0);
    return text;
}
