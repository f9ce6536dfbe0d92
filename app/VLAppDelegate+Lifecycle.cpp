// The application's start, its life in the foreground and the background, the main interface, the
// import of received timetable items and the tips that steer the shell. The store set-up lives in
// VLAppDelegate.cpp.
#include "app/AnalyticsWiring.h"
#include "app/ChromeWiring.h"
#include "app/ExchangeShareChannels.h"
#include "app/HandOverWiring.h"
#include "app/MoreRoutesWiring.h"
#include "app/NotificationGuideViewController.h"
#include "app/NotificationTipsView.h"
#include "app/VLAppDelegate.h"
#include "app/WeiboFollowServiceBridge.h"
#include "app/icloud/UbiquityStoreManager.h"
#include "app/icloud/iCloudViewController.h"
#include "app/shell/RootViewController.h"
#include "app/shell/TabBarController.h"
#include "app/shell/VLSplitViewController.h"
#include "cd/Context.h"
#include "cg/Image.h"
#include "cg/Text.h"
#include "dev/Device.h"
#include "dev/StoreProductViewController.h"
#include "exchange/ExchangeImporter.h"
#include "exchange/ExchangePayload.h"
#include "exchange/FlitcastGuideView.h"
#include "exchange/WCApi.h"
#include "exchange/WCApiObject.h"
#include "exchange/social/QVShareKit.h"
#include "exchange/social/QVSignInWebViewController.h"
#include "kit/ADHandler.h"
#include "kit/CacheManager.h"
#include "kit/QVAppUtils.h"
#include "kit/QVConfig.h"
#include "kit/QVDownloadFolder.h"
#include "kit/QVFollowListProvider.h"
#include "kit/QVHonoredAppsProvider.h"
#include "kit/QVTracker.h"
#include "kit/TestListEntry.h"
#include "kitui/TipBoxView.h"
#include "model/ClassTime.h"
#include "model/Course.h"
#include "model/CourseClass.h"
#include "model/DataHandler.h"
#include "model/Exam.h"
#include "model/ReminderEngine.h"
#include "model/Veltrane.h"
#include "ns/Bundle.h"
#include "ns/FileManager.h"
#include "ns/Format.h"
#include "ns/Log.h"
#include "ns/NotificationCenter.h"
#include "ns/OperationQueue.h"
#include "ns/UserDefaults.h"
#include "screens/exams/ExamSharing.h"
#include "screens/exams/ExamsViewController.h"
#include "screens/info/GoodiesBanner.h"
#include "screens/more/PurchaseManager.h"
#include "screens/more/QVMoreViewController.h"
#include "screens/settings/SettingsViewController.h"
#include "screens/settings/TestDetailViewController.h"
#include "screens/timetable/ClassesViewController.h"
#include "screens/timetable/CourseDetailViewController.h"
#include "screens/timetable/CourseEditViewController.h"
#include "screens/timetable/TodayViewController.h"
#include "screens/timetable/VeltraneHeaderView.h"
#include "screens/timetable/VeltraneShareOperations.h"
#include "screens/timetable/VeltraneSideView.h"
#include "screens/timetable/VeltraneViewController.h"
#include "screens/widgets/NavigationChrome.h"
#include "ui/Application.h"
#include "ui/ImageView.h"
#include "ui/Screen.h"
#include "ui/ScrollView.h"
#include "ui/TextField.h"
#include "ui/Window.h"

#include <cstdio>

namespace {

constexpr const char* kSignificantTimeChange = "UIApplicationSignificantTimeChangeNotification";
constexpr const char* kStatusBarOrientationChange = "UIApplicationDidChangeStatusBarOrientationNotification";
constexpr const char* kTopExamSwitchToggled = "TopExamTabBadgeSwitchDidToggle";
constexpr const char* kFlitcastGuideIsShowd = "FlitcastGuideIsShowd";
constexpr int kAppIntVersion = 11;

using dev::isPad;

// Whether the notification tips bar is due: never shown before, some kind of notification still not
// allowed (the device says which: badge 1, sound 2, alert 4), and the nearby guide already seen.
bool notificationTipsDue()
{
    auto& defaults = ns::UserDefaults::standardUserDefaults();
    auto enabled = dev::Device::current().value("enabledRemoteNotificationTypes").integerValue();
    return !defaults.boolForKey(NotificationTipsView::kHasBeenShowKey) && (enabled & 7) != 7
        && defaults.boolForKey(kFlitcastGuideIsShowd);
}

std::string filePathOfURL(const std::string& url)
{
    constexpr std::string_view scheme = "file://";
    if (url.rfind(scheme, 0) == 0)
        return ns::URL::URLWithString(url) ? ns::URL::URLWithString(url)->path() : url.substr(scheme.size());
    if (!url.empty() && url.front() == '/')
        return url;
    return {};
}

constexpr const char* kMessengerAppID = "wx3c7e19a05bd284f6";

// What the messenger's client hands back to the application: a message another student sent from
// the messenger carries a timetable item as the file of an app-extend object.
class MessengerHandOver final : public WCApiDelegate {
public:
    explicit MessengerHandOver(std::weak_ptr<VLAppDelegate> delegate)
        : m_delegate(std::move(delegate))
    {
    }
    bool respondsToOnReq() const override { return true; }
    bool respondsToOnResp() const override { return true; }
    void onReq(const std::shared_ptr<BaseReq>& request) override
    {
        if (auto delegate = m_delegate.lock())
            delegate->onReq(request);
    }
    void onResp(const std::shared_ptr<BaseResp>&) override { }

private:
    std::weak_ptr<VLAppDelegate> m_delegate;
};

// Hears how the settings screen's Sina Weibo sign-in ended: closes the page, then lets the screen
// show the account as the share kit has it. One sign-in at a time; the page only holds it weakly.
class WeiboSignInRelay final : public QVSignInWebViewControllerDelegate {
public:
    static void start(std::function<void()> done)
    {
        s_current = std::make_shared<WeiboSignInRelay>();
        s_current->m_done = std::move(done);
    }
    static std::weak_ptr<QVSignInWebViewControllerDelegate> current() { return s_current; }

    void signInWebViewControllerDidLogin(QVSignInWebViewController& page) override { finish(page); }
    void signInWebViewControllerDidCancel(QVSignInWebViewController& page) override { finish(page); }

private:
    void finish(QVSignInWebViewController& page)
    {
        auto keep = s_current;
        page.dismiss();
        auto done = std::move(m_done);
        m_done = nullptr;
        if (s_current.get() == this)
            s_current = nullptr;
        if (done)
            done();
    }

    std::function<void()> m_done;
    static inline std::shared_ptr<WeiboSignInRelay> s_current;
};

void installExamSharing()
{
    ExamSharing::Hooks hooks;
    hooks.archivedExam
        = [](const std::shared_ptr<Exam>& exam) { return ExchangePayload::withExam(exam).archivedData(); };
    hooks.encryptedExam
        = [](const std::shared_ptr<Exam>& exam) { return ExchangePayload::withExam(exam).encryptedData(); };
    hooks.canShareToWeChat = [] { return QVShareKit::canShareToWeChat(); };
    hooks.displayMailComposer = [](const ExamSharing::MailRequest& mail) {
        // A mail without a file (a public test's, or an exam that could not be packed) carries the
        // picture alone: an empty, nameless attachment would reach the recipient as a broken file.
        bool carriesFile = !mail.attachmentFileName.empty();
        QVShareKit::sharedManager().displayMailComposerWithTitle(mail.title, mail.content, mail.preContent,
            std::const_pointer_cast<cg::Image>(mail.image),
            carriesFile ? std::optional(mail.attachmentData) : std::nullopt,
            carriesFile ? std::optional(mail.attachmentMimeType) : std::nullopt,
            carriesFile ? std::optional(mail.attachmentFileName) : std::nullopt, mail.presenter);
    };
    hooks.displaySMSComposer = [](const ExamSharing::SMSRequest& sms) {
        QVShareKit::sharedManager().displaySMSComposerWithBody(sms.body, sms.sign, std::nullopt, sms.presenter);
    };
    hooks.shareToWeChatSession = [](const ExamSharing::WeChatSessionRequest& request) {
        QVShareKit::sharedManager().shareToWeChatSessionWithData(request.data, request.url, request.title,
            request.description, std::const_pointer_cast<cg::Image>(request.thumbnail));
    };
    hooks.shareToWeChatTimeline = [](const ExamSharing::WeChatTimelineRequest& request) {
        QVShareKit::sharedManager().shareToWeChatTimelineWithTitle(request.title, request.description,
            std::const_pointer_cast<cg::Image>(request.photo), std::const_pointer_cast<cg::Image>(request.thumbnail));
    };
    hooks.shareToWeChatPhoto = [](const ExamSharing::WeChatPhotoRequest& request) {
        QVShareKit::sharedManager().shareToWeChatWithTitle(request.title, request.description,
            std::const_pointer_cast<cg::Image>(request.photo), std::const_pointer_cast<cg::Image>(request.thumbnail));
    };
    hooks.displaySinaWeiboShare = [](const ExamSharing::WeiboRequest& request) {
        QVShareKit::sharedManager().displaySinaWeiboShareWithTitle(
            request.title, request.caption, std::nullopt, request.photoData, std::nullopt, request.presenter);
    };
    hooks.sendNearby = [](const ExamSharing::NearbyRequest& request) {
        ExchangeShareChannels::sendExamNearby(VeltraneShareChannels::NearbyItem {
            request.archive, 3, request.brief, std::const_pointer_cast<cg::Image>(request.thumbnail) });
    };
    ExamSharing::install(std::move(hooks));
}

// The public test pages as the exams list opens them: at the tapped row, and on the pad in the
// split view's detail pane.
class ExamsTestDetail final : public TestDetailViewController, public ExamsPagedDetail {
public:
    using TestDetailViewController::TestDetailViewController;
    void setCurrentPage(int page) override { TestDetailViewController::setCurrentPage(page); }
    void setSplitViewController(std::weak_ptr<ExamsDetailPane> pane) override
    {
        setSplitViewDetailClear([pane] {
            if (auto detail = pane.lock())
                detail->setDetailViewController(nullptr);
        });
    }
};

// The store's product sheet for the link router: Done hands the sheet back to the router, which
// dismisses it. The sheet keeps its finishing hook alive.
class StoreSheet final : public dev::StoreProductViewController, public dev::StoreProductViewControllerDelegate {
public:
    std::function<void(ui::ViewController&)> didFinish;
    void productViewControllerDidFinish(dev::StoreProductViewController& sheet) override
    {
        if (didFinish)
            didFinish(sheet);
    }
};

void installStoreSheet()
{
    QVAppUtils::setStoreSheetFactory(
        [](int64_t itemID, std::function<void(ui::ViewController&)> didFinish) -> std::shared_ptr<ui::ViewController> {
            if (!dev::StoreProductViewController::isAvailable())
                return nullptr;
            auto sheet = ui::ViewController::create<StoreSheet>();
            sheet->didFinish = std::move(didFinish);
            sheet->setDelegate(std::weak_ptr<dev::StoreProductViewControllerDelegate>(
                std::static_pointer_cast<StoreSheet>(sheet->shared_from_this())));
            sheet->loadProductWithItemIdentifier(std::to_string(itemID), [](bool) {});
            return sheet;
        });
}

// A tab's root screen that tells when it comes on screen or leaves it (a page pushed over it, another
// tab chosen), so that what lies over the shell can keep off the pages pushed over the roots.
template <typename Screen> class TabRoot final : public Screen {
public:
    std::function<void()> appearanceChanged;

protected:
    void viewDidAppear(bool animated) override
    {
        Screen::viewDidAppear(animated);
        if (appearanceChanged)
            appearanceChanged();
    }
    void viewDidDisappear(bool animated) override
    {
        Screen::viewDidDisappear(animated);
        if (appearanceChanged)
            appearanceChanged();
    }
};

// The class list reaches the editor, the course pages and the week screen's share operations. The
// course pages go where the list lives: pushed onto its navigation controller on the phone, into
// the split view's detail pane on the pad, so they never float over another tab.
void installClassListRoutes(const std::shared_ptr<VeltraneViewController>& weekScreen,
    std::function<std::shared_ptr<VLSplitViewController>()> split)
{
    auto& routes = ClassesViewController::routes();
    routes.addCourse = [](ui::ViewController& presenter) {
        auto context = DataHandler::applicationMainContext();
        if (!context)
            return;
        presentInFormSheet(presenter,
            ui::ViewController::create<CourseEditViewController>(nullptr, context->persistentStoreCoordinator()));
    };
    routes.clearDetailPane = [split] {
        if (auto pane = split())
            pane->setDetailViewController(nullptr);
    };
    routes.showCourse
        = [split, clear = routes.clearDetailPane](ui::ViewController& from, const std::shared_ptr<ClassTime>& time) {
              if (!time)
                  return;
              auto courseClass = time->courseClass();
              auto course = courseClass ? courseClass->course() : nullptr;
              if (isPad()) {
                  auto pane = split();
                  if (!pane)
                      return;
                  auto navigation = std::dynamic_pointer_cast<ui::NavigationController>(pane->detailViewController());
                  auto shown = navigation && !navigation->viewControllers().empty()
                      ? std::dynamic_pointer_cast<CourseDetailViewController>(navigation->viewControllers().front())
                      : nullptr;
                  if (shown && shown->dayOfWeek() == time->dayOfWeek()) {
                      shown->moveToCourse(course);
                      return;
                  }
                  // Every class of the weekday, as the list shows all of them, not only this week's.
                  auto detail = ui::ViewController::create<CourseDetailViewController>(time->dayOfWeek(), false);
                  detail->setDetailPaneCloser(clear);
                  pane->setDetailViewController(ui::ViewController::create<ui::NavigationController>(
                      detail, [] { return chrome::IPNavigationBar::create(); }));
                  detail->moveToCourse(course);
                  return;
              }
              auto detail = ui::ViewController::create<CourseDetailViewController>(time->dayOfWeek(), false);
              detail->moveToCourse(course);
              if (auto* navigation = from.navigationController()) {
                  detail->setHidesBottomBarWhenPushed(true);
                  navigation->pushViewController(detail, true);
              }
          };
    routes.canShareToWeChat = [] { return QVShareKit::canShareToWeChat(); };
    std::weak_ptr<VeltraneViewController> weak = weekScreen;
    routes.shareOperation = [weak](const std::string& operation) {
        auto screen = weak.lock();
        auto operations = screen ? screen->shareOperations() : nullptr;
        if (!operations)
            return;
        if (operation == "shareViaFlitcast")
            operations->shareViaFlitcast();
        else if (operation == "saveTable")
            operations->saveTable();
        else if (operation == "shareViaWeChat")
            operations->shareViaWeChat();
        else if (operation == "shareViaWeChatTimeline")
            operations->shareViaWeChatTimeline();
        else if (operation == "shareViaWeibo")
            operations->shareViaWeibo();
        else if (operation == "shareViaMail")
            operations->shareViaMail();
    };
    routes.receiveNearby = [weak] {
        auto screen = weak.lock();
        if (auto operations = screen ? screen->shareOperations() : nullptr)
            operations->receiveViaFlitcast();
    };
}

// The Today tab's share buttons go through the share kit.
void installTodayServices()
{
    auto& services = TodayViewController::services();
    services.bannerEntries = [](const std::string& position) -> std::optional<ns::Array> {
        auto entries = GoodiesBanner::getGoodiesExistAtPotition(position);
        if (!entries.isArray())
            return std::nullopt;
        return entries.array();
    };
    services.buildBanner = [](const cg::Rect& frame, const ns::Array& entries) -> std::shared_ptr<ui::View> {
        auto banner = GoodiesBanner::create(frame);
        banner->buildBannerForArray(ns::Value(entries));
        return banner;
    };
    services.canShareToWeChat = [] { return QVShareKit::canShareToWeChat(); };
    services.displaySinaWeiboShare
        = [](const std::string& title, const std::string& caption, ui::ViewController& presenter) {
              QVShareKit::sharedManager().displaySinaWeiboShareWithTitle(
                  title, caption, std::nullopt, std::nullopt, std::nullopt, presenter.shared_from_this());
          };
    services.shareToWeChat = [](const std::string& title, const std::string& description) {
        QVShareKit::sharedManager().shareToWeChatWithTitle(title, description, nullptr, nullptr);
    };
    services.shareToWeChatTimeline = [](const std::string& title, const std::string& description) {
        QVShareKit::sharedManager().shareToWeChatTimelineWithTitle(title, description, nullptr, nullptr);
    };
    services.displaySMSComposer = [](const std::string& body, const std::string& sign, ui::ViewController& presenter) {
        QVShareKit::sharedManager().displaySMSComposerWithBody(body, sign, std::nullopt, presenter.shared_from_this());
    };
    services.displayMailComposer = [](const std::string& title, const std::string& content,
                                       const std::string& preContent, ui::ViewController& presenter) {
        QVShareKit::sharedManager().displayMailComposerWithTitle(
            title, content, preContent, nullptr, presenter.shared_from_this());
    };
}

void installTestPages()
{
    ExamsViewController::setTestDetailFactory([](const ns::Array& tests) -> std::shared_ptr<ui::ViewController> {
        auto entries = TestListEntry::entriesFromValue(ns::Value(tests));
        if (!entries || entries->empty())
            return nullptr;
        return ui::ViewController::create<ExamsTestDetail>(std::move(*entries));
    });
}

} // namespace

// MARK: - Main interface

void VLAppDelegate::loadMainInterface()
{
    // The fonts of the first screen load on a thread of their own while the interface is built,
    // in the order the week asks for them: the navigation title, the tips, the grid's titles and
    // ruler, the weekday header; on the phone, last, the tips title a point smaller, the size it
    // shrinks to when it is drawn in the bar's width.
    if (isPad()) {
        cg::prepareTextForThisThread({ cg::Font::boldSystemFont(15), cg::Font::systemFont(14),
            cg::Font::boldSystemFont(14), cg::Font::fontWithName("HiraKakuProN-W6", 13) });
    } else {
        cg::prepareTextForThisThread({ cg::Font::boldSystemFont(15), cg::Font::systemFont(14),
            cg::Font::boldSystemFont(13), cg::Font::boldSystemFont(12), cg::Font::systemFont(12),
            cg::Font::boldSystemFont(11), cg::Font::fontWithName("HiraKakuProN-W6", 13), cg::Font::systemFont(13) });
    }
    // The pictures of the first screen decode on workers while the interface is built: the wood
    // behind the week (by far the largest) on one, the ones the week, the configuration and the
    // phone's tab bar ask for on another.
    cg::Image::prefetchNamed({ "BackgroundWood.jpg" });
    std::vector<std::string> pictures { "OverlayTableColor", "HeaderBackground", "WeChatThumb" };
    if (!isPad()) {
        // The phone's bars, first: their appearance takes the picture before the tabs are built.
        pictures.insert(pictures.begin(), "BackgroundHeader");
        for (int tab = 1; tab <= 4; ++tab)
            pictures.push_back(ns::format("Button_foot%d", tab));
        pictures.push_back("Button_foot1Highlighted");
    }
    // The tips bar, when it is due, comes up over the first screen with both its pictures.
    if (notificationTipsDue()) {
        pictures.push_back("btn_notification_tips_normal");
        pictures.push_back("btn_notification_tips_highlighted");
    }
    cg::Image::prefetchNamed(pictures);
    installNavigationChrome();
    VeltraneShareChannels::setShared(ExchangeShareChannels::create());
    QVWeiboFollowService::setShared(std::make_shared<WeiboFollowServiceBridge>());
    installMoreRoutes();
    std::weak_ptr<VLAppDelegate> weakSelf = std::static_pointer_cast<VLAppDelegate>(shared_from_this());
    auto watched = [weakSelf](auto root) {
        root->appearanceChanged = [weakSelf] {
            if (auto delegate = weakSelf.lock())
                delegate->updateNotificationTipsVisibility();
        };
        return root;
    };
    auto moreScreen = [this, watched] {
        m_moreViewController = watched(ui::ViewController::create<TabRoot<VLMoreViewController>>());
        return std::static_pointer_cast<ui::ViewController>(m_moreViewController);
    };
    auto veltrane = watched(ui::ViewController::create<TabRoot<VeltraneViewController>>());
    installClassListRoutes(
        veltrane, [weak = std::weak_ptr<VLAppDelegate>(std::static_pointer_cast<VLAppDelegate>(shared_from_this()))] {
            auto delegate = weak.lock();
            return delegate ? delegate->splitViewController() : nullptr;
        });
    m_examsViewController = watched(ui::ViewController::create<TabRoot<ExamsViewController>>());
    installExamSharing();
    installTestPages();
    installTestPageHandlers(std::static_pointer_cast<VLAppDelegate>(shared_from_this()));
    installGoodiesBanners();
    installStoreSheet();
    installTodayServices();
    if (isPad()) {
        auto size = ui::Screen::mainScreen().bounds().size;
        // The pad runs in landscape: its screen is seen the long side across.
        m_window = ui::Window::create({ 0, 0, std::max(size.width, size.height), std::min(size.width, size.height) });
        ui::Application::sharedApplication().setStatusBarOrientation(ui::InterfaceOrientation::LandscapeLeft);
        m_rootViewController = ui::ViewController::create<RootViewController>(
            std::array<std::shared_ptr<ui::ViewController>, RootViewController::kTabCount> { veltrane,
                ui::ViewController::create<ClassesViewController>(), m_examsViewController,
                ui::ViewController::create<TodayViewController>(), moreScreen() });
        m_splitViewController = ui::ViewController::create<VLSplitViewController>();
        m_splitViewController->setTabBarController(m_rootViewController);
        // The shell hands the split view to the screen of each tab it selects.
        m_rootViewController->setSplitViewController(m_splitViewController);
        m_splitViewController->rotateToInterfaceOrientation(ui::InterfaceOrientation::LandscapeLeft, 0);
        ui::ViewController::setRootViewController(m_window, m_splitViewController);
    } else {
        installNavigationBarAppearance();
        m_window = ui::Window::create();
        m_tabBarController = ui::ViewController::create<::TabBarController>();
        std::vector<std::shared_ptr<ui::ViewController>> tabs;
        tabs.push_back(makeTabNavigationController(veltrane));
        tabs.push_back(makeTabNavigationController(m_examsViewController));
        tabs.push_back(
            makeTabNavigationController(watched(ui::ViewController::create<TabRoot<TodayViewController>>())));
        tabs.push_back(makeTabNavigationController(moreScreen()));
        m_tabBarController->setViewControllers(std::move(tabs));
        m_tabBarController->setTableViewController(veltrane);
        ui::ViewController::setRootViewController(m_window, m_tabBarController);
    }
    awakeFromNib();
}

void VLAppDelegate::awakeFromNib()
{
    // A process that ended with the chooser on screen left the flag set; the chooser is gone now.
    ns::UserDefaults::standardUserDefaults().setBool(false, iCloudViewVisibleKey);
    registerConfig();
    setUpTimetableStore();
    // The image store opens on its own queue as the application starts: a file left damaged by
    // the last run is taken away before any picture is asked for.
    (void)sharedImageManagedObjectContext();
    provideSettingsServices();
    if (m_tabBarController && m_window)
        m_tabBarController->view()->setFrame(m_window->bounds());
}

void VLAppDelegate::provideSettingsServices()
{
    SettingsServices services;
    std::weak_ptr<UbiquityStoreManager> manager
        = std::dynamic_pointer_cast<UbiquityStoreManager>(m_ubiquityStoreManager);
    if (!manager.expired()) {
        services.iCloudEnabled = [manager] {
            auto strong = manager.lock();
            return strong && strong->iCloudEnabled();
        };
        services.syncing = [manager] {
            auto strong = manager.lock();
            return strong && strong->syncing();
        };
        services.startUsingICloudStore = [manager] {
            if (auto strong = manager.lock())
                strong->startUsingICloudStore();
        };
        services.migrateICloudStore = [manager] {
            if (auto strong = manager.lock())
                strong->migrateICloudStore();
        };
        services.useLocalStore = [manager] {
            if (auto strong = manager.lock())
                strong->useLocalStore();
        };
    }
    services.makeNotificationGuide = [](std::function<void()> needClosed) -> std::shared_ptr<ui::ViewController> {
        auto guide = ui::ViewController::create<NotificationGuideViewController>();
        guide->needClosed = [needClosed](NotificationGuideViewController&) { needClosed(); };
        return guide;
    };
    services.weiboSignedIn
        = [] { return QVShareKit::shareServiceDidVerified(0) && QVShareKit::isShareServiceEnabled(0); };
    services.signInWeibo = [](ui::ViewController& presenter, std::function<void()> done) {
        WeiboSignInRelay::start(std::move(done));
        QVShareKit::sharedManager().displaySinaWeiboShareAuthWithDisplayType(
            1, WeiboSignInRelay::current(), presenter.shared_from_this());
    };
    services.signOutWeibo = [] { QVShareKit::enableShareService(false, 0); };
    // The week screen's title shows the cloud while iCloud is on and pulses while it syncs.
    VeltraneViewController::setCloudStatus({ services.iCloudEnabled, services.syncing });
    SettingsViewController::setServices(std::move(services));
}

// MARK: - Launch and life

bool VLAppDelegate::didFinishLaunchingWithOptions(const LaunchOptions& options)
{
    auto self = std::static_pointer_cast<VLAppDelegate>(shared_from_this());
    auto& center = ns::NotificationCenter::defaultCenter();
    registerApplicationURLSchemes();
    ExchangeShareChannels::installSocialUINavigation();
    if (!isPad()) {
        center.addObserver(self, &VLAppDelegate::applicationDidChangeStatusBarOrientation, kStatusBarOrientationChange);
    }
    center.addObserver(self, &VLAppDelegate::timeChanged, kSignificantTimeChange);
    center.addObserver(self, &VLAppDelegate::timeChanged, kTopExamSwitchToggled);
    registerNotification();
    if (m_tabBarController)
        m_tabBarController->customizeTabBar();
    if (m_examsViewController)
        m_examsViewController->updateTopExam();
    if (m_rootViewController)
        m_rootViewController->selectVeltrane();
    m_window->setBackgroundColor(cg::Color::black());
    appLaunchingOps();
    m_window->makeKeyAndVisible();
    showNotificationTipsIfNeed();
    showFlitcastGuideIfNeed();
    if (options.url) {
        m_launchURL = options.url;
        m_launchURLOffered = true;
        askRestoreWithURL(*options.url);
    }
    refreshOperations();
    return true;
}

std::string VLAppDelegate::deviceReportURL()
{
    bool pad = isPad();
    auto domain = QVConfig::defaultConfig().objectForKey(QVServerDefaultDomain).stringValue();
    std::string host = "push." + domain;
    if (auto& mapped = dev::Device::current().value("pushServerHost"); mapped.isString())
        host = mapped.stringValue();
    return ns::format("http://%s/app/%s/device_token?ver=%s&app_ver=%d", host.c_str(), pad ? "ivelt_hd" : "ivelt",
        pad ? "hd" : "iphone", kAppIntVersion);
}

void VLAppDelegate::appLaunchingOps()
{
    // What a process killed mid-download left goes, also when this launch downloads nothing.
    QVDownloadFolder::prepareAtLaunch();
    // The device offers no push service, so there is no remote-notification registration to ask
    // for: the device report goes out without a push token.
    CacheManager::sharedCacheManager()->initializationOps();
    registerSelectedAnalyticsTracker();
    QVTracker::buildAnalyticsTracker();
    // Payments answered while the application was not running are counted now, not at the first
    // Donate tap.
    PurchaseManager::sharedManager();
    QVTracker::sharedTracker().startStatsWithURL(deviceReportURL());
}

void VLAppDelegate::refreshOperations()
{
    QVHonoredAppsProvider::defaultProvider().asyncRefreshHonredInfo();
    QVFollowListProvider::defaultProvider().asyncRefreshFollowList();
    (void)ADHandler::loadTestList();
    (void)ADHandler::loadTodayInHistory();
}

void VLAppDelegate::timeChanged(const ns::Notification&)
{
    (void)ADHandler::loadTodayInHistory();
    if (m_examsViewController)
        m_examsViewController->updateTopExam();
}

void VLAppDelegate::didRegisterForRemoteNotificationsWithDeviceToken(const ns::Data& token)
{
    QVTracker::sharedTracker().updateDeviveToken(token);
    trackAppEvent("App", "Push", "Enable");
}

void VLAppDelegate::didFailToRegisterForRemoteNotifications(const ns::Error&)
{
    QVTracker::sharedTracker().updateStatsForceUpdate(false);
    trackAppEvent("App", "Push", "Disable");
}

namespace {

// What is being typed is stored the way the screen stores it when its editing ends (a timetable's
// name, a field of an open editor's form): an application in the background may be ended without a
// word, and one that quits keeps nothing of a field still editing.
void endTyping()
{
    if (auto* field = ui::TextField::firstResponder())
        field->resignFirstResponder();
}

} // namespace

void VLAppDelegate::applicationDidEnterBackground()
{
    endTyping();
    QVTracker::stopAnalyticsTracker();
    keepStoreFile();
    std::weak_ptr<VLAppDelegate> weak = std::static_pointer_cast<VLAppDelegate>(shared_from_this());
    // The task is ended on the main queue in either case: when the system's allowance runs out
    // first, and once the work below is done.
    auto closeLater = [weak] {
        ns::OperationQueue::main()->addOperation([weak] {
            if (auto delegate = weak.lock())
                delegate->closeBackgroundTask();
        });
    };
    closeBackgroundTask();
    m_backgroundTask = ui::Application::beginBackgroundTaskWithExpirationHandler(closeLater);
    ReminderEngine::setupNotification(ui::Application::sharedApplication());
    if (auto manager = std::dynamic_pointer_cast<UbiquityStoreManager>(m_ubiquityStoreManager))
        manager->migrateICloudStore();
    closeLater();
}

void VLAppDelegate::closeBackgroundTask()
{
    auto task = std::exchange(m_backgroundTask, ui::Application::UIBackgroundTaskInvalid);
    if (task != ui::Application::UIBackgroundTaskInvalid)
        ui::Application::endBackgroundTask(task);
}

void VLAppDelegate::applicationWillEnterForeground()
{
    appLaunchingOps();
    // Signed out of iCloud while away: the application goes on with the local copy.
    if (auto manager = std::dynamic_pointer_cast<UbiquityStoreManager>(m_ubiquityStoreManager);
        manager && manager->iCloudEnabled() && !manager->isICloudAvailable())
        manager->useLocalStore();
    showNotificationTipsIfNeed();
    refreshOperations();
}

void VLAppDelegate::applicationDidBecomeActive()
{
    closeBackgroundTask();
    auto& application = ui::Application::sharedApplication();
    application.cancelAllLocalNotifications();
    application.setApplicationIconBadgeNumber(0);
    std::shared_ptr<VeltraneViewController> week;
    if (m_rootViewController)
        week = m_rootViewController->veltraneViewController();
    else if (m_tabBarController)
        week = m_tabBarController->tableViewController();
    if (week && week->contentView())
        week->contentView()->layoutNowIndicator();
}

void VLAppDelegate::applicationWillTerminate()
{
    endTyping();
    QVTracker::stopAnalyticsTracker();
    keepStoreFile();
    saveContext();
}

// MARK: - Import of received items

bool VLAppDelegate::handleOpenURL(const std::string& url) { return openURL(url, {}); }

bool VLAppDelegate::openURL(const std::string& url, const std::string&)
{
    // The platform hands a launch file over twice, in the launch options and here: one question.
    if (m_launchURLOffered && m_launchURL == url) {
        m_launchURLOffered = false;
        return true;
    }
    if (!filePathOfURL(url).empty())
        askRestoreWithURL(url);
    WCApi::registerApp(std::string(kMessengerAppID));
    // The record may be megabytes: it is read and decoded on the data queue, as a received file is.
    WCApi::handleOpenURLInBackground(url,
        std::make_shared<MessengerHandOver>(std::static_pointer_cast<VLAppDelegate>(shared_from_this())),
        DataHandler::dataOperationQueue());
    return true;
}

void VLAppDelegate::onReq(const std::shared_ptr<BaseReq>& request)
{
    auto show = std::dynamic_pointer_cast<ShowMessageFromWCReq>(request);
    if (!show || !show->message)
        return;
    auto object = std::dynamic_pointer_cast<WCAppExtendObject>(show->message->mediaObject);
    if (object && object->fileData)
        askToInsertObjectWithData(*object->fileData);
}

void VLAppDelegate::askRestoreWithURL(const std::string& url)
{
    auto path = filePathOfURL(url);
    if (path.empty()) {
        ns::log("A received file was ignored: %@ names no file", url);
        return;
    }
    // Another application put the file there: only a regular file within the bound is read, and
    // nothing in its place (a FIFO, a device) can hold the thread that reads it.
    ExchangeImporter::payloadFromFileInBackground(path, kMaxImportFileSize, askWhenDecoded(), tellRefused);
}

void VLAppDelegate::askToInsertObjectWithData(const ns::Data& data)
{
    ExchangeImporter::payloadFromDataInBackground(data, askWhenDecoded(), tellRefused);
}

void VLAppDelegate::tellRefused(const ns::Error& reason)
{
    ui::AlertView::create(ns::localizedString("ReceivedItemRefusedTitle"), reason.localizedDescription(), {},
        ns::localizedString("VeltraneShareAlertOK"))
        ->show();
}

std::function<void(std::shared_ptr<ExchangePayload>)> VLAppDelegate::askWhenDecoded()
{
    std::weak_ptr<VLAppDelegate> weak = std::static_pointer_cast<VLAppDelegate>(shared_from_this());
    return [weak](std::shared_ptr<ExchangePayload> payload) {
        auto self = weak.lock();
        if (!self || !payload)
            return;
        self->m_pendingImport = std::move(payload);
        self->showImportQuestion(*self->m_pendingImport);
    };
}

void VLAppDelegate::showImportQuestion(const ExchangePayload& payload)
{
    std::string question;
    switch (payload.kind()) {
    case ExchangePayload::Kind::Courses:
        question = ns::format(
            ns::localizedString("WeChatRequestAskAddVeltrane"), ns::localizedString("VeltraneDefaultVeltraneName"));
        break;
    case ExchangePayload::Kind::Timetable:
        question = ns::format(ns::localizedString("WeChatRequestAskAddVeltrane"), payload.timetable()->tableName());
        break;
    case ExchangePayload::Kind::Course:
        question = ns::format(ns::localizedString("WeChatRequestAskAddCourse"), payload.course()->name());
        break;
    case ExchangePayload::Kind::Exam:
        question = ns::format(ns::localizedString("WeChatRequestAskAddExam"), payload.exam()->name());
        break;
    }
    if (question.empty())
        return;
    // A newer offer replaces an open question: the answer goes to what was offered last.
    if (m_importAlert && m_importAlert->isVisible())
        m_importAlert->dismissWithClickedButtonIndex(m_importAlert->cancelButtonIndex(), false);
    auto self = std::static_pointer_cast<VLAppDelegate>(shared_from_this());
    m_importAlert = ui::AlertView::create(question, "", std::static_pointer_cast<ui::AlertViewDelegate>(self),
        ns::localizedString("WeChatAlertButtonTitleCancel"), { ns::localizedString("WeChatAlertButtonTitleAdd") });
    m_importAlert->show();
}

void VLAppDelegate::clickedButtonAtIndex(ui::AlertView& alert, int index)
{
    if (&alert != m_importAlert.get())
        return;
    auto payload = std::move(m_pendingImport);
    if (index != 1 || !payload)
        return;
    ExchangeImporter::Destination destination;
    destination.newTimetableName = ns::localizedString("VeltraneDefaultVeltraneName");
    // A course goes into the timetable on show; with the default timetable on show that is none.
    destination.courseTimetable = DataHandler::currentTable();
    // The store may be held by another process: the item goes in with one save on the data queue,
    // so the main thread never waits for it, and a refused item leaves nothing behind.
    auto self = std::static_pointer_cast<VLAppDelegate>(shared_from_this());
    ExchangeImporter::insertInBackground(
        std::move(payload), std::move(destination), [self](const std::optional<ns::Error>& error) {
            if (error) {
                ns::log("A received timetable item was not stored: %@", error->localizedDescription());
                TipBoxView::sharedTipBox()->labelText(ns::localizedString("Add Failed"), "", "IconTipError.png", true);
                return;
            }
            self->alertAddSucceeded();
        });
}

void VLAppDelegate::alertAddSucceeded()
{
    TipBoxView::sharedTipBox()->labelText(ns::localizedString("Add Succeed"), "", "IconTipCheck.png", true);
}

// MARK: - Tips and guides

std::shared_ptr<ui::View> VLAppDelegate::overlayHost() const
{
    if (m_tabBarController)
        return m_tabBarController->view();
    return m_window;
}

void VLAppDelegate::showNotificationTipsIfNeed()
{
    auto host = overlayHost();
    if (!host || !m_window)
        return;
    auto existing = host->viewWithTag(kNotificationTipsTag);
    if (!notificationTipsDue()) {
        if (existing)
            existing->removeFromSuperview();
        if (m_splitViewController)
            m_splitViewController->setFootRoom(0);
        return;
    }
    // One bar at a time: a return to the foreground finds the bar of the last one.
    if (existing)
        return;
    auto bounds = m_window->bounds();
    auto tips = NotificationTipsView::create({ (bounds.width() - NotificationTipsView::kWidth) / 2,
        bounds.height() - 100, NotificationTipsView::kWidth, NotificationTipsView::kHeight });
    std::weak_ptr<VLAppDelegate> weak = std::static_pointer_cast<VLAppDelegate>(shared_from_this());
    tips->didTapped = [weak](NotificationTipsView& view) {
        if (auto delegate = weak.lock())
            delegate->notificationTipsViewDidTapped(view);
    };
    tips->setTag(kNotificationTipsTag);
    if (isPad()) {
        // Across the foot of the landscape window, as the bar settles after a turn, in a room the
        // panes leave free until the bar has gone: no page ends under it.
        tips->setCenter({ bounds.width() / 2, bounds.height() - NotificationTipsView::kPadFootInset });
        tips->didClose = [weak](NotificationTipsView&) {
            auto delegate = weak.lock();
            if (delegate && delegate->m_splitViewController)
                delegate->m_splitViewController->setFootRoom(0);
        };
        if (m_splitViewController)
            m_splitViewController->setFootRoom(2 * NotificationTipsView::kPadFootInset);
        m_window->addSubview(tips);
    } else {
        tips->setAutoresizingMask(ui::AutoresizingFlexibleTopMargin);
        host->addSubview(tips);
        updateNotificationTipsVisibility();
    }
}

void VLAppDelegate::updateNotificationTipsVisibility()
{
    if (isPad() || !m_tabBarController)
        return;
    auto tips = m_tabBarController->view()->viewWithTag(kNotificationTipsTag);
    if (!tips)
        return;
    // A page pushed over a tab's root fills the screen down to its foot (editors with their wheels,
    // detail pages with their buttons and strips): the bar waits on the roots.
    auto navigation = std::dynamic_pointer_cast<ui::NavigationController>(m_tabBarController->selectedViewController());
    tips->setHidden(navigation && navigation->viewControllers().size() > 1);
}

void VLAppDelegate::showFlitcastGuideIfNeed()
{
    auto& defaults = ns::UserDefaults::standardUserDefaults();
    if (defaults.boolForKey(kFlitcastGuideIsShowd) || !m_window)
        return;
    auto bounds = m_window->bounds();
    m_window->addSubview(FlitcastGuideView::create({ 0, 0, bounds.width(), bounds.height() }, true));
    defaults.setBool(true, kFlitcastGuideIsShowd);
    defaults.synchronize();
}

void VLAppDelegate::notificationTipsViewDidTapped(NotificationTipsView&)
{
    if (!m_window)
        return;
    if (!m_notificationGuide) {
        m_notificationGuide = ui::ViewController::create<NotificationGuideViewController>();
        std::weak_ptr<VLAppDelegate> weak = std::static_pointer_cast<VLAppDelegate>(shared_from_this());
        m_notificationGuide->needClosed = [weak](NotificationGuideViewController& guide) {
            if (auto delegate = weak.lock())
                delegate->notificationGuideViewControllerNeedClosed(guide);
        };
        m_notificationGuide->needShowMore = [weak](NotificationGuideViewController& guide) {
            if (auto delegate = weak.lock())
                delegate->notificationGuideViewControllerNeedShowMore(guide);
        };
        m_notificationGuide->view()->setFrame(m_window->bounds());
    }
    auto guideView = m_notificationGuide->view();
    guideView->setAlpha(0);
    m_window->addSubview(guideView);
    ui::View::animate(0.25, [guideView] { guideView->setAlpha(1); });
}

void VLAppDelegate::notificationGuideViewControllerNeedClosed(NotificationGuideViewController& guide)
{
    auto guideView = guide.view();
    std::weak_ptr<VLAppDelegate> weak = std::static_pointer_cast<VLAppDelegate>(shared_from_this());
    ui::View::animate(
        0.25, [guideView] { guideView->setAlpha(0); },
        [weak, guideView](bool) {
            guideView->removeFromSuperview();
            auto delegate = weak.lock();
            if (delegate && delegate->m_notificationGuide && delegate->m_notificationGuide->view() == guideView)
                delegate->m_notificationGuide.reset();
        });
}

// MARK: - The phone's landscape week view

void VLAppDelegate::applicationDidChangeStatusBarOrientation(const ns::Notification&)
{
    updateForStatusBarOrientation(ui::Application::sharedApplication().statusBarOrientation());
}

void VLAppDelegate::updateForStatusBarOrientation(ui::InterfaceOrientation orientation)
{
    auto shell = m_tabBarController;
    if (!shell)
        return;
    auto week = shell->tableViewController();
    bool landscape = ui::isLandscape(orientation);
    // Turning within landscape (left to right) or within portrait changes nothing: the remembered
    // tab and the grid's size stay as they are.
    if (landscape == m_landscapeWeekShown)
        return;
    m_landscapeWeekShown = landscape;
    auto screen = ui::Screen::mainScreen().bounds().size;
    if (landscape) {
        trackAppEvent("device", "rotate", "landscape");
        m_lastSelectedTab = shell->selectedIndex();
        if (shell->selectedIndex() != 0)
            shell->selectTab(0);
        if (auto navigation = std::dynamic_pointer_cast<ui::NavigationController>(shell->selectedViewController())) {
            navigation->setNavigationBarHidden(true);
            navigation->setWantsFullScreenLayout(true);
        }
        shell->setWantsFullScreenLayout(true);
        shell->setTabBarShown(false);
        if (week && week->isViewLoaded()) {
            double side = week->sideView()->frame().width();
            week->contentView()->setFrame({ 0, 0, screen.height - side, 515 });
            week->scrollView()->setContentSize(week->contentView()->frame().size);
            week->scrollView()->setBounces(false);
            week->headerView()->setFrame(
                { week->headerView()->frame().x(), 0, week->scrollView()->contentSize().width + side, 21 });
            week->topView()->setFrame({ -50, -37, screen.height, 40 });
            week->bottomView()->setFrame({ -50, 510, screen.height, 10 });
            week->hideList();
        }
    } else {
        if (auto navigation = std::dynamic_pointer_cast<ui::NavigationController>(shell->selectedViewController())) {
            navigation->setNavigationBarHidden(false);
            navigation->setWantsFullScreenLayout(false);
        }
        shell->setWantsFullScreenLayout(false);
        shell->setTabBarShown(true);
        if (m_lastSelectedTab != shell->selectedIndex())
            shell->selectTab(m_lastSelectedTab);
        if (week && week->isViewLoaded()) {
            double side = week->sideView()->frame().width();
            week->contentView()->setFrame({ 0, 0, 630, 515 });
            week->scrollView()->setContentSize(week->contentView()->frame().size);
            week->scrollView()->setBounces(true);
            week->headerView()->setFrame(
                { week->headerView()->frame().x(), 0, week->scrollView()->contentSize().width + side, 21 });
            if (week->isListMode())
                week->showList();
        }
    }
}
