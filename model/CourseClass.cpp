/*
 * Reads and writes a weekly class's optional attributes and its links to a course and a time, and
 * archives the class with its time. An empty optional is stored as a null value. Decoding reads
 * all keys and checks the time's owner before it sets anything, so a refused archive leaves the
 * class's own attributes unchanged.
 */
#include "model/CourseClass.h"

#include "model/ClassTime.h"
#include "model/Course.h"
#include "model/TimetableModel.h"
#include "ns/KeyedArchiver.h"
#include "ns/KeyedUnarchiver.h"

std::optional<std::string> CourseClass::note() const
{
    auto value = this->value("note");
    // A null value is not a string either, so a class without a note gives an empty optional, not
    // an empty string.
    if (!value.isString())
        return std::nullopt;
    return value.string();
}

void CourseClass::setNote(const std::optional<std::string>& note)
{
    setValue("note", note ? ns::Value(*note) : ns::Value());
}

void CourseClass::setStartDate(std::optional<ns::Date> date)
{
    setValue("startDate", date ? ns::Value(*date) : ns::Value());
}

void CourseClass::setEndDate(std::optional<ns::Date> date)
{
    setValue("endDate", date ? ns::Value(*date) : ns::Value());
}

std::shared_ptr<Course> CourseClass::course() const { return objectAs<Course>("course"); }

void CourseClass::setCourse(const std::shared_ptr<Course>& course) { setObject("course", course); }

std::shared_ptr<ClassTime> CourseClass::time() const { return objectAs<ClassTime>("time"); }

void CourseClass::setTime(const std::shared_ptr<ClassTime>& time) { setObject("time", time); }

void CourseClass::encodeWithCoder(ns::KeyedArchiver& coder) const
{
    auto date = [](std::optional<ns::Date> value) { return value ? ns::Value(*value) : ns::Value(); };
    coder.encodeObject(value("classID"), "CourseClassClassID");
    coder.encodeObject(date(endDate()), "CourseClassEndDate");
    coder.encodeObject(value("note"), "CourseClassNote");
    coder.encodeObject(ns::Value(weeklyRepeat()), "CourseClassWeeklyRepeat");
    coder.encodeObject(date(startDate()), "CourseClassStartDate");
    // The course is written here, but initWithCoder does not read it back: the decoding course
    // takes its classes through its own set.
    coder.encodeObject(ns::Value(course()), "CourseClassCourse");
    auto classTime = time();
    // A time that is missing or no longer readable is archived as null, and decoding then gives a
    // class without a time.
    coder.encodeObject(classTime && classTime->isReadable() ? ns::Value(classTime) : ns::Value(), "CourseClassTime");
}

ns::ErrorOr<void> CourseClass::initWithCoder(ns::KeyedUnarchiver& coder)
{
    auto classID = NS_TRY(coder.decodeString("CourseClassClassID"));
    auto endDate = NS_TRY(TimetableDecoding::date(coder, "CourseClassEndDate"));
    auto note = NS_TRY(TimetableDecoding::text(coder, "CourseClassNote", kMaxArchivedNoteLength));
    auto weeklyRepeat = NS_TRY(TimetableDecoding::integer(coder, "CourseClassWeeklyRepeat", 0, kMaxWeeklyRepeat));
    auto startDate = NS_TRY(TimetableDecoding::date(coder, "CourseClassStartDate"));
    auto time = NS_TRY(coder.decodeObjectOfClass<ClassTime>("CourseClassTime"));
    // A time another class holds would leave that class without one.
    if (time && time->courseClass())
        return ns::KeyedUnarchiver::corrupt("A class time is named by two classes.");

    if (classID)
        setClassID(*classID);
    setEndDate(endDate);
    setNote(note);
    // An absent repeat means 0, a class held every week.
    setWeeklyRepeat(weeklyRepeat.value_or(0));
    setStartDate(startDate);
    // Set even when null, so decoding an archive without a time drops the one held before.
    setTime(time);
    return {};
}
