// The album search of the list screens.
#include "screens/QXPListSearch.h"

#include <utility>

#include "base/QXPAppLog.h"
#include "dispatch/dispatch.h"
#include "foundation/NSString.h"
#include "photos/QXPPhotoManager.h"
#include "uikit/UIColor.h"
#include "uikit/UIImageView.h"
#include "uikit/UITableView.h"

bool QXPListSearch::albumNameMatches(const std::string& name, const std::string& text) {
    // Searching for an empty string would succeed at position 0 and list every album, so empty
    // text is turned away first.
    if (text.empty()) return false;
    // Upper-casing folds letter case only; the literal search keeps accents apart, so
    // "bea" does not find "Béarn".
    return NSString::uppercaseString(name).find(NSString::uppercaseString(text)) != std::string::npos;
}

// Opens a search on its own list of albums. The new generation number makes a thumbnail pass still
// running for an earlier search stop storing images.
void QXPListSearch::beginWithAlbums(std::vector<QXPAlbumPtr> albums) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++generation_;
    forSearchAlbums_ = std::move(albums);
    searchResults_.clear();
    albumThumbnailForSearch_.reset();
}

// Rebuilds the results from the full album list on each call, so shortening the text brings albums
// back. Matches keep the order of that list.
void QXPListSearch::filterContentForSearchText_scope(const std::string& text, const std::string& scope) {
    (void)scope;  // always "All"
    QXPAppLog("Previous Search Results were removed.");
    std::lock_guard<std::mutex> lock(mutex_);
    searchResults_.clear();
    // No search is open, so the results stay empty.
    if (!forSearchAlbums_) return;
    for (const auto& album : *forSearchAlbums_) {
        if (!album || !albumNameMatches(album->albumName, text)) continue;
        bool listed = false;
        // An album is listed once even if the list holds it twice, as the same object or as an
        // equal one; the first stays.
        for (const auto& found : searchResults_) {
            if (found == album || found->isEqual(album.get())) {
                listed = true;
                break;
            }
        }
        if (!listed) searchResults_.push_back(album);
    }
}

// Collects the thumbnails on a background queue from a copy of the albums. The captured self keeps
// the object alive until the pass ends, because the block goes on using its members.
void QXPListSearch::refreshAlbumThumbnailForSearchPage(std::shared_ptr<QXPSearchThumbnailSource> source,
                                                       std::function<void()> done) {
    std::vector<QXPAlbumPtr> albums;
    uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (forSearchAlbums_) albums = *forSearchAlbums_;
        // Taken under the same lock as the albums, so the pass knows which search its copy belongs
        // to.
        generation = generation_;
    }
    dispatch_async(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0),
                   [this, self = shared_from_this(), source = std::move(source), albums = std::move(albums), generation,
                    done = std::move(done)] {
                       {
                           std::lock_guard<std::mutex> lock(mutex_);
                           // Makes the dictionary unless the search has changed meanwhile. Images
                           // already in it are kept, and hasThumbnailDictionary is true from here
                           // on, even before the first image.
                           if (generation == generation_ && !albumThumbnailForSearch_)
                               albumThumbnailForSearch_.emplace();
                       }
                       for (const auto& album : albums) {
                           if (!album || !source) continue;
                           // Looked up without the lock, so readers of the results are not held up
                           // by the source. On a miss the source is asked for the thumbnail and
                           // the pass moves on; setThumbnail_forObjectId can add the image later.
                           UIImagePtr image = source->getCachedThumbnailForAlbum(album);
                           if (!image) {
                               source->cachedThumbnailForAlbum(album);
                               continue;
                           }
                           // Taken anew for each image, so the search may have ended in between: a
                           // pass begun at generation 4 stops here once freeSearchTempData has
                           // made it 5.
                           std::lock_guard<std::mutex> lock(mutex_);
                           // An ended (or newer) search drops what this pass finds.
                           if (generation != generation_ || !albumThumbnailForSearch_) break;
                           (*albumThumbnailForSearch_)[album->albumThumbnailObjectId] = std::move(image);
                       }
                       // Runs on the background queue, and also after a pass that was cut short,
                       // so any work on views has to be sent to the main queue.
                       if (done) done();
                   });
}

// Ends the search. Raising the generation stops a running pass from storing into a later search's
// dictionary.
void QXPListSearch::freeSearchTempData() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++generation_;
    albumThumbnailForSearch_.reset();
    forSearchAlbums_.reset();
    searchResults_.clear();
}

bool QXPListSearch::isSearching() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Tests that a list was set, not that it has entries: a search begun with no albums still
    // counts as searching.
    return forSearchAlbums_.has_value();
}

std::vector<QXPAlbumPtr> QXPListSearch::searchResults() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return searchResults_;
}

size_t QXPListSearch::searchResultCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return searchResults_.size();
}

QXPAlbumPtr QXPListSearch::searchResultAtIndex(size_t index) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // An index from before the results shrank gives null instead of reading past the end.
    return index < searchResults_.size() ? searchResults_[index] : nullptr;
}

std::vector<QXPAlbumPtr> QXPListSearch::forSearchAlbums() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return forSearchAlbums_ ? *forSearchAlbums_ : std::vector<QXPAlbumPtr>{};
}

UIImagePtr QXPListSearch::thumbnailForObjectId(const std::string& objectId) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!albumThumbnailForSearch_) return nullptr;
    auto it = albumThumbnailForSearch_->find(objectId);
    return it == albumThumbnailForSearch_->end() ? nullptr : it->second;
}

void QXPListSearch::setThumbnail_forObjectId(UIImagePtr image, const std::string& objectId) {
    std::lock_guard<std::mutex> lock(mutex_);
    // An image that arrives after the search ended, or before a pass made the dictionary, is
    // dropped.
    if (albumThumbnailForSearch_ && image) (*albumThumbnailForSearch_)[objectId] = std::move(image);
}

bool QXPListSearch::hasThumbnailDictionary() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return albumThumbnailForSearch_.has_value();
}

void QXPListSearch::styleSearchResultsTableView(UITableView& table, bool pad) {
    QXPAppLog("didLoadSearchResultsTableView");
    // The table itself is clear so that the pattern of the background view shows through.
    table.setBackgroundColor(UIColor::clearColor());
    auto background = std::make_shared<UIImageView>();
    background->setBackgroundColor(UIColor::colorWithPatternImage(UIImage::imageNamed("bg_Portrait.png")));
    table.setBackgroundView(background);
    if (pad) {
        table.setSeparatorStyle(UITableViewCellSeparatorStyleNone);
    } else {
        table.setSeparatorStyle(UITableViewCellSeparatorStyleSingleLine);
        table.setSeparatorColor(UIColor::clearColor());
    }
}

namespace {
// Lets the search read thumbnails from the photo manager through the small source interface.
class PhotoManagerThumbnails : public QXPSearchThumbnailSource {
public:
    explicit PhotoManagerThumbnails(std::shared_ptr<QXPPhotoManager> manager) : manager_(std::move(manager)) {}
    UIImagePtr getCachedThumbnailForAlbum(const QXPAlbumPtr& album) override {
        return manager()->getCachedThumbnailForAlbum(album);
    }
    void cachedThumbnailForAlbum(const QXPAlbumPtr& album) override { manager()->cachedThumbnailForAlbum(album); }

private:
    // The default manager is looked up at each call rather than stored, so building this object
    // does not need it yet.
    std::shared_ptr<QXPPhotoManager> manager() const {
        return manager_ ? manager_ : QXPPhotoManager::defaultPhotoManager();
    }
    std::shared_ptr<QXPPhotoManager> manager_;
};
}  // namespace

std::shared_ptr<QXPSearchThumbnailSource> QXPSearchThumbnailSourceFromPhotoManager(
    std::shared_ptr<QXPPhotoManager> manager) {
    return std::make_shared<PhotoManagerThumbnails>(std::move(manager));
}
