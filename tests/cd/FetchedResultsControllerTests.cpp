#include "TestModel.h"

#include "cd/FetchedResultsController.h"

#include <gtest/gtest.h>

using namespace cdtest;
using P = cd::Predicate;

namespace {

std::string describe(const cd::FetchedResultsController& controller)
{
    std::string out;
    for (auto& section : controller.sections()) {
        out += (out.empty() ? "" : " ") + section.name + ":";
        for (auto& object : section.objects)
            out += object->stringValue("timeID") + ",";
    }
    return out;
}

cd::ManagedObjectPtr addTime(
    cd::Context& context, const cd::ManagedObjectPtr& course, const char* id, int weekday, int hour)
{
    auto courseClass = context.insertNewObject("CourseClass");
    courseClass->setObject("course", course);
    auto time = context.insertNewObject("ClassTime");
    time->setValue("timeID", id);
    time->setValue("dayOfWeek", weekday);
    time->setValue("beginAt", day(0, hour));
    courseClass->setObject("time", time);
    return time;
}

} // namespace

TEST(FetchedResults, SectionsFollowTheKeyPathAndChangesAreReported)
{
    Stack stack;
    auto& context = *stack.context;
    auto table = context.insertNewObject("Veltrane");
    auto course = context.insertNewObject("Course");
    course->setObject("veltrane", table);
    auto elsewhere = context.insertNewObject("Course");
    addTime(context, course, "mon9", 1, 9);
    addTime(context, course, "mon8", 1, 8);
    auto wed = addTime(context, course, "wed10", 3, 10);
    addTime(context, elsewhere, "tue9", 2, 9);
    ASSERT_FALSE(context.save().isError());

    auto request = cd::FetchRequest::withEntityName("ClassTime");
    request.predicate = P::equal("courseClass.course.veltrane", table);
    request.sortDescriptors = { { "dayOfWeek" }, { "beginAt" } };
    cd::FetchedResultsController controller(request, stack.context, "dayOfWeek");
    int willChange = 0, didChange = 0;
    controller.setWillChangeContent([&] { ++willChange; });
    controller.setDidChangeContent([&] {
        EXPECT_EQ(willChange, didChange + 1);
        ++didChange;
    });
    ASSERT_FALSE(controller.performFetch().isError());
    EXPECT_EQ(describe(controller), "1:mon8,mon9, 3:wed10,");
    EXPECT_EQ(controller.fetchedObjects().size(), 3u);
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
