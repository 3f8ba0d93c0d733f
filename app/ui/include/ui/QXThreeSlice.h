// Drawing of a background made of three images side by side: a left cap, a middle that
// stretches and a right cap. The caps are drawn at the widths the caller gives, whatever
// the images' own sizes; a missing image leaves its slice empty.
//
// Thread safety: main thread only (draws in the current context).
#ifndef ZQE_APP_UI_QXTHREESLICE_H
#define ZQE_APP_UI_QXTHREESLICE_H

#include <string>

#include "uikit/UIKit.h"

// Draws `left` into (0, 0, leftWidth, h), `middle` into (leftWidth, 0, w - leftWidth -
// rightWidth, h) and `right` into (w - rightWidth, 0, rightWidth, h) of `rect` (its origin
// is the drawing's origin). A rectangle narrower than both caps gets no middle.
void QXThreeSlice_Draw(CGRect rect, const std::string& left, const std::string& middle, const std::string& right,
                       CGFloat leftWidth, CGFloat rightWidth);

#endif
