#pragma once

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

namespace ns {
class UnsavedDeletions;
}

namespace cd {
class Model;
}

inline constexpr const char* kTAGHitStoreName = "TM.sql";
// Beside the store's file: the record of hits sent whose deletion could not be saved.
inline constexpr const char* kTAGSentRecordSuffix = "-sent";
inline constexpr const char* kTAGHitEntity = "TAGHit";

// The object-store model of the pixel-hit store, made in code.
class TAGModel {
public:
    static std::shared_ptr<const cd::Model> model();
    // A context on a SQLite store at the path; a file that cannot be opened is set aside and made
    // anew. Nothing when even that fails.
    static std::shared_ptr<cd::Context> contextWithURL(const std::string& path);
    // Oldest first; 0: no limit.
    static cd::FetchRequest requestHitsWithLimit(size_t limit);
};

// The pending pixel hits in "TM.sql" of the Library folder. Every operation runs on "TAGThread";
// callers on other threads only queue work there. The hits handed out belong to that thread.
class TAGDataProvider : public std::enable_shared_from_this<TAGDataProvider> {
public:
    static constexpr uint32_t kDefaultMaxHitCount = 2000;
    static constexpr double kDefaultMaxHitAge = 2592000;

    // Queues the opening of the store on "TAGThread".
    static std::shared_ptr<TAGDataProvider> create();
    ~TAGDataProvider();

    // A hit that cannot be stored is reported with an error line.
    void addHitWithURLString(const std::string& url);
    // The completion runs on "TAGThread" with up to `limit` hits (0: all), oldest first; with none
    // when the store is closed.
    void fetchHitsWithLimit(
        size_t limit, std::function<void(const std::vector<std::shared_ptr<cd::ManagedObject>>&)> completion);
    void deleteHits(const std::vector<std::shared_ptr<cd::ManagedObject>>&);
    // Records the first failure time of each hit that has none yet.
    void updateFailedHits(const std::vector<std::shared_ptr<cd::ManagedObject>>&);
    // Saves and waits until it is done.
    void onExit();

    // On "TAGThread": trims and saves; false when the store is closed or the save failed.
    // `look` is how the store's file is looked at first (read whole when the application goes to the
    // background or quits).
    bool save(cd::FileLook look = cd::FileLook::SinceLastLook);
    bool deleteExcessHits();

    bool hasHits() const { return m_hasHits.load(); }
    // Called on "TAGThread" after every assignment of hasHits (also when it keeps its value).
    void setHasHitsObserver(std::function<void()>);
    uint32_t maxHitCount() const { return m_maxHitCount.load(); }
    void setMaxHitCount(uint32_t count) { m_maxHitCount.store(count); }
    double maxHitAge() const { return m_maxHitAge.load(); }
    void setMaxHitAge(double seconds) { m_maxHitAge.store(seconds); }
    bool isOpenForTesting() const;

private:
    TAGDataProvider() = default;
    void setHasHits(bool);
    // On "TAGThread": when the error says the file is damaged, sets it aside and makes the store
    // again with what can still be read and the unsaved changes; false when it did not.
    bool makeStoreAgain(const ns::Error& damage);
    // The hit as the current store has it, also when it was handed out before the store was made
    // again; nothing when it is gone.
    std::shared_ptr<cd::ManagedObject> liveHit(const std::shared_ptr<cd::ManagedObject>&);
    void deleteRecordedHits();

    std::atomic<bool> m_hasHits { false };
    std::atomic<uint32_t> m_maxHitCount { kDefaultMaxHitCount };
    std::atomic<double> m_maxHitAge { kDefaultMaxHitAge };
    // Touched only on "TAGThread".
    std::shared_ptr<cd::Context> m_context;
    // Touched only on "TAGThread": the deletions of sent hits not saved yet.
    std::unique_ptr<ns::UnsavedDeletions> m_deletions;
    // Touched only on "TAGThread": the store tokens of files made again after damage, and those of
    // the files that replaced them.
    std::unordered_map<uint64_t, uint64_t> m_replacedStores;
    mutable std::mutex m_observerLock;
    // Guards: m_hasHitsObserver.
    std::function<void()> m_hasHitsObserver;
    ns::NotificationObserver m_resignObserver;
    ns::NotificationObserver m_terminateObserver;
};
