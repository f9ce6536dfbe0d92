/*
 * Keeps one in-memory object per stored row for a single thread or queue, tracks unsaved changes,
 * and reads values from the stores when they are first needed. Objects enter m_registered by
 * insertion or by ID; those made from an ID start as faults, which fireFault fills through
 * fillFromRow, while loadToMany fills to-many lists. Edits pass through noteDirty into m_dirty,
 * the source of the change lists and of rollback. Saves made elsewhere come in through
 * mergeChanges. Store reads hold the coordinator's lock, and failures that cannot be returned wait
 * in m_storeError for takeStoreError.
 */
#include "cd/Context.h"

#include "cd/Coordinator.h"
#include "cd/DamagedFile.h"
#include "cd/Errors.h"
#include "cd/Model.h"
#include "cd/SQLiteStore.h"
#include "ns/DispatchQueue.h"
#include "ns/Log.h"
#include "ns/NotificationCenter.h"
#include "ns/Thread.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <unordered_set>

namespace cd {

namespace {
#ifdef NDEBUG
    // One switch for the contexts of the whole process, atomic because they read it from their
    // different threads.
    std::atomic<bool> s_confinementChecks { false };
#else
    std::atomic<bool> s_confinementChecks { true };
#endif

    ns::Array objectArray(const std::vector<ManagedObjectPtr>& objects)
    {
        ns::Array array;
        array.reserve(objects.size());
        for (auto& object : objects)
            array.push_back(ns::Value(object));
        return array;
    }

    // The managed objects of a list; `unknown` is set when it holds anything else.
    std::vector<ManagedObjectPtr> objectsOf(const ns::Value& value, bool& unknown)
    {
        std::vector<ManagedObjectPtr> objects;
        if (!value.isArray()) {
            // Null, as for an absent key, counts as an empty list; another value that is not an
            // array marks the list as unknown.
            unknown |= !value.isNull();
            return objects;
        }
        for (auto& element : value.array()) {
            if (auto object = element.objectAs<ManagedObject>())
                objects.push_back(std::move(object));
            else
                unknown = true;
        }
        return objects;
    }
} // namespace

ns::Dictionary SaveChanges::userInfo() const
{
    ns::Dictionary info;
    info.set(InsertedObjectsKey, ns::Value(objectArray(inserted)));
    info.set(UpdatedObjectsKey, ns::Value(objectArray(updated)));
    info.set(DeletedObjectsKey, ns::Value(objectArray(deleted)));
    // The key lists are matched to the updated objects by position. With A, B and C updated and
    // names known for A and C, the array is [names, null, names]; the null holds B's place,
    // without which C's names would fall to B.
    if (!changedKeys.empty()) {
        ns::Array keys;
        keys.reserve(updated.size());
        for (auto& object : updated) {
            auto* names = changedKeysOf(*object);
            if (!names) {
                keys.emplace_back();
                continue;
            }
            ns::Array list;
            list.reserve(names->size());
            for (auto& name : *names)
                list.push_back(ns::Value(name));
            keys.push_back(ns::Value(std::move(list)));
        }
        info.set(UpdatedKeysKey, ns::Value(std::move(keys)));
    }
    return info;
}

SaveChanges SaveChanges::fromUserInfo(const ns::Dictionary& info)
{
    SaveChanges changes;
    bool& unknown = changes.hasUnknownObjects;
    changes.inserted = objectsOf(info.get(InsertedObjectsKey), unknown);
    changes.updated = objectsOf(info.get(UpdatedObjectsKey), unknown);
    changes.deleted = objectsOf(info.get(DeletedObjectsKey), unknown);
    // The names stand beside the updated list; a list of another length says nothing about which
    // object changed what.
    auto& updated = info.get(UpdatedObjectsKey);
    auto& keys = info.get(UpdatedKeysKey);
    // An unknown object in one of the three lists is enough to drop the names; the object lists
    // themselves are still returned.
    if (unknown || !updated.isArray() || !keys.isArray() || keys.array().size() != updated.array().size())
        return changes;
    for (size_t i = 0; i < keys.array().size(); ++i) {
        auto object = updated.array()[i].objectAs<ManagedObject>();
        auto& names = keys.array()[i];
        if (!object || !names.isArray())
            continue;
        std::vector<std::string> list;
        bool complete = true;
        for (auto& name : names.array()) {
            if (!name.isString()) {
                complete = false;
                break;
            }
            list.push_back(name.string());
        }
        // A list with an entry that is not a string is left out whole, since a partial one would
        // pass for the full record of what changed.
        if (complete)
            changes.changedKeys.emplace(object.get(), std::move(list));
    }
    return changes;
}

// The constructing thread becomes the owner, which counts for confinement contexts alone. m_queue
// exists just for private-queue contexts, so the other types must not touch it.
Context::Context(ConcurrencyType type)
    : m_concurrencyType(type)
    , m_ownerThread(std::this_thread::get_id())
{
    if (type == ConcurrencyType::PrivateQueue)
        m_queue = ns::DispatchQueue::createSerial("cd.context");
}

// The context has to be owned by a shared_ptr from the start, because notifyChangeObservers calls
// shared_from_this.
std::shared_ptr<Context> Context::create(ConcurrencyType type) { return std::shared_ptr<Context>(new Context(type)); }

Context::~Context()
{
    // The objects outlive their context only as empty shells; letting go of their values here
    // also breaks the reference cycles between related objects.
    auto registered = std::move(m_registered);
    for (auto& [id, object] : registered) {
        // Cleared ahead of the hooks, so code in willTurnIntoFault finds the object already
        // detached. Objects that are still faults hold no values and get no hooks.
        object->m_context = nullptr;
        if (!object->m_fault) {
            object->willTurnIntoFault();
            object->clearValues();
            object->didTurnIntoFault();
        }
    }
}

void Context::setConfinementChecksEnabled(bool enabled) { s_confinementChecks = enabled; }

bool Context::confinementChecksEnabled() { return s_confinementChecks; }

bool Context::isOnOwnQueue() const
{
    switch (m_concurrencyType) {
    case ConcurrencyType::Confinement:
        return std::this_thread::get_id() == m_ownerThread;
    case ConcurrencyType::MainQueue:
        return ns::Thread::isMainThread();
    case ConcurrencyType::PrivateQueue:
        return m_queue->isCurrent();
    }
    return false;
}

// Stops the process at the first use off the context's own thread or queue, as the object graph
// has no lock of its own. With the checks switched off nothing is tested, and staying on the queue
// is up to the caller.
void Context::checkThread() const
{
    if (!s_confinementChecks.load(std::memory_order_relaxed) || isOnOwnQueue())
        return;
    // Indexed by the enum's value, so the order must stay confinement, main queue, private queue.
    static const char* const kinds[] = { "confined", "main-queue", "private-queue" };
    std::fprintf(stderr, "cd: a %s context %p was used off its own %s\n", kinds[int(m_concurrencyType)],
        static_cast<const void*>(this), m_concurrencyType == ConcurrencyType::Confinement ? "thread" : "queue");
    std::abort();
}

// A confinement context runs the block at once on the calling thread, before this returns; the
// other two hand it to their queue. Callers must not count on the block running later, nor on its
// being finished.
void Context::perform(std::function<void()> block)
{
    switch (m_concurrencyType) {
    case ConcurrencyType::Confinement:
        block();
        return;
    case ConcurrencyType::MainQueue:
        ns::DispatchQueue::main()->async(std::move(block));
        return;
    case ConcurrencyType::PrivateQueue:
        m_queue->async(std::move(block));
        return;
    }
}

void Context::performAndWait(const std::function<void()>& block)
{
    switch (m_concurrencyType) {
    case ConcurrencyType::Confinement:
        block();
        return;
    case ConcurrencyType::MainQueue:
        ns::DispatchQueue::main()->sync(block);
        return;
    case ConcurrencyType::PrivateQueue:
        m_queue->sync(block);
        return;
    }
}

void Context::setPersistentStoreCoordinator(std::shared_ptr<Coordinator> coordinator)
{
    // Configuration, done by whoever makes the context before it is used on its queue.
    m_coordinator = std::move(coordinator);
}

// Null without a coordinator or a model, in which case insertNewObject creates nothing and returns
// null as well.
const EntityDescription* Context::entity(std::string_view name) const
{
    if (!m_coordinator || !m_coordinator->model())
        return nullptr;
    return m_coordinator->model()->entity(name);
}

ManagedObjectPtr Context::insertNewObject(std::string_view entityName)
{
    checkThread();
    auto* description = entity(entityName);
    if (!description)
        return nullptr;
    auto object = description->instantiate();
    insertObject(object);
    return object;
}

// The ID is the registry's key, so it must be set before this call and may change afterwards only
// through rekey.
void Context::registerObject(const ManagedObjectPtr& object)
{
    object->m_context = this;
    m_registered[object->m_objectID] = object;
}

void Context::unregisterObject(ManagedObject* object)
{
    m_registered.erase(object->m_objectID);
    object->m_context = nullptr;
}

void Context::noteDirty(ManagedObject* object)
{
    // Set even for an object that is already listed: a further edit after processPendingChanges
    // has to be announced again.
    m_pendingChanges = true;
    if (object->m_dirtyListed)
        return;
    // Callers hold a raw pointer, and the registry supplies the owning one for m_dirty. An object
    // that is not the one registered under its ID is not listed.
    auto it = m_registered.find(object->m_objectID);
    if (it == m_registered.end() || it->second.get() != object)
        return;
    // The flag mirrors membership in m_dirty and saves a search; whoever changes one must change
    // the other.
    object->m_dirtyListed = true;
    m_dirty.push_back(it->second);
}

void Context::insertObject(const ManagedObjectPtr& object)
{
    checkThread();
    if (!object || !object->m_entity)
        return;
    if (object->m_context == this) {
        if (object->m_deleted) {
            // Inserting an object deleted in this context takes the deletion back.
            object->m_deleted = false;
            noteDirty(object.get());
        }
        return;
    }
    if (object->m_context) {
        std::fprintf(
            stderr, "cd: %s is already in another context and was not inserted\n", object->description().c_str());
        return;
    }
    // The object gets its temporary ID, its flags and its place in the registry before the hook
    // runs, so values set in awakeFromInsert are tracked like other edits. m_awokeFromInsert stays
    // set, so an object that leaves and is inserted again is not initialised a second time.
    object->m_objectID = ObjectID::makeTemporary(*object->m_entity);
    object->m_fault = false;
    object->m_inserted = true;
    object->m_deleted = false;
    registerObject(object);
    noteDirty(object.get());
    if (!object->m_awokeFromInsert) {
        object->m_awokeFromInsert = true;
        object->awakeFromInsert();
    }
}

void Context::deleteObject(const ManagedObjectPtr& object)
{
    checkThread();
    if (!object || object->m_context != this || object->m_deleted)
        return;
    std::vector<ManagedObject*> visiting;
    deleteRecursively(object, visiting);
}

void Context::deleteRecursively(const ManagedObjectPtr& object, std::vector<ManagedObject*>& visiting)
{
    if (object->m_context != this || object->m_deleted)
        return;
    // The values are loaded first because the relationships below and prepareForDeletion read
    // them. m_deleted is set before the walk so that a cycle ends: a cascade leading back to this
    // object meets the flag and returns.
    object->fireFault();
    object->m_deleted = true;
    noteDirty(object.get());
    object->prepareForDeletion();

    auto& entity = *object->m_entity;
    for (auto& relationship : entity.relationships()) {
        // A list of its own, holding references, since cascades and inverse updates may alter the
        // relationship while it is being walked.
        std::vector<ManagedObjectPtr> destinations;
        if (relationship.isToMany())
            destinations = object->objects(relationship.name());
        else if (auto destination = object->oneValue(relationship))
            destinations.push_back(std::move(destination));
        if (relationship.deleteRule() == DeleteRule::Cascade) {
            for (auto& destination : destinations)
                deleteRecursively(destination, visiting);
        }
        if (relationship.deleteRule() == DeleteRule::Deny || relationship.deleteRule() == DeleteRule::NoAction)
            continue;
        // The other ends forget the deleted object; its own values stay readable until the save.
        if (auto* inverse = relationship.inverse()) {
            // A to-one inverse is cleared only when it still names this object; the destination
            // may since have been linked to another.
            for (auto& destination : destinations) {
                if (inverse->isToMany())
                    destination->primitiveRemoveMany(*inverse, object.get());
                else if (destination->oneValue(*inverse).get() == object.get())
                    destination->primitiveSetOne(*inverse, nullptr);
            }
        }
    }

    // With the flags reset and the context gone, the object may be inserted again later and then
    // gets a new temporary ID.
    if (object->m_inserted) {
        // Never saved: it simply leaves the context.
        object->m_inserted = false;
        object->m_deleted = false;
        object->m_dirtyListed = false;
        auto it = std::find(m_dirty.begin(), m_dirty.end(), object);
        if (it != m_dirty.end())
            m_dirty.erase(it);
        unregisterObject(object.get());
        object->clearChanges();
    }
}

// Picks the store a new object is meant for; storeFor prefers it over the first writable one. A
// saved object is left alone, as its ID already names its store.
void Context::assignObject(const ManagedObjectPtr& object, const std::shared_ptr<SQLiteStore>& store)
{
    checkThread();
    if (!object || object->m_context != this || !object->m_objectID.isTemporaryID() || !store)
        return;
    object->m_assignedStore = store->token();
}

// Looks at m_dirty rather than m_pendingChanges: that flag tells whether observers are still to be
// told, and is cleared while changes remain unsaved.
bool Context::hasChanges() const
{
    checkThread();
    return !m_dirty.empty();
}

std::vector<ManagedObjectPtr> Context::insertedObjects() const
{
    checkThread();
    std::vector<ManagedObjectPtr> result;
    for (auto& object : m_dirty) {
        // An object that is both inserted and deleted is left out here and listed by
        // deletedObjects.
        if (object->m_inserted && !object->m_deleted)
            result.push_back(object);
    }
    return result;
}

std::vector<ManagedObjectPtr> Context::updatedObjects() const
{
    checkThread();
    std::vector<ManagedObjectPtr> result;
    for (auto& object : m_dirty) {
        if (object->isUpdated())
            result.push_back(object);
    }
    return result;
}

std::vector<ManagedObjectPtr> Context::deletedObjects() const
{
    checkThread();
    std::vector<ManagedObjectPtr> result;
    for (auto& object : m_dirty) {
        if (object->m_deleted)
            result.push_back(object);
    }
    return result;
}

std::vector<ManagedObjectPtr> Context::registeredObjects() const
{
    checkThread();
    std::vector<ManagedObjectPtr> result;
    result.reserve(m_registered.size());
    for (auto& [id, object] : m_registered)
        result.push_back(object);
    return result;
}

// Drops the values together with unsaved changes; the object stays registered, and its next use
// reads the row again. m_dirty is not touched, so refreshObject and rollback take the object off
// that list themselves.
void Context::turnIntoFault(ManagedObject& object)
{
    if (object.m_fault)
        return;
    object.willTurnIntoFault();
    object.clearValues();
    object.clearChanges();
    object.m_fault = true;
    object.didTurnIntoFault();
}

void Context::reset()
{
    checkThread();
    // The registry is emptied before the hooks run, so a lookup from one of them does not find
    // objects that are on their way out. Change observers are not told of a reset.
    auto registered = m_registered.takeAll();
    // The dirty list holds references too. It must be cleared before the use_count test below, or
    // a changed object that nobody else holds would look as if it were in use.
    m_dirty.clear();
    m_pendingChanges = false;
    for (auto& [id, object] : registered) {
        object->m_context = nullptr;
        // Nobody else holds it: it goes with the registry below, so turning it into a fault
        // first would only be work (its references are released when it goes).
        if (object.use_count() == 1)
            continue;
        object->m_dirtyListed = false;
        bool wasFault = object->m_fault;
        // The object ends as an empty non-fault: without a context there is nothing it could be
        // loaded from.
        object->m_fault = false;
        if (!wasFault)
            object->willTurnIntoFault();
        object->clearValues();
        object->clearChanges();
        if (!wasFault)
            object->didTurnIntoFault();
    }
}

// Undoes unsaved work and returns what that did to the objects: those without a stored row leave
// the context and are reported as deleted, while changed ones become faults and are reported as
// updated.
SaveChanges Context::rollback()
{
    checkThread();
    SaveChanges changes;
    // Taken over whole, so that a hook which marks an object as changed does not alter the list
    // being walked.
    auto dirty = std::exchange(m_dirty, {});
    for (auto& object : dirty) {
        object->m_dirtyListed = false;
        if (object->m_inserted || object->m_objectID.isTemporaryID()) {
            object->clearChanges();
            unregisterObject(object.get());
            changes.deleted.push_back(object);
            continue;
        }
        if (!object->hasChanges())
            continue;
        turnIntoFault(*object);
        changes.updated.push_back(object);
    }
    if (!changes.updated.empty() || !changes.deleted.empty())
        notifyChangeObservers(changes);
    m_pendingChanges = false;
    return changes;
}

ns::ErrorOr<void> Context::refreshObject(const ManagedObjectPtr& object, bool mergeChanges)
{
    checkThread();
    // Null, objects of another context and unsaved objects have no row to read here; that counts
    // as success with nothing done.
    if (!object || object->m_context != this || object->m_objectID.isTemporaryID())
        return {};
    // Without changes to keep, turning the object into a fault is enough: the row is read when it
    // is next used. Only a merge into changed values has to read it now.
    if (!mergeChanges || !object->hasChanges()) {
        // The flag guarantees that find succeeds; erasing the end iterator would be undefined
        // behaviour.
        if (object->m_dirtyListed) {
            object->m_dirtyListed = false;
            m_dirty.erase(std::find(m_dirty.begin(), m_dirty.end(), object));
        }
        turnIntoFault(*object);
        return {};
    }
    // A fault has no old values to replace; its first use reads the current row.
    if (object->m_fault)
        return {};
    auto store = storeFor(*object);
    if (!store)
        return makeError(kPersistentStoreOperationError,
            "The store of " + object->description() + " is no longer on the coordinator.");
    StoreRow row;
    std::lock_guard guard(m_coordinator->lock());
    auto found = NS_TRY(store->loadRow(*object->m_entity, object->m_objectID.primaryKey(), row));
    if (!found)
        return makeError(kManagedObjectReferentialIntegrityError,
            "The object " + object->description() + " is gone from its store.");
    fillFromRow(*object, row, true);
    return {};
}

std::optional<ns::Error> Context::takeStoreError()
{
    checkThread();
    // Hands the error over and clears it, so each failure is reported once.
    return std::exchange(m_storeError, std::nullopt);
}

void Context::noteStoreError(ns::Error error)
{
    // The first failure since the last takeStoreError is kept and later ones are dropped.
    if (!m_storeError)
        m_storeError = std::move(error);
}

std::shared_ptr<SQLiteStore> Context::storeFor(const ManagedObject& object) const
{
    if (!m_coordinator)
        return nullptr;
    // A permanent ID decides by itself, and the answer is null when its store has left the
    // coordinator. For a new object an assigned store comes next, then the first writable one in
    // the coordinator's order.
    if (!object.m_objectID.isTemporaryID())
        return m_coordinator->storeForToken(object.m_objectID.storeToken());
    if (object.m_assignedStore)
        return m_coordinator->storeForToken(object.m_assignedStore);
    for (auto& store : m_coordinator->stores()) {
        if (!store->isReadOnly())
            return store;
    }
    return nullptr;
}

ManagedObjectPtr Context::objectRegisteredForID(const ObjectID& id) const
{
    checkThread();
    auto it = m_registered.find(id);
    return it == m_registered.end() ? nullptr : it->second;
}

ManagedObjectPtr Context::objectForKey(const EntityDescription& entity, uint64_t storeToken, int64_t key)
{
    // Finds or reserves the place in one step, which keeps a row to one object per context. A new
    // object is a fault and the store is not asked, so getting one does not prove that the row
    // exists.
    auto [it, inserted] = m_registered.try_emplace(ObjectID::permanent(entity, storeToken, key));
    if (!inserted)
        return it->second;
    auto object = entity.instantiate();
    object->m_objectID = it->first;
    object->m_fault = true;
    object->m_context = this;
    // An unloaded mark makes the first use of a to-many list go through loadToMany instead of
    // showing an empty list.
    for (auto& relation : object->m_relations)
        relation.manyLoaded = false;
    // Until this line the registry holds null under the ID, so nothing between try_emplace and
    // here may look it up.
    it->second = object;
    return object;
}

// Does not read the store: a permanent ID of this model gives a fault even if its row is gone,
// which shows when the object is used. existingObjectWithID is the one that checks.
ManagedObjectPtr Context::objectWithID(const ObjectID& id)
{
    checkThread();
    if (!id)
        return nullptr;
    if (auto it = m_registered.find(id); it != m_registered.end())
        return it->second;
    if (id.isTemporaryID() || !m_coordinator || &id.entity()->model() != m_coordinator->model().get())
        return nullptr;
    return objectForKey(*id.entity(), id.storeToken(), id.primaryKey());
}

ns::ErrorOr<ManagedObjectPtr> Context::existingObjectWithID(const ObjectID& id)
{
    checkThread();
    auto notFound = [&] {
        auto error = makeError(
            kManagedObjectReferentialIntegrityError, "The object " + id.uriRepresentation() + " does not exist.");
        return error;
    };
    if (!id)
        return notFound();
    if (auto it = m_registered.find(id); it != m_registered.end()) {
        auto object = it->second;
        if (object->m_fault) {
            // An earlier error nobody has taken yet is set aside, so that a failure of this read
            // can be told apart and returned. The earlier one is then put back for takeStoreError.
            auto previous = std::exchange(m_storeError, std::nullopt);
            fireFault(*object);
            auto failed = std::exchange(m_storeError, std::move(previous));
            if (object->m_fault && failed)
                return *failed;
        }
        // fireFault keeps an object a fault only when the read failed. A row that is gone clears
        // the fault and sets this mark instead, so the two outcomes give different errors.
        if (object->m_unreachable)
            return notFound();
        return object;
    }
    if (id.isTemporaryID() || !m_coordinator || &id.entity()->model() != m_coordinator->model().get())
        return notFound();
    auto store = m_coordinator->storeForToken(id.storeToken());
    if (!store)
        return notFound();
    StoreRow row;
    {
        // The lock covers the read alone and is released before awakeFromFetch, which may run code
        // of the object's class.
        std::lock_guard guard(m_coordinator->lock());
        auto found = store->loadRow(*id.entity(), id.primaryKey(), row);
        if (found.isError())
            return found.error();
        if (!found.value())
            return notFound();
    }
    auto object = objectForKey(*id.entity(), id.storeToken(), id.primaryKey());
    // Filled from the row just read, which spares the second read that firing the fault would
    // cost.
    if (object->m_fault) {
        fillFromRow(*object, row, false);
        object->m_fault = false;
        object->awakeFromFetch();
    }
    return object;
}

// Fills a fault in two stages: first together with the objects of its batch in one query, then
// alone if that did not bring its row. Afterwards it is loaded, marked unreachable because no row
// was found, or, after a read error, still a fault that its next use tries again.
void Context::fireFault(ManagedObject& object)
{
    checkThread();
    if (!object.m_fault)
        return;
    auto store = storeFor(object);
    bool found = false;
    // Moved out of the object, so a batch is tried once and not repeated on a later attempt.
    if (auto batch = std::move(object.m_batch); batch && store) {
        std::vector<ManagedObjectPtr> members;
        std::vector<int64_t> keys;
        for (auto& weak : *batch) {
            auto member = weak.lock();
            // Members that have died, left this context or been loaded meanwhile are passed over;
            // overwriting a loaded one could lose its changes.
            if (!member || member->m_context != this || (!member->m_fault && member.get() != &object))
                continue;
            // Members forget the batch as well, so one that gets no row now is later read on its
            // own. This comes before the store test because the query goes to a single store.
            member->m_batch.reset();
            if (member->m_objectID.storeToken() != store->token())
                continue;
            keys.push_back(member->m_objectID.primaryKey());
            members.push_back(std::move(member));
        }
        ns::ErrorOr<std::vector<StoreRow>> rows = std::vector<StoreRow>();
        {
            std::lock_guard guard(m_coordinator->lock());
            rows = store->loadRows(*object.m_entity, keys);
        }
        // On a failure every member stays a fault, and each one touched is read on its own: one row
        // that cannot be read costs the others nothing.
        std::unordered_map<int64_t, const StoreRow*> byKey;
        if (!rows.isError()) {
            for (auto& row : rows.value())
                byKey[row.key] = &row;
        }
        for (auto& member : members) {
            auto row = byKey.find(member->m_objectID.primaryKey());
            // For keys 4, 7 and 9 with rows for 4 and 9, member 7 stays a fault. If 7 is the
            // object being used, found stays false and the single read below decides.
            if (row == byKey.end())
                continue;
            fillFromRow(*member, *row->second, false);
            member->m_fault = false;
            if (member.get() == &object) {
                found = true;
                continue;
            }
            member->awakeFromFetch();
        }
        // The object that was asked for wakes last, after the batch's rows have been filled in, so
        // its hook can use the other members without further queries.
        if (found) {
            object.awakeFromFetch();
            return;
        }
    }
    if (store) {
        StoreRow row;
        ns::ErrorOr<bool> loaded = false;
        {
            std::lock_guard guard(m_coordinator->lock());
            loaded = store->loadRow(*object.m_entity, object.m_objectID.primaryKey(), row);
        }
        if (loaded.isError()) {
            auto error = loaded.error();
            // The error carries the object's URI, since whoever takes it later no longer knows
            // which read failed.
            error.userInfo().set(UnreadableObjectKey, ns::Value(object.m_objectID.uriRepresentation()));
            noteStoreError(std::move(error));
            return;
        }
        if (loaded.value()) {
            fillFromRow(object, row, false);
            found = true;
        }
    }
    object.m_fault = false;
    if (!found) {
        // The object is gone from its store (or the store from the coordinator): it reads as empty.
        object.m_unreachable = true;
        object.clearValues();
        // Marks the lists as loaded so that reading them gives empty ones instead of asking a
        // store that has no such row.
        for (auto& relation : object.m_relations)
            relation.manyLoaded = true;
        noteStoreError(makeError(kManagedObjectReferentialIntegrityError,
            "The object " + object.description() + " could not be loaded from its store."));
        return;
    }
    object.awakeFromFetch();
}

// Copies a row into the object; with keepChanged, properties edited here keep their value. m_fault
// is left alone, so callers filling a fault clear it themselves.
void Context::fillFromRow(ManagedObject& object, const StoreRow& row, bool keepChanged)
{
    ++object.m_valuesGeneration;
    auto& entity = *object.m_entity;
    size_t attributeCount = entity.attributes().size();
    for (auto& attribute : entity.attributes()) {
        if (attribute.isTransient() || (keepChanged && object.m_changed[attribute.index()]))
            continue;
        object.m_attributes[attribute.index()] = row.attributes[attribute.index()];
    }
    for (auto& relationship : entity.relationships()) {
        // m_changed holds the attributes first and the relationships after them: with five
        // attributes, the relationship of index 1 has slot 6.
        if (keepChanged && object.m_changed[attributeCount + relationship.index()])
            continue;
        auto& relation = object.m_relations[relationship.index()];
        if (relationship.isToMany()) {
            relation.many.clear();
            relation.manyLoaded = false;
        } else {
            relation.one.clear();
            // Just the key is kept, so filling an object creates no destination. To-many lists are
            // likewise marked unloaded and read when needed.
            relation.pendingKey = row.toOneKeys[relationship.index()];
        }
    }
    object.m_version = row.version;
    object.m_unreachable = false;
}

// Takes the stored members and lays unsaved changes over them. If the store names 3 and 5, 5 has
// been moved to another owner here and a new object was linked to this one, the list becomes 3 and
// the new object. The overlay works through a to-one inverse; other relationships take the stored
// members, less those deleted here.
void Context::loadToMany(ManagedObject& object, const RelationshipDescription& relationship)
{
    auto& relation = object.m_relations[relationship.index()];
    ++object.m_valuesGeneration;
    // Set before the work, so that code reached from here does not start the same load again; a
    // failed query sets it back.
    relation.manyLoaded = true;
    relation.many.clear();
    // An unsaved object has no stored links, so its list starts out empty.
    if (object.m_objectID.isTemporaryID())
        return;
    auto store = storeFor(object);
    if (!store)
        return;
    ns::ErrorOr<std::vector<int64_t>> keys = std::vector<int64_t>();
    std::vector<std::pair<int64_t, ns::Error>> unreadable;
    {
        std::lock_guard guard(m_coordinator->lock());
        keys = store->relatedKeys(relationship, object.m_objectID.primaryKey());
        // A destination row that cannot be read (a damaged page of the table) fails the query over
        // all of them: the others are found one row at a time.
        if (keys.isError())
            keys = store->readableRelatedKeys(relationship, object.m_objectID.primaryKey(), unreadable);
    }
    if (keys.isError()) {
        // Leaves the list unloaded, so the next use tries again instead of taking the failure for
        // an empty relationship.
        relation.manyLoaded = false;
        noteStoreError(keys.error());
        return;
    }
    for (auto& [key, error] : unreadable) {
        auto uri = ObjectID::permanent(relationship.destination(), store->token(), key).uriRepresentation();
        // The log line appears once per pair of objects, while the error is noted at each load so
        // that callers can learn the list may be incomplete.
        if (m_coordinator->noteUnreadableFirstTime(uri + " of " + object.m_objectID.uriRepresentation()))
            ns::log("%@ of %@ may lack %@, which the store cannot read: %@", relationship.name(),
                object.m_objectID.uriRepresentation(), uri, error.localizedDescription());
        error.userInfo().set(UnreadableObjectKey, ns::Value(uri));
        noteStoreError(std::move(error));
    }
    auto* inverse = relationship.inverse();
    size_t inverseSlot = inverse ? relationship.destination().attributes().size() + inverse->index() : 0;
    for (int64_t key : keys.value()) {
        // Members are registered as faults; their rows are not read until they are used.
        auto destination = objectForKey(relationship.destination(), store->token(), key);
        if (destination->m_deleted)
            continue;
        // A destination whose link was changed here (and not saved) no longer belongs.
        if (inverse && !inverse->isToMany() && destination->m_changed[inverseSlot]
            && destination->oneValue(*inverse).get() != &object)
            continue;
        if (!relation.many.contains(destination.get()))
            relation.many.add(destination, relationship.retainsDestination());
    }
    // And objects linked here that the store does not know of yet.
    if (inverse && !inverse->isToMany()) {
        for (auto& candidate : m_dirty) {
            if (&candidate->entity() != &relationship.destination() || candidate->m_deleted
                || !candidate->m_changed[inverseSlot])
                continue;
            auto& candidateRelation = candidate->m_relations[inverse->index()];
            // Compares the bare pointer, which neither loads the candidate nor looks up its
            // destination in the store.
            if (candidateRelation.one.raw() != &object)
                continue;
            if (!relation.many.contains(candidate.get()))
                relation.many.add(candidate, relationship.retainsDestination());
        }
    }
}

void Context::rekey(ManagedObject& object, const ObjectID& id)
{
    // The registry moves first because it needs the old ID, and the object follows. Both must
    // agree again on return, since noteDirty and unregisterObject look the object up by its ID.
    m_registered.rekey(object.m_objectID, id);
    object.m_objectID = id;
    ++object.m_valuesGeneration;
}

void Context::mergeChangesFromContextDidSave(const ns::Dictionary& userInfo)
{
    mergeChanges(SaveChanges::fromUserInfo(userInfo));
}

// Here the dictionary names objects by URI string instead of holding them. Entries that are not
// strings or give no ID are skipped, and the rest goes through the same merge as a save by another
// context.
void Context::mergeChangesFromUbiquitousImport(const ns::Dictionary& userInfo)
{
    checkThread();
    if (!m_coordinator)
        return;
    auto objectsFor = [&](const char* key) {
        std::vector<ManagedObjectPtr> objects;
        auto& uris = userInfo.get(key);
        if (!uris.isArray())
            return objects;
        for (auto& uri : uris.array()) {
            if (!uri.isString())
                continue;
            auto id = m_coordinator->objectIDForURIRepresentation(uri.string());
            if (!id)
                continue;
            // Only the identity of a saved object is read by the merge.
            auto standIn = std::make_shared<ManagedObject>();
            standIn->m_objectID = id;
            objects.push_back(std::move(standIn));
        }
        return objects;
    };
    SaveChanges imported;
    imported.inserted = objectsFor(InsertedObjectsKey);
    imported.updated = objectsFor(UpdatedObjectsKey);
    imported.deleted = objectsFor(DeletedObjectsKey);
    mergeChanges(imported);
}

// Takes over what another context saved. A deletion wins even over changes made here, while an
// update leaves properties edited here alone. Deleted and updated objects matter only if
// registered here; inserted ones are registered as faults, so that observers hear of rows this
// context has not yet fetched.
void Context::mergeChanges(const SaveChanges& changes)
{
    checkThread();
    if (!m_coordinator)
        return;
    // Only objects of this coordinator's stores are merged; IDs of other coordinators' stores
    // mean nothing here.
    auto known = [&](const ManagedObjectPtr& object) {
        auto& id = object->m_objectID;
        return id && !id.isTemporaryID() && &id.entity()->model() == m_coordinator->model().get()
            && m_coordinator->storeForToken(id.storeToken());
    };
    SaveChanges merged;
    std::unordered_set<const ManagedObject*> gone;
    for (auto& saved : changes.deleted) {
        if (!known(saved))
            continue;
        auto it = m_registered.find(saved->m_objectID);
        if (it == m_registered.end())
            continue;
        auto object = it->second;
        if (object->m_dirtyListed) {
            object->m_dirtyListed = false;
            m_dirty.erase(std::find(m_dirty.begin(), m_dirty.end(), object));
        }
        m_registered.erase(it);
        // The set holds bare pointers; merged.deleted owns the objects and keeps those pointers
        // valid until the links have been removed.
        gone.insert(object.get());
        merged.deleted.push_back(object);
    }
    if (!gone.empty()) {
        // Nothing here may point at the deleted objects any more.
        for (auto& [id, object] : m_registered) {
            ++object->m_valuesGeneration;
            for (auto& relation : object->m_relations) {
                if (relation.one.raw() && gone.contains(relation.one.raw()))
                    relation.one.clear();
                relation.many.removeIf([&](const ManagedObject* object) { return gone.contains(object); });
            }
        }
        for (auto& object : merged.deleted) {
            object->m_context = nullptr;
            bool wasFault = object->m_fault;
            // As after a reset, the object ends as an empty non-fault without a context, for those
            // who still hold it.
            object->m_fault = false;
            if (!wasFault)
                object->willTurnIntoFault();
            object->clearValues();
            object->clearChanges();
            if (!wasFault)
                object->didTurnIntoFault();
        }
    }
    for (auto& saved : changes.updated) {
        if (!known(saved))
            continue;
        auto object = objectRegisteredForID(saved->m_objectID);
        if (!object)
            continue;
        merged.updated.push_back(object);
        // Nothing to reread, as its first use fetches the new row; it still counts as updated so
        // that observers can redraw it.
        if (object->m_fault)
            continue;
        auto store = storeFor(*object);
        if (!store)
            continue;
        StoreRow row;
        std::lock_guard guard(m_coordinator->lock());
        auto found = store->loadRow(*object->m_entity, object->m_objectID.primaryKey(), row);
        // The properties changed here stay as they are; the rest take the saved values.
        if (found.isError())
            noteStoreError(found.error());
        else if (found.value())
            fillFromRow(*object, row, true);
    }
    for (auto& saved : changes.inserted) {
        if (!known(saved))
            continue;
        // If the row is already registered, this gives the existing object and leaves its values
        // as they are.
        merged.inserted.push_back(
            objectForKey(*saved->m_objectID.entity(), saved->m_objectID.storeToken(), saved->m_objectID.primaryKey()));
    }
    if (!merged.inserted.empty() || !merged.updated.empty() || !merged.deleted.empty())
        notifyChangeObservers(merged);
}

// Tells observers about the unsaved objects, one group for each: deleted comes before inserted,
// and the rest are updated. It reports the whole of m_dirty, not just what was added since the
// last call, and leaves the list in place because nothing is saved here.
void Context::processPendingChanges()
{
    checkThread();
    if (!m_pendingChanges)
        return;
    m_pendingChanges = false;
    SaveChanges changes;
    for (auto& object : m_dirty) {
        if (object->m_deleted)
            changes.deleted.push_back(object);
        else if (object->m_inserted)
            changes.inserted.push_back(object);
        else
            changes.updated.push_back(object);
    }
    notifyChangeObservers(changes);
}

size_t Context::addChangeObserver(ChangeObserver observer)
{
    // Tokens count up and are not reused, so removing an old one twice cannot hit a later
    // observer.
    size_t token = m_nextObserverToken++;
    m_changeObservers.emplace_back(token, std::move(observer));
    return token;
}

void Context::removeChangeObserver(size_t token)
{
    std::erase_if(m_changeObservers, [&](auto& entry) { return entry.first == token; });
}

void Context::notifyChangeObservers(const SaveChanges& changes, const ns::Dictionary* userInfo)
{
    // Cleared before anyone is told: a change made by an observer sets it again and is announced
    // by the next processPendingChanges.
    m_pendingChanges = false;
    // Observers may remove themselves while being told.
    auto observers = m_changeObservers;
    for (auto& [token, observer] : observers) {
        size_t id = token;
        // The copy may still hold an observer that an earlier one has just removed, which must not
        // be called. One added meanwhile is not in the copy and is told from the next change on.
        bool stillThere = std::any_of(
            m_changeObservers.begin(), m_changeObservers.end(), [id](auto& entry) { return entry.first == id; });
        if (stillThere)
            observer(changes);
    }
    // The general notification follows the direct observers. A userInfo from the caller replaces
    // the generated dictionary here alone; the observers above are given the changes themselves.
    if (auto self = std::dynamic_pointer_cast<Context>(shared_from_this()); self)
        ns::NotificationCenter::defaultCenter().post(
            ContextObjectsDidChangeNotification, ns::Value(self), userInfo ? *userInfo : changes.userInfo());
}

} // namespace cd
