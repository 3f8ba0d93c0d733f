// QXFilePathManager: the app's own folders inside its sandbox, each named "norvel":
//
//   getDocumentDirectory    <Documents>/norvel         the daemon's data and the Photrail folders
//   getCachesDirectory      <Documents>/norvel/Caches  the photo layer's databases and images
//   getOldCachesDirectory   <Library/Caches>/norvel    the earlier layout's caches, taken over
//   getTemporaryDirectory   <tmp>/norvel               update packages, files made for sharing
//   getCopiesDirectory      <tmp>/copies               copies named after an item's title (share,
//                                                      export, cast): a title never names a
//                                                      folder of the app's own ("aplogs", "norvel")
//
// Each answers a full path (no trailing "/") and makes sure the folder is there. The
// document and caches folders are kept out of device backups when they are made. The
// document, caches and temporary paths are worked out once and remembered; a later call
// does no file-system work. (They are worked out again only when the sandbox roots
// change, which the app does once at start-up and tests do per test.)
//
// The first getCachesDirectory takes the old caches folder over whole (a move), so the
// photo layer finds its earlier files; the old folder exists again, empty, after the next
// getOldCachesDirectory.
//
// Thread safety: every method may be called from any thread; concurrent first calls of
// one folder are serialised by that folder's lock.
#ifndef ZQE_APP_CLOUD_QXFILEPATHMANAGER_H
#define ZQE_APP_CLOUD_QXFILEPATHMANAGER_H

#include <string>

class QXFilePathManager {
public:
    static std::string getDocumentDirectory();
    static std::string getCachesDirectory();
    // Worked out at every call (it is made again after the caches folder took it over).
    static std::string getOldCachesDirectory();
    static std::string getTemporaryDirectory();
    // Worked out (and made) at every call: a clean-up of the temporary folder may take it.
    static std::string getCopiesDirectory();
};

#endif
