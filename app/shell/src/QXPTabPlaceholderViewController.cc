/*
 * Builds a plain white view with the tab's title centred in it; the constructor stores the title,
 * which loadView later copies into the label, so label() is null until then.
 */
#include "QXPTabPlaceholderViewController.h"

QXPTabPlaceholderViewController::QXPTabPlaceholderViewController(const std::string& title) { setTitle(title); }

void QXPTabPlaceholderViewController::loadView() {
    auto view = std::make_shared<UIView>(UIScreen::mainScreen()->bounds());
    view->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
    view->setBackgroundColor(UIColor::whiteColor());
    const CGRect b = view->bounds();
    // Half of 44 is 22: in a view 480 high the label runs from 218 to 262, centred on 240.
    label_ = std::make_shared<UILabel>(CGRectMake(0, b.size.height / 2 - 22, b.size.width, 44));
    label_->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleTopMargin |
                                UIViewAutoresizingFlexibleBottomMargin);
    label_->setText(title());
    label_->setTextAlignment(NSTextAlignmentCenter);
    label_->setTextColor(UIColor::darkGrayColor());
    view->addSubview(label_);
    setView(view);
}
