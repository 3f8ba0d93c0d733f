// The detail page of one photo, video or album: a short table of label and value rows.
// A phone opener pushes it; a tablet opener asks `getPadTotalHeight`, sizes a floating
// panel with QXPSceneHandler::getDetailRect_sourceView, becomes the `detailDelegate` and
// removes the panel on `viewDetailDone`.
//
// Thread safety: main thread only.
#ifndef ZQE_APP_SCREENS_QXPDETAILVIEWCONTROLLER_H
#define ZQE_APP_SCREENS_QXPDETAILVIEWCONTROLLER_H

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "photos/QXPPhoto.h"
#include "uikit/UIKit.h"

class QXPDetailDelegate {
public:
    virtual ~QXPDetailDelegate() = default;
    virtual void viewDetailDone() = 0;
};

class QXPDetailCell : public UITableViewCell {
public:
    QXPDetailCell(UITableViewCellStyle style, std::string reuseIdentifier)
        : UITableViewCell(style, std::move(reuseIdentifier)) {}
    std::weak_ptr<UILabel> titleLabel;
    std::weak_ptr<UILabel> subtitleLabel;
};

class QXPDetailViewController : public UIViewController, public UITableViewDataSource, public UITableViewDelegate {
public:
    // One row: the label (a localized text) and the value.
    using Row = std::pair<std::string, std::string>;

    // The page of a QXPPhoto (photo or video) or a QXPAlbum; any other object gives no
    // rows. Hides the tab bar when pushed; the rows are built here, once.
    static std::shared_ptr<QXPDetailViewController> initWithObject(std::shared_ptr<NSObject> object);
    explicit QXPDetailViewController(std::shared_ptr<NSObject> object);

    // The height the rows need in the tablet panel; 0 without rows.
    int getPadTotalHeight();
    std::shared_ptr<QXPDetailDelegate> detailDelegate() const { return detailDelegate_.lock(); }
    void setDetailDelegate(std::weak_ptr<QXPDetailDelegate> delegate) { detailDelegate_ = std::move(delegate); }
    // The Done button's action: tells the delegate `viewDetailDone`.
    void viewDetailDone(UIBarButtonItem* sender);
    void back();
    void reviseBackButton();

    const std::vector<Row>& rows() const { return rows_; }
    const std::shared_ptr<NSObject>& targetObject() const { return target_; }
    // The value of row `index`; nullopt past the last row.
    std::optional<std::string> getSubtitle(int index) const;
    // The height of row `index` in points (its value measured in the cell's label).
    int getLabelHeight(int index);
    static Row setStringFormat_value(const std::string& labelKey, const std::string& value);

    // The same information as one multi-line text.
    static std::string getPhotoDetailInformation(const QXPPhotoPtr& photo);
    static std::string getAlbumDetailInformation(const QXPAlbumPtr& album);

    // Outlets (the names keep their historical spelling).
    std::weak_ptr<UITableView> detialTableView;
    std::weak_ptr<UINavigationBar> navigationBar;
    std::weak_ptr<UINavigationItem> navitaionItem;
    UIBarButtonItemPtr done;
    std::shared_ptr<UIImageView> imageView;

    // The view lifecycle.
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewDidUnload() override;
    void didRotateFromInterfaceOrientation(int fromOrientation) override;
    bool shouldAutorotateToInterfaceOrientation(int orientation) override;

    // The table.
    int tableView_numberOfRowsInSection(UITableView* table, int section) override;
    UITableViewCellPtr tableView_cellForRowAtIndexPath(UITableView* table, NSIndexPath path) override;
    CGFloat tableView_heightForRowAtIndexPath(UITableView* table, NSIndexPath path) override;

private:
    void getInformation();
    void setupUI();

    std::shared_ptr<NSObject> target_;
    std::vector<Row> rows_;
    std::weak_ptr<QXPDetailDelegate> detailDelegate_;
};

#endif
