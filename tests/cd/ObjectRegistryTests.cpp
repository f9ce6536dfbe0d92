/*
 * Runs one long random sequence of operations on the object registry and on a standard map side by
 * side. The sizes are compared after each step, and at the end the contents are compared in both
 * directions, so an entry lost, left over or tied to the wrong object shows up.
 */
#include "TestModel.h"

#include "cd/ManagedObject.h"
#include "cd/ObjectRegistry.h"

#include <gtest/gtest.h>

#include <random>
#include <unordered_map>

namespace {

// Random registrations, removals and re-keyings against std::unordered_map. Keys are drawn from a
// small range so that probe runs are long, wrap around the end of the index and are cut by
// removals in every position.
TEST(ObjectRegistry, AgreesWithAStandardMapThroughRandomInsertsErasesAndRekeys)
{
    auto model = cdtest::makeModel();
    auto* entity = model->entity("Course");
    ASSERT_NE(entity, nullptr);
    // A fixed seed gives the same sequence in each run, so a failing step number can be
    // reproduced.
    std::mt19937 random(12345);
    cd::ObjectRegistry registry;
    std::unordered_map<cd::ObjectID, std::shared_ptr<cd::ManagedObject>, cd::ObjectIDHash> oracle;
    // The key settles the whole identifier, including the middle argument: key 5 gives 1 + 5 % 3 =
    // 3.
    auto idFor = [&](int64_t key) { return cd::ObjectID::permanent(*entity, 1 + uint64_t(key % 3), key); };

    for (int step = 0; step < 20000; ++step) {
        auto id = idFor(int64_t(random() % 400));
        switch (random() % 4) {
        case 0:
        case 1: {
            auto [entry, inserted] = registry.try_emplace(id);
            EXPECT_EQ(inserted, !oracle.contains(id));
            if (inserted) {
                entry->second = std::make_shared<cd::ManagedObject>();
                oracle[id] = entry->second;
            }
            EXPECT_EQ(entry->second, oracle[id]);
            break;
        }
        case 2:
            registry.erase(id);
            oracle.erase(id);
            break;
        case 3: {
            // New keys lie in 400 to 799, while insertions and removals draw from 0 to 399, so a
            // moved entry stays until the end.
            auto to = idFor(int64_t(400 + random() % 400));
            if (oracle.contains(to))
                break;
            // The target is known to be free here. The source may be absent, and then both sides
            // must stay unchanged.
            registry.rekey(id, to);
            if (auto node = oracle.extract(id)) {
                node.key() = to;
                oracle.insert(std::move(node));
            }
            break;
        }
        }
        ASSERT_EQ(registry.size(), oracle.size()) << "step " << step;
    }
    for (auto& [id, object] : oracle) {
        auto found = registry.find(id);
        ASSERT_NE(found, registry.end());
        EXPECT_EQ(found->second, object);
    }
    size_t walked = 0;
    for (auto& [id, object] : registry) {
        EXPECT_EQ(oracle.at(id), object);
        ++walked;
    }
    EXPECT_EQ(walked, oracle.size());
    for (int64_t key = 0; key < 800; ++key)
        EXPECT_EQ(registry.find(idFor(key)) != registry.end(), oracle.contains(idFor(key)));
}

} // namespace
