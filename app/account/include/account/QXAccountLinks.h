// What the account screens reach outside their own classes: the cloud manager (the
// shared one unless another was installed, as tests and the shell may do).
//
// Thread safety: any thread (one lock).
#ifndef ZQE_APP_ACCOUNT_QXACCOUNTLINKS_H
#define ZQE_APP_ACCOUNT_QXACCOUNTLINKS_H

#include <memory>

#include "cloud/QXCCDManager.h"

class QXAccountLinks {
public:
    QXAccountLinks() = delete;
    // The installed manager, else QXCCDManager::sharedCCDManager().
    static std::shared_ptr<QXCCDManager> cloudManager();
    static void setCloudManager(std::shared_ptr<QXCCDManager> manager);
    // Back to the shared manager.
    static void reset() { setCloudManager(nullptr); }
};

#endif
