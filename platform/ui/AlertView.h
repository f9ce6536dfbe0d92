#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ui {

class AlertView;
class Window;

// Hears which button closed an alert or action sheet.
class AlertViewDelegate {
public:
    virtual ~AlertViewDelegate() = default;
    virtual void clickedButtonAtIndex(AlertView&, int /*index*/) { }
    virtual void didDismissWithButtonIndex(AlertView&, int /*index*/) { }
};

// A modal question: a title, a message and buttons. Buttons are numbered in order of addition; the
// cancel button, when there is one, is button 0 (and comes before the others). An action sheet adds
// a destructive button, which comes first.
//
// Shown alerts are listed (alerts shown last at the end) for the runner's printout and for tests,
// which answer them through press(). While it is shown an alert lies over the screen in a window of
// the alert level that takes every touch: nothing under it can be touched until it is answered.
class AlertView : public std::enable_shared_from_this<AlertView> {
public:
    enum class Kind { Alert, ActionSheet };
    static std::shared_ptr<AlertView> create(std::string title, std::string message, std::weak_ptr<AlertViewDelegate>,
        std::optional<std::string> cancelButtonTitle, std::vector<std::string> otherButtonTitles = {});
    static std::shared_ptr<AlertView> createActionSheet(std::string title, std::weak_ptr<AlertViewDelegate>,
        std::optional<std::string> cancelButtonTitle, std::optional<std::string> destructiveButtonTitle,
        std::vector<std::string> otherButtonTitles = {});

    Kind kind() const { return m_kind; }
    const std::string& title() const { return m_title; }
    const std::string& message() const { return m_message; }
    void setMessage(std::string message) { m_message = std::move(message); }
    int addButtonWithTitle(std::string);
    int numberOfButtons() const { return static_cast<int>(m_buttons.size()); }
    std::string buttonTitleAtIndex(int) const;
    int cancelButtonIndex() const { return m_cancelIndex; }
    int destructiveButtonIndex() const { return m_destructiveIndex; }
    int tag() const { return m_tag; }
    void setTag(int tag) { m_tag = tag; }
    void setDelegate(std::weak_ptr<AlertViewDelegate> delegate) { m_delegate = std::move(delegate); }
    // Plain callback for callers without a delegate object.
    void setOnButton(std::function<void(AlertView&, int)> onButton) { m_onButton = std::move(onButton); }

    void show();
    bool isVisible() const { return m_visible; }
    // A user's press: the delegate hears the click, the alert closes, the delegate hears the dismissal.
    // Returns false for a hidden alert or an index out of range.
    bool press(int index);
    // Closes the alert from code: the delegate hears only the dismissal.
    void dismissWithClickedButtonIndex(int index, bool animated);

    // "[Alert] title — message [0: Cancel] [1: OK]"
    std::string description() const;
    static std::vector<std::shared_ptr<AlertView>> visibleAlerts();
    // The alert shown last, which takes the next press.
    static std::shared_ptr<AlertView> topAlert();
    static bool pressButton(int index);
    static bool pressButton(const std::string& title);

private:
    AlertView() = default;
    void close(int index);

    Kind m_kind { Kind::Alert };
    std::string m_title;
    std::string m_message;
    std::vector<std::string> m_buttons;
    int m_cancelIndex { -1 };
    int m_destructiveIndex { -1 };
    int m_tag { 0 };
    bool m_visible { false };
    std::weak_ptr<AlertViewDelegate> m_delegate;
    std::function<void(AlertView&, int)> m_onButton;
    std::shared_ptr<Window> m_window;
};

} // namespace ui
