// UILabel: one or more lines of text in a font and colour, with shadow, alignment,
// truncation and shrinking to fit the width.
//
// Text is centred vertically in the bounds. With adjustsFontSizeToFitWidth on a
// one-line label, the font shrinks (in half-point steps) down to the minimum font size
// (or the minimum scale factor times the size) until the text fits; text that still does
// not fit is truncated by the line-break mode.
//
// Thread safety: main thread only.
#ifndef ZQE_PLATFORM_UIKIT_UILABEL_H
#define ZQE_PLATFORM_UIKIT_UILABEL_H

#include <string>

#include "uikit/UIFont.h"
#include "uikit/UIView.h"

class UILabel : public UIView {
public:
    explicit UILabel(CGRect frame = CGRectZero);

    const std::string& text() const { return text_; }
    void setText(const std::string& text);
    // Runs of font and colour (replaces the text); empty string clears it.
    const NSAttributedString& attributedText() const { return attributed_; }
    void setAttributedText(const NSAttributedString& text);
    UIFontPtr font() const { return font_; }
    void setFont(UIFontPtr font);
    UIColorPtr textColor() const { return color_; }
    void setTextColor(UIColorPtr c);
    UIColorPtr highlightedTextColor() const { return highlightedColor_; }
    void setHighlightedTextColor(UIColorPtr c);
    bool isHighlighted() const { return highlighted_; }
    void setHighlighted(bool h);
    bool isEnabled() const { return enabled_; }
    void setEnabled(bool e);
    UIColorPtr shadowColor() const { return shadowColor_; }
    void setShadowColor(UIColorPtr c);
    CGSize shadowOffset() const { return shadowOffset_; }
    void setShadowOffset(CGSize s);
    NSTextAlignment textAlignment() const { return alignment_; }
    void setTextAlignment(NSTextAlignment a);
    int numberOfLines() const { return lines_; }  // 0: as many as needed
    void setNumberOfLines(int n);
    NSLineBreakMode lineBreakMode() const { return lineBreak_; }
    void setLineBreakMode(NSLineBreakMode m);
    bool adjustsFontSizeToFitWidth() const { return adjusts_; }
    void setAdjustsFontSizeToFitWidth(bool on);
    CGFloat minimumFontSize() const { return minFontSize_; }
    void setMinimumFontSize(CGFloat s);
    CGFloat minimumScaleFactor() const { return minScale_; }
    void setMinimumScaleFactor(CGFloat s);
    CGFloat preferredMaxLayoutWidth() const { return preferredMax_; }
    void setPreferredMaxLayoutWidth(CGFloat w) {
        UIKit_AssertMainThread(__func__);
        preferredMax_ = w;
    }

    // The font size the text is drawn at in the current bounds (after shrinking).
    CGFloat displayedFontSize() const;

    CGSize sizeThatFits(CGSize size) const override;
    void drawRect(CGRect rect) override;
    virtual void drawTextInRect(CGRect rect);
    virtual CGRect textRectForBounds_limitedToNumberOfLines(CGRect bounds, int numberOfLines) const;

private:
    UIFontPtr effectiveFont() const;
    std::string text_;
    NSAttributedString attributed_;
    UIFontPtr font_;
    UIColorPtr color_, highlightedColor_, shadowColor_;
    CGSize shadowOffset_{0, -1};
    bool highlighted_ = false, enabled_ = true, adjusts_ = false;
    NSTextAlignment alignment_ = NSTextAlignmentLeft;
    int lines_ = 1;
    NSLineBreakMode lineBreak_ = NSLineBreakByTruncatingTail;
    CGFloat minFontSize_ = 0, minScale_ = 0, preferredMax_ = 0;
};
using UILabelPtr = std::shared_ptr<UILabel>;

#endif
