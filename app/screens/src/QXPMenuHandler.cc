// The photo menu services: stub bodies until they land.
#include "screens/QXPMenuHandler.h"

// Answers menu requests with nothing: the sheet and the current pop view are null and the views
// passed in stay untouched, so callers must test both pointers before use.
void QXPMenuHandler::setSettingPageMaker(SettingPageMaker) {}
UIActionSheetPtr QXPMenuHandler::addActionSheetShareMenu_delegate(int, std::weak_ptr<UIActionSheetDelegate>) {
    return nullptr;
}
void QXPMenuHandler::showDownloadPopViewOnView_delegate(const UIViewPtr&, std::weak_ptr<QXPPopViewDelegate>) {}
void QXPMenuHandler::hideDownloadPopView() {}
std::shared_ptr<QXPPopView> QXPMenuHandler::currentDownloadPopView() { return nullptr; }
void QXPMenuHandler::showSettingPage(const UIViewControllerPtr&) {}
