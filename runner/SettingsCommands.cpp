#include "runner/SettingsCommands.h"

#include "app/VLAppDelegate.h"
#include "app/shell/TabBarController.h"
#include "app/shell/VLSplitViewController.h"
#include "kit/ADHandler.h"
#include "kit/QVCachedFeed.h"
#include "kit/TestListEntry.h"
#include "ns/Format.h"
#include "ns/NotificationCenter.h"
#include "ns/RunLoop.h"
#include "screens/settings/SettingsViewController.h"
#include "screens/settings/TestDetailViewController.h"
#include "screens/widgets/NavigationChrome.h"
#include "ui/SimpleControls.h"
#include "ui/Window.h"

#include <chrono>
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

// The kept test list as the Exams tab has it: one not decoded yet is read on a background queue,
// and the main run loop turns until it arrives, as a person looks at the tab a moment later.
std::optional<ns::Value> keptTestList()
{
    std::optional<ns::Value> arrived;
    auto observer = ns::NotificationCenter::defaultCenter().addObserver(ADHandlerKeptTestListReadNotification, {},
        nullptr, [&arrived](const ns::Notification& notification) { arrived = notification.object; });
    auto list = ADHandler::loadTestList();
    auto path = ADHandler::testListPath();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!list && !arrived && QVCachedFeed::isReadingWithoutBlocking(path)
        && std::chrono::steady_clock::now() < deadline)
        (void)ns::RunLoop::main()->runModeForRealSeconds(ns::RunLoopDefaultMode, 0.02);
    ns::NotificationCenter::defaultCenter().removeObserver(observer);
    return list ? list : arrived;
}

// Opens the pages of the test list kept on the device, as the Exams tab's list does, at `index`.
ns::ErrorOr<void> openTests(VLAppDelegate& delegate, int index)
{
    auto list = keptTestList();
    auto entries = list ? TestListEntry::entriesFromValue(*list) : std::nullopt;
    if (!entries)
        return runnerError("tests: the device keeps no test list (it is downloaded at launch)");
    if (index < 0 || size_t(index) >= entries->size())
        return runnerError(ns::format("tests: the list has %zu entries", entries->size()));
    auto screen = ui::ViewController::create<TestDetailViewController>(std::move(*entries));
    screen->setCurrentPage(index);
    return showOnDevice(delegate, screen, "tests");
}

} // namespace

std::optional<ns::ErrorOr<void>> runSettingsCommand(
    VLAppDelegate& delegate, const std::string& command, const std::vector<std::string>& args)
{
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
