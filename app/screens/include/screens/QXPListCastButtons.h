// QXPListCastButtons: the two navigation-bar buttons through which the list screens reach
// the cast manager. The cast button offers the cast devices (this device's own name
// first while nothing is chosen); the now-playing button reopens in a viewer what a cast
// device plays now: both lists decide by the cast manager's `castStatus`, so a cast video
// reopens at the device's position and a cast slideshow at the slideshow's photo, with
// replay on.
//
// Thread safety: main thread only, like the cast manager's state.
#ifndef ZQE_APP_SCREENS_QXPLISTCASTBUTTONS_H
#define ZQE_APP_SCREENS_QXPLISTCASTBUTTONS_H

#include <memory>

#include "uikit/UIAlertView.h"
#include "uikit/UIViewController.h"

class QXPCastDeviceSheet;
class QXPChromecastManager;
class QXPPhotoListViewerOpener;
class QXPPhotoViewerViewController;
class QXPSlideshowManager;

class QXPListCastButtons {
public:
    // The device sheet from the cast manager, with `delegate`, shown from `castItem` on a
    // tablet (when there is one) and in `phoneView` otherwise; the sheet shown.
    static std::shared_ptr<QXPCastDeviceSheet> showCastDeviceSheet(std::weak_ptr<UIActionSheetDelegate> delegate,
                                                                   const UIBarButtonItemPtr& castItem,
                                                                   const UIViewPtr& phoneView,
                                                                   std::shared_ptr<QXPChromecastManager> cast = nullptr);
    // The view a list's device sheet is shown in on a phone: the view of the tab bar
    // controller over the list's navigation controller, else the list's own view.
    static UIViewPtr castSheetPhoneView(UIViewController& list);

    // A new viewer over a copy of the slideshow manager's playlist, at its index, replay
    // on, Events and cast-first off, its status by `castStatus`: a cast video gives the
    // video status at the cast position, a cast slideshow the slideshow status at the
    // slideshow's index, anything else the photo status. `list` (may be null) becomes the
    // viewer's photo list. Null managers: the shared ones.
    static std::shared_ptr<QXPPhotoViewerViewController> nowPlayingViewer(
        const std::shared_ptr<QXPPhotoListViewerOpener>& list, std::shared_ptr<QXPChromecastManager> cast = nullptr,
        std::shared_ptr<QXPSlideshowManager> slideshow = nullptr);

    // nowPlayingViewer pushed onto `navigation` (animated); the viewer, null without one.
    static std::shared_ptr<QXPPhotoViewerViewController> openNowPlaying(
        const std::shared_ptr<UINavigationController>& navigation,
        const std::shared_ptr<QXPPhotoListViewerOpener>& list, std::shared_ptr<QXPChromecastManager> cast = nullptr,
        std::shared_ptr<QXPSlideshowManager> slideshow = nullptr);
};

#endif
