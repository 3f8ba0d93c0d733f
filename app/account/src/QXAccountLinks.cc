#include "account/QXAccountLinks.h"

#include <mutex>

namespace {

std::mutex gMutex;

std::shared_ptr<QXCCDManager>& Installed() {
    // Never destroyed: queued account work may ask for it while the process ends.
    static auto* manager = new std::shared_ptr<QXCCDManager>;
    return *manager;
}

}  // namespace

std::shared_ptr<QXCCDManager> QXAccountLinks::cloudManager() {
    {
        std::lock_guard<std::mutex> lock(gMutex);
        if (Installed()) return Installed();
    }
    return QXCCDManager::sharedCCDManager();
}

void QXAccountLinks::setCloudManager(std::shared_ptr<QXCCDManager> manager) {
    std::lock_guard<std::mutex> lock(gMutex);
    Installed() = std::move(manager);
}
