/*
 * Decides which downloaded pictures go when a folder tree is over its limits, and deletes them.
 * PhotrailDown_EnforceThresholds() matches each folder that received files to one of the two
 * download folders and runs that folder's limits. The run walks the tree into a flat list, sorts
 * it with comparePhotrailPhotos(), which rests on matchPhotoNamePattern(), and deletes from the
 * end until the file count and then the byte total fit. Age is judged by the name alone; file
 * times are not read.
 */
#include "photrail_download_limits.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

#include "file_utils.h"
#include "log.h"
#include "vpl_fs.h"

namespace {

// `dot` is the index of the dot before the extension. A second dot after it fails the name, and
// the extension is judged by its length only: 3 or 4 bytes.
bool extensionOk(const std::string& name, size_t dot) {
    if (name.find('.', dot + 1) != std::string::npos) return false;
    const size_t ext = name.size() - dot - 1;
    return ext == 3 || ext == 4;
}

// The folder is `path` itself or an ancestor of it.
bool covers(const std::string& dir, const std::string& path) {
    const std::string folder = Util_TrimTrailingSlashes(dir);
    if (folder.empty()) return false;
    if (path == folder) return true;
    // The slash test keeps a sibling out: for the folder "/pics", "/pics/a" is covered and
    // "/pics2" is not.
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

}  // namespace

bool matchPhotoNamePattern(const std::string& name, std::string* stem, int64_t* sequence) {
    std::string s;
    int64_t seq = -2;
    bool match = false;
    // 19 is the shortest match: 15 bytes of stem, the dot and a 3-byte extension. It also keeps
    // the fixed indexes up to 15 within the name.
    if (name.size() >= 19) {
        bool pattern = true;
        for (size_t i = 0; i < 15 && pattern; ++i) {
            pattern = i == 8 ? name[i] == '_' : std::isdigit(static_cast<unsigned char>(name[i])) != 0;
        }
        if (pattern && name[15] == '.') {
            s = name.substr(0, 15);
            seq = -1;
            match = extensionOk(name, 15);
        } else if (pattern && name[15] == '_') {
            s = name.substr(0, 15);
            const size_t dot = name.find('.', 16);
            // Allows at most 9 digits: the dot may stand at index 25 at the latest, which leaves
            // 16 to 24, so v stays at or below 999999999.
            if (dot != std::string::npos && dot - 15 <= 10) {
                bool digits = true;
                int64_t v = 0;
                for (size_t i = 16; i < dot && digits; ++i) {
                    digits = std::isdigit(static_cast<unsigned char>(name[i])) != 0;
                    v = v * 10 + (name[i] - '0');
                }
                if (digits) {
                    seq = v;
                    match = extensionOk(name, dot);
                }
            }
        }
    }
    if (!match) {
        s.clear();
        seq = -2;
    }
    if (stem != nullptr) *stem = s;
    if (sequence != nullptr) *sequence = seq;
    return match;
}

// Sequences compare as numbers, so for one stem _10 comes before _9, and a name without a sequence
// (-1) comes last. Camera names that differ only in their extension are equal: neither comes
// before the other.
bool comparePhotrailPhotos(const PhotrailPhoto& a, const PhotrailPhoto& b) {
    std::string stemA, stemB;
    int64_t seqA = 0, seqB = 0;
    const bool ma = matchPhotoNamePattern(a.name, &stemA, &seqA);
    const bool mb = matchPhotoNamePattern(b.name, &stemB, &seqB);
    if (ma && mb) {
        if (stemA != stemB) return a.name > b.name;
        return seqA > seqB;
    }
    if (!ma && !mb) return a.name > b.name;
    // Just one of the two matches here; it comes first, so other names are deleted before camera
    // pictures.
    return ma;
}

int PhotrailDown_RemoveOldPhotosOverLimits(const std::string& dir, uint64_t maxFiles, uint64_t maxSize,
                                           uint32_t preservePercentage, uint64_t preserveBytes) {
    if (maxFiles == 0 && maxSize == 0 && preservePercentage == 0 && preserveBytes == 0) return 0;
    VPLFS_stat_t st;
    int rv = VPLFS_Stat(dir.c_str(), &st);
    if (rv != 0) {
        LOG_WARN("Photrail directory %s, %d does not exist. Count as success.", dir.c_str(), rv);
        return 0;
    }
    if (st.type == VPLFS_TYPE_FILE) {
        LOG_WARN("Photrail directory %s, %d is a file. Count as success.", dir.c_str(), rv);
        return 0;
    }
    int result = 0;
    std::vector<PhotrailPhoto> photos;
    uint64_t total = 0;
    std::vector<std::string> stack{dir};
    while (!stack.empty()) {
        const std::string folder = stack.back();
        stack.pop_back();
        VPLFS_dir__t d;
        rv = VPLFS_Opendir(folder.c_str(), &d);
        if (rv != 0) {
            LOG_ERROR("Error(%d) opening %s", rv, folder.c_str());
            result = rv;
            continue;
        }
        VPLFS_dirent_t e;
        while (VPLFS_Readdir(&d, &e) == 0) {
            const std::string name = e.filename;
            // Following these two would lead the walk round in circles and out of the tree.
            if (name == "." || name == "..") continue;
            std::string path;
            Util_AppendToPath(folder, name, path);
            VPLFS_stat_t es;
            rv = VPLFS_Stat(path.c_str(), &es);
            if (rv != 0) {
                LOG_ERROR("Error(%d) using stat on (%s,%s), type:%d", rv, folder.c_str(), name.c_str(), e.type);
                result = rv;
                continue;
            }
            if (es.type == VPLFS_TYPE_DIR) {
                stack.push_back(path);
            } else if (es.type == VPLFS_TYPE_FILE) {
                photos.push_back({name, folder, es.size});
                total += es.size;
            } else {
                LOG_WARN("Strange file type %s: %d", path.c_str(), es.type);
            }
        }
        VPLFS_Closedir(&d);
    }
    std::sort(photos.begin(), photos.end(), comparePhotrailPhotos);
    auto removeLast = [&]() {
        const PhotrailPhoto p = photos.back();
        std::string path;
        Util_AppendToPath(p.folder, p.name, path);
        // A file that cannot be deleted still leaves the list and the total, which lets both loops
        // below end; the tree may then stay over its limit until a later run.
        const int d = VPLFile_Delete(path.c_str());
        if (d != 0) LOG_ERROR("Delete of %s failed:%d. Continuing.", path.c_str(), d);
        total -= p.size;
        photos.pop_back();
    };
    while (maxFiles != 0 && photos.size() > maxFiles) {
        const PhotrailPhoto& p = photos.back();
        LOG_INFO("Deleting %s/%s: over file threshold:%d > %llu", p.folder.c_str(), p.name.c_str(),
                 static_cast<int>(photos.size()), (unsigned long long)maxFiles);
        removeLast();
    }
    // Starts from what the count limit left. With sizes 40, 30, 50 in kept order and maxSize 80,
    // the total of 120 falls to 70 after one deletion and the loop stops.
    while (maxSize != 0 && total > maxSize && !photos.empty()) {
        const PhotrailPhoto& p = photos.back();
        LOG_INFO("Deleting %s/%s, sizeBytes:%llu: over bytes threshold:%llu > %llu", p.folder.c_str(), p.name.c_str(),
                 (unsigned long long)p.size, (unsigned long long)(total - p.size), (unsigned long long)maxSize);
        removeLast();
    }
    return result;
}

void PhotrailDown_EnforceThresholds(std::map<std::string, int>& copiedInto,
                                    const ccd::CameraRollDownloadDirSpecInternal* fullRes,
                                    const ccd::CameraRollDownloadDirSpecInternal* lowRes) {
    auto runOver = [](const ccd::CameraRollDownloadDirSpecInternal& spec, const char* kind) {
        const int rv = PhotrailDown_RemoveOldPhotosOverLimits(spec.dir(), spec.max_files(), spec.max_size(),
                                                              spec.preserve_free_disk_percentage(),
                                                              spec.preserve_free_disk_size_bytes());
        if (rv != 0) LOG_ERROR("Issues enforcing %s thresholds: %s, %d", kind, spec.dir().c_str(), rv);
    };
    // Each entry starts its own run, so two subfolders of one download folder walk its tree twice.
    // A path under both folders counts for fullRes only.
    for (const auto& [path, count] : copiedInto) {
        // A file placed directly in a download folder counts as well as one below it.
        if (fullRes != nullptr && covers(fullRes->dir(), path)) {
            runOver(*fullRes, "fullRes");
        } else if (lowRes != nullptr && covers(lowRes->dir(), path)) {
            runOver(*lowRes, "lowRes");
        } else {
            LOG_ERROR("Photrail Dir %s unrecognized as fullRes:%s,%s or lowRes:%s,%s", path.c_str(),
                      fullRes ? "T" : "F", fullRes ? fullRes->dir().c_str() : "", lowRes ? "T" : "F",
                      lowRes ? lowRes->dir().c_str() : "");
        }
    }
    // Emptied even after errors, so a failed run is not repeated for these entries.
    copiedInto.clear();
}
