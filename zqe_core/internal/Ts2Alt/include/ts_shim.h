// The tunnel front: the one interface through which the daemon opens byte-stream tunnels
// to services on the user's other devices. Each open picks a stack, the segment-and-window
// stack (ts_client.h) or the wrapper stack (ts_wrapper.h), from the peer device's
// protocol version and the enableTs bits, and hands out a handle of the front's own,
// mapped to (stack, the stack's handle), so the two stacks' handles never collide.
//
// enableTs bits read here: 2 disables the segment-and-window stack (not initialised, not
// chosen unless 8 is also set); 8 forces it for every tunnel and skips the wrapper
// stack's route updates.
//
// Thread safety: any number of threads may call the front at once; a handle has one
// owner for close. TS_Init and TS_Shutdown are called from one thread.
#ifndef ZQE_TS_SHIM_H
#define ZQE_TS_SHIM_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "ts_client.h"
#include "ts_wrapper.h"

// Stores the enableTs bits for the next TS_Init.
void ts_shim_set_enableTs(int32_t bits);

// Starts the front: the segment-and-window stack (unless disabled) for this daemon's
// user, device and instance, then the wrapper stack with the route-info callback, the
// idle time-outs (microseconds) and vistelMode. `localInfo` is kept, not owned, until
// TS_Shutdown. 0, TS_ERR_INVALID ("failed to initialize mutex", or no local info), or a
// stack's code.
int TS_Init(uint64_t userId, uint64_t deviceId, uint32_t instanceId, TsRouteInfoCallback routeCb,
            VPLTime_t dinIdleTimeout, VPLTime_t p2pIdleTimeout, VPLTime_t prxIdleTimeout, int32_t vistelMode,
            Ts2::LocalInfo* localInfo, std::string& error);
// Shuts both stacks down and forgets every handle.
void TS_Shutdown();
// 0 with *handle; TS_ERR_NOT_INIT ("TsShim is not initialized"), or the chosen stack's
// code and text (nothing is recorded then).
int TS_Open(const TsOpenParms_t& parms, TSIOHandle_t* handle, std::string& error);
// TS_ERR_INVALID ("cannot find io handle") for a handle without a record; otherwise the
// stack's result. The record goes whatever the stack said.
int TS_Close(TSIOHandle_t handle, std::string& error);
int TS_Read(TSIOHandle_t handle, char* buffer, size_t* length, std::string& error);
int TS_Write(TSIOHandle_t handle, const char* buffer, size_t length, std::string& error);

// Route changes of the wrapper stack (skipped when the segment-and-window stack is forced).
void TS_RefreshServerInfo(uint64_t userId, bool force);
void TS_UpdateServerInfo(uint64_t userId, uint64_t deviceId, bool force);
void TS_RemoveServerInfo(uint64_t deviceId);

// For tests: whether the handle's tunnel belongs to the segment-and-window stack
// (1), the wrapper stack (0), or no tunnel (-1).
int TS_HandleStack(TSIOHandle_t handle);

#endif
