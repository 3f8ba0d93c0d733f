// The feedback screen: a description box, the share-system-data and notify-me switches,
// the e-mail address for the answer (filled in with the account id) and the send button.
// Sending checks the network (a mobile network only while the user allows it), shows a
// progress alert and runs the cloud manager's log upload on a global queue; the result
// alert's button after a successful send returns the opening settings to their root.
//
// Thread safety: main thread only, except the upload task, which touches no view and
// hands its result back to the main queue.
#ifndef ZQE_APP_ACCOUNT_QXFEEDBACKVIEWCONTROLLER_H
#define ZQE_APP_ACCOUNT_QXFEEDBACKVIEWCONTROLLER_H

#include <memory>
#include <string>

#include "foundation/NSNotificationCenter.h"
#include "ui/QXAlertView.h"
#include "ui/QXButton.h"
#include "ui/QXMediator.h"
#include "ui/QXSmallControls.h"
#include "uikit/UIKit.h"

class QXFeedbackViewController : public QXViewController,
                                 public UITextViewDelegate,
                                 public UITextFieldDelegate,
                                 public UIGestureRecognizerDelegate,
                                 public QXAlertViewDelegate {
public:
    // The longest e-mail address the field takes, in UTF-16 code units.
    static constexpr size_t kMaxEmailLength = 320;

    static std::shared_ptr<QXFeedbackViewController> init();
    QXFeedbackViewController();
    ~QXFeedbackViewController() override;

    // Outlets (set by the layout).
    std::weak_ptr<UIScrollView> scrollView;
    std::weak_ptr<UILabel> description;
    std::weak_ptr<QXTextView> textView;
    std::weak_ptr<QXFeedbackButton> shareSystemDataButton;
    std::weak_ptr<UILabel> shareSystemDataSwitchText;
    std::weak_ptr<UISwitch> shareSystemDataSwitch;
    std::weak_ptr<UILabel> shareSystemData;
    std::weak_ptr<QXFeedbackButton> notifyMeButton;
    std::weak_ptr<UILabel> notifyMeText;
    std::weak_ptr<UISwitch> notifySwitch;
    std::weak_ptr<UILabel> email;
    std::weak_ptr<QXFeedbackButton> emailButton;
    std::weak_ptr<UITextField> emailText;
    std::weak_ptr<QXButton> submit;

    // The settings screen that opened this one (may be absent). Held weakly: the settings
    // hold this screen (a page of theirs, or pushed on their stack), and a strong link
    // back would keep both alive for ever.
    UIViewControllerPtr pViewController() const { return pViewController_.lock(); }
    void setPViewController(const UIViewControllerPtr& presenter) { pViewController_ = presenter; }

    void btnSubmitClicked(UIControl* sender);
    void notifyMeSwitchChange(UIControl* sender);
    void hideKeyboard(UIGestureRecognizer* sender);
    void keyboardWillShow(const NSNotification* notification);
    void keyboardWillHide(const NSNotification* notification);
    void initGui();
    void changeLayoutToPortrait();
    void changeLayoutToLandscape();
    // 0 none, 1 Wi-Fi, 2 mobile network.
    int canUseNetWork();

    // The screen-wide values (one for all instances).
    static bool keyboardShown();
    static int orientationKind();
    static bool lastSendSucceeded();
    static QXAlertViewPtr alertSlot();

    // UIViewController
    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewDidUnload() override;
    bool shouldAutorotateToInterfaceOrientation(int orientation) override;
    void willAnimateRotationToInterfaceOrientation_duration(int orientation, double duration) override;

    // Delegates.
    void textViewDidChange(UITextView* textView) override;
    bool textField_shouldChangeCharactersInRange_replacementString(UITextField* field, NSRange range,
                                                                   const std::string& replacement) override;
    bool textFieldShouldReturn(UITextField* field) override;
    bool gestureRecognizer_shouldReceiveTouch(UIGestureRecognizer* g, UITouch* touch) override;
    void alertView_clickedButtonAtIndex(QXAlertView* alert, int index) override;

private:
    std::weak_ptr<UIViewController> pViewController_;
    bool observingKeyboard_ = false;
};

#endif
