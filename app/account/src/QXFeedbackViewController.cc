#include "account/QXFeedbackViewController.h"

#include "foundation/NSBundle.h"

std::shared_ptr<QXFeedbackViewController> QXFeedbackViewController::init() {
    return std::make_shared<QXFeedbackViewController>();
}

void QXFeedbackViewController::viewDidLoad() {
    setTitle(NSLocalizedString("STRING_SEND_FEEDBACK", ""));
    view()->setBackgroundColor(UIColor::clearColor());
}
