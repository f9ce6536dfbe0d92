/*
 * Turns the objects of a store context into one nested ns::Value: timetables with their courses,
 * classes and class times, then the courses that have no timetable, then the exams. Three fetches
 * run in that order, and one that fails ends the whole report with its error through NS_TRY. What
 * a fetch answers is narrowed to the expected class, sorted by sortBy and turned into
 * dictionaries. The sort keys end in an identifier, so two reports of an unchanged store can be
 * compared.
 */
#include "runner/StoreReport.h"

#include "cd/Context.h"
#include "model/ClassTime.h"
#include "model/Course.h"
#include "model/CourseClass.h"
#include "model/DataHandler.h"
#include "model/Exam.h"
#include "model/Veltrane.h"

#include <algorithm>

namespace {

// An absent date becomes a default ns::Value, so the report functions can list a date's key
// without testing for it first.
ns::Value dateValue(const std::optional<ns::Date>& date) { return date ? ns::Value(date->description()) : ns::Value(); }

ns::Value stringValue(const std::optional<std::string>& string) { return string ? ns::Value(*string) : ns::Value(); }

// Sorts in place and hands the key function the object, not the pointer, so no entry may be null.
// The sort is stable: objects with equal keys keep the order they came in.
template <typename T, typename Key> void sortBy(std::vector<std::shared_ptr<T>>& objects, Key key)
{
    std::stable_sort(objects.begin(), objects.end(), [&](auto& a, auto& b) { return key(*a) < key(*b); });
}

ns::Value classTimeReport(ClassTime& time)
{
    return ns::Value::dictionary({
        { "timeID", time.timeID() },
        { "dayOfWeek", time.dayOfWeek() },
        { "beginAt", dateValue(time.beginAt()) },
        { "endAt", dateValue(time.endAt()) },
        { "status", time.status() },
        { "nextDueDate", dateValue(time.nextDueDate()) },
    });
}

ns::Value courseReport(Course& course)
{
    // The vector is this function's own, so sorting it leaves the order the course keeps alone.
    auto classes = course.courseClasses();
    sortBy(classes, [](CourseClass& c) { return c.classID(); });
    ns::Array classReports;
    for (auto& courseClass : classes) {
        // A class may have no time; classTimeReport needs an object, so an empty value stands in
        // its place.
        auto time = courseClass->time();
        classReports.push_back(ns::Value::dictionary({
            { "classID", courseClass->classID() },
            { "note", stringValue(courseClass->note()) },
            { "startDate", dateValue(courseClass->startDate()) },
            { "endDate", dateValue(courseClass->endDate()) },
            { "weeklyRepeat", courseClass->weeklyRepeat() },
            { "time", time ? classTimeReport(*time) : ns::Value() },
        }));
    }
    return ns::Value::dictionary({
        { "courseID", course.courseID() },
        { "name", course.name() },
        { "note", stringValue(course.note()) },
        { "colorInfo", stringValue(course.colorInfo()) },
        { "shouldAlert", course.shouldAlert() },
        { "classes", ns::Value(std::move(classReports)) },
    });
}

} // namespace

ns::ErrorOr<ns::Value> timetableStoreReport(const std::shared_ptr<cd::Context>& context)
{
    // Comes before the first fetch, since everything below dereferences the context.
    if (!context)
        return ns::Error::withDescription(ns::NSCocoaErrorDomain, 256, "The application has no timetable store.");
    ns::Array tables;
    ns::Array exams;
    auto fetched = NS_TRY(context->executeFetchRequest(cd::FetchRequest::withEntityName("Veltrane")));
    std::vector<std::shared_ptr<Veltrane>> timetables;
    for (auto& object : fetched) {
        // An object of another class is passed over, and the cast also keeps null pointers out of
        // the vector that sortBy dereferences.
        if (auto table = std::dynamic_pointer_cast<Veltrane>(object))
            timetables.push_back(table);
    }
    // Pairs compare by their first part, then by the second: tables with order and ID (1, 9), (0,
    // 4) and (1, 2) come out as (0, 4), (1, 2), (1, 9).
    sortBy(timetables, [](Veltrane& t) { return std::make_pair(t.displayOrder(), t.tableID()); });
    auto current = DataHandler::currentTable();
    for (auto& table : timetables) {
        auto courses = table->courses();
        sortBy(courses, [](Course& c) { return std::make_pair(c.name(), c.courseID()); });
        ns::Array courseReports;
        for (auto& course : courses)
            courseReports.push_back(courseReport(*course));
        tables.push_back(ns::Value::dictionary({
            { "tableID", table->tableID() },
            { "tableName", table->tableName() },
            { "displayOrder", table->displayOrder() },
            { "createdAt", dateValue(table->createdAt()) },
            { "lastModified", dateValue(table->lastModified()) },
            { "current", current == table },
            { "courses", ns::Value(std::move(courseReports)) },
        }));
    }

    // The default timetable is no object: its courses are the ones that belong to no timetable.
    auto request = cd::FetchRequest::withEntityName("Course");
    request.predicate = cd::Predicate::isNil("veltrane");
    auto defaultObjects = NS_TRY(context->executeFetchRequest(request));
    std::vector<std::shared_ptr<Course>> defaultCourses;
    for (auto& object : defaultObjects) {
        if (auto course = std::dynamic_pointer_cast<Course>(object))
            defaultCourses.push_back(course);
    }
    sortBy(defaultCourses, [](Course& c) { return std::make_pair(c.name(), c.courseID()); });
    ns::Array defaultReports;
    for (auto& course : defaultCourses)
        defaultReports.push_back(courseReport(*course));

    auto fetchedExams = NS_TRY(context->executeFetchRequest(cd::FetchRequest::withEntityName("Exam")));
    std::vector<std::shared_ptr<Exam>> examObjects;
    for (auto& object : fetchedExams) {
        if (auto exam = std::dynamic_pointer_cast<Exam>(object))
            examObjects.push_back(exam);
    }
    // An undated exam is placed as if it had a default ns::Date, while its date entry in the
    // report stays empty; exams at one moment go by examID.
    sortBy(examObjects, [](Exam& e) {
        return std::make_pair(e.date().value_or(ns::Date()).timeIntervalSinceReferenceDate(), e.examID());
    });
    for (auto& exam : examObjects) {
        exams.push_back(ns::Value::dictionary({
            { "examID", exam->examID() },
            { "name", exam->name() },
            { "place", exam->place() },
            { "date", dateValue(exam->date()) },
            { "topMost", exam->topMost() },
            { "countDown", exam->countDown() },
            { "isOverdue", exam->isOverdue() },
        }));
    }
    return ns::Value::dictionary({ { "timetables", ns::Value(std::move(tables)) },
        { "defaultCourses", ns::Value(std::move(defaultReports)) }, { "exams", ns::Value(std::move(exams)) } });
}
