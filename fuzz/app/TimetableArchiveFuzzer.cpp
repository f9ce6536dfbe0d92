// Hostile bytes into the timetable entities' decoders, as an exchange payload reaches them after
// its envelope. Besides "no crash": whatever decodes holds only values of the model's domain, its
// week status is defined, and it archives again.

#include "model/ClassTime.h"
#include "model/Course.h"
#include "model/CourseClass.h"
#include "model/Exam.h"
#include "model/TimetableModel.h"
#include "model/Veltrane.h"
#include "ns/KeyedArchiver.h"
#include "ns/KeyedUnarchiver.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace {

// A missing date passes; NaN and the infinities abort.
void checkDate(const std::optional<ns::Date>& date)
{
    if (date && !std::isfinite(date->timeIntervalSinceReferenceDate()))
        abort();
}

void checkColor(const std::optional<std::string>& color)
{
    if (color && !isValidColorScheme(*color))
        abort();
}

void checkCourse(Course& course)
{
    checkColor(course.colorInfo());
    checkColor(course.currentColor());
    checkDate(course.createdAt());
    // A class without a time is accepted, while a time that is there must have a day from 0 to 6.
    for (auto& courseClass : course.courseClasses()) {
        if (courseClass->weeklyRepeat() < 0 || courseClass->weeklyRepeat() > kMaxWeeklyRepeat)
            abort();
        checkDate(courseClass->startDate());
        checkDate(courseClass->endDate());
        if (auto time = courseClass->time()) {
            if (time->dayOfWeek() < 0 || time->dayOfWeek() > 6)
                abort();
            checkDate(time->beginAt());
            // The flag is cleared first so that status() is not asked while an earlier status is
            // marked valid; -1 is the lowest value accepted.
            time->setIsStatusValid(false);
            if (time->status() < -1)
                abort();
            (void)time->nextDueDate();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Built on the first input and reused for the later ones in the process.
    static const auto classes = TimetableModel::archiveClasses();
    ns::KeyedUnarchiver::Limits limits;
    limits.maxObjects = 4096;
    auto decoded = ns::KeyedUnarchiver::unarchivedObject(ns::Data(data, size), classes, limits);
    // Refusing the bytes is a proper outcome, so the checks apply just to what decoded.
    if (decoded.isError())
        return 0;
    // A table is checked down through its courses to their classes and times. A root that is none
    // of these three types is left without checks or archiving.
    if (auto table = decoded->objectAs<Veltrane>()) {
        checkDate(table->createdAt());
        for (auto& course : table->courses())
            checkCourse(*course);
    } else if (auto course = decoded->objectAs<Course>()) {
        checkCourse(*course);
    } else if (auto exam = decoded->objectAs<Exam>()) {
        checkDate(exam->date());
        checkColor(exam->colorInfo());
        checkColor(exam->currentColor());
        (void)exam->countDown();
        (void)exam->isOverdue();
    } else {
        return 0;
    }
    // Archiving comes last, so it also covers the objects as the status and due date calls left
    // them.
    if (ns::KeyedArchiver::archivedDataWithRootObject(decoded.value()).isError())
        abort();
    return 0;
}
