// The Photrail (photo-stream) watcher of the signed-in user, as the daemon core drives it.
// Each function returns 0 or a negative code: CCD_ERROR_NOT_INIT when the watcher is not
// running, CCD_ERROR_ALREADY_INIT when it runs already, CCD_ERROR_PARAMETER for a bad
// index or an unsupported file. Thread-safe.
#ifndef ZQE_PHOTRAIL_HPP
#define ZQE_PHOTRAIL_HPP

#include <cstdint>
#include <string>

// Highest upload-folder index.
#define PHOTRAIL_MAX_MONITOR_INDEX 5

// Starts the watcher of the user over `folder`, waiting up to `waitTime` microseconds
// for its start.
int Photrail_Init(uint64_t userId, const std::string& folder, uint64_t waitTime, int reserved);
int Photrail_Destroy();
// Watches `folder` as the upload folder of `index` (0..5); `forgetSourceTime` drops the
// time of the previous source.
int Photrail_AddMonitorDir(const std::string& folder, int index, bool forgetSourceTime);
int Photrail_RemoveMonitorDir(int index);
int Photrail_Enable(bool enable);
// Stores in *enabled whether camera-roll upload is on.
int Photrail_GetEnable(bool* enabled);
int Photrail_PerformFullSyncDir(uint64_t userId, int index);
int Photrail_SendToCameraRoll(uint64_t userId, const std::string& file);
// Deletes the enable marker under `folder`.
int Photrail_UnInitClearEnable(const std::string& folder);

#endif
