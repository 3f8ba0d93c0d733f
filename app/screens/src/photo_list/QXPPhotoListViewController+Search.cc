// The photo list's album search: every cloud album is searched; the results table (drawn
// by the table code) reads the screen's copies of the results and of the thumbnails,
// which only the main thread changes.
#include "base/QXPAppLog.h"
#include "base/QXPAppStatus.h"
#include "dispatch/dispatch.h"
#include "photos/QXPPhotoManager.h"
#include "screens/QXPListSearch.h"
#include "screens/QXPPhotoListViewController.h"
#include "uikit/UIKit.h"

// Searches the albums by text and keeps the screen's results and thumbnails for the results table.
// One search object is created on first use and kept for later searches. Beginning a search hands
// it the current albums and starts a thumbnail pass in the background; each change of text or
// scope then filters at once, before the table reloads. Ending the search empties both the
// object's data and the screen's copies.
std::shared_ptr<QXPListSearch> QXPPhotoListViewController::listSearch() {
    if (!listSearch_) listSearch_ = QXPListSearch::create();
    return listSearch_;
}

void QXPPhotoListViewController::searchDisplayControllerWillBeginSearch(UISearchDisplayController* controller) {
    QXPAppLog("searchDisplayControllerWillBeginSearch");
    if (auto table = tableView()) table->setContentInset(UIEdgeInsetsZero);
    // Ends a running pull, since its header belongs to the table the search is about to cover.
    stopPullToRefresh();
    if (controller && controller->searchBar()) controller->searchBar()->setShowsCancelButton_animated(true, true);
    refreshAlbumThumbnailForSearchPage();
}

void QXPPhotoListViewController::refreshAlbumThumbnailForSearchPage() {
    auto search = listSearch();
    search->beginWithAlbums(QXPPhotoManager::defaultPhotoManager()->getAlbums());
    // Cleared at once, so nothing from an earlier search shows while the new thumbnails are being
    // loaded.
    searchResults_.clear();
    albumThumbnailForSearch_.clear();
    std::weak_ptr<QXPPhotoListViewController> weak = self();
    // The block keeps the search object alive until the pass is done, but not the screen.
    search->refreshAlbumThumbnailForSearchPage(QXPSearchThumbnailSourceFromPhotoManager(), [weak, search] {
        // The pass ran on a background queue; the screen's copy changes on the main queue.
        dispatch_async(dispatch_get_main_queue(), [weak, search] {
            auto me = weak.lock();
            // A pass that finishes late is dropped if the screen has gone, uses another search
            // object by now, or the object no longer has thumbnails.
            if (!me || me->listSearch_ != search || !search->hasThumbnailDictionary()) return;
            for (const auto& album : search->forSearchAlbums()) {
                // Albums without a loaded thumbnail are skipped; albums that share a thumbnail id
                // share one entry.
                if (auto image = search->thumbnailForObjectId(album->albumThumbnailObjectId))
                    me->albumThumbnailForSearch_[album->albumThumbnailObjectId] = image;
            }
            // The results table is reloaded just while the search is showing; rows drawn before
            // the pass ended get their images this way.
            if (me->searchController_ && me->searchController_->isActive())
                me->searchController_->searchResultsTableView()->reloadData();
        });
    });
}

void QXPPhotoListViewController::filterContentForSearchText_scope(const std::string& text, const std::string& scope) {
    auto search = listSearch();
    search->filterContentForSearchText_scope(text, scope);
    // The table reads this copy, so it has to be replaced after each filtering and before the
    // table reloads.
    searchResults_ = search->searchResults();
}

bool QXPPhotoListViewController::searchDisplayController_shouldReloadTableForSearchString(UISearchDisplayController*,
                                                                                           const std::string& text) {
    QXPAppLog("searchString=%@", text);
    filterContentForSearchText_scope(text, "All");
    // True tells UIKit to reload the results table; the filtering above has already finished by
    // then.
    return true;
}

bool QXPPhotoListViewController::searchDisplayController_shouldReloadTableForSearchScope(UISearchDisplayController* c,
                                                                                          int scope) {
    QXPAppLog("searchOption=%i", scope);
    // The chosen scope is merely logged: the filter runs again with "All" and the bar's current
    // text, or with empty text if there is no bar.
    filterContentForSearchText_scope(c && c->searchBar() ? c->searchBar()->text() : std::string(), "All");
    return true;
}

void QXPPhotoListViewController::searchDisplayController_didLoadSearchResultsTableView(UISearchDisplayController*,
                                                                                        UITableView* table) {
    if (table) QXPListSearch::styleSearchResultsTableView(*table, QXPIsPad());
}

void QXPPhotoListViewController::searchDisplayControllerWillEndSearch(UISearchDisplayController*) {
    // The device's all-assets list gets no header back; a screen without an album object does.
    if (!album_ || album_->albumType != QXPAlbumTypeALAssetsAll) {
        // The controller still counts as active here; the header goes back once it is not.
        auto me = self();
        dispatch_async(dispatch_get_main_queue(), [me] { me->addPullToRefreshHeader(); });
    }
    freeSearchTempData();
}

// Nothing left to do: searchDisplayControllerWillEndSearch has already cleaned up.
void QXPPhotoListViewController::searchDisplayControllerDidEndSearch(UISearchDisplayController*) {}

// The search object itself stays for the next search; just its data and the screen's copies go.
void QXPPhotoListViewController::freeSearchTempData() {
    listSearch()->freeSearchTempData();
    albumThumbnailForSearch_.clear();
    searchResults_.clear();
}
