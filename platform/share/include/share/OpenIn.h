// Open-in: the desktop applications registered for a file's type (GIO's application
// list for the MIME type) and the launch of one of them with the file (GIO starts it
// with an argument vector, no shell).
//
// Thread safety: every function may be called from any thread.
#ifndef ZQE_PLATFORM_SHARE_OPENIN_H
#define ZQE_PLATFORM_SHARE_OPENIN_H

#include <string>
#include <vector>

#include "foundation/NSError.h"

#define UIDocumentInteractionErrorDomain "UIDocumentInteractionErrorDomain"
constexpr long kOpenInErrorNoSuchApplication = -1;
constexpr long kOpenInErrorLaunchFailed = -2;

struct OpenInApplication {
    std::string identifier;  // the desktop entry id ("org.example.Viewer.desktop")
    std::string name;        // its display name
    std::string iconName;    // its icon's name or path, empty when none
};

// The MIME type of `path` from its name (and content when the name does not tell);
// "application/octet-stream" when unknown.
std::string OpenIn_MimeTypeForFile(const std::string& path);
// The applications that declare `mimeType`, default first. Empty when none.
std::vector<OpenInApplication> OpenIn_ApplicationsForType(const std::string& mimeType);
// Starts application `identifier` with the file at `path`. False with *error when the
// application is unknown or cannot start.
bool OpenIn_Launch(const std::string& identifier, const std::string& path, NSError* error = nullptr);

#endif
