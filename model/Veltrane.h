/*
 * Gives the "Veltrane" entity typed accessors over the attributes that cd::ManagedObject keeps by
 * name. The strings must match those in TimetableModel's model, since the compiler cannot check
 * them.
 */
#pragma once

#include "cd/ManagedObject.h"
#include "ns/Coding.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

class Course;

// One weekly timetable.
class Veltrane : public cd::ManagedObject, public ns::Coding {
public:
    std::string tableID() const { return stringValue("tableID"); }
    void setTableID(const std::string& value) { setValue("tableID", value); }
    std::string tableName() const { return stringValue("tableName"); }
    void setTableName(const std::string& value) { setValue("tableName", value); }
    int displayOrder() const { return int(integerValue("displayOrder")); }
    void setDisplayOrder(int value) { setValue("displayOrder", value); }
    std::optional<ns::Date> createdAt() const { return dateValue("createdAt"); }
    void setCreatedAt(ns::Date value) { setValue("createdAt", value); }
    std::optional<ns::Date> lastModified() const { return dateValue("lastModified"); }
    void setLastModified(ns::Date value) { setValue("lastModified", value); }

    // Builds a new vector on each call, so changing it does not change the relationship.
    std::vector<std::shared_ptr<Course>> courses() const;

    // Clears the current-timetable preference when this is the current timetable.
    void prepareForDeletion() override;

    void encodeWithCoder(ns::KeyedArchiver&) const override;
    // Reads and checks the whole archive before the first setter, so an error leaves the object as
    // it was. An absent attribute keeps its present value, but absent courses empty the
    // relationship.
    ns::ErrorOr<void> initWithCoder(ns::KeyedUnarchiver&) override;
};
