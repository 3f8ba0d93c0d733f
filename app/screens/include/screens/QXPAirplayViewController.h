// The view controller the viewer shows on an external screen: one image, fitted to the
// screen over black.
//
// Made with no layout name, it loads the layout named after the class (registered by
// this file: a black view filling the window with the image view filling it); a layout
// that gives no image view gets a bare one in viewDidLoad, not placed in the view.
//
// Thread safety: main thread only.
#ifndef ZQE_APP_SCREENS_QXPAIRPLAYVIEWCONTROLLER_H
#define ZQE_APP_SCREENS_QXPAIRPLAYVIEWCONTROLLER_H

#include <memory>
#include <string>

#include "uikit/UIImageView.h"
#include "uikit/UIViewController.h"

inline constexpr const char* QXPAirplayViewControllerNibName = "QXPAirplayViewController";

class QXPAirplayViewController : public UIViewController {
public:
    // Passes both on to UIViewController; an empty name stands for the class's layout.
    static std::shared_ptr<QXPAirplayViewController> initWithNibName_bundle(const std::string& nibName,
                                                                            std::shared_ptr<NSObject> bundle);
    explicit QXPAirplayViewController(std::string nibName = "", std::shared_ptr<NSObject> bundle = nullptr);

    void viewDidLoad() override;
    void viewDidUnload() override;
    // Portrait only.
    bool shouldAutorotateToInterfaceOrientation(int orientation) override;

    UIImageViewPtr imageView() const { return imageView_; }
    void setImageView(UIImageViewPtr view) { imageView_ = std::move(view); }

private:
    UIImageViewPtr imageView_;
};
using QXPAirplayViewControllerPtr = std::shared_ptr<QXPAirplayViewController>;

#endif
