#include "cd/Context.h"

#include "cd/Coordinator.h"
#include "cd/DamagedFile.h"
#include "cd/Errors.h"
#include "cd/Model.h"
#include "cd/QueryBuilder.h"
#include "cd/SQLiteStore.h"
#include "ns/Log.h"

#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

namespace cd {

namespace {

    // One sort column of a fetched row, as the store holds it.
    struct RowSortKey {
        enum class Kind : uint8_t { Null, Number, Text, Bytes };
        Kind kind { Kind::Null };
        bool isInteger { false };
        int64_t integer { 0 };
        double real { 0 };
        std::string bytes;
    };

    // The columns of the selected row that hold the sort keys, when every key is a stored attribute
    // of the fetched entity itself; nothing otherwise. Rows begin with the key and the version.
    std::vector<int> sortColumns(const EntityDescription& entity, const std::vector<SortDescriptor>& descriptors)
    {
        std::vector<int> columns;
        for (auto& descriptor : descriptors) {
            int column = 2;
            bool found = false;
            for (auto& attribute : entity.attributes()) {
                if (attribute.isTransient())
                    continue;
                if (attribute.name() == descriptor.keyPath) {
                    found = true;
                    break;
                }
                ++column;
            }
            if (!found)
                return {};
            columns.push_back(column);
        }
        return columns;
    }

    RowSortKey readSortKey(sqlite3_stmt* statement, int column)
    {
        RowSortKey key;
        switch (sqlite3_column_type(statement, column)) {
        case SQLITE_INTEGER:
            key.kind = RowSortKey::Kind::Number;
            key.isInteger = true;
            key.integer = sqlite3_column_int64(statement, column);
            break;
        case SQLITE_FLOAT:
            key.kind = RowSortKey::Kind::Number;
            key.real = sqlite3_column_double(statement, column);
            break;
        case SQLITE_TEXT: {
            key.kind = RowSortKey::Kind::Text;
            auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
            key.bytes.assign(text ? text : "", text ? size_t(sqlite3_column_bytes(statement, column)) : 0);
            break;
        }
        case SQLITE_BLOB: {
            key.kind = RowSortKey::Kind::Bytes;
            auto* blob = static_cast<const char*>(sqlite3_column_blob(statement, column));
            key.bytes.assign(blob ? blob : "", blob ? size_t(sqlite3_column_bytes(statement, column)) : 0);
            break;
        }
        default:
            break;
        }
        return key;
    }

    template <typename T> std::strong_ordering orderOfNumbers(T a, T b)
    {
        return a < b ? std::strong_ordering::less
                     : (b < a ? std::strong_ordering::greater : std::strong_ordering::equal);
    }

    // The store's own order of values: nil, then numbers by value, then text and bytes by their bytes.
    std::strong_ordering compareSortKeys(const RowSortKey& a, const RowSortKey& b)
    {
        if (a.kind != b.kind)
            return a.kind <=> b.kind;
        switch (a.kind) {
        case RowSortKey::Kind::Null:
            return std::strong_ordering::equal;
        case RowSortKey::Kind::Number:
            if (a.isInteger && b.isInteger)
                return a.integer <=> b.integer;
            if (!a.isInteger && !b.isInteger)
                return orderOfNumbers(a.real, b.real);
            // A long double holds every 64-bit integer exactly.
            return orderOfNumbers(a.isInteger ? static_cast<long double>(a.integer) : static_cast<long double>(a.real),
                b.isInteger ? static_cast<long double>(b.integer) : static_cast<long double>(b.real));
        case RowSortKey::Kind::Text:
        case RowSortKey::Kind::Bytes:
            return a.bytes.compare(b.bytes) <=> 0;
        }
        return std::strong_ordering::equal;
    }

    // Up to two number keys, each column all integers or all reals, turned into unsigned words
    // that compare as the numbers do (descending keys inverted), so the sort compares plain words.
    struct PackedSortKey {
        uint64_t first { 0 };
        uint64_t second { 0 };
        int64_t primaryKey { 0 };
        uint32_t row { 0 };
    };

    std::vector<PackedSortKey> packSortKeys(
        const std::vector<RowSortKey>& keys, size_t width, const std::vector<SortDescriptor>& descriptors)
    {
        if (width > 2 || keys.empty())
            return {};
        for (size_t k = 0; k < width; ++k) {
            bool isInteger = keys[k].isInteger;
            for (size_t i = k; i < keys.size(); i += width) {
                if (keys[i].kind != RowSortKey::Kind::Number || keys[i].isInteger != isInteger)
                    return {};
            }
        }
        constexpr uint64_t kSign = uint64_t(1) << 63;
        auto word = [&](const RowSortKey& key, size_t k) {
            uint64_t bits;
            if (key.isInteger) {
                bits = uint64_t(key.integer) ^ kSign;
            } else {
                // Zero and negative zero are one value to the store.
                bits = std::bit_cast<uint64_t>(key.real == 0 ? 0.0 : key.real);
                bits = bits & kSign ? ~bits : bits | kSign;
            }
            return descriptors[k].ascending ? bits : ~bits;
        };
        std::vector<PackedSortKey> packed(keys.size() / width);
        for (size_t i = 0; i < packed.size(); ++i) {
            packed[i].first = word(keys[i * width], 0);
            if (width == 2)
                packed[i].second = word(keys[i * width + 1], 1);
        }
        return packed;
    }

} // namespace

ns::ErrorOr<std::vector<ManagedObjectPtr>> Context::executeFetchRequest(
    const FetchRequest& request, FetchReport* report)
{
    return fetch(request, false, nullptr, report);
}

ns::ErrorOr<size_t> Context::countForFetchRequest(const FetchRequest& request, FetchReport* report)
{
    size_t count = 0;
    auto fetched = fetch(request, true, &count, report);
    if (fetched.isError())
        return fetched.error();
    return count;
}

ns::ErrorOr<std::vector<ManagedObjectPtr>> Context::fetch(
    const FetchRequest& request, bool countOnly, size_t* count, FetchReport* report)
{
    checkThread();
    if (!m_coordinator)
        return makeError(kCoreDataError, "The context has no persistent store coordinator.");
    auto* entity = this->entity(request.entityName);
    if (!entity)
        return makeError(kCoreDataError, "There is no entity named \"" + request.entityName + "\" in the model.");
    ++m_fetchCount;
    auto fetched = fetchFromStores(request, countOnly, count);
    if (!fetched.isError())
        return fetched;
    // SQLite failed while reading: one row that cannot be read (a damaged page, an overflow chain
    // that leads nowhere) fails a query over all of them, so the rows are read again one slice (and
    // then one row) at a time and the query is answered in memory from those that can be read. A
    // request that cannot be compiled fails as it is.
    if (fetched.error().code() != kSQLiteError && !isDamageError(fetched.error()))
        return fetched;
    FetchReport own;
    auto readable = fetchReadableRows(*entity, request, report ? *report : own);
    if (readable.isError())
        return fetched.error();
    if (count)
        *count = readable.value().size();
    if (countOnly)
        readable.value().clear();
    return readable;
}

ns::ErrorOr<std::vector<ManagedObjectPtr>> Context::fetchReadableRows(
    const EntityDescription& entity, const FetchRequest& request, FetchReport& report)
{
    // What fails to load here is this fetch's report, not the context's.
    auto previous = std::exchange(m_storeError, std::nullopt);
    std::unordered_set<ObjectID, ObjectIDHash> leftOut;
    auto leaveOut = [&](const ManagedObjectPtr& object, const ObjectID& id, ns::Error error) {
        auto& reached = error.userInfo().get(UnreadableObjectKey);
        auto cause = object && reached.isString() ? reached.string() : std::string();
        if (m_coordinator->noteUnreadableFirstTime(id.uriRepresentation() + " " + cause)) {
            if (object)
                ns::log("%@ is left out: the store cannot read %@, which it reaches: %@", id.uriRepresentation(),
                    cause.empty() ? std::string("an object") : cause, error.localizedDescription());
            else
                ns::log("%@ is left out: the store cannot read it: %@", id.uriRepresentation(),
                    error.localizedDescription());
        }
        leftOut.insert(id);
        report.leftOut.push_back(id);
        if (!report.firstError)
            report.firstError = std::move(error);
    };
    std::vector<ManagedObjectPtr> candidates;
    for (auto& store : m_coordinator->stores()) {
        uint64_t token = store->token();
        ns::ErrorOr<std::vector<int64_t>> keys = std::vector<int64_t>();
        std::optional<ns::Error> damage;
        {
            std::lock_guard guard(m_coordinator->lock());
            keys = store->readableKeys(entity, &damage);
        }
        if (keys.isError()) {
            m_storeError = std::move(previous);
            return keys.error();
        }
        // Rows on a damaged page are not even known by their keys: the damage itself is reported.
        if (damage) {
            if (m_coordinator->noteUnreadableFirstTime(store->path() + " " + entity.name()))
                ns::log("Rows of %@ in %@ are left out: the store cannot read them: %@", entity.name(), store->path(),
                    damage->localizedDescription());
            if (!report.firstError)
                report.firstError = std::move(damage);
        }
        constexpr size_t kSlice = 64;
        auto& all = keys.value();
        for (size_t start = 0; start < all.size(); start += kSlice) {
            std::vector<int64_t> slice(
                all.begin() + ptrdiff_t(start), all.begin() + ptrdiff_t(std::min(all.size(), start + kSlice)));
            if (loadKeys(entity, token, slice).isError()) {
                for (int64_t key : slice) {
                    auto loaded = loadKeys(entity, token, { key });
                    if (loaded.isError())
                        leaveOut(nullptr, ObjectID::permanent(entity, token, key), loaded.error());
                }
            }
            for (int64_t key : slice) {
                auto id = ObjectID::permanent(entity, token, key);
                auto found = m_registered.find(id);
                if (found == m_registered.end() || leftOut.contains(id))
                    continue;
                auto& object = found->second;
                if (!object->m_fault && !object->m_deleted && !object->m_unreachable)
                    candidates.push_back(object);
            }
        }
    }
    // Objects inserted here and not saved yet.
    for (auto& object : m_dirty) {
        if (object->m_entity == &entity && !object->m_deleted && object->m_objectID.isTemporaryID())
            candidates.push_back(object);
    }
    std::vector<ManagedObjectPtr> results;
    for (auto& object : candidates) {
        bool matches = request.predicate.isEmpty() || request.predicate.evaluate(*object);
        for (auto& descriptor : request.sortDescriptors)
            (void)object->valueForKeyPath(descriptor.keyPath);
        for (auto& path : request.relationshipKeyPathsForPrefetching) {
            auto reached = object->valueForKeyPath(path);
            auto destination = reached.isObject() ? reached.objectAs<ManagedObject>() : nullptr;
            if (destination && destination->m_context == this)
                fireFault(*destination);
        }
        // The predicate, a sort key or a prefetched key path reached an object the store cannot
        // load: this one hangs on it.
        if (auto failed = std::exchange(m_storeError, std::nullopt)) {
            leaveOut(object, object->m_objectID, std::move(*failed));
            continue;
        }
        if (matches)
            results.push_back(object);
    }
    sortObjects(results, request.sortDescriptors);
    if (request.fetchLimit && results.size() > request.fetchLimit)
        results.resize(request.fetchLimit);
    m_storeError = std::move(previous);
    return results;
}

ns::ErrorOr<std::vector<ManagedObjectPtr>> Context::fetchFromStores(
    const FetchRequest& request, bool countOnly, size_t* count)
{
    auto* entity = this->entity(request.entityName);

    using Mode = QueryBuilder::Mode;
    // Unsaved changes of the fetched entity, or of entities the key paths pass through, mean the
    // store's answer has to be corrected in memory.
    bool rootDirty = false;
    bool pathDirty = false;
    if (!m_dirty.empty()) {
        auto probe = QueryBuilder::compile(*entity, request, Mode::Keys, true, true);
        if (probe.isError())
            return probe.error();
        auto& pathEntities = probe.value().pathEntities;
        for (auto& object : m_dirty) {
            if (object->m_entity == entity)
                rootDirty = true;
            else if (pathEntities.contains(object->m_entity))
                pathDirty = true;
        }
    }
    bool inMemory = rootDirty || pathDirty;

    auto stores = m_coordinator->stores();
    bool singleStore = stores.size() <= 1;
    bool batched = request.fetchBatchSize > 0 && !inMemory && !countOnly;
    Mode mode = countOnly && !inMemory
        ? Mode::Count
        : ((request.includesPropertyValues && !batched) || inMemory ? Mode::Rows : Mode::Keys);
    // Rows read whole are put in order here when every sort key is a column of the row: the store
    // would otherwise copy each whole row into its sorter before handing out the first one.
    // Without sort descriptors that is the order of their keys alone, which a join would otherwise
    // have the store sort for.
    std::vector<int> sortHere;
    bool sorting = false;
    if (mode == Mode::Rows && !inMemory && singleStore && !request.fetchLimit) {
        sortHere = sortColumns(*entity, request.sortDescriptors);
        sorting = !sortHere.empty() || request.sortDescriptors.empty();
    }
    // The objects that prefetched key paths reach first come in the same rows, from tables the
    // predicate has often joined already, rather than from one more query.
    auto prefetchJoined = mode == Mode::Rows && !inMemory && !request.relationshipKeyPathsForPrefetching.empty()
        ? QueryBuilder::Prefetch::Joined
        : QueryBuilder::Prefetch::Separately;
    // With changes on the key paths the predicate is judged in memory for every object.
    auto query = QueryBuilder::compile(
        *entity, request, mode, !pathDirty, !inMemory && singleStore && !sorting, prefetchJoined);
    if (query.isError())
        return query.error();
    auto& joined = query.value().joined;

    std::vector<ManagedObjectPtr> results;
    // Objects loaded by this fetch wake once the store is done with it.
    std::vector<ManagedObject*> woken;
    size_t counted = 0;
    // With the rows sorted here: each row's sort keys, key and whether its object woke.
    std::vector<RowSortKey> rowKeys;
    std::vector<int64_t> rowPrimaryKeys;
    std::vector<uint8_t> rowWoke;
    // Objects loaded from the joined tables, and the key each joined table had in the row before
    // (rows in a row often share a destination, which then is neither looked up nor read again).
    std::vector<ManagedObject*> joinedWoken;
    std::vector<int64_t> lastJoinedKeys;
    std::optional<ns::Error> failed;
    {
        std::lock_guard guard(m_coordinator->lock());
        for (auto& store : stores) {
            uint64_t token = store->token();
            lastJoinedKeys.assign(joined.size(), 0);
            auto ran = QueryBuilder::run(*store, query.value(), mode, &counted, [&](sqlite3_stmt* statement) {
                for (size_t j = 0; j < joined.size(); ++j) {
                    auto [destination, column] = joined[j];
                    if (sqlite3_column_type(statement, column) == SQLITE_NULL)
                        continue;
                    int64_t key = sqlite3_column_int64(statement, column);
                    if (key == lastJoinedKeys[j])
                        continue;
                    lastJoinedKeys[j] = key;
                    auto joinedID = ObjectID::permanent(*destination, token, key);
                    auto [found, made] = m_registered.try_emplace(joinedID);
                    if (made) {
                        auto object = store->instantiateFromRow(statement, *destination, column);
                        object->m_objectID = joinedID;
                        object->m_context = this;
                        joinedWoken.push_back(object.get());
                        found->second = std::move(object);
                    } else if (auto& object = *found->second; object.m_fault) {
                        store->readObject(statement, *destination, object, column);
                        object.m_fault = false;
                        object.m_batch.reset();
                        joinedWoken.push_back(&object);
                    }
                }
                if (sorting) {
                    for (int column : sortHere)
                        rowKeys.push_back(readSortKey(statement, column));
                    rowPrimaryKeys.push_back(sqlite3_column_int64(statement, 0));
                    rowWoke.push_back(0);
                }
                size_t wokenBefore = woken.size();
                auto id = ObjectID::permanent(*entity, token, sqlite3_column_int64(statement, 0));
                auto [it, inserted] = m_registered.try_emplace(id);
                if (!inserted) {
                    auto& object = it->second;
                    if (inMemory && object->m_dirtyListed)
                        return; // judged in memory below
                    // Objects already loaded keep their values: only the identity is read.
                    if (object->m_fault && mode == Mode::Rows) {
                        store->readObject(statement, *entity, *object);
                        object->m_fault = false;
                        woken.push_back(object.get());
                    }
                    results.push_back(object);
                    if (sorting)
                        rowWoke.back() = woken.size() != wokenBefore;
                    return;
                }
                auto object
                    = mode == Mode::Rows ? store->instantiateFromRow(statement, *entity) : entity->instantiate();
                object->m_objectID = id;
                object->m_context = this;
                it->second = object;
                if (mode == Mode::Rows) {
                    woken.push_back(object.get());
                } else {
                    object->m_fault = true;
                    for (auto& relation : object->m_relations)
                        relation.manyLoaded = false;
                }
                results.push_back(std::move(object));
                if (sorting)
                    rowWoke.back() = woken.size() != wokenBefore;
            });
            if (ran.isError()) {
                failed = ran.error();
                break;
            }
        }
    }
    if (failed) {
        // The rows read before the failure are loaded objects like any other.
        for (auto* object : woken)
            object->awakeFromFetch();
        for (auto* object : joinedWoken)
            object->awakeFromFetch();
        return *failed;
    }
    if (sorting && results.size() != rowPrimaryKeys.size()) {
        sortObjects(results, request.sortDescriptors);
    } else if (sorting) {
        size_t width = sortHere.size();
        auto& descriptors = request.sortDescriptors;
        std::vector<uint32_t> order(results.size());
        auto packed = packSortKeys(rowKeys, width, descriptors);
        if (!width) {
            std::vector<std::pair<int64_t, uint32_t>> keyed(results.size());
            for (size_t i = 0; i < keyed.size(); ++i)
                keyed[i] = { rowPrimaryKeys[i], uint32_t(i) };
            if (!std::is_sorted(keyed.begin(), keyed.end()))
                std::sort(keyed.begin(), keyed.end());
            for (size_t i = 0; i < order.size(); ++i)
                order[i] = keyed[i].second;
        } else if (!packed.empty()) {
            for (size_t i = 0; i < order.size(); ++i)
                packed[i].row = uint32_t(i), packed[i].primaryKey = rowPrimaryKeys[i];
            std::sort(packed.begin(), packed.end(), [](const PackedSortKey& a, const PackedSortKey& b) {
                return std::tie(a.first, a.second, a.primaryKey) < std::tie(b.first, b.second, b.primaryKey);
            });
            for (size_t i = 0; i < order.size(); ++i)
                order[i] = packed[i].row;
        } else {
            for (size_t i = 0; i < order.size(); ++i)
                order[i] = uint32_t(i);
            std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
                for (size_t k = 0; k < width; ++k) {
                    auto c = compareSortKeys(rowKeys[a * width + k], rowKeys[b * width + k]);
                    if (c != 0)
                        return descriptors[k].ascending ? c < 0 : c > 0;
                }
                // Ties in the store's order of keys.
                return rowPrimaryKeys[a] < rowPrimaryKeys[b];
            });
        }
        std::vector<ManagedObjectPtr> sorted;
        sorted.reserve(results.size());
        woken.clear();
        for (uint32_t i : order) {
            if (rowWoke[i])
                woken.push_back(results[i].get());
            sorted.push_back(std::move(results[i]));
        }
        results = std::move(sorted);
    }
    for (auto* object : woken)
        object->awakeFromFetch();
    for (auto* object : joinedWoken)
        object->awakeFromFetch();

    if (mode == Mode::Count) {
        if (count)
            *count = request.fetchLimit ? std::min(counted, request.fetchLimit) : counted;
        return results;
    }
    if (inMemory) {
        if (pathDirty) {
            // An object whose key path reaches one the store cannot load hangs on it: it is left out,
            // as the store leaves out a row whose path passes a row that is not there. The first
            // such failure stays the context's store error.
            auto previous = std::exchange(m_storeError, std::nullopt);
            std::optional<ns::Error> reached;
            std::vector<ManagedObjectPtr> matching;
            for (auto& object : results) {
                bool matches = request.predicate.evaluate(*object);
                if (auto failed = std::exchange(m_storeError, std::nullopt)) {
                    if (!reached)
                        reached = std::move(failed);
                    continue;
                }
                if (matches)
                    matching.push_back(object);
            }
            m_storeError = previous ? std::move(previous) : std::move(reached);
            results = std::move(matching);
        }
        for (auto& object : m_dirty) {
            if (object->m_entity == entity && !object->m_deleted && request.predicate.evaluate(*object))
                results.push_back(object);
        }
    }
    if (inMemory || !singleStore) {
        sortObjects(results, request.sortDescriptors);
        if (request.fetchLimit && results.size() > request.fetchLimit)
            results.resize(request.fetchLimit);
    }
    if (!request.relationshipKeyPathsForPrefetching.empty())
        NS_TRY(prefetch(*entity, results, request.relationshipKeyPathsForPrefetching));
    if (batched && request.includesPropertyValues) {
        // Faults that load a batch at a time: the first one touched brings in its batch.
        for (size_t start = 0; start < results.size(); start += request.fetchBatchSize) {
            auto batch = std::make_shared<std::vector<std::weak_ptr<ManagedObject>>>();
            size_t end = std::min(results.size(), start + request.fetchBatchSize);
            for (size_t i = start; i < end; ++i) {
                if (results[i]->m_fault) {
                    batch->push_back(results[i]);
                    results[i]->m_batch = batch;
                }
            }
        }
    }
    if (count)
        *count = results.size();
    if (countOnly)
        results.clear();
    return results;
}

ns::ErrorOr<void> Context::prefetch(const EntityDescription& root, const std::vector<ManagedObjectPtr>& results,
    const std::vector<std::string>& keyPaths)
{
    // The objects at the end of each path prefix: "a" and "a.b" follow "a" once.
    std::map<std::string, std::pair<const EntityDescription*, std::vector<ManagedObject*>>, std::less<>> reached;
    std::vector<ManagedObject*> roots;
    roots.reserve(results.size());
    for (auto& object : results)
        roots.push_back(object.get());
    for (auto& path : keyPaths) {
        const EntityDescription* entity = &root;
        const std::vector<ManagedObject*>* level = &roots;
        size_t start = 0;
        while (start <= path.size()) {
            size_t dot = std::min(path.find('.', start), path.size());
            auto prefix = path.substr(0, dot);
            auto key = std::string_view(path).substr(start, dot - start);
            start = dot + 1;
            if (auto it = reached.find(prefix); it != reached.end()) {
                entity = it->second.first;
                level = &it->second.second;
                continue;
            }
            auto* relationship = entity->relationship(key);
            if (!relationship || relationship->isToMany())
                return makeError(kCoreDataError,
                    "The key path " + path + " to prefetch does not follow to-one relationships of " + root.name()
                        + ".");
            auto destinations = NS_TRY(prefetchToOne(*level, *relationship));
            entity = &relationship->destination();
            auto& entry = reached[prefix];
            entry = { entity, std::move(destinations) };
            level = &entry.second;
        }
    }
    return {};
}

ns::ErrorOr<std::vector<ManagedObject*>> Context::prefetchToOne(
    const std::vector<ManagedObject*>& sources, const RelationshipDescription& relationship)
{
    auto& entity = relationship.destination();
    // The destinations reached so far; the keys to load, by store (destinations known only by key,
    // and destinations that are faults); the sources that wait for theirs. Many sources share a
    // destination (the classes of one course), so the lists are made unique once at the end
    // rather than checked object by object.
    std::vector<ManagedObject*> destinations;
    destinations.reserve(sources.size());
    std::vector<std::pair<uint64_t, int64_t>> wanted;
    std::vector<ManagedObject*> waiting;
    for (auto* source : sources) {
        // A fault's relationships are unknown until it is loaded; prefetching loads no sources.
        if (source->m_fault || source->m_unreachable)
            continue;
        auto& relation = source->m_relations[relationship.index()];
        if (relation.pendingKey) {
            uint64_t token = source->m_objectID.storeToken();
            auto registered = m_registered.find(ObjectID::permanent(entity, token, relation.pendingKey));
            if (registered == m_registered.end()) {
                wanted.emplace_back(token, relation.pendingKey);
                waiting.push_back(source);
                continue;
            }
            relation.pendingKey = 0;
            relation.one.set(registered->second, relationship.retainsDestination());
        }
        auto* destination = relation.one.raw();
        if (!destination)
            continue;
        destinations.push_back(destination);
        if (destination->m_fault)
            wanted.emplace_back(destination->m_objectID.storeToken(), destination->m_objectID.primaryKey());
    }
    std::vector<int64_t> keys;
    // With one store every key has the same token: the store puts the keys in order and drops
    // repeats itself.
    bool oneStore
        = std::all_of(wanted.begin(), wanted.end(), [&](auto& entry) { return entry.first == wanted.front().first; });
    if (oneStore && !wanted.empty()) {
        keys.reserve(wanted.size());
        for (auto& entry : wanted)
            keys.push_back(entry.second);
        NS_TRY(loadKeys(entity, wanted.front().first, keys));
        wanted.clear();
    }
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    for (size_t start = 0; start < wanted.size();) {
        uint64_t token = wanted[start].first;
        keys.clear();
        for (; start < wanted.size() && wanted[start].first == token; ++start)
            keys.push_back(wanted[start].second);
        NS_TRY(loadKeys(entity, token, keys));
    }
    // The waiting sources now find their objects: loaded ones, or faults whose rows were missing.
    for (auto* source : waiting) {
        auto& relation = source->m_relations[relationship.index()];
        auto made = objectForKey(entity, source->m_objectID.storeToken(), relation.pendingKey);
        relation.pendingKey = 0;
        relation.one.set(made, relationship.retainsDestination());
        destinations.push_back(made.get());
    }
    // Each destination once, in the order first reached, through an open-addressed set of addresses.
    size_t capacity = std::bit_ceil(destinations.size() * 2 + 2);
    std::vector<ManagedObject*> seen(capacity, nullptr);
    size_t kept = 0;
    for (auto* destination : destinations) {
        size_t i = size_t((uint64_t(reinterpret_cast<uintptr_t>(destination)) * 0x9E3779B97F4A7C15ull) >> 32);
        for (;; ++i) {
            auto*& slot = seen[i & (capacity - 1)];
            if (slot == destination)
                break;
            if (!slot) {
                slot = destination;
                destinations[kept++] = destination;
                break;
            }
        }
    }
    destinations.resize(kept);
    return destinations;
}

ns::ErrorOr<void> Context::loadKeys(
    const EntityDescription& entity, uint64_t storeToken, const std::vector<int64_t>& keys)
{
    auto store = m_coordinator->storeForToken(storeToken);
    if (!store || keys.empty())
        return {};
    std::vector<ManagedObject*> woken;
    woken.reserve(keys.size());
    {
        std::lock_guard guard(m_coordinator->lock());
        NS_TRY(store->visitRows(entity, keys, [&](sqlite3_stmt* statement) {
            auto id = ObjectID::permanent(entity, storeToken, sqlite3_column_int64(statement, 0));
            auto [it, inserted] = m_registered.try_emplace(id);
            if (inserted) {
                auto object = store->instantiateFromRow(statement, entity);
                object->m_objectID = id;
                object->m_context = this;
                woken.push_back(object.get());
                it->second = std::move(object);
                return;
            }
            auto& object = *it->second;
            if (!object.m_fault)
                return;
            store->readObject(statement, entity, object);
            object.m_fault = false;
            object.m_batch.reset();
            woken.push_back(&object);
        }));
    }
    for (auto* object : woken)
        object->awakeFromFetch();
    return {};
}

} // namespace cd
