// The download gauge the photo viewer lays over a video that is being downloaded: title,
// content and progress labels, a progress bar and a cancel button, from the layout
// "QXPDownloadView". The viewer writes the texts and the bar's value itself.
//
// Thread safety: main thread only.
#ifndef ZQE_APP_SCREENS_QXPDOWNLOADVIEW_H
#define ZQE_APP_SCREENS_QXPDOWNLOADVIEW_H

#include <memory>

#include "uikit/UIKit.h"

class QXPDownloadViewDelegate {
public:
    virtual ~QXPDownloadViewDelegate() = default;
    virtual void clickCancelButton() = 0;
};

class QXPDownloadView : public UIView {
public:
    using UIView::UIView;  // initWithFrame: a plain view of that frame, without the layout
    // Loads "QXPDownloadView" (the view as owner) and answers its first top-level object,
    // its bar given the viewer gauge images; null when the layout makes none.
    static std::shared_ptr<QXPDownloadView> init();
    // The layout's cancel button action: tells the delegate, when one is set.
    void clickCancel(UIButton* sender);

    std::weak_ptr<UILabel> title;
    std::weak_ptr<UILabel> content;
    std::weak_ptr<UILabel> progressTitle;
    std::weak_ptr<UIProgressView> progress;
    std::weak_ptr<UIButton> cancelButton;
    std::weak_ptr<QXPDownloadViewDelegate> delegate;  // not retained
};

#endif
