#pragma once

#include "cd/Context.h"
#include "cd/Coordinator.h"
#include "cd/Model.h"
#include "support/TestSupport.h"

#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace cd {
inline void PrintTo(const ObjectID& id, std::ostream* out)
{
    *out << (id.isNull() ? std::string("null ID") : id.uriRepresentation());
}
} // namespace cd

namespace cdtest {

// Every hook call of the test classes, in order ("prepareForDeletion Veltrane t1", ...).
std::vector<std::string>& hookLog();

// A class time that keeps in-memory state the way the timetable's does: a cached flag that
// insertion, fetching and faulting make stale, and a derived key.
class ClassTime : public cd::ManagedObject {
public:
    bool statusValid { true };
    int inserts { 0 };
    int fetches { 0 };
    int faults { 0 };

    void awakeFromInsert() override;
    void awakeFromFetch() override;
    void didTurnIntoFault() override;
    // "isMorning": begins before 12:00 of the base day (a derived key for in-memory sorts).
    ns::Value valueForKey(std::string_view key) const override;
};

class Veltrane : public cd::ManagedObject {
public:
    void prepareForDeletion() override;
};

class Course : public cd::ManagedObject {
public:
    void prepareForDeletion() override;
};

// The timetable entities: Veltrane, Course, CourseClass, ClassTime, Exam and Photo (Course and
// Photo are many-to-many). With `extra`, Course has one more attribute, "room".
std::shared_ptr<cd::Model> makeModel(bool extra = false);

// A coordinator with one store in a fresh folder, and a confined context on it.
struct Stack {
    explicit Stack(bool extra = false);
    std::string storePath() const { return (dir / "Veltrane.sqlite").string(); }
    std::shared_ptr<cd::Context> newContext(cd::ConcurrencyType = cd::ConcurrencyType::Confinement) const;

    test::TempDir dir;
    std::shared_ptr<cd::Model> model;
    std::shared_ptr<cd::Coordinator> coordinator;
    std::shared_ptr<cd::SQLiteStore> store;
    std::shared_ptr<cd::Context> context;
};

// Runs the sqlite3 command on a file and answers its output (fails the test on an error).
std::string sqlite(const std::string& path, const std::string& sql);

ns::Date day(int dayOffset, int hour = 0, int minute = 0);

} // namespace cdtest
