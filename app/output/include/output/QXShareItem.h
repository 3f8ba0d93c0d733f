// QXShareItem: what the mail, preview, print and open-in operations are given: where the
// item is (a file URL, or a photo-library asset URL), optionally its bytes (library
// assets have no file), its MIME type and the name under which it is mailed.
//
// The share managers hand the activity sheet its file URLs as URL objects
// (NSURLObject, net/NSURLConnection.h).
//
// Thread safety: a share item is made on one thread and then only read.
#ifndef ZQE_APP_OUTPUT_QXSHAREITEM_H
#define ZQE_APP_OUTPUT_QXSHAREITEM_H

#include <memory>
#include <optional>
#include <string>

#include "dispatch/NSObject.h"
#include "foundation/NSValueBox.h"
#include "net/NSURLConnection.h"

class QXShareItem;
using QXShareItemPtr = std::shared_ptr<QXShareItem>;

class QXShareItem : public NSObject {
public:
    explicit QXShareItem(NSURL localURL) : localURL_(std::move(localURL)) {}
    // A file or asset URL with the MIME type to use (none: worked out from the extension).
    static QXShareItemPtr initWithURL_byMimeType(const NSURL& url, std::optional<std::string> mimetype);
    static QXShareItemPtr initWithURL_byMimeType_withFileName(const NSURL& url, std::optional<std::string> mimetype,
                                                              std::optional<std::string> fileName);
    // A URL with the item's bytes (for library assets).
    static QXShareItemPtr initWithURL_byData(const NSURL& url, std::optional<std::string> data);
    static QXShareItemPtr initWithURL_byData_withFileName(const NSURL& url, std::optional<std::string> data,
                                                          std::optional<std::string> fileName);

    const NSURL& localURL() const { return localURL_; }
    void setLocalURL(NSURL url) { localURL_ = std::move(url); }
    const std::optional<std::string>& mimetype() const { return mimetype_; }
    void setMimetype(std::optional<std::string> m) { mimetype_ = std::move(m); }
    const std::optional<std::string>& data() const { return data_; }
    void setData(std::optional<std::string> d) { data_ = std::move(d); }
    // None: the URL's last path component (unescaped) names the attachment.
    const std::optional<std::string>& fileName() const { return fileName_; }
    void setFileName(std::optional<std::string> n) { fileName_ = std::move(n); }

private:
    NSURL localURL_;
    std::optional<std::string> mimetype_;
    std::optional<std::string> data_;
    std::optional<std::string> fileName_;
};

// The activity-sheet item for `url`, and the URL of an item (none for any other item).
NSValueBox QXShareItem_ActivityItemForURL(const NSURL& url);
std::optional<NSURL> QXShareItem_URLOfActivityItem(const NSValueBox& item);

// Whether `path` lies in a folder the share layer writes its own files to: the system
// temporary folder (exports of library items) or the app's temporary folder (share
// copies). The share managers remove files only there, so a downloaded cloud file or a
// Photrail file is never removed by a share, whatever a caller asks.
bool QXShareItem_IsShareTemporaryFile(const std::string& path);

#endif
