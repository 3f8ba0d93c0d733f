// The UI framework stand-in, all of it (views, controls, windows, the application).
#ifndef ZQE_PLATFORM_UIKIT_UIKIT_H
#define ZQE_PLATFORM_UIKIT_UIKIT_H

#include "foundation/UIDevice.h"
#include "uikit/CGContext.h"
#include "uikit/CGGeometry.h"
#include "uikit/UIAlertView.h"
#include "uikit/UIAppearance.h"
#include "uikit/UIAttributedLabel.h"
#include "uikit/UIApplication.h"
#include "uikit/UIColor.h"
#include "uikit/UIControl.h"
#include "uikit/UIControls.h"
#include "uikit/UIFont.h"
#include "uikit/UIGestureRecognizer.h"
#include "uikit/UIImage.h"
#include "uikit/UIImageView.h"
#include "uikit/UILabel.h"
#include "uikit/UIPickerView.h"
#include "uikit/UIPopoverController.h"
#include "uikit/UIScrollView.h"
#include "uikit/UISearchBar.h"
#include "uikit/UISplitViewController.h"
#include "uikit/UITableView.h"
#include "uikit/UITextField.h"
#include "uikit/UIView.h"
#include "uikit/UIViewController.h"
#include "uikit/UIWindow.h"

#endif
