#include "cd/Context.h"

#include "cd/Coordinator.h"
#include "cd/Errors.h"
#include "cd/Model.h"
#include "cd/QueryBuilder.h"
#include "cd/SQLiteStore.h"

#include <algorithm>

namespace cd {

ns::ErrorOr<std::vector<ManagedObjectPtr>> Context::executeFetchRequest(const FetchRequest& request)
{
    return fetch(request, false, nullptr);
}

ns::ErrorOr<size_t> Context::countForFetchRequest(const FetchRequest& request)
{
    size_t count = 0;
    auto fetched = fetch(request, true, &count);
    if (fetched.isError())
        return fetched.error();
    return count;
}

ns::ErrorOr<std::vector<ManagedObjectPtr>> Context::fetch(const FetchRequest& request, bool countOnly, size_t* count)
{
    checkThread();
    if (!m_coordinator)
        return makeError(kCoreDataError, "The context has no persistent store coordinator.");
    auto* entity = this->entity(request.entityName);
    if (!entity)
        return makeError(kCoreDataError, "There is no entity named \"" + request.entityName + "\" in the model.");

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
    // With changes on the key paths the predicate is judged in memory for every object.
    auto query = QueryBuilder::compile(*entity, request, mode, !pathDirty, !inMemory && singleStore);
    if (query.isError())
        return query.error();

    std::vector<ManagedObjectPtr> results;
    size_t counted = 0;
    {
        std::lock_guard guard(m_coordinator->lock());
        for (auto& store : stores) {
            auto rows = QueryBuilder::run(*store, *entity, query.value(), mode, &counted);
            if (rows.isError())
                return rows.error();
            for (auto& row : rows.value()) {
                auto id = ObjectID::permanent(*entity, store->token(), row.key);
                ManagedObjectPtr object;
                if (auto it = m_registered.find(id); it != m_registered.end()) {
                    object = it->second;
                    if (inMemory && object->m_dirtyListed)
                        continue; // judged in memory below
                    if (object->m_fault && mode == Mode::Rows) {
                        fillFromRow(*object, row, false);
                        object->m_fault = false;
                        object->awakeFromFetch();
                    }
                } else {
                    object = entity->instantiate();
                    object->m_objectID = id;
                    if (mode == Mode::Rows) {
                        fillFromRow(*object, row, false);
                    } else {
                        object->m_fault = true;
                        for (auto& relation : object->m_relations)
                            relation.manyLoaded = false;
                    }
                    registerObject(object);
                    if (mode == Mode::Rows)
                        object->awakeFromFetch();
                }
                results.push_back(std::move(object));
            }
        }
    }

    if (mode == Mode::Count) {
        if (count)
            *count = request.fetchLimit ? std::min(counted, request.fetchLimit) : counted;
        return results;
    }
    if (inMemory) {
        if (pathDirty)
            results = filterObjects(results, request.predicate);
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

} // namespace cd
