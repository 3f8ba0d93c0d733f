// The table view: sections of rows in one column over a scroll view, plain and grouped,
// cells made by the data source and reused by identifier, section headers and footers
// (titles or views), a table header and footer view, selection, reload of all or some
// rows, visible cells and scrolling to a row; the cell and the table view controller.
//
// Only the rows that intersect the visible bounds have cells: the data source is asked
// for those, and the cells that scroll out go to the reuse pool of their identifier.
//
// Thread safety: main thread only.
#ifndef ZQE_PLATFORM_UIKIT_UITABLEVIEW_H
#define ZQE_PLATFORM_UIKIT_UITABLEVIEW_H

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "uikit/UIImageView.h"
#include "uikit/UILabel.h"
#include "uikit/UIScrollView.h"
#include "uikit/UIViewController.h"

struct NSIndexPath {
    int section = 0;
    int row = 0;
    static NSIndexPath indexPathForRow_inSection(int row, int section) { return NSIndexPath{section, row}; }
    bool operator==(const NSIndexPath&) const = default;
    auto operator<=>(const NSIndexPath&) const = default;
};

enum UITableViewStyle : int { UITableViewStylePlain = 0, UITableViewStyleGrouped = 1 };
enum UITableViewCellStyle : int {
    UITableViewCellStyleDefault = 0,
    UITableViewCellStyleValue1 = 1,
    UITableViewCellStyleValue2 = 2,
    UITableViewCellStyleSubtitle = 3,
};
enum UITableViewCellAccessoryType : int {
    UITableViewCellAccessoryNone = 0,
    UITableViewCellAccessoryDisclosureIndicator = 1,
    UITableViewCellAccessoryDetailDisclosureButton = 2,
    UITableViewCellAccessoryCheckmark = 3,
};
enum UITableViewCellSelectionStyle : int {
    UITableViewCellSelectionStyleNone = 0,
    UITableViewCellSelectionStyleBlue = 1,
    UITableViewCellSelectionStyleGray = 2,
    UITableViewCellSelectionStyleDefault = 3,
};
enum UITableViewCellSeparatorStyle : int {
    UITableViewCellSeparatorStyleNone = 0,
    UITableViewCellSeparatorStyleSingleLine = 1,
};
enum UITableViewScrollPosition : int {
    UITableViewScrollPositionNone = 0,
    UITableViewScrollPositionTop = 1,
    UITableViewScrollPositionMiddle = 2,
    UITableViewScrollPositionBottom = 3,
};
enum UITableViewRowAnimation : int {
    UITableViewRowAnimationFade = 0,
    UITableViewRowAnimationNone = 5,
    UITableViewRowAnimationAutomatic = 100,
};

class UITableView;

class UITableViewCell : public UIView {
public:
    UITableViewCell(UITableViewCellStyle style = UITableViewCellStyleDefault, std::string reuseIdentifier = "");
    static constexpr CGFloat kDefaultHeight = 44;

    const std::string& reuseIdentifier() const { return reuseIdentifier_; }
    UITableViewCellStyle style() const { return style_; }
    // The subviews, made once; labels go into the content view.
    UIViewPtr contentView();
    void didMoveToSuperview() override;
    std::shared_ptr<UILabel> textLabel();
    std::shared_ptr<UILabel> detailTextLabel();
    std::shared_ptr<UIImageView> imageView();
    UIViewPtr backgroundView() const { return background_; }
    void setBackgroundView(UIViewPtr v);
    UIViewPtr selectedBackgroundView() const { return selectedBackground_; }
    void setSelectedBackgroundView(UIViewPtr v);
    UITableViewCellAccessoryType accessoryType() const { return accessory_; }
    void setAccessoryType(UITableViewCellAccessoryType a);
    UIViewPtr accessoryView() const { return accessoryView_; }
    void setAccessoryView(UIViewPtr v);
    UITableViewCellSelectionStyle selectionStyle() const { return selectionStyle_; }
    void setSelectionStyle(UITableViewCellSelectionStyle s) { selectionStyle_ = s; }
    bool isSelected() const { return selected_; }
    void setSelected(bool on) { setSelected_animated(on, false); }
    virtual void setSelected_animated(bool on, bool animated);
    bool isHighlighted() const { return highlighted_; }
    virtual void setHighlighted_animated(bool on, bool animated);
    // Called before the table hands the cell out again.
    virtual void prepareForReuse() {}

    void layoutSubviews() override;
    void drawRect(CGRect rect) override;
    void touchesBegan_withEvent(const UITouchSet& touches, UIEvent* event) override;
    void touchesEnded_withEvent(const UITouchSet& touches, UIEvent* event) override;
    void touchesCancelled_withEvent(const UITouchSet& touches, UIEvent* event) override;

    std::weak_ptr<UITableView> table_;

private:
    UITableViewCellStyle style_;
    std::string reuseIdentifier_;
    UIViewPtr content_, background_, selectedBackground_, accessoryView_;
    std::shared_ptr<UILabel> text_, detail_;
    std::shared_ptr<UIImageView> image_;
    std::shared_ptr<UILabel> accessoryMark_;
    UITableViewCellAccessoryType accessory_ = UITableViewCellAccessoryNone;
    UITableViewCellSelectionStyle selectionStyle_ = UITableViewCellSelectionStyleBlue;
    bool selected_ = false, highlighted_ = false;
};
using UITableViewCellPtr = std::shared_ptr<UITableViewCell>;

class UITableViewDataSource {
public:
    virtual ~UITableViewDataSource() = default;
    virtual int numberOfSectionsInTableView(UITableView* t) {
        (void)t;
        return 1;
    }
    virtual int tableView_numberOfRowsInSection(UITableView* t, int section) = 0;
    virtual UITableViewCellPtr tableView_cellForRowAtIndexPath(UITableView* t, NSIndexPath p) = 0;
    virtual std::string tableView_titleForHeaderInSection(UITableView* t, int section) {
        (void)t;
        (void)section;
        return "";
    }
    virtual std::string tableView_titleForFooterInSection(UITableView* t, int section) {
        (void)t;
        (void)section;
        return "";
    }
};

// Heights: a negative answer (the default) means "the table's own value".
class UITableViewDelegate : public UIScrollViewDelegate {
public:
    virtual CGFloat tableView_heightForRowAtIndexPath(UITableView* t, NSIndexPath p) {
        (void)t;
        (void)p;
        return -1;
    }
    virtual CGFloat tableView_heightForHeaderInSection(UITableView* t, int section) {
        (void)t;
        (void)section;
        return -1;
    }
    virtual CGFloat tableView_heightForFooterInSection(UITableView* t, int section) {
        (void)t;
        (void)section;
        return -1;
    }
    virtual UIViewPtr tableView_viewForHeaderInSection(UITableView* t, int section) {
        (void)t;
        (void)section;
        return nullptr;
    }
    virtual UIViewPtr tableView_viewForFooterInSection(UITableView* t, int section) {
        (void)t;
        (void)section;
        return nullptr;
    }
    virtual void tableView_willDisplayCell_forRowAtIndexPath(UITableView* t, UITableViewCell* c, NSIndexPath p) {
        (void)t;
        (void)c;
        (void)p;
    }
    // Return false to refuse the selection.
    virtual bool tableView_shouldSelectRowAtIndexPath(UITableView* t, NSIndexPath p) {
        (void)t;
        (void)p;
        return true;
    }
    virtual void tableView_didSelectRowAtIndexPath(UITableView* t, NSIndexPath p) {
        (void)t;
        (void)p;
    }
    virtual void tableView_didDeselectRowAtIndexPath(UITableView* t, NSIndexPath p) {
        (void)t;
        (void)p;
    }
};

class UITableView : public UIScrollView {
public:
    explicit UITableView(CGRect frame = CGRectZero, UITableViewStyle style = UITableViewStylePlain);
    UITableViewStyle style() const { return style_; }

    std::shared_ptr<UITableViewDataSource> dataSource() const { return dataSource_.lock(); }
    void setDataSource(std::weak_ptr<UITableViewDataSource> d);
    std::shared_ptr<UITableViewDelegate> tableDelegate() const { return tableDelegate_.lock(); }
    // The delegate is also the scroll view's delegate.
    void setDelegate(std::weak_ptr<UITableViewDelegate> d);

    CGFloat rowHeight() const { return rowHeight_; }
    void setRowHeight(CGFloat h) { rowHeight_ = h; }
    CGFloat sectionHeaderHeight() const { return headerHeight_; }
    void setSectionHeaderHeight(CGFloat h) { headerHeight_ = h; }
    CGFloat sectionFooterHeight() const { return footerHeight_; }
    void setSectionFooterHeight(CGFloat h) { footerHeight_ = h; }
    UIViewPtr tableHeaderView() const { return tableHeader_; }
    void setTableHeaderView(UIViewPtr v);
    UIViewPtr tableFooterView() const { return tableFooter_; }
    void setTableFooterView(UIViewPtr v);
    UIViewPtr backgroundView() const { return backgroundView_; }
    void setBackgroundView(UIViewPtr v);
    UITableViewCellSeparatorStyle separatorStyle() const { return separatorStyle_; }
    void setSeparatorStyle(UITableViewCellSeparatorStyle s);
    UIColorPtr separatorColor() const { return separatorColor_; }
    void setSeparatorColor(UIColorPtr c);
    bool allowsSelection() const { return allowsSelection_; }
    void setAllowsSelection(bool on) { allowsSelection_ = on; }

    // Throws away every cell and asks the data source again; the offset stays (clamped).
    void reloadData();
    // Asks again for these rows' cells (their heights too); the offset stays.
    void reloadRowsAtIndexPaths_withRowAnimation(const std::vector<NSIndexPath>& paths, UITableViewRowAnimation a);
    void reloadSections_withRowAnimation(const std::vector<int>& sections, UITableViewRowAnimation a);
    void beginUpdates() {}
    void endUpdates() { reloadData(); }
    void insertRowsAtIndexPaths_withRowAnimation(const std::vector<NSIndexPath>&, UITableViewRowAnimation) {
        reloadData();
    }
    void deleteRowsAtIndexPaths_withRowAnimation(const std::vector<NSIndexPath>&, UITableViewRowAnimation) {
        reloadData();
    }

    // A cell from the reuse pool (prepareForReuse called), or null.
    UITableViewCellPtr dequeueReusableCellWithIdentifier(const std::string& identifier);
    // The cell of a visible row, or null.
    UITableViewCellPtr cellForRowAtIndexPath(NSIndexPath p) const;
    std::vector<UITableViewCellPtr> visibleCells() const;
    std::vector<NSIndexPath> indexPathsForVisibleRows() const;
    // The row of a cell, or {-1, -1}.
    NSIndexPath indexPathForCell(const UITableViewCell* cell) const;
    NSIndexPath indexPathForRowAtPoint(CGPoint p) const;

    int numberOfSections() const { return static_cast<int>(sections_.size()); }
    int numberOfRowsInSection(int s) const;
    CGRect rectForRowAtIndexPath(NSIndexPath p) const;
    CGRect rectForSection(int section) const;
    CGRect rectForHeaderInSection(int section) const;
    CGRect rectForFooterInSection(int section) const;
    void scrollToRowAtIndexPath_atScrollPosition_animated(NSIndexPath p, UITableViewScrollPosition pos, bool animated);

    // Selection (one row).
    bool hasSelection() const { return hasSelection_; }
    NSIndexPath indexPathForSelectedRow() const { return selected_; }
    void selectRowAtIndexPath_animated_scrollPosition(NSIndexPath p, bool animated, UITableViewScrollPosition pos);
    void deselectRowAtIndexPath_animated(NSIndexPath p, bool animated);
    // A tap on a cell (the cell calls it).
    void cellTapped(UITableViewCell* cell);

    void layoutSubviews() override;
    void drawRect(CGRect rect) override;

protected:
    void contentOffsetChanged() override { setNeedsLayout(); }
    // After every reload and layout of the rows: a table that shows something of its own
    // over its rows (a line saying it has none) follows their number here.
    virtual void rowsLaidOut() {}

private:
    struct Section {
        CGFloat top = 0, headerHeight = 0, footerHeight = 0;
        std::vector<CGFloat> rowTops, rowHeights;
        std::string headerTitle, footerTitle;
    };
    void measure();
    // After a change of the table's width (a turn, a narrower pane): the table header and
    // footer, the content and the rows on screen take the new width; heights stay.
    void followWidth();
    void layoutRows();
    void discardCells();
    CGFloat headerHeightFor(int section, const std::string& title) const;
    CGFloat footerHeightFor(int section, const std::string& title) const;

    UITableViewStyle style_;
    std::weak_ptr<UITableViewDataSource> dataSource_;
    std::weak_ptr<UITableViewDelegate> tableDelegate_;
    CGFloat rowHeight_ = UITableViewCell::kDefaultHeight, headerHeight_ = 22, footerHeight_ = 22;
    UIViewPtr tableHeader_, tableFooter_, backgroundView_;
    UITableViewCellSeparatorStyle separatorStyle_ = UITableViewCellSeparatorStyleSingleLine;
    UIColorPtr separatorColor_;
    bool allowsSelection_ = true, measured_ = false, hasSelection_ = false;
    NSIndexPath selected_{-1, -1};
    std::vector<Section> sections_;
    CGFloat sectionsTop_ = 0;
    CGFloat measuredWidth_ = 0;  // the width the rows were laid out for
    std::map<NSIndexPath, UITableViewCellPtr> visible_;
    std::map<std::string, std::vector<UITableViewCellPtr>> pool_;
    std::map<int, UIViewPtr> headers_, footers_;
};
using UITableViewPtr = std::shared_ptr<UITableView>;

class UITableViewController : public UIViewController, public UITableViewDataSource, public UITableViewDelegate {
public:
    explicit UITableViewController(UITableViewStyle style = UITableViewStylePlain) : style_(style) {}
    UITableViewPtr tableView();
    void setTableView(UITableViewPtr t);
    bool clearsSelectionOnViewWillAppear() const { return clears_; }
    void setClearsSelectionOnViewWillAppear(bool on) { clears_ = on; }
    void loadView() override;
    void viewWillAppear(bool animated) override;
    int tableView_numberOfRowsInSection(UITableView*, int) override { return 0; }
    UITableViewCellPtr tableView_cellForRowAtIndexPath(UITableView*, NSIndexPath) override { return nullptr; }

private:
    UITableViewStyle style_;
    bool clears_ = true;
};

#endif
