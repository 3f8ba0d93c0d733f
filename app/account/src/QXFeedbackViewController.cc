#include "account/QXFeedbackViewController.h"

#include "foundation/NSBundle.h"

std::shared_ptr<QXFeedbackViewController> QXFeedbackViewController::init() {
    return std::make_shared<QXFeedbackViewController>();
}

QXFeedbackViewController::QXFeedbackViewController() = default;
QXFeedbackViewController::~QXFeedbackViewController() = default;

void QXFeedbackViewController::viewDidLoad() {
    setTitle(NSLocalizedString("STRING_SEND_FEEDBACK", ""));
    view()->setBackgroundColor(UIColor::clearColor());
}
void QXFeedbackViewController::btnSubmitClicked(UIControl*) {}
void QXFeedbackViewController::notifyMeSwitchChange(UIControl*) {}
void QXFeedbackViewController::hideKeyboard(UIGestureRecognizer*) {}
void QXFeedbackViewController::keyboardWillShow(const NSNotification*) {}
void QXFeedbackViewController::keyboardWillHide(const NSNotification*) {}
void QXFeedbackViewController::initGui() {}
void QXFeedbackViewController::changeLayoutToPortrait() {}
void QXFeedbackViewController::changeLayoutToLandscape() {}
int QXFeedbackViewController::canUseNetWork() { return 0; }
bool QXFeedbackViewController::keyboardShown() { return false; }
int QXFeedbackViewController::orientationKind() { return 1; }
bool QXFeedbackViewController::lastSendSucceeded() { return false; }
QXAlertViewPtr QXFeedbackViewController::alertSlot() { return nullptr; }
void QXFeedbackViewController::viewWillAppear(bool) {}
void QXFeedbackViewController::viewDidUnload() {}
bool QXFeedbackViewController::shouldAutorotateToInterfaceOrientation(int) { return true; }
void QXFeedbackViewController::willAnimateRotationToInterfaceOrientation_duration(int, double) {}
void QXFeedbackViewController::textViewDidChange(UITextView*) {}
bool QXFeedbackViewController::textField_shouldChangeCharactersInRange_replacementString(UITextField*, NSRange,
                                                                                         const std::string&) {
    return true;
}
bool QXFeedbackViewController::textFieldShouldReturn(UITextField*) { return true; }
bool QXFeedbackViewController::gestureRecognizer_shouldReceiveTouch(UIGestureRecognizer*, UITouch*) { return true; }
void QXFeedbackViewController::alertView_clickedButtonAtIndex(QXAlertView*, int) {}
