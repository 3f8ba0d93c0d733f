// QXPRefreshTableHeaderView: the pull-to-refresh header that sits just above a list's
// first row. Pulling the list down 65 points or more and letting go asks the delegate to
// refresh; the header then stays in view (60 points) with a spinner until the owner
// reports that loading finished.
//
// The owner calls refreshScrollViewDidScroll from its scroll callback,
// refreshScrollViewDidEndDragging when the finger lifts, and
// refreshScrollViewDataSourceDidFinishedLoading when its refresh ended.
//
// Thread safety: main thread only.
#ifndef ZQE_APP_UI_QXPREFRESHTABLEHEADERVIEW_H
#define ZQE_APP_UI_QXPREFRESHTABLEHEADERVIEW_H

#include <memory>

#include "uikit/UIKit.h"

class QXPRefreshTableHeaderView;

class QXPRefreshTableHeaderDelegate {
public:
    virtual ~QXPRefreshTableHeaderDelegate() = default;
    virtual void refreshTableHeaderDidTriggerRefresh(QXPRefreshTableHeaderView* header) = 0;
    virtual bool refreshTableHeaderDataSourceIsLoading(QXPRefreshTableHeaderView* header) = 0;
};

class QXPRefreshTableHeaderView : public UIView {
public:
    enum State : int { kPulling = 0, kNormal = 1, kLoading = 2 };
    // How far the list is pulled to refresh, and how much of the header stays in view
    // while loading.
    static constexpr CGFloat kTriggerPull = 65;
    static constexpr CGFloat kLoadingInset = 60;

    // Only the rect's width is used: the header is (0, -H, W, H), H 200 points (400 on
    // a tablet), and builds its subviews.
    explicit QXPRefreshTableHeaderView(CGRect frame);

    void setState(int state);
    int state() const { return _state; }

    void refreshScrollViewDidScroll(UIScrollView* scrollView);
    void refreshScrollViewDidEndDragging(UIScrollView* scrollView);
    void refreshScrollViewDataSourceDidFinishedLoading(UIScrollView* scrollView);
    void setupStrings() {}

    std::weak_ptr<QXPRefreshTableHeaderDelegate> delegate;

    int _state = kNormal;
    int _refreshHeaderWidth = 0;
    int _refreshHeaderHeight = 0;
    std::shared_ptr<UILabel> _statusLabel;
    std::shared_ptr<UIImageView> _arrowImage;
    std::shared_ptr<UIActivityIndicatorView> _activityView;

private:
    bool delegateIsLoading();
};

#endif
