#pragma once

#include "cd/Predicate.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace cd {

// One sort key. Nil sorts before every value in ascending order and after every value in descending.
struct SortDescriptor {
    std::string keyPath;
    bool ascending { true };
};

// Which objects of an entity to fetch and in which order.
struct FetchRequest {
    std::string entityName;
    Predicate predicate;
    std::vector<SortDescriptor> sortDescriptors;
    // 0: no limit.
    size_t fetchLimit { 0 };
    // With a batch size, the objects come back as faults and are loaded from the store that many at
    // a time, as they are first touched. 0: load everything at once.
    size_t fetchBatchSize { 0 };
    // false: answer faults (only the identities are read).
    bool includesPropertyValues { true };
    // To-one key paths ("courseClass", "courseClass.course") whose objects are loaded with the
    // fetch, one query per path and store, instead of one fault at a time as they are touched.
    std::vector<std::string> relationshipKeyPathsForPrefetching;

    static FetchRequest withEntityName(std::string name)
    {
        FetchRequest request;
        request.entityName = std::move(name);
        return request;
    }
};

// Sorts objects in memory by the descriptors (through valueForKeyPath, so derived keys work).
void sortObjects(std::vector<std::shared_ptr<ManagedObject>>&, const std::vector<SortDescriptor>&);
// The objects that match the predicate, in their order.
std::vector<std::shared_ptr<ManagedObject>> filterObjects(
    const std::vector<std::shared_ptr<ManagedObject>>&, const Predicate&);

} // namespace cd
