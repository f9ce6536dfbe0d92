/*
 * Sets up and tears down the application's two Core Data stacks: the timetable store and the image
 * cache. The create() call registers defaults and models, then gives the model layer callbacks
 * that reach the delegate through weak pointers. Models, coordinators and contexts are built on
 * first request and then reused, and the timetable coordinator comes from the iCloud store manager
 * when there is one, otherwise from a local SQLite file. A save in an observed context is merged
 * into the main context if both share a coordinator, and a refresh notification follows. A refetch
 * request drops the timetable coordinator and context, so the next request builds them again.
 */
#include "app/VLAppDelegate.h"

#include "app/CourseShareChannels.h"
#include "app/UbiquityStoreSource.h"
#include "app/icloud/UbiquityStoreManager.h"
#include "app/icloud/iCloudViewController.h"
#include "cd/Context.h"
#include "cd/Coordinator.h"
#include "cd/DamagedFile.h"
#include "cd/DamagedRows.h"
#include "cd/Model.h"
#include "cd/SQLiteStore.h"
#include "cg/Image.h"
#include "dev/Device.h"
#include "kit/PMImageHandler.h"
#include "kit/QVConfig.h"
#include "kit/QVDeviceTraits.h"
#include "kitui/KitUIOrientation.h"
#include "model/ClassTime.h"
#include "model/CourseClass.h"
#include "model/DataHandler.h"
#include "model/EditorHost.h"
#include "model/NSDate+Dovetta.h"
#include "model/SettingsKeys.h"
#include "model/TimetableModel.h"
#include "ns/Bundle.h"
#include "ns/Calendar.h"
#include "ns/FileManager.h"
#include "ns/Format.h"
#include "ns/Log.h"
#include "ns/NotificationCenter.h"
#include "ns/OperationQueue.h"
#include "ns/Sandbox.h"
#include "ns/String.h"
#include "ns/UserDefaults.h"
#include "screens/widgets/NavigationChrome.h"
#include "ui/ColorObject.h"
#include "ui/ImageObject.h"
#include "ui/NavigationBarClass.h"
#include "ui/Window.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {

// Weak, so the static does not keep the delegate alive; whoever holds the result of create() owns
// it.
std::weak_ptr<VLAppDelegate> s_shared;
// Empty until a host sets one. An empty handler makes a failed opening of the local store end the
// process.
VLAppDelegate::StoreOpenFailureHandler s_storeOpenFailureHandler;

// Deployment values: the maker's servers and the product's store page.
constexpr const char* kMakerDomain = "quorvel.com";
constexpr const char* kContentServer = "http://cdn.quorvel.com";
constexpr const char* kStoreHost = "itunes.apple.com";
constexpr const char* kAppStoreID = "614285937";
constexpr const char* kRedirectURL = "http://www.quorvel.com/oauth/callback";

// The noreturn attribute matters to persistentStoreCoordinator(), which goes on to call the
// handler after this branch. If this function came back, an empty std::function would be called
// there and throw.
[[noreturn]] void endWithUnresolvedError(const ns::Error& error)
{
    ns::log("Unresolved error %@, %@", error.description(), ns::Value(error.userInfo()).description());
    std::exit(EXIT_FAILURE);
}

ns::Value colorValue(double red, double green, double blue, double alpha)
{
    return ns::Value(ui::ColorObject::create(cg::Color(red, green, blue, alpha)));
}

// A device that reports no idiom counts as a phone.
bool deviceIsPad() { return dev::Device::current().isPad(); }

} // namespace

std::shared_ptr<VLAppDelegate> VLAppDelegate::create()
{
    // Defaults and models are registered before the providers below are installed, so no context
    // can be requested through those providers any earlier.
    registerDefaults();
    TimetableModel::registerModel();
    PMImageHandler::registerImageModel();
    auto delegate = std::shared_ptr<VLAppDelegate>(new VLAppDelegate);
    s_shared = delegate;
    // The callbacks below are kept by other classes. Capturing a shared_ptr in them would keep the
    // delegate alive for as long as they stay installed; with a weak one they do nothing, or
    // answer null, once it is gone.
    std::weak_ptr<VLAppDelegate> weak = delegate;
    // The image store belongs to the delegate; the image handler reaches it through these.
    PMImageHandler::setImageStore([weak]() -> std::shared_ptr<cd::Context> {
        auto strong = weak.lock();
        return strong ? strong->sharedImageManagedObjectContext() : nullptr;
    });
    DataHandler::setApplicationContextProvider([weak]() -> std::shared_ptr<cd::Context> {
        auto strong = weak.lock();
        return strong ? strong->managedObjectContext() : nullptr;
    });
    EditorHost::install({
        .registerContext =
            [weak](const std::shared_ptr<cd::Context>& context) {
                if (auto strong = weak.lock())
                    strong->registerNotificationWithContext(context);
            },
        .deregisterContext =
            [weak](const std::shared_ptr<cd::Context>& context) {
                if (auto strong = weak.lock())
                    strong->deregisterNotificationWithContext(context);
            },
        .addPendingEditing =
            [weak](int delta) {
                auto strong = weak.lock();
                // The count is changed only when the store source is a UbiquityStoreManager; with
                // no source, or one of another type, the call has no effect. The delta is signed:
                // with a count of 1, +1 gives 2 and -1 gives 0.
                if (auto manager = strong
                        ? std::dynamic_pointer_cast<UbiquityStoreManager>(strong->ubiquityStoreManager())
                        : nullptr)
                    manager->setNumberOfPendingEditing(manager->numberOfPendingEditing() + delta);
            },
    });
    installCourseShareChannels(delegate);
    return delegate;
}

// Null before create() has run and again after the last owner has let go, so callers must check
// the result.
std::shared_ptr<VLAppDelegate> VLAppDelegate::shared() { return s_shared.lock(); }

void VLAppDelegate::setStoreOpenFailureHandler(StoreOpenFailureHandler handler)
{
    // Takes effect at the next failed opening, so it has to be set before the first request for
    // the timetable context. An empty handler brings back the default.
    s_storeOpenFailureHandler = std::move(handler);
}

// Called without a name or object, this drops all the delegate's observations at once: the refetch
// request and the saves of any contexts still observed.
VLAppDelegate::~VLAppDelegate() { ns::NotificationCenter::defaultCenter().removeObserver(this); }

void VLAppDelegate::registerDefaults()
{
    // Once for each standard defaults: a device set up afresh in the same process gets new ones,
    // whose registration domain starts empty.
    static std::mutex s_lock;
    static const ns::UserDefaults* s_registered = nullptr; // Guarded by s_lock.
    std::lock_guard guard(s_lock);
    auto& defaults = ns::UserDefaults::standardUserDefaults();
    // Compared by address: a repeated call with the same defaults object leaves here, so the
    // first-run date is not replaced by a later time.
    if (s_registered == &defaults)
        return;
    s_registered = &defaults;
    auto calendar = ns::Calendar::current();
    // Just year, month and day are taken, so the hour set below is the sole time part. The result
    // is 21:00 on the day of Date(0) in the current calendar, meant as a time of day and not as a
    // date. If the calendar cannot build it, Date(0) itself is used.
    auto baseDay
        = calendar.components(ns::CalendarUnit::Year | ns::CalendarUnit::Month | ns::CalendarUnit::Day, ns::Date(0));
    baseDay.hour = 21;
    auto summaryTime = calendar.dateFromComponents(baseDay).value_or(ns::Date(0));
    // Registered values are fallbacks: a value stored under the same key takes precedence over the
    // one given here.
    defaults.registerDefaults({
        { VeltraneSettingsFirstRunKey, ns::Date::now() },
        { VeltraneSettingsFirstUseICloudKey, true },
        { VeltraneSettingsNotificationClassTimeKey, summaryTime },
        { VeltraneSettingsNotificationClassBeginTimeKey, 600.0 },
        { VeltraneSettingsNotificationExamTimeKey, 600.0 },
        { VeltraneSettingsNotificationClassKey, true },
        { VeltraneSettingsNotificationExamKey, true },
        { VeltraneSettingsBadgeKey, 2 },
        { VeltraneSettingsTabBadgeTopExamKey, true },
        { VeltraneSettingsAutomaticTopExamKey, true },
        { VeltraneNotificationGuideVideoURLKey, std::string(kContentServer) + "/ivelt_guide_notification.mp4" },
    });
    defaults.synchronize();
}

void VLAppDelegate::registerConfig()
{
    bool pad = deviceIsPad();
    std::string storeURL = std::string("http://") + kStoreHost + "/app/id" + kAppStoreID;
    // Goes into the two Weibo signatures. The SMS signature and QVAppKitStoreURL take the general
    // address above, which differs by lacking the "/cn" part.
    std::string chineseStoreURL = std::string("http://") + kStoreHost + "/cn/app/id" + kAppStoreID;
    std::string mailSignature = ns::Bundle::mainBundle()->localizedStringForKey("Recommend via Email Sign", "");
    // A lookup with no translation gives back the key itself. Without this check the raw key would
    // end up as the signature of the person's mail.
    if (mailSignature == "Recommend via Email Sign")
        mailSignature.clear();

    ns::Dictionary configs;
    configs.set(QVSocialSinaWeiboApiUrl, "api.weibo.com");
    configs.set(QVSocialSinaWeiboAuthorizeUrl, "/oauth2/authorize");
    configs.set(QVSocialSinaWeiboAppKey, "563018247");
    configs.set(QVSocialSinaWeiboAppSecret, "7d307cae5559fc5d1bfa3a82d7be23dd");
    configs.set(QVSocialSinaWeiboRedirectUrl, kRedirectURL);
    configs.set(QVSocialTencentWechatUrlScheme, "wx3c7e19a05bd284f6");
    configs.set(QVSocialTencentWeiboApiUrl, "open.t.qq.com");
    configs.set(QVSocialTencentWeiboAuthorizeUrl, "/cgi-bin/oauth2/authorize");
    configs.set(QVSocialTencentWeiboAppKey, "318846209");
    configs.set(QVSocialTencentWeiboAppSecret, "b9c8c71a1bc344036e2bcf3e8c48140a");
    configs.set(QVSocialTencentWeiboRedirectUrl, kRedirectURL);
    configs.set(QVSocialAppDisplayName, "韦朗 · Veltrane");
    std::string weiboSignature = ns::format(ns::localizedString("SocialWeiboSignature"), chineseStoreURL);
    configs.set(QVSocialSinaWeiboSignature, weiboSignature);
    configs.set(QVSocialTencentWeiboSignature, weiboSignature);
    configs.set(QVSocialMailSignature, mailSignature);
    configs.set(QVSocialSMSSignature, ns::format(ns::localizedString("SocialSMSSignature"), storeURL));
    configs.set(QVSocialWTFURL, pad ? "/api/json/wtf?ver=hd" : "/api/json/wtf?ver=iphone");
    configs.set(QVAppKitStoreURL, storeURL);
    configs.set(QVAppStoreID, kAppStoreID);
    // If the image is missing, the key stays unset instead of holding an image object with nothing
    // in it.
    if (auto thumb = cg::Image::named("WeChatThumb"))
        configs.set(QVAppKitMoreLoveWechatThumb, ui::ImageObject::create(std::move(thumb)));
    configs.set(QVSocialUIConfigEnableFeedbackView, true);
    configs.set(QVKitUICustomizeNavigationBar, false);
    configs.set(QVKitUICustomizeNavTextColor, colorValue(1, 1, 1, 1));
    configs.set(QVKitUICustomizeNavHeight, 44.0f);
    // Components are fractions of 1, so 8-bit values are divided by 255.0; 244 becomes about
    // 0.957. The decimal point is needed, because the integer division 244 / 255 gives 0.
    configs.set(QVKitUICustomizeBackgroundColor, colorValue(244 / 255.0, 245 / 255.0, 247 / 255.0, 1));
    configs.set(QVSocialCustomizSignInWebViewControllerNavigationBar, false);
    configs.set(QVImageCachePosition, 2u);
    configs.set(QVImageCacheFolder, "Image");
    configs.set(QVSocialImageCachePosition, 2u);
    configs.set(QVSocialImageCacheFolder, "Image");
    configs.set(QVServerDefaultDomain, kMakerDomain);
    configs.set(QVServerDefaultPrefix, "app");
    configs.set(QVAppServiceName, "ivelt");
    configs.set(QVAppIntVersion, 11);
    configs.set(QVAppKitDonatePurchase1ProductID, "com.quorvel.veltrane.donate.product.001");
    configs.set(QVAppKitDonatePurchase2ProductID, "com.quorvel.veltrane.donate.product.002");
    configs.set(QVAppKitDonatePurchase3ProductID, "com.quorvel.veltrane.donate.product.003");
    configs.set(QVAnalyticsUsingVersion, 0u);
    configs.set(QVAnalyticsDispatchInterval, 10);
    configs.set(QVAnalyticsTrackingID, pad ? "UA-12345678-3" : "UA-12345678-1");
    configs.set(QVTrackerKey, "Rk7mQ2xa");
    configs.set(QVKitUIFixIOS7NavigationItemOffset, false);
    configs.set(QVKitUIDisableStatusBarAutoChange, true);
    // The configuration gets a name and a factory, not a finished bar. Both factories cast to the
    // base pointer type, so the kit can handle either bar without knowing its class.
    auto barClass = pad ? ui::NavigationBarClass::create("IPNavigationBar",
                        [] { return std::static_pointer_cast<ui::NavigationBar>(chrome::IPNavigationBar::create()); })
                        : ui::NavigationBarClass::create("VLNavigationBar", [] {
                              return std::static_pointer_cast<ui::NavigationBar>(chrome::VLNavigationBar::create());
                          });
    configs.set(QVMoreNavigationBarClass, barClass);
    // The dictionary is moved from here, so any new key must be set above this line.
    QVConfig::defaultConfig().setConfigs(std::move(configs));
    QVDeviceTraits::useCurrentDevice();
}

// Call this before setUpTimetableStore(), which makes a manager of its own only if none is set,
// and before the first request for the coordinator or context. Both are cached, so a source set
// later is not consulted until refetchDatabase() clears them.
void VLAppDelegate::setUbiquityStoreManager(std::shared_ptr<UbiquityStoreSource> manager)
{
    m_ubiquityStoreManager = std::move(manager);
}

namespace {

// The application delegate as the store manager's delegate.
class StoreManagerDelegate final : public UbiquityStoreManagerDelegate {
public:
    // Holds the application delegate weakly, because the static below keeps this object and would
    // otherwise keep the delegate too.
    explicit StoreManagerDelegate(std::weak_ptr<VLAppDelegate> delegate)
        : m_delegate(std::move(delegate))
    {
    }
    std::shared_ptr<cd::Context> managedObjectContextForUbiquityStoreManager(UbiquityStoreManager&) override
    {
        // After the application delegate is gone the manager gets a null context here, and the
        // other three operations do nothing.
        auto delegate = m_delegate.lock();
        return delegate ? delegate->managedObjectContextForUbiquityStoreManager() : nullptr;
    }
    void ubiquityStoreManagerDidSwitchToiCloud(UbiquityStoreManager&, bool enabled) override
    {
        if (auto delegate = m_delegate.lock())
            delegate->ubiquityStoreManagerDidSwitchToiCloud(enabled);
    }
    void deregisterNotification() override
    {
        if (auto delegate = m_delegate.lock())
            delegate->deregisterNotification();
    }
    void registerNotification() override
    {
        if (auto delegate = m_delegate.lock())
            delegate->registerNotification();
    }

private:
    std::weak_ptr<VLAppDelegate> m_delegate;
};

// One application delegate per process, so one of these.
std::shared_ptr<StoreManagerDelegate> s_storeManagerDelegate;
// The last iCloud chooser the store manager asked for.
std::shared_ptr<iCloudViewController> s_iCloudChooser;

} // namespace

// Null until the first request. The chooser stays here after it has closed, so a non-null answer
// does not mean it is on screen.
std::shared_ptr<iCloudViewController> VLAppDelegate::iCloudChooser() { return s_iCloudChooser; }

void VLAppDelegate::setUpTimetableStore()
{
    // The cast is needed because shared_from_this() yields a pointer to the base class. It also
    // requires the delegate to be held by a shared_ptr, which create() ensures.
    auto self = std::static_pointer_cast<VLAppDelegate>(shared_from_this());
    // Devices that offer ubiquity containers keep the store through the store manager, which
    // opens the ubiquitous store when the user chose it.
    if (!m_ubiquityStoreManager && dev::Device::current().hasCapability(dev::CapabilityUbiquityContainer)) {
        // The manager gets the same file name and directory that persistentStoreCoordinator() uses
        // for the local store; change both together, or the two paths would work on different
        // files.
        auto manager = UbiquityStoreManager::create(managedObjectModel(),
            ns::stringByAppendingPathComponent(applicationDocumentsDirectory().path(), "Veltrane.sqlite"));
        s_storeManagerDelegate = std::make_shared<StoreManagerDelegate>(self);
        manager->setDelegate(s_storeManagerDelegate);
        manager->setHardResetEnabled(false);
        // The manager is handed this callback, so a strong pointer captured in it would make the
        // manager own itself and never be freed.
        std::weak_ptr<UbiquityStoreManager> weakManager = manager;
        manager->setChooser(
            [weakManager] {
                // A closed chooser is not reused: each request makes a new one.
                s_iCloudChooser = iCloudViewController::create(weakManager);
                // On the application's window, which outlives any sheet open when the store asks.
                s_iCloudChooser->showInWindow(kitui::applicationWindow());
            },
            [] { return s_iCloudChooser && s_iCloudChooser->isShowing(); });
        // Set before either store is opened. A delegate call made during the opening leads to
        // managedObjectContext(), which decides by this field; were it still null, the delegate
        // would open the file on a second coordinator of its own.
        m_ubiquityStoreManager = manager;
        if (manager->iCloudEnabled())
            manager->useiCloudStoreWithOption(0);
        else
            manager->useLocalStore();
    }
    ns::NotificationCenter::defaultCenter().addObserver(
        self, &VLAppDelegate::refetchDatabase, RefetchAllDatabaseDataNotification);
}

std::shared_ptr<const cd::Model> VLAppDelegate::managedObjectModel()
{
    // Kept across refetchDatabase(), unlike the coordinator and context. A null model is not
    // remembered, so the next call asks again.
    if (!m_model)
        m_model = TimetableModel::model();
    return m_model;
}

std::shared_ptr<cd::Coordinator> VLAppDelegate::persistentStoreCoordinator()
{
    if (m_coordinator)
        return m_coordinator;
    if (m_ubiquityStoreManager) {
        // If the source has no coordinator yet, null is stored and returned, and the next call
        // asks the source again.
        m_coordinator = m_ubiquityStoreManager->persistentStoreCoordinator();
        return m_coordinator;
    }
    auto model = managedObjectModel();
    if (!model)
        return nullptr;
    // Held in a local until the store is open. After a failure m_coordinator stays null, so the
    // next request tries the file again and may call the failure handler again.
    auto coordinator = cd::Coordinator::create(model);
    std::string path = ns::stringByAppendingPathComponent(applicationDocumentsDirectory().path(), "Veltrane.sqlite");
    cd::StoreOptions options;
    options.migratePersistentStoresAutomatically = true;
    options.inferMappingModelAutomatically = true;
    options.mainThreadAllowance = ns::MainThreadAllowance::TimetableStore;
    options.makeDamagedFileAgainOnSave = true;
    // A file that cannot be written is set aside and the store made again with its rows: every
    // later save would otherwise fail. One that does not open is explained as it is.
    std::optional<ns::Error> setAside;
    auto store = cd::addWritableStore(*coordinator, path, options, &setAside, cd::SetAsideFiles::UnwritableOnly);
    // A file with damaged pages opens, but every read that meets one fails: it is set aside too (kept
    // beside the store), and the store made again with every row that can still be read.
    if (store.isError() && cd::isDamagedPagesError(store.error())) {
        // The error has to be copied first, since the next line overwrites the result that holds
        // it. It then serves as the reason in the log message.
        setAside = store.error();
        store = cd::addStoreAgain(*coordinator, path, options);
    }
    if (setAside)
        ns::log("The timetable store was set aside and made again with its rows: %@", setAside->localizedDescription());
    if (store.isError()) {
        if (!s_storeOpenFailureHandler)
            endWithUnresolvedError(store.error());
        // The handler may return. The null passed on from here makes managedObjectContext() answer
        // null as well.
        s_storeOpenFailureHandler(path, store.error());
        return nullptr;
    }
    m_coordinator = coordinator;
    return m_coordinator;
}

std::shared_ptr<cd::Context> VLAppDelegate::managedObjectContext()
{
    if (m_context)
        return m_context;
    // Asked for before a context is made: if there is no store, m_context stays null and a later
    // call can still succeed, instead of handing out a cached context without a coordinator.
    auto coordinator = persistentStoreCoordinator();
    if (!coordinator)
        return nullptr;
    if (m_ubiquityStoreManager) {
        m_context = cd::Context::create(cd::ConcurrencyType::MainQueue);
        // On a conflict the merge goes property by property: properties changed in memory win, and
        // the others take the stored value. If memory changed just the name and the store just the
        // room, both changes survive.
        m_context->setMergePolicy(cd::MergePolicy::MergeByPropertyObjectTrump);
    } else {
        // A confinement context has no queue of its own, so it must be used on the thread that
        // made it, here the main thread.
        m_context = cd::Context::create(cd::ConcurrencyType::Confinement);
    }
    m_context->setPersistentStoreCoordinator(coordinator);
    return m_context;
}

std::shared_ptr<const cd::Model> VLAppDelegate::sharedImageObjectModel()
{
    std::lock_guard lock(m_imageStoreLock);
    if (!m_imageModel)
        m_imageModel = cd::Model::named("Image");
    return m_imageModel;
}

std::string VLAppDelegate::imageStorePath() const
{
    // Caches is a directory the system may empty, which suits a store that can be lost without
    // harm. Timetable data goes to Documents instead.
    return ns::stringByAppendingPathComponent(applicationCachesDirectory().path(), "Image.sqlite");
}

std::shared_ptr<cd::Coordinator> VLAppDelegate::sharedImageStoreCoordinator()
{
    // Fetched before the lock is taken, because sharedImageObjectModel() locks the same mutex and
    // a std::mutex locked twice by one thread is undefined behaviour, typically a deadlock.
    auto model = sharedImageObjectModel();
    std::lock_guard lock(m_imageStoreLock);
    if (m_imageStackBuilt || !model)
        return m_imageCoordinator;
    // Set before the opening is tried, so it runs once per delegate, whether or not it succeeds.
    // After a failure later calls get a coordinator that has no store.
    m_imageStackBuilt = true;
    m_imageCoordinator = cd::Coordinator::create(model);
    cd::StoreOptions options;
    options.migratePersistentStoresAutomatically = true;
    options.inferMappingModelAutomatically = true;
    auto path = imageStorePath();
    if (auto store = m_imageCoordinator->addSQLiteStore(path, options); store.isError()) {
        // The image store is only a cache: without it image requests fail for this run, and the
        // next start makes a fresh file.
        (void)cd::SQLiteStore::destroyFiles(path);
    }
    return m_imageCoordinator;
}

std::shared_ptr<cd::Context> VLAppDelegate::sharedImageManagedObjectContext()
{
    // Also called ahead of the lock, since it takes the same mutex. Without a model there is no
    // image context at all.
    if (!sharedImageObjectModel())
        return nullptr;
    std::lock_guard lock(m_imageStoreLock);
    if (m_imageContext)
        return m_imageContext;
    m_imageContext = cd::Context::create(cd::ConcurrencyType::PrivateQueue);
    std::weak_ptr<VLAppDelegate> weak = std::static_pointer_cast<VLAppDelegate>(shared_from_this());
    // A strong pointer in the block would tie the context to its own queued work until that work
    // had run.
    std::weak_ptr<cd::Context> weakContext = m_imageContext;
    // First on the context's queue: everything given to the context later finds the store open.
    m_imageContext->perform([weak, weakContext] {
        auto strong = weak.lock();
        auto context = weakContext.lock();
        if (strong && context)
            context->setPersistentStoreCoordinator(strong->sharedImageStoreCoordinator());
    });
    return m_imageContext;
}

// Observes the saves of one given context. A null context is ignored, which covers
// registerNotification() when the timetable store could not be opened.
void VLAppDelegate::observeDidSave(const std::shared_ptr<cd::Context>& context)
{
    if (!context)
        return;
    auto self = std::static_pointer_cast<VLAppDelegate>(shared_from_this());
    auto& center = ns::NotificationCenter::defaultCenter();
    // Registering again (the launch, the store manager's set-up and its store switches all do)
    // keeps one observation: each save refreshes the screens once.
    center.removeObserver(this, cd::ContextDidSaveNotification, context.get());
    center.addObserver(self, &VLAppDelegate::contextDidSave, cd::ContextDidSaveNotification, context.get());
}

// Not a mere registration: asking for the main context opens the timetable store if that has not
// happened yet.
void VLAppDelegate::registerNotification() { observeDidSave(managedObjectContext()); }

void VLAppDelegate::registerNotificationWithContext(const std::shared_ptr<cd::Context>& context)
{
    observeDidSave(context);
}

// Ends the observation of this one context and leaves the others in place. It must be given the
// same context object that was registered, as the match is by address.
void VLAppDelegate::deregisterNotificationWithContext(const std::shared_ptr<cd::Context>& context)
{
    if (!context)
        return;
    ns::NotificationCenter::defaultCenter().removeObserver(this, cd::ContextDidSaveNotification, context.get());
}

void VLAppDelegate::deregisterNotification()
{
    // No object is given, so this ends the observation of all contexts, editors' ones included. A
    // following registerNotification() brings back the main context alone.
    ns::NotificationCenter::defaultCenter().removeObserver(this, cd::ContextDidSaveNotification);
}

void VLAppDelegate::contextDidSave(const ns::Notification& notification)
{
    auto saving = notification.object.objectAs<cd::Context>();
    // Merging is for another context on the same coordinator, such as an editor's. The main
    // context already has its own changes, and object IDs from a different coordinator would mean
    // nothing to it. In those cases the refresh below is still sent.
    if (saving && saving != m_context && m_context && saving->persistentStoreCoordinator() == m_coordinator) {
        m_context->mergeChangesFromContextDidSave(notification.userInfo);
        // Just updated objects are looked at, not inserted or deleted ones, and anything other
        // than a CourseClass is skipped.
        for (auto& value : notification.userInfo.get(cd::UpdatedObjectsKey).array()) {
            auto updated = value.objectAs<CourseClass>();
            if (!updated)
                continue;
            // The updated object belongs to the saving context, so its counterpart is looked up by
            // ID in the main one. The merge comes first so that this counterpart already has the
            // new values when its time is marked.
            auto mine = std::dynamic_pointer_cast<CourseClass>(m_context->objectWithID(updated->objectID()));
            if (!mine)
                continue;
            // A class may have no time, in which case there is nothing to mark. With the flag off,
            // a status worked out from the old values no longer counts as valid.
            if (auto time = mine->time())
                time->setIsStatusValid(false);
        }
    }
    auto self = std::static_pointer_cast<VLAppDelegate>(shared_from_this());
    // Queued on the main queue rather than posted from within the save, so the screens refetch
    // after the saving call has moved on. The block holds the delegate strongly, which keeps the
    // notification's object alive until then.
    ns::OperationQueue::main()->addOperation([self, userInfo = notification.userInfo] {
        ns::NotificationCenter::defaultCenter().post(RefreshAllViewsNotification, ns::Value(self), userInfo);
    });
}

void VLAppDelegate::refetchDatabase(const ns::Notification& notification)
{
    // Both go together, since a context left behind would still point to the old coordinator. They
    // are cleared before the post because observers that ask for the context while handling it
    // must get a new one.
    m_context = nullptr;
    m_coordinator = nullptr;
    auto self = std::static_pointer_cast<VLAppDelegate>(shared_from_this());
    ns::NotificationCenter::defaultCenter().post(RefreshAllViewsNotification, ns::Value(self), notification.userInfo);
}

void VLAppDelegate::keepStoreFile()
{
    // Reads the field instead of calling managedObjectContext(), so a store that was never opened
    // is not opened just to be kept.
    auto coordinator = m_context ? m_context->persistentStoreCoordinator() : nullptr;
    if (!coordinator)
        return;
    if (auto kept = coordinator->keepOpenedFiles(cd::FileLook::Whole); kept.isError())
        std::fprintf(stderr, "veltrane: the timetable store's file could not be brought back: %s\n",
            kept.error().localizedDescription().c_str());
}

void VLAppDelegate::saveContext()
{
    // Uses the field for the same reason as keepStoreFile(): quitting must not open a store, and
    // without changes there is nothing to write.
    if (!m_context || !m_context->hasChanges())
        return;
    // The application is quitting: what was saved before stays in the store, and every change whose
    // own save failed was said to the person then (DataHandler's alert). A quitting save that fails
    // (a full disk) is noted and the process ends as it would have.
    if (auto saved = m_context->save(); saved.isError())
        ns::log("The timetable store could not save its last changes at quitting: %@", saved.error().description());
}

std::shared_ptr<cd::Context> VLAppDelegate::managedObjectContextForUbiquityStoreManager()
{
    return managedObjectContext();
}

// The flag is ignored and the same notification goes out for both directions; observers can ask
// the manager, which is sent along as its object. That object is null if there is no store source
// or if it is not an ns::Object.
void VLAppDelegate::ubiquityStoreManagerDidSwitchToiCloud(bool)
{
    ns::NotificationCenter::defaultCenter().post(UbiquityStoreManageriCloudStatusDidChangeNotification,
        ns::Value(std::static_pointer_cast<ns::Object>(std::dynamic_pointer_cast<ns::Object>(m_ubiquityStoreManager))));
}

ns::URL VLAppDelegate::applicationDocumentsDirectory() const
{
    // If the search finds nothing, the path is built from the home directory: a home of /home/me
    // gives /home/me/Documents. The last argument of fileURLWithPath marks the path as a
    // directory.
    auto paths = ns::searchPathForDirectoriesInDomains(
        ns::SearchPathDirectory::Document, ns::UserDomainMask, ns::ExpandTilde::Yes);
    return ns::URL::fileURLWithPath(paths.empty() ? ns::homeDirectory() + "/Documents" : paths.back(), true);
}

ns::URL VLAppDelegate::applicationCachesDirectory() const
{
    // Works like the lookup for Documents, with Library/Caches under the home directory as the
    // fallback.
    auto paths = ns::searchPathForDirectoriesInDomains(
        ns::SearchPathDirectory::Caches, ns::UserDomainMask, ns::ExpandTilde::Yes);
    return ns::URL::fileURLWithPath(paths.empty() ? ns::homeDirectory() + "/Library/Caches" : paths.back(), true);
}
