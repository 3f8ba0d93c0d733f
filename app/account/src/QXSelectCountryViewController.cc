// The country list.
#include "account/QXSelectCountryViewController.h"

#include "account_pages.h"
#include "foundation/NSLocale.h"

using qx_account_pages::SignInText;

// Shows a table of countries, one row per code, and hands the chosen row to a delegate. A row
// number is an index into the code list; the same index comes in at construction and goes out
// through ok, so the order of the list is part of the contract. Names are looked up in the current
// locale and kept by the controller after the first lookup. A tap only moves the check mark; the
// delegate hears of the choice when OK is pressed.
const std::vector<std::string>& QXCountryCodeList() {
    // Built at the first call and shared from then on. The order does not strictly follow the
    // codes (VE stands between BT and BO), so sorting, inserting or removing entries would shift
    // the indices that callers pass in and get back.
    static const std::vector<std::string> codes = {
        "AF", "AL", "DZ", "AS", "AD", "AO", "AI", "AQ", "AG", "AR", "AM", "AW", "AU", "AT", "AZ", "BS", "BH", "BD",
        "BB", "BY", "BE", "BZ", "BJ", "BM", "BT", "VE", "BO", "BA", "BW", "BV", "BR", "IO", "BN", "BG", "BF", "BI",
        "KH", "CM", "CA", "CV", "KY", "CF", "TD", "CL", "CN", "CX", "CP", "CC", "CO", "KM", "CG", "CD", "CK", "CR",
        "CI", "HR", "CU", "CY", "CZ", "TL", "DK", "DJ", "DM", "DO", "EC", "EG", "SV", "GQ", "ER", "EE", "ET", "FK",
        "FO", "FJ", "FI", "FR", "GF", "PF", "TF", "GA", "GM", "GE", "DE", "GH", "GI", "GR", "GL", "GD", "GP", "GU",
        "GT", "GG", "GN", "GW", "GY", "HT", "HM", "HN", "HK", "HU", "IS", "IN", "ID", "IR", "IQ", "IE", "IL", "IT",
        "JM", "JP", "JE", "JO", "KZ", "KE", "KI", "KR", "KW", "KG", "LA", "LV", "LB", "LS", "LR", "LY", "LI", "LT",
        "LU", "MO", "MK", "MG", "MW", "MY", "MV", "ML", "MT", "IM", "MH", "MQ", "MR", "MU", "YT", "MX", "FM", "MD",
        "MC", "MN", "ME", "MS", "MA", "MZ", "MM", "NA", "NR", "NP", "NL", "AN", "NC", "NZ", "NI", "NE", "NG", "NU",
        "NF", "KP", "MP", "NO", "OM", "PK", "PW", "PS", "PA", "PG", "PY", "PE", "PH", "PN", "PL", "PT", "PR", "QA",
        "RE", "RO", "RU", "RW", "WS", "SM", "ST", "SA", "SN", "RS", "CS", "SC", "SL", "SG", "SK", "SI", "SB", "SO",
        "ZA", "GS", "ES", "LK", "SH", "KN", "LC", "PM", "VC", "SD", "SR", "SJ", "SZ", "SE", "CH", "SY", "TW", "TJ",
        "TZ", "TH", "TG", "TK", "TO", "TT", "TN", "TR", "TM", "TC", "TV", "UG", "UA", "AE", "GB", "US", "UY", "UZ",
        "VU", "VA", "VN", "VI", "VG", "WF", "YE", "ZM", "ZW",
    };
    return codes;
}

std::shared_ptr<QXSelectCountryViewController> QXSelectCountryViewController::initWithCountryIndex(int32_t index) {
    return std::make_shared<QXSelectCountryViewController>(index);
}

// The index is stored unchecked; viewDidAppear and the row methods test it against the list. Mark
// and last selection start on the same row, so the first tap elsewhere also redraws the row marked
// at the start.
QXSelectCountryViewController::QXSelectCountryViewController(int32_t index)
    : UITableViewController(UITableViewStylePlain), codes_(QXCountryCodeList()), selectedRow_(index),
      lastSelected_(NSIndexPath::indexPathForRow_inSection(index, 0)) {}

std::map<std::string, std::string> QXSelectCountryViewController::testData() {
    std::map<std::string, std::string> names;
    const NSLocale locale = NSLocale::currentLocale();
    for (const std::string& code : QXCountryCodeList()) {
        std::string name = locale.displayNameForCountryCode(code);
        // A code without a name in this locale gets no entry, and its row is later drawn with an
        // empty label rather than the bare code.
        if (!name.empty()) names.emplace(code, std::move(name));
    }
    return names;
}

const std::map<std::string, std::string>& QXSelectCountryViewController::texts() {
    // A separate flag, because an empty map is a possible result: testing texts_ for emptiness
    // would then repeat the whole lookup for each cell drawn.
    if (!textsBuilt_) {
        texts_ = testData();
        textsBuilt_ = true;
    }
    return texts_;
}

void QXSelectCountryViewController::viewDidLoad() {
    auto me = std::static_pointer_cast<QXSelectCountryViewController>(self());
    auto cancelItem = UIBarButtonItem::initWithTitle_style(SignInText("STRING_CANCEL"), UIBarButtonItemStylePlain);
    cancelItem->setTarget_action(me, &QXSelectCountryViewController::cancel);
    auto okItem = UIBarButtonItem::initWithTitle_style(SignInText("STRING_OK"), UIBarButtonItemStylePlain);
    okItem->setTarget_action(me, &QXSelectCountryViewController::ok);
    navigationItem()->setLeftBarButtonItem(cancelItem);
    navigationItem()->setRightBarButtonItem(okItem);
}

void QXSelectCountryViewController::viewDidAppear(bool animated) {
    UITableViewController::viewDidAppear(animated);
    // An index outside the list (no country chosen yet) has no row to show.
    if (selectedRow_ < 0 || static_cast<size_t>(selectedRow_) >= codes_.size()) return;
    tableView()->scrollToRowAtIndexPath_atScrollPosition_animated(NSIndexPath::indexPathForRow_inSection(selectedRow_, 0),
                                                                  UITableViewScrollPositionMiddle, false);
}

int QXSelectCountryViewController::tableView_numberOfRowsInSection(UITableView*, int) {
    return static_cast<int>(codes_.size());
}

UITableViewCellPtr QXSelectCountryViewController::tableView_cellForRowAtIndexPath(UITableView* tableView,
                                                                                  NSIndexPath indexPath) {
    static const std::string kIdentifier = "UITableViewCell";
    UITableViewCellPtr cell = tableView->dequeueReusableCellWithIdentifier(kIdentifier);
    if (!cell) cell = std::make_shared<UITableViewCell>(UITableViewCellStyleDefault, kIdentifier);
    // Stays empty for a row outside the list or a code without a name, and is set on the label
    // regardless, so a reused cell cannot keep the text of its former row.
    std::string name;
    if (indexPath.row >= 0 && static_cast<size_t>(indexPath.row) < codes_.size()) {
        const auto& names = texts();
        auto it = names.find(codes_[static_cast<size_t>(indexPath.row)]);
        if (it != names.end()) name = it->second;
    }
    cell->textLabel()->setText(name);
    // Both cases are set for the same reason: a recycled cell may still carry the mark. With an
    // index of -1 no row matches and none is marked.
    cell->setAccessoryType(indexPath.row == selectedRow_ ? UITableViewCellAccessoryCheckmark
                                                         : UITableViewCellAccessoryNone);
    return cell;
}

void QXSelectCountryViewController::tableView_didSelectRowAtIndexPath(UITableView* tableView, NSIndexPath indexPath) {
    tableView->deselectRowAtIndexPath_animated(indexPath, true);
    // Must change before the reload, which draws the cells again from selectedRow_. With row 5
    // marked, a tap on 8 reloads 8 and 5: one gains the mark, the other loses it. A second tap on
    // 8 reloads 8 alone.
    selectedRow_ = indexPath.row;
    std::vector<NSIndexPath> reload{indexPath};
    // The row that carried the mark before, when it is a row of the list.
    if (lastSelected_.row >= 0 && static_cast<size_t>(lastSelected_.row) < codes_.size() && lastSelected_ != indexPath)
        reload.push_back(lastSelected_);
    tableView->reloadRowsAtIndexPaths_withRowAnimation(reload, UITableViewRowAnimationAutomatic);
    // Updated last, since the old value was still needed above to find the row that loses its
    // mark.
    lastSelected_ = NSIndexPath::indexPathForRow_inSection(indexPath.row, 0);
}

void QXSelectCountryViewController::cancel() {
    if (auto d = delegate()) d->cancelSelectCountry();
}

void QXSelectCountryViewController::ok() {
    // Without a tap this is the index given at construction, passed on even when it lies outside
    // the list.
    if (auto d = delegate()) d->selectCountry(selectedRow_);
}
