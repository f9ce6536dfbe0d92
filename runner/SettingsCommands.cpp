#include "runner/SettingsCommands.h"

#include "app/VLAppDelegate.h"
#include "app/shell/TabBarController.h"
#include "app/shell/VLSplitViewController.h"
#include "kit/ADHandler.h"
#include "kit/TestListEntry.h"
#include "ns/Format.h"
#include "screens/settings/SettingsViewController.h"
#include "screens/settings/TestDetailViewController.h"
#include "screens/widgets/NavigationChrome.h"
#include "ui/SimpleControls.h"
#include "ui/Window.h"

#include <cstdlib>

namespace {

ns::Error runnerError(const std::string& message) { return ns::Error::withDescription("VeltraneRunner", 4, message); }

// Shows a screen as the application's tabs do: pushed over the phone's selected tab with the tab
// bar hidden, or as the pad's split-view detail under the pad's bar (its back button clearing it).
template <typename Screen>
ns::ErrorOr<void> showOnDevice(VLAppDelegate& delegate, const std::shared_ptr<Screen>& screen, const char* command)
{
    if (auto split = delegate.splitViewController()) {
        std::weak_ptr<VLSplitViewController> weakSplit = split;
        screen->setSplitViewDetailClear([weakSplit] {
            if (auto strong = weakSplit.lock())
                strong->setDetailViewController(nullptr);
        });
        split->setDetailViewController(ui::ViewController::create<ui::NavigationController>(
            screen, [] { return chrome::IPNavigationBar::create(); }));
        return {};
    }
    auto shell = delegate.tabBarController();
    auto navigation
        = shell ? std::dynamic_pointer_cast<ui::NavigationController>(shell->selectedViewController()) : nullptr;
    if (!navigation)
        return runnerError(std::string(command) + ": the selected tab has no navigation to open it in");
    screen->setHidesBottomBarWhenPushed(true);
    navigation->pushViewController(screen, true);
    return {};
}

ns::ErrorOr<void> openSettings(VLAppDelegate& delegate)
{
    return showOnDevice(delegate, ui::ViewController::create<SettingsViewController>(), "settings");
}

// Opens the pages of the test list kept on the device, as the Exams tab's list does, at `index`.
ns::ErrorOr<void> openTests(VLAppDelegate& delegate, int index)
{
    auto list = ADHandler::loadTestList();
    auto entries = list ? TestListEntry::entriesFromValue(*list) : std::nullopt;
    if (!entries)
        return runnerError("tests: the device keeps no test list (it is downloaded at launch)");
    if (index < 0 || size_t(index) >= entries->size())
        return runnerError(ns::format("tests: the list has %zu entries", entries->size()));
    auto screen = ui::ViewController::create<TestDetailViewController>(std::move(*entries));
    screen->setCurrentPage(index);
    return showOnDevice(delegate, screen, "tests");
}

// The date picker on screen, if one is: the first one shown in the key window.
std::shared_ptr<ui::DatePicker> visibleDatePicker(const std::shared_ptr<ui::View>& view)
{
    if (!view || view->isHidden() || view->alpha() <= 0.01)
        return nullptr;
    if (auto picker = std::dynamic_pointer_cast<ui::DatePicker>(view))
        return picker;
    for (auto& subview : view->subviews()) {
        if (auto picker = visibleDatePicker(subview))
            return picker;
    }
    return nullptr;
}

// Turns a wheel of the date picker on screen, as a finger flicking it by some rows does.
ns::ErrorOr<void> spin(const std::vector<std::string>& args)
{
    static const std::pair<const char*, ns::CalendarUnit> units[]
        = { { "year", ns::CalendarUnit::Year }, { "month", ns::CalendarUnit::Month }, { "day", ns::CalendarUnit::Day },
              { "hour", ns::CalendarUnit::Hour }, { "minute", ns::CalendarUnit::Minute } };
    std::optional<ns::CalendarUnit> unit;
    for (auto& [name, value] : units) {
        if (args.size() == 2 && args[0] == name)
            unit = value;
    }
    int steps = 0;
    bool counted = args.size() == 2 && !args[1].empty()
        && args[1].find_first_not_of("-+0123456789") == std::string::npos && (steps = std::atoi(args[1].c_str()), true);
    if (!unit || !counted)
        return runnerError("spin takes year|month|day|hour|minute and a number of rows (negative turns back)");
    auto picker = visibleDatePicker(ui::Window::keyWindow());
    if (!picker)
        return runnerError("spin: no date picker is on the screen");
    if (!picker->spin(*unit, steps))
        return runnerError("spin: the date picker on the screen shows no " + args[0] + " wheel");
    return {};
}

} // namespace

std::optional<ns::ErrorOr<void>> runSettingsCommand(
    VLAppDelegate& delegate, const std::string& command, const std::vector<std::string>& args)
{
    if (command == "spin")
        return spin(args);
    if (command == "tests") {
        if (args.size() > 1 || (args.size() == 1 && args[0].find_first_not_of("0123456789") != std::string::npos))
            return ns::ErrorOr<void>(runnerError("tests takes an optional page number, from 0"));
        return openTests(delegate, args.empty() ? 0 : std::atoi(args[0].c_str()));
    }
    if (command != "settings")
        return std::nullopt;
    if (!args.empty())
        return ns::ErrorOr<void>(runnerError("settings takes nothing"));
    return openSettings(delegate);
}
