// The notification-service connection of the signed-in user, as the rest of the daemon
// core calls it: started at activation with the user's notification credentials,
// stopped at deactivation, suspended and resumed with the power mode, and asked to wake
// devices. Every function is thread-safe; callers may hold the cache lock (the
// connection's own mutex comes after it in the lock order).
#ifndef ZQE_ANS_CONNECTION_HPP
#define ZQE_ANS_CONNECTION_HPP

#include <cstdint>
#include <string>
#include <vector>

// Opens the connection for the user and device with the session's notification key and
// login blob. 0; CCD_ERROR_ALREADY when already started; else the open's code.
int ANSConn_Start(uint64_t userId, uint64_t deviceId, int64_t clusterId, const std::string& sessionKey,
                  const std::string& loginBlob);
// Closes the connection and forgets the watched devices. Returns 0.
int ANSConn_Stop();

// Hands the notification service the devices whose connection states it is to report,
// replacing the earlier list. True when the service accepted the list (or will be given
// it at its next login). The caller holds no daemon mutex.
bool ANSConn_UpdateListOfDevicesToWatch(const std::vector<uint64_t>& deviceIds);

// The background keep-alive interval in seconds; 0 is the foreground keep-alive.
void ANSConn_SetForegroundMode(int32_t backgroundIntervalSec);
// The power mode went to no-sync (suspend) or left it (resume).
void ANSConn_GoingToSleepCb();
void ANSConn_ResumeFromSleepCb();
// A network became connected: the client reconnects at once.
void ANSConn_ReportNetworkConnected();
// Runs the background-mode work of the client.
void ANSConn_PerformBackgroundTasks();
// True while the connection is logged in.
bool ANSConn_IsConnected();
// Asks the service to wake a device: 0 when sent; CCD_ERROR_NOT_CONNECTED when the
// connection is suspended or stopped; CCD_ERROR_SEND_FAILED when the send failed.
int ANSConn_WakeDevice(uint64_t deviceId);

#endif
