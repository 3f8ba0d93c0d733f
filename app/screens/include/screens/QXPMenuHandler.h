// Three menu services of the album and photo lists: the share action sheet of the photo
// list, the one download-count badge the lists show on their menu button, and opening the
// settings screen.
//
// The settings screens belong to the shell, above the screens; the shell registers how to
// make them at start-up (`setSettingPageMaker`) and `showSettingPage` pushes what it makes.
//
// Thread safety: `showDownloadPopViewOnView_delegate` may be called from any thread (its
// work runs on the main queue, in call order); everything else on the main thread.
#ifndef ZQE_APP_SCREENS_QXPMENUHANDLER_H
#define ZQE_APP_SCREENS_QXPMENUHANDLER_H

#include <functional>
#include <memory>
#include <string>

#include "ui/QXListWidgets.h"
#include "uikit/UIKit.h"

class QXPMenuHandler {
public:
    QXPMenuHandler() = delete;

    // Makes the settings screen to push: on the tablet (`tablet` true) the tablet settings
    // screen given `title` (the caller's navigation item title), else the phone one.
    using SettingPageMaker = std::function<UIViewControllerPtr(bool tablet, const std::string& title)>;
    static void setSettingPageMaker(SettingPageMaker maker);

    // The share sheet, not shown: "STRING_EMAIL"; for exactly one item also
    // "STRING_OPEN_IN" and "STRING_PRINT"; "STRING_CANCEL" last, as the cancel button.
    static UIActionSheetPtr addActionSheetShareMenu_delegate(int itemCount,
                                                             std::weak_ptr<UIActionSheetDelegate> delegate);
    // No host view: nothing. Else, on the main queue: removes the badge shown before and,
    // with at least one active low-priority download, shows one with the count ("99+"
    // above 99) over the host's top-right corner.
    static void showDownloadPopViewOnView_delegate(const UIViewPtr& hostView,
                                                   std::weak_ptr<QXPPopViewDelegate> delegate);
    // Removes the badge at once.
    static void hideDownloadPopView();
    // The badge shown now, or null.
    static std::shared_ptr<QXPPopView> currentDownloadPopView();
    // Pushes the settings screen on the caller's navigation controller, animated.
    static void showSettingPage(const UIViewControllerPtr& caller);
};

#endif
