// QXLoadingView: dims a screen and turns a spinner while a page or a list loads. Built
// from the layout that fits the device ("QXLoadingView_iPad" on a tablet,
// "QXLoadingView_iPhone5" on a phone taller than 480 points, else "QXLoadingView"). While
// shown it takes every touch on the view it covers, so nothing underneath reacts.
//
// Thread safety: main thread only.
#ifndef ZQE_APP_UI_QXLOADINGVIEW_H
#define ZQE_APP_UI_QXLOADINGVIEW_H

#include <memory>
#include <string>

#include "uikit/UIKit.h"

class QXLoadingView;
using QXLoadingViewPtr = std::shared_ptr<QXLoadingView>;

class QXLoadingView : public UIView {
public:
    explicit QXLoadingView(CGRect frame = CGRectZero);

    // The layout's name for this device (see above).
    static std::string nibNameForDevice();
    // Loads that layout and returns its first object (null when it is not a loading view).
    static QXLoadingViewPtr setupLoadingView();

    // Frame (0, 0, width, height): the bounds size of the view it will cover.
    void setFrameWhenRotateWidth_height(CGFloat width, CGFloat height);
    // Dims (black at 0.7), starts the spinner and goes on top of `view` (leaving any view
    // it was shown on before).
    void showLoadingView(const UIViewPtr& view);
    // Stops the spinner and leaves its superview; nothing happens when it is not shown.
    void removeLoadingView();

    // A loading view made, sized and shown while `screen` loads. When the screen's
    // navigation bar offers the user a way out (Back to the screen below it, or an item of
    // the screen's own), it covers the screen's view, below the bar: the bar stays lit and
    // takes touches, so a slow load never holds the user. Otherwise it covers the
    // navigation controller's view, bar included (the screen's view without one). Null
    // when the layout is missing.
    static QXLoadingViewPtr showLoadingViewWhileLoading(UIViewController& screen);

    // Touches that land on it stop here.
    void touchesBegan_withEvent(const UITouchSet& touches, UIEvent* event) override;
    void touchesMoved_withEvent(const UITouchSet& touches, UIEvent* event) override;
    void touchesEnded_withEvent(const UITouchSet& touches, UIEvent* event) override;
    void touchesCancelled_withEvent(const UITouchSet& touches, UIEvent* event) override;

    std::shared_ptr<UIActivityIndicatorView> indicatorView;  // strong, set by the layout
};

#endif
