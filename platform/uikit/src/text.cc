// Text field and text view editing over a text document.
#include <QTextCursor>
#include <QTextDocument>
#include <algorithm>

#include "foundation/NSNotificationCenter.h"
#include "internal.h"
#include "uikit/UIApplication.h"
#include "uikit/UITextField.h"

// The document and its cursor; positions are UTF-16 code units, the platform's ranges.
class UITextEditor {
public:
    // The result is UTF-8, so its byte count can differ from length(): "é" takes two bytes here
    // but counts as one unit there.
    std::string text() const { return doc_.toPlainText().toStdString(); }
    void setText(const std::string& t) {
        doc_.setPlainText(QString::fromStdString(t));
        // A fresh cursor on the new content, moved to the end, drops any earlier selection and
        // makes the next insert go after the text just set.
        cursor_ = QTextCursor(&doc_);
        cursor_.movePosition(QTextCursor::End);
    }
    // A QTextDocument always counts one closing paragraph separator, so an empty document has a
    // characterCount() of 1 and a length of 0.
    NSUInteger length() const { return static_cast<NSUInteger>(doc_.characterCount() - 1); }
    NSRange selection() const {
        // The start is never above the end, whichever way the selection was made. Without a
        // selection both are the caret's position, so a range of length 0 marks the caret.
        int a = cursor_.selectionStart(), b = cursor_.selectionEnd();
        return NSMakeRange(static_cast<NSUInteger>(a), static_cast<NSUInteger>(b - a));
    }
    void select(NSRange r) {
        NSUInteger n = length();
        // Both ends are held to the text: with 5 units, location 3 and length 10 select from 3 to
        // 5, and a location past the end puts the caret at 5.
        NSUInteger a = std::min(r.location, n), b = std::min(r.location + r.length, n);
        cursor_.setPosition(static_cast<int>(a));
        // The first call moves anchor and position together to the start; keeping the anchor here
        // is what makes the stretch between them the selection.
        cursor_.setPosition(static_cast<int>(b), QTextCursor::KeepAnchor);
    }
    void replace(NSRange r, const std::string& s) {
        select(r);
        // insertText removes the selected text first, also when `s` is empty, which is how the
        // delete paths work. The caret ends up after the inserted text.
        cursor_.insertText(QString::fromStdString(s));
    }
    // The range a delete-backward removes: the selection, or the character (a surrogate
    // pair counts as one) before the cursor.
    NSRange deleteRange() const {
        NSRange sel = selection();
        if (sel.length > 0) return sel;
        if (sel.location == 0) return NSMakeRange(0, 0);
        // The step back is made on a copy, so that asking for the range leaves the real caret
        // alone. With "a" and a surrogate pair before the caret at 3, the copy goes to 1 and the
        // range is location 1, length 2.
        QTextCursor c = cursor_;
        c.movePosition(QTextCursor::PreviousCharacter, QTextCursor::KeepAnchor);
        int a = c.selectionStart();
        return NSMakeRange(static_cast<NSUInteger>(a), sel.location - static_cast<NSUInteger>(a));
    }

private:
    QTextDocument doc_;
    QTextCursor cursor_{&doc_};
};

namespace {

// Gives one bullet for each unit that NSString::length counts. It serves drawing alone; text()
// goes on returning the real text.
std::string masked(const std::string& text) {
    std::string out;
    for (NSUInteger i = 0, n = NSString::length(text); i < n; ++i) out += "\u2022";
    return out;
}

void notify(const std::string& name, const std::shared_ptr<NSObject>& sender) {
    NSNotificationCenter::defaultCenter().postNotificationName_object(name, sender);
}

void fillText(const std::string& s, CGRect r, const UIFontPtr& font, const UIColorPtr& color, NSTextAlignment a,
              bool wrap) {
    auto c = UIGraphicsGetCurrentContext();
    // Without a current context there is nothing to draw into. The colour is dereferenced just
    // below, so callers must pass one that is set; the text colour setters replace null with black
    // for this reason.
    if (!c || s.empty()) return;
    CGContextSetFillColorWithColor(c, color->CGColor());
    NSString_drawInRect_withFont_lineBreakMode_alignment(s, r, font, wrap ? NSLineBreakByWordWrapping : NSLineBreakByClipping,
                                                         a);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// UITextField.

UITextField::UITextField(CGRect frame)
    : UIControl(frame), editor_(std::make_unique<UITextEditor>()), font_(UIFont::systemFontOfSize(17)),
      color_(UIColor::blackColor()) {
    // With no border style drawRect paints no background, so what lies behind the field has to
    // show through.
    setOpaque(false);
}

// Defined here because the unique_ptr to UITextEditor needs the complete class to delete it, and
// that class is defined in this file.
UITextField::~UITextField() = default;

std::string UITextField::text() const { return editor_->text(); }

void UITextField::setText(const std::string& t) {
    UIKIT_ASSERT_MAIN();
    // Text set by the program replaces everything without asking the delegate or sending a change
    // event or notification; user edits get those from replace().
    editor_->setText(t);
    setNeedsDisplay();
}

void UITextField::setPlaceholder(const std::string& p) {
    UIKIT_ASSERT_MAIN();
    placeholder_ = p;
    setNeedsDisplay();
}

void UITextField::setFont(UIFontPtr f) {
    UIKIT_ASSERT_MAIN();
    // Null brings back the default font, so that font_ can be dereferenced in sizeThatFits and
    // drawRect without a check.
    font_ = f ? std::move(f) : UIFont::systemFontOfSize(17);
    setNeedsDisplay();
}

void UITextField::setTextColor(UIColorPtr c) {
    UIKIT_ASSERT_MAIN();
    color_ = c ? std::move(c) : UIColor::blackColor();
    setNeedsDisplay();
}

void UITextField::setTextAlignment(NSTextAlignment a) {
    UIKIT_ASSERT_MAIN();
    alignment_ = a;
    setNeedsDisplay();
}

void UITextField::setBorderStyle(UITextBorderStyle b) {
    UIKIT_ASSERT_MAIN();
    border_ = b;
    setNeedsDisplay();
}

void UITextField::setSecureTextEntry(bool on) {
    UIKIT_ASSERT_MAIN();
    // Only drawRect looks at this flag; the stored text is the same either way, so a redraw is
    // enough.
    secure_ = on;
    setNeedsDisplay();
}

void UITextField::setLeftView(UIViewPtr v) {
    UIKIT_ASSERT_MAIN();
    // The old view leaves before the new one is stored, or it would stay in the tree with nothing
    // here to place or hide it. Null just removes the old view.
    if (left_) left_->removeFromSuperview();
    left_ = std::move(v);
    if (left_) addSubview(left_);
    setNeedsLayout();
}

NSRange UITextField::selectedRange() const { return editor_->selection(); }

void UITextField::setSelectedRange(NSRange r) {
    UIKIT_ASSERT_MAIN();
    editor_->select(r);
}

// Marked text does not count, as it is held outside the editor until it is committed.
bool UITextField::hasText() const { return editor_->length() > 0; }

// Asks first, then changes state: a refusal by the delegate or the base class returns before
// editing_ is set or anything is announced. On success the delegate hears of it first, then the
// control's targets, then the notification's observers, and the keyboard comes last.
bool UITextField::becomeFirstResponder() {
    UIKIT_ASSERT_MAIN();
    if (isFirstResponder()) return true;
    auto d = delegate();
    if (!canBecomeFirstResponder() || (d && !d->textFieldShouldBeginEditing(this))) return false;
    {
        // While this object lives, UIResponder::becomeFirstResponder does not show the keyboard;
        // the call to keyboardShow below does it once the editing state is set. The block ends the
        // hold before any callback runs.
        UIKit_KeyboardAnnouncedLater later;
        if (!UIControl::becomeFirstResponder()) return false;
    }
    editing_ = true;
    // The text is emptied before the delegate hears that editing began, so it already sees an
    // empty field. No change event goes out for this.
    if (clearsOnBegin_) editor_->setText("");
    if (d) d->textFieldDidBeginEditing(this);
    sendActionsForControlEvents(UIControlEventEditingDidBegin);
    notify(UITextFieldTextDidBeginEditingNotification, shared_from_this());
    setNeedsDisplay();
    UIApplication::sharedApplication().keyboardShow();
    return true;
}

bool UITextField::resignFirstResponder() {
    UIKIT_ASSERT_MAIN();
    // With nothing to give up the call counts as a success, and the end-of-editing messages are
    // not sent a second time.
    if (!isFirstResponder()) return true;
    auto d = delegate();
    // A refusal leaves focus, editing_ and marked text as they were.
    // UIResponder::becomeFirstResponder reads the false result and does not hand over the focus.
    if (d && !d->textFieldShouldEndEditing(this)) return false;
    if (!UIControl::resignFirstResponder()) return false;
    editing_ = false;
    // Marked text that was not committed is dropped, not added to the document.
    marked_.clear();
    if (d) d->textFieldDidEndEditing(this);
    sendActionsForControlEvents(UIControlEventEditingDidEnd);
    notify(UITextFieldTextDidEndEditingNotification, shared_from_this());
    setNeedsDisplay();
    return true;
}

bool UITextField::replace(NSRange range, const std::string& replacement) {
    // Delegates and targets may let go of the field during the calls below; this reference keeps
    // it alive until the method returns.
    auto keep = shared_from_this();
    // The delegate is asked while the old text is still in place, so `range` refers to the text it
    // can read now. On a refusal nothing changes and no event is sent.
    if (auto d = delegate(); d && !d->textField_shouldChangeCharactersInRange_replacementString(this, range, replacement))
        return false;
    editor_->replace(range, replacement);
    sendActionsForControlEvents(UIControlEventEditingChanged);
    notify(UITextFieldTextDidChangeNotification, keep);
    setNeedsDisplay();
    return true;
}

void UITextField::insertText(const std::string& text) {
    UIKIT_ASSERT_MAIN();
    // Committed text takes the place of the marked text; if that stayed, drawRect would show both.
    marked_.clear();
    // Return on its own inserts nothing. The delegate and the targets are told, and the field
    // keeps its focus unless one of them makes it resign.
    if (text == "\n" || text == "\r") {
        auto keep = shared_from_this();
        if (auto d = delegate()) d->textFieldShouldReturn(this);
        sendActionsForControlEvents(UIControlEventEditingDidEndOnExit);
        return;
    }
    // One line: line ends in pasted or committed text become spaces.
    std::string line = text;
    // Each line-end character is replaced by itself, so "a\r\nb" becomes "a", two spaces, "b".
    std::replace(line.begin(), line.end(), '\n', ' ');
    std::replace(line.begin(), line.end(), '\r', ' ');
    replace(editor_->selection(), line);
}

void UITextField::deleteBackward() {
    UIKIT_ASSERT_MAIN();
    // Marked text goes first and as a whole; the document is not touched, so the delegate is not
    // asked.
    if (!marked_.empty()) {
        marked_.clear();
        setNeedsDisplay();
        return;
    }
    NSRange r = editor_->deleteRange();
    // At the start of the text with no selection there is nothing to remove, and neither the
    // delegate nor the targets hear of the key.
    if (r.length == 0) return;
    replace(r, "");
}

void UITextField::setMarkedText(const std::string& text) {
    UIKIT_ASSERT_MAIN();
    // Kept apart from the editor: text(), hasText() and the selection do not see it, and drawRect
    // shows it after the stored text.
    marked_ = text;
    setNeedsDisplay();
}

void UITextField::paste() {
    UIKIT_ASSERT_MAIN();
    std::string s = UIPasteboard::generalPasteboard().string();
    // Pasting takes the same way as typing, so line ends become spaces and the delegate can refuse
    // the change.
    if (!s.empty()) insertText(s);
}

void UITextField::clearText() {
    UIKIT_ASSERT_MAIN();
    // Clearing has its own question to the delegate and does not go through replace(), so the
    // change event and notification are sent here.
    if (auto d = delegate(); d && !d->textFieldShouldClear(this)) return;
    editor_->setText("");
    sendActionsForControlEvents(UIControlEventEditingChanged);
    notify(UITextFieldTextDidChangeNotification, shared_from_this());
    setNeedsDisplay();
}

void UITextField::touchesEnded_withEvent(const UITouchSet& touches, UIEvent* event) {
    UIControl::touchesEnded_withEvent(touches, event);
    auto t = touches.anyObject();
    // Editing starts when the finger lifts inside the field; a touch dragged out of it before
    // lifting does nothing here.
    if (t && pointInside_withEvent(t->locationInView(this), event)) becomeFirstResponder();
}

void UITextField::layoutSubviews() {
    if (left_) {
        // Any other mode, such as never, leaves `show` false. drawRect reads the hidden state set
        // here to decide whether the text makes room for the view.
        bool show = leftMode_ == UITextFieldViewModeAlways || (leftMode_ == UITextFieldViewModeWhileEditing && editing_) ||
                    (leftMode_ == UITextFieldViewModeUnlessEditing && !editing_);
        left_->setHidden(!show);
        CGSize s = left_->bounds().size;
        // The view keeps its size at the left edge and is centred in height: 21 high in a field of
        // 31 gives y = 5.
        left_->setFrame(CGRectMake(0, (bounds().size.height - s.height) / 2, s.width, s.height));
    }
}

CGSize UITextField::sizeThatFits(CGSize size) const {
    // The width is taken as offered. A border adds 14 to the line height, which leaves 7 above and
    // 7 below, since drawRect centres the line: a line of 21 asks for 35.
    return CGSizeMake(size.width, font_->lineHeight() + (border_ == UITextBorderStyleNone ? 0 : 14));
}

void UITextField::drawRect(CGRect) {
    auto c = UIGraphicsGetCurrentContext();
    if (!c) return;
    CGRect b = bounds();
    if (border_ == UITextBorderStyleRoundedRect || border_ == UITextBorderStyleBezel || border_ == UITextBorderStyleLine) {
        CGContextSetFillColorWithColor(c, UIColor::whiteColor()->CGColor());
        CGContextFillRect(c, b);
        CGContextSetStrokeColorWithColor(c, UIColor::colorWithWhite_alpha(0.7, 1)->CGColor());
        // A stroke of width 1 is centred on its path, so the half-point inset keeps it wholly
        // inside the bounds, where it is not cut off.
        CGContextStrokeRectWithWidth(c, CGRectInset(b, 0.5, 0.5), 1);
    }
    CGFloat inset = border_ == UITextBorderStyleNone ? 0 : 7;
    if (left_ && !left_->isHidden()) inset += left_->bounds().size.width;
    CGFloat lh = font_->lineHeight();
    // With a border, a 20 wide left view and a field of 200, the inset is 27 and the text gets 200
    // - 27 - 7 = 166. A field narrower than its insets gets width 0, not a negative one.
    CGRect r = CGRectMake(inset, (b.size.height - lh) / 2, std::max<CGFloat>(0, b.size.width - inset - 7), lh);
    std::string shown = secure_ ? masked(text()) : text();
    // The placeholder gives way as soon as there is marked text, even though the stored text is
    // still empty.
    if (shown.empty() && marked_.empty()) {
        fillText(placeholder_, r, font_, UIColor::colorWithWhite_alpha(0.7, 1), alignment_, false);
        return;
    }
    fillText(shown + marked_, r, font_, color_, alignment_, false);
}

// ---------------------------------------------------------------------------------------
// UITextView.

UITextView::UITextView(CGRect frame)
    : UIScrollView(frame), editor_(std::make_unique<UITextEditor>()), font_(UIFont::systemFontOfSize(17)),
      color_(UIColor::blackColor()) {
    setBackgroundColor(UIColor::whiteColor());
}

UITextView::~UITextView() = default;

std::string UITextView::text() const { return editor_->text(); }

void UITextView::setText(const std::string& t) {
    UIKIT_ASSERT_MAIN();
    editor_->setText(t);
    // The new text may wrap to another number of lines, so the scrollable height is measured again
    // before the redraw.
    updateContentSize();
    setNeedsDisplay();
}

void UITextView::setFont(UIFontPtr f) {
    UIKIT_ASSERT_MAIN();
    font_ = f ? std::move(f) : UIFont::systemFontOfSize(17);
    updateContentSize();
    setNeedsDisplay();
}

void UITextView::setTextColor(UIColorPtr c) {
    UIKIT_ASSERT_MAIN();
    color_ = c ? std::move(c) : UIColor::blackColor();
    setNeedsDisplay();
}

void UITextView::setTextAlignment(NSTextAlignment a) {
    UIKIT_ASSERT_MAIN();
    alignment_ = a;
    setNeedsDisplay();
}

void UITextView::setDelegate(std::weak_ptr<UITextViewDelegate> d) {
    tvDelegate_ = d;
    // The scroll view gets its own weak reference to the same object, so scroll callbacks reach
    // the text delegate too. Neither reference keeps it alive, and an expired one is passed on as
    // empty.
    UIScrollView::setDelegate(std::weak_ptr<UIScrollViewDelegate>(d.lock()));
}

NSRange UITextView::selectedRange() const { return editor_->selection(); }

void UITextView::setSelectedRange(NSRange r) {
    UIKIT_ASSERT_MAIN();
    editor_->select(r);
    if (auto d = textViewDelegate()) d->textViewDidChangeSelection(this);
}

void UITextView::scrollRangeToVisible(NSRange r) {
    // Lines are measured on the text before the range's end.
    std::string before = NSString::substringToIndex(text(), r.location + r.length);
    CGSize s = NSString_sizeWithFont_constrainedToSize_lineBreakMode(
        before, font_, CGSizeMake(std::max<CGFloat>(1, bounds().size.width - 16), 1e9), NSLineBreakByWordWrapping);
    // The measured height ends at the line holding the range's end, so taking off one line height
    // gives its top. With three lines of 20, y is 40 and the height 36; as drawing starts at 8,
    // that line lies from 48 to 68, with 8 to spare on both sides.
    scrollRectToVisible_animated(CGRectMake(0, std::max<CGFloat>(0, s.height - font_->lineHeight()), 1,
                                            font_->lineHeight() + 16),
                                 false);
}

bool UITextView::hasText() const { return editor_->length() > 0; }

void UITextView::updateContentSize() {
    // The width must match the one drawRect uses, 8 less on each side, or the text would wrap
    // differently from what was measured. It stays at least 1 in a very narrow view, and 1e9
    // stands in for no height limit.
    CGSize s = NSString_sizeWithFont_constrainedToSize_lineBreakMode(
        text(), font_, CGSizeMake(std::max<CGFloat>(1, bounds().size.width - 16), 1e9), NSLineBreakByWordWrapping);
    setContentSize(CGSizeMake(bounds().size.width, s.height + 16));
}

bool UITextView::becomeFirstResponder() {
    UIKIT_ASSERT_MAIN();
    if (isFirstResponder()) return true;
    auto d = textViewDelegate();
    if (!canBecomeFirstResponder() || (d && !d->textViewShouldBeginEditing(this))) return false;
    {
        // As in the text field, the keyboard is held back here and shown below, after the delegate
        // and the observers have heard that editing began.
        UIKit_KeyboardAnnouncedLater later;
        if (!UIScrollView::becomeFirstResponder()) return false;
    }
    editing_ = true;
    if (d) d->textViewDidBeginEditing(this);
    notify(UITextViewTextDidBeginEditingNotification, shared_from_this());
    UIApplication::sharedApplication().keyboardShow();
    return true;
}

bool UITextView::resignFirstResponder() {
    UIKIT_ASSERT_MAIN();
    if (!isFirstResponder()) return true;
    auto d = textViewDelegate();
    if (d && !d->textViewShouldEndEditing(this)) return false;
    if (!UIScrollView::resignFirstResponder()) return false;
    editing_ = false;
    // Uncommitted marked text is lost when editing ends.
    marked_.clear();
    if (d) d->textViewDidEndEditing(this);
    notify(UITextViewTextDidEndEditingNotification, shared_from_this());
    return true;
}

bool UITextView::replace(NSRange range, const std::string& replacement) {
    // Keeps the view alive through the delegate and notification calls, which may drop its last
    // owner.
    auto keep = shared_from_this();
    auto d = textViewDelegate();
    if (d && !d->textView_shouldChangeTextInRange_replacementText(this, range, replacement)) return false;
    editor_->replace(range, replacement);
    // The content size is brought up to date before the delegate is told, so that it can read the
    // new size or scroll to the end.
    updateContentSize();
    setNeedsDisplay();
    if (d) d->textViewDidChange(this);
    notify(UITextViewTextDidChangeNotification, keep);
    return true;
}

void UITextView::insertText(const std::string& text) {
    UIKIT_ASSERT_MAIN();
    if (!editable_) return;
    marked_.clear();
    // A lone carriage return from the Return key is stored as a line feed. Other text goes in as
    // it is, so pasted text keeps its lines, unlike in the text field.
    replace(editor_->selection(), text == "\r" ? "\n" : text);
}

void UITextView::deleteBackward() {
    UIKIT_ASSERT_MAIN();
    if (!editable_) return;
    if (!marked_.empty()) {
        // As in the text field, a delete first discards the marked text and leaves the document as
        // it was.
        marked_.clear();
        setNeedsDisplay();
        return;
    }
    NSRange r = editor_->deleteRange();
    if (r.length > 0) replace(r, "");
}

void UITextView::setMarkedText(const std::string& text) {
    UIKIT_ASSERT_MAIN();
    marked_ = text;
    setNeedsDisplay();
}

void UITextView::paste() {
    UIKIT_ASSERT_MAIN();
    std::string s = UIPasteboard::generalPasteboard().string();
    if (!s.empty()) insertText(s);
}

void UITextView::touchesEnded_withEvent(const UITouchSet& touches, UIEvent* event) {
    auto t = touches.anyObject();
    // A tap gives focus only when the text can be edited; a read-only view takes no focus from a
    // touch.
    if (t && editable_ && pointInside_withEvent(t->locationInView(this), event)) becomeFirstResponder();
}

// A new width changes where lines wrap. setBounds marks the view for layout when its size changes,
// which brings the measuring here.
void UITextView::layoutSubviews() { updateContentSize(); }

void UITextView::drawRect(CGRect) {
    CGRect b = bounds();
    // Starts at 8, 8 in content coordinates, whatever the bounds' origin is. The height is the
    // larger of content and view, so long text is not cut at the visible height.
    CGRect r = CGRectMake(8, 8, std::max<CGFloat>(0, b.size.width - 16), std::max(contentSize().height, b.size.height));
    fillText(text() + marked_, r, font_, color_, alignment_, true);
}
