// The root of a tab whose list screen is not built yet: a plain view with the tab's
// title in its navigation bar and in the middle of the view.
#ifndef ZQE_APP_SHELL_QXPTABPLACEHOLDERVIEWCONTROLLER_H
#define ZQE_APP_SHELL_QXPTABPLACEHOLDERVIEWCONTROLLER_H

#include <memory>
#include <string>

#include "uikit/UIKit.h"

class QXPTabPlaceholderViewController : public UIViewController {
public:
    explicit QXPTabPlaceholderViewController(const std::string& title);
    void loadView() override;
    std::shared_ptr<UILabel> label() const { return label_; }

private:
    std::shared_ptr<UILabel> label_;
};

#endif
