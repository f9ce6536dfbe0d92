#include "cd/EntityDescription.h"
#include "cd/ManagedObject.h"
#include "cd/Model.h"
#include "model/TimetableModel.h"
#include "ns/Object.h"

#include <gtest/gtest.h>

// This binary links the application's library as the runner does, and none of its sources names a
// model class's own file: a class registered by a static object in that file would be missing here.
TEST(ModelRegistration, EveryEntityClassResolvesByName)
{
    auto model = TimetableModel::model();
    ASSERT_NE(model, nullptr);
    ASSERT_EQ(model->entities().size(), 6u);
    for (auto& entity : model->entities()) {
        SCOPED_TRACE(entity->name());
        const ns::Class* cls = ns::classFromString(entity->managedObjectClassName());
        ASSERT_NE(cls, nullptr);
        EXPECT_EQ(cls->superclassName, "NSManagedObject");
        ASSERT_TRUE(cls->create);
        EXPECT_NE(cls->create(), nullptr);
        auto object = entity->instantiate();
        ASSERT_NE(object, nullptr);
        EXPECT_TRUE(object->isKindOfClass(entity->managedObjectClassName()));
        EXPECT_TRUE(object->isKindOfClass("NSManagedObject"));
    }
}
