/*
 * Delivers gyro rotation rates to a handler through an operation queue; the rates come from a
 * scripted feed. Starting makes an Updates run, stores it in the manager and enters the manager in
 * a shared weak list. The feed collects the listed managers that have a current run, and each then
 * queues one operation. Stop, restart and destruction mark the run dead. Where both locks are
 * held, gRunningMutex is taken before the manager's mutex_.
 */
#include "media/CMMotionManager.h"

#include <algorithm>
#include <atomic>
#include <vector>

// One run of updates: a stop clears `live`, so updates queued before it are dropped
// when the queue reaches them.
struct CMMotionManager::Updates {
    // Held weakly, so a run does not keep its queue alive; deliver() drops the rate once the queue
    // is gone.
    std::weak_ptr<NSOperationQueue> queue;
    CMGyroHandler handler;
    std::atomic<bool> live{true};
};

namespace {

std::atomic<bool> gGyroAvailable{false};

// Managers whose updates are running, for the scripted feed.
std::mutex gRunningMutex;
std::vector<std::weak_ptr<CMMotionManager>>& running() {
    static std::vector<std::weak_ptr<CMMotionManager>> list;
    return list;
}

}  // namespace

CMMotionManager::~CMMotionManager() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (updates_) updates_->live = false;
}

bool CMMotionManager::isGyroAvailable() const { return gGyroAvailable.load(); }

bool CMMotionManager::isGyroActive() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return updates_ != nullptr;
}

double CMMotionManager::gyroUpdateInterval() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return interval_;
}

void CMMotionManager::setGyroUpdateInterval(double seconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    interval_ = seconds;
}

void CMMotionManager::startGyroUpdatesToQueue_withHandler(const std::shared_ptr<NSOperationQueue>& queue,
                                                          CMGyroHandler handler) {
    // A refused start leaves a run already under way as it was.
    if (!isGyroAvailable() || !queue || !handler) return;
    auto updates = std::make_shared<Updates>();
    updates->queue = queue;
    updates->handler = std::move(handler);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (updates_) updates_->live = false;
        updates_ = updates;
    }
    auto self = std::static_pointer_cast<CMMotionManager>(shared_from_this());
    std::lock_guard<std::mutex> lock(gRunningMutex);
    auto& list = running();
    // Drops the entries of ended managers and this manager's earlier one, so that after a restart
    // one feed still delivers once.
    std::erase_if(list, [&](const std::weak_ptr<CMMotionManager>& m) {
        auto p = m.lock();
        return !p || p == self;
    });
    list.push_back(self);
}

void CMMotionManager::stopGyroUpdates() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (updates_) updates_->live = false;
    // The manager stays in the running list; the feed passes over it because updates_ is empty.
    updates_.reset();
}

CMGyroDataPtr CMMotionManager::gyroData() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return latest_;
}

void CMMotionManager::deliver(const std::shared_ptr<Updates>& updates, CMRotationRate rate) {
    auto queue = updates->queue.lock();
    if (!queue) return;
    std::weak_ptr<CMMotionManager> weak = std::static_pointer_cast<CMMotionManager>(shared_from_this());
    queue->addOperationWithBlock([weak, updates, rate] {
        auto self = weak.lock();
        if (!self || !updates->live) return;
        auto data = std::make_shared<CMGyroData>(rate);
        {
            // The lock ends before the handler runs, so the handler can call gyroData() or
            // stopGyroUpdates() without blocking on mutex_.
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->latest_ = data;
        }
        updates->handler(data, nullptr);
    });
}

void CMMotionManager::setGyroAvailableForTesting(bool available) { gGyroAvailable = available; }

// Returns how many managers had a current run, not how many handlers ran: one whose queue is gone
// still counts.
int CMMotionManager::feedRotationRateForTesting(CMRotationRate rate) {
    std::vector<std::pair<std::shared_ptr<CMMotionManager>, std::shared_ptr<Updates>>> targets;
    {
        std::lock_guard<std::mutex> lock(gRunningMutex);
        auto& list = running();
        std::erase_if(list, [](const std::weak_ptr<CMMotionManager>& m) { return m.expired(); });
        for (auto& weak : list) {
            auto manager = weak.lock();
            if (!manager) continue;
            std::lock_guard<std::mutex> managerLock(manager->mutex_);
            if (manager->updates_) targets.emplace_back(manager, manager->updates_);
        }
    }
    // Runs with both locks released, since a handler run at once by its queue may start updates
    // again, which takes them.
    for (auto& [manager, updates] : targets) manager->deliver(updates, rate);
    return static_cast<int>(targets.size());
}
