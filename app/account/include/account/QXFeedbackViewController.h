// The feedback screen's stand-in until the feedback screen itself is built: a plain
// screen titled "STRING_SEND_FEEDBACK" that the settings can push and place in their
// pages. It keeps the screen that opened it (`pViewController`) and forwards rotation.
//
// Thread safety: main thread only.
#ifndef ZQE_APP_ACCOUNT_QXFEEDBACKVIEWCONTROLLER_H
#define ZQE_APP_ACCOUNT_QXFEEDBACKVIEWCONTROLLER_H

#include <memory>

#include "ui/QXMediator.h"
#include "uikit/UIKit.h"

class QXFeedbackViewController : public QXViewController {
public:
    static std::shared_ptr<QXFeedbackViewController> init();
    QXFeedbackViewController() = default;

    UIViewControllerPtr pViewController() const { return pViewController_.lock(); }
    void setPViewController(const UIViewControllerPtr& presenter) { pViewController_ = presenter; }

    void viewDidLoad() override;
    bool shouldAutorotateToInterfaceOrientation(int) override { return true; }

private:
    std::weak_ptr<UIViewController> pViewController_;
};

#endif
