// The picker: one spinning column per component, 216 points high, rows of 44 points with
// the selected row in the band across the middle. A vertical drag in a column turns it
// and it settles on the nearest row; a tap above or below the band turns to that row.
// Either way the delegate hears didSelectRow once the column rests on a new row;
// selectRow in code does not call it (as on the platform).
//
// Thread safety: main thread only.
#ifndef ZQE_PLATFORM_UIKIT_UIPICKERVIEW_H
#define ZQE_PLATFORM_UIKIT_UIPICKERVIEW_H

#include <memory>
#include <string>
#include <vector>

#include "uikit/UIView.h"

class UIPickerView;

class UIPickerViewDataSource {
public:
    virtual ~UIPickerViewDataSource() = default;
    virtual int numberOfComponentsInPickerView(UIPickerView* p) = 0;
    virtual int pickerView_numberOfRowsInComponent(UIPickerView* p, int component) = 0;
};

class UIPickerViewDelegate {
public:
    virtual ~UIPickerViewDelegate() = default;
    virtual std::string pickerView_titleForRow_forComponent(UIPickerView* p, int row, int component) {
        (void)p;
        (void)component;
        return std::to_string(row);
    }
    // Negative: the default (44 high; the width shared out evenly).
    virtual CGFloat pickerView_rowHeightForComponent(UIPickerView* p, int component) {
        (void)p;
        (void)component;
        return -1;
    }
    virtual CGFloat pickerView_widthForComponent(UIPickerView* p, int component) {
        (void)p;
        (void)component;
        return -1;
    }
    virtual void pickerView_didSelectRow_inComponent(UIPickerView* p, int row, int component) {
        (void)p;
        (void)row;
        (void)component;
    }
};

class UIPickerView : public UIView {
public:
    static constexpr CGFloat kHeight = 216;
    static constexpr CGFloat kRowHeight = 44;

    explicit UIPickerView(CGRect frame = CGRectZero);

    std::shared_ptr<UIPickerViewDataSource> dataSource() const { return dataSource_.lock(); }
    void setDataSource(std::weak_ptr<UIPickerViewDataSource> d);
    std::shared_ptr<UIPickerViewDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<UIPickerViewDelegate> d);
    bool showsSelectionIndicator() const { return indicator_; }
    void setShowsSelectionIndicator(bool on);

    int numberOfComponents() const { return static_cast<int>(components_.size()); }
    int numberOfRowsInComponent(int component) const;
    CGSize rowSizeForComponent(int component) const;
    // -1 for a component without rows or out of range.
    int selectedRowInComponent(int component) const;
    // Clamped to the rows; no delegate call.
    void selectRow_inComponent_animated(int row, int component, bool animated);
    void reloadAllComponents();
    void reloadComponent(int component);
    // The column's frame in the picker (tests).
    CGRect frameOfComponent(int component) const;

    void drawRect(CGRect rect) override;
    void touchesBegan_withEvent(const UITouchSet& touches, UIEvent* event) override;
    void touchesMoved_withEvent(const UITouchSet& touches, UIEvent* event) override;
    void touchesEnded_withEvent(const UITouchSet& touches, UIEvent* event) override;
    void touchesCancelled_withEvent(const UITouchSet& touches, UIEvent* event) override;
    CGSize sizeThatFits(CGSize size) const override;

private:
    struct Component {
        int rows = 0;
        int selected = -1;
        CGFloat offset = 0;  // rows * height of the turn, the selected row at 0
        CGFloat rowHeight = kRowHeight;
        CGFloat width = -1;
        std::vector<std::string> titles;
    };
    void load(int component);
    int componentAt(CGPoint p) const;
    void settle(int component, int row, bool notify);
    std::vector<Component> components_;
    std::weak_ptr<UIPickerViewDataSource> dataSource_;
    std::weak_ptr<UIPickerViewDelegate> delegate_;
    bool indicator_ = false;
    int touched_ = -1;
    CGPoint start_{0, 0};
    CGFloat startOffset_ = 0;
    bool dragged_ = false;
};
using UIPickerViewPtr = std::shared_ptr<UIPickerView>;

#endif
