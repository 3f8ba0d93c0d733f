// Internals shared by the stand-in's sources.
#ifndef ZQE_PLATFORM_UIKIT_INTERNAL_H
#define ZQE_PLATFORM_UIKIT_INTERNAL_H

#include <functional>
#include <memory>

#include "dispatch/dispatch.h"
#include "uikit/CGGeometry.h"
#include "uikit/UIView.h"

// Every call that changes UIKit state runs on the main thread; in debug and test
// builds a call from another thread stops the process with the call's name, so a
// forgotten hop to main fails loudly instead of racing.
#define UIKIT_ASSERT_MAIN() UIKit_AssertMainThread(__func__)

class UIView;
class UIScreen;
// Marks the screen showing `view` (or `screen`) for repainting.
void UIKit_ViewChanged(UIView* view);
// While on (this thread), fonts for drawing are sized in pixels of the painter's space
// rather than in points, so drawings recorded for a printer keep their size there.
void UIKit_SetPixelSizedFonts(bool on);
void UIKit_ScreenChanged(UIScreen* screen);

// The main screen's size in points and its scale (defined with the screens).
CGSize UIKit_MainScreenSize();
CGFloat UIKit_MainScreenScale();

// Hides every window and forgets the key history (the application's test reset).
void UIKit_ResetWindows();

// Overlays (alerts, sheets, popovers): a full-screen window at `level` with a dimmed
// backdrop (clear it for popovers); `onBackdrop` runs for a tap beside the content.
class UIWindow;
class UIBarButtonItem;
std::shared_ptr<UIWindow> UIKit_MakeOverlayWindow(CGFloat level, std::function<void()> onBackdrop);
// Turns a root view of `window` to the interface orientation: its bounds swap in
// landscape, and it rotates about the window's centre (the screen stays portrait).
void UIKit_OrientRootView(UIWindow& window, UIView& view, int orientation);
// A view filling an overlay window, turned and sized like the interface for the status
// bar's orientation; the content goes in it. Touches beside the content pass through to
// the window.
UIViewPtr UIKit_InterfaceView(const std::shared_ptr<UIWindow>& window);
// What an overlay does when the interface turns while it shows: its interface view has
// been turned and sized for the new orientation by then, and `place` puts the content
// where the new orientation wants it (an alert in the middle, a popover at its anchor).
void UIKit_SetOverlayTurn(const std::shared_ptr<UIWindow>& window, std::function<void()> place);
// Turns the interface view of every overlay shown on the main screen that has such a
// `place` to `orientation` and places its content again (the rotation's animation block
// runs it, after the application's own views have been laid out for the new orientation).
void UIKit_TurnOverlays(int orientation);
// Where a popover or a tablet's sheet hangs from, in screen coordinates, read anew each
// time (a turn moves a bar item with its bar, a view with the interface); once the item
// or view is gone or off its window, where it last stood (`fallback` before the first
// read that finds it).
std::function<CGRect()> UIKit_AnchorOfItem(const std::shared_ptr<UIBarButtonItem>& item, CGRect fallback);
std::function<CGRect()> UIKit_AnchorInView(const std::shared_ptr<UIView>& view, CGRect rect);
// Stores the status bar's new orientation during a rotation: the controllers' will-rotate
// calls see the old one, their will-animate calls and the animated layout the new one, as
// on the platform.
void UIKit_TurnStatusBar(int orientation);

// While one lives, a text input that becomes first responder leaves the keyboard's
// announcement to its caller, which makes it once the input's editing has begun (the text
// field and the text view, whose delegates hear of the editing before the keyboard shows).
class UIKit_KeyboardAnnouncedLater {
public:
    UIKit_KeyboardAnnouncedLater();
    ~UIKit_KeyboardAnnouncedLater();
    UIKit_KeyboardAnnouncedLater(const UIKit_KeyboardAnnouncedLater&) = delete;
    UIKit_KeyboardAnnouncedLater& operator=(const UIKit_KeyboardAnnouncedLater&) = delete;
};
#endif
