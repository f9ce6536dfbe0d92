/*
 * Declares a course as a managed object whose attributes are read and written by key through the
 * base class, so the strings here must match the store's attribute names. One colour string is
 * kept outside those attributes, in a plain member.
 */
#pragma once

#include "cd/ManagedObject.h"
#include "ns/Coding.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

// Forward declarations are enough here, since the header only passes shared pointers to these
// types.
class CourseClass;
class Veltrane;

// A course of a timetable (or of none) with its weekly classes.
class Course : public cd::ManagedObject, public ns::Coding {
public:
    std::string courseID() const { return stringValue("courseID"); }
    void setCourseID(const std::string& value) { setValue("courseID", value); }
    std::string name() const { return stringValue("name"); }
    void setName(const std::string& value) { setValue("name", value); }
    std::optional<std::string> note() const;
    void setNote(const std::optional<std::string>&);
    int64_t color() const { return integerValue("color"); }
    void setColor(int64_t value) { setValue("color", value); }
    std::optional<std::string> colorInfo() const;
    void setColorInfo(const std::optional<std::string>&);
    bool shouldAlert() const { return boolValue("shouldAlert"); }
    void setShouldAlert(bool value) { setValue("shouldAlert", value); }
    std::optional<ns::Date> createdAt() const { return dateValue("createdAt"); }
    // Takes a plain date, so a creation date can be replaced but not cleared through this setter.
    void setCreatedAt(ns::Date value) { setValue("createdAt", value); }
    std::optional<ns::Date> lastModified() const { return dateValue("lastModified"); }
    void setLastModified(ns::Date value) { setValue("lastModified", value); }

    std::shared_ptr<Veltrane> veltrane() const;
    void setVeltrane(const std::shared_ptr<Veltrane>&);
    // Returns a new vector; changing it does not change the course's classes.
    std::vector<std::shared_ptr<CourseClass>> courseClasses() const;

    // The chosen colour scheme, else the one the week grid assigned for drawing.
    std::optional<std::string> currentColor() const;
    // Sets only the member: colorInfo stays as it is and still wins in currentColor().
    void setCurrentColor(std::optional<std::string> color) { m_currentColor = std::move(color); }

    void encodeWithCoder(ns::KeyedArchiver&) const override;
    ns::ErrorOr<void> initWithCoder(ns::KeyedUnarchiver&) override;

private:
    std::optional<std::string> m_currentColor;
};
