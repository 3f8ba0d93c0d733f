#include "account/QXFirstRunViewController.h"

std::shared_ptr<QXFirstRunViewController> QXFirstRunViewController::initWithNibName_bundle(
    const std::string& nibName, std::shared_ptr<NSObject> bundle) {
    return std::make_shared<QXFirstRunViewController>(nibName, std::move(bundle));
}

QXFirstRunViewController::QXFirstRunViewController(const std::string& nibName, std::shared_ptr<NSObject> bundle)
    : UIViewController(nibName, std::move(bundle)) {}

void QXFirstRunViewController::yesClicked(UIControl*) {}
void QXFirstRunViewController::noClicked(UIControl*) {}
void QXFirstRunViewController::changeLayoutToPortrait() {}
void QXFirstRunViewController::changeLayoutToLandscape() {}
void QXFirstRunViewController::viewDidLoad() {}
void QXFirstRunViewController::viewWillAppear(bool) {}
bool QXFirstRunViewController::shouldAutorotateToInterfaceOrientation(int) { return true; }
void QXFirstRunViewController::willAnimateRotationToInterfaceOrientation_duration(int, double) {}
