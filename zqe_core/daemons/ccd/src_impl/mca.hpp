// The media catalog of the signed-in user and its thumbnail-folder migration, as
// sign-in and activation drive them. The catalog and the migration write to the cache
// themselves, so the close and the stop are called without the cache lock.
#ifndef ZQE_MCA_HPP
#define ZQE_MCA_HPP

#include <cstdint>

// Opens the signed-in user's catalog. 0; CCD_ERROR_MCA_ALREADY_OPEN; CCD_ERROR_MCA_NO_MM_DATASET
// while the media-metadata dataset is not cached yet; another negative code. REQUIRES: no
// cache lock.
int MCAInit();
// Closes the catalog of the user who signs out. REQUIRES: no cache lock.
void MCALogout();

// The single thumbnail-folder migration.
class McaThumbMigrate;
McaThumbMigrate& McaThumbGetMigrate();
// Starts or resumes the migration for the activation. 0 or a negative code.
// REQUIRES: the cache lock.
int McaThumbResumeMigrate(McaThumbMigrate& migrate, uint32_t activationId);
// Stops a running migration and waits for its thread. REQUIRES: no cache lock.
int McaThumbStopMigrate(McaThumbMigrate& migrate, int reserved);

#endif
