#include "AppTestSupport.h"

#include "Analytics/ALTracker.h"
#include "cd/Context.h"
#include "dev/Device.h"
#include "kit/CacheManager.h"
#include "kit/QVCloudFile.h"
#include "kit/QVHonoredAppsProvider.h"
#include "kit/QVPictureDecoder.h"
#include "kit/QVTracker.h"
#include "ns/NotificationCenter.h"
#include "ns/OperationQueue.h"
#include "ns/Sandbox.h"
#include "ns/String.h"
#include "ns/UserDefaults.h"
#include "support/Picture.h"
#include "ui/AlertView.h"
#include "ui/Application.h"
#include "ui/BarItems.h"
#include "ui/ViewController.h"
#include "ui/Window.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <unordered_map>
#include <unordered_set>

namespace apptest {

Device::Device(double now)
    : environment(now)
    , previousDevice(dev::Device::current())
{
    ns::Sandbox::setDeviceRoot(root.path().string());
    // The standard defaults and the device were read from the previous device's folder.
    ns::UserDefaults::resetStandardUserDefaults();
    dev::Device::setCurrentForTesting(dev::Device::load(root.path().string()).valueOr(dev::Device::defaults()));
    delegate = VLAppDelegate::create();
    VLAppDelegate::registerConfig();
    delegate->setUpTimetableStore();
    delegate->registerNotification();
    delegate->managedObjectContext();
}

// Downloads still under way when a test ends are cancelled and heard out, so none outlives the
// device it was started for.
void endApplication(ns::TestEnvironment& environment)
{
    CacheManager::sharedCacheManager()->asyncOperationsQueue()->cancelAllOperations();
    QVPictureDecoder::loadQueue()->cancelAllOperations();
    for (auto& alert : ui::AlertView::visibleAlerts())
        alert->dismissWithClickedButtonIndex(alert->cancelButtonIndex(), false);
    environment.runUntilIdle();
    // A window the case left on the screen (a sheet it answered through its action, say) would lie
    // over the next case's screen and take its taps.
    for (auto& window : ui::Window::windows())
        window->setHidden(true);
    QVTracker::stopAnalyticsTracker();
    // The legacy tracker closes its store on a queue of its own; the case's device folder goes next.
    ALTracker::sharedTracker().waitForStoreForTesting();
    QVCloudFile::objectCache().removeAllObjects();
    QVPictureDecoder::resetRoomsForTesting();
    QVHonoredAppsProvider::defaultProvider().setHonoredInfo(std::nullopt);
    ui::NavigationItem::installSetterPolicy(nullptr);
    ui::ViewController::installSupportedOrientationsRule({});
    ui::NavigationController::installRotatingHeaderViewRule({});
    ui::TabBarController::installRotatingFooterViewRule({});
    ui::NavigationController::installKeyboardDismissalRule({});
    ui::NavigationBar::appearance("VLNavigationBar") = {};
}

Device::~Device()
{
    endApplication(environment);
    ns::UserDefaults::resetStandardUserDefaults();
    dev::Device::setCurrentForTesting(previousDevice);
}

std::string Device::storePath() const
{
    return ns::stringByAppendingPathComponent(delegate->applicationDocumentsDirectory().path(), "Veltrane.sqlite");
}

std::string Device::sql(const std::string& query) const
{
    auto result = test::run({ "sqlite3", "-separator", "|", storePath(), query });
    EXPECT_EQ(result.exitCode, 0) << result.err;
    return result.out;
}

RefreshCounter::RefreshCounter()
    : m_token(std::make_shared<int>(0))
{
    ns::NotificationCenter::defaultCenter().addObserver(
        m_token,
        [this](const ns::Notification& notification) {
            ++count;
            lastUserInfo = notification.userInfo;
        },
        RefreshAllViewsNotification);
}

RefreshCounter::~RefreshCounter() { ns::NotificationCenter::defaultCenter().removeObserver(m_token.get()); }

std::string hex(std::string_view bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::vector<bool> keyboardShows(const std::vector<std::string>& pictures)
{
    std::vector<bool> shows;
    auto key = [](test::RGB p) { return uint32_t(p.red) << 16 | uint32_t(p.green) << 8 | p.blue; };
    for (auto& path : pictures) {
        test::Picture picture(path);
        EXPECT_FALSE(picture.empty()) << path << ": " << picture.error();
        int64_t width = picture.width(), height = picture.height();
        // The pictures are at scale 2: the keyboard is 216 points high.
        int64_t foot = height - 216 * 2;
        std::unordered_set<uint32_t> above;
        for (int64_t y = 0; y < foot; ++y) {
            for (int64_t x = 0; x < width; ++x)
                above.insert(key(picture.at(x, y)));
        }
        // The band where the keyboard goes shows one when it is not one flat colour and a quarter of
        // it has colours the screen above does not.
        std::unordered_map<uint32_t, uint64_t> counts;
        uint64_t band = 0, fresh = 0;
        for (int64_t y = std::max<int64_t>(foot, 0); y < height; ++y) {
            for (int64_t x = 0; x < width; ++x) {
                auto colour = key(picture.at(x, y));
                ++counts[colour];
                ++band;
                fresh += !above.count(colour);
            }
        }
        uint64_t most = 0;
        for (auto& [colour, count] : counts)
            most = std::max(most, count);
        bool flat = band == 0 || most * 10 > band * 8;
        shows.push_back(!flat && fresh > band / 4);
    }
    return shows;
}

void turnDevice(const std::shared_ptr<ui::Window>& window, ui::InterfaceOrientation orientation)
{
    auto root = ui::ViewController::rootViewController(window.get());
    ASSERT_TRUE(root);
    root->rotateToInterfaceOrientation(orientation, 0);
    auto& application = ui::Application::sharedApplication();
    bool wasLandscape = ui::isLandscape(application.statusBarOrientation());
    application.setStatusBarOrientation(orientation);
    if (wasLandscape != ui::isLandscape(orientation)) {
        auto size = window->bounds().size;
        window->setFrame({ 0, 0, size.height, size.width });
        root->view()->setFrame(window->bounds());
    }
    ns::NotificationCenter::defaultCenter().post("UIApplicationDidChangeStatusBarOrientationNotification");
    ns::NotificationCenter::defaultCenter().post("UIApplicationDidChangeStatusBarFrameNotification");
}

} // namespace apptest
