// UILabel and UIImageView.
#include <algorithm>
#include <cmath>

#include "internal.h"
#include "uikit/UIImageView.h"
#include "uikit/UILabel.h"
#include "view_internal.h"

// Implements a text label and a picture view that paint from stored state. Setters assert the main
// thread, store a value and ask for a redraw; drawing later reads whatever is stored then. For the
// label, one font choice feeds both measuring and drawing, so shrunken text is measured as it is
// painted. For the picture view, the frame shown is computed from the clock at each draw, while a
// chain of delayed main-queue calls merely requests the redraws. A generation counter, bumped at
// each start and stop, ends chains left over from an earlier run.
UILabel::UILabel(CGRect frame) : UIView(frame), font_(UIFont::systemFontOfSize(17)), color_(UIColor::blackColor()) {
    setUserInteractionEnabled(false);
    setOpaque(false);
    setContentMode(UIViewContentModeRedraw);
}

// The assertion sits inside the generated body so that its __func__ gives the setter's own name.
// Values are not compared with the old ones, so setting an equal value still requests a redraw.
#define LABEL_SETTER(name, member, type) \
    void UILabel::name(type v) {         \
        UIKIT_ASSERT_MAIN();             \
        member = v;                      \
        setNeedsDisplay();               \
    }
LABEL_SETTER(setTextColor, color_, UIColorPtr)
LABEL_SETTER(setHighlightedTextColor, highlightedColor_, UIColorPtr)
LABEL_SETTER(setHighlighted, highlighted_, bool)
LABEL_SETTER(setEnabled, enabled_, bool)
LABEL_SETTER(setShadowColor, shadowColor_, UIColorPtr)
LABEL_SETTER(setShadowOffset, shadowOffset_, CGSize)
LABEL_SETTER(setTextAlignment, alignment_, NSTextAlignment)
LABEL_SETTER(setNumberOfLines, lines_, int)
LABEL_SETTER(setLineBreakMode, lineBreak_, NSLineBreakMode)
LABEL_SETTER(setAdjustsFontSizeToFitWidth, adjusts_, bool)
LABEL_SETTER(setMinimumFontSize, minFontSize_, CGFloat)
LABEL_SETTER(setMinimumScaleFactor, minScale_, CGFloat)
#undef LABEL_SETTER

void UILabel::setText(const std::string& text) {
    UIKIT_ASSERT_MAIN();
    text_ = text;
    // Dropping the runs matters: drawTextInRect prefers them whenever there are any, and would cut
    // the new text by the old run lengths.
    attributed_ = {};
    setNeedsDisplay();
}

void UILabel::setAttributedText(const NSAttributedString& text) {
    UIKIT_ASSERT_MAIN();
    attributed_ = text;
    // Measuring and the empty-text checks read only text_, so the plain string has to follow the
    // attributed one.
    text_ = text.string;
    setNeedsDisplay();
}

void UILabel::setFont(UIFontPtr font) {
    UIKIT_ASSERT_MAIN();
    // A null font falls back to the constructor's default, because the measuring methods
    // dereference font_ without a check.
    font_ = font ? std::move(font) : UIFont::systemFontOfSize(17);
    setNeedsDisplay();
}

// Shrinks only a non-empty, single-line text with adjustment on; otherwise the set font is used as
// it is. The width it fits to is that of the label's current bounds, not of a rectangle a caller
// is measuring or drawing in.
UIFontPtr UILabel::effectiveFont() const {
    if (!adjusts_ || lines_ != 1 || text_.empty()) return font_;
    // An explicit minimum size wins over the scale factor: a 17-point font with a factor of 0.5
    // and no minimum size may go down to 8.5. With neither set, the minimum is the font's own
    // size, which leaves no room to shrink.
    CGFloat minimum =
        minFontSize_ > 0 ? minFontSize_ : (minScale_ > 0 ? font_->pointSize() * minScale_ : font_->pointSize());
    CGFloat actual = font_->pointSize();
    NSString_sizeWithFont_minFontSize_actualFontSize_forWidth_lineBreakMode(text_, font_, minimum, &actual,
                                                                            bounds().size.width, lineBreak_);
    return actual == font_->pointSize() ? font_ : font_->fontWithSize(actual);
}

CGFloat UILabel::displayedFontSize() const {
    return effectiveFont()->pointSize();
}

// The result keeps the origin of b and never exceeds its size. With a positive line limit the
// height allowed is that many line heights, so 3 lines of 20 points give 60; with 0 it is the
// height of b.
CGRect UILabel::textRectForBounds_limitedToNumberOfLines(CGRect b, int lines) const {
    if (text_.empty()) return CGRectMake(b.origin.x, b.origin.y, 0, 0);
    UIFontPtr f = effectiveFont();
    CGSize s;
    if (lines == 1) {
        s = NSString_sizeWithFont_forWidth_lineBreakMode(text_, f, b.size.width, lineBreak_);
    } else {
        CGFloat lh = TextMetrics_Current().lineHeight(*f);
        CGFloat maxH = lines > 0 ? lh * lines : b.size.height;
        s = NSString_sizeWithFont_constrainedToSize_lineBreakMode(text_, f, CGSizeMake(b.size.width, maxH), lineBreak_);
    }
    return CGRectMake(b.origin.x, b.origin.y, std::min(s.width, b.size.width), std::min(s.height, b.size.height));
}

CGSize UILabel::sizeThatFits(CGSize size) const {
    if (text_.empty()) return CGSizeZero;
    // One line is measured with the unshrunk font and ignores the offered width, so the answer is
    // the size at which no shrinking is needed.
    if (lines_ == 1) return NSString_sizeWithFont(text_, font_);
    // Without an offered width the preferred maximum applies, and failing that 1e6, which stands
    // for no limit; the height below uses the same figure when the line count is 0.
    CGFloat width = size.width > 0 ? size.width : (preferredMax_ > 0 ? preferredMax_ : 1e6);
    CGFloat lh = TextMetrics_Current().lineHeight(*font_);
    CGFloat maxH = lines_ > 0 ? lh * lines_ : 1e6;
    return NSString_sizeWithFont_constrainedToSize_lineBreakMode(text_, font_, CGSizeMake(width, maxH), lineBreak_);
}

void UILabel::drawRect(CGRect) {
    drawTextInRect(bounds());
}

void UILabel::drawTextInRect(CGRect rect) {
    CGContextRef c = UIGraphicsGetCurrentContext();
    if (!c || text_.empty()) return;
    UIFontPtr f = effectiveFont();
    auto& m = TextMetrics_Current();
    CGFloat lh = m.lineHeight(*f);
    int lines = lines_;
    CGRect textRect = textRectForBounds_limitedToNumberOfLines(rect, lines);
    // Centred vertically, as the platform's labels draw.
    CGFloat h = lines == 1 ? lh : textRect.size.height;
    // Keeps the full width, since alignment is worked out within it, and floors the offset to
    // whole points: a 21-point line in a 50-point rectangle starts 14 down, not 14.5. A single
    // line taller than the rectangle gets a negative offset and sticks out on both sides.
    CGRect r = CGRectMake(rect.origin.x, rect.origin.y + std::floor((rect.size.height - h) / 2), rect.size.width, h);
    if (lines == 1) r.size.height = lh;
    if (!attributed_.runs.empty()) {
        // Runs in order on one line (the attributed labels of the app are one-line
        // texts with coloured parts; multi-line runs wrap by whole runs).
        CGFloat x = r.origin.x, y = r.origin.y;
        size_t byte = 0;
        // Run lengths count UTF-16 units while text_ holds UTF-8, so this walks characters by
        // their lead byte. A four-byte character counts as two units (a surrogate pair): one ASCII
        // letter, one two-byte letter and one four-byte character make 4 units and 7 bytes.
        auto utf16Len = [](const std::string& s, size_t from, size_t units, size_t* outBytes) {
            size_t i = from, n = 0;
            while (i < s.size() && n < units) {
                unsigned char ch = static_cast<unsigned char>(s[i]);
                size_t len = ch < 0x80 ? 1 : ch < 0xE0 ? 2 : ch < 0xF0 ? 3 : 4;
                n += len == 4 ? 2 : 1;
                i += len;
            }
            *outBytes = i - from;
        };
        for (const auto& run : attributed_.runs) {
            size_t bytes;
            utf16Len(text_, byte, run.length, &bytes);
            std::string piece = text_.substr(byte, bytes);
            byte += bytes;
            UIFontPtr rf = run.font ? run.font : f;
            CGFloat w = m.lineWidth(piece, *rf);
            // The first run on a line is never wrapped, however wide; otherwise an oversized run
            // would leave an empty line above it.
            if (lines != 1 && x > r.origin.x && x + w > rect.origin.x + rect.size.width) {
                x = rect.origin.x;
                y += lh;
            }
            if (run.backgroundColor) {
                CGContextSetFillColorWithColor(c, run.backgroundColor);
                CGContextFillRect(c, CGRectMake(x, y, w, lh));
            }
            // Set anew for each run, after the background, because both use the context's fill
            // colour.
            CGContextSetFillColorWithColor(c, run.color ? run.color : color_);
            NSString_drawAtPoint_withFont(piece, CGPointMake(x, y), rf);
            x += w;
        }
        return;
    }
    if (shadowColor_ && shadowColor_->alpha() > 0) {
        CGContextSetFillColorWithColor(c, shadowColor_);
        NSString_drawInRect_withFont_lineBreakMode_alignment(
            text_, CGRectOffset(r, shadowOffset_.width, shadowOffset_.height), f, lineBreak_, alignment_);
    }
    UIColorPtr color = highlighted_ && highlightedColor_ ? highlightedColor_ : color_;
    // Comes after the highlight choice, so a disabled label is grey even while highlighted.
    if (!enabled_) color = UIColor::colorWithWhite_alpha(0.56, 1);
    CGContextSetFillColorWithColor(c, color);
    NSString_drawInRect_withFont_lineBreakMode_alignment(text_, r, f, lineBreak_, alignment_);
}

// ---------------------------------------------------------------------------------------
// UIImageView.

UIImageView::UIImageView(CGRect frame) : UIView(frame) {
    setUserInteractionEnabled(false);
    setOpaque(false);
    setContentMode(UIViewContentModeScaleToFill);
}

UIImageView::UIImageView(UIImagePtr image) : UIImageView(image, nullptr) {}

// The frame is taken from the picture's size in points before the body moves the pointer away.
UIImageView::UIImageView(UIImagePtr image, UIImagePtr highlighted)
    : UIImageView(image ? CGRectMake(0, 0, image->size().width, image->size().height) : CGRectZero) {
    image_ = std::move(image);
    highlightedImage_ = std::move(highlighted);
}

void UIImageView::setImage(UIImagePtr image) {
    UIKIT_ASSERT_MAIN();
    if (image == image_) return;
    image_ = std::move(image);
    setNeedsDisplay();
    // A picture with frames of its own starts by itself, unless explicit animation frames are set,
    // which take precedence over it.
    if (image_ && !image_->images().empty() && animationImages_.empty()) startAnimating();
}

void UIImageView::setHighlightedImage(UIImagePtr image) {
    UIKIT_ASSERT_MAIN();
    highlightedImage_ = std::move(image);
    setNeedsDisplay();
}

void UIImageView::setHighlighted(bool h) {
    UIKIT_ASSERT_MAIN();
    if (h == highlighted_) return;
    highlighted_ = h;
    setNeedsDisplay();
}

void UIImageView::setDrawsDimmed(bool on) {
    UIKIT_ASSERT_MAIN();
    if (on == dimmed_) return;
    dimmed_ = on;
    setNeedsDisplay();
}

void UIImageView::setAnimationImages(std::vector<UIImagePtr> images) {
    UIKIT_ASSERT_MAIN();
    animationImages_ = std::move(images);
    if (animationImages_.empty()) stopAnimating();
    setNeedsDisplay();
}

namespace {
// Explicit frames win over those carried by the image. The static empty list gives the reference
// something lasting to point to when there is neither.
const std::vector<UIImagePtr>& framesOf(const std::vector<UIImagePtr>& explicitFrames, const UIImagePtr& image) {
    static const std::vector<UIImagePtr> none;
    if (!explicitFrames.empty()) return explicitFrames;
    return image ? image->images() : none;
}
}  // namespace

void UIImageView::startAnimating() {
    UIKIT_ASSERT_MAIN();
    if (framesOf(animationImages_, image_).empty()) return;
    animating_ = true;
    animationStart_ = UIKit_Now();
    // A callback still pending from an earlier start now finds a different generation and quits,
    // so a restart never leaves two chains running.
    ++animationGeneration_;
    setNeedsDisplay();
    scheduleFrame();
}

void UIImageView::stopAnimating() {
    UIKIT_ASSERT_MAIN();
    if (!animating_) return;
    animating_ = false;
    ++animationGeneration_;
    setNeedsDisplay();
}

// Returns -1 when not animating, which makes drawRect use the still picture. With 4 frames over 2
// seconds, 1.2 seconds in gives 2.4, so frame 2; 2.6 seconds gives 5.2, which wraps to frame 1.
int UIImageView::currentAnimationFrame() const {
    const auto& frames = framesOf(animationImages_, image_);
    if (!animating_ || frames.empty()) return -1;
    double duration = !animationImages_.empty() ? animationDuration_ : image_->duration();
    // No duration set means 30 frames a second: 6 frames take 0.2 seconds.
    if (duration <= 0) duration = frames.size() / 30.0;
    double elapsed = UIKit_Now() - animationStart_;
    size_t n = frames.size();
    // The small addend keeps a time exactly on a frame boundary from rounding down to the previous
    // frame.
    size_t index = static_cast<size_t>(std::floor(elapsed / duration * n + 1e-9));
    return static_cast<int>(index % n);
}

void UIImageView::scheduleFrame() {
    const auto& frames = framesOf(animationImages_, image_);
    if (!animating_ || frames.empty()) return;
    double duration = !animationImages_.empty() ? animationDuration_ : image_->duration();
    if (duration <= 0) duration = frames.size() / 30.0;
    double step = duration / frames.size();
    double elapsed = UIKit_Now() - animationStart_;
    // A repeat count of 0 runs without end. Three repeats of 2 seconds finish at 6, and the redraw
    // then shows the still picture again.
    if (repeatCount_ > 0 && elapsed >= repeatCount_ * duration - 1e-9) {
        animating_ = false;
        setNeedsDisplay();
        return;
    }
    // Time left to the next boundary, counted from the animation's start so that late callbacks
    // don't add up to a drift: with steps of 0.5 and 1.2 elapsed, it is 1.5 - 1.2 = 0.3.
    double next = (std::floor(elapsed / step + 1e-9) + 1) * step - elapsed;
    std::weak_ptr<NSObject> weak = weak_from_this();
    unsigned gen = animationGeneration_;
    // Rounded up to a whole nanosecond: a delay cut to 0 would find the same frame again
    // at the same moment (virtual time stands still) and schedule itself for ever.
    const int64_t delay = std::max<int64_t>(1, static_cast<int64_t>(std::ceil(next * 1e9)));
    dispatch_after(dispatch_time(DISPATCH_TIME_NOW, delay), dispatch_get_main_queue(),
                   [weak, gen, this] {
                       // The weak pointer is tested first, because the generation is read through
                       // this, which is valid only while the view lives.
                       if (!weak.lock() || gen != animationGeneration_) return;
                       setNeedsDisplay();
                       scheduleFrame();
                   });
}

CGSize UIImageView::sizeThatFits(CGSize) const {
    return image_ ? image_->size() : CGSizeZero;
}

CGRect UIViewContentModeRect(UIViewContentMode mode, CGRect b, CGSize s) {
    if (s.width <= 0 || s.height <= 0) return b;
    CGFloat x = b.origin.x, y = b.origin.y, w = b.size.width, h = b.size.height;
    switch (mode) {
        case UIViewContentModeScaleAspectFit:
        case UIViewContentModeScaleAspectFill: {
            CGFloat sx = w / s.width, sy = h / s.height;
            CGFloat k = mode == UIViewContentModeScaleAspectFit ? std::min(sx, sy) : std::max(sx, sy);
            CGFloat dw = s.width * k, dh = s.height * k;
            return CGRectMake(x + (w - dw) / 2, y + (h - dh) / 2, dw, dh);
        }
        case UIViewContentModeCenter:
            return CGRectMake(x + (w - s.width) / 2, y + (h - s.height) / 2, s.width, s.height);
        case UIViewContentModeTop:
            return CGRectMake(x + (w - s.width) / 2, y, s.width, s.height);
        case UIViewContentModeBottom:
            return CGRectMake(x + (w - s.width) / 2, y + h - s.height, s.width, s.height);
        case UIViewContentModeLeft:
            return CGRectMake(x, y + (h - s.height) / 2, s.width, s.height);
        case UIViewContentModeRight:
            return CGRectMake(x + w - s.width, y + (h - s.height) / 2, s.width, s.height);
        case UIViewContentModeTopLeft:
            return CGRectMake(x, y, s.width, s.height);
        case UIViewContentModeTopRight:
            return CGRectMake(x + w - s.width, y, s.width, s.height);
        case UIViewContentModeBottomLeft:
            return CGRectMake(x, y + h - s.height, s.width, s.height);
        case UIViewContentModeBottomRight:
            return CGRectMake(x + w - s.width, y + h - s.height, s.width, s.height);
        default:
            return b;
    }
}

void UIImageView::drawRect(CGRect) {
    UIImagePtr img = highlighted_ && highlightedImage_ ? highlightedImage_ : image_;
    int frame = currentAnimationFrame();
    // A running animation takes precedence over the highlighted picture.
    if (frame >= 0) img = framesOf(animationImages_, image_)[static_cast<size_t>(frame)];
    if (!img) {
        internal().drewNothing = true;
        return;
    }
    CGRect r = UIViewContentModeRect(contentMode(), bounds(), img->size());
    img->drawInRect(r);
    if (dimmed_) {
        CGContextRef c = UIGraphicsGetCurrentContext();
        CGContextSaveGState(c);
        // Source-atop darkens only where something is already painted, so the picture's
        // transparent parts don't turn into a grey box. The saved state keeps this blend mode from
        // affecting later drawing.
        CGContextSetBlendMode(c, kCGBlendModeSourceAtop);
        CGContextSetFillColorWithColor(c, UIColor::colorWithWhite_alpha(0, 0.3));
        CGContextFillRect(c, r);
        CGContextRestoreGState(c);
    }
}
