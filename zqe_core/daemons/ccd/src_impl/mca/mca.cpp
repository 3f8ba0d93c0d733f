// The catalog access of the signed-in user: one catalog state for the process, every
// operation under one re-entrant mutex.
#include "mca.hpp"

#include <cinttypes>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "HttpSvc_Ccd_Dispatcher.hpp"
#include "McaDb.hpp"
#include "MediaMetadataCache.hpp"
#include "cache_lock.hpp"
#include "ccd_error.h"
#include "ccd_storage.hpp"
#include "ccdi.hpp"
#include "log.h"
#include "vpl_error.h"
#include "vpl_fs.h"
#include "vpl_th.h"
#include "vplex_assert.h"

namespace {

// Guards the state below. It must be re-entrant because MCAInit calls MCAUpdateMetadataDB while
// holding it. A thread that needs this mutex and the cache lock takes this one first;
// checkDeadlock watches over that order.
VPLMutex__t mcaMutex = VPLMUTEX_INIT;
// True from a successful open in MCAInit until MCALogout. Updates and queries are refused while it
// is false.
bool mcaInitialized = false;
uint64_t mcaUserId = 0;
// The root under which the catalog files are looked up; the database lies in mcaDbDirectory
// instead.
std::string mcaDownloadPath;
std::string mcaDbDirectory;
McaControlDB mcaControlDB;

using media_metadata::CatalogType_t;
using QueryResults = google::protobuf::RepeatedPtrField<media_metadata::MCAMetadataQueryObject>;

// Drives both the folder scan and the first population, so a type left out here would be neither
// discovered nor filled in by MCAInit.
constexpr CatalogType_t kCatalogTypes[] = {media_metadata::MM_CATALOG_MUSIC, media_metadata::MM_CATALOG_PHOTO,
                                           media_metadata::MM_CATALOG_VIDEO};

// The local HTTP service's look-up takes the filter as a plain number.
int catalogQueryForHttp(uint64_t deviceId, int filterType, const std::string& search, const std::string& sort,
                        QueryResults& out) {
    // The number is checked before the cast, so the enum parameter never receives a value the enum
    // does not define.
    if (!media_metadata::DBFilterType_t_IsValid(filterType)) return CCD_ERROR_MCA_BAD_FILTER;
    return MCAQueryMetadataObjects(deviceId, static_cast<media_metadata::DBFilterType_t>(filterType), search, sort,
                                   out);
}

// The media servers that have a catalog directory under any catalog type.
std::set<uint64_t> getMediaServerDeviceIdFromMetadataFolders() {
    // A set, because one server can have a directory under several types. The result also decides
    // what stays: deleteRemovedCatalogs drops the rows of a stored server whose id is not in it.
    std::set<uint64_t> ids;
    for (CatalogType_t type : kCatalogTypes) {
        std::string dir;
        if (formMetadataFormatDir(mcaDownloadPath, type, MM_FORMAT_INDEX, dir) != 0) continue;
        VPLFS_dir__t listing{};
        int rc = VPLFS_Opendir(dir.c_str(), &listing);
        // A missing directory is an ordinary case, so it is passed over without an error in the
        // log.
        if (rc == VPL_ERR_NOENT) continue;
        if (rc != 0) {
            LOG_ERROR("VPLFS_Opendir(%s) err=%d", dir.c_str(), rc);
            continue;
        }
        VPLFS_dirent_t entry{};
        while (VPLFS_Readdir(&listing, &entry) == 0) {
            const std::string name = entry.filename;
            if (entry.type != VPLFS_TYPE_DIR || name == "." || name == "..") continue;
            uint64_t deviceId = 0;
            // A directory whose name does not parse as a catalog name is ignored.
            if (parseMetadataCatalogDirname(name, deviceId) != 0) continue;
            // insert reports true only for a new id, so a server with music, photo and video
            // directories is logged once.
            if (ids.insert(deviceId).second)
                LOG_INFO("Found new mediaServer %" PRIu64 " at %s,%s", deviceId, dir.c_str(), name.c_str());
        }
        rc = VPLFS_Closedir(&listing);
        if (rc != 0) LOG_ERROR("VPLFS_Closedir(%s):%d", dir.c_str(), rc);
    }
    return ids;
}

// Replaces one collection's rows by those of its file, all or nothing: when the file
// cannot be read or a write fails the transaction is rolled back, so the collection keeps
// its old timestamp and the next update reads it again. Returns the last write failure
// (a file that cannot be read is logged only).
int updateOneCollection(uint64_t deviceId, CatalogType_t catalogType, const std::string& collectionId,
                        uint64_t timestamp, const uint64_t* oldTimestamp) {
    // REQUIRES: a transaction begun by the caller. It is ended here, by the commit or by the
    // rollback, so the caller must not end it again.
    int lastError = 0;
    bool complete = true;
    // A null oldTimestamp means the collection is new. Otherwise its old rows go first, so that
    // objects no longer in the file do not survive beside the new ones.
    if (oldTimestamp != nullptr) {
        LOG_INFO("Collection Id %s@%" PRIx64 ",type:%d, to update:%" PRIx64 "->%" PRIx64, collectionId.c_str(),
                 deviceId, catalogType, *oldTimestamp, timestamp);
        const int rc = mcaControlDB.deleteCollection(deviceId, catalogType, collectionId);
        if (rc != 0) {
            LOG_ERROR("deleteCollection:%s@%" PRIx64 ", %d", collectionId.c_str(), deviceId, rc);
            lastError = rc;
        }
    } else {
        LOG_INFO("Collection Id %s@%" PRIx64 " added:%" PRIx64, collectionId.c_str(), deviceId, timestamp);
    }
    // The new timestamp is written before the objects, which is harmless only because both share
    // the transaction: a rollback takes the timestamp back too.
    int rc = mcaControlDB.updateCollection(deviceId, catalogType, collectionId, timestamp);
    if (rc != 0) {
        LOG_ERROR("updateCollection %s,%" PRIx64 ",type:%d:%d", collectionId.c_str(), deviceId, catalogType, rc);
        lastError = rc;
    }
    media_metadata::MediaMetadataCache cache;
    rc = getCollection(cache, mcaDownloadPath, collectionId, timestamp, catalogType, deviceId, true);
    if (rc != 0) {
        LOG_ERROR("Error getCollection:%d,%s,type:%d from %s:%" PRIx64, rc, collectionId.c_str(), catalogType,
                  mcaDownloadPath.c_str(), deviceId);
        complete = false;
    } else {
        // A failed write does not end the loop, so each failing object gets its log line; a single
        // failure is enough to prevent the commit.
        for (const auto& [objectId, cdo] : cache.objectMap) {
            rc = mcaControlDB.updateContentDirectoryObject(deviceId, collectionId, cdo);
            if (rc != 0) {
                LOG_ERROR("updateContentDirectoryObject for %s:%d", collectionId.c_str(), rc);
                lastError = rc;
            }
        }
    }
    if (complete && lastError == 0) {
        rc = mcaControlDB.commitTransaction();
        if (rc != 0) {
            LOG_ERROR("commit transaction failed %s:%d", collectionId.c_str(), rc);
            lastError = rc;
            complete = false;
        }
    }
    // Also reached when the commit itself failed, since that sets lastError and clears complete.
    if (!complete || lastError != 0) {
        LOG_WARN("Rolling back collection %s@%" PRIx64 ",type:%d", collectionId.c_str(), deviceId, catalogType);
        rc = mcaControlDB.rollbackTransaction();
        if (rc != 0) LOG_ERROR("rollback transaction failed %s:%d", collectionId.c_str(), rc);
    }
    return lastError;
}

// Compares the listed collections with the stored ones, using the stored map as a work list: each
// listed id is struck off, and what remains is gone from disk. With A@5, B@7, C@1 listed and A@5,
// B@6, D@2 stored, A is left alone, B replaced, C added and D deleted.
int updateMetadataDB(uint64_t deviceId, CatalogType_t catalogType) {
    media_metadata::ListCollectionsOutput listed;
    int rc = listCollections(mcaDownloadPath, catalogType, deviceId, listed);
    if (rc != 0) {
        LOG_ERROR("MSAListCollections %d:%s,deviceId:%" PRIx64, rc, mcaDownloadPath.c_str(), deviceId);
        return rc;
    }
    std::map<std::string, uint64_t> stored;
    rc = mcaControlDB.getCollections(deviceId, catalogType, stored);
    if (rc != 0) {
        LOG_ERROR("getCollections:%d", rc);
        return rc;
    }
    int lastError = 0;
    for (int i = 0; i < listed.collection_id_size(); ++i) {
        const std::string& id = listed.collection_id(i);
        // The two lists may differ in length; an id without a timestamp counts as 0.
        const uint64_t timestamp = i < listed.collection_timestamp_size() ? listed.collection_timestamp(i) : 0;
        auto it = stored.find(id);
        // Tests for equality, not for newer: a file whose timestamp went from 7 back to 6 is read
        // again as well.
        if (it != stored.end() && it->second == timestamp) {
            stored.erase(it);
            continue;
        }
        rc = mcaControlDB.beginTransaction();
        if (rc != 0) {
            LOG_ERROR("mcaControlDB begin transaction:%d, skipping %s", rc, id.c_str());
            // Struck off although it was not updated; otherwise the deletion below would take it
            // for a removed collection. Its old timestamp stays, so a later update tries again.
            if (it != stored.end()) stored.erase(it);
            continue;
        }
        // The 0 is a mere filler for a new collection. Since 0 can also be a real timestamp, the
        // null pointer in the call tells new from old.
        const uint64_t oldTimestamp = it != stored.end() ? it->second : 0;
        rc = updateOneCollection(deviceId, catalogType, id, timestamp, it != stored.end() ? &oldTimestamp : nullptr);
        if (rc != 0) lastError = rc;
        // Struck off after a failed update too: the rollback asked for the old rows back, and they
        // must not be deleted below.
        if (it != stored.end()) stored.erase(it);
    }
    if (stored.empty()) return lastError;

    // What is left in stored has no listed counterpart. These deletions share one transaction,
    // apart from the one that each updated collection has.
    rc = mcaControlDB.beginTransaction();
    if (rc != 0) {
        LOG_ERROR("mcaControlDB for delete begin transaction:%d", rc);
        lastError = rc;
    }
    // One failed delete does not hold up the others; its code is kept for the return value.
    for (const auto& [id, timestamp] : stored) {
        rc = mcaControlDB.deleteCollection(deviceId, catalogType, id);
        if (rc != 0) {
            LOG_ERROR("deleteCollection:%s@%" PRIx64 ",type:%d, %d", id.c_str(), deviceId, catalogType, rc);
            lastError = rc;
        }
    }
    rc = mcaControlDB.commitTransaction();
    if (rc != 0) {
        LOG_ERROR("mcaControlDB commit transaction:%d", rc);
        return rc;
    }
    return lastError;
}

// Works on whole servers, across catalog types: with 1 and 2 present and 1, 2 and 3 stored, the
// catalog of 3 goes. An empty set removes every stored catalog. Failures are only logged, so the
// caller's result does not show them.
void deleteRemovedCatalogs(const std::set<uint64_t>& present) {
    std::vector<uint64_t> ids;
    int rc = mcaControlDB.getCloudPcIds(ids);
    if (rc != 0) {
        LOG_ERROR("getCloudPcIds:%d", rc);
        return;
    }
    // The transaction is opened at the first server to remove, so the usual run with nothing to
    // remove opens none.
    bool began = false;
    for (uint64_t id : ids) {
        if (present.count(id) != 0) continue;
        if (!began) {
            began = true;
            rc = mcaControlDB.beginTransaction();
            if (rc != 0) LOG_ERROR("beginTransaction:%d", rc);
        }
        LOG_INFO("Removing mediaMetadataCatalog device_id:%" PRIu64, id);
        rc = mcaControlDB.deleteCatalog(id);
        if (rc != 0) LOG_ERROR("deleteCatalog(%" PRIu64 "):%d", id, rc);
    }
    if (began) {
        rc = mcaControlDB.commitTransaction();
        if (rc != 0) LOG_ERROR("commitTransaction:%d", rc);
    }
}

}  // namespace

// Called by the entry points before they take mcaMutex. A thread that waits for the mutex with the
// cache lock in hand could block the thread that owns the mutex and needs the cache lock, and
// neither would go on.
void checkDeadlock() {
    if (!Cache_ThreadHasLock()) return;
    LOG_CRITICAL("Possible deadlock condition!  Don't call MCA with cache lock held!");
    FAILED_ASSERT("Possible deadlock condition!  Don't call MCA with cache lock held!");
}

int MCAInit() {
    checkDeadlock();
    MutexAutoLock lock(&mcaMutex);
    if (mcaInitialized) {
        LOG_WARN("MCAInit already init with user:%" PRIu64 " mcaDownloadPath:%s mcaDbDirectory:%s", mcaUserId,
                 mcaDownloadPath.c_str(), mcaDbDirectory.c_str());
        return CCD_ERROR_MCA_ALREADY_INIT;
    }
    ccd::GetSystemStateInput request;
    request.set_get_players(true);
    ccd::GetSystemStateOutput response;
    int rc = CCDIGetSystemState(request, response);
    if (rc != 0) {
        LOG_ERROR("%s failed: %d", "CCDIGetSystemState", rc);
        return rc;
    }
    // The first player is taken as the signed-in user. An empty list gives 0, which is treated as
    // nobody signed in.
    mcaUserId = response.players().players_size() > 0 ? response.players().players(0).user_id() : 0;
    if (mcaUserId == 0) {
        LOG_ERROR("Not signed-in!");
        return CCD_ERROR_MCA_NOT_SIGNED_IN;
    }
    char path[1024];
    CCDStorage_MakeUserMmDirPath(sizeof(path), path, mcaUserId);
    // Copied at once, because the same buffer receives the user directory a few lines below.
    mcaDownloadPath = path;
    LOG_INFO("Metadata path set to \"%s\"", mcaDownloadPath.c_str());
    CCDStorage_MakeUserDirPath(sizeof(path), path, mcaUserId);
    mcaDbDirectory = path;
    LOG_INFO("MCA DB path set to \"%s\"", mcaDbDirectory.c_str());

    bool needsPopulating = false;
    rc = mcaControlDB.createOrOpenMetadataDB(mcaDbDirectory, mcaUserId, needsPopulating);
    if (rc != 0) {
        LOG_ERROR("Opening db: %s, user:%" PRIu64, mcaDbDirectory.c_str(), mcaUserId);
        // The database object lives as long as the process, so it is closed even after a failed
        // open, and a later MCAInit starts again from a closed one.
        mcaControlDB.closeDB();
        return rc;
    }
    // Must precede the population: MCAUpdateMetadataDB returns CCD_ERROR_MCA_NOT_INIT while this
    // is false.
    mcaInitialized = true;
    if (needsPopulating) {
        LOG_INFO("Populating Mca catagories");
        // The results are not looked at, so a population failure does not make MCAInit fail.
        // MCAUpdateMetadataDB logs what went wrong for each server.
        for (CatalogType_t type : kCatalogTypes) MCAUpdateMetadataDB(type);
        rc = mcaControlDB.setMcaDbInitialized(true);
        if (rc != 0) LOG_ERROR("setMcaDbInitialized:%d", rc);
    }
    // Installed last, so none of the error returns above leaves the HTTP service with a look-up
    // into a catalog that did not open.
    HttpSvc::Ccd::SetCatalogQuery(catalogQueryForHttp);
    return 0;
}

int MCAUpdateMetadataDB(CatalogType_t catalogType) {
    checkDeadlock();
    MutexAutoLock lock(&mcaMutex);
    if (!mcaInitialized) return CCD_ERROR_MCA_NOT_INIT;
    int result = 0;
    // The scan covers all the types although only one is updated. The set also feeds
    // deleteRemovedCatalogs, and a server that has only photos must not lose its catalog during a
    // music update.
    const std::set<uint64_t> servers = getMediaServerDeviceIdFromMetadataFolders();
    for (uint64_t deviceId : servers) {
        const int rc = updateMetadataDB(deviceId, catalogType);
        if (rc != 0) {
            LOG_ERROR("updateMetadataDB:cloudId:%" PRIu64 ", type:%d, %d", deviceId, catalogType, rc);
            // The remaining servers are still updated; with several failures the last one is
            // returned.
            result = rc;
        }
    }
    deleteRemovedCatalogs(servers);
    return result;
}

void MCALogout() {
    checkDeadlock();
    {
        MutexAutoLock lock(&mcaMutex);
        // Taken away before the database closes. A look-up already waiting for the mutex gets in
        // after the logout, finds mcaInitialized false and returns CCD_ERROR_MCA_NOT_INIT.
        HttpSvc::Ccd::SetCatalogQuery(nullptr);
        const int rc = mcaControlDB.closeDB();
        if (rc != 0) LOG_ERROR("mcaControlDB.closeDB:%d", rc);
        // Reset even when the close failed, so that the next sign-in can run MCAInit.
        mcaInitialized = false;
        mcaDownloadPath.clear();
        mcaDbDirectory.clear();
    }
    LOG_INFO("MCALogout complete");
}

int MCAQueryMetadataObjects(uint64_t cloudDeviceId, media_metadata::DBFilterType_t filterType,
                            const std::string& searchField, const std::string& sortField, QueryResults& out) {
    checkDeadlock();
    // Held for the whole query, so a logout cannot close the database halfway through. Both the
    // daemon interface and the HTTP look-up come through here.
    MutexAutoLock lock(&mcaMutex);
    if (!mcaInitialized) return CCD_ERROR_MCA_NOT_INIT;
    int rc = 0;
    switch (filterType) {
    case media_metadata::MCA_MDQUERY_MUSICTRACK:
        rc = mcaControlDB.getMusicTracks(cloudDeviceId, searchField, sortField, out);
        break;
    case media_metadata::MCA_MDQUERY_MUSICALBUM:
        rc = mcaControlDB.getMusicAlbums(cloudDeviceId, searchField, sortField, out);
        break;
    case media_metadata::MCA_MDQUERY_MUSICARTIST:
        rc = mcaControlDB.getMusicArtist(cloudDeviceId, searchField, sortField, out);
        break;
    case media_metadata::MCA_MDQUERY_MUSICGENRE:
        rc = mcaControlDB.getMusicGenre(cloudDeviceId, searchField, sortField, out);
        break;
    case media_metadata::MCA_MDQUERY_PHOTOITEM:
        rc = mcaControlDB.getPhotos(cloudDeviceId, searchField, sortField, out);
        break;
    case media_metadata::MCA_MDQUERY_PHOTOALBUM:
        rc = mcaControlDB.getPhotoAlbums(cloudDeviceId, searchField, sortField, out);
        break;
    case media_metadata::MCA_MDQUERY_VIDEOITEM:
        rc = mcaControlDB.getVideos(cloudDeviceId, searchField, sortField, out);
        break;
    case media_metadata::MCA_MDQUERY_VIDEOALBUM:
        rc = mcaControlDB.getVideoAlbums(cloudDeviceId, searchField, sortField, out);
        break;
    // Also catches a value the enum defines but no case above handles, which the validity check in
    // catalogQueryForHttp lets through.
    default:
        rc = CCD_ERROR_MCA_BAD_FILTER;
        break;
    }
    if (rc != 0) LOG_ERROR("MCAQueryMetadataObjects:%d", rc);
    return rc;
}
