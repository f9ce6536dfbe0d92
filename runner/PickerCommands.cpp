/*
 * Handles "spin UNIT STEPS" by turning one wheel of a date picker that is on show. The words are
 * checked first, then the windows are searched from last to first for a visible picker, which does
 * the turning itself. An empty optional means the command was not "spin"; otherwise the answer is
 * success or an error.
 */
#include "runner/PickerCommands.h"

#include "ns/Calendar.h"
#include "ui/SimpleControls.h"
#include "ui/Window.h"

#include <charconv>

namespace {

ns::Error failure(const std::string& message) { return ns::Error::withDescription("VeltraneRunner", 1, message); }

// Depth-first search from the last subview back, as later subviews are drawn on top. A hidden view
// ends the search of its whole subtree, so a picker inside it is not found.
std::shared_ptr<ui::DatePicker> findPicker(const std::shared_ptr<ui::View>& view)
{
    if (!view || view->isHidden())
        return nullptr;
    if (auto picker = std::dynamic_pointer_cast<ui::DatePicker>(view))
        return picker;
    for (auto it = view->subviews().rbegin(); it != view->subviews().rend(); ++it) {
        if (auto picker = findPicker(*it))
            return picker;
    }
    return nullptr;
}

std::optional<ns::CalendarUnit> unitNamed(const std::string& name)
{
    if (name == "year")
        return ns::CalendarUnit::Year;
    if (name == "month")
        return ns::CalendarUnit::Month;
    if (name == "day")
        return ns::CalendarUnit::Day;
    if (name == "hour")
        return ns::CalendarUnit::Hour;
    if (name == "minute")
        return ns::CalendarUnit::Minute;
    return std::nullopt;
}

} // namespace

std::optional<ns::ErrorOr<void>> handlePickerCommand(const std::string& command, const std::vector<std::string>& args)
{
    if (command != "spin")
        return std::nullopt;
    auto unit = args.size() == 2 ? unitNamed(args[0]) : std::nullopt;
    int steps = 0;
    // from_chars() takes a minus sign, so "-3" gives -3 steps, but it refuses "+3" and numbers too
    // large for an int. The size test comes first to keep args[1] in range.
    bool counted
        = args.size() == 2 && std::from_chars(args[1].data(), args[1].data() + args[1].size(), steps).ec == std::errc();
    if (!unit || !counted)
        return ns::ErrorOr<void>(failure("spin: say which wheel (year, month, day, hour, minute) and how many steps"));
    std::shared_ptr<ui::DatePicker> picker;
    auto windows = ui::Window::windows();
    // Stops at the first window that yields a picker.
    for (auto it = windows.rbegin(); it != windows.rend() && !picker; ++it)
        picker = findPicker(*it);
    if (!picker)
        return ns::ErrorOr<void>(failure("spin: no date picker is on the screen"));
    // A false result is reported as the picker having no such wheel.
    if (!picker->spin(*unit, steps))
        return ns::ErrorOr<void>(failure("spin: the picker has no " + args[0] + " wheel"));
    return ns::ErrorOr<void>();
}
