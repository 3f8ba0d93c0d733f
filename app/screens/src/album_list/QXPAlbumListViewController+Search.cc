// The album list's search, through the shared list search: the Events tab searches the
// albums it shows (and gathers no thumbnails: its own table has them); the Photos tab and
// a search page search every cloud album and gather their cached thumbnails in the
// background. The results table reads the screen's copies of the results and of the
// thumbnails, which only the main thread changes.
#include "base/QXPAppLog.h"
#include "base/QXPAppStatus.h"
#include "dispatch/dispatch.h"
#include "foundation/UIDevice.h"
#include "photos/QXPPhotoManager.h"
#include "screens/QXPAlbumListViewController.h"
#include "screens/QXPListSearch.h"
#include "uikit/UIKit.h"

std::shared_ptr<QXPListSearch> QXPAlbumListViewController::listSearch() {
    if (!listSearch_) listSearch_ = QXPListSearch::create();
    return listSearch_;
}

void QXPAlbumListViewController::searchDisplayControllerWillBeginSearch(UISearchDisplayController* controller) {
    QXPAppLog("searchDisplayControllerWillBeginSearch");
    if (auto table = tableView()) table->setContentInset(UIEdgeInsetsZero);
    stopPullToRefresh();
    removePullToRefreshHeader();
    auto bar = controller ? controller->searchBar() : nullptr;
    if (bar && QXPIsOSVersionAtLeast7()) bar->setTintColor(UIColor::whiteColor());
    if (bar) bar->setShowsCancelButton_animated(true, true);
    searchResults_.clear();
    if (_initWithEvents && !_isSearchMode) {
        std::vector<QXPAlbumPtr> shown = _displayAlbums ? *_displayAlbums : std::vector<QXPAlbumPtr>{};
        _forSearchAlbums = std::make_shared<std::vector<QXPAlbumPtr>>(shown);
        listSearch()->beginWithAlbums(std::move(shown));
        return;
    }
    std::vector<QXPAlbumPtr> all = QXPPhotoManager::defaultPhotoManager()->getAlbums();
    _forSearchAlbums = std::make_shared<std::vector<QXPAlbumPtr>>(all);
    listSearch()->beginWithAlbums(std::move(all));
    refreshAlbumThumbnailForSearchPage();
}

void QXPAlbumListViewController::refreshAlbumThumbnailForSearchPage() {
    auto search = listSearch();
    if (!albumThumbnailForSearch_) albumThumbnailForSearch_ = std::make_shared<std::map<std::string, UIImagePtr>>();
    std::weak_ptr<QXPAlbumListViewController> weak = self();
    search->refreshAlbumThumbnailForSearchPage(QXPSearchThumbnailSourceFromPhotoManager(), [weak, search] {
        // The pass ran on a background queue; the screen's copy changes on the main queue,
        // and not at all once the search ended.
        dispatch_async(dispatch_get_main_queue(), [weak, search] {
            auto me = weak.lock();
            if (!me || me->listSearch_ != search || !search->hasThumbnailDictionary() ||
                !me->albumThumbnailForSearch_)
                return;
            for (const auto& album : search->forSearchAlbums()) {
                if (!album) continue;
                if (auto image = search->thumbnailForObjectId(album->albumThumbnailObjectId))
                    (*me->albumThumbnailForSearch_)[album->albumThumbnailObjectId] = image;
            }
            if (me->isSearchActive()) me->searchController_->searchResultsTableView()->reloadData();
        });
    });
}

void QXPAlbumListViewController::filterContentForSearchText_scope(const std::string& text, const std::string& scope) {
    QXPAppLog("Previous Search Results were removed.");
    auto search = listSearch();
    search->filterContentForSearchText_scope(text, scope);
    searchResults_ = search->searchResults();
}

bool QXPAlbumListViewController::searchDisplayController_shouldReloadTableForSearchString(UISearchDisplayController*,
                                                                                           const std::string& text) {
    QXPAppLog("searchString=%s", text.c_str());
    filterContentForSearchText_scope(text, "All");
    return true;
}

bool QXPAlbumListViewController::searchDisplayController_shouldReloadTableForSearchScope(UISearchDisplayController* c,
                                                                                          int scope) {
    QXPAppLog("searchOption=%i", scope);
    filterContentForSearchText_scope(c && c->searchBar() ? c->searchBar()->text() : std::string(), "All");
    return true;
}

void QXPAlbumListViewController::searchDisplayController_didLoadSearchResultsTableView(UISearchDisplayController*,
                                                                                        UITableView* table) {
    QXPAppLog("didLoadSearchResultsTableView");
    if (table) QXPListSearch::styleSearchResultsTableView(*table, QXPIsPad());
}

void QXPAlbumListViewController::searchDisplayControllerWillEndSearch(UISearchDisplayController*) {
    freeSearchTempData();
    // The controller still counts as active here; the header goes back once it is not.
    auto me = self();
    dispatch_async(dispatch_get_main_queue(), [me] {
        me->addPullToRefreshHeader();
        me->reloadTableview();
    });
}

void QXPAlbumListViewController::searchDisplayControllerDidEndSearch(UISearchDisplayController*) {}

void QXPAlbumListViewController::searchBarCancelButtonClicked(UISearchBar*) {
    if (!_isSearchMode) return;  // the search display controller ends the search by itself
    if (searchController_) searchController_->setActive_animated(false, false);
    if (auto nav = navigationController()) nav->popViewControllerAnimated(false);
}

void QXPAlbumListViewController::freeSearchTempData() {
    listSearch()->freeSearchTempData();
    albumThumbnailForSearch_.reset();
    _forSearchAlbums.reset();
    searchResults_.clear();
}
