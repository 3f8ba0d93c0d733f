// The popover: a controller's view in a box beside a rectangle or a bar item, in a window
// of its own above the application's. A tap beside it asks the delegate, dismisses it and
// reports the dismissal; dismissPopoverAnimated reports nothing (as the platform).
// The platform keeps a shown popover alive until it is dismissed.
//
// Thread safety: main thread only.
#ifndef ZQE_PLATFORM_UIKIT_UIPOPOVERCONTROLLER_H
#define ZQE_PLATFORM_UIKIT_UIPOPOVERCONTROLLER_H

#include <memory>

#include "uikit/UIViewController.h"

class UIPopoverController;

class UIPopoverControllerDelegate {
public:
    virtual ~UIPopoverControllerDelegate() = default;
    virtual bool popoverControllerShouldDismissPopover(UIPopoverController* p) {
        (void)p;
        return true;
    }
    virtual void popoverControllerDidDismissPopover(UIPopoverController* p) { (void)p; }
};

enum UIPopoverArrowDirection : unsigned {
    UIPopoverArrowDirectionUp = 1u << 0,
    UIPopoverArrowDirectionDown = 1u << 1,
    UIPopoverArrowDirectionLeft = 1u << 2,
    UIPopoverArrowDirectionRight = 1u << 3,
    UIPopoverArrowDirectionAny = 15,
};

class UIPopoverController : public NSObject {
public:
    explicit UIPopoverController(UIViewControllerPtr content);
    static std::shared_ptr<UIPopoverController> initWithContentViewController(UIViewControllerPtr content) {
        return std::make_shared<UIPopoverController>(std::move(content));
    }
    UIViewControllerPtr contentViewController() const { return content_; }
    void setContentViewController(UIViewControllerPtr c) { content_ = std::move(c); }
    // Default: the content's preferred size.
    CGSize popoverContentSize() const;
    void setPopoverContentSize(CGSize s) { setPopoverContentSize_animated(s, false); }
    void setPopoverContentSize_animated(CGSize s, bool animated);
    bool isPopoverVisible() const { return visible_; }
    std::shared_ptr<UIPopoverControllerDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<UIPopoverControllerDelegate> d) { delegate_ = std::move(d); }

    // `rect` in `view`'s coordinates. Below the rectangle when it fits, else above it.
    void presentPopoverFromRect_inView_permittedArrowDirections_animated(CGRect rect, const UIViewPtr& view,
                                                                         unsigned arrows, bool animated);
    void presentPopoverFromBarButtonItem_permittedArrowDirections_animated(const UIBarButtonItemPtr& item,
                                                                          unsigned arrows, bool animated);
    void dismissPopoverAnimated(bool animated);

    // The box the content's view sits in (for tests).
    UIViewPtr containerView() const { return box_; }

private:
    void present(CGRect anchorInScreen);
    // Sizes and places the box beside `anchorInScreen` in the interface of the moment.
    void place(CGRect anchorInScreen);
    // Where the popover hangs from now (after a turn of the interface, say).
    CGRect currentAnchorInScreen() const;
    void placeArrow();
    void backdropTapped();
    UIViewControllerPtr content_;
    CGSize size_{0, 0};
    bool visible_ = false;
    std::weak_ptr<UIPopoverControllerDelegate> delegate_;
    std::shared_ptr<UIWindow> window_;
    UIViewPtr box_, arrow_;
    CGRect anchor_{};  // in the box's superview
    // What the popover was presented from: a bar item, or a rectangle in a view.
    std::weak_ptr<UIBarButtonItem> fromItem_;
    std::weak_ptr<UIView> fromView_;
    CGRect fromRect_{};
    std::shared_ptr<UIPopoverController> keepAlive_;
};
using UIPopoverControllerPtr = std::shared_ptr<UIPopoverController>;

#endif
