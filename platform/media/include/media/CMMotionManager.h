// The motion manager: the device's gyroscope as rotation-rate updates delivered to an
// operation queue.
//
// The desktop has no gyroscope, so a manager reports none unless the host (or a test)
// says otherwise with CMMotionManager::setGyroAvailableForTesting; then rates given to
// CMMotionManager::feedRotationRateForTesting reach every manager whose gyroscope
// updates are running, as one update each on the manager's queue. Without a gyroscope,
// startGyroUpdatesToQueue_withHandler starts nothing (as on a device without one), so
// callers that check isGyroAvailable first never start updates here.
//
// Thread safety: any thread. A handler runs on the queue it was given; stopGyroUpdates
// (also run by the destructor) keeps updates not yet delivered from reaching the
// handler, and waits for none.
#ifndef ZQE_PLATFORM_MEDIA_CMMOTIONMANAGER_H
#define ZQE_PLATFORM_MEDIA_CMMOTIONMANAGER_H

#include <functional>
#include <memory>
#include <mutex>

#include "dispatch/NSObject.h"
#include "dispatch/NSOperation.h"

// Rotation rate about the device's axes, radians per second.
struct CMRotationRate {
    double x = 0, y = 0, z = 0;
};

class CMGyroData : public NSObject {
public:
    explicit CMGyroData(CMRotationRate rate) : rotationRate_(rate) {}
    CMRotationRate rotationRate() const { return rotationRate_; }

private:
    CMRotationRate rotationRate_;
};
using CMGyroDataPtr = std::shared_ptr<CMGyroData>;

class CMMotionManager : public NSObject {
public:
    // The handler gets the update, and no error (the stand-in reports none).
    using CMGyroHandler = std::function<void(const CMGyroDataPtr& data, const void* error)>;

    CMMotionManager() = default;
    ~CMMotionManager() override;

    bool isGyroAvailable() const;
    bool isGyroActive() const;
    double gyroUpdateInterval() const;
    // Seconds between updates the caller wants (the scripted feed does not pace itself).
    void setGyroUpdateInterval(double seconds);
    // Starts delivering updates to `queue`; nothing without a gyroscope or a queue. A
    // second start replaces the handler and queue.
    void startGyroUpdatesToQueue_withHandler(const std::shared_ptr<NSOperationQueue>& queue, CMGyroHandler handler);
    void stopGyroUpdates();
    // The latest update delivered (null before the first).
    CMGyroDataPtr gyroData() const;

    // Host and test hooks. Default: no gyroscope.
    static void setGyroAvailableForTesting(bool available);
    // Queues one update with `rate` for every manager whose updates are running; returns
    // how many managers it was queued for.
    static int feedRotationRateForTesting(CMRotationRate rate);

private:
    struct Updates;
    void deliver(const std::shared_ptr<Updates>& updates, CMRotationRate rate);

    mutable std::mutex mutex_;
    double interval_ = 0.01;
    std::shared_ptr<Updates> updates_;  // while running
    CMGyroDataPtr latest_;
};
using CMMotionManagerPtr = std::shared_ptr<CMMotionManager>;

#endif
