#pragma once

#include "cd/FetchRequest.h"
#include "cd/ManagedObject.h"
#include "cd/ObjectID.h"
#include "cd/ObjectRegistry.h"
#include "ns/Error.h"
#include "ns/Object.h"
#include "ns/Value.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace ns {
class DispatchQueue;
}

namespace cd {

// The did-save notification: posted on the saving thread, synchronously, by the default
// notification centre, with the context as object and the three sets of objects in the user info.
inline constexpr const char* ContextDidSaveNotification = "NSManagedObjectContextDidSaveNotification";
// Posted when a context's objects changed through a save, a merge or processPendingChanges.
inline constexpr const char* ContextObjectsDidChangeNotification = "NSManagedObjectContextObjectsDidChangeNotification";
inline constexpr const char* InsertedObjectsKey = "inserted";
inline constexpr const char* UpdatedObjectsKey = "updated";
inline constexpr const char* DeletedObjectsKey = "deleted";
// Beside the updated objects, in their order: the names of the properties each one's save changed
// (an array of strings), or null where that is not known.
inline constexpr const char* UpdatedKeysKey = "updatedKeys";

enum class ConcurrencyType {
    Confinement, // used on the thread that made it
    MainQueue, // used on the main thread; perform runs blocks on the main run loop
    PrivateQueue, // owns a serial queue; used only through perform and performAndWait
};

// What happens when a saved object was changed in the store since this context read it.
enum class MergePolicy {
    Error, // the save fails with a merge error and changes nothing
    MergeByPropertyObjectTrump, // the properties changed in memory win, the others take the store's values
    Overwrite, // the object is written as it is in memory
};

// The changes of one save, as the did-save notification carries them.
struct SaveChanges {
    std::vector<ManagedObjectPtr> inserted;
    std::vector<ManagedObjectPtr> updated;
    std::vector<ManagedObjectPtr> deleted;
    // The properties whose saved values a save changed, for the updated objects it knows them of.
    // An updated object missing here (merged changes, an object that took the store's values in a
    // save) may have changed anything.
    std::unordered_map<const ManagedObject*, std::vector<std::string>> changedKeys;
    // The user info these changes were read from also named objects that are not managed objects
    // of this process (the URIs of an import): nothing can be said about what they changed.
    bool hasUnknownObjects { false };

    // The property names the save changed on an updated object, or null when they are not known.
    const std::vector<std::string>* changedKeysOf(const ManagedObject& object) const
    {
        auto found = changedKeys.find(&object);
        return found == changedKeys.end() ? nullptr : &found->second;
    }

    ns::Dictionary userInfo() const;
    static SaveChanges fromUserInfo(const ns::Dictionary&);
};

// What a fetch could not read. A row the store fails to read is left out of the fetch's answer, and
// so is every object whose predicate, sort keys or prefetched key paths reach it; the rest of the
// answer stands. Each
// such row is logged once by its coordinator.
struct FetchReport {
    std::vector<ObjectID> leftOut;
    std::optional<ns::Error> firstError;
};

// A scratch pad of managed objects over a coordinator: what is fetched, inserted, changed and
// deleted stays here until save() writes it all in one transaction per store.
class Context : public ns::Object {
public:
    static std::shared_ptr<Context> create(ConcurrencyType = ConcurrencyType::Confinement);
    ~Context() override;

    ConcurrencyType concurrencyType() const { return m_concurrencyType; }
    void setPersistentStoreCoordinator(std::shared_ptr<Coordinator>);
    const std::shared_ptr<Coordinator>& persistentStoreCoordinator() const { return m_coordinator; }
    MergePolicy mergePolicy() const { return m_mergePolicy; }
    void setMergePolicy(MergePolicy policy) { m_mergePolicy = policy; }

    // Runs a block on the context's queue: later, in order (perform); or at once, waiting for it,
    // inline when already on that queue (performAndWait). A confined context runs both inline.
    void perform(std::function<void()>);
    void performAndWait(const std::function<void()>&);

    // The entity of that name in the coordinator's model, or null.
    const EntityDescription* entity(std::string_view name) const;
    // A new object of the named entity, inserted (null when the entity is unknown).
    ManagedObjectPtr insertNewObject(std::string_view entityName);
    template <typename T> std::shared_ptr<T> insertNew(std::string_view entityName)
    {
        return std::dynamic_pointer_cast<T>(insertNewObject(entityName));
    }

    // Inserts an object made without a context (its links to other such objects stay; each of them
    // has to be inserted too before a save).
    void insertObject(const ManagedObjectPtr&);
    // Calls the object's prepareForDeletion, then applies the delete rules of its relationships.
    void deleteObject(const ManagedObjectPtr&);
    // Chooses the store a new object is saved to (the first writable store otherwise).
    void assignObject(const ManagedObjectPtr&, const std::shared_ptr<SQLiteStore>&);
    ns::ErrorOr<void> obtainPermanentIDs(const std::vector<ManagedObjectPtr>&);

    bool hasChanges() const;
    std::vector<ManagedObjectPtr> insertedObjects() const;
    std::vector<ManagedObjectPtr> updatedObjects() const;
    std::vector<ManagedObjectPtr> deletedObjects() const;
    std::vector<ManagedObjectPtr> registeredObjects() const;

    // Writes every change in one transaction per store; on success posts the did-save notification.
    // A failure before the commit changes nothing on disk and leaves the context as it was. The
    // stores are committed one after another, so when a save spans several stores and a commit
    // after the first fails, the stores committed before it keep their part: the context takes
    // the objects of those stores as saved (they are no longer among its changes and the did-save
    // notification names them), keeps the changes of the other stores for another save, and the
    // error lists the committed stores' paths under CommittedStoresKey. A save that meets a damaged
    // page of a store that makes its damaged file again (StoreOptions::makeDamagedFileAgainOnSave)
    // is written again into the file made again, and fails only when that fails too.
    ns::ErrorOr<void> save();
    // Forgets every object, unsaved changes included.
    void reset();
    // Takes back every unsaved change: inserted objects leave the context, changed and deleted ones
    // turn into faults that read the store's values again. Observers of the context's changes hear
    // of the objects that were changed or deleted (as updated) and inserted (as deleted). Answers
    // those changes.
    SaveChanges rollback();
    // Turns the object into a fault (dropping its changes), or with mergeChanges reloads it from the
    // store and keeps the properties changed in memory (a failed read leaves the object as it was).
    ns::ErrorOr<void> refreshObject(const ManagedObjectPtr&, bool mergeChanges);

    // The object of that ID in this context: the registered one, else a fault (null for an unknown
    // temporary ID). existingObjectWithID loads it and fails when the store has no such object.
    ManagedObjectPtr objectWithID(const ObjectID&);
    ns::ErrorOr<ManagedObjectPtr> existingObjectWithID(const ObjectID&);
    ManagedObjectPtr objectRegisteredForID(const ObjectID&) const;

    // Objects of an entity matching the request, the context's unsaved changes included and its
    // deleted objects left out. Rows the store cannot read are left out too (see FetchReport): only
    // a store of which not even the table's keys can be read fails the fetch.
    ns::ErrorOr<std::vector<ManagedObjectPtr>> executeFetchRequest(const FetchRequest&, FetchReport* = nullptr);
    ns::ErrorOr<size_t> countForFetchRequest(const FetchRequest&, FetchReport* = nullptr);

    // Brings another context's save into this one: deleted objects leave, updated ones are reloaded
    // (keeping this context's own changes), inserted ones become known. Only saves of contexts on the
    // same coordinator can be merged; others are ignored.
    void mergeChangesFromContextDidSave(const ns::Dictionary& userInfo);
    void mergeChanges(const SaveChanges&);
    // Brings in what an import of other devices' changes did to this context's store (the user
    // info of the coordinator's did-import notification): as a merge of a save, so this context's
    // unsaved changes stay.
    void mergeChangesFromUbiquitousImport(const ns::Dictionary& userInfo);

    // Faults, relationships and merged objects are loaded inside calls that cannot fail. When the
    // store fails there, the object stays a fault (its values read as defaults until a later load
    // works), a to-many relationship stays unloaded, and the first such error since the last call
    // is kept here; an object whose row is gone reads as empty and is reported here as well.
    std::optional<ns::Error> takeStoreError();

    // Reports the changes made since the last report to objects-did-change observers.
    void processPendingChanges();
    // Observers of this context's object changes (fetched-results controllers). The token removes it.
    using ChangeObserver = std::function<void(const SaveChanges&)>;
    size_t addChangeObserver(ChangeObserver);
    void removeChangeObserver(size_t token);

    // How many fetch requests (and counts) this context has run against its stores.
    size_t fetchCountForTesting() const { return m_fetchCount; }

    // Debug builds check that every call comes from the context's own thread or queue; tests turn the
    // check on in any build.
    static void setConfinementChecksEnabled(bool);
    static bool confinementChecksEnabled();
    bool isOnOwnQueue() const;

private:
    friend class ManagedObject;
    friend class FetchedResultsController;
    explicit Context(ConcurrencyType);

    void checkThread() const;
    void registerObject(const ManagedObjectPtr&);
    void unregisterObject(ManagedObject*);
    void noteDirty(ManagedObject*);
    ManagedObjectPtr objectForKey(const EntityDescription&, uint64_t storeToken, int64_t key);
    void fireFault(ManagedObject&);
    void loadToMany(ManagedObject&, const RelationshipDescription&);
    ns::ErrorOr<void> prefetch(
        const EntityDescription&, const std::vector<ManagedObjectPtr>&, const std::vector<std::string>& keyPaths);
    ns::ErrorOr<std::vector<ManagedObject*>> prefetchToOne(
        const std::vector<ManagedObject*>& sources, const RelationshipDescription&);
    // Loads the objects of those keys of one store: objects not registered yet are made from their
    // rows, registered faults are filled; loaded objects are left alone, and keys without a row load nothing.
    ns::ErrorOr<void> loadKeys(const EntityDescription&, uint64_t storeToken, const std::vector<int64_t>& keys);
    void fillFromRow(ManagedObject&, const struct StoreRow&, bool keepChanged);
    void turnIntoFault(ManagedObject&);
    void deleteRecursively(const ManagedObjectPtr&, std::vector<ManagedObject*>& visiting);
    void rekey(ManagedObject&, const ObjectID&);
    std::shared_ptr<SQLiteStore> storeFor(const ManagedObject&) const;
    ns::ErrorOr<void> validateForSave(const std::vector<ManagedObjectPtr>&) const;
    // One attempt of save(), into the stores' files as they are.
    ns::ErrorOr<void> writeChanges();
    ns::ErrorOr<std::vector<ManagedObjectPtr>> fetch(const FetchRequest&, bool countOnly, size_t* count, FetchReport*);
    ns::ErrorOr<std::vector<ManagedObjectPtr>> fetchFromStores(const FetchRequest&, bool countOnly, size_t* count);
    ns::ErrorOr<std::vector<ManagedObjectPtr>> fetchReadableRows(
        const EntityDescription&, const FetchRequest&, FetchReport&);
    void notifyChangeObservers(const SaveChanges&, const ns::Dictionary* userInfo = nullptr);
    void noteStoreError(ns::Error);

    ConcurrencyType m_concurrencyType;
    std::thread::id m_ownerThread;
    std::shared_ptr<ns::DispatchQueue> m_queue;
    std::shared_ptr<Coordinator> m_coordinator;
    MergePolicy m_mergePolicy { MergePolicy::Error };
    ObjectRegistry m_registered;
    std::vector<ManagedObjectPtr> m_dirty;
    bool m_pendingChanges { false };
    std::vector<std::pair<size_t, ChangeObserver>> m_changeObservers;
    size_t m_nextObserverToken { 1 };
    std::optional<ns::Error> m_storeError;
    size_t m_fetchCount { 0 };
};

} // namespace cd
