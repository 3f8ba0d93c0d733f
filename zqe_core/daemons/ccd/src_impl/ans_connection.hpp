// The notification-service connection of the signed-in user, as far as the rest of the
// daemon core calls it. The connection itself joins this module with the sign-in work;
// until then the function below is served by the recording doubles of testing/.
#ifndef ZQE_ANS_CONNECTION_HPP
#define ZQE_ANS_CONNECTION_HPP

#include <cstdint>
#include <vector>

// Hands the notification service the devices whose connection states it is to report,
// replacing the earlier list. True when the service accepted the list (or will be given
// it at its next login). Thread-safe; the caller holds no daemon mutex.
bool ANSConn_UpdateListOfDevicesToWatch(const std::vector<uint64_t>& deviceIds);

#endif
