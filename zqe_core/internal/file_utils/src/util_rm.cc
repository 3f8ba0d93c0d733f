#include "file_utils.h"

#include <set>
#include <vector>

#include "log.h"
#include "vpl_error.h"
#include "vpl_fs.h"

int Util_rmFileOpenHandleSafe(const std::string& path, const std::string& /*tempDeleteDir*/) {
    return VPLFile_Delete(path.c_str());
}

int Util_rmRecursive(const std::string& path, const std::string& tempDeleteDir) {
    VPLFS_stat_t st;
    int rc = VPLFS_Stat(path.c_str(), &st);
    if (rc == VPL_ERR_NOENT) {
        LOG_WARN("removing path %s that does not exist.%d. Count as success.", path.c_str(), rc);
        return VPL_OK;
    }
    if (rc != VPL_OK) {
        // Only a missing path is success: anything else may hide a tree still there.
        LOG_ERROR("VPLFS_Stat(%s) failed: %d", path.c_str(), rc);
        return rc;
    }
    if (st.type != VPLFS_TYPE_DIR) {
        rc = Util_rmFileOpenHandleSafe(path, tempDeleteDir);
        if (rc != VPL_OK) {
            LOG_ERROR("File unlink unsuccessful: %s, (%d)", path.c_str(), rc);
        }
        return rc;
    }

    // Depth-first with an explicit stack: a directory stays below its subdirectories and
    // is listed again once they are done. `kept` holds directories that must stay because
    // something in or below them could not be removed.
    int result = VPL_OK;
    std::vector<std::string> stack{path};
    std::set<std::string> kept;
    while (!stack.empty()) {
        const std::string dir = stack.back();
        VPLFS_dir__t listing;
        rc = VPLFS_Opendir(dir.c_str(), &listing);
        if (rc != VPL_OK) {
            LOG_ERROR("Error(%d) opening %s", rc, dir.c_str());
            // The tree stays, so the removal must not look like a success.
            result = rc;
            kept.insert(dir);
            stack.pop_back();
            continue;
        }
        bool pushedChild = false;
        VPLFS_dirent_t entry;
        while (VPLFS_Readdir(&listing, &entry) == VPL_OK) {
            const std::string name(entry.filename);
            if (name == "." || name == "..") {
                continue;
            }
            std::string entryPath;
            Util_AppendToPath(dir, name, entryPath);
            VPLFS_stat_t entrySt;
            rc = VPLFS_Stat(entryPath.c_str(), &entrySt);
            if (rc != VPL_OK) {
                LOG_ERROR("Error(%d) using stat on (%s,%s), type:%d", rc, dir.c_str(), name.c_str(), entry.type);
                continue;
            }
            // Only a real directory is descended into; a link to one is removed as a file.
            if (entrySt.type == VPLFS_TYPE_DIR) {
                if (kept.count(entryPath) != 0) {
                    kept.insert(dir);
                } else {
                    stack.push_back(entryPath);
                    pushedChild = true;
                }
                continue;
            }
            rc = Util_rmFileOpenHandleSafe(entryPath, tempDeleteDir);
            if (rc != VPL_OK) {
                LOG_ERROR("File unlink unsuccessful: %s, (%d)", entryPath.c_str(), rc);
                result = rc;
            }
        }
        VPLFS_Closedir(&listing);
        if (pushedChild) {
            continue;
        }
        if (kept.count(dir) != 0) {
            LOG_INFO("Skipping delete of dir(%s)", dir.c_str());
        } else {
            rc = VPLDir_Delete(dir.c_str());
            if (rc != VPL_OK) {
                LOG_ERROR("rmdir unsuccessful: %s, (%d)", dir.c_str(), rc);
                kept.insert(dir);
                result = rc;
            }
        }
        stack.pop_back();
    }
    return result;
}
