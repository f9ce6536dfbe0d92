#pragma once

#include "model/Notifications.h"
#include "ns/Data.h"
#include "ns/Error.h"
#include "ns/Object.h"
#include "ns/URL.h"
#include "ui/AlertView.h"
#include "ui/Application.h"
#include "ui/InterfaceOrientation.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace cd {
class Context;
class Coordinator;
class Model;
} // namespace cd
namespace ns {
class Error;
struct Notification;
} // namespace ns
class UbiquityStoreSource;
class iCloudViewController;
class BaseReq;
class ExchangePayload;
class ExamsViewController;
class NotificationGuideViewController;
class NotificationTipsView;
class RootViewController;
class TabBarController;
class VLSplitViewController;
class VLMoreViewController;
namespace ui {
class Window;
class View;
} // namespace ui

// The application delegate. It owns the timetable store (model, coordinator, main context) and the
// image store, merges every save of an editor's context into the main context, marks the class
// times whose classes changed as stale, and tells every screen to refetch with "RefreshAllViews".
//
// Everything here runs on the main thread.
class VLAppDelegate : public ns::Object, public ui::AlertViewDelegate {
public:
    // Makes the application's delegate (one per process) and hands the main context to DataHandler.
    static std::shared_ptr<VLAppDelegate> create();
    static std::shared_ptr<VLAppDelegate> shared();
    ~VLAppDelegate() override;

    // Registers the settings' defaults; runs once, on the first use of the class.
    static void registerDefaults();
    // Fills the kits' configuration; called once per process.
    static void registerConfig();

    // Where ubiquity containers exist the iCloud store manager provides the coordinator and the
    // main context is a main-queue context that lets in-memory changes win; otherwise the delegate
    // opens Documents/Veltrane.sqlite on a coordinator of its own.
    void setUbiquityStoreManager(std::shared_ptr<UbiquityStoreSource>);
    // The iCloud chooser the store manager showed last, if any.
    static std::shared_ptr<iCloudViewController> iCloudChooser();
    const std::shared_ptr<UbiquityStoreSource>& ubiquityStoreManager() const { return m_ubiquityStoreManager; }

    // Observes "RefetchAllDatabaseData" and the main context's saves.
    void setUpTimetableStore();

    // What happens when the timetable store cannot be opened: by default the error is logged and the
    // process ends. A host that can explain the problem to a person (the runner) sets its own; if
    // that one returns, the delegate goes on without a store (managedObjectContext answers null).
    using StoreOpenFailureHandler = std::function<void(const std::string& path, const ns::Error&)>;
    static void setStoreOpenFailureHandler(StoreOpenFailureHandler);

    std::shared_ptr<cd::Context> managedObjectContext();
    std::shared_ptr<const cd::Model> managedObjectModel();
    std::shared_ptr<cd::Coordinator> persistentStoreCoordinator();

    // The image store's context works on a queue of its own; the first work it is given opens the
    // store there, so the main thread never reads the store's file.
    std::shared_ptr<cd::Context> sharedImageManagedObjectContext();
    std::shared_ptr<const cd::Model> sharedImageObjectModel();
    // Opens the image store on the calling thread the first time (a damaged file is deleted).
    std::shared_ptr<cd::Coordinator> sharedImageStoreCoordinator();
    std::string imageStorePath() const;

    void registerNotification();
    void registerNotificationWithContext(const std::shared_ptr<cd::Context>&);
    void deregisterNotificationWithContext(const std::shared_ptr<cd::Context>&);
    void deregisterNotification();
    void contextDidSave(const ns::Notification&);
    void refetchDatabase(const ns::Notification&);
    // The timetable store's file deleted, replaced, written over or cut while the application ran
    // comes back at its path with what the store still reads, before the application goes to the
    // background or quits.
    void keepStoreFile();
    void saveContext();

    // The iCloud store manager's delegate operations.
    std::shared_ptr<cd::Context> managedObjectContextForUbiquityStoreManager();
    void ubiquityStoreManagerDidSwitchToiCloud(bool);

    // What the platform hands the application at launch.
    struct LaunchOptions {
        // A file (or other URL) the application was opened with.
        std::optional<std::string> url;
        std::optional<std::string> sourceApplication;
    };

    // The main interface: the window and the shell of the device's idiom, the tab screens and the
    // delegate's outlets. Then the steps the interface's loading runs (configuration, store, the
    // phone shell's frame).
    void loadMainInterface();
    void awakeFromNib();
    // Hands the settings screen the store manager and the notification guide.
    void provideSettingsServices();

    // The application's life, as the platform calls it.
    bool didFinishLaunchingWithOptions(const LaunchOptions&);
    void applicationWillResignActive() { }
    void applicationDidEnterBackground();
    void applicationWillEnterForeground();
    void applicationDidBecomeActive();
    void applicationWillTerminate();
    void didRegisterForRemoteNotificationsWithDeviceToken(const ns::Data&);
    void didFailToRegisterForRemoteNotifications(const ns::Error&);
    bool handleOpenURL(const std::string& url);
    bool openURL(const std::string& url, const std::string& sourceApplication);

    void appLaunchingOps();
    void refreshOperations();
    void timeChanged(const ns::Notification&);
    // The URL of the device report for this idiom.
    static std::string deviceReportURL();

    // Import of a received timetable item: read and decrypt (off the main thread), ask, insert.
    void askRestoreWithURL(const std::string& url);
    void askToInsertObjectWithData(const ns::Data&);
    // A request the messenger hands over: a shown message's app-extend file is offered for import.
    void onReq(const std::shared_ptr<BaseReq>&);
    void clickedButtonAtIndex(ui::AlertView&, int index) override;
    void alertAddSucceeded();
    // Files bigger than a payload can be are not read.
    static constexpr size_t kMaxImportFileSize = 10 * 1024 * 1024;
    bool hasPendingImport() const { return m_pendingImport != nullptr; }

    // Plays a video full screen: over the pad's split view, over the phone's screen on show.
    void videoDetector(const std::string& url);

    // Tips bar and guides.
    static constexpr int kNotificationTipsTag = 452;
    void showNotificationTipsIfNeed();
    // On the phone the tips bar shows over the tabs' root screens only.
    void updateNotificationTipsVisibility();
    void showFlitcastGuideIfNeed();
    void notificationTipsViewDidTapped(NotificationTipsView&);
    void notificationGuideViewControllerNeedClosed(NotificationGuideViewController&);
    void notificationGuideViewControllerNeedShowMore(NotificationGuideViewController&) { }
    const std::shared_ptr<NotificationGuideViewController>& notificationGuide() const { return m_notificationGuide; }
    // The phone's landscape week view.
    void applicationDidChangeStatusBarOrientation(const ns::Notification&);
    void updateForStatusBarOrientation(ui::InterfaceOrientation);

    const std::shared_ptr<ui::Window>& window() const { return m_window; }
    const std::shared_ptr<TabBarController>& tabBarController() const { return m_tabBarController; }
    const std::shared_ptr<RootViewController>& rootViewController() const { return m_rootViewController; }
    const std::shared_ptr<VLSplitViewController>& splitViewController() const { return m_splitViewController; }
    const std::shared_ptr<ExamsViewController>& examsViewController() const { return m_examsViewController; }
    bool hasOpenBackgroundTask() const { return m_backgroundTask != ui::Application::UIBackgroundTaskInvalid; }

    ns::URL applicationDocumentsDirectory() const;
    ns::URL applicationCachesDirectory() const;

    std::string className() const override { return "VLAppDelegate"; }

private:
    VLAppDelegate() = default;
    void observeDidSave(const std::shared_ptr<cd::Context>&);

    std::shared_ptr<UbiquityStoreSource> m_ubiquityStoreManager;
    std::shared_ptr<const cd::Model> m_model;
    std::shared_ptr<cd::Coordinator> m_coordinator;
    std::shared_ptr<cd::Context> m_context;
    // Guards: m_imageModel, m_imageCoordinator, m_imageContext, m_imageStackBuilt. The image store
    // is opened on its context's queue, while the main thread may ask for the context.
    std::mutex m_imageStoreLock;
    std::shared_ptr<const cd::Model> m_imageModel;
    std::shared_ptr<cd::Coordinator> m_imageCoordinator;
    std::shared_ptr<cd::Context> m_imageContext;
    bool m_imageStackBuilt { false };
    void closeBackgroundTask();
    void showImportQuestion(const ExchangePayload&);
    // Asks about a payload decoded off the main thread, once it is back there.
    std::function<void(std::shared_ptr<ExchangePayload>)> askWhenDecoded();
    // Tells the person why a received item was refused (one of more classes than an item may bring).
    static void tellRefused(const ns::Error&);
    // Where the phone shows overlays: the shell's view on the phone, the window on the pad.
    std::shared_ptr<ui::View> overlayHost() const;

    std::shared_ptr<ui::Window> m_window;
    std::shared_ptr<TabBarController> m_tabBarController;
    std::shared_ptr<RootViewController> m_rootViewController;
    std::shared_ptr<VLSplitViewController> m_splitViewController;
    std::shared_ptr<VLMoreViewController> m_moreViewController;
    std::shared_ptr<NotificationGuideViewController> m_notificationGuide;
    std::shared_ptr<ExamsViewController> m_examsViewController;
    std::shared_ptr<ExchangePayload> m_pendingImport;
    std::shared_ptr<ui::AlertView> m_importAlert;
    std::optional<std::string> m_launchURL;
    bool m_launchURLOffered { false };
    int m_lastSelectedTab { 0 };
    bool m_landscapeWeekShown { false };
    // The task that keeps the reminders' rebuild going after the application left the screen.
    ui::Application::BackgroundTaskIdentifier m_backgroundTask { ui::Application::UIBackgroundTaskInvalid };
};
