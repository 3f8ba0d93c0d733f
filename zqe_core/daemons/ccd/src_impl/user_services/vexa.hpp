// The wake-up feature's hooks. This platform has no wake-up hardware: the status is
// "no hardware", the feature is never enabled nor in use, enabling is accepted and
// does nothing. Thread-safe.
#ifndef ZQE_VEXA_HPP
#define ZQE_VEXA_HPP

#include <cstdint>

#include "ccdi_rpc.pb.h"

void Vexa_GetOverallStatus(ccd::VexaOverallStatus* status);
// Stores in *enabled / *inUse whether the user enabled the feature for the device / it
// is in use. Returns 0.
int NetMan_IsUserEnabledVEXA(uint64_t deviceId, bool* enabled);
int NetMan_IsVEXAAlreadyInUse(bool* inUse);
// Enables or disables the feature for the device. Returns 0.
int Vexa_SetEnabled(uint64_t deviceId, bool enable);
// The notification connection logged in / the user signed out.
void Vexa_OnLoginCompleted();
void Vexa_OnLogout();

#endif
