// The location manager: the authorisation status (always "authorized" here), starting
// and stopping the monitoring of significant location changes, and the delegate that
// would hear of updates. The desktop has no position, so no update, failure or pause is
// ever delivered; the delegate operations exist for the app's side of the protocol.
//
// Thread safety: main thread only, like the platform's manager.
#ifndef ZQE_PLATFORM_LOCATION_CLLOCATIONMANAGER_H
#define ZQE_PLATFORM_LOCATION_CLLOCATIONMANAGER_H

#include <memory>
#include <string>
#include <vector>

#include "dispatch/NSObject.h"

enum CLAuthorizationStatus : int {
    kCLAuthorizationStatusNotDetermined = 0,
    kCLAuthorizationStatusRestricted = 1,
    kCLAuthorizationStatusDenied = 2,
    kCLAuthorizationStatusAuthorized = 3,
};

// A position report (what a delegate is given; never made by the manager here).
class CLLocation : public NSObject {
public:
    CLLocation(double latitude, double longitude) : latitude_(latitude), longitude_(longitude) {}
    double latitude() const { return latitude_; }
    double longitude() const { return longitude_; }
    // "<+lat,+long>" with six decimals, as the platform describes a location.
    std::string description() const;

private:
    double latitude_, longitude_;
};
using CLLocationPtr = std::shared_ptr<CLLocation>;

class CLLocationManager;

// Every operation optional.
class CLLocationManagerDelegate {
public:
    virtual ~CLLocationManagerDelegate() = default;
    virtual void locationManager_didUpdateToLocation_fromLocation(CLLocationManager* manager,
                                                                  const CLLocationPtr& newLocation,
                                                                  const CLLocationPtr& oldLocation) {
        (void)manager;
        (void)newLocation;
        (void)oldLocation;
    }
    virtual void locationManager_didUpdateLocations(CLLocationManager* manager,
                                                    const std::vector<CLLocationPtr>& locations) {
        (void)manager;
        (void)locations;
    }
    virtual void locationManager_didFailWithError(CLLocationManager* manager, const std::string& error) {
        (void)manager;
        (void)error;
    }
    virtual void locationManager_didChangeAuthorizationStatus(CLLocationManager* manager, int status) {
        (void)manager;
        (void)status;
    }
    virtual void locationManagerDidPauseLocationUpdates(CLLocationManager* manager) { (void)manager; }
    virtual void locationManagerDidResumeLocationUpdates(CLLocationManager* manager) { (void)manager; }
};

class CLLocationManager : public NSObject {
public:
    CLLocationManager() = default;

    static CLAuthorizationStatus authorizationStatus() { return kCLAuthorizationStatusAuthorized; }
    static bool locationServicesEnabled() { return true; }
    static bool significantLocationChangeMonitoringAvailable() { return true; }

    std::shared_ptr<CLLocationManagerDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<CLLocationManagerDelegate> delegate) { delegate_ = std::move(delegate); }

    void startMonitoringSignificantLocationChanges();
    void stopMonitoringSignificantLocationChanges();
    bool isMonitoringSignificantLocationChanges() const { return monitoring_; }

private:
    std::weak_ptr<CLLocationManagerDelegate> delegate_;
    bool monitoring_ = false;
};
using CLLocationManagerPtr = std::shared_ptr<CLLocationManager>;

#endif
