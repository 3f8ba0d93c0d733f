#include "account/QXSelectCountryViewController.h"

const std::vector<std::string>& QXCountryCodeList() {
    static const std::vector<std::string> codes;
    return codes;
}

std::shared_ptr<QXSelectCountryViewController> QXSelectCountryViewController::initWithCountryIndex(int32_t index) {
    return std::make_shared<QXSelectCountryViewController>(index);
}

QXSelectCountryViewController::QXSelectCountryViewController(int32_t index)
    : UITableViewController(UITableViewStylePlain), codes_(QXCountryCodeList()), selectedRow_(index),
      lastSelected_(NSIndexPath::indexPathForRow_inSection(index, 0)) {}

const std::map<std::string, std::string>& QXSelectCountryViewController::texts() { return texts_; }
std::map<std::string, std::string> QXSelectCountryViewController::testData() { return {}; }
void QXSelectCountryViewController::cancel() {}
void QXSelectCountryViewController::ok() {}
void QXSelectCountryViewController::viewDidLoad() {}
void QXSelectCountryViewController::viewDidAppear(bool) {}
int QXSelectCountryViewController::tableView_numberOfRowsInSection(UITableView*, int) { return 0; }
UITableViewCellPtr QXSelectCountryViewController::tableView_cellForRowAtIndexPath(UITableView*, NSIndexPath) {
    return nullptr;
}
void QXSelectCountryViewController::tableView_didSelectRowAtIndexPath(UITableView*, NSIndexPath) {}
