// The floating sheet container: shows one screen over another as a small sheet in the
// middle of a dimmed layer. The sheet is a rounded, shadowed frame in a dark colour with
// a glossy top edge (QXFloatingFrameView), a navigation bar drawn straight onto the frame
// (QXFloatingNavigationBar) and the guest screen in a rounded, inset content area under
// the bar, edged by QXFloatingContentOverlayView. A tap on the dimmed area dismisses it.
//
// One shared container lives as long as the process. A show while the sheet is shown or
// still fading out has no effect (the guest is not taken). The sheet is laid out once per
// show: its frame view stands centred in the host, rounded up to whole points.
//
// Thread safety: sharedFloatingController may be called from any thread; everything else
// runs on the main thread. The presented flag is tested and set under a lock, so of two
// show requests only the first takes effect.
#ifndef ZQE_APP_ACCOUNT_QXFLOATINGVIEWCONTROLLER_H
#define ZQE_APP_ACCOUNT_QXFLOATINGVIEWCONTROLLER_H

#include <memory>
#include <mutex>

#include "uikit/UIControl.h"
#include "uikit/UIViewController.h"

// A new path of the rectangle (y at its top edge) whose corners are rounded by their own
// radii: `radius` bottom-left, `bradius` bottom-right, `trRadius` top-right, `tlRadius`
// top-left. The caller releases it.
CGPathRef QXFloatingPathCreateRoundingRect(CGRect rect, CGFloat radius, CGFloat bradius, CGFloat trRadius,
                                          CGFloat tlRadius);

class QXFloatingNavigationBar : public UINavigationBar {
public:
    explicit QXFloatingNavigationBar(CGRect frame = CGRectZero);
    // Draws nothing: only the items show, over the frame's gloss.
    void drawRect(CGRect rect) override;
};

class QXFloatingFrameView : public UIView {
public:
    // A clear background and a corner radius of 8.
    QXFloatingFrameView();
    UIColorPtr baseColor() const { return baseColor_; }
    void setBaseColor(UIColorPtr c);
    CGFloat cornerRadius() const { return cornerRadius_; }
    void setCornerRadius(CGFloat r);
    void drawRect(CGRect rect) override;
    static CGPathRef pathCreateRoundingRect_radius_bradius_trRadius_tlRadius(CGRect rect, CGFloat radius,
                                                                           CGFloat bradius, CGFloat trRadius,
                                                                           CGFloat tlRadius) {
        return QXFloatingPathCreateRoundingRect(rect, radius, bradius, trRadius, tlRadius);
    }

private:
    UIColorPtr baseColor_;
    CGFloat cornerRadius_ = 8;
};

class QXFloatingContentOverlayView : public UIView {
public:
    // A clear background and a corner radius of 5.
    QXFloatingContentOverlayView();
    // The width of the rim around the content.
    static CGFloat frameWidth() { return 2.0; }
    UIColorPtr edgeColor() const { return edgeColor_; }
    void setEdgeColor(UIColorPtr c);
    CGFloat cornerRadius() const { return cornerRadius_; }
    void setCornerRadius(CGFloat r);
    void drawRect(CGRect rect) override;
    static CGPathRef pathCreateRoundingRect_radius_bradius_trRadius_tlRadius(CGRect rect, CGFloat radius,
                                                                           CGFloat bradius, CGFloat trRadius,
                                                                           CGFloat tlRadius) {
        return QXFloatingPathCreateRoundingRect(rect, radius, bradius, trRadius, tlRadius);
    }

private:
    UIColorPtr edgeColor_;
    CGFloat cornerRadius_ = 5;
};

class QXFloatingViewController : public UIViewController {
public:
    static constexpr double kFade = 0.3;

    // The one container of the process.
    static std::shared_ptr<QXFloatingViewController> sharedFloatingController();
    // Frame size 254 x 394, frame colour (0.10, 0.12, 0.16, 1).
    QXFloatingViewController();

    void showInView_withContentViewController_animated(const UIViewPtr& host, const UIViewControllerPtr& guest,
                                                       bool animated);
    void presentWithContentViewController_animated(const UIViewControllerPtr& guest, bool animated);
    void dismissAnimated(bool animated);

    CGSize frameSize() const { return frameSize_; }
    void setFrameSize(CGSize size);
    UIColorPtr frameColor() const;
    void setFrameColor(UIColorPtr c);
    void layoutFrameView();

    // The parts, each made on first use.
    std::shared_ptr<UIControl> maskControl();
    std::shared_ptr<QXFloatingFrameView> frameView();
    UIViewPtr contentView();
    std::shared_ptr<QXFloatingContentOverlayView> contentOverlayView();
    // The container's own navigation controller (its bar a QXFloatingNavigationBar).
    std::shared_ptr<UINavigationController> navigationController();
    UIViewControllerPtr contentViewController() const { return content_; }
    bool isPresented() const;

    void maskControlDidTouchUpInside(UIControl* sender);
    void loadView() override;
    static CGPathRef pathCreateRoundingRect_radius_bradius_trRadius_tlRadius(CGRect rect, CGFloat radius,
                                                                           CGFloat bradius, CGFloat trRadius,
                                                                           CGFloat tlRadius) {
        return QXFloatingPathCreateRoundingRect(rect, radius, bradius, trRadius, tlRadius);
    }

private:
    void show(const UIViewPtr& host, CGRect frame, const UIViewControllerPtr& guest, bool animated);

    std::shared_ptr<UIControl> mask_;
    std::shared_ptr<QXFloatingFrameView> frameView_;
    UIViewPtr contentView_;
    std::shared_ptr<QXFloatingContentOverlayView> overlay_;
    std::shared_ptr<UINavigationController> nav_;
    UIViewControllerPtr content_;
    mutable std::mutex lock_;
    bool presented_ = false;  // guarded by lock_
    CGSize frameSize_{254, 394};
};

#endif
