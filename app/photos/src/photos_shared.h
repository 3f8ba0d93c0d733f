// Small helpers the photos area's files share: a list of assets and an asset's kind, and
// the log line of a failed statement of the cloud photo library's database.
#ifndef ZQE_APP_PHOTOS_SRC_PHOTOS_SHARED_H
#define ZQE_APP_PHOTOS_SRC_PHOTOS_SHARED_H

#include <memory>
#include <vector>

#include "assets/ALAssetsLibrary.h"
#include "base/QXPAppLog.h"
#include "foundation/NSString.h"
#include "photos/QXPSQLite.h"

namespace qx_photos {

using AssetList = std::vector<std::shared_ptr<ALAsset>>;

inline bool isVideo(const ALAsset& asset) {
    const NSValueBox type = asset.valueForProperty(ALAssetPropertyType);
    return type.string() != nullptr && *type.string() == ALAssetTypeVideo;
}

inline bool isPhoto(const ALAsset& asset) {
    const NSValueBox type = asset.valueForProperty(ALAssetPropertyType);
    return type.string() != nullptr && *type.string() == ALAssetTypePhoto;
}

// The database's last error, logged under the caller's name.
inline void LogDbError(QXPSQLiteDatabase& db, QXPLogSite where = {}) {
    QXPAppLog_Write(where.function, where.line,
                    NSString::stringWithFormat("DB Error %d: %@", db.lastErrorCode(), db.lastErrorMessage()));
}

}  // namespace qx_photos

#endif
