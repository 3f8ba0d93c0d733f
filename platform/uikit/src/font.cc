// Fonts, measurement and string drawing over Qt's font engine.
#include <QFontMetricsF>
#include <QGuiApplication>
#include <algorithm>
#include <cmath>
#include <mutex>

#include "internal.h"
#include "uikit/qt_bridge.h"

namespace {

// Code-point boundaries of UTF-8 text.
std::vector<size_t> codePointStarts(const std::string& s) {
    std::vector<size_t> v;
    // A byte of the form 10xxxxxx continues a code point, so only the other bytes are recorded. An
    // "a", an ellipsis and a "b" take the five bytes 61 E2 80 A6 62 and give {0, 1, 4}. Empty text
    // gives an empty vector.
    for (size_t i = 0; i < s.size(); ++i)
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) v.push_back(i);
    return v;
}

// U+2026 in UTF-8: three bytes but one code point, so FixedMetrics charges a single advance for
// it.
const std::string kEllipsis = "\xE2\x80\xA6";

// Measures with the same QFont that drawLine paints with, so measured and drawn widths agree.
class QtMetrics : public TextMetrics {
public:
    CGFloat lineWidth(const std::string& text, const UIFont& font) override {
        QFontMetricsF m(UIKitQt_Font(font), &reference());
        return m.horizontalAdvance(QString::fromStdString(text));
    }
    CGFloat lineHeight(const UIFont& font) override {
        QFontMetricsF m(UIKitQt_Font(font), &reference());
        return m.height();
    }
    // The paint device that gives QFontMetricsF its resolution for turning points into pixels. It
    // is created on first use and shared from then on.
    static const QImage& reference() {
        static const QImage img = UIKitQt_NewImage(1, 1);
        return img;
    }
};

// Pure arithmetic with no font lookup, so results do not depend on installed fonts. With factors
// 0.5 and 1.2 and a 10-point font, "abc" is 3 * 0.5 * 10 = 15 wide and 12 high; family, bold and
// italic make no difference.
class FixedMetrics : public TextMetrics {
public:
    FixedMetrics(CGFloat a, CGFloat l) : advance_(a), line_(l) {}
    CGFloat lineWidth(const std::string& text, const UIFont& font) override {
        return codePointStarts(text).size() * advance_ * font.pointSize();
    }
    CGFloat lineHeight(const UIFont& font) override { return line_ * font.pointSize(); }

private:
    CGFloat advance_, line_;
};

std::mutex g_metricsMutex;
// Guarded by g_metricsMutex. Null selects the Qt metrics.
std::shared_ptr<TextMetrics> g_metrics;

std::string mapFamily(const std::string& name) {
    // Every name maps to the one sans family installed with the project; the
    // fallbacks cover the scripts it lacks.
    (void)name;
    return "Liberation Sans";
}

}  // namespace

// A size that is not positive falls back to the system font size. The traits are taken as passed
// and are not read from the name; fontWithName_size does that before it gets here.
UIFont::UIFont(std::string name, CGFloat size, bool bold, bool italic)
    : name_(std::move(name)), size_(size > 0 ? size : UIFont::systemFontSize()), bold_(bold), italic_(italic) {}

UIFontPtr UIFont::systemFontOfSize(CGFloat size) {
    return std::make_shared<const UIFont>(".SystemFont", size, false, false);
}
UIFontPtr UIFont::boldSystemFontOfSize(CGFloat size) {
    return std::make_shared<const UIFont>(".SystemFont-Bold", size, true, false);
}
UIFontPtr UIFont::italicSystemFontOfSize(CGFloat size) {
    return std::make_shared<const UIFont>(".SystemFont-Italic", size, false, true);
}
// Traits come from case-sensitive substrings of the name: "Helvetica-BoldOblique" is both bold and
// italic, and "Heavy" counts as bold.
UIFontPtr UIFont::fontWithName_size(const std::string& name, CGFloat size) {
    bool bold = name.find("Bold") != std::string::npos || name.find("Heavy") != std::string::npos;
    bool italic = name.find("Italic") != std::string::npos || name.find("Oblique") != std::string::npos;
    return std::make_shared<const UIFont>(name, size, bold, italic);
}
// Copies the stored traits instead of parsing the name again, so a font keeps its weight and slant
// whatever it is called.
UIFontPtr UIFont::fontWithSize(CGFloat size) const {
    return std::make_shared<const UIFont>(name_, size, bold_, italic_);
}
// Cuts at the first hyphen: "Helvetica-Bold" gives "Helvetica", and a name without a hyphen is
// returned whole.
std::string UIFont::familyName() const {
    auto dash = name_.find('-');
    return dash == std::string::npos ? name_ : name_.substr(0, dash);
}

namespace {
// Asks Qt directly and ignores any installed TextMetrics. Ascender, descender, leading, cap height
// and x-height therefore stay those of the real font even under fixed metrics, while lineHeight
// follows the installed object.
QFontMetricsF metricsOf(const UIFont& f) {
    return QFontMetricsF(UIKitQt_Font(f), &QtMetrics::reference());
}
}  // namespace
CGFloat UIFont::ascender() const {
    return metricsOf(*this).ascent();
}
// Qt reports the descent as a positive distance below the baseline; here a position below the
// baseline is negative, hence the sign change.
CGFloat UIFont::descender() const {
    return -metricsOf(*this).descent();
}
CGFloat UIFont::lineHeight() const {
    return TextMetrics_Current().lineHeight(*this);
}
CGFloat UIFont::leading() const {
    return metricsOf(*this).leading();
}
CGFloat UIFont::capHeight() const {
    return metricsOf(*this).capHeight();
}
CGFloat UIFont::xHeight() const {
    return metricsOf(*this).xHeight();
}

namespace {
// One flag per thread, so switching to pixel sizes for a recording does not disturb text measured
// or drawn on another thread.
thread_local bool t_pixelFonts = false;
}  // namespace

void UIKit_SetPixelSizedFonts(bool on) { t_pixelFonts = on; }

// The one place where a UIFont becomes a QFont, used for measuring and for drawing alike. The
// application object must exist before Qt's font database is used, so that call stays first. In
// pixel mode the size is rounded to a whole number of at least 1, because setPixelSize takes a
// positive int: 10.5 becomes 11.
QFont UIKitQt_Font(const UIFont& font) {
    UIKitQt_EnsureApplication();
    QFont f;
    f.setFamilies({QString::fromStdString(mapFamily(font.fontName())), "DejaVu Sans", "WenQuanYi Micro Hei"});
    // On the 72-dpi bitmaps a point is a pixel; a recording for a printer has no such
    // resolution, so there the size is given in pixels of the painter's space.
    if (t_pixelFonts)
        f.setPixelSize(std::max(1, static_cast<int>(std::lround(font.pointSize()))));
    else
        f.setPointSizeF(font.pointSize());
    f.setWeight(font.isBold() ? QFont::Bold : QFont::Normal);
    f.setItalic(font.isItalic());
    // Without hinting, advances are not snapped to the pixel grid, so text widths scale smoothly
    // with the point size.
    f.setHintingPreference(QFont::PreferNoHinting);
    f.setKerning(true);
    return f;
}

// Splits at each line break, then fills lines greedily. There is always at least one line, and an
// empty paragraph keeps its own: "a\n\nb" gives three. With 10 units per character and width 50,
// "ab cdefghi jk" becomes "ab", "cdefg", "hi jk".
std::vector<std::string> TextMetrics::wrap(const std::string& text, const UIFont& font, CGFloat width,
                                           NSLineBreakMode mode) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (true) {
        size_t nl = text.find('\n', start);
        std::string para = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        // Greedy breaking: by words, or by characters when asked (and for a word longer
        // than the line).
        std::string line;
        // The loop indexes code points, not bytes, so a break never falls inside a multi-byte
        // character.
        auto starts = codePointStarts(para);
        size_t i = 0;
        size_t byCharsUntil = 0;  // a word wider than the line: broken by characters up to here
        while (i < starts.size()) {
            size_t b = starts[i];
            size_t e = i + 1 < starts.size() ? starts[i + 1] : para.size();
            std::string unit = para.substr(b, e - b);
            size_t next = i + 1;
            const bool byChars = mode == NSLineBreakByCharWrapping || i < byCharsUntil;
            // In word mode a run of non-spaces is one unit and each space is a unit of its own;
            // otherwise the unit is a single code point.
            if (!byChars && unit != " ") {
                size_t j = i + 1;
                while (j < starts.size() && para[starts[j]] != ' ') ++j;
                unit = para.substr(b, (j < starts.size() ? starts[j] : para.size()) - b);
                next = j;
            }
            std::string candidate = line + unit;
            // The whole candidate is measured, not the sum of its parts, so kerning between units
            // is counted. The small tolerance lets text exactly as wide as the line fit despite
            // rounding.
            const bool fits = lineWidth(candidate, font) <= width + 1e-6;
            // A one-character unit is excluded because it cannot be broken further, and with no
            // positive width words stay whole.
            if (!byChars && !fits && width > 0 && next > i + 1 && lineWidth(unit, font) > width + 1e-6) {
                // A word wider than any line starts a line of its own and breaks there by
                // characters; the words after it wrap by words again.
                while (!line.empty() && line.back() == ' ') line.pop_back();
                if (!line.empty()) {
                    lines.push_back(line);
                    line.clear();
                }
                // The index does not move: the same word is read again, now by characters. Since
                // byCharsUntil lies beyond i, this branch cannot be taken twice for one word and
                // the loop goes on.
                byCharsUntil = next;
                continue;
            }
            // An empty line takes its first unit even when it is too wide; without that a very
            // narrow width would loop forever.
            if (line.empty() || fits) {
                // A space that would open a line is dropped.
                if (!line.empty() || unit != " ") line = candidate;
                i = next;
                continue;
            }
            while (!line.empty() && line.back() == ' ') line.pop_back();
            lines.push_back(line);
            line.clear();
            // A space that overflowed is used up by the break. Any other unit is tried again on
            // the new, empty line.
            if (unit == " ") i = next;
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        lines.push_back(line);
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return lines;
}

// Passing null brings the Qt metrics back. References handed out by TextMetrics_Current do not own
// the object, so swap it only while no measuring or drawing is using the old one.
void TextMetrics_Install(std::shared_ptr<TextMetrics> metrics) {
    std::lock_guard<std::mutex> lock(g_metricsMutex);
    g_metrics = std::move(metrics);
}
TextMetrics& TextMetrics_Current() {
    // The fallback lives for the rest of the program, so a reference to it stays valid after the
    // lock is released.
    static QtMetrics real;
    std::lock_guard<std::mutex> lock(g_metricsMutex);
    return g_metrics ? *g_metrics : static_cast<TextMetrics&>(real);
}
std::shared_ptr<TextMetrics> TextMetrics_Fixed(CGFloat advanceFactor, CGFloat lineFactor) {
    return std::make_shared<FixedMetrics>(advanceFactor, lineFactor);
}

// Shortens one line to the width with an ellipsis placed by the mode. Text that fits, a null font
// and the clipping and wrapping modes return the text unchanged, so in those modes the result may
// still be wider than asked.
std::string NSString_truncate(const std::string& text, const UIFontPtr& font, CGFloat width, NSLineBreakMode mode) {
    auto& m = TextMetrics_Current();
    if (!font || m.lineWidth(text, *font) <= width + 1e-6) return text;
    if (mode == NSLineBreakByClipping || mode == NSLineBreakByWordWrapping || mode == NSLineBreakByCharWrapping)
        return text;
    auto starts = codePointStarts(text);
    size_t n = starts.size();
    auto piece = [&](size_t keep) {
        // Index n maps to the end of the text, so keeping everything, or a tail of zero, needs no
        // special case.
        auto at = [&](size_t k) { return k < n ? starts[k] : text.size(); };
        if (mode == NSLineBreakByTruncatingHead) return kEllipsis + text.substr(at(n - keep));
        if (mode == NSLineBreakByTruncatingMiddle) {
            // The odd character goes to the head: keeping 5 of "abcdefgh" gives "abc", the
            // ellipsis, then "gh".
            size_t head = (keep + 1) / 2, tail = keep - head;
            return text.substr(0, at(head)) + kEllipsis + text.substr(at(n - tail));
        }
        std::string t = text.substr(0, at(keep));
        while (!t.empty() && t.back() == ' ') t.pop_back();
        return t + kEllipsis;
    };
    // Binary search, relying on the width growing with the kept count. With 10 units per character
    // and width 45, the tail mode on "abcdefgh" tries 4 (50, too wide), 2 (30) and 3 (40), and
    // keeps "abc". Zero is never tested, so a width too small even for the ellipsis still returns
    // the ellipsis.
    size_t lo = 0, hi = n;  // the largest kept count that fits
    while (lo < hi) {
        // Rounds up so that lo = mid always makes progress; rounding down would stall once hi is
        // lo + 1.
        size_t mid = (lo + hi + 1) / 2;
        if (m.lineWidth(piece(mid), *font) <= width + 1e-6)
            lo = mid;
        else
            hi = mid - 1;
    }
    return piece(lo);
}

// The width is that of the widest piece between line breaks, while the height stays that of one
// line.
CGSize NSString_sizeWithFont(const std::string& text, const UIFontPtr& font) {
    if (!font) return CGSizeZero;
    auto& m = TextMetrics_Current();
    CGFloat w = 0;
    size_t lines = 0, start = 0;
    // One line per explicit line break, as the platform measures single-line text.
    while (true) {
        size_t nl = text.find('\n', start);
        w = std::max(w,
                     m.lineWidth(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start), *font));
        ++lines;
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    (void)lines;
    // Sizes are rounded up to whole units. Taking off 1e-9 first keeps floating-point noise from
    // adding a unit: 30.0000000001 gives 30, while 30.2 gives 31.
    return {std::ceil(w - 1e-9), std::ceil(m.lineHeight(*font) - 1e-9)};
}

CGSize NSString_sizeWithFont_forWidth_lineBreakMode(const std::string& text, const UIFontPtr& font, CGFloat width,
                                                    NSLineBreakMode mode) {
    if (!font) return CGSizeZero;
    std::string shown = NSString_truncate(text, font, width, mode);
    auto& m = TextMetrics_Current();
    // The clipping and wrapping modes leave the text whole, so the reported width is capped here.
    CGFloat w = std::min(width, m.lineWidth(shown, *font));
    return {std::ceil(w - 1e-9), std::ceil(m.lineHeight(*font) - 1e-9)};
}

CGSize NSString_sizeWithFont_constrainedToSize_lineBreakMode(const std::string& text, const UIFontPtr& font,
                                                             CGSize size, NSLineBreakMode mode) {
    if (!font || text.empty()) return CGSizeZero;
    auto& m = TextMetrics_Current();
    auto lines = m.wrap(text, *font, size.width, mode);
    CGFloat lh = m.lineHeight(*font);
    size_t fit = lines.size();
    // Counts the whole lines that fit, but at least one; a height of zero or less sets no limit.
    // Height 50 with lines of 12 gives 4 lines and a result 48 high. The 1e-9 keeps an exact
    // multiple from losing a line to rounding.
    if (size.height > 0 && lh > 0)
        fit = std::max<size_t>(1, std::min(fit, static_cast<size_t>(size.height / lh + 1e-9)));
    CGFloat w = 0;
    for (size_t i = 0; i < fit; ++i) w = std::max(w, std::min(size.width, m.lineWidth(lines[i], *font)));
    return {std::ceil(w - 1e-9), std::ceil(lh * fit - 1e-9)};
}

CGSize NSString_sizeWithFont_constrainedToSize(const std::string& text, const UIFontPtr& font, CGSize size) {
    return NSString_sizeWithFont_constrainedToSize_lineBreakMode(text, font, size, NSLineBreakByWordWrapping);
}

CGSize NSString_sizeWithFont_minFontSize_actualFontSize_forWidth_lineBreakMode(const std::string& text,
                                                                               const UIFontPtr& font,
                                                                               CGFloat minFontSize,
                                                                               CGFloat* actualFontSize, CGFloat width,
                                                                               NSLineBreakMode mode) {
    if (!font) return CGSizeZero;
    auto& m = TextMetrics_Current();
    CGFloat size = font->pointSize();
    UIFontPtr f = font;
    // Shrinks in half-point steps, as fine as a label's text needs.
    while (size > minFontSize && m.lineWidth(text, *f) > width + 1e-6) {
        // The last step lands exactly on the minimum: from 12 with a minimum of 11.2 the sizes are
        // 12, 11.5 and 11.2. A font already at or below the minimum is not changed, and what is
        // still too wide afterwards is left to the truncation below.
        size = std::max(minFontSize, size - 0.5);
        f = font->fontWithSize(size);
    }
    if (actualFontSize) *actualFontSize = size;
    return NSString_sizeWithFont_forWidth_lineBreakMode(text, f, width, mode);
}

// Counts UTF-16 units, the unit of NSString lengths and ranges. A lead byte of 0xF0 or more starts
// a code point above U+FFFF, which takes a surrogate pair, so "a" followed by an emoji has length
// 3.
size_t NSAttributedString::length() const {
    size_t n = 0;
    for (size_t i = 0; i < string.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(string[i]);
        if ((c & 0xC0) == 0x80) continue;
        n += (c >= 0xF0) ? 2 : 1;
    }
    return n;
}

// ---------------------------------------------------------------------------------------
// Drawing.

namespace {
// Takes the top of the line, not the baseline. The painter's font and pen are restored afterwards,
// so later drawing does not inherit them.
void drawLine(CGContextRef c, const std::string& text, const UIFont& font, CGFloat x, CGFloat top) {
    auto& impl = c->impl();
    QPainter& p = *impl.painter;
    QFont qf = UIKitQt_Font(font);
    p.save();
    p.setFont(qf);
    // QPainter draws text with the pen, so the context's fill colour is moved there. A pattern
    // fill has no single colour and is replaced by black. The context's alpha multiplies the
    // colour's own: 0.5 and 0.5 give 0.25.
    QColor col = impl.state.fill.color();
    if (impl.state.fill.style() == Qt::TexturePattern) col = Qt::black;
    col.setAlphaF(col.alphaF() * impl.state.alpha);
    p.setPen(col);
    QFontMetricsF m(qf, &QtMetrics::reference());
    // Centre the font's own line in the measured line, so that a fixed-metrics seam and
    // the real fonts place text alike.
    CGFloat lh = TextMetrics_Current().lineHeight(font);
    // With top 100, a measured line of 20 and a font 16 high with ascent 12, the baseline is 100 +
    // 2 + 12 = 114.
    CGFloat baseline = top + (lh - m.height()) / 2 + m.ascent();
    p.drawText(QPointF(x, baseline), QString::fromStdString(text));
    p.restore();
}
}  // namespace

CGSize NSString_drawAtPoint_withFont(const std::string& text, CGPoint point, const UIFontPtr& font) {
    CGContextRef c = UIGraphicsGetCurrentContext();
    // Without a current context or a font nothing is drawn and the size is zero.
    if (!c || !font) return CGSizeZero;
    drawLine(c, text, *font, point.x, point.y);
    return NSString_sizeWithFont(text, font);
}

CGSize NSString_drawInRect_withFont_lineBreakMode_alignment(const std::string& text, CGRect rect, const UIFontPtr& font,
                                                            NSLineBreakMode mode, NSTextAlignment alignment) {
    CGContextRef c = UIGraphicsGetCurrentContext();
    if (!c || !font) return CGSizeZero;
    auto& m = TextMetrics_Current();
    CGFloat lh = m.lineHeight(*font);
    auto lines = m.wrap(text, *font, rect.size.width, mode);
    // As many whole lines as the height holds, but at least one, so a rectangle lower than a line
    // still shows text.
    size_t fit = lh > 0 ? std::max<size_t>(1, static_cast<size_t>(rect.size.height / lh + 1e-9)) : lines.size();
    if (fit < lines.size()) {
        // The last line shown carries the rest, truncated by the mode.
        std::string rest;
        for (size_t i = fit - 1; i < lines.size(); ++i) rest += (rest.empty() ? "" : " ") + lines[i];
        lines.resize(fit);
        lines.back() = NSString_truncate(rest, font, rect.size.width, mode);
    } else if (lines.size() == 1) {
        // A lone line can still be too wide, for example a word in a rectangle of zero width, so
        // the mode applies to it as well.
        lines[0] = NSString_truncate(lines[0], font, rect.size.width, mode);
    }
    CGFloat maxW = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        CGFloat w = m.lineWidth(lines[i], *font);
        maxW = std::max(maxW, std::min(w, rect.size.width));
        CGFloat x = rect.origin.x;
        if (alignment == NSTextAlignmentCenter) x += (rect.size.width - w) / 2;
        if (alignment == NSTextAlignmentRight) x += rect.size.width - w;
        drawLine(c, lines[i], *font, x, rect.origin.y + i * lh);
    }
    return {std::ceil(maxW), std::ceil(lh * lines.size())};
}
