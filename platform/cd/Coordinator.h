#pragma once

#include "cd/Forward.h"
#include "cd/ObjectID.h"
#include "cd/SQLiteStore.h"
#include "ns/Error.h"
#include "ns/Lock.h"
#include "ns/Object.h"

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace ns {
class Timer;
}

namespace cd {

// Joins a model to its stores. Every context on a coordinator reads and writes through it; the
// coordinator serialises their use of the stores, so contexts on different threads may share one.
// Without a store, fetches find nothing and saves fail.
class Coordinator : public ns::Object {
public:
    static std::shared_ptr<Coordinator> create(std::shared_ptr<const Model>);
    ~Coordinator() override;

    const std::shared_ptr<const Model>& model() const { return m_model; }

    // Opens (creating when absent) the SQLite store at a path. See StoreOptions for migration and
    // read-only use.
    ns::ErrorOr<std::shared_ptr<SQLiteStore>> addSQLiteStore(const std::string& path, StoreOptions = {});
    ns::ErrorOr<void> removeStore(const std::shared_ptr<SQLiteStore>&);
    std::vector<std::shared_ptr<SQLiteStore>> stores() const;
    std::shared_ptr<SQLiteStore> storeForPath(const std::string& path) const;
    std::shared_ptr<SQLiteStore> storeForToken(uint64_t token) const;

    // The ID a URI of ObjectID::uriRepresentation names, when it names an entity of the model and a
    // store of this coordinator; the null ID otherwise.
    ObjectID objectIDForURIRepresentation(const std::string& uri) const;

    // Brings the other devices' change logs into every ubiquitous store of this coordinator, then,
    // when anything came in, posts PersistentStoreDidImportUbiquitousContentChangesNotification
    // (UbiquitousContent.h) on the calling thread. A store whose import failed keeps what it
    // imported before the failure; the first error is answered after the others were tried.
    ns::ErrorOr<void> importUbiquitousChanges();
    // Imports every `interval` seconds on the calling thread's run loop (the device's own timer),
    // until the coordinator goes or this is called again with 0.
    void scheduleUbiquitousImports(double interval);

    // Brings back every store's file that was deleted or replaced while open (see
    // SQLiteStore::keepOpenedFile): saves do it first, and the application before it goes to the
    // background or quits, when nothing else would write the file again. The first error is answered
    // after every store was tried.
    ns::ErrorOr<void> keepOpenedFiles(FileLook = FileLook::SinceLastLook);

    // Whether an object left out of fetches (named with the unreadable row it reached) is reported
    // for the first time, so that a row every fetch meets is logged once rather than on every refetch.
    bool noteUnreadableFirstTime(const std::string& what);

    // The lock around every use of the stores. The main thread waiting for it is reported.
    ns::RecursiveLock& lock() const { return m_lock; }

private:
    explicit Coordinator(std::shared_ptr<const Model>);

    std::shared_ptr<const Model> m_model;
    // Guards: m_stores, and every use of the stores' SQLite connections and statement caches
    // (contexts take it around each read and save).
    mutable ns::RecursiveLock m_lock;
    std::vector<std::shared_ptr<SQLiteStore>> m_stores;
    std::shared_ptr<ns::Timer> m_importTimer;
    // Guards: m_reportedUnreadable.
    std::mutex m_reportedLock;
    std::set<std::string> m_reportedUnreadable;
};

} // namespace cd
