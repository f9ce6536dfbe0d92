#include "ui/ScreenTaps.h"

#include "ns/Format.h"
#include "ui/AlertView.h"
#include "ui/Button.h"
#include "ui/Keyboard.h"
#include "ui/Label.h"
#include "ui/TableViewCell.h"
#include "ui/TextField.h"
#include "ui/Touch.h"
#include "ui/WebView.h"
#include "ui/Window.h"

#include <algorithm>
#include <optional>

namespace ui {

namespace {

    ns::Error failure(const std::string& message) { return ns::Error::withDescription("UIScreenTaps", 1, message); }

    struct Candidate {
        std::shared_ptr<ui::View> view;
        std::shared_ptr<ui::Window> window;
        cg::Point point; // the view's centre in the window
        std::vector<std::string> texts;
        // What a finger at `point` touches instead of the view: a view drawn over it.
        std::shared_ptr<ui::View> coveredBy;
        // All of the view that is inside its window lies under the keyboard.
        bool underKeyboard { false };
    };

    // The part of `frame` (window coordinates) that a finger reaches: inside the window and, below
    // the alerts' level, above the keyboard, which lies over the application's windows.
    cg::Rect reachablePart(const cg::Rect& frame, const ui::Window& window)
    {
        cg::Rect area = window.bounds();
        if (window.windowLevel() < ui::WindowLevelAlert) {
            if (cg::Rect keyboard = ui::Keyboard::frameInWindow(window); !keyboard.isEmpty())
                area.size.height = std::max(0.0, keyboard.minY() - area.minY());
        }
        return frame.intersection(area);
    }

    bool isUnderKeyboard(const cg::Rect& frame, const ui::Window& window)
    {
        return reachablePart(frame, window).isEmpty() && !frame.intersection(window.bounds()).isEmpty();
    }

    bool isShown(const ui::View& view)
    {
        return !view.isHidden() && view.alpha() > 0.01 && view.isUserInteractionEnabled();
    }

    // A row of a table is tapped by the text it shows: its labels take no touches, so a touch on them
    // reaches the cell.
    void collectRowText(const std::shared_ptr<ui::View>& view, const std::shared_ptr<ui::Window>& window,
        const std::string* name, std::vector<Candidate>& out)
    {
        auto* label = dynamic_cast<const ui::Label*>(view.get());
        if (!label || label->text().empty() || view->isHidden() || view->alpha() <= 0.01)
            return;
        if (name && label->text() != *name)
            return;
        const ui::View* cell = view->superview().get();
        while (cell && !dynamic_cast<const ui::TableViewCell*>(cell))
            cell = cell->superview().get();
        if (!cell)
            return;
        auto frame = view->convertRect(view->bounds(), nullptr);
        if (isUnderKeyboard(frame, *window)) {
            out.push_back({ view, window, { frame.midX(), frame.midY() }, { label->text() }, nullptr, true });
            return;
        }
        auto visible = reachablePart(frame, *window);
        auto hit = visible.isEmpty() ? nullptr : window->hitTest({ visible.midX(), visible.midY() }, nullptr);
        if (hit && (hit.get() == cell || hit->isDescendantOfView(cell)) && view->isDescendantOfView(hit.get()))
            out.push_back({ view, window, { visible.midX(), visible.midY() }, { label->text() }, nullptr });
    }

    // Every view of the visible windows, topmost window first, that shows and takes touches, with the
    // centre of its visible part inside its window; only those called `name` when one is given. A
    // finger's reach is found by hit-testing from the window, which costs as much as the views beside
    // the path, so it is asked only of the views that can answer.
    void collect(const std::shared_ptr<ui::View>& view, const std::shared_ptr<ui::Window>& window,
        const std::string* name, std::vector<Candidate>& out)
    {
        if (!isShown(*view)) {
            collectRowText(view, window, name, out);
            return;
        }
        auto texts = textsOf(*view);
        if (name && std::find(texts.begin(), texts.end(), *name) == texts.end())
            texts.clear();
        if (!texts.empty() && view.get() != window.get()) {
            auto frame = view->convertRect(view->bounds(), nullptr);
            auto visible = reachablePart(frame, *window);
            // Only what a finger reaches there: not a view under another one.
            if (isUnderKeyboard(frame, *window))
                out.push_back({ view, window, { frame.midX(), frame.midY() }, texts, nullptr, true });
            auto hit = visible.isEmpty() ? nullptr : window->hitTest({ visible.midX(), visible.midY() }, nullptr);
            if (hit && (hit == view || hit->isDescendantOfView(view.get())))
                out.push_back({ view, window, { visible.midX(), visible.midY() }, std::move(texts), nullptr });
            else if (hit && !view->isDescendantOfView(hit.get()))
                out.push_back({ view, window, { visible.midX(), visible.midY() }, std::move(texts), hit });
        }
        for (auto& subview : view->subviews())
            collect(subview, window, name, out);
    }

    // Every view with a text on the visible windows (or only those called `name`), topmost window
    // first; a view that a finger cannot reach at its centre, because a view of its own window or of a
    // window above lies there, names that view in `coveredBy`.
    std::vector<Candidate> viewsOnScreen(const std::string* name)
    {
        std::vector<Candidate> candidates;
        auto windows = ui::Window::windows();
        std::vector<std::shared_ptr<ui::Window>> above;
        for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
            if ((*it)->isHidden())
                continue;
            size_t first = candidates.size();
            collect(*it, *it, name, candidates);
            for (size_t i = first; i < candidates.size(); ++i) {
                auto& candidate = candidates[i];
                for (auto& window : above) {
                    if (candidate.coveredBy)
                        break;
                    auto point = window->convertPointFrom(candidate.point, candidate.window.get());
                    if (window->bounds().contains(point))
                        candidate.coveredBy = window->hitTest(point, nullptr);
                }
            }
            above.push_back(*it);
        }
        return candidates;
    }

    std::string describe(const Candidate& candidate)
    {
        auto frame = candidate.view->convertRect(candidate.view->bounds(), nullptr);
        return ns::format("%s \"%s\" at (%g %g; %g %g)", candidate.view->className().c_str(),
            candidate.texts.front().c_str(), frame.x(), frame.y(), frame.width(), frame.height());
    }

    // The view on top of a covered one, by its class, its text and its frame in the window.
    std::string describeCover(const Candidate& candidate)
    {
        auto& view = *candidate.coveredBy;
        auto texts = textsOf(view);
        auto frame = view.convertRect(view.bounds(), nullptr);
        return ns::format("%s%s at (%g %g; %g %g)", view.className().c_str(),
            texts.empty() ? "" : (" \"" + texts.front() + "\"").c_str(), frame.x(), frame.y(), frame.width(),
            frame.height());
    }

    // The web views on the screen, topmost window first: a link or a form's button in their page is
    // tapped by its text.
    void collectWebViews(const std::shared_ptr<ui::View>& view, std::vector<std::shared_ptr<ui::WebView>>& out)
    {
        if (!isShown(*view))
            return;
        if (auto web = std::dynamic_pointer_cast<ui::WebView>(view))
            out.push_back(web);
        for (auto& subview : view->subviews())
            collectWebViews(subview, out);
    }

} // namespace

std::vector<std::string> textsOf(const ui::View& view)
{
    std::vector<std::string> texts;
    if (auto* label = dynamic_cast<const ui::Label*>(&view); label && !label->text().empty())
        texts.push_back(label->text());
    if (auto* button = dynamic_cast<const ui::Button*>(&view)) {
        if (auto title = button->currentTitle(); title && !title->empty())
            texts.push_back(*title);
    }
    if (auto* field = dynamic_cast<const ui::TextField*>(&view)) {
        if (!field->text().empty())
            texts.push_back(field->text());
        else if (!field->placeholder().empty())
            texts.push_back(field->placeholder());
    }
    if (!view.accessibilityLabel().empty())
        texts.push_back(view.accessibilityLabel());
    return texts;
}

void layOutWindows()
{
    // Each visible window brings its kept picture up to date, drawing only what changed since its
    // last frame: a screen of thousands of views is not drawn whole before every touch.
    for (auto& window : ui::Window::windows()) {
        window->layoutIfNeeded();
        if (!window->isHidden())
            window->display();
    }
}

std::vector<std::shared_ptr<ui::WebView>> webViewsOnScreen()
{
    std::vector<std::shared_ptr<ui::WebView>> found;
    auto windows = ui::Window::windows();
    for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
        if (!(*it)->isHidden())
            collectWebViews(*it, found);
    }
    return found;
}

namespace {

    // The view a finger reaches by `text`, as tapText finds it; nothing when, with `tapWebElement`,
    // a web page's link or button of that name took the tap instead.
    ns::ErrorOr<std::optional<Candidate>> reachableByText(const std::string& text, bool tapWebElement)
    {
        layOutWindows();
        std::vector<Candidate> matches;
        std::optional<Candidate> covered;
        for (auto& candidate : viewsOnScreen(&text)) {
            if (!candidate.coveredBy && !candidate.underKeyboard)
                matches.push_back(candidate);
            else if (!covered)
                covered = candidate;
        }
        // A button's title label is the button: keep the outermost of nested matches.
        std::erase_if(matches, [&](const Candidate& inner) {
            return std::any_of(matches.begin(), matches.end(), [&](const Candidate& outer) {
                return outer.view != inner.view && inner.view->isDescendantOfView(outer.view.get());
            });
        });
        if (matches.empty()) {
            for (auto& web : webViewsOnScreen()) {
                if (tapWebElement && web->tapElement(text))
                    return std::optional<Candidate> {};
            }
            // An open alert lies over the whole screen and takes every touch until it is answered.
            auto* coverWindow = covered ? dynamic_cast<ui::Window*>(covered->coveredBy.get()) : nullptr;
            auto alert = ui::AlertView::topAlert();
            if (coverWindow && coverWindow->windowLevel() >= ui::WindowLevelAlert && alert)
                return failure("tap: \"" + text + "\" is under the open alert \"" + alert->title()
                    + "\"; answer it first (press one of its buttons)");
            if (covered && covered->underKeyboard)
                return failure("tap: \"" + text
                    + "\" is under the keyboard; end the editing first (return, or a tap "
                      "above the keyboard)");
            if (covered)
                return failure("tap: \"" + text + "\" is covered by " + describeCover(*covered) + "; a finger at ("
                    + ns::format("%g %g", covered->point.x, covered->point.y) + ") reaches that instead");
            std::string list;
            for (auto& candidate : viewsOnScreen(nullptr)) {
                if (!candidate.coveredBy && !candidate.underKeyboard)
                    list += "\n  " + describe(candidate);
            }
            return failure("tap: nothing on the screen is called \"" + text
                + "\"; what can be tapped:" + (list.empty() ? std::string(" nothing") : list));
        }
        // The topmost window wins; within one window two views of the same name are a question.
        auto topWindow = matches.front().window;
        std::erase_if(matches, [&](const Candidate& candidate) { return candidate.window != topWindow; });
        if (matches.size() > 1) {
            std::string list;
            for (auto& match : matches)
                list += "\n  " + describe(match);
            return failure("tap: \"" + text + "\" names more than one view; tap a point instead:" + list);
        }
        return std::optional<Candidate>(matches.front());
    }

} // namespace

ns::ErrorOr<void> tapText(const std::string& text)
{
    auto found = reachableByText(text, true);
    if (found.isError())
        return found.error();
    if (auto& target = found.value())
        ui::tap(target->window, target->point);
    return {};
}

ns::ErrorOr<void> reachText(const std::string& text)
{
    auto found = reachableByText(text, false);
    if (found.isError())
        return found.error();
    return {};
}

ns::ErrorOr<void> tapPoint(double x, double y)
{
    auto window = ui::Window::keyWindow();
    if (!window)
        return failure("tap: no window is on the screen");
    if (!window->bounds().contains({ x, y }))
        return failure(ns::format(
            "tap: (%g %g) is outside the window (%g x %g)", x, y, window->bounds().width(), window->bounds().height()));
    ui::tap(window, { x, y });
    return {};
}

} // namespace ui
