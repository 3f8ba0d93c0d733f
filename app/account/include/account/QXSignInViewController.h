// The sign-in screen, in its first form: a plain view with the screen's title. The
// navigation mediator presents it when the app has no signed-in account.
//
// Thread safety: main thread only.
#ifndef ZQE_APP_ACCOUNT_QXSIGNINVIEWCONTROLLER_H
#define ZQE_APP_ACCOUNT_QXSIGNINVIEWCONTROLLER_H

#include <memory>

#include "ui/QXMediator.h"

class QXSignInViewController : public QXViewController {
public:
    using QXViewController::QXViewController;
    static std::shared_ptr<QXSignInViewController> initWithMediator(const QXMediatorPtr& mediator);

    void loadView() override;
    // The title label of the view (after the view loaded).
    std::shared_ptr<UILabel> titleLabel() const { return titleLabel_; }

private:
    std::shared_ptr<UILabel> titleLabel_;
};

#endif
