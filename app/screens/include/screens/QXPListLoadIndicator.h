// QXPListLoadIndicator: the large spinner a list screen shows over its table while it
// loads, the same on the photo list and the album list.
//
// Thread safety: main thread only (views).
#ifndef ZQE_APP_SCREENS_QXPLISTLOADINDICATOR_H
#define ZQE_APP_SCREENS_QXPLISTLOADINDICATOR_H

#include <memory>

#include "uikit/UIKit.h"

class QXPListLoadIndicator {
public:
    // A started white spinner centred on `table`, in front of it in its superview (none
    // when the table has none); it keeps its place when the table's parent is resized.
    static std::shared_ptr<UIActivityIndicatorView> showOver(const UITableViewPtr& table);
    // Stops `indicator`, takes it off the screen and drops it; nothing when there is none.
    static void dismiss(std::shared_ptr<UIActivityIndicatorView>& indicator);
};

#endif
