// The album list's phone row: one album with its poster in a frame, its name and counts,
// a download button for cloud albums, a check button in selection mode and a swipe panel
// (hidden until a swipe) with the delete and remove-cache buttons. The row lays itself out
// for selection mode and forwards its buttons to its controller; the list fills it.
//
// Layout "QXPAlbumListCell" (registered by QXPAlbumListCell_RegisterNib; the list takes the
// first object of this class), reused under the identifier "QXPAlbumListCell". Rows are
// 60 points high.
//
// Thread safety: main thread only.
#ifndef ZQE_APP_SCREENS_QXPALBUMLISTCELL_H
#define ZQE_APP_SCREENS_QXPALBUMLISTCELL_H

#include <memory>
#include <optional>
#include <string>

#include "photos/QXPPhoto.h"
#include "uikit/UIKit.h"

class QXPAlbumListCell;

// What a row tells its controller (the album list answers it). The bodies do nothing, so
// a controller answers only what it offers.
class QXPAlbumListCellController {
public:
    virtual ~QXPAlbumListCellController() = default;
    // The download button of the row at `indexPath`.
    virtual void didClickDownloadButton(NSIndexPath indexPath) { (void)indexPath; }
    // The swipe panel's remove-cache and delete buttons.
    virtual void removeCache(QXPAlbumListCell* cell) { (void)cell; }
    virtual void removeCloudAlbum(QXPAlbumListCell* cell) { (void)cell; }
    // The check button: toggles the selection of the album of the row at `indexPath` (a
    // tablet tile gives no index path and its tag as `index`); YES when it is now
    // unselected.
    virtual bool setSelectAlbum_forIpad(std::optional<NSIndexPath> indexPath, int index) {
        (void)indexPath;
        (void)index;
        return false;
    }
};

class QXPAlbumListCell : public UITableViewCell {
public:
    static constexpr CGFloat kRowHeight = 60;
    // Content moves this far right in selection mode, for the check button.
    static constexpr CGFloat kCheckIndent = 40;

    QXPAlbumListCell(UITableViewCellStyle style = UITableViewCellStyleDefault,
                     std::string reuseIdentifier = "QXPAlbumListCell");
    // Only the table cell's own construction.
    static std::shared_ptr<QXPAlbumListCell> initWithStyle_reuseIdentifier(UITableViewCellStyle style,
                                                                             const std::string& reuseIdentifier);
    // A row from the layout "QXPAlbumListCell" with `owner` as its owner; null when the
    // layout holds no row.
    static std::shared_ptr<QXPAlbumListCell> loadFromNib(const std::shared_ptr<NSObject>& owner);

    // Frames for selection mode on or off (the name ends 10 points before the download
    // button, whose frame it reads), the check button shown in selection mode, then the
    // row's highlight: the blue pressed look while touched or selected outside selection
    // mode, none in it; either way the row is left un-highlighted (plain at rest).
    void setCheckMode(bool on);
    bool checkMode() const { return checkMode_; }
    void setCloudImageShow(bool show);
    // The download button never takes the row's pressed look.
    void setHighlighted_animated(bool on, bool animated) override;
    void setSelected_animated(bool on, bool animated) override;

    // The swipe panel of a swiped row for `album`, on the main queue (after the swipe's
    // own handling): the remove-cache button only when some of the album is kept or on
    // its way.
    void showSwipeDeletePanelForAlbum(const QXPAlbumPtr& album);

    // The layout's buttons.
    void clickDownloadButton(UIButton* sender);
    void clickRemoveCacheButton(UIButton* sender);
    void clickRemoveButton(UIButton* sender);
    void didChecked(UIButton* sender);

    const NSIndexPath& indexPath() const { return indexPath_; }
    void setIndexPath(NSIndexPath p) { indexPath_ = p; }
    std::shared_ptr<QXPAlbumListCellController> controller() const { return controller_.lock(); }
    void setController(const std::shared_ptr<QXPAlbumListCellController>& c) { controller_ = c; }

    // Outlets of the layout.
    std::weak_ptr<UIImageView> posterBg;
    std::weak_ptr<UIImageView> albumPosterImage;
    std::weak_ptr<UILabel> albumName;
    std::weak_ptr<UILabel> albumDescription;
    std::weak_ptr<UIButton> cloudDownloadButton;
    std::weak_ptr<UIButton> checkButton;
    std::weak_ptr<UIView> swipeDeletePanel;
    std::weak_ptr<UIButton> removeCacheButton;
    std::weak_ptr<UIButton> removeButton;

private:
    NSIndexPath indexPath_{};
    std::weak_ptr<QXPAlbumListCellController> controller_;
    bool checkMode_ = false;
};
using QXPAlbumListCellPtr = std::shared_ptr<QXPAlbumListCell>;

// Registers the row's layout (once; later calls do nothing).
void QXPAlbumListCell_RegisterNib();

#endif
