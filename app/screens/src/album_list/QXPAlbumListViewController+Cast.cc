// The album list's cast buttons, through the shared list piece: the device sheet, the bar
// items that follow the cast manager's state, and now playing, which reopens in a viewer
// what the cast device plays by the cast manager's castStatus (the album list passes no
// photo list to the viewer).
#include "base/QXPAppLog.h"
#include "output/QXPChromecastManager.h"
#include "screens/QXPAlbumListViewController.h"
#include "screens/QXPListCastButtons.h"
#include "uikit/UIKit.h"

void QXPAlbumListViewController::didClickChromecastButton() {
    hidePopup();
    _actionSheet = QXPListCastButtons::showCastDeviceSheet(
        std::weak_ptr<UIActionSheetDelegate>(std::static_pointer_cast<UIActionSheetDelegate>(self())),
        barButtonChromecast_, QXPListCastButtons::castSheetPhoneView(*this));
}

void QXPAlbumListViewController::chromecastConnectStatusChange() { setupNavigationBarRightItems(); }

void QXPAlbumListViewController::clickNowPlayButton(UIButton* sender) {
    QXPAppLog("sender=%p", static_cast<void*>(sender));
    QXPListCastButtons::openNowPlaying(navigationController(), nullptr);
}

std::shared_ptr<QXPCastDeviceSheet> QXPAlbumListViewController::castSheet() const {
    // The list shows one sheet at a time: the cast devices' when that is the one up.
    return std::dynamic_pointer_cast<QXPCastDeviceSheet>(_actionSheet);
}
