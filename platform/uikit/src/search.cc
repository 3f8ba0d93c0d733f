// The search bar and the search display controller.
#include <algorithm>
#include <functional>
#include <utility>

#include "foundation/NSNotificationCenter.h"
#include "internal.h"
#include "uikit/CGContext.h"
#include "uikit/UIApplication.h"
#include "uikit/UILabel.h"
#include "uikit/UISearchBar.h"
#include "uikit/UIWindow.h"

namespace {
// Builds a search bar and runs the search shown beneath it. The bar creates its field and cancel
// button on first need, and a watcher turns the field's events into calls to the bar's delegate
// and then to the display controller. While a search is active, the controller covers the contents
// view below the bar, with a dimming view while the text is empty and a results table once there
// is some. Each change of text or scope asks the controller's delegate whether to reload and then
// updates that cover. The bar knows its controller only weakly, so whoever creates the controller
// has to keep it.
constexpr CGFloat kCancelWidth = 64;
constexpr CGFloat kMargin = 6;
// Also the time the field takes to make room for the cancel button.
constexpr double kDimDuration = 0.25;

// The magnifying glass at the start of the bar's field, which tells the field from any
// other text field even when it holds no placeholder: a ring and its handle, grey.
class SearchGlassView : public UIView {
public:
    SearchGlassView() : UIView(CGRectMake(0, 0, kWidth, kHeight)) {
        setBackgroundColor(UIColor::clearColor());
        // Touches on the glass pass to the field behind it, so a tap there starts editing as well.
        setUserInteractionEnabled(false);
    }
    void drawRect(CGRect) override {
        auto c = UIGraphicsGetCurrentContext();
        if (!c) return;
        CGContextSetStrokeColorWithColor(c, UIColor::colorWithWhite_alpha(0.56, 1));
        CGContextSetLineWidth(c, 1.6);
        CGContextSetLineCap(c, kCGLineCapRound);
        // The ring is centred at (13.5, 8.5) with radius 4.5, so its lower right rim passes near
        // (16.7, 11.7); the handle starts just inside that point and joins it.
        CGContextStrokeEllipseInRect(c, CGRectMake(9, 4, 9, 9));
        CGContextMoveToPoint(c, 16.5, 11.5);
        CGContextAddLineToPoint(c, 20.5, 15.5);
        CGContextStrokePath(c);
    }
    // The drawing ends near x = 21, which leaves a small gap before the text.
    static constexpr CGFloat kWidth = 26, kHeight = 20;
};

// The results table tells its search display after each reload and layout, so that the
// "No Results" line follows its rows also when a screen reloads the table itself (after
// deleting a found item, or when more are found).
class SearchResultsTableView final : public UITableView {
public:
    // The function is called without a check at every layout of the rows, so it must not be empty.
    SearchResultsTableView(CGRect frame, std::function<void()> rowsChanged)
        : UITableView(frame, UITableViewStylePlain), rowsChanged_(std::move(rowsChanged)) {}

protected:
    void rowsLaidOut() override { rowsChanged_(); }

private:
    std::function<void()> rowsChanged_;
};
}  // namespace

// The bar's view of its own field: begin and end of editing, return, changes.
class SearchFieldWatcher : public UITextFieldDelegate {
public:
    explicit SearchFieldWatcher(UISearchBar* bar) : bar_(bar) {}
    // Without a delegate, editing is allowed.
    bool textFieldShouldBeginEditing(UITextField*) override {
        auto d = bar_->delegate();
        return !d || d->searchBarShouldBeginEditing(bar_);
    }
    // Editing the field is what starts a search. When the search was started from code,
    // setActive_animated has already marked itself active before it gives the field focus, so this
    // does not start it a second time.
    void textFieldDidBeginEditing(UITextField*) override {
        if (auto d = bar_->delegate()) d->searchBarTextDidBeginEditing(bar_);
        if (auto display = bar_->display_.lock(); display && !display->isActive()) display->setActive_animated(true, true);
    }
    bool textFieldShouldEndEditing(UITextField*) override {
        auto d = bar_->delegate();
        return !d || d->searchBarShouldEndEditing(bar_);
    }
    void textFieldDidEndEditing(UITextField*) override {
        if (auto d = bar_->delegate()) d->searchBarTextDidEndEditing(bar_);
    }
    // Return only reports the search; nothing here ends editing or hides the keyboard.
    bool textFieldShouldReturn(UITextField*) override {
        if (auto d = bar_->delegate()) d->searchBarSearchButtonClicked(bar_);
        return false;
    }
    // Reached from the field's own change event and, for text set from code, from
    // UISearchBar::setText. The bar's delegate hears first, so it can update its data before the
    // controller reloads the table.
    void changed() {
        std::string t = bar_->text();
        if (auto d = bar_->delegate()) d->searchBar_textDidChange(bar_, t);
        if (auto display = bar_->display_.lock()) display->textChanged(t);
    }

private:
    UISearchBar* bar_;  // owns this watcher
};

// ---------------------------------------------------------------------------------------
// UISearchBar.

UISearchBar::UISearchBar(CGRect frame)
    : UIView(frame.size.height > 0 ? frame : CGRectMake(frame.origin.x, frame.origin.y, frame.size.width, kHeight)) {}

UISearchBar::~UISearchBar() = default;

// Not done in the constructor, because shared_from_this needs the bar to be owned by a shared
// pointer already. Every method that needs the field calls this first, and calls after the first
// return at once.
void UISearchBar::ensureParts() {
    if (field_) return;
    field_ = std::make_shared<UITextField>();
    field_->setBorderStyle(UITextBorderStyleRoundedRect);
    field_->setAutocapitalizationType(UITextAutocapitalizationTypeNone);
    field_->setReturnKeyType(UIReturnKeySearch);
    field_->setClearButtonMode(UITextFieldViewModeWhileEditing);
    // A placeholder set before the field existed was kept in placeholder_ and takes effect here.
    field_->setPlaceholder(placeholder_);
    field_->setLeftView(std::make_shared<SearchGlassView>());
    field_->setLeftViewMode(UITextFieldViewModeAlways);
    watcher_ = std::make_shared<SearchFieldWatcher>(this);
    field_->setDelegate(watcher_);
    // Held weakly so that the field cannot keep the watcher alive beyond the bar, to which it has
    // a plain pointer.
    std::weak_ptr<SearchFieldWatcher> w = watcher_;
    field_->addAction_forControlEvents(
        [w](UIControl*, UIEvent*) {
            if (auto watcher = w.lock()) watcher->changed();
        },
        UIControlEventEditingChanged);
    addSubview(field_);
    cancel_ = UIButton::buttonWithType(UIButtonTypeRoundedRect);
    cancel_->setTitle_forState("Cancel", UIControlStateNormal);
    cancel_->setHidden(true);
    std::weak_ptr<UISearchBar> me = std::static_pointer_cast<UISearchBar>(shared_from_this());
    cancel_->addAction_forControlEvents(
        [me](UIControl*, UIEvent*) {
            if (auto bar = me.lock()) bar->cancelTapped();
        },
        UIControlEventTouchUpInside);
    addSubview(cancel_);
}

std::string UISearchBar::text() const { return field_ ? field_->text() : std::string(); }

// Setting the same text again is silent. A real change calls the watcher by hand, so it reaches
// the delegate and a running search just as typing does.
void UISearchBar::setText(const std::string& t) {
    UIKIT_ASSERT_MAIN();
    ensureParts();
    if (t == field_->text()) return;
    field_->setText(t);
    watcher_->changed();
}

void UISearchBar::setPlaceholder(const std::string& p) {
    UIKIT_ASSERT_MAIN();
    placeholder_ = p;
    if (field_) field_->setPlaceholder(p);
}

// The early return keeps a repeated call from animating again.
void UISearchBar::setShowsCancelButton_animated(bool on, bool animated) {
    UIKIT_ASSERT_MAIN();
    ensureParts();
    if (on == showsCancel_) return;
    showsCancel_ = on;
    cancel_->setHidden(!on);
    if (animated) {
        // Laid out inside the animation block, so the field's new width is animated; without
        // animation the layout waits for the next pass.
        UIView::animateWithDuration_animations(kDimDuration, [this] { layoutSubviews(); });
    } else {
        setNeedsLayout();
    }
}

void UISearchBar::setBarStyle(UIBarStyle s) {
    UIKIT_ASSERT_MAIN();
    noteAppearanceCustomized("barStyle");
    style_ = s;
    setNeedsDisplay();
}

// The scope control is rebuilt for each new list. The bar's height is not touched here:
// setShowsScopeBar works it out from the titles present at that time, so the titles should be set
// before the scopes are shown.
void UISearchBar::setScopeButtonTitles(std::vector<std::string> titles) {
    UIKIT_ASSERT_MAIN();
    scopes_ = std::move(titles);
    // A selection beyond the new list goes back to the first title; with an empty list it is 0 as
    // well.
    if (scope_ >= static_cast<int>(scopes_.size())) scope_ = 0;
    if (scopeControl_) {
        scopeControl_->removeFromSuperview();
        scopeControl_.reset();
    }
    if (!scopes_.empty()) {
        scopeControl_ = std::make_shared<UISegmentedControl>(scopes_);
        scopeControl_->setSelectedSegmentIndex(scope_);
        std::weak_ptr<UISearchBar> me = std::static_pointer_cast<UISearchBar>(shared_from_this());
        scopeControl_->addAction_forControlEvents(
            [me](UIControl*, UIEvent*) {
                if (auto bar = me.lock()) bar->scopeChanged();
            },
            UIControlEventValueChanged);
        // The control can exist without being seen; setShowsScopeBar shows it.
        scopeControl_->setHidden(!showsScope_);
        addSubview(scopeControl_);
    }
    setNeedsLayout();
}

// Indices outside the titles are ignored. scope_ is set before the control, so if the control
// reports the change, scopeChanged finds nothing new and the delegate is not told of a choice made
// from code.
void UISearchBar::setSelectedScopeButtonIndex(int i) {
    UIKIT_ASSERT_MAIN();
    if (i < 0 || i >= static_cast<int>(scopes_.size()) || i == scope_) return;
    scope_ = i;
    if (scopeControl_) scopeControl_->setSelectedSegmentIndex(i);
}

// Handles a choice made on the control itself. Tapping the title already chosen changes nothing
// and is not reported.
void UISearchBar::scopeChanged() {
    int i = scopeControl_ ? scopeControl_->selectedSegmentIndex() : 0;
    if (i == scope_) return;
    scope_ = i;
    if (auto d = delegate()) d->searchBar_selectedScopeButtonIndexDidChange(this, i);
    if (auto display = display_.lock()) display->scopeChanged(i);
}

// The bar grows only if there are titles to show; turning the scopes on with an empty list keeps
// the plain height. The frame changes at once, which the controller relies on when it measures the
// space below the bar.
void UISearchBar::setShowsScopeBar(bool on) {
    UIKIT_ASSERT_MAIN();
    showsScope_ = on;
    if (scopeControl_) scopeControl_->setHidden(!on);
    CGRect f = frame();
    f.size.height = kHeight + (on && !scopes_.empty() ? kScopeBarHeight : 0);
    setFrame(f);
    setNeedsLayout();
}

// The bar's delegate hears of the tap while the search is still active; the controller ends it
// afterwards.
void UISearchBar::cancelTapped() {
    if (auto d = delegate()) d->searchBarCancelButtonClicked(this);
    if (auto display = display_.lock()) display->cancelTapped();
}

bool UISearchBar::becomeFirstResponder() {
    ensureParts();
    return field_->becomeFirstResponder();
}

// A bar whose field was not yet made has no focus to give up, which counts as success.
bool UISearchBar::resignFirstResponder() { return field_ ? field_->resignFirstResponder() : true; }

bool UISearchBar::isFirstResponder() const { return field_ && field_->isFirstResponder(); }

void UISearchBar::layoutSubviews() {
    ensureParts();
    CGRect b = bounds();
    // Room for the button and one margin. In a bar 320 wide the field then runs from 6 to 244 and
    // the button from 250 to 314; without the button the field reaches 314.
    CGFloat right = showsCancel_ ? kCancelWidth + kMargin : 0;
    field_->setFrame(CGRectMake(kMargin, 8, std::max<CGFloat>(0, b.size.width - 2 * kMargin - right), 28));
    cancel_->setFrame(CGRectMake(b.size.width - kCancelWidth - kMargin, 7, kCancelWidth, 30));
    if (scopeControl_) scopeControl_->setFrame(CGRectMake(kMargin, kHeight + 7, b.size.width - 2 * kMargin, 30));
}

void UISearchBar::drawRect(CGRect) {
    auto c = UIGraphicsGetCurrentContext();
    if (!c) return;
    // The bar's ground comes from its style alone: its tint colours what stands on it
    // (the cancel button's title), so a white tint leaves that title legible on the grey.
    UIColorPtr fill = style_ == UIBarStyleDefault ? UIColor::colorWithRed_green_blue_alpha(0.73, 0.76, 0.79, 1)
                                                  : UIColor::colorWithWhite_alpha(0.1, 1);
    CGContextSetFillColorWithColor(c, fill);
    CGContextFillRect(c, bounds());
}

// Must give the same height as setShowsScopeBar, or a bar sized to fit would cut off its scopes or
// leave a gap.
CGSize UISearchBar::sizeThatFits(CGSize size) const {
    return CGSizeMake(size.width, kHeight + (showsScope_ && !scopes_.empty() ? kScopeBarHeight : 0));
}

// ---------------------------------------------------------------------------------------
// UISearchDisplayController.

UISearchDisplayController::UISearchDisplayController(const UISearchBarPtr& bar, const UIViewControllerPtr& contents)
    : bar_(bar), contents_(contents) {}

// The keyboard observers hold a plain pointer to this object, so they have to go when it does,
// even in the middle of a search.
UISearchDisplayController::~UISearchDisplayController() { NSNotificationCenter::defaultCenter().removeObserver(this); }

std::shared_ptr<UISearchDisplayController> UISearchDisplayController::initWithSearchBar_contentsController(
    const UISearchBarPtr& bar, const UIViewControllerPtr& contents) {
    UIKIT_ASSERT_MAIN();
    auto c = std::make_shared<UISearchDisplayController>(bar, contents);
    if (bar) {
        bar->ensureParts();
        // The bar keeps a weak link while the controller holds the bar strongly, so the two do not
        // keep each other alive. If the caller drops the result, typing reaches the bar's delegate
        // alone.
        bar->display_ = c;
    }
    return c;
}

// Kept as well as passed on, because the table may not exist yet; searchResultsTableView hands it
// over when it makes the table.
void UISearchDisplayController::setSearchResultsDataSource(std::weak_ptr<UITableViewDataSource> d) {
    resultsDataSource_ = d;
    if (results_) results_->setDataSource(std::move(d));
}

void UISearchDisplayController::setSearchResultsDelegate(std::weak_ptr<UITableViewDelegate> d) {
    resultsDelegate_ = d;
    if (results_) results_->setDelegate(std::move(d));
}

// Makes the table on first use, hidden, and keeps it for later searches. The delegate is told
// after the data source and table delegate are set, so it can still replace them or style the
// table.
std::shared_ptr<UITableView> UISearchDisplayController::searchResultsTableView() {
    UIKIT_ASSERT_MAIN();
    if (!results_) {
        std::weak_ptr<UISearchDisplayController> w =
            std::static_pointer_cast<UISearchDisplayController>(shared_from_this());
        // The controller owns the table, so the table's callback holds the controller weakly; a
        // strong pointer would form a cycle.
        results_ = std::make_shared<SearchResultsTableView>(coverFrame(), [w] {
            if (auto me = w.lock()) me->showNoResultsWhenEmpty();
        });
        results_->setDataSource(resultsDataSource_);
        results_->setDelegate(resultsDelegate_);
        results_->setHidden(true);
        if (auto d = delegate()) d->searchDisplayController_didLoadSearchResultsTableView(this, results_.get());
    }
    return results_;
}

// Below the bar, over the rest of the contents controller's view.
CGRect UISearchDisplayController::coverFrame() const {
    auto contents = contents_.lock();
    if (!contents || !contents->isViewLoaded()) return CGRectZero;
    auto host = contents->view();
    CGRect b = host->bounds();
    CGFloat top = b.origin.y;
    // The bar's position matters only when both stand in the same window; otherwise the cover
    // takes the whole view.
    if (bar_ && bar_->window() && bar_->window() == host->window()) {
        CGRect barInHost = bar_->convertRect_toView(bar_->bounds(), host.get());
        // In a view 460 high whose bar ends at 44, the cover starts at 44 and is 416 high. A bar
        // scrolled above the view's top does not draw the cover up with it.
        top = std::max(top, CGRectGetMaxY(barInHost));
    }
    return CGRectMake(b.origin.x, top, b.size.width, std::max<CGFloat>(0, CGRectGetMaxY(b) - top));
}

void UISearchDisplayController::setActive_animated(bool on, bool animated) {
    UIKIT_ASSERT_MAIN();
    // Besides a repeated request, this refuses calls that come back in while the search is ending,
    // for example from the delegate.
    if (on == active_ || ending_) return;
    auto contents = contents_.lock();
    auto d = delegate();
    if (on) {
        if (d) d->searchDisplayControllerWillBeginSearch(this);
        // Set before the field gets focus below, so the field's begin of editing does not start
        // the search again.
        active_ = true;
        bar_->setShowsCancelButton_animated(true, animated);
        // Done before the cover is measured, since the scope bar makes the bar taller and the
        // cover starts beneath it.
        if (!bar_->scopes_.empty()) bar_->setShowsScopeBar(true);
        if (contents && contents->isViewLoaded()) {
            dimming_ = std::make_shared<UIView>(coverFrame());
            dimming_->setBackgroundColor(UIColor::colorWithWhite_alpha(0, 0.8));
            std::weak_ptr<UISearchDisplayController> w =
                std::static_pointer_cast<UISearchDisplayController>(shared_from_this());
            auto tap = std::make_shared<UITapGestureRecognizer>();
            // A tap on the dimmed content gives up the search, but only while nothing has been
            // typed.
            tap->addAction([w](UIGestureRecognizer*) {
                if (auto me = w.lock(); me && me->bar_->text().empty()) me->setActive_animated(false, true);
            });
            dimming_->addGestureRecognizer(tap);
            contents->view()->addSubview(dimming_);
            if (animated) {
                dimming_->setAlpha(0);
                UIView::animateWithDuration_animations(kDimDuration, [dim = dimming_] { dim->setAlpha(1); });
            }
        }
        // The keyboard comes with the search (and may go and come while it runs).
        auto& centre = NSNotificationCenter::defaultCenter();
        // A keyboard that appears or goes during the search changes how much of the table is
        // covered. The callbacks use a plain pointer to the controller, so the end of the search
        // and the destructor both remove them.
        for (const std::string& name : {UIKeyboardWillShowNotification, UIKeyboardWillHideNotification})
            centre.addObserver_selector_name_object(
                this, [this](const NSNotification&) { fitResultsAboveKeyboard(); }, name, nullptr);
        // A search begun by tapping the field has focus already; one begun from code gets it here.
        if (!bar_->isFirstResponder()) bar_->becomeFirstResponder();
        // Text already in the bar shows results right away; otherwise the dimming stays.
        updateResults(!bar_->text().empty());
        if (d) d->searchDisplayControllerDidBeginSearch(this);
        return;
    }
    // From here until it is cleared, changes of text or scope and further calls to this method are
    // ignored, so clearing the field cannot start new results.
    ending_ = true;
    // Removed before the field gives up focus, so the keyboard's leaving does not refit a table
    // that is about to go.
    NSNotificationCenter::defaultCenter().removeObserver(this);
    if (d) d->searchDisplayControllerWillEndSearch(this);
    active_ = false;
    // Set on the field directly and not through the bar's setText, which would call changed() and
    // report the clearing to the bar's delegate.
    if (bar_->field_) bar_->field_->setText("");
    bar_->resignFirstResponder();
    bar_->setShowsCancelButton_animated(false, animated);
    if (bar_->showsScope_) bar_->setShowsScopeBar(false);
    if (results_) {
        results_->setHidden(true);
        results_->removeFromSuperview();
    }
    // Makes the next search reload the table when it first appears, so rows of this one do not
    // show again.
    resultsShown_ = false;
    if (dimming_) {
        dimming_->removeFromSuperview();
        dimming_.reset();
    }
    // Cleared before the final message, so the delegate may start another search from it.
    ending_ = false;
    if (d) d->searchDisplayControllerDidEndSearch(this);
}

// A delegate that fetches its results later answers false and reloads the table itself when they
// arrive; the table is still shown or hidden to match the text. Without a delegate the table
// reloads on each change.
void UISearchDisplayController::textChanged(const std::string& text) {
    if (!active_ || ending_) return;
    bool reload = true;
    if (auto d = delegate()) reload = d->searchDisplayController_shouldReloadTableForSearchString(this, text);
    updateResults(reload);
}

void UISearchDisplayController::scopeChanged(int scope) {
    if (!active_ || ending_) return;
    bool reload = true;
    if (auto d = delegate()) reload = d->searchDisplayController_shouldReloadTableForSearchScope(this, scope);
    updateResults(reload);
}

void UISearchDisplayController::cancelTapped() { setActive_animated(false, true); }

// The results table replaces the dimming once there is text, and gives way to it again
// when the text is erased.
void UISearchDisplayController::updateResults(bool reload) {
    auto contents = contents_.lock();
    bool show = !bar_->text().empty();
    if (show) {
        auto table = searchResultsTableView();
        // Added when first needed, and so above the dimming, then left in place while the text
        // changes.
        if (contents && contents->isViewLoaded() && table->superview() != contents->view())
            contents->view()->addSubview(table);
        // Measured again each time, because the bar may have moved or grown since the last change.
        table->setFrame(coverFrame());
        table->setHidden(false);
        // A table that was not showing is reloaded even if the delegate said no, as its rows may
        // belong to an earlier text.
        if (reload || !resultsShown_) table->reloadData();
        resultsShown_ = true;
        showNoResultsWhenEmpty();
        fitResultsAboveKeyboard();
    } else if (results_) {
        // Only hidden, so typing again brings it back without adding it anew.
        results_->setHidden(true);
        resultsShown_ = false;
    }
    if (dimming_) dimming_->setHidden(show);
}

void UISearchDisplayController::showNoResultsWhenEmpty() {
    if (!results_) return;
    int rows = 0;
    // Counts all sections, so headers over empty sections still lead to the "No Results" line.
    for (int section = 0; section < results_->numberOfSections(); ++section) rows += results_->numberOfRowsInSection(section);
    if (rows > 0) {
        if (noResults_) noResults_->setHidden(true);
        return;
    }
    if (!noResults_) {
        noResults_ = std::make_shared<UILabel>(CGRectZero);
        noResults_->setText("No Results");
        noResults_->setFont(UIFont::boldSystemFontOfSize(20));
        noResults_->setTextColor(UIColor::colorWithWhite_alpha(0.5, 1));
        noResults_->setBackgroundColor(UIColor::clearColor());
        noResults_->setTextAlignment(NSTextAlignmentCenter);
        noResults_->setAutoresizingMask(UIViewAutoresizingFlexibleWidth);
    }
    // Where the third row would stand, across the table.
    const CGFloat row = results_->rowHeight() > 0 ? results_->rowHeight() : UITableViewCell::kDefaultHeight;
    // With rows 44 high the line stands from 88 to 132. It is a subview of the table and scrolls
    // with it.
    noResults_->setFrame(CGRectMake(0, 2 * row, results_->bounds().size.width, row));
    // A reload may have put other views above the label, so it is raised each time it is shown.
    if (noResults_->superview() != results_) results_->addSubview(noResults_);
    else results_->bringSubviewToFront(noResults_);
    noResults_->setHidden(false);
}

// Gives the table a bottom inset as high as the part the keyboard covers, so its last rows can be
// scrolled into view. The frame stays the same.
void UISearchDisplayController::fitResultsAboveKeyboard() {
    if (!results_) return;
    // Stays zero when the keyboard is not shown or the table is in no window, so the same path
    // also takes the inset away again.
    CGFloat covered = 0;
    UIApplication& app = UIApplication::sharedApplication();
    auto window = results_->window();
    auto root = window && window->rootViewController() ? window->rootViewController()->view() : nullptr;
    if (app.isKeyboardShown() && root && results_->superview()) {
        // The keyboard stands at the foot of the interface, as the root view does.
        const CGFloat keyboardTop = root->bounds().size.height - app.softKeyboardHeight();
        // Both edges are compared in the root view's coordinates. With a root 480 high, a keyboard
        // of 216 begins at 264; a table ending at 431 above a tab bar is then covered by 167, not
        // by the full 216.
        const CGRect frame = results_->superview()->convertRect_toView(results_->frame(), root.get());
        covered = std::max<CGFloat>(0, CGRectGetMaxY(frame) - keyboardTop);
    }
    UIEdgeInsets inset = results_->contentInset();
    // Skips the call when nothing changed, since setting insets can also move the offset of a
    // table at rest.
    if (inset.bottom == covered) return;
    inset.bottom = covered;
    results_->setContentInset(inset);
}
