// Small helpers the photos area's files share: a list of assets and an asset's kind, the
// log line of a failed statement of the cloud photo library's database and an update of
// rows named by a list of ids.
#ifndef ZQE_APP_PHOTOS_SRC_PHOTOS_SHARED_H
#define ZQE_APP_PHOTOS_SRC_PHOTOS_SHARED_H

#include <memory>
#include <string>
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

// Runs `sql` + "(?, ..., ?)" for each slice of `ids`, with `leading` bound before the
// slice, all inside one transaction: true when every slice ran and the commit succeeded.
inline bool updateInSlices(QXPSQLiteQueue& queue, const std::string& sql, const QXPSQLValues& leading,
                           const std::vector<std::string>& ids) {
    if (ids.empty()) return true;
    QXPSQLValues texts;
    texts.reserve(ids.size());
    for (const auto& id : ids) texts.emplace_back(id);
    return queue.inTransaction([&](QXPSQLiteDatabase& db, bool* rollback) {
        const bool ran = QXPSQLiteDatabase::forEachBatch(texts, [&](const QXPSQLValues& slice) {
            QXPSQLValues values = leading;
            values.insert(values.end(), slice.begin(), slice.end());
            if (db.execute(sql + "(" + QXPSQLiteDatabase::placeholders(slice.size()) + ")", values)) return true;
            LogDbError(db);
            return false;
        });
        *rollback = !ran;
    });
}

}  // namespace qx_photos

#endif
