// The search bar (a text field with a cancel button and optional scope buttons, 44
// points high) and the search display controller that runs a search over a contents
// controller: it dims the contents while the field is empty, shows its results table
// over them once text is typed, and reloads that table when its delegate says so.
//
// A search begins when the bar's field becomes first responder (or setActive(true)) and
// ends with the cancel button or setActive(false): will-begin, then, as text changes,
// should-reload (for string, for scope), the results table made on first need
// (did-load), and at the end will-end, the text cleared, the table hidden, did-end.
//
// Thread safety: main thread only.
#ifndef ZQE_PLATFORM_UIKIT_UISEARCHBAR_H
#define ZQE_PLATFORM_UIKIT_UISEARCHBAR_H

#include <memory>
#include <string>
#include <vector>

#include "uikit/UIControl.h"
#include "uikit/UIControls.h"
#include "uikit/UITableView.h"
#include "uikit/UITextField.h"
#include "uikit/UIViewController.h"

class UISearchBar;

class UISearchBarDelegate {
public:
    virtual ~UISearchBarDelegate() = default;
    virtual bool searchBarShouldBeginEditing(UISearchBar* bar) {
        (void)bar;
        return true;
    }
    virtual void searchBarTextDidBeginEditing(UISearchBar* bar) { (void)bar; }
    virtual bool searchBarShouldEndEditing(UISearchBar* bar) {
        (void)bar;
        return true;
    }
    virtual void searchBarTextDidEndEditing(UISearchBar* bar) { (void)bar; }
    virtual void searchBar_textDidChange(UISearchBar* bar, const std::string& text) {
        (void)bar;
        (void)text;
    }
    virtual void searchBarSearchButtonClicked(UISearchBar* bar) { (void)bar; }
    virtual void searchBarCancelButtonClicked(UISearchBar* bar) { (void)bar; }
    virtual void searchBar_selectedScopeButtonIndexDidChange(UISearchBar* bar, int scope) {
        (void)bar;
        (void)scope;
    }
};

class UISearchBar : public UIView {
public:
    static constexpr CGFloat kHeight = 44;
    static constexpr CGFloat kScopeBarHeight = 44;

    explicit UISearchBar(CGRect frame = CGRectZero);
    ~UISearchBar() override;

    std::string text() const;
    void setText(const std::string& t);
    const std::string& placeholder() const { return placeholder_; }
    void setPlaceholder(const std::string& p);
    bool showsCancelButton() const { return showsCancel_; }
    void setShowsCancelButton(bool on) { setShowsCancelButton_animated(on, false); }
    void setShowsCancelButton_animated(bool on, bool animated);
    UIBarStyle barStyle() const { return style_; }
    void setBarStyle(UIBarStyle s);
    // Scope buttons show below the field while the bar says so (as during a search).
    const std::vector<std::string>& scopeButtonTitles() const { return scopes_; }
    void setScopeButtonTitles(std::vector<std::string> titles);
    int selectedScopeButtonIndex() const { return scope_; }
    void setSelectedScopeButtonIndex(int i);
    bool showsScopeBar() const { return showsScope_; }
    void setShowsScopeBar(bool on);

    std::shared_ptr<UISearchBarDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<UISearchBarDelegate> d) { delegate_ = std::move(d); }

    // The field and the cancel button (for tests and the display controller).
    UITextFieldPtr searchField() const { return field_; }
    UIButtonPtr cancelButton() const { return cancel_; }

    bool becomeFirstResponder() override;
    bool resignFirstResponder() override;
    bool isFirstResponder() const;
    void layoutSubviews() override;
    void drawRect(CGRect rect) override;
    CGSize sizeThatFits(CGSize size) const override;

private:
    friend class UISearchDisplayController;
    friend class SearchFieldWatcher;
    void cancelTapped();
    void scopeChanged();
    void ensureParts();
    UITextFieldPtr field_;
    UIButtonPtr cancel_;
    std::shared_ptr<UISegmentedControl> scopeControl_;
    std::shared_ptr<class SearchFieldWatcher> watcher_;
    std::string placeholder_;
    std::vector<std::string> scopes_;
    int scope_ = 0;
    bool showsCancel_ = false, showsScope_ = false;
    UIBarStyle style_ = UIBarStyleDefault;
    std::weak_ptr<UISearchBarDelegate> delegate_;
    std::weak_ptr<class UISearchDisplayController> display_;
};
using UISearchBarPtr = std::shared_ptr<UISearchBar>;

class UISearchDisplayController;

class UISearchDisplayDelegate {
public:
    virtual ~UISearchDisplayDelegate() = default;
    virtual void searchDisplayControllerWillBeginSearch(UISearchDisplayController* c) { (void)c; }
    virtual void searchDisplayControllerDidBeginSearch(UISearchDisplayController* c) { (void)c; }
    virtual void searchDisplayControllerWillEndSearch(UISearchDisplayController* c) { (void)c; }
    virtual void searchDisplayControllerDidEndSearch(UISearchDisplayController* c) { (void)c; }
    virtual void searchDisplayController_didLoadSearchResultsTableView(UISearchDisplayController* c,
                                                                       UITableView* table) {
        (void)c;
        (void)table;
    }
    // Return true to reload the results table.
    virtual bool searchDisplayController_shouldReloadTableForSearchString(UISearchDisplayController* c,
                                                                         const std::string& text) {
        (void)c;
        (void)text;
        return true;
    }
    virtual bool searchDisplayController_shouldReloadTableForSearchScope(UISearchDisplayController* c, int scope) {
        (void)c;
        (void)scope;
        return true;
    }
};

class UISearchDisplayController : public NSObject {
public:
    // The bar keeps a weak reference back; the contents controller is weak too (it
    // usually owns this controller).
    static std::shared_ptr<UISearchDisplayController> initWithSearchBar_contentsController(
        const UISearchBarPtr& bar, const UIViewControllerPtr& contents);

    UISearchBarPtr searchBar() const { return bar_; }
    UIViewControllerPtr searchContentsController() const { return contents_.lock(); }
    bool isActive() const { return active_; }
    void setActive(bool on) { setActive_animated(on, false); }
    void setActive_animated(bool on, bool animated);
    // Made on first use; shown over the contents while the search has text. While it has
    // no row it says "No Results", as the platform does.
    std::shared_ptr<UITableView> searchResultsTableView();
    bool isResultsTableShown() const { return resultsShown_; }

    std::shared_ptr<UISearchDisplayDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<UISearchDisplayDelegate> d) { delegate_ = std::move(d); }
    void setSearchResultsDataSource(std::weak_ptr<UITableViewDataSource> d);
    void setSearchResultsDelegate(std::weak_ptr<UITableViewDelegate> d);

    // The dimming view over the contents while a search has no text (tests).
    UIViewPtr dimmingView() const { return dimming_; }

    UISearchDisplayController(const UISearchBarPtr& bar, const UIViewControllerPtr& contents);
    ~UISearchDisplayController() override;

private:
    friend class UISearchBar;
    friend class SearchFieldWatcher;
    void textChanged(const std::string& text);
    void scopeChanged(int scope);
    void cancelTapped();
    void updateResults(bool reload);
    // The "No Results" line over an empty results table, hidden while it has rows.
    void showNoResultsWhenEmpty();
    // The results table's foot inset: as much of it as a keyboard on the screen covers,
    // so that its last rows can be scrolled above the keyboard.
    void fitResultsAboveKeyboard();
    CGRect coverFrame() const;
    UISearchBarPtr bar_;
    std::weak_ptr<UIViewController> contents_;
    std::shared_ptr<UITableView> results_;
    UIViewPtr dimming_;
    std::shared_ptr<class UILabel> noResults_;
    std::weak_ptr<UITableViewDataSource> resultsDataSource_;
    std::weak_ptr<UITableViewDelegate> resultsDelegate_;
    std::weak_ptr<UISearchDisplayDelegate> delegate_;
    bool active_ = false, resultsShown_ = false, ending_ = false;
};
using UISearchDisplayControllerPtr = std::shared_ptr<UISearchDisplayController>;

#endif
