#pragma once

#include "ns/Date.h"
#include "ns/Error.h"
#include "ns/Lock.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace cd {
class Context;
}
namespace ns {
class OperationQueue;
}
class ClassTime;
class Course;
class CourseClass;
class Exam;
class Veltrane;

inline constexpr const char* VeltraneCurrentVeltraneIDKey = "VeltraneCurrentVeltraneIDKey";
inline constexpr const char* VeltraneCurrentVeltraneDidChangeNotification
    = "VeltraneCurrentVeltraneDidChangeNotification";

// The one entry through which the application creates, changes, deletes and finds timetable data.
// It keeps no data: every operation asks the application for its main context, so a context
// rebuilt after a store switch is used at once. Every write saves the main context; a save that
// fails is taken back whole and the person is told.
class DataHandler {
public:
    // How the façade reaches the application's main context (the application delegate sets it).
    using ContextProvider = std::function<std::shared_ptr<cd::Context>()>;
    static void setApplicationContextProvider(ContextProvider);

    static std::shared_ptr<cd::Context> applicationMainContext();

    // The fifteen colour schemes: 0 neutral grey, 1-14 the course colours.
    static const std::vector<std::string>& colorInfo();

    static std::shared_ptr<Veltrane> currentTable();
    static std::shared_ptr<Veltrane> veltraneWithID(const std::string& tableID);
    static void setCurrentTable(const std::shared_ptr<Veltrane>&);
    // The current timetable was deleted in the main context: no timetable is current from now, and
    // the next save() that fails, and so takes the deletion back, makes it current again.
    static void currentTableDeleted(const std::string& tableID);

    static std::shared_ptr<Veltrane> addVeltraneWithName(const std::string& name);
    static void editVeltrane(const std::shared_ptr<Veltrane>&, const std::string& name, int displayOrder);
    static void deleteVeltrane(const std::shared_ptr<Veltrane>&);
    // Inserts a decoded timetable with a fresh identifier, and its courses.
    static std::shared_ptr<Veltrane> insertVeltrane(const std::shared_ptr<Veltrane>&);
    // Inserts a decoded course with its classes and their times into the timetable (or none).
    static std::shared_ptr<Course> insertCourse(
        const std::shared_ptr<Course>&, const std::shared_ptr<Veltrane>& toVeltrane);
    // The same three into a context of the caller's (one working on the data queue), without a save.
    static std::shared_ptr<Veltrane> addVeltraneWithName(cd::Context&, const std::string& name);
    static void insertVeltrane(cd::Context&, const std::shared_ptr<Veltrane>&);
    static void insertCourse(cd::Context&, const std::shared_ptr<Course>&, const std::shared_ptr<Veltrane>& toVeltrane);
    static void deleteSchedulesOfCourse(const std::shared_ptr<Course>&);
    static void insertExam(const std::shared_ptr<Exam>&);
    static void deleteExam(const std::shared_ptr<Exam>&);
    // Nothing when the fetch fails.
    static std::optional<std::vector<std::shared_ptr<Exam>>> topMostExamsInContext(const std::shared_ptr<cd::Context>&);

    // Factories for editors, in the editor's own context; nothing is saved.
    static std::shared_ptr<CourseClass> newClassWithClassTime(const std::shared_ptr<ClassTime>&,
        const std::optional<std::string>& note, const std::shared_ptr<cd::Context>& inContext);
    static std::shared_ptr<ClassTime> newClassTimeOnDayOfWeek(
        int dayOfWeek, ns::Date beginAt, ns::Date endAt, const std::shared_ptr<cd::Context>& inContext);
    // Whether an existing class time of that weekday strictly encloses the begin or the end (also
    // when the fetch fails).
    static bool checkAvailibilityOnOnDayOfWeek(
        int dayOfWeek, ns::Date beginAt, ns::Date endAt, const std::shared_ptr<cd::Context>& inContext);

    static std::shared_ptr<ns::OperationQueue> dataOperationQueue();
    static void releaseDataOperationQueue();
    using Operation = std::function<void(const std::shared_ptr<cd::Context>&)>;
    using Completion = std::function<void(const std::optional<ns::Error>&)>;
    static void performOperationInForeground(Operation, Completion);
    static void performOperationInBackground(Operation, Completion);

    // The main thread never waits for the store: a save on the data queue holds it while it writes,
    // and while another program holds the file, for as long as the store waits for it. A screen
    // reads with the store held through this lock when it is free now (nothing when another thread
    // holds it; an empty lock when no store is open), and otherwise reads once the work that holds
    // it is done: `afterStoreWork` runs its block on the main queue then.
    static std::optional<std::unique_lock<ns::RecursiveLock>> holdStoreIfFree();
    static void afterStoreWork(std::function<void()>);
    // afterStoreWork for a screen's read: asked again while one waits, it still runs once. `awaited`
    // (the screen's own flag) stays set until then; nothing runs once `owner` is gone.
    static void afterStoreWorkOnce(std::weak_ptr<const void> owner, bool& awaited, std::function<void()> then);

private:
    static void save();
    template <typename T> static std::shared_ptr<T> inMainContext(const std::shared_ptr<T>&);
};
