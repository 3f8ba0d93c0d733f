// Stand-in list bodies until the tiles, selection and viewer group's own files land (that
// change removes this file).
#include "screens/QXPPhotoListViewController.h"

void QXPPhotoListViewController::didSelectThumbAtIndex(QXPPhotoListThumbView*) {}
void QXPPhotoListViewController::didClickStatusIcon(QXPPhotoListThumbView*) {}
void QXPPhotoListViewController::didClickRightButton(UIButton*) {}
void QXPPhotoListViewController::viewDetailDone() {}
void QXPPhotoListViewController::closeHint(UIButton*) {}
