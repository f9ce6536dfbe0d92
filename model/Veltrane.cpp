#include "model/Veltrane.h"

#include "model/Course.h"
#include "model/DataHandler.h"
#include "model/TimetableModel.h"
#include "ns/DispatchQueue.h"
#include "ns/KeyedArchiver.h"
#include "ns/KeyedUnarchiver.h"
#include "ns/Thread.h"
#include "ns/UserDefaults.h"

#include <unordered_set>

namespace {
ns::Value optionalValue(const std::optional<ns::Date>& date) { return date ? ns::Value(*date) : ns::Value(); }
} // namespace

std::vector<std::shared_ptr<Course>> Veltrane::courses() const
{
    std::vector<std::shared_ptr<Course>> result;
    for (auto& object : objects("courses")) {
        if (auto course = std::dynamic_pointer_cast<Course>(object))
            result.push_back(std::move(course));
    }
    return result;
}

void Veltrane::prepareForDeletion()
{
    cd::ManagedObject::prepareForDeletion();
    // By now the context no longer fetches this object, so the stored identifier is compared
    // instead of asking DataHandler for the current timetable.
    auto current = ns::UserDefaults::standardUserDefaults().stringForKey(VeltraneCurrentVeltraneIDKey);
    if (!current || *current != tableID())
        return;
    if (ns::Thread::isMainThread()) {
        DataHandler::currentTableDeleted(tableID());
        return;
    }
    // A context of another thread (the store manager's de-duplication) must not reach into the
    // main context nor tell the screens from here; the main thread decides once that context's
    // save has been merged, when no timetable of this identifier is left.
    ns::DispatchQueue::main()->async([id = tableID()] {
        auto stillCurrent = ns::UserDefaults::standardUserDefaults().stringForKey(VeltraneCurrentVeltraneIDKey);
        if (stillCurrent && *stillCurrent == id && !DataHandler::veltraneWithID(id))
            DataHandler::setCurrentTable(nullptr);
    });
}

void Veltrane::encodeWithCoder(ns::KeyedArchiver& coder) const
{
    coder.encodeObject(optionalValue(createdAt()), "VeltraneCreatedAt");
    coder.encodeObject(optionalValue(lastModified()), "VeltraneLastModified");
    coder.encodeObject(value("tableName"), "VeltraneTableName");
    coder.encodeObject(value("tableID"), "VeltraneTableID");
    coder.encodeObject(value("displayOrder"), "VeltraneDisplayOrder");
    ns::Array members;
    for (auto& course : courses()) {
        if (course->isReadable())
            members.push_back(ns::Value(course));
    }
    coder.encodeSet(members, "VeltraneCourses");
}

ns::ErrorOr<void> Veltrane::initWithCoder(ns::KeyedUnarchiver& coder)
{
    auto createdAt = NS_TRY(TimetableDecoding::date(coder, "VeltraneCreatedAt"));
    auto lastModified = NS_TRY(TimetableDecoding::date(coder, "VeltraneLastModified"));
    auto tableName = NS_TRY(TimetableDecoding::text(coder, "VeltraneTableName", kMaxArchivedNameLength));
    auto tableID = NS_TRY(coder.decodeString("VeltraneTableID"));
    auto displayOrder = NS_TRY(TimetableDecoding::integer(coder, "VeltraneDisplayOrder", INT32_MIN, INT32_MAX));
    auto members = NS_TRY(coder.decodeSet("VeltraneCourses"));
    std::vector<cd::ManagedObjectPtr> courses;
    std::unordered_set<const cd::ManagedObject*> named;
    for (auto& member : members.value_or(ns::Array())) {
        auto course = member.objectAs<Course>();
        if (!course)
            return ns::KeyedUnarchiver::corrupt("VeltraneCourses holds something that is not a course.");
        // As a course's classes: a course named twice would be moved, not shared.
        if (course->veltrane() || !named.insert(course.get()).second)
            return ns::KeyedUnarchiver::corrupt("A course is named by two timetables, or twice by one.");
        courses.push_back(course);
    }

    if (createdAt)
        setCreatedAt(*createdAt);
    if (lastModified)
        setLastModified(*lastModified);
    if (tableName)
        setTableName(*tableName);
    if (tableID)
        setTableID(*tableID);
    if (displayOrder)
        setDisplayOrder(int(*displayOrder));
    setObjects("courses", courses);
    return {};
}
