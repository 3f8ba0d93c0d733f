// Stand-in list bodies until the share, delete, menu and download group's own files land
// (that change removes this file).
#include "screens/QXPPhotoListViewController.h"

void QXPPhotoListViewController::hidePopup() {}
void QXPPhotoListViewController::onDownloadComplete(const NSNotification&) {}
void QXPPhotoListViewController::onProgressUpdate(const NSNotification&) {}
void QXPPhotoListViewController::removeAlbum(UIButton*) {}
void QXPPhotoListViewController::removeCache(UIButton*) {}
void QXPPhotoListViewController::didClickDownloadButton(UIButton*) {}
void QXPPhotoListViewController::swipeDelete(UIGestureRecognizer*) {}
void QXPPhotoListViewController::didClickDownloadButton(QXPAlbumThumbnailView*) {}
