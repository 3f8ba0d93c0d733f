#include "account/QXSignInViewController.h"

#include "foundation/NSBundle.h"

std::shared_ptr<QXSignInViewController> QXSignInViewController::initWithMediator(const QXMediatorPtr& mediator) {
    return std::make_shared<QXSignInViewController>(mediator);
}

void QXSignInViewController::loadView() {
    auto view = std::make_shared<UIView>(UIScreen::mainScreen()->bounds());
    view->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
    view->setBackgroundColor(UIColor::whiteColor());
    titleLabel_ = std::make_shared<UILabel>(CGRectMake(0, 0, view->bounds().size.width, 44));
    titleLabel_->setAutoresizingMask(UIViewAutoresizingFlexibleWidth);
    titleLabel_->setText(NSLocalizedString("STRING_SIGN_IN", ""));
    titleLabel_->setTextAlignment(NSTextAlignmentCenter);
    view->addSubview(titleLabel_);
    setView(view);
    setTitle(titleLabel_->text());
}
