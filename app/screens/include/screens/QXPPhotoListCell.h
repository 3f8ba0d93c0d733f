// The photo list's tile and row. A tile (QXPPhotoListThumbView) shows one photo or video
// on a white frame with a badge for videos and multi-picture files, a selection frame in
// selection mode and a download-status button in the bottom-right corner of the image; it
// passes taps on the image and on the button to its controller. A row (QXPPhotoListCell)
// holds five tiles, tags each with the data index of the item it shows, and gives the
// phone's tiles per row and row height.
//
// The photo data source fills a tile through QXPPhotoThumbnailTile; the photo list screen
// loads the rows ("QXPPhotoListCell" portrait, "QXPPhotoListCell_landscape" landscape),
// gives them their controller and indexes, hides tiles past the end and marks selection.
//
// Thread safety: main thread only, except setDownloadStatus (hands its work to the main
// queue).
#ifndef ZQE_APP_SCREENS_QXPPHOTOLISTCELL_H
#define ZQE_APP_SCREENS_QXPPHOTOLISTCELL_H

#include <memory>
#include <string>

#include "photos/QXPPhoto.h"
#include "photos/QXPPhotoDataSource.h"
#include "uikit/UIKit.h"

class QXPPhotoListViewController;
class QXPPhotoListThumbView;

// What a tile tells its controller (the photo list screen answers both).
class QXPPhotoListThumbViewController {
public:
    virtual ~QXPPhotoListThumbViewController() = default;
    virtual void didSelectThumbAtIndex(QXPPhotoListThumbView* tile) = 0;
    virtual void didClickStatusIcon(QXPPhotoListThumbView* tile) = 0;
};

class QXPPhotoListThumbView : public UIView, public QXPPhotoThumbnailTile {
public:
    explicit QXPPhotoListThumbView(CGRect frame = CGRectZero);
    // A tile made in code (initUI run, frame set again).
    static std::shared_ptr<QXPPhotoListThumbView> initWithFrame(CGRect frame);
    // A tile built by a row layout: initUI, then its frame set again.
    void awakeFromNib();
    void initUI();

    // Layout styles: 1 phone, 2 tablet with an image taller than wide, 3 tablet otherwise.
    void setImageLayoutStyle(int32_t style);
    void setSelectImageFrame();
    void setSelected(bool selected);
    void setStatus_progress(int32_t status, int32_t progress);
    int32_t getStatus() const { return currentStatus; }
    void didTouch(UIButton* sender);
    void tapStatusIcon();

    // QXPPhotoThumbnailTile.
    int tag() const override { return UIView::tag(); }
    void setAlpha(double alpha) override { UIView::setAlpha(alpha); }
    void setStatusIconEnabled(bool enabled) override;
    void setStatusIconHidden(bool hidden) override;
    void setPhoto(QXPPhotoPtr p) override { photo = std::move(p); }
    void resetDefaultImage() override;
    void setDownloadStatus(const QXPPhotoPtr& photo) override;
    void showMPOIcon() override;
    void showVideoIcon() override;
    void hideVideoIcon() override;
    void setDispalyThumbnail(UIImagePtr image) override;
    void setImageViewContentMode(int32_t mode) override;
    void setLayoutStyle(int32_t style) override { setImageLayoutStyle(style); }

    QXPPhotoPtr photo;
    int32_t section = 0;
    std::weak_ptr<QXPPhotoListThumbViewController> controller;
    int32_t style = 0;
    int32_t currentStatus = 0;
    CGRect frameRect = CGRectZero;
    CGRect imageRect = CGRectZero;
    UIImageViewPtr thumbnailBGImageView;
    UIButtonPtr thumbnailButton;
    UIImageViewPtr thumbnailImageView;
    UIImageViewPtr thumbnailBGImageViewPortrait;
    UIButtonPtr thumbnailButtonPortrait;
    UIImageViewPtr thumbnailImageViewPortrait;
    UIImageViewPtr thumbnailSelectImageView;
    UIImageViewPtr videoImageView;
    UIButtonPtr statusIconButton;
};
using QXPPhotoListThumbViewPtr = std::shared_ptr<QXPPhotoListThumbView>;

class QXPPhotoListCell : public UITableViewCell {
public:
    QXPPhotoListCell(UITableViewCellStyle style = UITableViewCellStyleDefault, std::string reuseIdentifier = "");
    // The row of the layout `name` ("QXPPhotoListCell" or "QXPPhotoListCell_landscape"),
    // with `name` as its reuse identifier.
    static std::shared_ptr<QXPPhotoListCell> loadFromNib(const std::string& name);

    // Phones: tiles per row (4 in a landscape status-bar orientation, else 3) and the row
    // height (110 landscape, else 104). The argument is not used.
    static float numberOfPlaceHolders(int orientation);
    static float getCellHeight();

    void setParentController(const std::shared_ptr<QXPPhotoListThumbViewController>& controller);
    // Tags tile k (0-4) totalSize - first - k with sortOrder false, else first + k; sets
    // every tile's section.
    void setIndex_totalSize_setSection_setSortOrder(int32_t first, int32_t totalSize, int32_t section, bool sortOrder);

    std::weak_ptr<QXPPhotoListThumbView> _firstThumbView;
    std::weak_ptr<QXPPhotoListThumbView> _secondThumbView;
    std::weak_ptr<QXPPhotoListThumbView> _thirdThumbView;
    std::weak_ptr<QXPPhotoListThumbView> _fourthThumbView;
    std::weak_ptr<QXPPhotoListThumbView> _fiveThumbView;
};
using QXPPhotoListCellPtr = std::shared_ptr<QXPPhotoListCell>;

#endif
