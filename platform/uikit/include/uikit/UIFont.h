// UIFont, text measurement and string drawing.
//
// Fonts resolve through fontconfig to the fonts installed with the project: the system
// font and every "Helvetica..." name to Liberation Sans (width-compatible with
// Helvetica), with DejaVu and WenQuanYi Micro Hei as fallbacks for other scripts. A
// name ending in "-Bold" (or containing "Bold") selects the bold weight. Sizes are in
// points, and one point is one unit of the view coordinate space.
//
// Measuring goes through a TextMetrics seam: the default measures the real fonts; a
// test may install fixed advances where a layout threshold must not depend on fonts.
//
// Thread safety: fonts are immutable; measuring may be called from any thread; drawing
// only where the graphics context is (the main thread for views).
#ifndef ZQE_PLATFORM_UIKIT_UIFONT_H
#define ZQE_PLATFORM_UIKIT_UIFONT_H

#include <memory>
#include <string>
#include <vector>

#include "dispatch/NSObject.h"
#include "uikit/CGGeometry.h"
#include "uikit/UIColor.h"

class UIFont;
using UIFontPtr = std::shared_ptr<const UIFont>;

class UIFont : public NSObject {
public:
    static UIFontPtr systemFontOfSize(CGFloat size);
    static UIFontPtr boldSystemFontOfSize(CGFloat size);
    static UIFontPtr italicSystemFontOfSize(CGFloat size);
    // Any name; unknown families fall back to the system family (never null).
    static UIFontPtr fontWithName_size(const std::string& name, CGFloat size);
    static CGFloat systemFontSize() { return 14; }
    static CGFloat labelFontSize() { return 17; }
    static CGFloat buttonFontSize() { return 18; }
    static CGFloat smallSystemFontSize() { return 12; }

    UIFontPtr fontWithSize(CGFloat size) const;
    const std::string& fontName() const { return name_; }
    std::string familyName() const;
    CGFloat pointSize() const { return size_; }
    bool isBold() const { return bold_; }
    bool isItalic() const { return italic_; }
    // Metrics in points (descender is negative, as on the platform).
    CGFloat ascender() const;
    CGFloat descender() const;
    CGFloat lineHeight() const;
    CGFloat leading() const;
    CGFloat capHeight() const;
    CGFloat xHeight() const;

    UIFont(std::string name, CGFloat size, bool bold, bool italic);

private:
    std::string name_;
    CGFloat size_;
    bool bold_, italic_;
};

enum NSLineBreakMode : int {
    NSLineBreakByWordWrapping = 0,
    NSLineBreakByCharWrapping = 1,
    NSLineBreakByClipping = 2,
    NSLineBreakByTruncatingHead = 3,
    NSLineBreakByTruncatingTail = 4,
    NSLineBreakByTruncatingMiddle = 5,
};
using UILineBreakMode = NSLineBreakMode;

enum NSTextAlignment : int {
    NSTextAlignmentLeft = 0,
    NSTextAlignmentCenter = 1,
    NSTextAlignmentRight = 2,
    NSTextAlignmentJustified = 3,
    NSTextAlignmentNatural = 4,
};
using UITextAlignment = NSTextAlignment;

// The measuring seam.
class TextMetrics {
public:
    virtual ~TextMetrics() = default;
    // The advance of `text` on one line.
    virtual CGFloat lineWidth(const std::string& text, const UIFont& font) = 0;
    virtual CGFloat lineHeight(const UIFont& font) = 0;
    // Lines of `text` broken to `width` by `mode` (word or character wrapping; the other
    // modes wrap by words like the platform's multi-line labels). Explicit newlines
    // always break.
    virtual std::vector<std::string> wrap(const std::string& text, const UIFont& font, CGFloat width,
                                          NSLineBreakMode mode);
};
// Installs `metrics` (null: the real fonts again). Tests only; not thread-safe with
// measuring in progress.
void TextMetrics_Install(std::shared_ptr<TextMetrics> metrics);
TextMetrics& TextMetrics_Current();
// A metrics with every character `advance` wide and lines `lineFactor` * size high.
std::shared_ptr<TextMetrics> TextMetrics_Fixed(CGFloat advanceFactor, CGFloat lineFactor);

// The text-measurement additions of strings (sizes rounded up to whole points).
CGSize NSString_sizeWithFont(const std::string& text, const UIFontPtr& font);
CGSize NSString_sizeWithFont_forWidth_lineBreakMode(const std::string& text, const UIFontPtr& font, CGFloat width,
                                                    NSLineBreakMode mode);
// Multi-line: wraps to the constrained width and stops at the constrained height.
CGSize NSString_sizeWithFont_constrainedToSize_lineBreakMode(const std::string& text, const UIFontPtr& font,
                                                             CGSize size, NSLineBreakMode mode);
CGSize NSString_sizeWithFont_constrainedToSize(const std::string& text, const UIFontPtr& font, CGSize size);
// One line shrunk from the font's size down to `minFontSize` until it fits `width`;
// stores the size used in *actualFontSize (may be null). Truncates by `mode` when even
// the minimum does not fit.
CGSize NSString_sizeWithFont_minFontSize_actualFontSize_forWidth_lineBreakMode(const std::string& text,
                                                                               const UIFontPtr& font,
                                                                               CGFloat minFontSize,
                                                                               CGFloat* actualFontSize, CGFloat width,
                                                                               NSLineBreakMode mode);
// One line truncated to `width` by `mode` (the text that would be drawn).
std::string NSString_truncate(const std::string& text, const UIFontPtr& font, CGFloat width, NSLineBreakMode mode);

// Drawing in the current graphics context, in its fill colour (the platform's string
// drawing additions). Return the size drawn.
CGSize NSString_drawAtPoint_withFont(const std::string& text, CGPoint point, const UIFontPtr& font);
CGSize NSString_drawInRect_withFont_lineBreakMode_alignment(const std::string& text, CGRect rect, const UIFontPtr& font,
                                                            NSLineBreakMode mode, NSTextAlignment alignment);
inline CGSize NSString_drawInRect_withFont(const std::string& text, CGRect rect, const UIFontPtr& font) {
    return NSString_drawInRect_withFont_lineBreakMode_alignment(text, rect, font, NSLineBreakByWordWrapping,
                                                                NSTextAlignmentLeft);
}

// Attributed text: font and colour over UTF-16 ranges of one string.
struct NSTextRun {
    size_t location = 0, length = 0;  // UTF-16 units
    UIFontPtr font;                   // null: the label's font
    UIColorPtr color;                 // null: the label's colour
    UIColorPtr backgroundColor;
};
struct NSAttributedString {
    std::string string;
    std::vector<NSTextRun> runs;  // in order, not overlapping
    size_t length() const;        // UTF-16 units
};

#endif
