/*
 * Writes a context's pending changes to its SQLite stores and then brings the objects in memory in
 * line with what was stored. A save validates the dirty objects, finds each one's store, opens a
 * transaction per store, hands out keys, writes rows and join-table pairs, commits, and lastly
 * posts the change notification. The shared state of the writing half is the keys of new objects
 * and the list of stores with an open transaction. Identifiers, versions and change flags are
 * altered only after a commit, so a failure before it leaves the changes pending. One retry
 * follows when the failure was a damaged file that its store may make again.
 */
#include "cd/Context.h"

#include "cd/Coordinator.h"
#include "cd/DamagedFile.h"
#include "cd/Errors.h"
#include "cd/Model.h"
#include "cd/SQLiteStore.h"
#include "ns/Log.h"
#include "ns/NotificationCenter.h"

#include <algorithm>
#include <map>
#include <optional>
#include <sqlite3.h>
#include <unordered_map>

namespace cd {

// The writing half of a save, with access to the stores' statements.
struct SaveTransaction {
    using Storage = RelationshipDescription::Storage;

    Context& context;
    // Keys of the objects being inserted. Their object IDs may still be temporary while rows are
    // written, so references to them must be looked up here.
    std::unordered_map<const ManagedObject*, int64_t> newKeys;
    // Stores whose transaction is open and must be rolled back on failure. The pointers do not own
    // the stores; writeChanges holds them in its involved list meanwhile.
    std::vector<SQLiteStore*> begun;

    // The column order here, attributes first and foreign keys after, must match bindColumns,
    // which binds by position. With one attribute and one foreign key the values are (?, 1, ?, ?):
    // the key is parameter 1 and the columns start at 2. The literal 1 is the row's first version,
    // the same number writeChanges gives the object after the commit.
    static std::string insertSQL(const EntityDescription& entity)
    {
        std::string columns = "\"_pk\", \"_opt\"";
        std::string values = "?, 1";
        for (auto& attribute : entity.attributes()) {
            if (!attribute.isTransient()) {
                columns += ", " + quoteIdentifier(attribute.name());
                values += ", ?";
            }
        }
        for (auto& relationship : entity.relationships()) {
            if (relationship.storage() == Storage::ForeignKey) {
                columns += ", " + quoteIdentifier(relationship.name());
                values += ", ?";
            }
        }
        return "INSERT INTO " + quoteIdentifier(entity.name()) + " (" + columns + ") VALUES (" + values + ")";
    }

    // Sets every stored column, changed or not, so one statement text serves all updates of an
    // entity. When checked, a row whose version differs from the expected one is not matched, and
    // the statement then returns no row; that absence is how writeChanges notices a conflict. A
    // matched row answers its raised version.
    static std::string updateSQL(const EntityDescription& entity, bool checked)
    {
        std::string sql = "UPDATE " + quoteIdentifier(entity.name()) + " SET \"_opt\" = \"_opt\" + 1";
        for (auto& attribute : entity.attributes()) {
            if (!attribute.isTransient())
                sql += ", " + quoteIdentifier(attribute.name()) + " = ?";
        }
        for (auto& relationship : entity.relationships()) {
            if (relationship.storage() == Storage::ForeignKey)
                sql += ", " + quoteIdentifier(relationship.name()) + " = ?";
        }
        return sql + " WHERE \"_pk\" = ?" + (checked ? " AND \"_opt\" = ?" : "") + " RETURNING \"_opt\"";
    }

    // Text and blob bytes are passed as SQLITE_STATIC, so SQLite keeps a pointer instead of a
    // copy. The value must stay alive and unchanged until the statement has been stepped.
    static void bind(sqlite3_stmt* statement, int index, const ns::Value& value)
    {
        switch (value.kind()) {
        case ns::Value::Kind::Bool:
        case ns::Value::Kind::Integer:
            sqlite3_bind_int64(statement, index, value.integerValue());
            return;
        case ns::Value::Kind::Real:
            sqlite3_bind_double(statement, index, value.doubleValue());
            return;
        case ns::Value::Kind::Date:
            // A date is stored as a floating-point count of seconds from the reference date.
            sqlite3_bind_double(statement, index, value.date().timeIntervalSinceReferenceDate());
            return;
        case ns::Value::Kind::String:
            sqlite3_bind_text(statement, index, value.string().data(), int(value.string().size()), SQLITE_STATIC);
            return;
        case ns::Value::Kind::Data:
            sqlite3_bind_blob(statement, index, value.data().bytes(), int(value.data().length()), SQLITE_STATIC);
            return;
        // Null values end here, as does any kind without a case above.
        default:
            sqlite3_bind_null(statement, index);
            return;
        }
    }

    // The new keys are asked first because an inserted object's ID is not made permanent until
    // after the commit.
    int64_t keyOf(const ManagedObject& object) const
    {
        if (auto it = newKeys.find(&object); it != newKeys.end())
            return it->second;
        return object.objectID().primaryKey();
    }

    // Binds the object's columns from index 1 on. With a store row, the properties not changed in
    // memory take the row's values (the property-trump merge). Answers the next free index.
    int bindColumns(sqlite3_stmt* statement, int index, const ManagedObject& object, const StoreRow* row)
    {
        auto& entity = object.entity();
        // The change flags hold the attributes first and the relationships behind them. With 3
        // attributes, the relationship of index 1 has flag 4.
        size_t attributeCount = entity.attributes().size();
        for (auto& attribute : entity.attributes()) {
            if (attribute.isTransient())
                continue;
            // Without a row the value in memory is written whether it changed or not.
            bool fromRow = row && !object.m_changed[attribute.index()];
            bind(statement, index++,
                fromRow ? row->attributes[attribute.index()] : object.m_attributes[attribute.index()]);
        }
        for (auto& relationship : entity.relationships()) {
            if (relationship.storage() != Storage::ForeignKey)
                continue;
            int64_t key = 0;
            if (row && !object.m_changed[attributeCount + relationship.index()]) {
                key = row->toOneKeys[relationship.index()];
            } else {
                // A destination present as an object gives its own key, which may be one just
                // allocated. Otherwise the pending key is used, which names a destination without
                // needing its object.
                auto& relation = object.m_relations[relationship.index()];
                if (auto* destination = relation.one.raw())
                    key = keyOf(*destination);
                else
                    key = relation.pendingKey;
            }
            // Zero stands for no destination and is stored as NULL.
            if (key)
                sqlite3_bind_int64(statement, index++, key);
            else
                sqlite3_bind_null(statement, index++);
        }
        return index;
    }

    // Tells whether the object's own row needs an UPDATE. Changes to transient attributes or
    // join-table relationships alone answer false, so they leave the row and its version number as
    // they are.
    static bool changesColumns(const ManagedObject& object)
    {
        auto& entity = object.entity();
        for (auto& attribute : entity.attributes()) {
            if (!attribute.isTransient() && object.m_changed[attribute.index()])
                return true;
        }
        for (auto& relationship : entity.relationships()) {
            if (relationship.storage() == Storage::ForeignKey
                && object.m_changed[entity.attributes().size() + relationship.index()])
                return true;
        }
        return false;
    }

    // Resets the statement before the result is judged, so it can be bound and run again whether
    // the step worked or failed. A returned row counts as success and is not read.
    ns::ErrorOr<void> step(SQLiteStore& store, sqlite3_stmt* statement, const char* what)
    {
        int result = sqlite3_step(statement);
        sqlite3_reset(statement);
        if (result != SQLITE_DONE && result != SQLITE_ROW)
            return store.sqliteError(what);
        return {};
    }

    // Stores a relationship by replacing the object's whole set of pairs, not by working out the
    // difference. It needs the keys of all new objects, so it runs after they have been allocated.
    ns::ErrorOr<void> writeJoins(SQLiteStore& store, const ManagedObject& object, bool inserted)
    {
        auto& entity = object.entity();
        for (auto& relationship : entity.relationships()) {
            if (relationship.storage() != Storage::JoinTable)
                continue;
            if (!inserted && !object.m_changed[entity.attributes().size() + relationship.index()])
                continue;
            auto& relation = object.m_relations[relationship.index()];
            // A list that was not loaded does not tell what the table holds. Going on would clear
            // the stored pairs and put nothing reliable in their place.
            if (!relation.manyLoaded)
                continue;
            // The owning side's key is in _src and the other side's in _dst, so both ends of a
            // relationship share one table.
            bool owner = relationship.isJoinTableOwner();
            auto table = quoteIdentifier(relationship.joinTable());
            int64_t key = keyOf(object);
            // A new object has no earlier pairs of its own to remove.
            if (!inserted) {
                auto clear = NS_TRY(
                    store.statement("DELETE FROM " + table + (owner ? " WHERE \"_src\" = ?" : " WHERE \"_dst\" = ?")));
                sqlite3_bind_int64(clear, 1, key);
                NS_TRY(step(store, clear, "writing a relationship failed"));
            }
            // Both ends of a pair can be written in the same save. OR IGNORE skips a pair that
            // would break a uniqueness constraint of the table instead of failing the save.
            auto add
                = NS_TRY(store.statement("INSERT OR IGNORE INTO " + table + " (\"_src\", \"_dst\") VALUES (?, ?)"));
            for (auto& ref : relation.many) {
                auto* destination = ref.raw();
                // A pair with a deleted destination would point at a row that this save removes.
                if (!destination || destination->isDeleted())
                    continue;
                sqlite3_reset(add);
                // Both directions produce the same pair. If owner 7 refers to 9, the owner binds 7
                // then 9; seen from object 9, its own key goes to the second place and 7 to the
                // first.
                sqlite3_bind_int64(add, owner ? 1 : 2, key);
                sqlite3_bind_int64(add, owner ? 2 : 1, keyOf(*destination));
                NS_TRY(step(store, add, "writing a relationship failed"));
            }
        }
        return {};
    }

    // Removes the row and then the object's pairs in its join tables. There is no version check,
    // and a DELETE that matches nothing still succeeds, so an object already gone from the store
    // causes no conflict.
    ns::ErrorOr<void> deleteRow(SQLiteStore& store, const ManagedObject& object)
    {
        auto& entity = object.entity();
        int64_t key = object.objectID().primaryKey();
        auto remove = NS_TRY(store.statement("DELETE FROM " + quoteIdentifier(entity.name()) + " WHERE \"_pk\" = ?"));
        sqlite3_bind_int64(remove, 1, key);
        NS_TRY(step(store, remove, "deleting an object failed"));
        for (auto& relationship : entity.relationships()) {
            if (relationship.storage() != Storage::JoinTable)
                continue;
            bool owner = relationship.isJoinTableOwner();
            auto clear = NS_TRY(store.statement("DELETE FROM " + quoteIdentifier(relationship.joinTable())
                + (owner ? " WHERE \"_src\" = ?" : " WHERE \"_dst\" = ?")));
            sqlite3_bind_int64(clear, 1, key);
            NS_TRY(step(store, clear, "deleting an object failed"));
        }
        return {};
    }

    // Emptying the list makes a second call do nothing.
    void rollback()
    {
        for (auto* store : begun)
            store->rollback();
        begun.clear();
    }
};

// Checks the objects before anything is written and answers the first problem found. Deleted
// objects are tested only against their deny rules; the others for value types, required values
// and references that could not be stored.
ns::ErrorOr<void> Context::validateForSave(const std::vector<ManagedObjectPtr>& objects) const
{
    auto model = m_coordinator->model().get();
    for (auto& object : objects) {
        auto& entity = *object->m_entity;
        auto name = [&](const std::string& property) { return entity.name() + "." + property; };
        // Models are compared by address, so an equal model loaded separately is refused too.
        if (&entity.model() != model)
            return makeError(kValidationError,
                "The object " + object->description() + " is of another model than the coordinator's.");
        if (object->m_deleted) {
            for (auto& relationship : entity.relationships()) {
                if (relationship.deleteRule() != DeleteRule::Deny)
                    continue;
                std::vector<ManagedObjectPtr> destinations;
                if (relationship.isToMany())
                    destinations = object->objects(relationship.name());
                else if (auto destination = object->oneValue(relationship))
                    destinations.push_back(destination);
                for (auto& destination : destinations) {
                    // A deny rule blocks the deletion only while a destination survives. If all
                    // the destinations are deleted in the same save, it passes.
                    if (!destination->m_deleted)
                        return makeError(kValidationError,
                            "The deletion of " + object->description() + " is denied by " + name(relationship.name())
                                + ".");
                }
            }
            continue;
        }
        for (auto& attribute : entity.attributes()) {
            auto& value = object->m_attributes[attribute.index()];
            if (!attribute.accepts(value))
                return makeError(kValidationError, name(attribute.name()) + " holds a value of the wrong type.");
            // A transient attribute may stay empty even when it is not optional, since it has no
            // column. Its type is still checked above.
            if (!attribute.isOptional() && !attribute.isTransient() && value.isNull())
                return makeError(
                    kValidationMissingMandatoryPropertyError, name(attribute.name()) + " is a required value.");
        }
        for (auto& relationship : entity.relationships()) {
            auto& relation = object->m_relations[relationship.index()];
            std::vector<ManagedObject*> destinations;
            if (relationship.isToMany()) {
                for (auto& ref : relation.many) {
                    if (auto* destination = ref.raw())
                        destinations.push_back(destination);
                }
            } else if (auto* destination = relation.one.raw()) {
                destinations.push_back(destination);
            } else if (!relation.pendingKey && !relationship.isOptional()) {
                // A pending key counts as a value, so a required relationship passes without its
                // destination being loaded.
                return makeError(
                    kValidationMissingMandatoryPropertyError, name(relationship.name()) + " is a required value.");
            }
            for (auto* destination : destinations) {
                // The destination's key is about to be written into a row or pair, so it has to be
                // a live object of this same context.
                if (destination->m_context != this || destination->m_deleted)
                    return makeError(kManagedObjectReferentialIntegrityError,
                        "Dangling reference to an invalid object: " + name(relationship.name()) + " of "
                            + object->description() + " refers to " + destination->description()
                            + (destination->m_context ? ", which is deleted or in another context."
                                                      : ", which is in no context."));
            }
        }
    }
    return {};
}

// Gives objects permanent IDs ahead of a save by reserving keys in short transactions of their
// own. The objects remain unsaved; writeChanges later recognises the permanent ID and inserts the
// row under that key.
ns::ErrorOr<void> Context::obtainPermanentIDs(const std::vector<ManagedObjectPtr>& objects)
{
    checkThread();
    if (!m_coordinator)
        return makeError(kPersistentStoreSaveError, "The context has no persistent store coordinator.");
    std::lock_guard guard(m_coordinator->lock());
    std::map<std::pair<SQLiteStore*, const EntityDescription*>, std::vector<ManagedObject*>> groups;
    // Keeps the stores alive while the groups refer to them by plain pointer.
    std::vector<std::shared_ptr<SQLiteStore>> holders;
    for (auto& object : objects) {
        // Null entries, objects of other contexts and objects that already have a permanent ID are
        // passed over without an error.
        if (!object || object->m_context != this || !object->m_objectID.isTemporaryID())
            continue;
        // Every object's store is settled before the first key is reserved, so this error leaves
        // all IDs unchanged.
        auto store = storeFor(*object);
        if (!store || store->isReadOnly())
            return makeError(
                kPersistentStoreSaveError, "There is no writable store for " + object->description() + ".");
        holders.push_back(store);
        groups[{ store.get(), object->m_entity }].push_back(object.get());
    }
    // Each group commits by itself. If a later group fails, the earlier ones keep their permanent
    // IDs.
    for (auto& [key, members] : groups) {
        auto* store = key.first;
        NS_TRY(store->begin());
        auto first = store->allocateKeys(*key.second, int64_t(members.size()));
        if (first.isError()) {
            store->rollback();
            return first.error();
        }
        auto committed = store->stepCached("COMMIT");
        if (committed.isError()) {
            store->rollback();
            return committed.error();
        }
        // A group's keys are consecutive: with a first key of 41, three objects get 41, 42 and 43.
        // The objects take them only after the commit, so none carries a key whose reservation was
        // rolled back.
        int64_t next = first.value();
        for (auto* object : members)
            rekey(*object, ObjectID::permanent(*key.second, store->token(), next++));
    }
    return {};
}

// Runs writeChanges, and once more if it failed on a damaged file whose store has
// makeDamagedFileAgainOnSave set. Other errors are returned as they are.
ns::ErrorOr<void> Context::save()
{
    checkThread();
    auto saved = writeChanges();
    if (!saved.isError() || !m_coordinator || !isDamageError(saved.error()))
        return saved;
    // The path in the error tells which of the coordinator's stores is damaged. Without a usable
    // path there is nothing to make again.
    auto& path = saved.error().userInfo().get(ns::NSFilePathErrorKey);
    auto store = path.isString() ? m_coordinator->storeForPath(path.string()) : nullptr;
    if (!store || !store->options().makeDamagedFileAgainOnSave)
        return saved;
    {
        // The lock is held only for this block, because writeChanges takes it itself.
        std::lock_guard guard(m_coordinator->lock());
        if (auto remade = store->makeFileAgain(saved.error().localizedDescription()); remade.isError()) {
            ns::log("The store's file %@ could not be made again: %@", store->path(),
                remade.error().localizedDescription());
            // The caller gets the error of the save; the failure to make the file again is only
            // logged.
            return saved;
        }
    }
    // The objects not saved by the first pass are still in m_dirty, so this pass writes them. Its
    // result is final.
    return writeChanges();
}

// Performs one attempt at the save under the coordinator's lock. Errors before the first commit
// roll back every open transaction; an error in a later commit leaves a partly saved context,
// which is sorted out after the commit loop.
ns::ErrorOr<void> Context::writeChanges()
{
    if (m_dirty.empty())
        return {};
    if (!m_coordinator)
        return makeError(kPersistentStoreSaveError, "The context has no persistent store coordinator.");
    // A unique_lock, because it is released by hand before the observers are told.
    std::unique_lock guard(m_coordinator->lock());
    if (m_coordinator->stores().empty())
        return makeError(kPersistentStoreSaveError,
            "This coordinator has no persistent stores. It cannot perform a save operation.");
    NS_TRY(m_coordinator->keepOpenedFiles());

    std::vector<ManagedObjectPtr> inserted, updated, deleted;
    for (auto& object : m_dirty) {
        // Deletion is tested first, so an object flagged both inserted and deleted is treated as
        // deleted. A dirty object with none of the flags joins no group but is still cleaned up at
        // the end.
        if (object->m_deleted)
            deleted.push_back(object);
        else if (object->m_inserted)
            inserted.push_back(object);
        else if (object->m_hasChanges)
            updated.push_back(object);
    }
    NS_TRY(validateForSave(m_dirty));

    // Where each object goes. Looked up once per save: saves of many objects spend no time here.
    auto stores = m_coordinator->stores();
    // Objects bound to no store go to the first writable one, in the coordinator's order.
    SQLiteStore* defaultStore = nullptr;
    for (auto& store : stores) {
        if (!store->isReadOnly()) {
            defaultStore = store.get();
            break;
        }
    }
    auto resolve = [&](const ManagedObject& object) -> SQLiteStore* {
        // A permanent ID names its store; a temporary one does not, so the assigned store is used,
        // where zero means none was chosen.
        uint64_t token = !object.m_objectID.isTemporaryID() ? object.m_objectID.storeToken() : object.m_assignedStore;
        if (!token)
            return defaultStore;
        for (auto& store : stores) {
            if (store->token() == token)
                return store.get();
        }
        return nullptr;
    };
    // With one store every object goes there; only several stores need a table of who goes where.
    SQLiteStore* onlyStore = stores.size() == 1 ? stores.front().get() : nullptr;
    std::unordered_map<const ManagedObject*, SQLiteStore*> storeTable;
    // Objects outside the three groups, such as unchanged destinations of a relationship, are not
    // in the table and are resolved on demand.
    auto storeOf = [&](const ManagedObject* object) -> SQLiteStore* {
        if (onlyStore)
            return onlyStore;
        auto it = storeTable.find(object);
        return it != storeTable.end() ? it->second : resolve(*object);
    };
    std::vector<std::shared_ptr<SQLiteStore>> involved;
    for (auto* group : { &inserted, &updated, &deleted }) {
        for (auto& object : *group) {
            // This calls resolve even when there is only one store, so that an object whose token
            // belongs to none of the coordinator's stores is refused and not written to the wrong
            // one.
            auto* store = resolve(*object);
            if (!store)
                return makeError(
                    kPersistentStoreSaveError, "There is no store to save " + object->description() + " to.");
            if (store->isReadOnly())
                return makeError(kPersistentStoreSaveError, "The store of " + object->description() + " is read-only.");
            // Each store is listed once, in order of first use, which is also the order of the
            // transactions and commits. The shared pointers keep the stores alive until the method
            // returns.
            if (std::find_if(involved.begin(), involved.end(), [&](auto& s) { return s.get() == store; })
                == involved.end())
                involved.push_back(m_coordinator->storeForToken(store->token()));
            if (!onlyStore)
                storeTable[object.get()] = store;
        }
    }
    // With one store there is no other store to be related to.
    for (auto* group : { &inserted, &updated }) {
        if (stores.size() < 2)
            break;
        for (auto& object : *group) {
            for (auto& relation : object->m_relations) {
                std::vector<ManagedObject*> destinations;
                if (auto* one = relation.one.raw())
                    destinations.push_back(one);
                for (auto& ref : relation.many) {
                    if (auto* many = ref.raw())
                        destinations.push_back(many);
                }
                for (auto* destination : destinations) {
                    // A stored reference is only a primary key and does not say which store it
                    // belongs to, so both ends must be in the same one.
                    if (storeOf(destination) != storeOf(object.get()))
                        return makeError(kManagedObjectExternalRelationshipError,
                            object->description() + " is related to " + destination->description()
                                + " of another store.");
                }
            }
        }
    }

    SaveTransaction transaction { *this, {}, {} };
    transaction.newKeys.reserve(inserted.size());
    auto fail = [&](ns::Error error) -> ns::ErrorOr<void> {
        transaction.rollback();
        return error;
    };
    // A large save gets a larger page cache for as long as it runs.
    struct PageCacheSize {
        const std::vector<std::shared_ptr<SQLiteStore>>& stores;
        bool large;
        // The destructor restores the cache size on every way out, including the early error
        // returns. The involved list is declared earlier and therefore still exists when this
        // runs.
        ~PageCacheSize()
        {
            for (auto& store : stores) {
                if (large)
                    store->sizePageCache(false);
            }
        }
    } pageCache { involved, inserted.size() + updated.size() + deleted.size() >= SQLiteStore::kLargeSave };
    for (auto& store : involved) {
        if (pageCache.large)
            store->sizePageCache(true);
        auto begun = store->begin();
        if (begun.isError())
            return fail(begun.error());
        // A store is listed only once its transaction has begun, so a failed begin does not lead
        // to a rollback of that store.
        transaction.begun.push_back(store.get());
    }

    // Rows keyed by identifiers made elsewhere arrive in random order of their indexed values, so
    // each row lands on another page of every index. When a save writes most of an entity's rows,
    // dropping that entity's indexes and building them again after the writes (one sort) costs
    // far less. Both happen inside the save's transaction: a save that fails or is cut short
    // leaves the indexes as they were.
    std::map<std::pair<SQLiteStore*, const EntityDescription*>, std::pair<int64_t, int64_t>> rowChanges;
    for (auto* group : { &inserted, &deleted }) {
        for (auto& object : *group) {
            auto& [added, removed] = rowChanges[{ storeOf(object.get()), object->m_entity }];
            ++(group == &inserted ? added : removed);
        }
    }
    std::vector<std::pair<SQLiteStore*, const EntityDescription*>> reindexed;
    for (auto& [key, change] : rowChanges) {
        auto [added, removed] = change;
        if (size_t(added + removed) < SQLiteStore::kLargeSave || key.first->indexes(*key.second).empty())
            continue;
        auto rows = key.first->rowCount(*key.second);
        if (rows.isError())
            return fail(rows.error());
        // The rows touched must be at least half of the rows left afterwards. From 1000 rows,
        // adding 600 gives 1200 against 1600 and keeps the indexes; adding 1200 gives 2400 against
        // 2200 and drops them. Removing 1000 of 3000 gives 2000 against 2000, which also drops
        // them.
        if ((added + removed) * 2 < rows.value() + added - removed)
            continue;
        auto dropped = key.first->dropIndexes(*key.second);
        if (dropped.isError())
            return fail(dropped.error());
        reindexed.push_back(key);
    }

    // Keys for the new objects first: rows written below refer to them.
    std::map<std::pair<SQLiteStore*, const EntityDescription*>, std::vector<ManagedObject*>> newByEntity;
    for (auto& object : inserted) {
        if (object->m_objectID.isTemporaryID())
            newByEntity[{ storeOf(object.get()), object->m_entity }].push_back(object.get());
        else
            transaction.newKeys[object.get()] = object->m_objectID.primaryKey(); // obtained before the save
    }
    for (auto& [key, members] : newByEntity) {
        // One call reserves a consecutive range for the whole group.
        auto first = key.first->allocateKeys(*key.second, int64_t(members.size()), true);
        if (first.isError())
            return fail(first.error());
        int64_t next = first.value();
        for (auto* object : members)
            transaction.newKeys[object] = next++;
    }

    // One statement per store and entity, held for the whole loop: objects of several entities
    // alternate, and each keeps its own statement.
    std::map<std::pair<SQLiteStore*, const EntityDescription*>, Statement> inserts;
    for (auto& object : inserted) {
        auto& store = *storeOf(object.get());
        // Called before the columns are bound, so the row gets the values as they stand after this
        // hook.
        object->willSave();
        auto& insert = inserts[{ &store, object->m_entity }];
        if (!insert.get()) {
            auto prepared = store.statement(SaveTransaction::insertSQL(*object->m_entity));
            if (prepared.isError())
                return fail(prepared.error());
            insert = prepared.release();
        }
        sqlite3_bind_int64(insert, 1, transaction.newKeys[object.get()]);
        transaction.bindColumns(insert, 2, *object, nullptr);
        auto stepped = transaction.step(store, insert, "inserting an object failed");
        if (stepped.isError())
            return fail(stepped.error());
    }

    // New version numbers wait here until the commit, because a rollback would make them untrue.
    std::unordered_map<const ManagedObject*, int64_t> newVersions;
    std::vector<std::pair<ManagedObject*, StoreRow>> mergedRows;
    // Conflicts are gathered over the whole loop, so a single error can list them all.
    std::vector<std::string> conflicts;
    for (auto& object : updated) {
        auto& store = *storeOf(object.get());
        object->willSave();
        // An object with only join-table changes needs no UPDATE; writeJoins handles it below.
        if (!SaveTransaction::changesColumns(*object))
            continue;
        int64_t key = object->m_objectID.primaryKey();
        bool checked = m_mergePolicy != MergePolicy::Overwrite;
        auto prepared = store.statement(SaveTransaction::updateSQL(*object->m_entity, checked));
        if (prepared.isError())
            return fail(prepared.error());
        auto update = prepared.release();
        // The parameters follow updateSQL: with two columns, these take 1 and 2, the key takes 3
        // and the expected version 4.
        int index = transaction.bindColumns(update, 1, *object, nullptr);
        sqlite3_bind_int64(update, index++, key);
        if (checked)
            sqlite3_bind_int64(update, index, object->m_version);
        // SQLite makes all the changes of a RETURNING statement in the first step, so one step is
        // enough. The version has to be read before the reset discards the row.
        int result = sqlite3_step(update);
        int64_t version = result == SQLITE_ROW ? sqlite3_column_int64(update, 0) : 0;
        sqlite3_reset(update);
        if (result != SQLITE_ROW && result != SQLITE_DONE)
            return fail(store.sqliteError("updating an object failed"));
        if (result == SQLITE_ROW) {
            newVersions[object.get()] = version;
            continue;
        }
        // The row changed (or went) since this context read it.
        StoreRow row;
        auto found = store.loadRow(*object->m_entity, key, row);
        if (found.isError())
            return fail(found.error());
        // A row that is gone is a conflict under every merge policy, since there is nothing left
        // to update or merge with.
        if (!found.value() || m_mergePolicy == MergePolicy::Error) {
            conflicts.push_back(
                object->description() + (found.value() ? " (changed in the store)" : " (deleted in the store)"));
            continue;
        }
        // No version check is needed now, as the row was just read within this same transaction.
        auto preparedMerge = store.statement(SaveTransaction::updateSQL(*object->m_entity, false));
        if (preparedMerge.isError())
            return fail(preparedMerge.error());
        auto merge = preparedMerge.release();
        // If the name was changed to B in memory and the store holds name C and age 31, the row
        // becomes B and 31, whatever unchanged age the object held. A stored version of 5 becomes
        // 6.
        index = transaction.bindColumns(merge, 1, *object, &row);
        sqlite3_bind_int64(merge, index, key);
        result = sqlite3_step(merge);
        version = result == SQLITE_ROW ? sqlite3_column_int64(merge, 0) : 0;
        sqlite3_reset(merge);
        if (result != SQLITE_ROW)
            return fail(store.sqliteError("updating an object failed"));
        newVersions[object.get()] = version;
        row.version = version;
        // The row is moved only after the step, because the bound text and blobs pointed into it.
        mergedRows.emplace_back(object.get(), std::move(row));
    }
    // A single conflict fails the save for all the stores, including updates that went through.
    if (!conflicts.empty()) {
        auto error = makeError(kManagedObjectMergeError, "The save found conflicts with the store.");
        ns::Array list;
        for (auto& conflict : conflicts)
            list.push_back(ns::Value(conflict));
        error.userInfo().set(ConflictListKey, ns::Value(std::move(list)));
        return fail(error);
    }

    for (auto& object : deleted) {
        auto written = transaction.deleteRow(*storeOf(object.get()), *object);
        if (written.isError())
            return fail(written.error());
    }
    // Runs once all row writes are done, and before the commit, so the indexes return together
    // with the new rows.
    for (auto& [store, entity] : reindexed) {
        auto created = store->createIndexes(*entity);
        if (created.isError())
            return fail(created.error());
    }
    for (auto* group : { &inserted, &updated }) {
        for (auto& object : *group) {
            auto written = transaction.writeJoins(*storeOf(object.get()), *object, group == &inserted);
            if (written.isError())
                return fail(written.error());
        }
    }

    // The stores commit one after another. When one fails, those before it keep their part and
    // the rest roll back: the context takes the committed stores' objects as saved and keeps the
    // others' changes.
    std::vector<SQLiteStore*> committedStores;
    std::optional<ns::Error> commitError;
    for (size_t i = 0; i < transaction.begun.size(); ++i) {
        auto committed = transaction.begun[i]->commit();
        if (committed.isError()) {
            commitError = committed.error();
            // Drops the stores already committed and leaves the failed one and those after it for
            // the rollback. If the second of three fails, i is 1: the first is removed and the
            // other two roll back.
            transaction.begun.erase(transaction.begun.begin(), transaction.begun.begin() + ptrdiff_t(i));
            transaction.rollback();
            break;
        }
        committedStores.push_back(transaction.begun[i]);
    }
    transaction.begun.clear();
    // Nothing was stored, so the context keeps all its changes, as with any earlier failure.
    if (commitError && committedStores.empty())
        return *commitError;
    if (commitError) {
        // Objects of stores that did not commit leave the groups, so the steps below and the
        // notification deal only with what was really saved.
        auto uncommitted = [&](const ManagedObjectPtr& object) {
            return std::find(committedStores.begin(), committedStores.end(), storeOf(object.get()))
                == committedStores.end();
        };
        for (auto* group : { &inserted, &updated, &deleted })
            std::erase_if(*group, uncommitted);
        std::erase_if(mergedRows, [&](auto& entry) {
            return std::find(committedStores.begin(), committedStores.end(), storeOf(entry.first))
                == committedStores.end();
        });
        ns::Array paths;
        for (auto* store : committedStores)
            paths.push_back(ns::Value(store->path()));
        // Tells the caller by path which stores kept their part of the save.
        commitError->userInfo().set(CommittedStoresKey, ns::Value(std::move(paths)));
    }

    for (auto& object : inserted) {
        rekey(*object,
            ObjectID::permanent(*object->m_entity, storeOf(object.get())->token(), transaction.newKeys[object.get()]));
        // Matches the version that insertSQL writes into the row.
        object->m_version = 1;
    }
    for (auto& [object, row] : mergedRows)
        fillFromRow(*object, row, true);
    for (auto& object : updated) {
        // Objects without an UPDATE have no entry and keep the version they had.
        if (auto it = newVersions.find(object.get()); it != newVersions.end())
            object->m_version = it->second;
    }
    // What each update changed, read before the changes are forgotten. Objects that took the
    // store's values for the properties they had not changed may have changed anything.
    std::unordered_map<const ManagedObject*, std::vector<std::string>> changedKeys;
    changedKeys.reserve(updated.size());
    for (auto& object : updated) {
        if (std::any_of(mergedRows.begin(), mergedRows.end(), [&](auto& entry) { return entry.first == object.get(); }))
            continue;
        auto& names = changedKeys[object.get()];
        auto& entity = *object->m_entity;
        size_t attributeCount = entity.attributes().size();
        for (auto& attribute : entity.attributes()) {
            if (object->m_changed[attribute.index()])
                names.push_back(attribute.name());
        }
        for (auto& relationship : entity.relationships()) {
            if (object->m_changed[attributeCount + relationship.index()])
                names.push_back(relationship.name());
        }
    }
    auto saved = [&](const ManagedObjectPtr& object) {
        if (!commitError)
            return true;
        auto* store = storeOf(object.get());
        return std::find(committedStores.begin(), committedStores.end(), store) != committedStores.end();
    };
    std::vector<ManagedObjectPtr> unsaved;
    // Goes over the dirty list and not the groups, so dirty objects that needed no writing are
    // cleared too.
    for (auto& object : m_dirty) {
        if (!saved(object)) {
            unsaved.push_back(object);
            continue;
        }
        object->m_dirtyListed = false;
        // The permanent ID now names the store, so the assignment is no longer needed.
        object->m_assignedStore = 0;
        object->clearChanges();
    }
    m_dirty = std::move(unsaved);
    for (auto& object : deleted) {
        // The deleted list still holds these objects after the context lets go of them. The hooks
        // surround the clearing, so the first one can still see the old values.
        unregisterObject(object.get());
        object->willTurnIntoFault();
        object->clearValues();
        object->didTurnIntoFault();
    }
    // The statements go back to the store's cache while the coordinator's lock is still held.
    inserts.clear();
    // Observers run without this hold on the lock, so their work does not keep other users of the
    // coordinator waiting.
    guard.unlock();

    SaveChanges changes { std::move(inserted), std::move(updated), std::move(deleted), std::move(changedKeys) };
    // The shared pointer is the notification's sender and keeps the context alive while observers
    // run.
    auto self = std::static_pointer_cast<Context>(shared_from_this());
    auto userInfo = changes.userInfo();
    ns::NotificationCenter::defaultCenter().post(ContextDidSaveNotification, ns::Value(self), userInfo);
    notifyChangeObservers(changes, &userInfo);
    // After a partial save the observers have already heard of the objects that were stored; the
    // caller still gets the error for the rest.
    if (commitError)
        return *commitError;
    return {};
}

} // namespace cd
