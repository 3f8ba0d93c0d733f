// The one check before a screen's action that needs the user's cloud PC (share of an item
// not on the device, download, delete from all devices, opening a cloud item): it tells
// the user what stands in the way, wakes a cloud PC in standby, and hands one yes or no to
// the action's continuation. The viewer and the list screens all use this one.
//
// Decision, in this order:
//   network status 1 (mobile only, not allowed): the mobile-network alert
//     (STRING_INTERNET_CONNECTION_IS_LOST / STRING_YOU_HAVE_USE_MOBILE_NETWORK, buttons
//     STRING_CANCEL and STRING_SETTINGS, the caller's alert delegate); NO at once;
//   network status 0: the connection-lost alert; NO at once;
//   media server offline: the cannot-reach-the-cloud-PC alert; NO at once;
//   media server in standby: the STRING_WAIT_FOR_PC progress alert while the manager
//     wakes it on a background queue (up to its 60 s); then, on the main queue, the alert
//     closes and the continuation gets the wake-up's result;
//   otherwise (online, or no media server, also when no cloud manager can be made): YES
//   at once.
// The media server's state is its record's connectionState in the cloud manager.
//
// A missing continuation does nothing at all. The continuation runs exactly once, on the
// main thread: before the call returns, except after a wake-up.
//
// Thread safety: main thread only.
#ifndef ZQE_APP_SCREENS_QXPNETWORKCHECK_H
#define ZQE_APP_SCREENS_QXPNETWORKCHECK_H

#include <functional>
#include <memory>

#include "cloud/QXCCDManager.h"
#include "ui/QXAlertView.h"

class QXPNetworkCheck {
public:
    QXPNetworkCheck() = delete;
    using Continuation = std::function<void(bool)>;

    // `mobileAlertDelegate` hears the mobile-network alert's buttons (the caller's
    // screen); `manager` is the cloud manager to ask and wake with (none: the shared one).
    static void checkNetworkScenarios(Continuation continuation, std::weak_ptr<QXAlertViewDelegate> mobileAlertDelegate,
                                      std::shared_ptr<QXCCDManager> manager = nullptr);
};

#endif
