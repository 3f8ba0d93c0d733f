// Text editing: the one-line text field and the scrolling text view, both editing a
// text document with a cursor (UTF-16 positions, as the platform's ranges).
//
// Every change by the user (typed text, input-method commits, delete, paste) is offered
// to the delegate first as a UTF-16 range and its replacement; a NO leaves the text as it
// was. Accepted changes send UIControlEventEditingChanged (fields) and post the
// text-did-change notification. Becoming first responder begins editing (and shows the
// keyboard: the keyboard notifications come from the responder layer); resigning ends it.
// A return in a field asks textFieldShouldReturn and inserts nothing.
//
// Thread safety: main thread only.
#ifndef ZQE_PLATFORM_UIKIT_UITEXTFIELD_H
#define ZQE_PLATFORM_UIKIT_UITEXTFIELD_H

#include <memory>
#include <string>

#include "foundation/NSString.h"
#include "uikit/UIControl.h"
#include "uikit/UIFont.h"
#include "uikit/UIScrollView.h"

// Declares two editable text controls that keep their text and cursor in a private UITextEditor
// and talk to the outside through a weakly held delegate, control events and notifications. Keys,
// deletions and input-method text reach whichever control is first responder through the
// UIResponder overrides, and a private replace method in both classes takes a UTF-16 range with
// its new text. The field is a UIControl, while the view is a UIScrollView that also has a content
// size to keep in step with its text. Composition text is held apart in marked_, so text() and
// markedText() are separate strings. Setters called by the program are distinct from the user's
// editing path.
inline const std::string UITextFieldTextDidBeginEditingNotification = "UITextFieldTextDidBeginEditingNotification";
inline const std::string UITextFieldTextDidEndEditingNotification = "UITextFieldTextDidEndEditingNotification";
inline const std::string UITextFieldTextDidChangeNotification = "UITextFieldTextDidChangeNotification";
// The view has its own notification names, so an observer registered for field changes is not
// called for text views. Being inline variables, these strings are one object across all the
// sources that include the header.
inline const std::string UITextViewTextDidBeginEditingNotification = "UITextViewTextDidBeginEditingNotification";
inline const std::string UITextViewTextDidEndEditingNotification = "UITextViewTextDidEndEditingNotification";
inline const std::string UITextViewTextDidChangeNotification = "UITextViewTextDidChangeNotification";

// The numbers are UIKit's own, which is why 6 is skipped before the e-mail keyboard; keep them
// explicit, since closing the gap would change the value of UIKeyboardTypeEmailAddress.
enum UIKeyboardType : int {
    UIKeyboardTypeDefault = 0,
    UIKeyboardTypeASCIICapable = 1,
    UIKeyboardTypeNumbersAndPunctuation = 2,
    UIKeyboardTypeURL = 3,
    UIKeyboardTypeNumberPad = 4,
    UIKeyboardTypePhonePad = 5,
    UIKeyboardTypeEmailAddress = 7,
};
// UIKit's numbering again, with gaps: Next is 4 and Done is 9. Code that stores or passes these as
// plain integers depends on them, so a new key must take its own number and not the next free one.
enum UIReturnKeyType : int {
    UIReturnKeyDefault = 0,
    UIReturnKeyGo = 1,
    UIReturnKeyNext = 4,
    UIReturnKeySearch = 6,
    UIReturnKeySend = 7,
    UIReturnKeyDone = 9,
};
enum UITextBorderStyle : int {
    UITextBorderStyleNone = 0,
    UITextBorderStyleLine = 1,
    UITextBorderStyleBezel = 2,
    UITextBorderStyleRoundedRect = 3,
};
enum UITextFieldViewMode : int {
    UITextFieldViewModeNever = 0,
    UITextFieldViewModeWhileEditing = 1,
    UITextFieldViewModeUnlessEditing = 2,
    UITextFieldViewModeAlways = 3,
};
enum UITextAutocapitalizationType : int {
    UITextAutocapitalizationTypeNone = 0,
    UITextAutocapitalizationTypeWords = 1,
    UITextAutocapitalizationTypeSentences = 2,
    UITextAutocapitalizationTypeAllCharacters = 3,
};

// The editing core shared by the field and the view (a text document and its cursor).
class UITextEditor;

class UITextField;
// Every method has a default body, and the defaults that answer a question say yes, so a delegate
// overrides only what it wants to watch or refuse.
class UITextFieldDelegate {
public:
    virtual ~UITextFieldDelegate() = default;
    virtual bool textFieldShouldBeginEditing(UITextField* f) {
        (void)f;
        return true;
    }
    virtual void textFieldDidBeginEditing(UITextField* f) { (void)f; }
    virtual bool textFieldShouldEndEditing(UITextField* f) {
        (void)f;
        return true;
    }
    virtual void textFieldDidEndEditing(UITextField* f) { (void)f; }
    // `range` in UTF-16 code units of the current text.
    virtual bool textField_shouldChangeCharactersInRange_replacementString(UITextField* f, NSRange range,
                                                                           const std::string& replacement) {
        (void)f;
        (void)range;
        (void)replacement;
        // Accepts the edit. A pure insertion arrives with a range of length 0 and a deletion with
        // an empty replacement: removing the third character of "abc" is range {2, 1} with "".
        // Don't mix the replacement's size() with the range when checking a length limit: size()
        // counts chars, so "é" in UTF-8 counts 2 there but is one UTF-16 unit.
        return true;
    }
    virtual bool textFieldShouldClear(UITextField* f) {
        (void)f;
        return true;
    }
    virtual bool textFieldShouldReturn(UITextField* f) {
        (void)f;
        return true;
    }
};

class UITextField : public UIControl {
public:
    explicit UITextField(CGRect frame = CGRectZero);
    // Defined in the source file because UITextEditor is only forward-declared here, and
    // destroying the unique_ptr needs the complete type. Defaulting it in this header would not
    // compile.
    ~UITextField() override;

    std::string text() const;
    // Sets the text without asking the delegate (the cursor goes to the end).
    void setText(const std::string& t);
    const std::string& placeholder() const { return placeholder_; }
    void setPlaceholder(const std::string& p);
    UIFontPtr font() const { return font_; }
    void setFont(UIFontPtr f);
    UIColorPtr textColor() const { return color_; }
    void setTextColor(UIColorPtr c);
    NSTextAlignment textAlignment() const { return alignment_; }
    void setTextAlignment(NSTextAlignment a);
    UITextBorderStyle borderStyle() const { return border_; }
    void setBorderStyle(UITextBorderStyle b);
    bool isSecureTextEntry() const { return secure_; }
    void setSecureTextEntry(bool on);
    UIKeyboardType keyboardType() const { return keyboard_; }
    // Only stores the value; no layout or redraw is requested, as the type concerns the keyboard
    // and not the field's own drawing.
    void setKeyboardType(UIKeyboardType k) { keyboard_ = k; }
    UIReturnKeyType returnKeyType() const { return returnKey_; }
    void setReturnKeyType(UIReturnKeyType r) { returnKey_ = r; }
    UITextAutocapitalizationType autocapitalizationType() const { return autocap_; }
    void setAutocapitalizationType(UITextAutocapitalizationType a) { autocap_ = a; }
    int autocorrectionType() const { return autocorrect_; }
    void setAutocorrectionType(int a) { autocorrect_ = a; }
    UITextFieldViewMode clearButtonMode() const { return clearMode_; }
    void setClearButtonMode(UITextFieldViewMode m) { clearMode_ = m; }
    bool clearsOnBeginEditing() const { return clearsOnBegin_; }
    void setClearsOnBeginEditing(bool on) { clearsOnBegin_ = on; }
    UIViewPtr leftView() const { return left_; }
    void setLeftView(UIViewPtr v);
    UITextFieldViewMode leftViewMode() const { return leftMode_; }
    // The mode decides whether the left view is present, so a layout pass is requested and
    // layoutSubviews can arrange the field again.
    void setLeftViewMode(UITextFieldViewMode m) { leftMode_ = m; setNeedsLayout(); }
    bool isEditing() const { return editing_; }

    // Returns a strong reference, which keeps the delegate alive while the caller uses it. It is
    // null when none was set or the delegate has been destroyed, so test it before calling.
    std::shared_ptr<UITextFieldDelegate> delegate() const { return delegate_.lock(); }
    // The field does not own its delegate. A controller that owns the field can therefore be its
    // delegate without a reference cycle, but someone else must keep the delegate alive.
    void setDelegate(std::weak_ptr<UITextFieldDelegate> d) { delegate_ = std::move(d); }

    // The selection (UTF-16); a cursor is a range of length 0.
    NSRange selectedRange() const;
    void setSelectedRange(NSRange r);
    // The input method's composition shown at the cursor (not yet text).
    const std::string& markedText() const { return marked_; }
    // Pastes the pasteboard's text at the selection (through the delegate).
    void paste();
    // The clear button's action (through textFieldShouldClear).
    void clearText();

    // Text input.
    bool canBecomeFirstResponder() const override { return isEnabled(); }
    // The begin-editing announcement has to come before the keyboard's notifications, an order
    // UIResponder documents for text inputs. Keep it when changing this override.
    bool becomeFirstResponder() override;
    bool resignFirstResponder() override;
    // Marks the field as a text input for the responder layer, which shows the keyboard on that
    // answer; with the default false, focus alone would not bring it up.
    bool isTextInput() const override { return true; }
    void insertText(const std::string& text) override;
    void deleteBackward() override;
    bool hasText() const override;
    // Replaces the composition as a whole; an empty string means that none is in progress.
    void setMarkedText(const std::string& text) override;

    void drawRect(CGRect rect) override;
    void layoutSubviews() override;
    void touchesEnded_withEvent(const UITouchSet& touches, UIEvent* event) override;
    CGSize sizeThatFits(CGSize size) const override;

private:
    // Takes the same range and replacement form as the delegate's question, so typing, deleting
    // and pasting can all be expressed by it: typing "x" at cursor 3 is {3, 0} with "x". The bool
    // result lets the caller tell whether the edit went through.
    bool replace(NSRange range, const std::string& replacement);
    // Sole owner of the text and cursor, which also makes the field non-copyable.
    std::unique_ptr<UITextEditor> editor_;
    std::string placeholder_, marked_;
    UIFontPtr font_;
    UIColorPtr color_;
    NSTextAlignment alignment_ = NSTextAlignmentLeft;
    UITextBorderStyle border_ = UITextBorderStyleNone;
    bool secure_ = false, editing_ = false, clearsOnBegin_ = false;
    UIKeyboardType keyboard_ = UIKeyboardTypeDefault;
    UIReturnKeyType returnKey_ = UIReturnKeyDefault;
    UITextAutocapitalizationType autocap_ = UITextAutocapitalizationTypeSentences;
    int autocorrect_ = 0;
    // Both modes start at Never, so a caller who sets a left view also has to choose a mode for
    // it.
    UITextFieldViewMode clearMode_ = UITextFieldViewModeNever, leftMode_ = UITextFieldViewModeNever;
    UIViewPtr left_;
    std::weak_ptr<UITextFieldDelegate> delegate_;
};
using UITextFieldPtr = std::shared_ptr<UITextField>;

class UITextView;
// Extends the scroll delegate, so one object can receive both scrolling and editing callbacks.
class UITextViewDelegate : public UIScrollViewDelegate {
public:
    virtual bool textViewShouldBeginEditing(UITextView* v) {
        (void)v;
        return true;
    }
    virtual void textViewDidBeginEditing(UITextView* v) { (void)v; }
    virtual bool textViewShouldEndEditing(UITextView* v) {
        (void)v;
        return true;
    }
    virtual void textViewDidEndEditing(UITextView* v) { (void)v; }
    virtual bool textView_shouldChangeTextInRange_replacementText(UITextView* v, NSRange range,
                                                                  const std::string& text) {
        (void)v;
        (void)range;
        (void)text;
        return true;
    }
    // A text view is not a UIControl and has no editing-changed control event, so this callback
    // gives its delegate what a field's targets get from that event.
    virtual void textViewDidChange(UITextView* v) { (void)v; }
    virtual void textViewDidChangeSelection(UITextView* v) { (void)v; }
};

class UITextView : public UIScrollView {
public:
    explicit UITextView(CGRect frame = CGRectZero);
    // Out of line for the same reason as the field's destructor: UITextEditor is incomplete here.
    ~UITextView() override;

    std::string text() const;
    void setText(const std::string& t);
    UIFontPtr font() const { return font_; }
    void setFont(UIFontPtr f);
    UIColorPtr textColor() const { return color_; }
    void setTextColor(UIColorPtr c);
    NSTextAlignment textAlignment() const { return alignment_; }
    void setTextAlignment(NSTextAlignment a);
    bool isEditable() const { return editable_; }
    void setEditable(bool on) { editable_ = on; }
    bool isSelectable() const { return selectable_; }
    void setSelectable(bool on) { selectable_ = on; }
    UIKeyboardType keyboardType() const { return keyboard_; }
    void setKeyboardType(UIKeyboardType k) { keyboard_ = k; }
    UIReturnKeyType returnKeyType() const { return returnKey_; }
    void setReturnKeyType(UIReturnKeyType r) { returnKey_ = r; }
    NSRange selectedRange() const;
    // Positions count UTF-16 units, not bytes: {2, 3} selects units 2, 3 and 4, and {5, 0} puts
    // the cursor just after them. A character outside the basic plane, such as most emoji, takes
    // two units.
    void setSelectedRange(NSRange r);
    void scrollRangeToVisible(NSRange r);
    void paste();

    std::shared_ptr<UITextViewDelegate> textViewDelegate() const { return tvDelegate_.lock(); }
    // The delegate is also the scroll view's delegate.
    void setDelegate(std::weak_ptr<UITextViewDelegate> d);

    // Only editable_ is consulted: a view that is selectable but not editable declines first
    // responder status and so brings up no keyboard.
    bool canBecomeFirstResponder() const override { return editable_; }
    bool becomeFirstResponder() override;
    bool resignFirstResponder() override;
    bool isTextInput() const override { return true; }
    void insertText(const std::string& text) override;
    void deleteBackward() override;
    bool hasText() const override;
    void setMarkedText(const std::string& text) override;

    void drawRect(CGRect rect) override;
    void layoutSubviews() override;
    void touchesEnded_withEvent(const UITouchSet& touches, UIEvent* event) override;

private:
    bool replace(NSRange range, const std::string& replacement);
    // The scrollable area depends on the text, the font and the width, so a change to one of these
    // calls for a new content size.
    void updateContentSize();
    std::unique_ptr<UITextEditor> editor_;
    std::string marked_;
    UIFontPtr font_;
    UIColorPtr color_;
    NSTextAlignment alignment_ = NSTextAlignmentLeft;
    bool editable_ = true, selectable_ = true, editing_ = false;
    UIKeyboardType keyboard_ = UIKeyboardTypeDefault;
    UIReturnKeyType returnKey_ = UIReturnKeyDefault;
    // Kept with its full type, because as a plain UIScrollViewDelegate the object would not offer
    // the editing callbacks. setDelegate has to keep this and the scroll view's delegate the same
    // object.
    std::weak_ptr<UITextViewDelegate> tvDelegate_;
};
using UITextViewPtr = std::shared_ptr<UITextView>;

#endif
