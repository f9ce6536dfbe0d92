#include "app/icloud/UbiquityStoreManager.h"

#include "app/VLAppDelegate.h"
#include "cd/Context.h"
#include "cd/Coordinator.h"
#include "cd/DamagedFile.h"
#include "cd/Model.h"
#include "cd/SQLiteStore.h"
#include "cd/UbiquitousContent.h"
#include "dev/UbiquityContainer.h"
#include "ns/DispatchQueue.h"
#include "ns/FileManager.h"
#include "ns/Log.h"
#include "ns/NotificationCenter.h"
#include "ns/String.h"
#include "ns/UserDefaults.h"

#include <filesystem>

namespace {

constexpr const char* kStoreDirectory = "Database.nosync";
constexpr const char* kLogsDirectory = "Data";

cd::StoreOptions localOptions()
{
    cd::StoreOptions options;
    options.migratePersistentStoresAutomatically = true;
    options.inferMappingModelAutomatically = true;
    options.mainThreadAllowance = ns::MainThreadAllowance::TimetableStore;
    options.makeDamagedFileAgainOnSave = true;
    return options;
}

} // namespace

std::shared_ptr<UbiquityStoreManager> UbiquityStoreManager::create(
    std::shared_ptr<const cd::Model> model, std::string localStorePath)
{
    return std::shared_ptr<UbiquityStoreManager>(new UbiquityStoreManager(std::move(model), std::move(localStorePath)));
}

UbiquityStoreManager::UbiquityStoreManager(std::shared_ptr<const cd::Model> model, std::string localStorePath)
    : m_model(std::move(model))
    , m_localStorePath(std::move(localStorePath))
    , m_storageQueue(ns::DispatchQueue::createSerial("PersistentStorageQueue"))
{
}

UbiquityStoreManager::~UbiquityStoreManager()
{
    ns::NotificationCenter::defaultCenter().removeObserver(this);
    if (m_iCloudCoordinator)
        m_iCloudCoordinator->scheduleUbiquitousImports(0);
}

std::shared_ptr<UbiquityStoreManager> UbiquityStoreManager::self()
{
    return std::static_pointer_cast<UbiquityStoreManager>(shared_from_this());
}

std::shared_ptr<cd::Coordinator> UbiquityStoreManager::persistentStoreCoordinator()
{
    if (!m_coordinator)
        m_coordinator = cd::Coordinator::create(m_model);
    return m_coordinator;
}

bool UbiquityStoreManager::iCloudEnabled() const
{
    // The stored choice is left alone while a switch runs, so a process that ends in the middle
    // starts the next time with the same choice and completes the switch then.
    if (m_switchInProgress)
        return false;
    return ns::UserDefaults::standardUserDefaults().boolForKey(UbiquityStoreManageriCloudEnabledKey);
}

void UbiquityStoreManager::setICloudEnabled(bool enabled)
{
    auto& defaults = ns::UserDefaults::standardUserDefaults();
    defaults.setBool(enabled, UbiquityStoreManageriCloudEnabledKey);
    defaults.synchronize();
}

bool UbiquityStoreManager::isICloudAvailable() const
{
    return dev::UbiquityContainer::URLForUbiquityContainerIdentifier().has_value();
}

std::optional<std::string> UbiquityStoreManager::containerPath(const std::string& relative) const
{
    auto container = dev::UbiquityContainer::URLForUbiquityContainerIdentifier();
    if (!container)
        return std::nullopt;
    return ns::stringByAppendingPathComponent(*container, relative);
}

// "Database.nosync" is the part of the container that is never shared: each device keeps its own
// copy of the store there. The container folder itself is shared by every device here, so each
// device's part lives in a folder of its own.
std::optional<std::string> UbiquityStoreManager::storeDirectory() const
{
    auto device = dev::UbiquityContainer::deviceIdentifier();
    if (device.isError())
        return std::nullopt;
    return containerPath(ns::stringByAppendingPathComponent(kStoreDirectory, device.value()));
}

std::optional<std::string> UbiquityStoreManager::iCloudStoreURLForUUID(const std::string& name) const
{
    auto folder = storeDirectory();
    if (!folder)
        return std::nullopt;
    return ns::stringByAppendingPathComponent(*folder, name + ".sqlite");
}

std::optional<std::string> UbiquityStoreManager::transactionLogsURL() const { return containerPath(kLogsDirectory); }

std::optional<std::string> UbiquityStoreManager::transactionLogsURLForUUID(const std::string& name) const
{
    auto logs = transactionLogsURL();
    if (!logs)
        return std::nullopt;
    return ns::stringByAppendingPathComponent(*logs, name);
}

std::string UbiquityStoreManager::currentStoreURL() const
{
    if (iCloudEnabled()) {
        if (auto url = iCloudStoreURLForUUID(UbiquityStoreManagerContentName))
            return *url;
    }
    return m_localStorePath;
}

void UbiquityStoreManager::createStoreDirectoryIfNecessary()
{
    auto folder = storeDirectory();
    if (!folder)
        return;
    auto& files = ns::FileManager::defaultManager();
    if (files.fileExistsAtPath(*folder))
        return;
    if (auto created = files.createDirectoryAtPath(*folder, ns::IntermediateDirectories::Yes); created.isError())
        ns::log("Error creating database directory: %@", created.error().description());
}

void UbiquityStoreManager::deleteStoreDirectory()
{
    auto folder = storeDirectory();
    auto& files = ns::FileManager::defaultManager();
    if (folder && files.fileExistsAtPath(*folder))
        (void)files.removeItemAtPath(*folder);
}

void UbiquityStoreManager::deleteTransactionLogs()
{
    if (auto logs = transactionLogsURL())
        (void)ns::FileManager::defaultManager().removeItemAtPath(*logs);
}

void UbiquityStoreManager::clearPersistentStore()
{
    if (!m_persistentStore)
        return;
    if (m_coordinator) {
        if (auto removed = m_coordinator->removeStore(m_persistentStore); removed.isError())
            ns::log("Error removing persistent store: %@", removed.error().description());
        else
            ns::log("Existing persistent store removed");
    }
    m_persistentStore = nullptr;
}

void UbiquityStoreManager::postStatus()
{
    ns::NotificationCenter::defaultCenter().post(
        UbiquityStoreManageriCloudStatusDidChangeNotification, ns::Value(self()));
}

void UbiquityStoreManager::postRefetch()
{
    ns::NotificationCenter::defaultCenter().post(RefetchAllDatabaseDataNotification, ns::Value(self()));
}

void UbiquityStoreManager::stopObservingImports()
{
    if (!m_observedCoordinator)
        return;
    ns::NotificationCenter::defaultCenter().removeObserver(
        this, cd::PersistentStoreDidImportUbiquitousContentChangesNotification, m_observedCoordinator.get());
    m_observedCoordinator->scheduleUbiquitousImports(0);
    m_observedCoordinator = nullptr;
}

void UbiquityStoreManager::didSwitchToiCloud(bool enabled)
{
    setICloudEnabled(enabled);
    if (auto strong = delegate())
        strong->ubiquityStoreManagerDidSwitchToiCloud(*this, enabled);
}

void UbiquityStoreManager::useLocalStore()
{
    // A switch to iCloud still under way is abandoned: its results are ignored when they come.
    ++m_switchGeneration;
    m_switchInProgress = false;
    switchToLocalStore(false);
}

void UbiquityStoreManager::switchToLocalStore(bool keepChoice)
{
    if (!keepChoice && !iCloudEnabled() && m_persistentStore && m_state == State::Local)
        return;
    stopObservingImports();
    // Saves are no longer collected for a switch that will not complete.
    ns::NotificationCenter::defaultCenter().removeObserver(this, cd::ContextDidSaveNotification);
    m_savesDuringSwitch.clear();
    m_iCloudStore = nullptr;
    m_iCloudCoordinator = nullptr;
    auto coordinator = cd::Coordinator::create(m_model);
    // A file that cannot be written is set aside and the store made again with its rows: every
    // later save would otherwise fail.
    std::optional<ns::Error> setAside;
    auto added = cd::addWritableStore(
        *coordinator, m_localStorePath, localOptions(), &setAside, cd::SetAsideFiles::UnwritableOnly);
    if (setAside)
        ns::log("The timetable store was set aside and made again with its rows: %@", setAside->localizedDescription());
    if (auto strong = delegate())
        strong->deregisterNotification();
    clearPersistentStore();
    m_persistentStore = added.isError() ? nullptr : added.value();
    m_coordinator = coordinator;
    m_state = State::Local;
    if (added.isError())
        ns::log("Persistent store error: %@", added.error().description());
    postRefetch();
    if (keepChoice) {
        if (auto strong = delegate())
            strong->ubiquityStoreManagerDidSwitchToiCloud(*this, false);
    } else {
        didSwitchToiCloud(false);
    }
    if (auto strong = delegate())
        strong->registerNotification();
}

void UbiquityStoreManager::useiCloudStoreWithOption(int option)
{
    // With iCloud already the user's choice, the local file is only the mirror of this device's
    // ubiquitous store: copying it in again would bring back whatever other devices deleted since
    // the mirror was last rebuilt. It is copied only when the ubiquitous store is new.
    bool resuming = ns::UserDefaults::standardUserDefaults().boolForKey(UbiquityStoreManageriCloudEnabledKey);
    m_switchInProgress = true;
    auto generation = ++m_switchGeneration;
    switchToLocalStore(true);
    m_state = State::Adding;
    m_syncing = true;
    m_lastSwitchError.reset();
    postStatus();
    stopObservingImports();

    auto container = dev::UbiquityContainer::URLForUbiquityContainerIdentifier();
    auto device = dev::UbiquityContainer::deviceIdentifier();
    auto storePath = iCloudStoreURLForUUID(UbiquityStoreManagerContentName);
    auto contentPath = transactionLogsURLForUUID(UbiquityStoreManagerContentName);
    auto strong = self();
    m_storageQueue->async([strong, generation, resuming, option, container, device, storePath, contentPath] {
        bool existed = false;
        ns::ErrorOr<std::shared_ptr<cd::SQLiteStore>> added
            = ns::Error::withDescription("UbiquityStoreManager", 1, "There is no ubiquity container.");
        std::shared_ptr<cd::Coordinator> coordinator;
        if (container && storePath && contentPath && !device.isError()) {
            if (option == 2) {
                strong->deleteStoreDirectory();
                strong->deleteTransactionLogs();
            }
            strong->createStoreDirectoryIfNecessary();
            existed = std::filesystem::exists(*storePath);
            cd::StoreOptions options = localOptions();
            options.ubiquitousContentName = UbiquityStoreManagerContentName;
            options.ubiquitousContentURL = *contentPath;
            options.ubiquitousPeerID = device.value();
            coordinator = cd::Coordinator::create(strong->m_model);
            added = coordinator->addSQLiteStore(*storePath, options);
        } else if (device.isError()) {
            added = device.error();
        }
        bool seedingNeeded = !(resuming && existed);
        ns::DispatchQueue::main()->async([strong, generation, coordinator, added, seedingNeeded] {
            if (generation != strong->m_switchGeneration) {
                if (!added.isError())
                    (void)coordinator->removeStore(added.value());
                return;
            }
            strong->m_syncing = false;
            if (added.isError()) {
                strong->m_state = State::Local;
                strong->m_switchInProgress = false;
                strong->m_lastSwitchError = added.error();
                strong->postRefetch();
                if (auto delegate = strong->delegate())
                    delegate->registerNotification();
                strong->didSwitchToiCloud(false);
                return;
            }
            strong->m_iCloudCoordinator = coordinator;
            strong->m_iCloudStore = added.value();
            strong->m_seedingNeeded = seedingNeeded;
            strong->m_state = State::WaitingForEditors;
            if (strong->m_numberOfPendingEditing == 0)
                strong->switchToICloud();
        });
    });
}

void UbiquityStoreManager::setNumberOfPendingEditing(int32_t count)
{
    if (count == m_numberOfPendingEditing)
        return;
    m_numberOfPendingEditing = count;
    if (count == 0)
        switchToICloud();
}

void UbiquityStoreManager::switchToICloud()
{
    if (!m_iCloudStore || m_persistentStore == m_iCloudStore || m_state != State::WaitingForEditors)
        return;
    m_state = State::Seeding;
    auto strong = self();
    // Saves to the local store from here on are carried into the ubiquitous store at the end.
    m_savesDuringSwitch.clear();
    ns::NotificationCenter::defaultCenter().addObserver(
        strong,
        [weak = std::weak_ptr<UbiquityStoreManager>(strong)](const ns::Notification& notification) {
            auto manager = weak.lock();
            auto context = notification.object.objectAs<cd::Context>();
            if (manager && context && context->persistentStoreCoordinator() == manager->m_coordinator)
                manager->m_savesDuringSwitch.push_back(describeSave(notification.userInfo));
        },
        cd::ContextDidSaveNotification);
    ns::DispatchQueue::main()->async([strong] {
        if (auto delegate = strong->delegate())
            delegate->deregisterNotification();
    });
    auto coordinator = m_iCloudCoordinator;
    auto store = m_iCloudStore;
    auto localPath = m_localStorePath;
    auto generation = m_switchGeneration;
    auto hook = m_afterSeedingHook;
    bool seedingNeeded = m_seedingNeeded;
    m_storageQueue->async([strong, generation, coordinator, store, localPath, hook, seedingNeeded] {
        auto index = std::make_shared<SeedIndex>();
        // What other devices did while this one was away comes in first.
        (void)coordinator->importUbiquitousChanges();
        ns::ErrorOr<void> result;
        if (seedingNeeded && std::filesystem::exists(localPath))
            result = strong->seedStore(coordinator, store, localPath, index.get());
        if (!result.isError())
            result = strong->dedupeStore(coordinator, store);
        if (hook)
            hook();
        ns::DispatchQueue::main()->async([strong, generation, result, index] {
            if (generation == strong->m_switchGeneration)
                strong->finishSwitch(result, *index);
        });
    });
}

void UbiquityStoreManager::finishSwitch(const ns::ErrorOr<void>& result, const SeedIndex& index)
{
    ns::NotificationCenter::defaultCenter().removeObserver(this, cd::ContextDidSaveNotification);
    auto saves = std::move(m_savesDuringSwitch);
    m_savesDuringSwitch.clear();
    ns::ErrorOr<void> outcome = result;
    if (!outcome.isError() && !saves.empty())
        outcome = carrySaves(saves, index);
    if (outcome.isError()) {
        // The local store stays current and whole; the ubiquitous store is let go, and the
        // choice reads off so the user sees that iCloud is not in use.
        ns::log("Seeding migrated store error: %@", outcome.error().description());
        ns::log("Persistent store error: %@", outcome.error().description());
        if (m_iCloudCoordinator && m_iCloudStore)
            (void)m_iCloudCoordinator->removeStore(m_iCloudStore);
        m_iCloudStore = nullptr;
        m_iCloudCoordinator = nullptr;
        m_state = State::Local;
        m_switchInProgress = false;
        m_lastSwitchError = outcome.error();
        if (auto strong = delegate())
            strong->registerNotification();
        didSwitchToiCloud(false);
        return;
    }
    clearPersistentStore();
    m_coordinator = m_iCloudCoordinator;
    m_persistentStore = m_iCloudStore;
    m_state = State::ICloud;
    m_switchInProgress = false;
    m_observedCoordinator = m_coordinator;
    auto strong = self();
    ns::NotificationCenter::defaultCenter().addObserver(strong, &UbiquityStoreManager::mergeChanges,
        cd::PersistentStoreDidImportUbiquitousContentChangesNotification, m_coordinator.get());
    m_coordinator->scheduleUbiquitousImports(kImportInterval);
    postRefetch();
    didSwitchToiCloud(true);
    if (auto strong = delegate())
        strong->registerNotification();
}

void UbiquityStoreManager::importUbiquitousChanges()
{
    if (m_state == State::ICloud && m_coordinator)
        (void)m_coordinator->importUbiquitousChanges();
}

void UbiquityStoreManager::mergeChanges(const ns::Notification& notification)
{
    auto strong = delegate();
    auto context = strong ? strong->managedObjectContextForUbiquityStoreManager(*this) : nullptr;
    if (!context)
        return;
    // Merged object by object, so what the user has not saved yet stays.
    context->performAndWait([&] { context->mergeChangesFromUbiquitousImport(notification.userInfo); });
    auto manager = self();
    context->perform([manager, userInfo = notification.userInfo] {
        ns::NotificationCenter::defaultCenter().post(RefreshAllViewsNotification, ns::Value(manager), userInfo);
    });
}

void UbiquityStoreManager::migrateICloudStore()
{
    if (!iCloudEnabled() || m_state != State::ICloud)
        return;
    // The copy is built beside the local file and takes its place only when it is whole, so the
    // application always has a complete local store to fall back to.
    std::string rebuilding = m_localStorePath + ".rebuilding";
    (void)cd::SQLiteStore::destroyFiles(rebuilding);
    auto coordinator = cd::Coordinator::create(m_model);
    auto added = coordinator->addSQLiteStore(rebuilding, localOptions());
    if (added.isError()) {
        ns::log("Persistent store error: %@", added.error().description());
        return;
    }
    auto seeded = seedStore(coordinator, added.value(), currentStoreURL(), nullptr);
    (void)coordinator->removeStore(added.value());
    if (seeded.isError()) {
        (void)cd::SQLiteStore::destroyFiles(rebuilding);
        return;
    }
    if (auto removed = cd::SQLiteStore::destroyFiles(m_localStorePath); removed.isError()) {
        ns::log("Persistent store error: %@", removed.error().description());
        (void)cd::SQLiteStore::destroyFiles(rebuilding);
        return;
    }
    std::error_code error;
    for (const char* suffix : { "-wal", "-shm" }) {
        if (std::filesystem::exists(rebuilding + suffix))
            std::filesystem::rename(rebuilding + suffix, m_localStorePath + suffix, error);
    }
    std::filesystem::rename(rebuilding, m_localStorePath, error);
    if (error)
        ns::log("Persistent store error: %@", error.message());
}

void UbiquityStoreManager::setChooser(std::function<void()> show, std::function<bool()> isShowing)
{
    m_showChooser = std::move(show);
    m_chooserIsShowing = std::move(isShowing);
}

void UbiquityStoreManager::startUsingICloudStore()
{
    if (iCloudEnabled())
        return;
    if (m_chooserIsShowing && m_chooserIsShowing())
        return;
    if (m_showChooser)
        m_showChooser();
}
