// The software-update module: asks the cloud's update service which versions of the
// family's titles (apps, each named by an app GUID) are current, tells the app whether
// its version and the daemon's need an update, downloads the current package of a title
// in the background (256 KiB chunks, each one GET, written at its offset into
// <daemon root>/update/<title id %llx>_<version %08x>), reports progress as
// sw_update_progress events (at most one every 2 s while running, plus the final one)
// and writes the package, cut to its size, to a file the app names.
//
// Packages are fetched only from https content addresses. A chunk is tried three
// times; a try fails on a transport error, a status other than 2xx, or a body longer
// than the chunk.
//
// Results: 0 or SWU_ERR_* (ccd_error.h); the update service's, the platform's and the
// HTTP client's codes pass through.
//
// Thread safety: every operation may be called from any thread; they are serialised by
// the module mutex (re-entrant). Each download runs on a thread of its own, which
// SWUpdate_Quit joins. REQUIRES: the caller holds no cache lock (a refresh reads the
// signed-in user through the system-state query).
#ifndef ZQE_SW_UPDATE_HPP
#define ZQE_SW_UPDATE_HPP

#include <cstdint>
#include <string>

#include "ccdi_rpc.pb.h"
#include "vpl_time.h"

// Sets the folder paths, reads the start time and makes the update folder. 0, or
// SWU_ERR_GENERAL when the folder cannot be made. After SWUpdate_Quit it starts the
// module afresh (download records of the earlier run are forgotten).
int SWUpdate_Init();
// Refuses further data of running downloads, joins every download thread and ends the module
// (later calls give SWU_ERR_NOT_INIT until SWUpdate_Init). 0.
int SWUpdate_Quit();

// Records the daemon's own GUID and version, which SWUpdateCheck needs.
int SWUpdateSetCcdVersion(const std::string& ccdGuid, const std::string& ccdVersion);

// The update mask (SWUpdateMaskBits_t bits) of app `appGuid` at `appVersion` and of the
// daemon, and the title's latest versions, size and change log. Asks the update service
// first when `forceRefresh` or after an hour (`group`: the configuration's userGroup,
// empty for none). SWU_ERR_NO_CCD_VERSION before SWUpdateSetCcdVersion (nothing sent);
// SWU_ERR_NOT_FOUND for an unknown GUID; the refresh's error. Out values are set only
// on success.
int SWUpdateCheck(const std::string& appGuid, const std::string& appVersion, bool forceRefresh, uint64_t& mask,
                  uint64_t& appSize, std::string& latestAppVersion, std::string& changeLog,
                  std::string& latestCcdVersion, bool& autoUpdateDisabled, bool& isQa, const std::string& group);

// Starts (or joins, for a running or finished one) the download of `appVersion`, which
// must be the title's latest, and gives its handle. A failed download of the same GUID and
// version is started again under its handle.
int SWUpdateBeginDownload(const std::string& appGuid, const std::string& appVersion, uint64_t& handle);

// The download's transfer size, bytes of completed chunks and state. SWU_ERR_NOT_FOUND
// for an unknown handle.
int SWUpdateGetDownloadProgress(uint64_t handle, uint64_t& totalTransferSize, uint64_t& bytesTransferred,
                                ccd::SWUpdateDownloadState_t& state);

// Writes the finished package to `fileLocation` (mode 0600), cut to its content size,
// removes the package file and forgets the handle. SWU_ERR_IN_PROGRESS while running,
// SWU_ERR_FAILED for a failed download, SWU_ERR_NOT_DONE otherwise (all keep the record);
// a failed export keeps the record too, except SWU_ERR_BAD_PACKAGE.
int SWUpdateEndDownload(uint64_t handle, const std::string& fileLocation);

// Compares two version texts, each one to five decimal numbers joined by dots ("1.2.10"),
// number by number from the first; the first unequal number decides. A number may have
// any count of digits, and leading zeros do not count ("1.02" equals "1.2"). On success
// sets `aLower` when `a` is the lower version, `aHigher` when it is the higher, clears
// both when they are equal, and returns 0. SWU_ERR_GENERAL, with an error line and the
// flags untouched, when the texts cannot be compared: they hold different counts of
// numbers, or none, or more than five. A text with anything but digits and single dots
// between numbers (a sign, a blank, an empty number, text after the last number) holds
// no numbers. Any thread; keeps no state.
int relCompare(const std::string& a, const std::string& b, bool& aLower, bool& aHigher);

// Replaces the wall clock (microseconds since 1970) that the module reads for its
// refresh times, handles and progress-event spacing; null restores the real one. For
// tests; set it while no download runs.
void SWUpdate_SetClockForTest(VPLTime_t (*now)());

#endif
