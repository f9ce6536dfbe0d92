/*
 * Builds small models in code and checks what they yield once finish() has run: descriptions found
 * by name, a version hash, and objects of the right class. A model is described first, then
 * finished, and its entities are used after that; faulty descriptions must be refused at that
 * step. Two tests go on to the objects themselves. One takes objects of several kinds of class
 * through a store into a second context, the other registers a class after its entity is already
 * in use.
 */
#include "TestModel.h"

#include "cd/Errors.h"

#include <gtest/gtest.h>

using namespace cdtest;

TEST(Model, EntitiesAndPropertiesAreFoundByName)
{
    auto model = makeModel();
    auto* course = model->entity("Course");
    // Lookups by name give null for an unknown name, so this stops the test before the pointer is
    // followed below.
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
    // Compared by address: after finish() both ends of a relationship lead to the one description
    // the entity holds, not to copies.
    EXPECT_EQ(classes->inverse(), model->entity("CourseClass")->relationship("course"));
    // Many-to-many relationships share one join table.
    auto* photos = course->relationship("photos");
    EXPECT_EQ(photos->storage(), cd::RelationshipDescription::Storage::JoinTable);
    EXPECT_EQ(photos->joinTable(), photos->inverse()->joinTable());
    // The two flags must differ, so exactly one side owns the shared table. Two owners or none
    // would make them equal.
    EXPECT_NE(photos->isJoinTableOwner(), photos->inverse()->isJoinTableOwner());
}

TEST(Model, EntitiesMakeObjectsOfTheirClass)
{
    auto model = makeModel();
    // Objects can be made from an entity alone, with no context or store. They have their class
    // and default values, but managedObjectContext() stays null.
    auto time = cd::ManagedObject::create(*model->entity("ClassTime"));
    EXPECT_TRUE(std::dynamic_pointer_cast<ClassTime>(time));
    auto exam = cd::ManagedObject::create(*model->entity("Exam"));
    EXPECT_EQ(exam->className(), "Exam");
    EXPECT_EQ(exam->value("topMost"), ns::Value(false)); // the default value
    EXPECT_EQ(exam->managedObjectContext(), nullptr);
}

TEST(Model, FaultyModelsDoNotFinish)
{
    // Each build function gets an empty model and puts one kind of fault into it. The loop calls
    // finish() itself, so a builder only describes.
    struct Case {
        const char* name;
        std::function<void(cd::Model&)> build;
    } cases[] = {
        { "unknown destination", [](cd::Model& m) { m.addEntity("A").addToOne("b", "B", ""); } },
        { "inverse that does not point back",
            [](cd::Model& m) {
                // A.b names "as" as its inverse, but B.as names "other", so going from b to its
                // inverse and on again does not lead back to b.
                m.addEntity("A").addToOne("b", "B", "as");
                m.addEntity("B").addToMany("as", "A", "other").addToOne("other", "A", "");
            } },
        { "duplicate property",
            [](cd::Model& m) {
                // The types differ as well, but the repeated name is the fault: a lookup by name
                // could not tell the two apart.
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
        // The add calls let the fault pass and still return something to chain on; the error comes
        // out here, once the whole description is known.
        auto finished = model->finish();
        ASSERT_TRUE(finished.isError());
        EXPECT_EQ(finished.error().code(), cd::kCoreDataError);
        // A failed finish() leaves the model marked as unfinished, so a caller can tell it from a
        // usable one later.
        EXPECT_FALSE(model->isFinished());
    }
}

TEST(Model, NamedModelsAreBuiltOnceAndShared)
{
    // Counts the runs of the builder, to show that the second lookup does not build again.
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
    // The builder returns its model without calling finish(), so named() has finished it before
    // handing it out.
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
    // The to-one relationship points to an entity that does not exist, so the model cannot finish.
    // named() then gives null, the same answer as for a name that was never registered.
    EXPECT_EQ(cd::Model::named("Broken"), nullptr);
}

TEST(Model, TheVersionFollowsWhatShapesTheStore)
{
    // Two models built separately from the same description must hash alike. If the hash depended
    // on addresses or on the run, a store could not be matched to its model when it is opened
    // again.
    EXPECT_EQ(makeModel()->versionHash(), makeModel()->versionHash());
    EXPECT_NE(makeModel()->versionHash(), makeModel(true)->versionHash());
    // All three models are called "A" with an entity "E", so a difference between their hashes can
    // come only from the attributes.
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
    // Only the type of x differs here, String against Integer, and that alone must change the
    // hash.
    EXPECT_NE(a->versionHash(), c->versionHash());
}

namespace {

// A class with state of its own beside the entity's slots.
class Tagged : public cd::ManagedObject {
public:
    // The initial value shows that the constructor ran; the factory below overwrites it, which
    // tells objects made by the factory from the others.
    std::string tag { "tagged" };
};

} // namespace

// However an entity's class is given (setClass, a factory, a class registered by name, or none),
// its objects keep their own state and every value and link, through a save and a fetch into
// another context. Wide objects (more than 64 properties) and bare ones (none) too.
TEST(Model, ObjectsOfEveryKindOfClassHoldTheirValuesAndLinks)
{
    // The entity ByName below gives this name as text, with no C++ type, so its objects can be
    // Tagged only through this registration.
    ns::registerClassOf<Tagged>("KindsByName", "NSManagedObject");
    auto model = cd::Model::create("Kinds");
    auto& plain = model->addEntity("Plain").addAttribute("label", cd::AttributeType::String);
    // Gives an entity the common attributes and both ends of a link to Plain: the to-one "plain"
    // here and a to-many on Plain under the given name. Each kind has a to-many of its own, so
    // links of different kinds cannot mix. It uses the reference to Plain while more entities are
    // added, so that reference has to stay valid.
    auto withValues = [&](cd::EntityDescription& entity, const char* inverse) -> cd::EntityDescription& {
        plain.addToMany(inverse, entity.name(), "plain");
        return entity.addAttribute("text", cd::AttributeType::String)
            .addAttribute("number", cd::AttributeType::Integer, {}, 7)
            .addAttribute("when", cd::AttributeType::Date)
            .addToOne("plain", "Plain", inverse);
    };
    withValues(model->addEntity("ByClass").setClass<Tagged>(), "byClass");
    withValues(model->addEntity("ByFactory").setFactory([] {
        auto object = std::make_shared<Tagged>();
        object->tag = "factory";
        return object;
    }),
        "byFactory");
    withValues(model->addEntity("ByName", "KindsByName"), "byName");
    withValues(model->addEntity("Unclassed"), "unclassed");
    auto& wide = withValues(model->addEntity("Wide"), "wide");
    // With text, number, when and plain this makes 74 properties, past the 64 that one machine
    // word of flags could cover.
    for (int i = 0; i < 70; ++i)
        wide.addAttribute("a" + std::to_string(i), cd::AttributeType::Integer);
    model->addEntity("Bare");
    ASSERT_FALSE(model->finish().isError());

    test::TempDir dir;
    auto coordinator = cd::Coordinator::create(model);
    ASSERT_TRUE(coordinator->addSQLiteStore((dir / "Kinds.sqlite").string()).hasValue());
    // Both contexts use the one coordinator but register their own objects, so the second must get
    // its values from the store.
    auto newContext = [&] {
        auto context = cd::Context::create();
        context->setPersistentStoreCoordinator(coordinator);
        return context;
    };
    struct Kind {
        const char* entity;
        const char* tag; // null: plain objects
        const char* inverse;
    };
    const Kind kinds[] = { { "ByClass", "tagged", "byClass" }, { "ByFactory", "factory", "byFactory" },
        { "ByName", "tagged", "byName" }, { "Unclassed", nullptr, "unclassed" }, { "Wide", nullptr, "wide" } };
    // An object that is not a Tagged gives "none", so the same comparison serves the kinds that
    // have no class of their own.
    auto tagOf = [](const cd::ManagedObjectPtr& object) {
        auto tagged = std::dynamic_pointer_cast<Tagged>(object);
        return tagged ? tagged->tag : std::string("none");
    };
    // Long enough to live outside the string itself.
    auto textFor = [](const char* entity) { return std::string(entity) + std::string(80, '~'); };

    auto context = newContext();
    auto anchor = context->insertNewObject("Plain");
    anchor->setValue("label", "anchor");
    context->insertNewObject("Bare");
    for (auto& kind : kinds) {
        SCOPED_TRACE(kind.entity);
        auto object = context->insertNewObject(kind.entity);
        ASSERT_TRUE(object);
        EXPECT_EQ(tagOf(object), kind.tag ? kind.tag : "none");
        EXPECT_EQ(object->value("number"), ns::Value(7));
        object->setValue("text", textFor(kind.entity));
        object->setValue("when", day(3, 9));
        object->setObject("plain", anchor);
        if (std::string(kind.entity) == "Wide") {
            // The first and the last of the numbered attributes and two neighbours in the middle.
            // Each gets its number plus 100, so a value that landed in the wrong slot shows: a64
            // must read 164.
            for (int i : { 0, 63, 64, 69 })
                object->setValue("a" + std::to_string(i), i + 100);
            auto changed = object->changedValues();
            std::vector<std::string> keys;
            for (auto& [key, value] : changed)
                keys.push_back(key);
            // Sorted as text, so the check does not depend on the order in which changes are
            // listed. "number" is missing from the expected keys because its default of 7 is not a
            // change.
            std::sort(keys.begin(), keys.end());
            EXPECT_EQ(keys, (std::vector<std::string> { "a0", "a63", "a64", "a69", "plain", "text", "when" }));
            EXPECT_EQ(changed.find("a64")->integerValue(), 164);
        }
        // Only the to-one side was set. The to-many side on the anchor must follow at once, before
        // any save.
        EXPECT_EQ(anchor->objects(kind.inverse), (std::vector<cd::ManagedObjectPtr> { object }));
    }
    auto saved = context->save();
    ASSERT_FALSE(saved.isError()) << saved.error().localizedDescription();

    auto other = newContext();
    for (auto& kind : kinds) {
        SCOPED_TRACE(kind.entity);
        auto fetched = other->executeFetchRequest(cd::FetchRequest::withEntityName(kind.entity));
        ASSERT_TRUE(fetched.hasValue());
        ASSERT_EQ(fetched->size(), 1u);
        auto& object = fetched->front();
        EXPECT_EQ(tagOf(object), kind.tag ? kind.tag : "none");
        // Filling an object from its row must not count as editing it.
        EXPECT_FALSE(object->hasChanges());
        EXPECT_TRUE(object->changedValues().empty());
        EXPECT_EQ(object->stringValue("text"), textFor(kind.entity));
        EXPECT_EQ(object->value("number"), ns::Value(7));
        EXPECT_EQ(object->dateValue("when"), day(3, 9));
        auto partner = object->object("plain");
        ASSERT_TRUE(partner);
        EXPECT_EQ(partner->stringValue("label"), "anchor");
        EXPECT_EQ(partner->objects(kind.inverse), (std::vector<cd::ManagedObjectPtr> { object }));
        if (std::string(kind.entity) == "Wide") {
            for (int i = 0; i < 70; ++i) {
                // The attributes left alone must come back as null values, not as 0.
                bool set = i == 0 || i == 63 || i == 64 || i == 69;
                EXPECT_EQ(object->value("a" + std::to_string(i)), set ? ns::Value(i + 100) : ns::Value()) << i;
            }
            // a65 was stored as null and lies next to a64, which has a value. Setting it must mark
            // this one property and no neighbour.
            object->setValue("a65", 1);
            auto changed = object->changedValues();
            ASSERT_EQ(changed.size(), 1u);
            EXPECT_TRUE(changed.find("a65"));
        }
    }
    // An entity without properties still gets a row for its object, and the row is found again.
    auto bare = other->executeFetchRequest(cd::FetchRequest::withEntityName("Bare"));
    ASSERT_TRUE(bare.hasValue());
    EXPECT_EQ(bare->size(), 1u);
}

// An entity whose class is registered only after its first objects were made makes objects of
// that class from then on, however many plain ones came before.
TEST(Model, AClassRegisteredLaterIsUsedFromThenOn)
{
    // Class registrations last as long as the process. A new name for each run keeps a repeated
    // test from finding the class already registered, which would break the first loop.
    static int s_run = 0;
    std::string className = "LateTagged" + std::to_string(++s_run);
    auto model = cd::Model::create("Late");
    model->addEntity("Late", className).addAttribute("text", cd::AttributeType::String);
    ASSERT_FALSE(model->finish().isError());
    auto& entity = *model->entity("Late");
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(std::dynamic_pointer_cast<Tagged>(cd::ManagedObject::create(entity)));
    // Registering some other class may make the entity look again, but must not change what it
    // makes.
    ns::registerClassOf<cd::ManagedObject>((className + "-other").c_str(), "NSManagedObject");
    EXPECT_FALSE(std::dynamic_pointer_cast<Tagged>(cd::ManagedObject::create(entity)));
    ns::registerClassOf<Tagged>(className.c_str(), "NSManagedObject");
    // The failed lookups before this must not have been remembered for good.
    for (int i = 0; i < 3; ++i) {
        auto object = cd::ManagedObject::create(entity);
        EXPECT_TRUE(std::dynamic_pointer_cast<Tagged>(object));
        EXPECT_EQ(object->entity().name(), "Late");
    }
}
