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
// login blob; the client connects to "ans-c<cluster>.<infraDomain>" on the configuration's ansPort and logs in on its
// own threads. While the system sleeps nothing is opened until the resume. 0;
// CCD_ERROR_ALREADY when already started (the first client is kept); CCD_ERROR_INTERNAL
// when the client could not be made or refused the kept device list (it is closed
// again).
int ANSConn_Start(uint64_t userId, uint64_t deviceId, int64_t clusterId, const std::string& sessionKey,
                  const std::string& loginBlob);
// Closes the connection and forgets the watched devices. Returns 0.
int ANSConn_Stop();

// Hands the notification service the devices whose connection states it is to report,
// replacing the earlier list. True when the client accepted the list, or when it is kept
// for the next open (suspended, or no client); false when the connection is stopped (the
// request is dropped) or the client refused the list. The caller holds no daemon mutex.
bool ANSConn_UpdateListOfDevicesToWatch(const std::vector<uint64_t>& deviceIds);

// The background keep-alive interval in seconds; 0 is the foreground keep-alive.
void ANSConn_SetForegroundMode(int32_t backgroundIntervalSec);
// The power mode went to no-sync (suspend) or left it (resume).
void ANSConn_GoingToSleepCb();
void ANSConn_ResumeFromSleepCb();
// A new run of the daemon begins with no power mode chosen, so not asleep: a run before
// it in this process that ended in no-sync mode must not keep this run's connection
// from opening. Starts nothing.
void ANSConn_ForgetSuspension();
// A network became connected: the client reconnects at once.
void ANSConn_ReportNetworkConnected();
// Runs the background-mode work of the client.
void ANSConn_PerformBackgroundTasks();
// True while the connection is logged in.
bool ANSConn_IsConnected();
// The number of the current login (each completed login takes the next), 0 while not
// logged in.
uint64_t ANSConn_GetLocalConnId();
// Asks the service to wake a device: 0 when sent; CCD_ERROR_NOT_CONNECTED when the
// connection is suspended or stopped; CCD_ERROR_SEND_FAILED when the send failed.
int ANSConn_WakeDevice(uint64_t deviceId);

#endif
