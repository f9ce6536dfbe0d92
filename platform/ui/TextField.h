#pragma once

#include "cg/Text.h"
#include "ui/Control.h"
#include "ui/Keyboard.h"

#include <memory>
#include <optional>
#include <string>

namespace ns {
class Dictionary;
}

namespace ui {

class TextField;
class TextView;

enum ControlEditingEvents : unsigned {
    ControlEventEditingDidBegin = 1 << 16,
    ControlEventEditingChanged = 1 << 17,
    ControlEventEditingDidEnd = 1 << 18,
    ControlEventEditingDidEndOnExit = 1 << 19,
};

enum class TextFieldViewMode { Never, WhileEditing, UnlessEditing, Always };
enum class TextBorderStyle { None, Line, Bezel, RoundedRect };
enum class ContentVerticalAlignment { Center, Top, Bottom, Fill };
enum class KeyboardAppearance { Default, Dark };

// Answers a text field's questions. Every method is optional.
class TextFieldDelegate {
public:
    virtual ~TextFieldDelegate() = default;
    virtual bool textFieldShouldBeginEditing(TextField&) { return true; }
    virtual void textFieldDidBeginEditing(TextField&) { }
    virtual bool textFieldShouldEndEditing(TextField&) { return true; }
    virtual void textFieldDidEndEditing(TextField&) { }
    // `location` and `length` count bytes of the UTF-8 text.
    virtual bool shouldChangeCharacters(TextField&, size_t /*location*/, size_t /*length*/, const std::string&)
    {
        return true;
    }
    virtual bool textFieldShouldClear(TextField&) { return true; }
    virtual bool textFieldShouldReturn(TextField&) { return true; }
};

// Answers a text view's questions and hears its changes. Every method is optional.
class TextViewDelegate {
public:
    virtual ~TextViewDelegate() = default;
    virtual bool textViewShouldBeginEditing(TextView&) { return true; }
    virtual void textViewDidBeginEditing(TextView&) { }
    virtual bool textViewShouldEndEditing(TextView&) { return true; }
    virtual void textViewDidEndEditing(TextView&) { }
    // `location` and `length` count bytes of the UTF-8 text.
    virtual bool shouldChangeTextInRange(TextView&, size_t /*location*/, size_t /*length*/, const std::string&)
    {
        return true;
    }
    // After every change the user makes (not after setText()).
    virtual void textViewDidChange(TextView&) { }
};

// A one-line editable text (and, as a text view, a multi-line one). A tap makes it the first
// responder, which shows the keyboard; typeText(), pressReturn() and pressClear() are the keyboard's
// keys for tests and the runner.
class TextField : public Control {
public:
    static std::shared_ptr<TextField> create(const cg::Rect& frame = {});
    ~TextField() override;

    const std::string& text() const { return m_text; }
    void setText(std::string);
    const std::string& placeholder() const { return m_placeholder; }
    void setPlaceholder(std::string placeholder);
    const cg::Font& font() const { return m_font; }
    void setFont(const cg::Font& font);
    const cg::Color& textColor() const { return m_textColor; }
    void setTextColor(const cg::Color& color);
    cg::TextAlignment textAlignment() const { return m_alignment; }
    void setTextAlignment(cg::TextAlignment alignment) { m_alignment = alignment; }
    ContentVerticalAlignment contentVerticalAlignment() const { return m_verticalAlignment; }
    void setContentVerticalAlignment(ContentVerticalAlignment alignment)
    {
        m_verticalAlignment = alignment;
        setNeedsDisplay();
    }
    TextFieldViewMode clearButtonMode() const { return m_clearButtonMode; }
    void setClearButtonMode(TextFieldViewMode mode)
    {
        m_clearButtonMode = mode;
        setNeedsDisplay();
    }
    TextBorderStyle borderStyle() const { return m_borderStyle; }
    void setBorderStyle(TextBorderStyle style)
    {
        m_borderStyle = style;
        setNeedsDisplay();
    }
    bool autocorrection() const { return m_autocorrection; }
    void setAutocorrection(bool on) { m_autocorrection = on; }
    bool autocapitalization() const { return m_autocapitalization; }
    void setAutocapitalization(bool on) { m_autocapitalization = on; }
    bool isSecureTextEntry() const { return m_secure; }
    void setSecureTextEntry(bool secure)
    {
        m_secure = secure;
        setNeedsDisplay();
    }
    // The look of the keyboard while this field edits.
    KeyboardAppearance keyboardAppearance() const { return m_keyboardAppearance; }
    void setKeyboardAppearance(KeyboardAppearance appearance) { m_keyboardAppearance = appearance; }
    // With it, the return key does nothing while the text is empty.
    bool enablesReturnKeyAutomatically() const { return m_enablesReturnKeyAutomatically; }
    void setEnablesReturnKeyAutomatically(bool on) { m_enablesReturnKeyAutomatically = on; }
    std::shared_ptr<TextFieldDelegate> delegate() const { return m_delegate.lock(); }
    void setDelegate(std::weak_ptr<TextFieldDelegate> delegate) { m_delegate = std::move(delegate); }

    bool isEditing() const { return m_editing; }
    bool isFirstResponder() const;
    bool becomeFirstResponder();
    bool resignFirstResponder();
    bool isClearButtonShown() const;
    // Where the clear button shows, at the field's right end, in its own coordinates (empty while it
    // does not show); a tap there presses it.
    cg::Rect clearButtonRect() const;
    static constexpr double ClearButtonWidth = 25;

    // Keys: typed text goes in at the end, where the caret stays, and delete erases the character
    // before it (the delegate may refuse either); return asks the delegate and
    // sends editing-did-end-on-exit (a text view takes a new line instead); clear empties the text
    // when the clear button shows and the delegate agrees.
    bool typeText(const std::string&);
    void deleteBackward();
    void pressReturn();
    bool pressClear();

    // The responder holding the keyboard, if any.
    static TextField* firstResponder();

    void touchesEnded(const TouchSet&, Event&) override;
    void drawRect(cg::Context&, const cg::Rect&) override;
    std::string className() const override { return m_multiline ? "UITextView" : "UITextField"; }

protected:
    friend class View;
    friend class ViewController;
    explicit TextField(const cg::Rect& frame, bool multiline = false);
    bool m_multiline;

    // The delegate's questions and news; a text view puts its own delegate's in their place.
    virtual bool delegateShouldBeginEditing();
    virtual void delegateDidBeginEditing();
    virtual bool delegateShouldEndEditing();
    virtual void delegateDidEndEditing();
    virtual bool delegateShouldChange(size_t location, size_t length, const std::string&);
    virtual void delegateDidChange() { }

    // A field taken off the screen stops editing, and its keyboard goes unless a sheet keeps it.
    void willMoveToWindow(Window*) override;

private:
    bool replace(size_t location, size_t length, const std::string&);
    enum class Resigning { ToTheUser, HandingOver, LeavingTheScreen };
    // The editing ends: the delegate may refuse unless the field leaves the screen, and the keyboard
    // goes unless another field takes it or a form sheet holding the field keeps it.
    bool resign(Resigning);

    std::string m_text;
    std::string m_placeholder;
    cg::Font m_font { cg::Font::systemFont(17) };
    cg::Color m_textColor { cg::Color::black() };
    cg::TextAlignment m_alignment { cg::TextAlignment::Left };
    ContentVerticalAlignment m_verticalAlignment { ContentVerticalAlignment::Top };
    TextFieldViewMode m_clearButtonMode { TextFieldViewMode::Never };
    TextBorderStyle m_borderStyle { TextBorderStyle::None };
    bool m_autocorrection { true };
    bool m_autocapitalization { true };
    bool m_secure { false };
    bool m_enablesReturnKeyAutomatically { false };
    KeyboardAppearance m_keyboardAppearance { KeyboardAppearance::Default };
    bool m_editing { false };
    std::weak_ptr<TextFieldDelegate> m_delegate;
};

// A multi-line text field (return types a new line) with a delegate of its own. A text view that
// is not editable never takes the keyboard.
class TextView : public TextField {
public:
    static std::shared_ptr<TextView> create(const cg::Rect& frame = {});

    using TextField::setDelegate;
    std::shared_ptr<TextViewDelegate> textViewDelegate() const { return m_textViewDelegate.lock(); }
    void setDelegate(std::weak_ptr<TextViewDelegate> delegate) { m_textViewDelegate = std::move(delegate); }
    bool isEditable() const { return m_editable; }
    void setEditable(bool);
    // Whether a tap on the status bar may scroll this view to its top; the system scrolls only when
    // one scroll view on the screen allows it.
    bool scrollsToTop() const { return m_scrollsToTop; }
    void setScrollsToTop(bool scrolls) { m_scrollsToTop = scrolls; }

protected:
    friend class View;
    explicit TextView(const cg::Rect& frame)
        : TextField(frame, true)
    {
    }
    bool delegateShouldBeginEditing() override;
    void delegateDidBeginEditing() override;
    bool delegateShouldEndEditing() override;
    void delegateDidEndEditing() override;
    bool delegateShouldChange(size_t location, size_t length, const std::string&) override;
    void delegateDidChange() override;

private:
    std::weak_ptr<TextViewDelegate> m_textViewDelegate;
    bool m_editable { true };
    bool m_scrollsToTop { true };
};

// Ends editing in `view` and below it: the first responder there resigns. Returns whether none is
// left editing there.
bool endEditing(View&);

} // namespace ui
