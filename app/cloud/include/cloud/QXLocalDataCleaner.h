// QXLocalDataCleaner: at launch, empties the app's temporary and Documents folders when
// the data on disk was written by another version of the app than the one running.
//
// The version of the data is the user-defaults value "QXDataVersion" (absent before the
// first clean-up); the running version is the main bundle's "CFBundleShortVersionString".
// The version is stored (and the defaults written at once) even when some entries could
// not be removed, so one version cleans up once.
//
// Removal never follows a symbolic link: a link inside a folder is removed as a link,
// whatever it points to.
//
// Thread safety: call at launch, before the daemon starts and before anything else
// writes into the folders.
#ifndef ZQE_APP_CLOUD_QXLOCALDATACLEANER_H
#define ZQE_APP_CLOUD_QXLOCALDATACLEANER_H

#include <string>

#define QXDataVersionKey "QXDataVersion"

class QXLocalDataCleaner {
public:
    QXLocalDataCleaner() = delete;
    static void checkForLocalData();
    // Removes every entry directly inside `path` (files and whole folders); the folder
    // itself stays. A missing or unreadable folder removes nothing; a failed removal is
    // logged and the next entry follows.
    static void removeContentsAtPath(const std::string& path);
};

#endif
