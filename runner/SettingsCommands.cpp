#include "runner/SettingsCommands.h"

#include "app/VLAppDelegate.h"
#include "app/shell/TabBarController.h"
#include "app/shell/VLSplitViewController.h"
#include "screens/settings/SettingsViewController.h"
#include "screens/widgets/NavigationChrome.h"

namespace {

ns::Error runnerError(const std::string& message) { return ns::Error::withDescription("VeltraneRunner", 4, message); }

// Opens the settings screen as the More tab will: pushed over the phone's selected tab with the tab
// bar hidden, or as the pad's split-view detail under the pad's bar.
ns::ErrorOr<void> openSettings(VLAppDelegate& delegate)
{
    auto settings = ui::ViewController::create<SettingsViewController>();
    if (auto split = delegate.splitViewController()) {
        std::weak_ptr<VLSplitViewController> weakSplit = split;
        settings->setSplitViewDetailClear([weakSplit] {
            if (auto strong = weakSplit.lock())
                strong->setDetailViewController(nullptr);
        });
        auto navigation = ui::ViewController::create<ui::NavigationController>(
            settings, [] { return chrome::IPNavigationBar::create(); });
        split->setDetailViewController(navigation);
        return {};
    }
    auto shell = delegate.tabBarController();
    auto navigation
        = shell ? std::dynamic_pointer_cast<ui::NavigationController>(shell->selectedViewController()) : nullptr;
    if (!navigation)
        return runnerError("settings: the selected tab has no navigation to open the settings in");
    settings->setHidesBottomBarWhenPushed(true);
    navigation->pushViewController(settings, true);
    return {};
}

} // namespace

std::optional<ns::ErrorOr<void>> runSettingsCommand(
    VLAppDelegate& delegate, const std::string& command, const std::vector<std::string>& args)
{
    if (command != "settings")
        return std::nullopt;
    if (!args.empty())
        return ns::ErrorOr<void>(runnerError("settings takes nothing"));
    return openSettings(delegate);
}
