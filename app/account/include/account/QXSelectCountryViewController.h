// The country list of the sign-up form: the fixed list of 243 two-letter country codes,
// each shown by the current locale's name for it, in list order (never sorted by name).
// One row carries the check mark; a tap moves it. The bar's Cancel and OK report to the
// delegate; the screen never closes itself (the sign-up form closes the floating sheet).
//
// Thread safety: main thread only.
#ifndef ZQE_APP_ACCOUNT_QXSELECTCOUNTRYVIEWCONTROLLER_H
#define ZQE_APP_ACCOUNT_QXSELECTCOUNTRYVIEWCONTROLLER_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "uikit/UIKit.h"

// The country codes, index 0 first; an index names the same country in the sign-up
// form and in the list.
const std::vector<std::string>& QXCountryCodeList();

class QXSelectCountryViewControllerDelegate {
public:
    virtual ~QXSelectCountryViewControllerDelegate() = default;
    virtual void cancelSelectCountry() = 0;
    // The list index of the row that carries the check mark.
    virtual void selectCountry(int32_t index) = 0;
};

class QXSelectCountryViewController : public UITableViewController {
public:
    static std::shared_ptr<QXSelectCountryViewController> initWithCountryIndex(int32_t index);
    explicit QXSelectCountryViewController(int32_t index);

    std::shared_ptr<QXSelectCountryViewControllerDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<QXSelectCountryViewControllerDelegate> d) { delegate_ = std::move(d); }

    // Code -> the current locale's name; built on first use and kept.
    const std::map<std::string, std::string>& texts();
    // A new names table in the current locale (codes without a name are left out).
    static std::map<std::string, std::string> testData();

    int32_t selectedRow() const { return selectedRow_; }

    void cancel();
    void ok();

    void viewDidLoad() override;
    void viewDidAppear(bool animated) override;
    int tableView_numberOfRowsInSection(UITableView* tableView, int section) override;
    UITableViewCellPtr tableView_cellForRowAtIndexPath(UITableView* tableView, NSIndexPath indexPath) override;
    void tableView_didSelectRowAtIndexPath(UITableView* tableView, NSIndexPath indexPath) override;

private:
    std::vector<std::string> codes_;
    std::map<std::string, std::string> texts_;
    bool textsBuilt_ = false;
    int32_t selectedRow_;
    NSIndexPath lastSelected_;
    std::weak_ptr<QXSelectCountryViewControllerDelegate> delegate_;
};

#endif
