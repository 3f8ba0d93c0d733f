// The media catalog of the signed-in user and its thumbnail-folder migration, as
// sign-in and activation drive them.
//
// One process-wide catalog state holds the catalog database (McaControlDB) of the one
// signed-in user, opened in <daemon root>/cache/users/<user id %016llx> and filled from
// the metadata collection files under that folder's "mm" (MediaMetadataCache.hpp). One
// re-entrant catalog mutex serialises the four operations below; the whole update of a
// catalog type, collection files included, runs under it, so queries wait for it.
//
// REQUIRES (all four): the calling thread holds no cache lock. A call under the cache
// lock could deadlock against the catalog mutex and stops the process (critical log
// "Possible deadlock condition!  Don't call MCA with cache lock held!").
#ifndef ZQE_MCA_HPP
#define ZQE_MCA_HPP

#include <cstdint>
#include <string>

#include <google/protobuf/repeated_field.h>

#include "mca_migrate_thumb.h"
#include "media_metadata_types.pb.h"

// Opens the catalog of the user signed in now (the first player of CCDIGetSystemState)
// and, when the database is new, fills it from the three catalog types' collection files
// and marks it filled. 0 (failures while filling are only logged);
// CCD_ERROR_MCA_ALREADY_INIT (the open catalog stays); CCD_ERROR_MCA_NOT_SIGNED_IN; the
// system-state query's error; the database open's error (the catalog stays closed).
// On success the local HTTP service's catalog look-up is pointed at
// MCAQueryMetadataObjects.
int MCAInit();

// Brings the catalog of `catalogType` (1 music, 2 photo, 3 video) up to date with the
// collection files: a collection whose file timestamp differs from the stored one is
// read again, inside one transaction that is rolled back when the file cannot be read or
// a write fails (so the next update tries again); collections without a file are
// deleted, and media servers without any catalog directory lose their whole catalog.
// 0; CCD_ERROR_MCA_NOT_INIT; else the error of the last media server whose update failed.
int MCAUpdateMetadataDB(media_metadata::CatalogType_t catalogType);

// Closes the catalog of the user who signs out (a close failure is only logged).
void MCALogout();

// Appends to `out` the results of one catalog query of media server `cloudDeviceId`
// (filter types 1-8 as DBFilterType_t; search and sort texts in the catalog's grammar).
// 0; CCD_ERROR_MCA_NOT_INIT; CCD_ERROR_MCA_BAD_FILTER; the query's error.
int MCAQueryMetadataObjects(uint64_t cloudDeviceId, media_metadata::DBFilterType_t filterType,
                            const std::string& searchField, const std::string& sortField,
                            google::protobuf::RepeatedPtrField<media_metadata::MCAMetadataQueryObject>& out);

// The guard each operation above runs first: returns when the calling thread holds no
// cache lock, else logs at critical level and stops the process.
void checkDeadlock();

// The thumbnail-folder migration (the engine is McaMigrateThumb of mca_migrate_thumb.h):
// the one process-wide object, bound to the daemon core's cache, built on first use and
// destroyed at exit after stopping a running migration. Thread-safe.
McaMigrateThumb* McaThumbGetMigrate();
// Starts or resumes the migration recorded in the record of the activation's user, from
// its recorded phase, on a thread of its own. 0 (started, or nothing recorded); -1
// (running already, or no user for the activation); CCD_ERROR_DATASET_NOT_FOUND (the user
// has no media-metadata dataset); the thread start's code.
// REQUIRES: the cache lock (the process stops otherwise).
int McaThumbResumeMigrate(McaMigrateThumb* migrate, uint32_t activationId);
// Stops a running migration and waits for its thread: 0, or the wait's code; 0 at once
// when nothing runs. REQUIRES: no cache lock, since the migration thread takes it (the
// process stops otherwise).
int McaThumbStopMigrate(McaMigrateThumb* migrate);

#endif
