// The Photrail (photo-stream) watcher of the signed-in user: it turns pictures that
// appear in up to six camera-roll upload folders into sync-up jobs for the user's
// dataset "Photrail". A folder is scanned when it is added and whenever a full sync of
// it is asked for; a scan considers files modified since the upload was switched on and
// since the folder's last completed scan began. Files younger than the wait time are
// held back that long first, and again for as long as their size or modification time
// still changes; a file handed over is not handed over again by a later scan that finds
// it unchanged (same inode, size and modification time). Two empty marker files in the watcher's folder keep its
// state across restarts: "pic_enable.touch" (upload on, since its time) and
// "pic_src_<index>.touch" (a folder handled up to its time).
//
// Each function returns 0 or a negative code: CCD_ERROR_NOT_INIT when the watcher is not
// running, CCD_ERROR_ALREADY_INIT when it runs already or the index is in use,
// CCD_ERROR_PARAMETER for a bad index or an unsupported file. Thread-safe; the scans run
// on the watcher's own joinable thread.
#ifndef ZQE_PHOTRAIL_HPP
#define ZQE_PHOTRAIL_HPP

#include <cstdint>
#include <string>

// Highest upload-folder index.
#define PHOTRAIL_MAX_MONITOR_INDEX 5

// Starts the watcher of the user over its internal folder `folder` (made when missing);
// files younger than `waitTime` microseconds wait that long before they are queued.
int Photrail_Init(uint64_t userId, const std::string& folder, uint64_t waitTime, int reserved);
// Stops and joins the watcher's thread.
int Photrail_Destroy();
// Watches `folder` as the upload folder of `index` (0..5) and scans it;
// `forgetSourceTime` drops the folder's marker, so the scan starts from the time the
// upload was switched on.
int Photrail_AddMonitorDir(const std::string& folder, int index, bool forgetSourceTime);
// Stops watching the folder of `index`; 0 also for an index not in use.
int Photrail_RemoveMonitorDir(int index);
// Switches the upload on (the enable marker is touched: only files modified from now on
// count) or off.
int Photrail_Enable(bool enable);
// Stores in *enabled whether camera-roll upload is on.
int Photrail_GetEnable(bool* enabled);
// Asks for a scan of the folder of `index`.
int Photrail_PerformFullSyncDir(uint64_t userId, int index);
// Queues one picture for upload from a private copy; needs no running watcher.
int Photrail_SendToCameraRoll(uint64_t userId, const std::string& file);
// Deletes the enable marker under `folder`; needs no running watcher.
int Photrail_UnInitClearEnable(const std::string& folder);

#endif
