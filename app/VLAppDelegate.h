#pragma once

#include "ns/Object.h"
#include "ns/URL.h"

#include <functional>
#include <memory>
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

inline constexpr const char* RefreshAllViewsNotification = "RefreshAllViews";
inline constexpr const char* RefetchAllDatabaseDataNotification = "RefetchAllDatabaseData";
inline constexpr const char* UbiquityStoreManageriCloudStatusDidChangeNotification
    = "UbiquityStoreManageriCloudStatusDidChangeNotification";

// The application delegate. It owns the timetable store (model, coordinator, main context) and the
// image store, merges every save of an editor's context into the main context, marks the class
// times whose classes changed as stale, and tells every screen to refetch with "RefreshAllViews".
//
// Everything here runs on the main thread.
class VLAppDelegate : public ns::Object {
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

    std::shared_ptr<cd::Context> sharedImageManagedObjectContext();
    std::shared_ptr<const cd::Model> sharedImageObjectModel();
    std::shared_ptr<cd::Coordinator> sharedImageStoreCoordinator();
    std::string imageStorePath() const;

    void registerNotification();
    void registerNotificationWithContext(const std::shared_ptr<cd::Context>&);
    void deregisterNotificationWithContext(const std::shared_ptr<cd::Context>&);
    void deregisterNotification();
    void contextDidSave(const ns::Notification&);
    void refetchDatabase(const ns::Notification&);
    void saveContext();

    // The iCloud store manager's delegate operations.
    std::shared_ptr<cd::Context> managedObjectContextForUbiquityStoreManager();
    void ubiquityStoreManagerDidSwitchToiCloud(bool);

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
    std::shared_ptr<const cd::Model> m_imageModel;
    std::shared_ptr<cd::Coordinator> m_imageCoordinator;
    std::shared_ptr<cd::Context> m_imageContext;
    bool m_imageStackBuilt { false };
};
