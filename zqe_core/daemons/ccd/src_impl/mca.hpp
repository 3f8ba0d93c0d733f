// The media catalog of the signed-in user and its thumbnail-folder migration, as
// sign-in and activation drive them. The catalog and the migration write to the cache
// themselves, so the close and the stop are called without the cache lock.
#ifndef ZQE_MCA_HPP
#define ZQE_MCA_HPP

#include <cstdint>

// Closes the catalog of the user who signs out. REQUIRES: no cache lock.
void MCALogout();

// Catalog kinds of MCAUpdateMetadataDB.
#define MCA_CATALOG_KIND_MUSIC 1
#define MCA_CATALOG_KIND_PHOTO 2
#define MCA_CATALOG_KIND_VIDEO 3
// Brings the catalog of `catalogKind` up to date with the metadata files the folder
// sync engine placed; serialises itself. 0 or a negative code. REQUIRES: no cache lock.
int MCAUpdateMetadataDB(int catalogKind);

// The single thumbnail-folder migration.
class McaThumbMigrate;
McaThumbMigrate& McaThumbGetMigrate();
// Starts or resumes the migration for the activation. 0 or a negative code.
// REQUIRES: the cache lock.
int McaThumbResumeMigrate(McaThumbMigrate& migrate, uint32_t activationId);
// Stops a running migration and waits for its thread. REQUIRES: no cache lock.
int McaThumbStopMigrate(McaThumbMigrate& migrate, int reserved);

#endif
