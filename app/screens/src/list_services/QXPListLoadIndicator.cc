/*
 * Shows a spinner over a table, placed beside it in the table's superview, and takes it down again
 * through the pointer the caller keeps.
 */
#include "screens/QXPListLoadIndicator.h"

std::shared_ptr<UIActivityIndicatorView> QXPListLoadIndicator::showOver(const UITableViewPtr& table) {
    auto indicator = std::make_shared<UIActivityIndicatorView>(UIActivityIndicatorViewStyleWhiteLarge);
    indicator->setAutoresizingMask(UIViewAutoresizingFlexibleLeftMargin | UIViewAutoresizingFlexibleRightMargin |
                                   UIViewAutoresizingFlexibleTopMargin | UIViewAutoresizingFlexibleBottomMargin);
    // A view's center is given in its superview's coordinates, so it fits the indicator only
    // inside that same parent.
    if (table) indicator->setCenter(table->center());
    indicator->startAnimating();
    if (table) {
        if (auto parent = table->superview()) {
            parent->addSubview(indicator);
            parent->bringSubviewToFront(indicator);
        }
    }
    return indicator;
}

// Clears the caller's pointer, so a second dismiss does nothing.
void QXPListLoadIndicator::dismiss(std::shared_ptr<UIActivityIndicatorView>& indicator) {
    if (!indicator) return;
    indicator->stopAnimating();
    indicator->removeFromSuperview();
    indicator.reset();
}
