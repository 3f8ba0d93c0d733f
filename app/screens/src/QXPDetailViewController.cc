// The detail page: stub bodies until it lands.
#include "screens/QXPDetailViewController.h"

// Takes the object to describe, keeps it in target_, and hands the Done tap on to the delegate.
// The table methods answer zero rows, a null cell and a height of 50, and the text getters answer
// empty text or no subtitle, so nothing here reads target_ after construction. The object enters
// through the factory, which moves it into the constructor.
std::shared_ptr<QXPDetailViewController> QXPDetailViewController::initWithObject(std::shared_ptr<NSObject> object) {
    return std::make_shared<QXPDetailViewController>(std::move(object));
}
QXPDetailViewController::QXPDetailViewController(std::shared_ptr<NSObject> object)
    : UIViewController("QXPDetailViewController"), target_(std::move(object)) {
    // Set at construction because the navigation controller reads the flag when the page is
    // pushed; a later change would not affect that push.
    setHidesBottomBarWhenPushed(true);
}
int QXPDetailViewController::getPadTotalHeight() { return 0; }
void QXPDetailViewController::viewDetailDone(UIBarButtonItem*) {
    // The delegate is held weakly: the lock keeps it alive during the call, and Done does nothing
    // once it is gone.
    if (auto d = detailDelegate_.lock()) d->viewDetailDone();
}
void QXPDetailViewController::back() {}
void QXPDetailViewController::reviseBackButton() {}
std::optional<std::string> QXPDetailViewController::getSubtitle(int) const { return std::nullopt; }
int QXPDetailViewController::getLabelHeight(int) { return 50; }
QXPDetailViewController::Row QXPDetailViewController::setStringFormat_value(const std::string& labelKey,
                                                                            const std::string& value) {
    return {labelKey, value};
}
std::string QXPDetailViewController::getPhotoDetailInformation(const QXPPhotoPtr&) { return ""; }
std::string QXPDetailViewController::getAlbumDetailInformation(const QXPAlbumPtr&) { return ""; }
void QXPDetailViewController::viewDidLoad() {}
void QXPDetailViewController::viewWillAppear(bool) {}
void QXPDetailViewController::viewDidUnload() {}
void QXPDetailViewController::didRotateFromInterfaceOrientation(int) {}
bool QXPDetailViewController::shouldAutorotateToInterfaceOrientation(int) { return true; }
int QXPDetailViewController::tableView_numberOfRowsInSection(UITableView*, int) { return 0; }
UITableViewCellPtr QXPDetailViewController::tableView_cellForRowAtIndexPath(UITableView*, NSIndexPath) {
    return nullptr;
}
CGFloat QXPDetailViewController::tableView_heightForRowAtIndexPath(UITableView*, NSIndexPath) { return 50; }
void QXPDetailViewController::getInformation() {}
void QXPDetailViewController::setupUI() {}
