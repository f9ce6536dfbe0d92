/*
 * Declares a weekly class as a managed object: its attributes live in the base class under string
 * keys, and it links a course to one time.
 */
#pragma once

#include "cd/ManagedObject.h"
#include "ns/Coding.h"

#include <memory>
#include <optional>
#include <string>

// Only shared pointers to these types appear below, so their headers stay out of this one.
class ClassTime;
class Course;

// One weekly slot of a course: between its start and end dates, every weeklyRepeat + 1 weeks.
class CourseClass : public cd::ManagedObject, public ns::Coding {
public:
    std::string classID() const { return stringValue("classID"); }
    void setClassID(const std::string& value) { setValue("classID", value); }
    std::optional<std::string> note() const;
    void setNote(const std::optional<std::string>&);
    std::optional<ns::Date> startDate() const { return dateValue("startDate"); }
    // An empty optional clears the date; the same holds for setEndDate.
    void setStartDate(std::optional<ns::Date>);
    std::optional<ns::Date> endDate() const { return dateValue("endDate"); }
    void setEndDate(std::optional<ns::Date>);
    // Counts the weeks skipped between two classes: 1 means every second week, so a class first
    // held in week 1 is next held in week 3.
    int64_t weeklyRepeat() const { return integerValue("weeklyRepeat"); }
    void setWeeklyRepeat(int64_t value) { setValue("weeklyRepeat", value); }

    std::shared_ptr<Course> course() const;
    void setCourse(const std::shared_ptr<Course>&);
    std::shared_ptr<ClassTime> time() const;
    void setTime(const std::shared_ptr<ClassTime>&);

    void encodeWithCoder(ns::KeyedArchiver&) const override;
    ns::ErrorOr<void> initWithCoder(ns::KeyedUnarchiver&) override;
};
