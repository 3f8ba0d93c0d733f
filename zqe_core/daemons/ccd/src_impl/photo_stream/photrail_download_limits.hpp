// Keeps the photo-stream download folders within their limits by deleting their oldest
// pictures. Names of the camera pattern "YYYYMMDD_HHMMSS[_n].ext" are kept newest first
// (a higher sequence before a lower one), other names after them in descending byte
// order; deletion takes files from the end of that order.
//
// Thread safety: the functions keep no state; the sync-down dispatcher is their only
// caller.
#ifndef ZQE_PHOTRAIL_DOWNLOAD_LIMITS_HPP
#define ZQE_PHOTRAIL_DOWNLOAD_LIMITS_HPP

#include <cstdint>
#include <map>
#include <string>

#include "ccd_types.pb.h"

struct PhotrailPhoto {
    std::string name;    // the directory entry's name
    std::string folder;  // the folder it lies in
    uint64_t size = 0;
};

// Whether `name` has the camera naming pattern; its first 15 bytes go to *stem and its
// sequence number (-1 when it has none) to *sequence. *stem is empty and *sequence -2
// when it does not match.
bool matchPhotoNamePattern(const std::string& name, std::string* stem, int64_t* sequence);

// True when `a` is kept before `b` (a strict ordering).
bool comparePhotrailPhotos(const PhotrailPhoto& a, const PhotrailPhoto& b);

// Deletes the last files (in the kept order) of the whole tree under `dir` while it holds
// more than maxFiles files or more than maxSize bytes (0: no limit). With all four limits
// 0 nothing is read. A missing folder, or a path that names a file, counts as success.
// Returns 0 or the last error met while walking (the walk goes on; failed deletions are
// logged and count as removed).
int PhotrailDown_RemoveOldPhotosOverLimits(const std::string& dir, uint64_t maxFiles, uint64_t maxSize,
                                           uint32_t preservePercentage, uint64_t preserveBytes);

// Runs the limits of the full-resolution or low-resolution folder (the two records, each
// given only when known) once for each entry of `copiedInto` (folder of a copied file ->
// count) that is that folder or lies below it; empties the table.
void PhotrailDown_EnforceThresholds(std::map<std::string, int>& copiedInto,
                                    const ccd::CameraRollDownloadDirSpecInternal* fullRes,
                                    const ccd::CameraRollDownloadDirSpecInternal* lowRes);

#endif
