// The statistics manager of the signed-in user. Each function returns 0 or a negative
// code; CCD_ERROR_NOT_INIT when it is not running. Thread-safe.
#ifndef ZQE_STAT_MGR_HPP
#define ZQE_STAT_MGR_HPP

#include <cstdint>
#include <string>

// Starts the manager for the user; CCD_ERROR_ALREADY_INIT when started already.
int StatMgr_Start(uint64_t userId);
// Stops and deletes it ("StatMgr not available yet - ignore" when absent).
int StatMgr_Stop();
int StatMgr_NotifyConnectionChange();
int StatMgr_AddEventBegin(const std::string& appId, const std::string& eventId);
int StatMgr_AddEventEnd(const std::string& appId, const std::string& eventId);

#endif
