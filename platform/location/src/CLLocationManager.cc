/*
 * Formats a location as text and keeps the monitoring flag, which start and stop only set,
 * notifying no delegate.
 */
#include "location/CLLocationManager.h"

#include <cstdio>

std::string CLLocation::description() const {
    char text[64];
    std::snprintf(text, sizeof text, "<%+.6f,%+.6f>", latitude_, longitude_);
    return text;
}

void CLLocationManager::startMonitoringSignificantLocationChanges() { monitoring_ = true; }

void CLLocationManager::stopMonitoringSignificantLocationChanges() { monitoring_ = false; }
