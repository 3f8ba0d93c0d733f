// The power mode (foreground, background, no-sync) and its inputs: the foreground app,
// the background interval, the network the device is on and the user's data settings.
// Every change that matters ends in Cache_UpdatePowerMode, which tells the notification
// connection, catches up on sync when the app returns to foreground and queues a
// power_mode_change event.
//
// Thread safety: each function takes the cache lock itself as noted; the notification
// connection and the sync modules are called after the hold is released (except under
// an activation's own write hold).
#ifndef ZQE_CACHE_POWER_HPP
#define ZQE_CACHE_POWER_HPP

#include <cstdint>
#include <string>

#include "ccd_types.pb.h"
#include "ccdi_rpc.pb.h"

// Records (foreground) or clears (background, only by the foreground app) the foreground
// app and updates the power mode. 0 or a negative code. REQUIRES: no hold.
int Cache_SetForegroundMode(bool foreground, const std::string& appId, ccd::CcdApp_t appType);
// Copies of the foreground app; the lock's code (outputs empty) when it cannot be taken.
int Cache_GetForegroundApp(std::string* appId, ccd::CcdApp_t* appType);
// Recomputes and applies the power mode for the activation (0: nobody). 0 or the lock's
// code. REQUIRES: no hold, or the write hold (the activation).
int Cache_UpdatePowerMode(uint32_t activationId);
// The current mode; 0 (never set) reads POWER_NO_SYNC. REQUIRES: the lock.
ccd::PowerMode_t cache_getPowerMode();

// Switches of the network settings; each takes the lock itself and returns its code.
int Cache_SetOnlyMobileNetworkAvailable(bool value);
int Cache_GetOnlyMobileNetworkAvailable(bool* value);
int Cache_SetStreamPowerMode(bool value);
int Cache_GetStreamPowerMode(bool* value);
int Cache_SetDeprecatedNetworkEnable(bool enable);
int Cache_GetDeprecatedNetworkEnable(bool* enable);
// Stores a changed interval in main.bin and makes it the current one. 0 or the lock's
// code.
int Cache_SetBackgroundModeInterval(int32_t seconds);
// A copy of the main state's logged_out_users. REQUIRES: the lock.
void Cache_GetLoggedOutUsers(google::protobuf::RepeatedPtrField<ccd::LoggedOutUser>* out);
// Passes the app's background-task request to the notification connection. Returns 0.
int Cache_PerformBackgroundTasks();

#endif
