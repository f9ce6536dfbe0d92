#include "TestModel.h"

#include "cd/Errors.h"

#include <gtest/gtest.h>

using namespace cdtest;

TEST(Model, EntitiesAndPropertiesAreFoundByName)
{
    auto model = makeModel();
    auto* course = model->entity("Course");
    ASSERT_TRUE(course);
    EXPECT_EQ(model->entity("Nothing"), nullptr);
    ASSERT_TRUE(course->attribute("name"));
    EXPECT_EQ(course->attribute("name")->type(), cd::AttributeType::String);
    EXPECT_TRUE(course->attribute("currentColor")->isTransient());
    EXPECT_EQ(course->attribute("veltrane"), nullptr);
    auto* classes = course->relationship("courseClasses");
    ASSERT_TRUE(classes);
    EXPECT_TRUE(classes->isToMany());
    EXPECT_EQ(classes->deleteRule(), cd::DeleteRule::Cascade);
    EXPECT_EQ(&classes->destination(), model->entity("CourseClass"));
    EXPECT_EQ(classes->inverse(), model->entity("CourseClass")->relationship("course"));
    // Many-to-many relationships share one join table.
    auto* photos = course->relationship("photos");
    EXPECT_EQ(photos->storage(), cd::RelationshipDescription::Storage::JoinTable);
    EXPECT_EQ(photos->joinTable(), photos->inverse()->joinTable());
    EXPECT_NE(photos->isJoinTableOwner(), photos->inverse()->isJoinTableOwner());
}

TEST(Model, EntitiesMakeObjectsOfTheirClass)
{
    auto model = makeModel();
    auto time = cd::ManagedObject::create(*model->entity("ClassTime"));
    EXPECT_TRUE(std::dynamic_pointer_cast<ClassTime>(time));
    auto exam = cd::ManagedObject::create(*model->entity("Exam"));
    EXPECT_EQ(exam->className(), "Exam");
    EXPECT_EQ(exam->value("topMost"), ns::Value(false)); // the default value
    EXPECT_EQ(exam->managedObjectContext(), nullptr);
}

TEST(Model, FaultyModelsDoNotFinish)
{
    struct Case {
        const char* name;
        std::function<void(cd::Model&)> build;
    } cases[] = {
        { "unknown destination", [](cd::Model& m) { m.addEntity("A").addToOne("b", "B", ""); } },
        { "inverse that does not point back",
            [](cd::Model& m) {
                m.addEntity("A").addToOne("b", "B", "as");
                m.addEntity("B").addToMany("as", "A", "other").addToOne("other", "A", "");
            } },
        { "duplicate property",
            [](cd::Model& m) {
                m.addEntity("A")
                    .addAttribute("x", cd::AttributeType::String)
                    .addAttribute("x", cd::AttributeType::Integer);
            } },
        { "reserved property name",
            [](cd::Model& m) { m.addEntity("A").addAttribute("_pk", cd::AttributeType::Integer); } },
        { "entity name with an underscore", [](cd::Model& m) { m.addEntity("A_B"); } },
        { "duplicate entity",
            [](cd::Model& m) {
                m.addEntity("A");
                m.addEntity("A");
            } },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto model = cd::Model::create("Faulty");
        c.build(*model);
        auto finished = model->finish();
        ASSERT_TRUE(finished.isError());
        EXPECT_EQ(finished.error().code(), cd::kCoreDataError);
        EXPECT_FALSE(model->isFinished());
    }
}

TEST(Model, NamedModelsAreBuiltOnceAndShared)
{
    int builds = 0;
    cd::Model::registerNamed("Image", [&] {
        ++builds;
        auto model = cd::Model::create("Image");
        model->addEntity("Image")
            .addAttribute("imageURL", cd::AttributeType::String, { .indexed = true })
            .addAttribute("imageData", cd::AttributeType::Binary)
            .addAttribute("lastAccessed", cd::AttributeType::Date);
        return model;
    });
    auto first = cd::Model::named("Image");
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->isFinished());
    EXPECT_EQ(cd::Model::named("Image"), first);
    EXPECT_EQ(builds, 1);
    EXPECT_TRUE(first->entity("Image"));
    EXPECT_EQ(cd::Model::named("Unknown"), nullptr);
    cd::Model::registerNamed("Broken", [] {
        auto model = cd::Model::create("Broken");
        model->addEntity("A").addToOne("b", "Missing", "");
        return model;
    });
    EXPECT_EQ(cd::Model::named("Broken"), nullptr);
}

TEST(Model, TheVersionFollowsWhatShapesTheStore)
{
    EXPECT_EQ(makeModel()->versionHash(), makeModel()->versionHash());
    EXPECT_NE(makeModel()->versionHash(), makeModel(true)->versionHash());
    auto a = cd::Model::create("A");
    a->addEntity("E")
        .addAttribute("x", cd::AttributeType::String)
        .addAttribute("t", cd::AttributeType::String, { .transient = true });
    ASSERT_FALSE(a->finish().isError());
    auto b = cd::Model::create("A");
    b->addEntity("E").addAttribute("x", cd::AttributeType::String);
    ASSERT_FALSE(b->finish().isError());
    EXPECT_EQ(a->versionHash(), b->versionHash()); // transient attributes are not stored
    auto c = cd::Model::create("A");
    c->addEntity("E").addAttribute("x", cd::AttributeType::Integer);
    ASSERT_FALSE(c->finish().isError());
    EXPECT_NE(a->versionHash(), c->versionHash());
}
