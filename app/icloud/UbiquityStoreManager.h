#pragma once

#include "app/UbiquityStoreSource.h"
#include "ns/Error.h"
#include "ns/Object.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace cd {
class Context;
class Coordinator;
class Model;
class SQLiteStore;
} // namespace cd
namespace ns {
class DispatchQueue;
struct Notification;
} // namespace ns

class UbiquityStoreManager;

// What a seeding copied: the identifier of every timetable, course and exam by its entity and key
// in the source file.
struct SeedIndex {
    std::map<std::pair<std::string, int64_t>, std::string> identifiers;
};

// What one save to the local store changed, named by identifiers (keys for the deleted objects,
// whose values are gone by the time the save is announced).
struct SavedIdentifiers {
    std::set<std::pair<std::string, std::string>> changed; // entity ("Veltrane", "Course", "Exam"), identifier
    std::vector<std::pair<std::string, int64_t>> deleted; // entity, key in the local file
};

inline constexpr const char* UbiquityStoreManageriCloudEnabledKey = "iCloudEnabledKey";
inline constexpr const char* UbiquityStoreManagerContentName = "com.veltrane.icloud.v2";

// What the store manager needs of the application: the context an import is merged into, word of
// every switch, and the merging of saves, which stops while the store changes under it.
class UbiquityStoreManagerDelegate {
public:
    virtual ~UbiquityStoreManagerDelegate() = default;
    virtual std::shared_ptr<cd::Context> managedObjectContextForUbiquityStoreManager(UbiquityStoreManager&) = 0;
    virtual void ubiquityStoreManagerDidSwitchToiCloud(UbiquityStoreManager&, bool) { }
    virtual void deregisterNotification() = 0;
    virtual void registerNotification() = 0;
};

// Decides where the timetable store lives: the local file, or a ubiquitous store in the device's
// ubiquity container that other devices of the same user share. Switching to the ubiquitous store
// copies the local store into it and removes the duplicates that copy makes; the local file is kept
// as a full copy of the ubiquitous store so the application can fall back to it.
//
// Public operations run on the main thread; the heavy part of a switch runs on the serial storage
// queue, whose results come back to the main queue.
class UbiquityStoreManager : public ns::Object, public UbiquityStoreSource {
public:
    enum class State { Local, Adding, WaitingForEditors, Seeding, ICloud };

    static std::shared_ptr<UbiquityStoreManager> create(std::shared_ptr<const cd::Model>, std::string localStorePath);
    ~UbiquityStoreManager() override;

    void setDelegate(std::weak_ptr<UbiquityStoreManagerDelegate> delegate) { m_delegate = std::move(delegate); }
    void setHardResetEnabled(bool enabled) { m_hardResetEnabled = enabled; }
    bool hardResetEnabled() const { return m_hardResetEnabled; }

    State state() const { return m_state; }
    std::shared_ptr<cd::Coordinator> persistentStoreCoordinator() override;
    const std::shared_ptr<cd::SQLiteStore>& persistentStore() const { return m_persistentStore; }
    const std::shared_ptr<cd::Coordinator>& iCloudPersistentStoreCoordinator() const { return m_iCloudCoordinator; }
    const std::shared_ptr<cd::SQLiteStore>& iCloudPersistentStore() const { return m_iCloudStore; }
    const std::string& localStoreURL() const { return m_localStorePath; }

    void useLocalStore();
    // 0 and 1 keep what the container holds; 2 first removes the container's store and logs.
    void useiCloudStoreWithOption(int option);
    // Shows the chooser of how to take iCloud up, unless iCloud is on or the chooser is showing.
    void startUsingICloudStore();
    void switchToICloud();
    // Rebuilds the local file as a copy of the ubiquitous store, replacing it only once the copy
    // is whole.
    void migrateICloudStore();
    void didSwitchToiCloud(bool);
    void mergeChanges(const ns::Notification&);
    // Imports the other devices' changes now (the device also does on its own timer).
    void importUbiquitousChanges();

    // The user's choice, kept in the user defaults; reads NO while a switch to iCloud is under way.
    bool iCloudEnabled() const;
    void setICloudEnabled(bool);
    bool syncing() const { return m_syncing; }
    int32_t numberOfPendingEditing() const { return m_numberOfPendingEditing; }
    void setNumberOfPendingEditing(int32_t);
    bool isICloudAvailable() const;
    std::string currentStoreURL() const;
    // The error of the last switch to iCloud that could not complete, if any.
    const std::optional<ns::Error>& lastSwitchError() const { return m_lastSwitchError; }

    void clearPersistentStore();
    std::optional<std::string> iCloudStoreURLForUUID(const std::string& name) const;
    std::optional<std::string> transactionLogsURL() const;
    std::optional<std::string> transactionLogsURLForUUID(const std::string& name) const;
    void createStoreDirectoryIfNecessary();
    void deleteStoreDirectory();
    void deleteTransactionLogs();

    // Copies every timetable, course (with its classes, class times and photos) and exam of the
    // store file at `sourcePath` into `target`, all attributes included.
    ns::ErrorOr<void> seedStore(const std::shared_ptr<cd::Coordinator>&, const std::shared_ptr<cd::SQLiteStore>& target,
        const std::string& sourcePath, SeedIndex* = nullptr) const;
    // Keeps one timetable per identifier, one course per identifier within a timetable and one exam
    // per identifier: the copy modified last (then created last) survives.
    ns::ErrorOr<void> dedupeStore(
        const std::shared_ptr<cd::Coordinator>&, const std::shared_ptr<cd::SQLiteStore>&) const;

    // How the chooser is shown (the screens provide it); `isShowing` tells whether it is on screen.
    void setChooser(std::function<void()> show, std::function<bool()> isShowing);

    // Runs on the storage queue once a switch's copy and de-duplication are done, before the main
    // queue hears of it.
    void setAfterSeedingHookForTesting(std::function<void()> hook) { m_afterSeedingHook = std::move(hook); }

    // Seconds between the device's own imports while the ubiquitous store is current.
    static constexpr double kImportInterval = 15;

    std::string className() const override { return "UbiquityStoreManager"; }

private:
    UbiquityStoreManager(std::shared_ptr<const cd::Model>, std::string localStorePath);
    std::shared_ptr<UbiquityStoreManager> self();
    std::shared_ptr<UbiquityStoreManagerDelegate> delegate() const { return m_delegate.lock(); }
    void switchToLocalStore(bool keepChoice);
    void postStatus();
    void postRefetch();
    void stopObservingImports();
    void finishSwitch(const ns::ErrorOr<void>&, const SeedIndex&);
    static SavedIdentifiers describeSave(const ns::Dictionary& userInfo);
    // Brings the saves made to the local store while the copy ran into the ubiquitous store.
    ns::ErrorOr<void> carrySaves(const std::vector<SavedIdentifiers>&, const SeedIndex&);
    std::optional<std::string> containerPath(const std::string& relative) const;
    std::optional<std::string> storeDirectory() const;

    std::shared_ptr<const cd::Model> m_model;
    std::string m_localStorePath;
    std::shared_ptr<ns::DispatchQueue> m_storageQueue;
    std::weak_ptr<UbiquityStoreManagerDelegate> m_delegate;
    std::shared_ptr<cd::Coordinator> m_coordinator;
    std::shared_ptr<cd::SQLiteStore> m_persistentStore;
    // Written on the storage queue while adding; read on the main thread only after the storage
    // queue's block handed over to the main queue.
    std::shared_ptr<cd::Coordinator> m_iCloudCoordinator;
    std::shared_ptr<cd::SQLiteStore> m_iCloudStore;
    std::shared_ptr<cd::Coordinator> m_observedCoordinator;
    State m_state { State::Local };
    bool m_syncing { false };
    // From the start of a switch to iCloud until it completed or failed; the stored choice is
    // left as it was meanwhile.
    bool m_switchInProgress { false };
    uint64_t m_switchGeneration { 0 };
    // Whether the switch copies the local file in (not when it is only the mirror of the store).
    bool m_seedingNeeded { true };
    bool m_hardResetEnabled { true };
    int32_t m_numberOfPendingEditing { 0 };
    std::optional<ns::Error> m_lastSwitchError;
    // Saves to the local store made while the copy runs, carried over when the switch completes.
    std::vector<SavedIdentifiers> m_savesDuringSwitch;
    std::function<void()> m_afterSeedingHook;
    std::function<void()> m_showChooser;
    std::function<bool()> m_chooserIsShowing;
};
