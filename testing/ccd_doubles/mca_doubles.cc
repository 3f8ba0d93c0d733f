// Recording doubles of the media catalog and its thumbnail-folder migration, for the
// daemon core's tests of start and stop orders. The real module is the library
// `ccd_mca`; a binary links either that or this.
#include "ccd_doubles.h"
#include "mca.hpp"

#include <functional>
#include <string>

int MCAInit() { return ccd_doubles::Call("MCAInit"); }
void MCALogout() { ccd_doubles::Call("MCALogout"); }

// A catalog refresh: recorded as "MCAUpdateMetadataDB(<kind>)", after the test's hook.
int MCAUpdateMetadataDB(media_metadata::CatalogType_t catalogKind) {
    if (auto hook = ccd_doubles::McaUpdateHook()) hook(catalogKind);
    return ccd_doubles::Call("MCAUpdateMetadataDB(" + std::to_string(catalogKind) + ")");
}

// The migration object is never touched by the doubles: the callers only hand it back.
McaMigrateThumb* McaThumbGetMigrate() { return nullptr; }
int McaThumbResumeMigrate(McaMigrateThumb*, uint32_t) { return ccd_doubles::Call("McaThumbResumeMigrate"); }
int McaThumbStopMigrate(McaMigrateThumb*) { return ccd_doubles::Call("McaThumbStopMigrate"); }
