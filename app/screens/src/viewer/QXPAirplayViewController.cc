/*
 * Shows one picture on a black, full-size view that stays in portrait. The constructor passes the
 * nib name through LayoutName before the base class gets it, so a controller created without a
 * name uses the layout built here in code. That layout hands its image view to the controller that
 * owns it, viewDidLoad covers layouts that did not, and viewDidUnload lets the reference go.
 */
#include "screens/QXPAirplayViewController.h"

#include "ui/QXLayout.h"

using qx_layout::kFlexibleSize;

namespace {

// The class's layout: black, the image fitted over the whole view.
std::vector<UIViewPtr> AirplayLayout(const std::shared_ptr<NSObject>& owner) {
    auto view = std::make_shared<UIView>(CGRectMake(0, 0, 320, 480));
    view->setBackgroundColor(UIColor::blackColor());
    view->setAutoresizingMask(kFlexibleSize);
    auto image = std::make_shared<UIImageView>(view->bounds());
    image->setContentMode(UIViewContentModeScaleAspectFit);
    image->setAutoresizingMask(kFlexibleSize);
    image->setBackgroundColor(UIColor::blackColor());
    view->addSubview(image);
    if (auto controller = std::dynamic_pointer_cast<QXPAirplayViewController>(owner)) controller->setImageView(image);
    return {view};
}

std::string LayoutName(std::string nibName) {
    if (!nibName.empty()) return nibName;
    // Registering under the shared name happens once; later controllers find the nib and reuse it.
    if (!UINib::hasNib(QXPAirplayViewControllerNibName))
        UINib::registerNib(QXPAirplayViewControllerNibName, AirplayLayout);
    return QXPAirplayViewControllerNibName;
}

}  // namespace

QXPAirplayViewController::QXPAirplayViewController(std::string nibName, std::shared_ptr<NSObject> bundle)
    : UIViewController(LayoutName(std::move(nibName)), std::move(bundle)) {}

std::shared_ptr<QXPAirplayViewController> QXPAirplayViewController::initWithNibName_bundle(
    const std::string& nibName, std::shared_ptr<NSObject> bundle) {
    return std::make_shared<QXPAirplayViewController>(nibName, std::move(bundle));
}

void QXPAirplayViewController::viewDidLoad() {
    UIViewController::viewDidLoad();
    // A nib named by the caller may not set the image view, so imageView_ is non-null from here
    // until viewDidUnload.
    if (!imageView_) imageView_ = std::make_shared<UIImageView>();
}

void QXPAirplayViewController::viewDidUnload() {
    imageView_.reset();
    UIViewController::viewDidUnload();
}

bool QXPAirplayViewController::shouldAutorotateToInterfaceOrientation(int orientation) {
    return orientation == UIInterfaceOrientationPortrait;
}
