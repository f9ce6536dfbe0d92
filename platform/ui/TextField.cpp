#include "ui/TextField.h"

#include "cg/Context.h"
#include "cg/Path.h"
#include "ns/NotificationCenter.h"
#include "ns/Timer.h"
#include "ns/Value.h"
#include "ui/Screen.h"
#include "ui/Touch.h"
#include "ui/ViewController.h"
#include "ui/Window.h"

#include <algorithm>
#include <iterator>

namespace ui {

namespace {

    TextField* g_firstResponder = nullptr;
    bool g_keyboardVisible = false;
    // Bumped by every show and hide, so that a did- notification of a superseded change is dropped.
    unsigned g_keyboardChange = 0;

    cg::Rect shownFrame()
    {
        cg::Rect screen = Screen::mainScreen().bounds();
        return { 0, screen.height() - Keyboard::Height, screen.width(), Keyboard::Height };
    }

    cg::Rect hiddenFrame()
    {
        cg::Rect screen = Screen::mainScreen().bounds();
        return { 0, screen.height(), screen.width(), Keyboard::Height };
    }

    ns::Value rectValue(const cg::Rect& rect)
    {
        ns::Dictionary dictionary;
        dictionary.set("x", rect.x());
        dictionary.set("y", rect.y());
        dictionary.set("width", rect.width());
        dictionary.set("height", rect.height());
        return dictionary;
    }

    void announce(const char* will, const char* did, const cg::Rect& begin, const cg::Rect& end)
    {
        ns::Dictionary info;
        info.set(Keyboard::FrameBeginKey, rectValue(begin));
        info.set(Keyboard::FrameEndKey, rectValue(end));
        info.set(Keyboard::AnimationDurationKey, Keyboard::AnimationDuration);
        ns::NotificationCenter::defaultCenter().post(will, {}, info);
        unsigned change = g_keyboardChange;
        ns::Timer::scheduled(Keyboard::AnimationDuration, ns::Timer::Repeats::No, [did, info, change](ns::Timer&) {
            if (change == g_keyboardChange)
                ns::NotificationCenter::defaultCenter().post(did, {}, info);
        });
    }

} // namespace

bool Keyboard::isVisible() { return g_keyboardVisible; }

cg::Rect Keyboard::frame() { return g_keyboardVisible ? shownFrame() : cg::Rect {}; }

double Keyboard::topInView(const View& view, double height)
{
    auto window = view.window();
    double windowHeight = window ? window->bounds().height() : Screen::mainScreen().bounds().height();
    return view.convertPointFrom({ 0, windowHeight - height }, nullptr).y;
}

cg::Rect Keyboard::frameFromUserInfo(const ns::Dictionary& info, const char* key)
{
    const ns::Value& value = info[key];
    if (!value.isDictionary())
        return {};
    auto& d = value.dictionary();
    return { d["x"].doubleValue(), d["y"].doubleValue(), d["width"].doubleValue(), d["height"].doubleValue() };
}

void Keyboard::draw(cg::Context& context, const cg::Rect& frame)
{
    // Three rows of letters, then the row of the number key, the space bar and return; the widths
    // follow the frame, so a turned screen gets a wider keyboard.
    static const char* const kLetters[] = { "qwertyuiop", "asdfghjkl", "zxcvbnm" };
    constexpr double kGap = 6;
    double keyWidth = (frame.width() - kGap * 11) / 10;
    double keyHeight = (frame.height() - kGap * 5) / 4;
    context.saveState();
    context.clipToRect(frame);
    context.setFillColor(cg::Color(0.82, 0.84, 0.86, 1));
    context.fillRect(frame);
    cg::TextStyle style;
    style.alignment = cg::TextAlignment::Center;
    style.numberOfLines = 1;
    auto key = [&](const cg::Rect& rect, const std::string& label, const cg::Color& face) {
        context.setFillColor(cg::Color(0.55, 0.57, 0.6, 1));
        context.fillPath(cg::Path::roundedRect({ rect.x(), rect.y() + 1, rect.width(), rect.height() }, 5));
        context.setFillColor(face);
        context.fillPath(cg::Path::roundedRect(rect, 5));
        context.setFillColor(cg::Color::black());
        // Words (space, return) in a smaller face than letters, so that they fit their keys.
        style.font = cg::Font::systemFont(std::min(label.size() > 3 ? 16.0 : 22.0, keyHeight * 0.5));
        double textHeight = cg::sizeOfText(label, style, { rect.width(), rect.height() }).height;
        context.drawText(
            label, { rect.x(), rect.y() + (rect.height() - textHeight) / 2, rect.width(), textHeight }, style);
    };
    cg::Color letterFace = cg::Color::whiteColor();
    cg::Color functionFace(0.68, 0.7, 0.74, 1);
    for (size_t row = 0; row < std::size(kLetters); ++row) {
        std::string letters = kLetters[row];
        double y = frame.y() + kGap + row * (keyHeight + kGap);
        double x = frame.x() + (frame.width() - letters.size() * (keyWidth + kGap) + kGap) / 2;
        for (char letter : letters) {
            key({ x, y, keyWidth, keyHeight }, std::string(1, letter), letterFace);
            x += keyWidth + kGap;
        }
        if (row == 2) {
            double side = keyWidth * 1.3;
            key({ frame.x() + kGap, y, side, keyHeight }, "\u21E7", functionFace);
            key({ frame.maxX() - kGap - side, y, side, keyHeight }, "\u232B", functionFace);
        }
    }
    double y = frame.y() + kGap + 3 * (keyHeight + kGap);
    double side = keyWidth * 2.5;
    key({ frame.x() + kGap, y, side, keyHeight }, "123", functionFace);
    key({ frame.maxX() - kGap - side, y, side, keyHeight }, "return", functionFace);
    key({ frame.x() + 2 * kGap + side, y, frame.width() - 4 * kGap - 2 * side, keyHeight }, "space", letterFace);
    context.restoreState();
}

void Keyboard::show()
{
    if (g_keyboardVisible)
        return;
    g_keyboardVisible = true;
    ++g_keyboardChange;
    ViewController::placeFormSheetsForKeyboard(true, AnimationDuration);
    announce(WillShowNotification, DidShowNotification, hiddenFrame(), shownFrame());
}

void Keyboard::hide()
{
    if (!g_keyboardVisible)
        return;
    g_keyboardVisible = false;
    ++g_keyboardChange;
    ViewController::placeFormSheetsForKeyboard(false, AnimationDuration);
    announce(WillHideNotification, DidHideNotification, shownFrame(), hiddenFrame());
}

std::shared_ptr<TextField> TextField::create(const cg::Rect& frame) { return make<TextField>(frame); }
std::shared_ptr<TextView> TextView::create(const cg::Rect& frame) { return make<TextView>(frame); }

TextField::TextField(const cg::Rect& frame, bool multiline)
    : Control(frame)
    , m_multiline(multiline)
{
}

TextField::~TextField()
{
    if (g_firstResponder == this) {
        g_firstResponder = nullptr;
        Keyboard::hide();
    }
}

TextField* TextField::firstResponder() { return g_firstResponder; }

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
    auto keep = shared_from_this();
    if (!delegateShouldBeginEditing())
        return false;
    if (g_firstResponder && !g_firstResponder->resign(true))
        return false;
    g_firstResponder = this;
    m_editing = true;
    Keyboard::show();
    sendActionsForControlEvents(ControlEventEditingDidBegin);
    delegateDidBeginEditing();
    setNeedsDisplay();
    return true;
}

bool TextField::resignFirstResponder() { return resign(false); }

bool TextField::resign(bool handingOver)
{
    if (!isFirstResponder())
        return true;
    auto keep = shared_from_this();
    if (!delegateShouldEndEditing())
        return false;
    g_firstResponder = nullptr;
    m_editing = false;
    if (!handingOver) {
        // In a form sheet the keyboard stays unless the sheet's controller lets it go.
        auto sheet = ViewController::formSheetHolding(*this);
        if (!sheet || !sheet->disablesAutomaticKeyboardDismissal())
            Keyboard::hide();
    }
    sendActionsForControlEvents(ControlEventEditingDidEnd);
    delegateDidEndEditing();
    setNeedsDisplay();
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
    if (!m_editing || location > m_text.size() || length > m_text.size() - location)
        return false;
    auto keep = shared_from_this();
    if (!delegateShouldChange(location, length, replacement))
        return false;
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
    if (!editable)
        resignFirstResponder();
}

bool TextView::delegateShouldBeginEditing()
{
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

bool TextField::typeText(const std::string& text) { return replace(m_text.size(), 0, text); }

void TextField::deleteBackward()
{
    if (m_text.empty())
        return;
    // One UTF-8 character: back over continuation bytes.
    size_t start = m_text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(m_text[start]) & 0xC0) == 0x80)
        --start;
    replace(start, m_text.size() - start, "");
}

void TextField::pressReturn()
{
    if (!m_editing)
        return;
    if (m_multiline) {
        typeText("\n");
        return;
    }
    auto keep = shared_from_this();
    auto delegate = m_delegate.lock();
    if (delegate && !delegate->textFieldShouldReturn(*this))
        return;
    sendActionsForControlEvents(ControlEventEditingDidEndOnExit);
}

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

void TextField::touchesEnded(const TouchSet& touches, Event& event)
{
    bool inside = !touches.empty() && bounds().contains((*touches.begin())->locationInView(this));
    Control::touchesEnded(touches, event);
    if (inside)
        becomeFirstResponder();
}

void TextField::drawRect(cg::Context& context, const cg::Rect&)
{
    bool placeholder = m_text.empty();
    const std::string& shown = placeholder ? m_placeholder : m_text;
    if (shown.empty())
        return;
    std::string text = m_secure && !placeholder ? std::string(m_text.size(), '*') : shown;
    cg::Rect area = bounds();
    if (isClearButtonShown())
        area.size.width = std::max(0.0, area.width() - 25);
    cg::TextStyle style;
    style.font = m_font;
    style.alignment = m_alignment;
    style.numberOfLines = m_multiline ? 0 : 1;
    cg::Size size = cg::sizeWithFont(text, m_font);
    double y = 0;
    if (!m_multiline && m_verticalAlignment == ContentVerticalAlignment::Center)
        y = (area.height() - size.height) / 2;
    else if (!m_multiline && m_verticalAlignment == ContentVerticalAlignment::Bottom)
        y = area.height() - size.height;
    context.setFillColor(placeholder ? cg::Color::white(0.7) : m_textColor);
    context.drawText(text, { area.x(), area.y() + y, area.width(), area.height() - y }, style);
}

bool endEditing(View& view)
{
    TextField* responder = TextField::firstResponder();
    if (!responder || !(responder == &view || responder->isDescendantOfView(&view)))
        return true;
    return responder->resignFirstResponder();
}

} // namespace ui
