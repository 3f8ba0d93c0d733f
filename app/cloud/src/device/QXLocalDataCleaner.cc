/*
 * Empties the temporary and document folders when the app version differs from the one recorded in
 * the user defaults, then records the new version. Launches under the same version leave the files
 * alone.
 */
#include "cloud/QXLocalDataCleaner.h"

#include <optional>
#include <vector>

#include "base/QXPAppLog.h"
#include "foundation/NSBundle.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSUserDefaults.h"

void QXLocalDataCleaner::checkForLocalData() {
    NSUserDefaults& defaults = NSUserDefaults::standardUserDefaults();
    const std::optional<std::string> dataVersion = defaults.stringForKey(QXDataVersionKey);
    const std::string appVersion =
        NSBundle::mainBundle().objectForInfoDictionaryKey("CFBundleShortVersionString").stringValue();
    QXPAppLog("Checking for local data.....");
    QXPAppLog("App version:%@. Data version:%@", appVersion, dataVersion.value_or("(null)"));
    // A missing record counts as a difference, so a first run cleans too.
    if (dataVersion && *dataVersion == appVersion) return;

    QXPAppLog("Version doesn't match. Clean tmp and Documents directories");
    removeContentsAtPath(NSTemporaryDirectory());
    const std::vector<std::string> documents =
        NSSearchPathForDirectoriesInDomains(NSDocumentDirectory, NSUserDomainMask, true);
    if (!documents.empty()) removeContentsAtPath(documents.back());

    // Recorded only after the cleaning, so a run cut short in between cleans again next time.
    defaults.setObject_forKey(appVersion, QXDataVersionKey);
    defaults.synchronize();
}

// Removes what the folder holds but keeps the folder itself. An unlistable folder is passed over,
// and one failed removal does not stop the rest.
void QXLocalDataCleaner::removeContentsAtPath(const std::string& path) {
    NSFileManager& fm = NSFileManager::defaultManager();
    const auto names = fm.contentsOfDirectoryAtPath_error(path, nullptr);
    if (!names) return;
    std::string folder = path;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    for (const std::string& name : *names) {
        NSError error;
        if (!fm.removeItemAtPath_error(folder + "/" + name, &error)) {
            QXPAppLog("Error removing file:%@", error.localizedDescription);
        }
    }
}
