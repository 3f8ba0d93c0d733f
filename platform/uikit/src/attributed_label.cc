// The link label: word-wrapped attributed text with link ranges, drawn and hit-tested
// from one layout.
#include <algorithm>
#include <cmath>

#include "internal.h"
#include "uikit/CGContext.h"
#include "uikit/UIAttributedLabel.h"

namespace {

// One code point of UTF-8 text: its bytes and its UTF-16 width.
struct CodePoint {
    // The units matter because runs and links are given in UTF-16 ranges while the text is cut by
    // bytes. The first byte is enough to recognize blanks and line feeds, which are single-byte
    // characters.
    size_t byte, bytes, units;
    char first;
};

std::vector<CodePoint> codePoints(const std::string& s) {
    std::vector<CodePoint> out;
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // The lead byte alone decides the length: 0xC3 starts two bytes and one unit, 0xF0 four
        // bytes and a surrogate pair of two units.
        size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        // A sequence cut off at the end of the text is shortened to the bytes that are left.
        len = std::min(len, s.size() - i);
        out.push_back({i, len, len == 4 ? 2u : 1u, s[i]});
        i += len;
    }
    return out;
}

}  // namespace

UIAttributedLabel::UIAttributedLabel(CGRect frame)
    : UILabel(frame),
      linkColor_(UIColor::colorWithRed_green_blue_alpha(0.2, 0.4, 0.8, 1)),
      activeColor_(UIColor::colorWithRed_green_blue_alpha(0.55, 0.1, 0.1, 1)) {
    setUserInteractionEnabled(true);
    // Zero means no limit on lines; layoutPieces() checks the limit only when it is positive.
    setNumberOfLines(0);
}

void UIAttributedLabel::addLinkToURL_withRange(const std::string& url, NSRange range) {
    UIKIT_ASSERT_MAIN();
    // The range is checked against the current text in UTF-16 units, so the text must be set
    // before its links are added.
    NSUInteger total = NSString::length(text());
    if (range.location == NSNotFound || range.location >= total || range.length == 0) return;
    // Clipped by subtraction, since location + length could overflow. In a text of 10 units,
    // location 8 with length 5 becomes length 2.
    range.length = std::min<NSUInteger>(range.length, total - range.location);
    links_.push_back({url, range});
    setNeedsDisplay();
}

void UIAttributedLabel::removeAllLinks() {
    UIKIT_ASSERT_MAIN();
    links_.clear();
    // An index into links_, so it must go when they do.
    active_ = -1;
    setNeedsDisplay();
}

// Link colours are chosen while drawing and not in the layout, so a redraw is enough.
void UIAttributedLabel::setLinkColor(UIColorPtr c) {
    UIKIT_ASSERT_MAIN();
    linkColor_ = std::move(c);
    setNeedsDisplay();
}

void UIAttributedLabel::setActiveLinkColor(UIColorPtr c) {
    UIKIT_ASSERT_MAIN();
    activeColor_ = std::move(c);
    setNeedsDisplay();
}

// Tokens are words, single blanks and line feeds, further cut where a run or a link
// starts or ends; lines are filled token by token and broken before a word that does not
// fit (a word wider than the line stands alone on it).
std::vector<UIAttributedLabel::Piece> UIAttributedLabel::layoutPieces(CGFloat width) const {
    // Frames are relative to the top left of the text block; callers add its offset. Nothing is
    // cached, so drawing and hit-testing agree as long as they pass the same width.
    const std::string& s = text();
    const NSAttributedString& attributed = attributedText();
    auto& metrics = TextMetrics_Current();
    std::vector<Piece> pieces;
    auto styleAt = [&](size_t unit, UIFontPtr* f, UIColorPtr* color, UIColorPtr* bg, int* link) {
        *f = font();
        *color = textColor();
        *bg = nullptr;
        *link = -1;
        // The first run that covers the unit wins, and whatever font or colour it leaves out comes
        // from the label.
        for (const auto& r : attributed.runs)
            if (unit >= r.location && unit < r.location + r.length) {
                if (r.font) *f = r.font;
                if (r.color) *color = r.color;
                *bg = r.backgroundColor;
                break;
            }
        // Where links overlap, the one added first wins.
        for (size_t i = 0; i < links_.size(); ++i)
            if (unit >= links_[i].range.location && unit < links_[i].range.location + links_[i].range.length) {
                *link = static_cast<int>(i);
                break;
            }
    };
    // Cut into tokens.
    struct Token {
        Piece piece;
        bool blank = false, newline = false;
    };
    std::vector<Token> tokens;
    size_t unit = 0;
    for (const auto& cp : codePoints(s)) {
        UIFontPtr f;
        UIColorPtr color, bg;
        int link;
        styleAt(unit, &f, &color, &bg, &link);
        bool blank = cp.first == ' ' || cp.first == '\t';
        bool newline = cp.first == '\n';
        // Blanks do not merge, not even with each other, because the trimming and underlining code
        // looks for pieces that are exactly one blank. Fonts and colours are compared as pointers,
        // so equal values in separate objects still start a new token.
        bool extend = !tokens.empty() && !blank && !newline && !tokens.back().blank && !tokens.back().newline &&
                      tokens.back().piece.font == f && tokens.back().piece.color == color &&
                      tokens.back().piece.link == link && tokens.back().piece.background == bg;
        if (extend) {
            tokens.back().piece.text += s.substr(cp.byte, cp.bytes);
            tokens.back().piece.length += cp.units;
        } else {
            Token t;
            t.piece.location = unit;
            t.piece.length = cp.units;
            t.piece.text = newline ? std::string() : s.substr(cp.byte, cp.bytes);
            t.piece.font = f;
            t.piece.color = color;
            t.piece.background = bg;
            t.piece.link = link;
            t.blank = blank;
            t.newline = newline;
            tokens.push_back(std::move(t));
        }
        unit += cp.units;
    }
    // Fill lines. A word is the run of tokens between blanks; it moves to the next line
    // whole when it does not fit.
    int maxLines = numberOfLines();
    int line = 0;
    // The label's own font gives the least height of a line, so an empty line still moves the text
    // down.
    CGFloat x = 0, y = 0, lineHeight = metrics.lineHeight(*font());
    std::vector<Piece> current;
    // A piece's y and height are filled in here because the tallest font on the line is not known
    // until the line is complete.
    auto finishLine = [&]() {
        CGFloat h = lineHeight;
        for (auto& p : current) h = std::max(h, metrics.lineHeight(*p.font));
        for (auto& p : current) {
            p.frame.origin.y = y;
            p.frame.size.height = h;
            pieces.push_back(p);
        }
        current.clear();
        y += h;
        x = 0;
        ++line;
    };
    for (size_t i = 0; i < tokens.size();) {
        // Text past the limit gets no pieces, so it is neither drawn nor open to taps.
        if (maxLines > 0 && line >= maxLines) break;
        if (tokens[i].newline) {
            finishLine();
            ++i;
            continue;
        }
        if (tokens[i].blank) {
            CGFloat w = metrics.lineWidth(tokens[i].piece.text, *tokens[i].piece.font);
            // A blank at the start of a line is dropped, so a wrapped line does not begin with the
            // gap that came before its first word.
            if (x > 0) {
                Piece p = tokens[i].piece;
                p.frame = CGRectMake(x, 0, w, 0);
                current.push_back(p);
                x += w;
            }
            ++i;
            continue;
        }
        // The word is measured over its tokens together, so a link or font that starts in mid-word
        // does not allow a break there.
        size_t end = i;
        CGFloat wordWidth = 0;
        while (end < tokens.size() && !tokens[end].blank && !tokens[end].newline) {
            wordWidth += metrics.lineWidth(tokens[end].piece.text, *tokens[end].piece.font);
            ++end;
        }
        // With width 100 and x = 60, a word of 50 moves to the next line. At x = 0 a word of 130
        // is placed anyway, since a new line would give it no more room.
        if (x > 0 && x + wordWidth > width) {
            // Trailing blanks do not count at a line's end.
            while (!current.empty() && (current.back().text == " " || current.back().text == "\t")) current.pop_back();
            finishLine();
            if (maxLines > 0 && line >= maxLines) break;
        }
        for (; i < end; ++i) {
            Piece p = tokens[i].piece;
            CGFloat w = metrics.lineWidth(p.text, *p.font);
            p.frame = CGRectMake(x, 0, w, 0);
            current.push_back(p);
            x += w;
        }
    }
    if (!current.empty()) finishLine();
    return pieces;
}

CGFloat UIAttributedLabel::heightForWidth(CGFloat width) const {
    auto pieces = layoutPieces(width);
    CGFloat h = 0;
    // Taken from the pieces, so empty text gives 0 and line feeds at the very end add no height.
    for (auto& p : pieces) h = std::max(h, CGRectGetMaxY(p.frame));
    return std::ceil(h);
}

CGSize UIAttributedLabel::sizeThatFits(CGSize size) const {
    // Without a given width the label's current one is used.
    CGFloat width = size.width > 0 ? size.width : bounds().size.width;
    auto pieces = layoutPieces(width);
    CGFloat w = 0, h = 0;
    for (auto& p : pieces) {
        w = std::max(w, CGRectGetMaxX(p.frame));
        h = std::max(h, CGRectGetMaxY(p.frame));
    }
    // The width is capped at the one asked for, even when a single word is wider.
    return CGSizeMake(std::ceil(std::min(w, width)), std::ceil(h));
}

namespace {
// The text block is centred vertically in the bounds, as the plain label draws.
CGFloat textTop(CGRect bounds, CGFloat height) {
    // Rounded down to whole points: text 33 high in 50 starts at 8. Text taller than the bounds
    // starts at their top instead of above it.
    return bounds.origin.y + std::max<CGFloat>(0, std::floor((bounds.size.height - height) / 2));
}
}  // namespace

void UIAttributedLabel::drawTextInRect(CGRect rect) {
    CGContextRef c = UIGraphicsGetCurrentContext();
    if (!c) return;
    // linkAtPoint() lays out with the width of the bounds, so taps meet the drawn words when this
    // rectangle has that same width.
    auto pieces = layoutPieces(rect.size.width);
    CGFloat h = 0;
    for (auto& p : pieces) h = std::max(h, CGRectGetMaxY(p.frame));
    CGFloat top = textTop(rect, h);
    // A link is underlined as one line across its words: a blank inside the link is
    // underlined when the link goes on after it on the same line (never at its end).
    const auto underlined = [&pieces](size_t i) {
        const Piece& p = pieces[i];
        if (p.link < 0) return false;
        if (p.text != " " && p.text != "\t") return true;
        return i + 1 < pieces.size() && pieces[i + 1].link == p.link && pieces[i + 1].frame.origin.y == p.frame.origin.y;
    };
    for (size_t i = 0; i < pieces.size(); ++i) {
        const Piece& p = pieces[i];
        CGRect f = CGRectOffset(p.frame, rect.origin.x, top);
        if (p.background) {
            CGContextSetFillColorWithColor(c, p.background);
            CGContextFillRect(c, f);
        }
        UIColorPtr color = p.link < 0 ? p.color : (p.link == active_ ? activeColor_ : linkColor_);
        CGContextSetFillColorWithColor(c, color);
        NSString_drawAtPoint_withFont(p.text, f.origin, p.font);
        if (underlined(i)) {
            // Ascender below the top of the piece is the baseline; the line is drawn one point
            // under it.
            CGFloat baseline = f.origin.y + std::floor(p.font->ascender()) + 1;
            CGContextFillRect(c, CGRectMake(f.origin.x, baseline, f.size.width, 1));
        }
    }
}

// Gives an index into links_ or -1. Blanks inside a link count as part of it, and a piece is as
// high as its line, so a small word on a tall line can be hit above its letters.
int UIAttributedLabel::linkAtPoint(CGPoint point) const {
    CGRect b = bounds();
    auto pieces = layoutPieces(b.size.width);
    CGFloat h = 0;
    for (auto& p : pieces) h = std::max(h, CGRectGetMaxY(p.frame));
    CGFloat top = textTop(b, h);
    for (auto& p : pieces)
        if (p.link >= 0 && CGRectContainsPoint(CGRectOffset(p.frame, b.origin.x, top), point)) return p.link;
    return -1;
}

void UIAttributedLabel::touchesBegan_withEvent(const UITouchSet& touches, UIEvent* event) {
    auto t = touches.anyObject();
    active_ = t ? linkAtPoint(t->locationInView(this)) : -1;
    // A touch that starts on a link is kept here and not passed to the base class; the end and the
    // cancel follow the same rule.
    if (active_ >= 0)
        setNeedsDisplay();
    else
        UILabel::touchesBegan_withEvent(touches, event);
}

void UIAttributedLabel::touchesEnded_withEvent(const UITouchSet& touches, UIEvent* event) {
    auto t = touches.anyObject();
    int began = active_;
    // Cleared before the delegate is called, so the highlight is already off whatever the delegate
    // does.
    active_ = -1;
    if (began < 0) {
        UILabel::touchesEnded_withEvent(touches, event);
        return;
    }
    setNeedsDisplay();
    // The finger must lift on the link it came down on. Indices are compared, not pieces, so a
    // link wrapped over two lines may be pressed on one and released on the other.
    if (t && linkAtPoint(t->locationInView(this)) == began)
        if (auto d = delegate()) d->attributedLabel_didSelectLinkWithURL(this, links_[began].url);
}

void UIAttributedLabel::touchesCancelled_withEvent(const UITouchSet& touches, UIEvent* event) {
    // The highlight goes and no link is reported.
    if (active_ >= 0) {
        active_ = -1;
        setNeedsDisplay();
        return;
    }
    UILabel::touchesCancelled_withEvent(touches, event);
}
