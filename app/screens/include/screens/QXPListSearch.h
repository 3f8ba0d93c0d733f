// QXPListSearch: the album search both list screens carry in their table's search bar.
// A search fixes the albums it looks through when it begins; each typed text replaces the
// results with the albums whose names contain the text, ignoring letter case and nothing
// else (accents, widths and punctuation must match), each album once, in the order of the
// searched albums. While a search runs a background pass gathers the thumbnails already
// on the device for the results table and asks for the missing ones to be fetched.
//
// The screens own one each and forward their search display controller's messages to it;
// the photo list searches every cloud album, the album list also its Events tab's own.
//
// Thread safety: every operation may be called from any thread. The searched albums, the
// results and the thumbnail dictionary are used under one lock; a thumbnail pass that
// finds its search ended (or a newer one begun) stores nothing more.
#ifndef ZQE_APP_SCREENS_QXPLISTSEARCH_H
#define ZQE_APP_SCREENS_QXPLISTSEARCH_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "photos/QXPPhoto.h"
#include "uikit/UIImage.h"

class QXPPhotoManager;
class UITableView;

// Where the thumbnail pass gets album thumbnails: the one on the device now, or a request
// to fetch and cache it in the background (its arrival reaches the screen on its own).
class QXPSearchThumbnailSource {
public:
    virtual ~QXPSearchThumbnailSource() = default;
    virtual UIImagePtr getCachedThumbnailForAlbum(const QXPAlbumPtr& album) = 0;
    virtual void cachedThumbnailForAlbum(const QXPAlbumPtr& album) = 0;
};

class QXPListSearch : public std::enable_shared_from_this<QXPListSearch> {
public:
    // Held by shared ownership: a thumbnail pass keeps the search alive until it ends.
    static std::shared_ptr<QXPListSearch> create() { return std::make_shared<QXPListSearch>(); }
    QXPListSearch() = default;
    QXPListSearch(const QXPListSearch&) = delete;
    QXPListSearch& operator=(const QXPListSearch&) = delete;

    // Whether an album named `name` is found by `text`: the upper-case form of the name
    // contains the upper-case form of the text as a literal substring. An empty text
    // finds nothing.
    static bool albumNameMatches(const std::string& name, const std::string& text);

    // A search begins over `albums` (the screen's choice, copied); results and thumbnails
    // of an earlier search are gone.
    void beginWithAlbums(std::vector<QXPAlbumPtr> albums);
    // The results for `text`, replacing the earlier ones. The scope narrows nothing.
    void filterContentForSearchText_scope(const std::string& text, const std::string& scope = "All");
    // The thumbnail pass over the albums searched now, on a global queue of default
    // priority. `done` (optional) runs on that queue when the pass ends.
    void refreshAlbumThumbnailForSearchPage(std::shared_ptr<QXPSearchThumbnailSource> source,
                                            std::function<void()> done = {});
    // A search ends: the thumbnail dictionary and the searched albums are dropped, the
    // results emptied.
    void freeSearchTempData();

    bool isSearching() const;
    std::vector<QXPAlbumPtr> searchResults() const;
    size_t searchResultCount() const;
    QXPAlbumPtr searchResultAtIndex(size_t index) const;  // null outside the results
    std::vector<QXPAlbumPtr> forSearchAlbums() const;
    // The thumbnail kept for an album's thumbnail object id; null when none.
    UIImagePtr thumbnailForObjectId(const std::string& objectId) const;
    // A thumbnail that arrived later; kept only while a search's dictionary exists.
    void setThumbnail_forObjectId(UIImagePtr image, const std::string& objectId);
    // Whether the thumbnail dictionary exists (from a pass until the search ends).
    bool hasThumbnailDictionary() const;

    // The results table's look: clear, the "bg_Portrait.png" pattern behind it, no
    // separators on a tablet and clear single-line ones on a phone.
    static void styleSearchResultsTableView(UITableView& table, bool pad);

private:
    mutable std::mutex mutex_;
    std::optional<std::vector<QXPAlbumPtr>> forSearchAlbums_;
    std::vector<QXPAlbumPtr> searchResults_;
    std::optional<std::map<std::string, UIImagePtr>> albumThumbnailForSearch_;
    uint64_t generation_ = 0;  // bumped by each begin and end, so a stale pass stops
};

// The photo manager as the thumbnail source (the shared one when null).
std::shared_ptr<QXPSearchThumbnailSource> QXPSearchThumbnailSourceFromPhotoManager(
    std::shared_ptr<QXPPhotoManager> manager = nullptr);

#endif
