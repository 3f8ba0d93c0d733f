// The transport's local information of the signed-in user: made at activation for the
// user, this device and the session's instance id, deleted at deactivation.
#ifndef ZQE_LOCAL_INFO_CCD_HPP
#define ZQE_LOCAL_INFO_CCD_HPP

#include <cstdint>
#include <memory>

#include "ts2_local_info.h"

// A new local-information object, or null when it cannot be made. Thread-safe.
std::unique_ptr<Ts2::LocalInfo> LocalInfoCcd_Create(uint64_t userId, uint64_t deviceId, uint32_t instanceId);

#endif
