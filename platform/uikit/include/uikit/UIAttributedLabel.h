// The link label: a label of attributed text (font and colour over UTF-16 ranges, a
// background colour, at most numberOfLines lines, wrapped by words) in which ranges can
// be links to addresses. A tap that ends on a link calls the delegate's
// attributedLabel_didSelectLinkWithURL with that link's address, on the main thread.
// Links are drawn in the link colour and underlined; while touched, in the active colour.
//
// Thread safety: main thread only.
#ifndef ZQE_PLATFORM_UIKIT_UIATTRIBUTEDLABEL_H
#define ZQE_PLATFORM_UIKIT_UIATTRIBUTEDLABEL_H

#include <memory>
#include <string>
#include <vector>

#include "foundation/NSString.h"
#include "uikit/UILabel.h"

class UIAttributedLabel;

class UIAttributedLabelDelegate {
public:
    virtual ~UIAttributedLabelDelegate() = default;
    virtual void attributedLabel_didSelectLinkWithURL(UIAttributedLabel* label, const std::string& url) {
        (void)label;
        (void)url;
    }
};

class UIAttributedLabel : public UILabel {
public:
    struct Link {
        std::string url;
        NSRange range;  // UTF-16 units of the text
    };
    // A laid-out word (or piece of one) with its place, for drawing and hit-testing.
    struct Piece {
        size_t location = 0, length = 0;  // UTF-16 units
        std::string text;
        CGRect frame;
        UIFontPtr font;
        UIColorPtr color, background;
        int link = -1;  // index in links(), -1: none
    };

    explicit UIAttributedLabel(CGRect frame = CGRectZero);

    std::shared_ptr<UIAttributedLabelDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<UIAttributedLabelDelegate> d) { delegate_ = std::move(d); }

    // A range that reaches past the text is cut to it; an empty one is ignored.
    void addLinkToURL_withRange(const std::string& url, NSRange range);
    const std::vector<Link>& links() const { return links_; }
    void removeAllLinks();
    UIColorPtr linkColor() const { return linkColor_; }
    void setLinkColor(UIColorPtr c);
    UIColorPtr activeLinkColor() const { return activeColor_; }
    void setActiveLinkColor(UIColorPtr c);

    // The link at a point of the label's bounds, -1 when none.
    int linkAtPoint(CGPoint p) const;
    // The height the text takes at `width` (within numberOfLines).
    CGFloat heightForWidth(CGFloat width) const;
    // The pieces of the last layout (tests).
    std::vector<Piece> layoutPieces(CGFloat width) const;

    CGSize sizeThatFits(CGSize size) const override;
    void drawTextInRect(CGRect rect) override;
    void touchesBegan_withEvent(const UITouchSet& touches, UIEvent* event) override;
    void touchesEnded_withEvent(const UITouchSet& touches, UIEvent* event) override;
    void touchesCancelled_withEvent(const UITouchSet& touches, UIEvent* event) override;

private:
    std::vector<Link> links_;
    UIColorPtr linkColor_, activeColor_;
    int active_ = -1;
    std::weak_ptr<UIAttributedLabelDelegate> delegate_;
};
using UIAttributedLabelPtr = std::shared_ptr<UIAttributedLabel>;

#endif
