#pragma once

#include "Analytics/ANHitRecord.h"
#include "cd/DamagedFile.h"
#include "cd/Forward.h"
#include "ns/Error.h"
#include "ns/NotificationCenter.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace cd {
class Model;
}

inline constexpr const char* kANApplicationWillResignActiveNotification = "UIApplicationWillResignActiveNotification";
inline constexpr const char* kANApplicationWillTerminateNotification = "UIApplicationWillTerminateNotification";

inline constexpr const char* kANCurrentStoreName = "analytics-v3.sql";
inline constexpr const char* kANOlderStoreName = "analytics-v2.sql";

namespace ns {
class UnsavedDeletions;
}

// The analytics hit store: pending hits and the client id in two object stores in the Library
// folder. "analytics-v2.sql", of an earlier release, is drained first and keeps the client id;
// "analytics-v3.sql" takes every new hit and keeps a second copy of the client id, so losing
// either file never loses the id. Every operation runs on the analytics thread; calls from other
// threads wait for it.
class ANDataStore : public std::enable_shared_from_this<ANDataStore> {
public:
    static constexpr unsigned kDefaultMaxHitCount = 2000;
    static constexpr double kStaleHitAge = 2592000; // 30 days
    // Beside the current store's file: the record of hits sent whose deletion could not be saved.
    static constexpr const char* kSentRecordSuffix = "-sent";

    // A new store whose set-up is queued on the analytics thread.
    static std::shared_ptr<ANDataStore> dataStore();
    ~ANDataStore();

    std::optional<std::string> clientId();
    void setClientId(const std::string&);

    // Queues a hit for the current store: the next operation inserts it, the next save() saves it.
    ns::ErrorOr<void> addHit(ns::Date timestamp, const ns::Dictionary& parameters);
    // Hits of the current store, plus those of the older one while it is drained; -1 on an error.
    int64_t hitCount();
    // Up to `limit` (0: all) pending hits, oldest first. Hits whose stored fields cannot be read are
    // deleted on the way instead of being answered.
    ns::ErrorOr<std::vector<ANHitRecord>> fetchHits(size_t limit);
    // Deletes the hits that still exist; no save.
    ns::ErrorOr<void> deleteHits(const std::vector<cd::ObjectID>&);
    ns::ErrorOr<void> deleteAllHits();
    // Drops the oldest hits beyond the cap, then saves both stores.
    ns::ErrorOr<void> save();
    ns::ErrorOr<void> deleteExcessHits();

    unsigned maxHitCount() const { return m_maxHitCount.load(); }
    void setMaxHitCount(unsigned count) { m_maxHitCount.store(count); }
    // Whether pending hits come from the older store.
    bool isDrainingOlderStore();
    bool isSetUp() const { return m_setUp.load(); }

    // The file's path in the Library folder.
    static std::optional<std::string> databaseFullPath(const std::string& name);
    static std::shared_ptr<const cd::Model> model();
    static std::shared_ptr<const cd::Model> oldModel();

private:
    ANDataStore();
    bool setUpCoreData();
    std::shared_ptr<cd::Context> contextWithModel(std::shared_ptr<const cd::Model>, const std::string& path);
    // Runs `block` on the analytics thread and waits for it; nothing runs before the set-up made
    // the contexts, and a thrown exception becomes an error.
    // `look` is how the current store's file is looked at first.
    template <typename T>
    ns::ErrorOr<T> perform(std::function<ns::ErrorOr<T>()> block, cd::FileLook look = cd::FileLook::SinceLastLook);
    // save(), when the application goes to the background or quits: the file is read whole first.
    ns::ErrorOr<void> saveAtExit();

    void insertHit(ns::Date timestamp, const ns::Data& parameters);
    // Inserts the hits other threads added since the last operation (on the analytics thread).
    void insertPendingHits();
    ns::ErrorOr<size_t> countHits(cd::Context&);
    ns::ErrorOr<void> removeStaleHits(cd::Context&);
    ns::ErrorOr<std::vector<ANHitRecord>> fetchOn(size_t limit);
    ns::ErrorOr<void> saveOn();
    ns::ErrorOr<void> deleteExcessOn();
    std::optional<std::string> fetchClientId(cd::Context&);
    void storeClientId(cd::Context&, const std::string&);
    cd::Context* contextForID(const cd::ObjectID&);
    // Sets the damaged file the error names aside and makes its store again, keeping what can be
    // read; false when it could not.
    bool makeStoreAgain(const ns::Error& damage);
    cd::ObjectID liveID(cd::ObjectID) const;
    void deleteRecordedHits(cd::Context&, ns::UnsavedDeletions&);
    // The attribute that holds a hit's stored fields in the context's store.
    const char* storedFieldsOf(const cd::Context&) const;

    std::atomic<unsigned> m_maxHitCount { kDefaultMaxHitCount };
    std::atomic<bool> m_setUp { false };
    std::mutex m_clientIdLock; // Guards m_clientId.
    std::optional<std::string> m_clientId;
    struct PendingHit {
        ns::Date timestamp;
        ns::Data parameters;
    };
    std::mutex m_pendingLock; // Guards m_pendingHits.
    std::vector<PendingHit> m_pendingHits;
    // Touched only on the analytics thread.
    std::shared_ptr<cd::Context> m_oldContext;
    std::shared_ptr<cd::Context> m_context;
    cd::Context* m_currentContext { nullptr };
    // The deletions of sent hits not saved yet, of the current store and of the older one.
    std::unique_ptr<ns::UnsavedDeletions> m_deletions;
    std::unique_ptr<ns::UnsavedDeletions> m_oldDeletions;
    // The store tokens of files made again after damage, and those of the files that replaced them.
    std::unordered_map<uint64_t, uint64_t> m_replacedStores;
    ns::NotificationObserver m_resignObserver;
    ns::NotificationObserver m_terminateObserver;
};
