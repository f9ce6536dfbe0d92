/*
 * Builds alerts and action sheets, keeps those on screen in one process-wide list and reports the
 * button chosen. show() lists an alert and raises a window for it; press() and
 * dismissWithClickedButtonIndex() both end in close(), which undoes that and tells the delegate.
 * The static presses go to the end of the list, so the alert shown last is answered first.
 */
#include "ui/AlertView.h"

#include "ui/Screen.h"
#include "ui/UIThread.h"
#include "ui/Window.h"

#include <algorithm>

namespace ui {

namespace {
    // The list holds strong references, so a shown alert stays alive even when its creator keeps
    // no pointer to it.
    std::vector<std::shared_ptr<AlertView>>& shown()
    {
        static std::vector<std::shared_ptr<AlertView>> alerts;
        return alerts;
    }

    // The clear window an alert lies in. It covers the screen in either orientation, so that a touch
    // anywhere lands in it rather than in what lies under the alert.
    class AlertWindow final : public Window {
    public:
        static std::shared_ptr<AlertWindow> create(const cg::Rect& frame) { return make<AlertWindow>(frame); }
        explicit AlertWindow(const cg::Rect& frame)
            : Window(frame)
        {
        }
        std::string className() const override { return "UIAlertWindow"; }
    };

} // namespace

std::shared_ptr<AlertView> AlertView::create(std::string title, std::string message,
    std::weak_ptr<AlertViewDelegate> delegate, std::optional<std::string> cancel, std::vector<std::string> others)
{
    auto alert = std::shared_ptr<AlertView>(new AlertView);
    alert->m_title = std::move(title);
    alert->m_message = std::move(message);
    alert->m_delegate = std::move(delegate);
    if (cancel)
        alert->m_cancelIndex = alert->addButtonWithTitle(std::move(*cancel));
    for (auto& other : others)
        alert->addButtonWithTitle(std::move(other));
    return alert;
}

std::shared_ptr<AlertView> AlertView::createActionSheet(std::string title, std::weak_ptr<AlertViewDelegate> delegate,
    std::optional<std::string> cancel, std::optional<std::string> destructive, std::vector<std::string> others)
{
    auto sheet = std::shared_ptr<AlertView>(new AlertView);
    sheet->m_kind = Kind::ActionSheet;
    sheet->m_title = std::move(title);
    sheet->m_delegate = std::move(delegate);
    // The order of adding fixes the numbers: a destructive button, two others and a cancel button
    // get 0, 1, 2 and 3. A title left out leaves its index at -1.
    if (destructive)
        sheet->m_destructiveIndex = sheet->addButtonWithTitle(std::move(*destructive));
    for (auto& other : others)
        sheet->addButtonWithTitle(std::move(other));
    // On a sheet the cancel button comes last.
    if (cancel)
        sheet->m_cancelIndex = sheet->addButtonWithTitle(std::move(*cancel));
    return sheet;
}

int AlertView::addButtonWithTitle(std::string title)
{
    m_buttons.push_back(std::move(title));
    return static_cast<int>(m_buttons.size()) - 1;
}

std::string AlertView::buttonTitleAtIndex(int index) const
{
    // The range check covers -1 too, so the index of an absent cancel button gives an empty
    // string.
    return index >= 0 && index < numberOfButtons() ? m_buttons[index] : std::string();
}

void AlertView::show()
{
    UI_ASSERT_MAIN_THREAD();
    if (m_visible)
        return;
    m_visible = true;
    shown().push_back(shared_from_this());
    cg::Size screen = Screen::mainScreen().bounds().size;
    // A square of the longer side: a 320 by 480 screen gets a 480 by 480 window, which still
    // covers it when turned.
    double side = std::max(screen.width, screen.height);
    m_window = AlertWindow::create({ 0, 0, side, side });
    m_window->setBackgroundColor(cg::Color::clear());
    m_window->setWindowLevel(WindowLevelAlert);
    m_window->setHidden(false);
}

bool AlertView::press(int index)
{
    if (!m_visible || index < 0 || index >= numberOfButtons())
        return false;
    // A handler may dismiss the alert, which drops the list's reference; this one keeps the object
    // alive until the method returns.
    auto keep = shared_from_this();
    if (auto delegate = m_delegate.lock())
        delegate->clickedButtonAtIndex(*this, index);
    if (m_onButton)
        m_onButton(*this, index);
    // Does nothing when a handler has already closed the alert, so one showing is not dismissed
    // twice.
    close(index);
    return true;
}

void AlertView::dismissWithClickedButtonIndex(int index, bool) { close(index); }

void AlertView::close(int index)
{
    if (!m_visible)
        return;
    auto keep = shared_from_this();
    // Cleared before the delegate is told, so a close() made from inside the delegate returns at
    // once.
    m_visible = false;
    std::erase(shown(), keep);
    if (m_window) {
        m_window->setHidden(true);
        m_window.reset();
    }
    if (auto delegate = m_delegate.lock())
        delegate->didDismissWithButtonIndex(*this, index);
}

std::string AlertView::description() const
{
    std::string text = m_kind == Kind::Alert ? "[Alert] " : "[ActionSheet] ";
    text += m_title;
    if (!m_message.empty())
        text += " \u2014 " + m_message;
    for (int i = 0; i < numberOfButtons(); ++i)
        text += " [" + std::to_string(i) + ": " + m_buttons[i] + "]";
    return text;
}

// Hands out a copy, so a caller can press alerts while walking it.
std::vector<std::shared_ptr<AlertView>> AlertView::visibleAlerts() { return shown(); }

std::shared_ptr<AlertView> AlertView::topAlert() { return shown().empty() ? nullptr : shown().back(); }

bool AlertView::pressButton(int index)
{
    auto alert = topAlert();
    return alert && alert->press(index);
}

bool AlertView::pressButton(const std::string& title)
{
    auto alert = topAlert();
    if (!alert)
        return false;
    // The match is exact; among equal titles the button added first is pressed.
    auto it = std::find(alert->m_buttons.begin(), alert->m_buttons.end(), title);
    return it != alert->m_buttons.end() && alert->press(static_cast<int>(it - alert->m_buttons.begin()));
}

} // namespace ui
