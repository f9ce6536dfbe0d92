// The kit's services as the application runs them: the feeds and the device report asked of the
// maker's servers (here a local nginx) at launch, and the order of a return to the foreground.
#include "AppTestSupport.h"
#include "FeedServers.h"

#include "app/icloud/UbiquityStoreManager.h"
#include "dev/Device.h"
#include "dev/StoreProductViewController.h"
#include "kit/ADHandler.h"
#include "kit/PMImageHandler.h"
#include "kit/QVAppUtils.h"
#include "ns/PropertyListFiles.h"
#include "ns/UserDefaults.h"
#include "screens/info/GoodiesBanner.h"
#include "screens/settings/TestDetailViewController.h"
#include "ui/ViewController.h"

#include <gtest/gtest.h>

#include <set>

namespace {

// The request paths of the server's log, without their queries.
std::set<std::string> requestedPaths(const std::vector<std::string>& log)
{
    std::set<std::string> paths;
    for (auto& line : log) {
        auto start = line.find(' ') + 1;
        auto path = line.substr(start, line.find(' ', start) - start);
        paths.insert(path.substr(0, path.find('?')));
    }
    return paths;
}

// Points the kit's servers at `host` and keeps everything else the application registered: the
// launch reads its settings (the analytics generation among them, which stays for the process)
// from there.
void pointKitAt(const std::string& host)
{
    auto registered = QVConfig::defaultConfig().configs();
    feeds::configureKit(host);
    for (auto& key : QVConfig::defaultConfig().configs().keys())
        registered.set(key, QVConfig::defaultConfig().objectForKey(key));
    QVConfig::defaultConfig().setConfigs(std::move(registered));
    QVURLBuilder::rebuildDefaultBuilderForTesting();
}

// The lists' downloads are the process's: one an earlier case started and left on its way would
// keep a case's own from starting. It ends within its deadline, on the clock of the case that
// started it: this waits before a case sets a clock of its own.
void waitForEarlierLists()
{
    ASSERT_TRUE(feeds::runMainUntil(
        [] { return !ADHandler::isTestListInFlightForTesting() && !ADHandler::isTodayInHistoryInFlightForTesting(); },
        QVLoadPolicy::kDeadlineInterval + 10));
}

} // namespace

TEST(KitServices, LaunchAndRefreshAskTheMakersServersForEveryFeed)
{
    waitForEarlierLists();
    feeds::FeedNginx nginx;
    apptest::Device device;
    auto traits = dev::Device::defaults(dev::UserInterfaceIdiom::Phone);
    traits.setValue("pushServerHost", ns::Value(nginx.host()));
    dev::Device::setCurrentForTesting(traits);
    pointKitAt(nginx.host());
    ADHandler::setTodayInHistoryHostForTesting(nginx.host() + "/history");

    device.delegate->appLaunchingOps();
    device.delegate->refreshOperations();
    // Eight requests: three of the cache manager, the device report, two providers, two lists.
    std::set<std::string> paths;
    ASSERT_TRUE(feeds::runMainUntil([&] {
        paths = requestedPaths(nginx.accessLog());
        return paths.size() >= 7 && !ADHandler::isTestListInFlightForTesting()
            && !ADHandler::isTodayInHistoryInFlightForTesting();
    })) << ::testing::PrintToString(paths);
    for (auto* expected :
        { "/feeds-cdn.test/app/ivelt/wtf", "/feeds-cdn.test/app/ivelt/app_ad", "/feeds-cdn.test/app/ivelt/version",
            "/feeds-cdn.test/api/list/testlist", "/history/app/ikaro/on_this_day", "/app/ivelt/device_token" })
        EXPECT_TRUE(paths.contains(expected)) << expected << " in " << ::testing::PrintToString(paths);

    // The device report's query, read by Python.
    std::string report;
    for (auto& line : nginx.accessLog())
        if (line.find("/device_token") != std::string::npos)
            report = line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1);
    EXPECT_EQ(test::python(R"(
import sys
from urllib.parse import urlsplit, parse_qs
print(parse_qs(urlsplit(sys.argv[1]).query, strict_parsing=True))
)",
                  { report }),
        "{'ver': ['iphone'], 'app_ver': ['11']}\n");

    // The test list arrived and is kept; the image store is the delegate's.
    EXPECT_TRUE(ADHandler::loadTestList());
    EXPECT_EQ(PMImageHandler::managedObjectContext(), device.delegate->sharedImageManagedObjectContext());
    EXPECT_TRUE(PMImageHandler::imageObjectWithID("http://img.invalid/a.png"));
}

TEST(KitServices, ATimeChangeReloadsTodayInHistory)
{
    waitForEarlierLists();
    feeds::FeedNginx nginx;
    apptest::Device device;
    pointKitAt(nginx.host());
    ADHandler::setTodayInHistoryHostForTesting(nginx.host() + "/history");
    device.delegate->timeChanged({});
    EXPECT_TRUE(ADHandler::isTodayInHistoryInFlightForTesting());
    ASSERT_TRUE(feeds::runMainUntil([&] { return !ADHandler::isTodayInHistoryInFlightForTesting(); }));
    EXPECT_EQ(requestedPaths(nginx.accessLog(1)), std::set<std::string> { "/history/app/ikaro/on_this_day" });
}

TEST(KitServices, SignedOutOfICloudTheReturnFallsBackBeforeTheRefresh)
{
    waitForEarlierLists();
    test::TempDir root;
    test::TempDir container;
    auto writeDevice = [&](bool signedIn) {
        ns::Dictionary plist;
        plist.set("capabilities", ns::Value::array({ dev::CapabilityUbiquityContainer }));
        plist.set("ubiquityContainer", container.path().string());
        if (signedIn)
            plist.set("ubiquityIdentityToken", "user-1");
        ASSERT_FALSE(ns::writePropertyListFile((root / dev::Device::kFileName).string(), ns::Value(plist)).isError());
        auto device = dev::Device::load(root.path().string());
        ASSERT_FALSE(device.isError());
        dev::Device::setCurrentForTesting(std::move(device.value()));
    };
    writeDevice(true);
    ns::Sandbox::setDeviceRoot(root.path().string());
    ns::TestEnvironment environment(apptest::kWednesdayMorning);
    ns::UserDefaults::standardUserDefaults().setBool(true, UbiquityStoreManageriCloudEnabledKey);
    auto delegate = VLAppDelegate::create();
    VLAppDelegate::registerConfig();
    delegate->setUpTimetableStore();
    // Nothing listens there: the refresh's downloads fail at once.
    pointKitAt("127.0.0.1:1");
    ADHandler::setTodayInHistoryHostForTesting("127.0.0.1:1");
    auto manager = std::dynamic_pointer_cast<UbiquityStoreManager>(delegate->ubiquityStoreManager());
    ASSERT_TRUE(manager);
    ASSERT_TRUE(ns::RunLoop::main()->runUntilForTesting(
        ns::RunLoopDefaultMode, [&] { return manager->state() == UbiquityStoreManager::State::ICloud; }, 20));

    writeDevice(false);
    // When the store manager announces the fall-back, the refresh has not started yet.
    std::vector<std::pair<bool, bool>> announced;
    auto token = ns::NotificationCenter::defaultCenter().addObserver(
        UbiquityStoreManageriCloudStatusDidChangeNotification, {}, nullptr, [&](const ns::Notification&) {
            announced.emplace_back(manager->iCloudEnabled(), ADHandler::isTestListInFlightForTesting());
        });
    delegate->applicationWillEnterForeground();
    ASSERT_FALSE(announced.empty());
    EXPECT_EQ(announced.front(), std::make_pair(false, false));
    EXPECT_EQ(manager->state(), UbiquityStoreManager::State::Local);
    EXPECT_TRUE(ADHandler::isTestListInFlightForTesting());
    // The refresh's downloads end (failing) before the test does.
    EXPECT_TRUE(feeds::runMainUntil(
        [] { return !ADHandler::isTestListInFlightForTesting() && !ADHandler::isTodayInHistoryInFlightForTesting(); }));
    environment.runUntilIdle();
}

// The link router's store sheet is the device's product sheet for the item; its Done hands the sheet
// back to the router's hook.
TEST(KitServices, TheLinkRouterGetsTheStoreSheetOfTheItem)
{
    apptest::Device device;
    device.delegate->loadMainInterface();
    ui::ViewController* finished = nullptr;
    auto sheet = QVAppUtils::makeStoreSheet(363590051, [&](ui::ViewController& done) { finished = &done; });
    auto product = std::dynamic_pointer_cast<dev::StoreProductViewController>(sheet);
    ASSERT_TRUE(product);
    EXPECT_EQ(product->itemIdentifier(), "363590051");
    product->done();
    EXPECT_EQ(finished, product.get());
}

// A promotion pointing to a public test shows that test alone, without the promotion strip, in a
// modal navigation controller: on the pad a form sheet with the pad's bar over the window's root
// controller, on the phone over the selected tab's screen. "related_app" and a link do not matter.
TEST(KitServices, APromotionsTestOpensAloneWithoutTheStrip)
{
    for (auto idiom : { dev::UserInterfaceIdiom::Phone, dev::UserInterfaceIdiom::Pad }) {
        bool pad = idiom == dev::UserInterfaceIdiom::Pad;
        SCOPED_TRACE(pad ? "pad" : "phone");
        apptest::Device device;
        dev::Device::setCurrentForTesting(dev::Device::defaults(idiom));
        device.delegate->loadMainInterface();
        auto presenter = GoodiesBanner::presentingController();
        ASSERT_TRUE(presenter);
        EXPECT_EQ(presenter->className(), pad ? "VLSplitViewController" : "VeltraneViewController");
        auto banner = GoodiesBanner::create({ 0, 0, 320, 64 });
        ns::Dictionary test;
        test.set("title", ns::Value("Spring entrance test"));
        test.set("content", ns::Value("Registration opens in March."));
        ns::Dictionary ad;
        ad.set("related", ns::Value(test));
        ad.set("related_app", ns::Value(int64_t(363590051)));
        ad.set("link", ns::Value("http://example.invalid/#inapp"));
        banner->buildADBannerListWithStyle(2, ad);
        banner->clickedBtn();
        auto navigation = std::dynamic_pointer_cast<ui::NavigationController>(presenter->presentedViewController());
        ASSERT_TRUE(navigation);
        auto detail = std::dynamic_pointer_cast<TestDetailViewController>(navigation->topViewController());
        ASSERT_TRUE(detail);
        ASSERT_EQ(detail->tests().size(), 1u);
        EXPECT_EQ(ns::Value(detail->tests()[0].dictionary()), ns::Value(test));
        EXPECT_TRUE(detail->adHidden());
        EXPECT_EQ(navigation->modalPresentationStyle(),
            pad ? ui::ModalPresentationStyle::FormSheet : ui::ModalPresentationStyle::FullScreen);
        EXPECT_EQ(navigation->navigationBar()->className(), pad ? "IPNavigationBar" : "UINavigationBar");
        EXPECT_FALSE(banner->isLoadingStore());
    }
}
