/*
 * Checks that a fetched results controller keeps its sorted, sectioned objects in step with its
 * context, and that a save's user info says which properties changed. Class times reach a
 * timetable through course class and course, so the tests change any link of that chain, save or
 * process the changes, then look at the outcome. Contents are compared as one string that shows
 * sections and order together, and often against a second controller that fetches anew. The order
 * is the same throughout: save the starting data, perform the first fetch, and only then make the
 * change under test.
 */
#include "TestModel.h"

#include "cd/FetchedResultsController.h"

#include "ns/NotificationCenter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>

using namespace cdtest;
using P = cd::Predicate;

namespace {

// Writes the sections as text in which grouping and order both count: section "1" with mon8 and
// mon9, then section "3" with wed10, gives "1:mon8,mon9, 3:wed10,". Each object leaves a trailing
// comma, and no sections at all give an empty string.
std::string describe(const cd::FetchedResultsController& controller)
{
    std::string out;
    for (auto& section : controller.sections()) {
        // Only the first section finds the text empty, as each section adds at least its colon;
        // later ones are set apart by a space.
        out += (out.empty() ? "" : " ") + section.name + ":";
        for (auto& object : section.objects)
            out += object->stringValue("timeID") + ",";
    }
    return out;
}

// Puts a new course class between the course and the time, because the requests reach the
// timetable through "courseClass.course.veltrane". Nothing is saved here; the caller saves.
cd::ManagedObjectPtr addTime(
    cd::Context& context, const cd::ManagedObjectPtr& course, const char* id, int weekday, int hour)
{
    auto courseClass = context.insertNewObject("CourseClass");
    courseClass->setObject("course", course);
    auto time = context.insertNewObject("ClassTime");
    time->setValue("timeID", id);
    time->setValue("dayOfWeek", weekday);
    // Day 0 is used for every time, so "beginAt" orders by hour alone and the weekday counts only
    // through "dayOfWeek".
    time->setValue("beginAt", day(0, hour));
    courseClass->setObject("time", time);
    return time;
}

} // namespace

// Follows one controller through several changes, with the callback counts adding up from step to
// step, so the steps depend on their order.
TEST(FetchedResults, SectionsFollowTheKeyPathAndChangesAreReported)
{
    Stack stack;
    auto& context = *stack.context;
    auto table = context.insertNewObject("Veltrane");
    auto course = context.insertNewObject("Course");
    course->setObject("veltrane", table);
    // This course has no timetable, so its class time tue9 must stay out of the results
    // throughout.
    auto elsewhere = context.insertNewObject("Course");
    // Inserted before mon8 on purpose: the expected "mon8,mon9" can then come only from the sort,
    // not from the order of insertion.
    addTime(context, course, "mon9", 1, 9);
    addTime(context, course, "mon8", 1, 8);
    auto wed = addTime(context, course, "wed10", 3, 10);
    addTime(context, elsewhere, "tue9", 2, 9);
    ASSERT_FALSE(context.save().isError());

    auto request = cd::FetchRequest::withEntityName("ClassTime");
    request.predicate = P::equal("courseClass.course.veltrane", table);
    // The section key is also the first sort key, which keeps the objects of a day next to each
    // other and so in one section.
    request.sortDescriptors = { { "dayOfWeek" }, { "beginAt" } };
    cd::FetchedResultsController controller(request, stack.context, "dayOfWeek");
    int willChange = 0, didChange = 0;
    controller.setWillChangeContent([&] { ++willChange; });
    controller.setDidChangeContent([&] {
        // Checks the pairing from inside the callback: at the first report willChange is already 1
        // while didChange is still 0, so the announcement came first and exactly once.
        EXPECT_EQ(willChange, didChange + 1);
        ++didChange;
    });
    ASSERT_FALSE(controller.performFetch().isError());
    EXPECT_EQ(describe(controller), "1:mon8,mon9, 3:wed10,");
    EXPECT_EQ(controller.fetchedObjects().size(), 3u);
    // A section keeps the key's value as a number beside its name, which is text.
    EXPECT_EQ(controller.sections()[1].value, ns::Value(3));

    // A save that touches nothing the controller shows reports nothing.
    context.insertNewObject("Exam");
    ASSERT_FALSE(context.save().isError());
    EXPECT_EQ(didChange, 0);

    // A change of a shown object, a new object, a moved object: each save reports once.
    wed->setValue("dayOfWeek", 5);
    ASSERT_FALSE(context.save().isError());
    EXPECT_EQ(didChange, 1);
    EXPECT_EQ(describe(controller), "1:mon8,mon9, 5:wed10,");
    // Weekday 0 sorts ahead of the rest, so the new object opens a section at the front instead of
    // joining one.
    addTime(context, course, "sun7", 0, 7);
    ASSERT_FALSE(context.save().isError());
    EXPECT_EQ(didChange, 2);
    EXPECT_EQ(describe(controller), "0:sun7, 1:mon8,mon9, 5:wed10,");

    // Changes are reported before a save when the context processes them.
    course->setObject("veltrane", nullptr);
    context.processPendingChanges();
    EXPECT_EQ(didChange, 3);
    EXPECT_EQ(describe(controller), "");
}

// The exam is never saved, so the fetch also has to find objects that are still pending in the
// context. The unknown entity shows that a bad request is reported by performFetch, not by the
// constructor.
TEST(FetchedResults, AControllerWithoutSectionKeyHasOneSection)
{
    Stack stack;
    auto exam = stack.context->insertNewObject("Exam");
    exam->setValue("name", "x");
    auto request = cd::FetchRequest::withEntityName("Exam");
    cd::FetchedResultsController controller(request, stack.context);
    ASSERT_FALSE(controller.performFetch().isError());
    ASSERT_EQ(controller.sections().size(), 1u);
    EXPECT_EQ(controller.sections()[0].objects, std::vector<cd::ManagedObjectPtr>({ exam }));
    auto bad = cd::FetchRequest::withEntityName("Nothing");
    cd::FetchedResultsController failing(bad, stack.context);
    EXPECT_TRUE(failing.performFetch().isError());
}

namespace {

// Two timetables: "mine" with course A (class times Monday 8:00 and 9:00 and Wednesday 10:00), the
// other with course B (Tuesday 9:00); an exam and a photo of A besides.
struct Week {
    // Keeps a reference to the stack's context, so the stack must outlive the week.
    explicit Week(Stack& stack)
        : context(*stack.context)
    {
        mine = context.insertNewObject("Veltrane");
        mine->setValue("tableName", "Mine");
        other = context.insertNewObject("Veltrane");
        other->setValue("tableName", "Other");
        a = context.insertNewObject("Course");
        a->setValue("name", "A");
        a->setObject("veltrane", mine);
        b = context.insertNewObject("Course");
        b->setValue("name", "B");
        b->setObject("veltrane", other);
        mon9 = addTime(context, a, "mon9", 1, 9);
        mon8 = addTime(context, a, "mon8", 1, 8);
        wed10 = addTime(context, a, "wed10", 3, 10);
        tue9 = addTime(context, b, "tue9", 2, 9);
        photo = context.insertNewObject("Photo");
        photo->setValue("photoID", "p");
        exam = context.insertNewObject("Exam");
        exam->setValue("name", "Exam");
        // The save leaves nothing pending, so the next save carries only what a test changes. It
        // is an EXPECT because the ASSERT macros return from the function, which a constructor
        // does not allow.
        EXPECT_FALSE(context.save().isError());
    }

    cd::FetchRequest request() const
    {
        auto request = cd::FetchRequest::withEntityName("ClassTime");
        request.predicate = P::equal("courseClass.course.veltrane", mine);
        request.sortDescriptors = { { "dayOfWeek" }, { "beginAt" } };
        return request;
    }

    cd::Context& context;
    cd::ManagedObjectPtr mine, other, a, b, mon9, mon8, wed10, tue9, photo, exam;
};

// What a controller of its own, fetching now, holds: the objects and their sections.
::testing::AssertionResult holdsAsAFreshFetch(const cd::FetchedResultsController& controller)
{
    // Uses the same context, in which a row is represented by one object, so the lists can be
    // compared by pointer.
    cd::FetchedResultsController fresh(
        controller.fetchRequest(), controller.managedObjectContext(), controller.sectionNameKeyPath());
    if (auto fetched = fresh.performFetch(); fetched.isError())
        return ::testing::AssertionFailure() << "the fresh fetch failed: " << fetched.error().localizedDescription();
    // The object lists alone would miss a wrong grouping, since the same objects in the same order
    // can be split into different sections.
    if (fresh.fetchedObjects() != controller.fetchedObjects() || describe(fresh) != describe(controller))
        return ::testing::AssertionFailure()
            << "holds \"" << describe(controller) << "\", a fresh fetch gives \"" << describe(fresh) << "\"";
    return ::testing::AssertionSuccess();
}

} // namespace

// A save that cannot change which class times the week holds, nor their order or days, is answered
// without fetching; every other save fetches, and either way the controller holds what a fresh
// fetch finds.
TEST(FetchedResults, SavesThatCannotMoveTheResultsAreAnsweredWithoutAFetch)
{
    struct Case {
        const char* name;
        std::function<void(Week&)> change;
        // When false, the number of fetches is not checked at all.
        bool withoutFetch; // the controller must not fetch for it
        // Differs from the next field for the end of a shown class: the object changed, so it is
        // reported, yet neither its place nor its section did.
        bool reported; // the content-changed callbacks run
        bool resultsChange; // the week after it differs from the week before
    };
    // What matters is whether a change touches the links of the predicate, "dayOfWeek" or
    // "beginAt". Renaming the timetable does not, because the predicate compares the object and
    // not its name. Moving mon9 to 7:00 does: the text becomes "1:mon9,mon8, 3:wed10,".
    const Case cases[] = {
        { "the course of shown classes renamed", [](Week& w) { w.a->setValue("name", "A2"); }, true, false, false },
        { "a course class's note", [](Week& w) { w.mon9->object("courseClass")->setValue("note", "n"); }, true, false,
            false },
        { "the timetable renamed", [](Week& w) { w.mine->setValue("tableName", "Mine 2"); }, true, false, false },
        { "a shown class time's end", [](Week& w) { w.wed10->setValue("endAt", day(0, 12)); }, true, true, false },
        { "a class time of the other timetable", [](Week& w) { w.tue9->setValue("timeID", "tue9b"); }, true, false,
            false },
        { "the course moved to the other timetable", [](Week& w) { w.a->setObject("veltrane", w.other); }, false, true,
            true },
        { "the other course moved in", [](Week& w) { w.b->setObject("veltrane", w.mine); }, false, true, true },
        { "the other timetable takes the course", [](Week& w) { w.other->addObject("courses", w.a); }, false, true,
            true },
        { "a class time moved to Friday", [](Week& w) { w.mon9->setValue("dayOfWeek", 5); }, false, true, true },
        { "a class time moved before another", [](Week& w) { w.mon9->setValue("beginAt", day(0, 7)); }, false, true,
            true },
        { "a course class given to the other course",
            [](Week& w) { w.wed10->object("courseClass")->setObject("course", w.b); }, false, true, true },
        { "a class time added", [](Week& w) { addTime(w.context, w.a, "thu9", 4, 9); }, false, true, true },
        { "a class time deleted", [](Week& w) { w.context.deleteObject(w.mon8); }, false, true, true },
        { "an exam added", [](Week& w) { w.context.insertNewObject("Exam")->setValue("name", "x"); }, false, false,
            false },
        { "an exam deleted", [](Week& w) { w.context.deleteObject(w.exam); }, false, false, false },
        { "a photo of the course", [](Week& w) { w.photo->addObject("course", w.a); }, false, false, false },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new stack for each case keeps one case's change out of the next.
        Stack stack;
        Week week(stack);
        cd::FetchedResultsController controller(week.request(), stack.context, "dayOfWeek");
        int willChange = 0, didChange = 0;
        controller.setWillChangeContent([&] { ++willChange; });
        controller.setDidChangeContent([&] { ++didChange; });
        ASSERT_FALSE(controller.performFetch().isError());
        ASSERT_EQ(describe(controller), "1:mon8,mon9, 3:wed10,");
        auto before = describe(controller);

        c.change(week);
        // Read after the change and before the save, so that fetches made by the change itself are
        // not counted.
        size_t fetches = week.context.fetchCountForTesting();
        ASSERT_FALSE(week.context.save().isError());
        if (c.withoutFetch) {
            EXPECT_EQ(week.context.fetchCountForTesting(), fetches);
        }
        // Must follow the count check, as the fresh controller fetches through the same context
        // and would raise the count.
        EXPECT_TRUE(holdsAsAFreshFetch(controller));
        EXPECT_EQ(describe(controller) != before, c.resultsChange) << describe(controller);
        EXPECT_EQ(didChange, c.reported ? 1 : 0);
        EXPECT_EQ(willChange, didChange);
    }
}

// Sections by a key the class derives from another (whether the class begins in the morning): a
// change of what it derives from regroups the week.
TEST(FetchedResults, SectionsByADerivedKeyFollowWhatItDerivesFrom)
{
    Stack stack;
    Week week(stack);
    auto request = week.request();
    // Sorting by "timeID" leaves the section key unsorted. Once mon9 begins at 14:00 it splits the
    // morning classes, and "1" appears twice: a section is a run of neighbours with equal values,
    // not a collection of all equal ones.
    request.sortDescriptors = { { "timeID" } };
    cd::FetchedResultsController controller(request, stack.context, "isMorning");
    ASSERT_FALSE(controller.performFetch().isError());
    ASSERT_EQ(describe(controller), "1:mon8,mon9,wed10,");
    week.mon9->setValue("beginAt", day(0, 14));
    ASSERT_FALSE(stack.context->save().isError());
    EXPECT_TRUE(holdsAsAFreshFetch(controller));
    EXPECT_EQ(describe(controller), "1:mon8, 0:mon9, 1:wed10,");
}

// A save that takes another writer's values for the properties it did not change may have changed
// any of them: the course moved to the other timetable by another context leaves the week even
// though this context only renamed it.
TEST(FetchedResults, ASaveThatTookTheStoresValuesFetchesAgain)
{
    Stack stack;
    Week week(stack);
    // On a conflict this context's own changes win property by property, and the rest comes from
    // the store: here the name stays "A2" and the timetable becomes the other one.
    stack.context->setMergePolicy(cd::MergePolicy::MergeByPropertyObjectTrump);
    cd::FetchedResultsController controller(week.request(), stack.context, "dayOfWeek");
    ASSERT_FALSE(controller.performFetch().isError());
    auto elsewhere = stack.newContext();
    // Objects belong to their context, so both ends of the relationship are looked up by ID in the
    // second context before they are joined.
    auto course = elsewhere->existingObjectWithID(week.a->objectID()).value();
    course->setObject("veltrane", elsewhere->existingObjectWithID(week.other->objectID()).value());
    ASSERT_FALSE(elsewhere->save().isError());

    // Made after the other context has saved, so this save meets a row that has changed since it
    // was read.
    week.a->setValue("name", "A2");
    ASSERT_FALSE(stack.context->save().isError());
    EXPECT_EQ(week.a->object("veltrane"), week.other);
    EXPECT_TRUE(holdsAsAFreshFetch(controller));
    EXPECT_EQ(describe(controller), "");
}

// The did-save notification names, for each updated object, the properties the save changed, and
// the user info gives them back; what it cannot vouch for reads as unknown.
TEST(SaveChanges, TheUserInfoNamesTheChangedPropertiesOfEachUpdatedObject)
{
    Stack stack;
    Week week(stack);
    ns::Dictionary saved;
    // Added after the week's own save, so the captured user info is that of the save below.
    auto observer = ns::NotificationCenter::defaultCenter().addObserver(cd::ContextDidSaveNotification,
        stack.context.get(), nullptr, [&](const ns::Notification& notification) { saved = notification.userInfo; });
    week.a->setValue("name", "A2");
    week.a->setValue("note", "n");
    week.a->setObject("veltrane", week.other);
    week.wed10->setValue("endAt", day(0, 12));
    ASSERT_FALSE(stack.context->save().isError());

    auto changes = cd::SaveChanges::fromUserInfo(saved);
    EXPECT_FALSE(changes.hasUnknownObjects);
    using Names = std::vector<std::string>;
    // Gives nullopt when no names are known for the object, which differs from an empty list. The
    // names are copied and sorted so that the comparison does not depend on their order.
    auto keysOf = [&](const cd::ManagedObjectPtr& object) -> std::optional<Names> {
        auto* names = changes.changedKeysOf(*object);
        if (!names)
            return std::nullopt;
        auto sorted = *names;
        std::sort(sorted.begin(), sorted.end());
        return sorted;
    };
    // Two objects were edited by attribute or link, course A and wed10; the two timetables count
    // as well, because moving A changes the "courses" of both.
    EXPECT_EQ(changes.updated.size(), 4u);
    EXPECT_EQ(keysOf(week.a), (Names { "name", "note", "veltrane" }));
    EXPECT_EQ(keysOf(week.mine), (Names { "courses" }));
    EXPECT_EQ(keysOf(week.other), (Names { "courses" }));
    EXPECT_EQ(keysOf(week.wed10), (Names { "endAt" }));
    EXPECT_EQ(keysOf(week.b), std::nullopt);

    // Round trips, and user infos that say less.
    auto again = cd::SaveChanges::fromUserInfo(changes.userInfo());
    EXPECT_EQ(again.updated, changes.updated);
    EXPECT_EQ(again.changedKeys, changes.changedKeys);
    struct Case {
        const char* name;
        std::function<void(ns::Dictionary&)> edit;
        bool unknownObjects;
        bool keysKnown;
    };
    // Each edit spoils one part of the user info. One entry of names cannot be matched to four
    // updated objects, so the names are dropped while the objects stay known. A URI string or a
    // number where objects belong makes the objects themselves unknown.
    const Case cases[] = {
        { "as saved", [](ns::Dictionary&) {}, false, true },
        { "without the names", [](ns::Dictionary& info) { info.remove(cd::UpdatedKeysKey); }, false, false },
        { "names of another length",
            [](ns::Dictionary& info) { info.set(cd::UpdatedKeysKey, ns::Value(ns::Array { ns::Value() })); }, false,
            false },
        { "an import's URIs",
            [](ns::Dictionary& info) {
                info.set(cd::InsertedObjectsKey, ns::Value(ns::Array { ns::Value("x-coredata://store/Course/p9") }));
            },
            true, false },
        { "a list that is not one", [](ns::Dictionary& info) { info.set(cd::DeletedObjectsKey, ns::Value(3)); }, true,
            false },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Edits a copy, so every case starts from the info as saved.
        auto info = saved;
        c.edit(info);
        auto read = cd::SaveChanges::fromUserInfo(info);
        EXPECT_EQ(read.hasUnknownObjects, c.unknownObjects);
        EXPECT_EQ(read.changedKeysOf(*week.a) != nullptr, c.keysKnown);
    }

    // A merge knows no names: an editor's save merged here fetches the week again.
    cd::FetchedResultsController controller(week.request(), stack.context, "dayOfWeek");
    // The week is empty at this point, as course A went to the other timetable above; tue9 can
    // therefore appear only through the merge.
    ASSERT_FALSE(controller.performFetch().isError());
    auto editor = stack.newContext();
    auto course = editor->existingObjectWithID(week.b->objectID()).value();
    course->setObject("veltrane", editor->existingObjectWithID(week.mine->objectID()).value());
    ns::Dictionary editorSave;
    auto editorObserver = ns::NotificationCenter::defaultCenter().addObserver(cd::ContextDidSaveNotification,
        editor.get(), nullptr, [&](const ns::Notification& notification) { editorSave = notification.userInfo; });
    ASSERT_FALSE(editor->save().isError());
    // The editor's save reaches this context's objects through this call, which hands over the
    // user info captured from the editor's notification.
    stack.context->mergeChangesFromContextDidSave(editorSave);
    EXPECT_TRUE(holdsAsAFreshFetch(controller));
    EXPECT_EQ(describe(controller), "2:tue9,");
}
