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
#include "ui/AlertView.h"
#include "ui/Application.h"
#include "ui/BarItems.h"
#include "ui/ViewController.h"
#include "ui/Window.h"

#include <gtest/gtest.h>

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
    auto out = test::python(R"(
import sys
from collections import Counter
from PIL import Image
for path in sys.argv[1:]:
    image = Image.open(path).convert('RGB')
    width, height = image.size
    # The pictures are at scale 2: the keyboard is 216 points high.
    foot = height - 216 * 2
    above = set(image.crop((0, 0, width, foot)).getdata())
    band = list(image.crop((0, foot, width, height)).getdata())
    flat = Counter(band).most_common(1)[0][1] > len(band) * 0.8
    print(int(not flat and sum(1 for p in band if p not in above) > len(band) // 4), end='')
)",
        pictures);
    std::vector<bool> shows;
    for (char c : out)
        shows.push_back(c == '1');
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
