/*
 * Runs text editing for single-line and multi-line fields and draws them. One file-wide pointer
 * names the field that has the keyboard: becomeFirstResponder sets it after asking the field's own
 * delegate and then the field that holds it, and resign clears it. Typed text, backspace and a
 * return in a multi-line field pass through replace, which edits only while m_editing is set and
 * asks the delegate first. setText and pressClear change the text by their own routes. Drawing and
 * touch handling both use clearButtonRect, so the button is hit where it is drawn.
 */
#include "ui/TextField.h"

#include "cg/Context.h"
#include "cg/Path.h"
#include "ns/NotificationCenter.h"
#include "ns/RunLoop.h"
#include "ns/String.h"
#include "ns/Value.h"
#include "ui/ScrollView.h"
#include "ui/Touch.h"
#include "ui/ViewController.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace ui {

namespace {
    // Not an owner: the destructor must clear it when the field it names goes away, or it would
    // dangle.
    TextField* g_firstResponder = nullptr;
} // namespace

std::shared_ptr<TextField> TextField::create(const cg::Rect& frame) { return make<TextField>(frame); }
std::shared_ptr<TextView> TextView::create(const cg::Rect& frame) { return make<TextView>(frame); }

TextField::TextField(const cg::Rect& frame, bool multiline)
    : Control(frame)
    , m_multiline(multiline)
{
}

TextField::~TextField()
{
    // Only the pointer and the keyboard are put right here. The normal resign path cannot run,
    // because shared_from_this is no longer usable in a destructor, so no delegate or target hears
    // of this ending.
    if (g_firstResponder == this) {
        g_firstResponder = nullptr;
        Keyboard::hide();
    }
}

TextField* TextField::firstResponder() { return g_firstResponder; }

// Replaces the text whether or not the field is editing, without asking the delegate or sending
// the editing-changed event.
void TextField::setText(std::string text)
{
    m_text = std::move(text);
    setNeedsDisplay();
}

void TextField::setPlaceholder(std::string placeholder)
{
    m_placeholder = std::move(placeholder);
    setNeedsDisplay();
}

void TextField::setFont(const cg::Font& font)
{
    m_font = font;
    setNeedsDisplay();
}

void TextField::setTextColor(const cg::Color& color)
{
    m_textColor = color;
    setNeedsDisplay();
}

bool TextField::isFirstResponder() const { return g_firstResponder == this; }

bool TextField::becomeFirstResponder()
{
    if (isFirstResponder())
        return true;
    if (!isEnabled())
        return false;
    // The delegate and event handlers called below may drop the last owner; this reference keeps
    // the field alive while its members are still in use.
    auto keep = shared_from_this();
    if (!delegateShouldBeginEditing())
        return false;
    // The old field is asked only once this one may begin. If it refuses, it stays first
    // responder; if it agrees, its did-end calls run before this field's did-begin calls, and the
    // keyboard is not hidden in between.
    if (g_firstResponder && !g_firstResponder->resign(Resigning::HandingOver))
        return false;
    // Pointer and flag are set before any handler runs, so a handler sees the field as editing and
    // may even resign it, which is why the scroll below checks again.
    g_firstResponder = this;
    m_editing = true;
    Keyboard::show();
    sendActionsForControlEvents(ControlEventEditingDidBegin);
    delegateDidBeginEditing();
    setNeedsDisplay();
    // What answered the keyboard has laid its screen out for it: now the field comes into sight.
    if (isFirstResponder())
        ScrollView::scrollFirstResponderIntoView();
    return true;
}

bool TextField::resignFirstResponder() { return resign(Resigning::ToTheUser); }

void TextField::willMoveToWindow(Window* window)
{
    Control::willMoveToWindow(window);
    // Goes on only for the first responder leaving a window it is in; a move into a window, or a
    // call while it has none, needs nothing.
    if (window || !isFirstResponder() || !this->window())
        return;
    // A table that lays its rows out again takes a row off and puts it back at once; a field still off
    // the screen when the run loop turns again has left it.
    std::weak_ptr<View> weak = shared_from_this();
    // The weak pointer lets the field die before the block runs. By then it may also have resigned
    // or come back to a window, so both are checked again.
    ns::RunLoop::main()->perform([weak] {
        auto field = std::static_pointer_cast<TextField>(weak.lock());
        if (field && field->isFirstResponder() && !field->window())
            field->resign(Resigning::LeavingTheScreen);
    });
}

// Ends editing for the given reason and returns false only when the delegate refuses.
// LeavingTheScreen skips that question, since the field is already gone from view.
bool TextField::resign(Resigning resigning)
{
    if (!isFirstResponder())
        return true;
    auto keep = shared_from_this();
    if (resigning != Resigning::LeavingTheScreen && !delegateShouldEndEditing())
        return false;
    // Cleared before the handlers below run, so a handler that resigns this field again gets true
    // at once and the ending is not reported twice.
    g_firstResponder = nullptr;
    m_editing = false;
    if (resigning != Resigning::HandingOver) {
        // In a form sheet the keyboard stays unless the sheet's controller lets it go; the sheet
        // holds it then, and it goes with the sheet.
        auto sheet = ViewController::formSheetHolding(*this);
        if (sheet && sheet->disablesAutomaticKeyboardDismissal())
            Keyboard::holdForSheet(sheet);
        else
            Keyboard::hide();
    }
    sendActionsForControlEvents(ControlEventEditingDidEnd);
    delegateDidEndEditing();
    setNeedsDisplay();
    if (resigning != Resigning::HandingOver)
        ScrollView::editingDidEnd();
    return true;
}

bool TextField::isClearButtonShown() const
{
    if (m_text.empty())
        return false;
    switch (m_clearButtonMode) {
    case TextFieldViewMode::Never:
        return false;
    case TextFieldViewMode::WhileEditing:
        return m_editing;
    case TextFieldViewMode::UnlessEditing:
        return !m_editing;
    case TextFieldViewMode::Always:
        return true;
    }
    return false;
}

bool TextField::replace(size_t location, size_t length, const std::string& replacement)
{
    // The range counts bytes of m_text. Subtracting avoids the overflow that location + length
    // could have: with 5 bytes and location 3, length 2 passes and length 3 fails, as only 2
    // remain.
    if (!m_editing || location > m_text.size() || length > m_text.size() - location)
        return false;
    auto keep = shared_from_this();
    if (!delegateShouldChange(location, length, replacement))
        return false;
    // The text changes before anyone is told, so targets, delegate and observers all read the new
    // text.
    m_text.replace(location, length, replacement);
    setNeedsDisplay();
    sendActionsForControlEvents(ControlEventEditingChanged);
    delegateDidChange();
    ns::NotificationCenter::defaultCenter().post(
        m_multiline ? "UITextViewTextDidChangeNotification" : "UITextFieldTextDidChangeNotification", {}, {},
        ns::ObjectIdentity(this));
    return true;
}

bool TextField::delegateShouldBeginEditing()
{
    // The delegate is held weakly; when none is set or it is gone, the answer is yes.
    auto delegate = m_delegate.lock();
    return !delegate || delegate->textFieldShouldBeginEditing(*this);
}

void TextField::delegateDidBeginEditing()
{
    if (auto delegate = m_delegate.lock())
        delegate->textFieldDidBeginEditing(*this);
}

bool TextField::delegateShouldEndEditing()
{
    auto delegate = m_delegate.lock();
    return !delegate || delegate->textFieldShouldEndEditing(*this);
}

void TextField::delegateDidEndEditing()
{
    if (auto delegate = m_delegate.lock())
        delegate->textFieldDidEndEditing(*this);
}

bool TextField::delegateShouldChange(size_t location, size_t length, const std::string& replacement)
{
    auto delegate = m_delegate.lock();
    return !delegate || delegate->shouldChangeCharacters(*this, location, length, replacement);
}

void TextView::setEditable(bool editable)
{
    m_editable = editable;
    // Ends editing by the usual route, delegate question included; for a view that is not editing
    // this does nothing.
    if (!editable)
        resignFirstResponder();
}

bool TextView::delegateShouldBeginEditing()
{
    // A view that is not editable refuses before its delegate is asked.
    if (!m_editable)
        return false;
    auto delegate = m_textViewDelegate.lock();
    return !delegate || delegate->textViewShouldBeginEditing(*this);
}

void TextView::delegateDidBeginEditing()
{
    if (auto delegate = m_textViewDelegate.lock())
        delegate->textViewDidBeginEditing(*this);
}

bool TextView::delegateShouldEndEditing()
{
    auto delegate = m_textViewDelegate.lock();
    return !delegate || delegate->textViewShouldEndEditing(*this);
}

void TextView::delegateDidEndEditing()
{
    if (auto delegate = m_textViewDelegate.lock())
        delegate->textViewDidEndEditing(*this);
}

bool TextView::delegateShouldChange(size_t location, size_t length, const std::string& replacement)
{
    auto delegate = m_textViewDelegate.lock();
    return !delegate || delegate->shouldChangeTextInRange(*this, location, length, replacement);
}

void TextView::delegateDidChange()
{
    if (auto delegate = m_textViewDelegate.lock())
        delegate->textViewDidChange(*this);
}

// Typing always goes at the end: "c" typed after "ab" becomes replace(2, 0, "c"). The result is
// false when the field is not editing or the delegate refuses.
bool TextField::typeText(const std::string& text) { return replace(m_text.size(), 0, text); }

void TextField::deleteBackward()
{
    if (m_text.empty())
        return;
    // One character as the person sees it: a flag or a family emoji goes whole, never leaving half
    // a pair or a joiner behind.
    size_t start = ns::startOfLastCharacter(m_text);
    replace(start, m_text.size() - start, "");
}

void TextField::pressReturn()
{
    if (!m_editing || (m_enablesReturnKeyAutomatically && m_text.empty()))
        return;
    // In a multi-line field return is ordinary text, so the delegate is asked about the newline as
    // about any other change.
    if (m_multiline) {
        typeText("\n");
        return;
    }
    auto keep = shared_from_this();
    auto delegate = m_delegate.lock();
    if (delegate && !delegate->textFieldShouldReturn(*this))
        return;
    // The field does not resign here; it keeps the keyboard unless a handler makes it resign.
    sendActionsForControlEvents(ControlEventEditingDidEndOnExit);
}

// Works without the field being first responder, as the button may show outside editing. The
// delegate is asked through textFieldShouldClear, not through the change question that replace
// puts.
bool TextField::pressClear()
{
    if (!isClearButtonShown())
        return false;
    auto keep = shared_from_this();
    auto delegate = m_delegate.lock();
    if (delegate && !delegate->textFieldShouldClear(*this))
        return false;
    m_text.clear();
    setNeedsDisplay();
    sendActionsForControlEvents(ControlEventEditingChanged);
    return true;
}

cg::Rect TextField::clearButtonRect() const
{
    if (!isClearButtonShown())
        return {};
    cg::Rect area = bounds();
    // In a field narrower than ClearButtonWidth the button takes the whole width and does not
    // stick out at the left.
    double width = std::min(ClearButtonWidth, area.width());
    return { area.maxX() - width, area.y(), width, area.height() };
}

void TextField::touchesEnded(const TouchSet& touches, Event& event)
{
    bool tracking = isEnabled() && !touches.empty();
    cg::Point point = tracking ? (*touches.begin())->locationInView(this) : cg::Point {};
    // Where the finger lifted is settled before the base class handles the touch, so nothing done
    // there to the text or the editing state can change which action follows.
    bool inside = tracking && bounds().contains(point);
    // The clear button empties the field (when its delegate agrees) and starts no editing.
    bool clears = inside && clearButtonRect().contains(point);
    Control::touchesEnded(touches, event);
    if (clears)
        pressClear();
    else if (inside)
        becomeFirstResponder();
}

void TextField::drawRect(cg::Context& context, const cg::Rect&)
{
    cg::Rect area = bounds();
    if (cg::Rect clear = clearButtonRect(); !clear.isEmpty()) {
        area.size.width = std::max(0.0, area.width() - clear.width());
        // A grey disc with a white cross, as the system draws it.
        double diameter = std::min({ 19.0, clear.width() - 4, clear.height() - 2 });
        if (diameter > 4) {
            cg::Rect disc { clear.midX() - diameter / 2, clear.midY() - diameter / 2, diameter, diameter };
            context.setFillColor(cg::Color::white(0.7));
            context.fillPath(cg::Path::ellipse(disc));
            double arm = diameter * 0.2;
            cg::Path cross;
            cross.moveTo({ disc.midX() - arm, disc.midY() - arm });
            cross.lineTo({ disc.midX() + arm, disc.midY() + arm });
            cross.moveTo({ disc.midX() + arm, disc.midY() - arm });
            cross.lineTo({ disc.midX() - arm, disc.midY() + arm });
            context.setStrokeColor(cg::Color::whiteColor());
            context.setLineWidth(std::max(1.5, diameter / 10));
            context.strokePath(cross);
        }
    }
    bool placeholder = m_text.empty();
    const std::string& shown = placeholder ? m_placeholder : m_text;
    if (shown.empty())
        return;
    // A secure field hides only real text; its placeholder stays readable.
    std::string text = m_secure && !placeholder ? std::string(m_text.size(), '*') : shown;
    cg::TextStyle style;
    style.font = m_font;
    style.alignment = m_alignment;
    style.numberOfLines = m_multiline ? 0 : 1;
    cg::Size size = cg::sizeWithFont(text, m_font);
    double y = 0;
    // With a field 31 high and text 21 high, centred text starts at 5 and bottom text at 10. Text
    // taller than the field gives a negative y and starts above it. Multi-line text starts at the
    // top.
    if (!m_multiline && m_verticalAlignment == ContentVerticalAlignment::Center)
        y = (area.height() - size.height) / 2;
    else if (!m_multiline && m_verticalAlignment == ContentVerticalAlignment::Bottom)
        y = area.height() - size.height;
    cg::Rect textRect { area.x(), area.y() + y, area.width(), area.height() - y };
    // Glyphs may ink a little past their advance: only a scrolled text is cut at the field's left, and
    // only the clear button cuts it at the right.
    bool scrolled = false;
    if (!m_multiline) {
        // One line: while the field edits, its text scrolls so that the caret at its end stays in
        // view; otherwise a text too long for the field ends in an ellipsis.
        style.lineBreakMode = cg::LineBreakMode::TruncateTail;
        double width = cg::widthOfText(text, m_font);
        if (m_editing && !placeholder && width > area.width()) {
            style.lineBreakMode = cg::LineBreakMode::Clip;
            style.alignment = cg::TextAlignment::Left;
            // Puts the end of the text at the right edge: 130 of text in an area from 0 to 100
            // starts at -30. The rectangle is a little wider than the text, and left alignment
            // keeps that spare room after the last glyph.
            textRect = { area.maxX() - width, textRect.y(), std::ceil(width) + 1, textRect.height() };
            scrolled = true;
        }
    }
    double slack = size.height;
    double left = scrolled ? area.minX() : area.minX() - slack;
    // The area is narrower than the bounds only when the clear button took room. For text 20 high
    // in a field 100 wide, the clip runs from -20 to 120 without a button; with one 30 wide it
    // stops at 70.
    double right = area.width() < bounds().width() ? area.maxX() : area.maxX() + slack;
    context.saveState();
    context.clipToRect({ left, area.y() - slack, right - left, area.height() + 2 * slack });
    context.setFillColor(placeholder ? cg::Color::white(0.7) : m_textColor);
    context.drawText(text, textRect, style);
    context.restoreState();
}

bool endEditing(View& view)
{
    TextField* responder = TextField::firstResponder();
    // True when no field is editing or the editing one lies outside this view; otherwise the
    // answer is the field's own, and false means its delegate refused.
    if (!responder || !(responder == &view || responder->isDescendantOfView(&view)))
        return true;
    return responder->resignFirstResponder();
}

} // namespace ui
