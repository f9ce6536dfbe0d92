// The Today tab's promotion banner as the application connects it: the honored information's
// "banner" entries give a banner in the list's footer, of the idiom's height; without entries there
// is none. It is rebuilt each time the tab appears and when the pad turns.
#include "AppTestSupport.h"

#include "app/shell/RootViewController.h"
#include "app/shell/TabBarController.h"
#include "dev/Device.h"
#include "kit/QVHonoredAppsProvider.h"
#include "ns/JSONSerialization.h"
#include "screens/info/GoodiesBanner.h"
#include "screens/timetable/TodayViewController.h"
#include "ui/TableView.h"
#include "ui/Window.h"

#include <gtest/gtest.h>

namespace {

void setHonoredInfo(const char* json)
{
    auto value = ns::JSONSerialization::JSONObjectWithBytes(json);
    ASSERT_FALSE(value.isError());
    QVHonoredAppsProvider::defaultProvider().setHonoredInfo(value.value().dictionary());
}

const char* kWithBanner = R"({"apps": {}, "banner": [{"pic": "http://127.0.0.1:9/banner.png",
    "url": "https://promo.example.test/spring"}]})";
const char* kWithoutBanner = R"({"apps": {}, "banner": [], "more": [{"title": "x"}]})";

std::string bannerFrameOf(const ui::View& view)
{
    auto f = view.frame();
    return std::to_string(int(f.x())) + " " + std::to_string(int(f.y())) + " " + std::to_string(int(f.width())) + " "
        + std::to_string(int(f.height()));
}

// The Today screen of the launched interface, shown by `show` (and taken off screen by `hide`), with
// the banner frame the idiom gives.
void checkBanner(apptest::Device& device, const std::shared_ptr<TodayViewController>& today,
    const std::function<void()>& show, const std::function<void()>& hide,
    const std::function<std::string()>& expectedFrame)
{
    setHonoredInfo(kWithBanner);
    show();
    device.environment.runUntilIdle();
    auto banner = std::dynamic_pointer_cast<GoodiesBanner>(today->goodiesBanner());
    ASSERT_TRUE(banner);
    EXPECT_EQ(today->tableView()->tableFooterView(), banner);
    EXPECT_EQ(bannerFrameOf(*banner), expectedFrame());
    EXPECT_EQ(banner->aBanner().get("url").stringValue(), "https://promo.example.test/spring");
    ASSERT_TRUE(banner->bannerView()) << "the entry's picture is shown";

    // The entries go away: the next appearance shows no banner.
    setHonoredInfo(kWithoutBanner);
    hide();
    show();
    device.environment.runUntilIdle();
    EXPECT_FALSE(today->goodiesBanner());
    EXPECT_FALSE(today->tableView()->tableFooterView());

    QVHonoredAppsProvider::defaultProvider().setHonoredInfo(std::nullopt);
    hide();
    show();
    EXPECT_FALSE(today->tableView()->tableFooterView()) << "no information, no banner";
}

} // namespace

TEST(TodayBanner, ThePhonesTodayTabShowsTheBannerOfTheHonoredEntries)
{
    apptest::Device device;
    dev::Device::setCurrentForTesting(dev::Device::defaults(dev::UserInterfaceIdiom::Phone));
    device.delegate->loadMainInterface();
    device.delegate->window()->makeKeyAndVisible();
    auto tabs = device.delegate->tabBarController();
    ASSERT_TRUE(tabs);
    auto navigation = std::dynamic_pointer_cast<ui::NavigationController>(tabs->viewControllers()[2]);
    ASSERT_TRUE(navigation);
    auto today = std::dynamic_pointer_cast<TodayViewController>(navigation->viewControllers().front());
    ASSERT_TRUE(today);
    checkBanner(
        device, today, [&] { tabs->selectTab(2); }, [&] { tabs->selectTab(0); },
        [&] { return "0 0 " + std::to_string(int(today->view()->bounds().width())) + " 65"; });
}

TEST(TodayBanner, ThePadsTodayPaneShowsTheBannerAcrossItsList)
{
    apptest::Device device;
    dev::Device::setCurrentForTesting(dev::Device::defaults(dev::UserInterfaceIdiom::Pad));
    device.delegate->loadMainInterface();
    device.delegate->window()->makeKeyAndVisible();
    auto root = device.delegate->rootViewController();
    ASSERT_TRUE(root);
    auto today = std::dynamic_pointer_cast<TodayViewController>(root->viewControllers()[3]->viewControllers().front());
    ASSERT_TRUE(today);
    // The pane first appears when its tab is chosen; later the pad turning rebuilds the banner.
    bool shown = false;
    auto show = [&] {
        if (!std::exchange(shown, true))
            root->selectTodayInHistory();
        else
            today->willAnimateRotationToInterfaceOrientation(ui::InterfaceOrientation::LandscapeRight, 0.3);
    };
    checkBanner(
        device, today, show, [] {},
        [&] { return "0 0 " + std::to_string(int(today->tableView()->bounds().width())) + " 85"; });
}
