/*
 * Carries out changes to timetables, courses and exams, and decides which thread and context each
 * kind of work uses. Edits from the screens change objects of the application's main context and
 * end in save(), which takes the change back if it cannot be stored. Longer work runs on one
 * serial queue in a context of its own, and its saves are merged into the main context. The
 * overloads that are handed a context do not save; their caller does. The current timetable is
 * kept apart from the store, as an ID in the user defaults.
 */
#include "model/DataHandler.h"

#include "cd/Context.h"
#include "cd/Coordinator.h"
#include "model/ClassTime.h"
#include "model/Course.h"
#include "model/CourseClass.h"
#include "model/Exam.h"
#include "model/Notifications.h"
#include "model/Veltrane.h"
#include "ns/Bundle.h"
#include "ns/Log.h"
#include "ns/NotificationCenter.h"
#include "ns/OperationQueue.h"
#include "ns/ProcessInfo.h"
#include "ns/UserDefaults.h"
#include "ui/AlertView.h"

#include <mutex>
#include <utility>

namespace {

// Guards: s_contextProvider, s_dataQueue.
std::mutex s_lock;
// Empty until the application sets it; until then applicationMainContext() gives null and the
// edits below do nothing.
DataHandler::ContextProvider s_contextProvider;
std::shared_ptr<ns::OperationQueue> s_dataQueue;

std::string freshIdentifier() { return ns::ProcessInfo::processInfo().globallyUniqueString(); }

// Main thread only: the timetable that was current until its deletion, in a change not saved yet.
std::optional<std::string> s_currentBeforeDeletion;

} // namespace

void DataHandler::setApplicationContextProvider(ContextProvider provider)
{
    std::lock_guard guard(s_lock);
    s_contextProvider = std::move(provider);
}

std::shared_ptr<cd::Context> DataHandler::applicationMainContext()
{
    ContextProvider provider;
    {
        std::lock_guard guard(s_lock);
        // The provider is copied under the lock and called after its release, so a provider that
        // itself comes back to a function taking s_lock does not deadlock on this non-recursive
        // mutex.
        provider = s_contextProvider;
    }
    return provider ? provider() : nullptr;
}

const std::vector<std::string>& DataHandler::colorInfo()
{
    // Built once, even if two threads make the first call together, and kept until the program
    // ends, so the returned reference stays valid.
    static const std::vector<std::string> s_schemes {
        "0xf4f4f464:0xe6e6e664:0x9d9d9d64:0xffffff64",
        "0xEF885A64:0xE44C3764:0xffffff64:0x00000010",
        "0xF4B99B64:0xEC7E5964:0xffffff64:0x00000010",
        "0xFDBA2C64:0xFD842464:0xffffff64:0x00000010",
        "0xB1D33B64:0x73B02964:0xffffff64:0x00000010",
        "0xC9DF8764:0x9FC65264:0xffffff64:0x00000010",
        "0xA4DCF564:0x62C0EE64:0xffffff64:0x00000010",
        "0xABC3E364:0x6B95CE64:0xffffff64:0x00000010",
        "0xB0A7CD64:0x7160A764:0xffffff64:0x00000010",
        "0xD4B1D064:0xB372AB64:0xffffff64:0x00000010",
        "0xF3BBD364:0xEB83B164:0xffffff64:0x00000010",
        "0xFB4E1E64:0xE3171864:0xffffff64:0x00000010",
        "0x67C64A64:0x3C982D64:0xffffff64:0x00000010",
        "0x56B7EC64:0x327CDE64:0xffffff64:0x00000010",
        "0xFED27664:0xFDAE4A64:0xffffff64:0x00000010",
    };
    return s_schemes;
}

// Call this on the main thread, since it reads and clears s_currentBeforeDeletion.
void DataHandler::save()
{
    auto context = applicationMainContext();
    if (!context)
        return;
    auto saved = context->save();
    if (!saved.isError()) {
        // The deletion is now stored, so there is no earlier choice left to restore.
        s_currentBeforeDeletion.reset();
        return;
    }
    // What could not be stored is not shown as done: the change is taken back, the choice of the
    // current timetable its deletion cleared included, every screen reads the store again, and the
    // person is told.
    ns::log("The timetable store could not save a change, which was taken back: %@", saved.error().description());
    // The rollback must come before the lookup below, which can find the deleted timetable only
    // once its deletion is undone.
    auto takenBack = context->rollback();
    // The ID is moved out of the static first, because setCurrentTable resets that static and
    // would otherwise destroy the string in use. A timetable that is current by now is left alone.
    if (auto current = std::exchange(s_currentBeforeDeletion, std::nullopt); current && !currentTable()) {
        if (auto table = veltraneWithID(*current))
            setCurrentTable(table);
    }
    ns::NotificationCenter::defaultCenter().post(RefreshAllViewsNotification, {}, takenBack.userInfo());
    ui::AlertView::create(ns::localizedString("VeltraneSaveFailedTitle"), saved.error().localizedDescription(), {},
        ns::localizedString("VeltraneSaveFailedButton"))
        ->show();
}

// Gives the main context's object for the same object ID, so that an edit lands in the context
// save() stores. An object already there is returned as it is; null comes back without a context,
// without an object, or when the ID leads to another type.
template <typename T> std::shared_ptr<T> DataHandler::inMainContext(const std::shared_ptr<T>& object)
{
    auto context = applicationMainContext();
    if (!context || !object)
        return nullptr;
    if (object->managedObjectContext() == context.get())
        return object;
    return std::dynamic_pointer_cast<T>(context->objectWithID(object->objectID()));
}

// Null means that no ID is stored or that no timetable with the stored ID was found; callers
// cannot tell which.
std::shared_ptr<Veltrane> DataHandler::currentTable()
{
    auto tableID = ns::UserDefaults::standardUserDefaults().stringForKey(VeltraneCurrentVeltraneIDKey);
    if (!tableID)
        return nullptr;
    return veltraneWithID(*tableID);
}

std::shared_ptr<Veltrane> DataHandler::veltraneWithID(const std::string& tableID)
{
    auto context = applicationMainContext();
    if (!context)
        return nullptr;
    auto request = cd::FetchRequest::withEntityName("Veltrane");
    request.predicate = cd::Predicate::equal("tableID", tableID);
    auto result = context->executeFetchRequest(request);
    // A failed fetch is treated like an empty one. If several timetables share the ID, the last
    // one fetched is used.
    if (result.isError() || result->empty())
        return nullptr;
    return std::dynamic_pointer_cast<Veltrane>(result->back());
}

void DataHandler::setCurrentTable(const std::shared_ptr<Veltrane>& table)
{
    // A choice made since a deletion cleared the current timetable is kept whatever its save does.
    s_currentBeforeDeletion.reset();
    auto& defaults = ns::UserDefaults::standardUserDefaults();
    auto stored = defaults.stringForKey(VeltraneCurrentVeltraneIDKey);
    // Choosing the timetable that is already current writes nothing and posts nothing. A null
    // table does not stop here: it removes the key and posts the notification even if nothing was
    // stored.
    if (table && stored && *stored == table->tableID())
        return;
    if (table)
        defaults.setObject(ns::Value(table->tableID()), VeltraneCurrentVeltraneIDKey);
    else
        defaults.removeObjectForKey(VeltraneCurrentVeltraneIDKey);
    ns::NotificationCenter::defaultCenter().post(VeltraneCurrentVeltraneDidChangeNotification);
}

void DataHandler::currentTableDeleted(const std::string& tableID)
{
    // The order matters: setCurrentTable resets s_currentBeforeDeletion, so an ID remembered
    // before this call would be lost and a failed save could not bring the choice back.
    setCurrentTable(nullptr);
    s_currentBeforeDeletion = tableID;
}

std::shared_ptr<Veltrane> DataHandler::addVeltraneWithName(const std::string& name)
{
    auto context = applicationMainContext();
    if (!context)
        return nullptr;
    auto table = addVeltraneWithName(*context, name);
    if (table)
        save();
    return table;
}

// Fills in a new timetable without saving it, so a caller working in its own context can store it
// together with other changes.
std::shared_ptr<Veltrane> DataHandler::addVeltraneWithName(cd::Context& context, const std::string& name)
{
    auto table = context.insertNew<Veltrane>("Veltrane");
    if (!table)
        return nullptr;
    // Read once, so that the creation and modification dates of a new timetable are equal.
    auto now = ns::Date::now();
    table->setTableID(freshIdentifier());
    table->setCreatedAt(now);
    table->setLastModified(now);
    table->setTableName(name);
    return table;
}

void DataHandler::editVeltrane(const std::shared_ptr<Veltrane>& veltrane, const std::string& name, int displayOrder)
{
    // The object passed in may belong to another context; the edit is made on the main context's
    // counterpart.
    auto table = inMainContext(veltrane);
    if (!table)
        return;
    table->setTableName(name);
    table->setDisplayOrder(displayOrder);
    table->setLastModified(ns::Date::now());
    save();
}

void DataHandler::deleteVeltrane(const std::shared_ptr<Veltrane>& veltrane)
{
    auto context = applicationMainContext();
    auto table = inMainContext(veltrane);
    if (!context || !table)
        return;
    // The courses are read and deleted while the timetable still links to them. A single save
    // covers them and the timetable, so a failure takes all of it back together.
    for (auto& course : table->courses())
        context->deleteObject(course);
    context->deleteObject(table);
    save();
}

std::shared_ptr<Veltrane> DataHandler::insertVeltrane(const std::shared_ptr<Veltrane>& veltrane)
{
    auto context = applicationMainContext();
    // Without a context the argument is handed back uninserted, so a non-null result does not show
    // that anything was stored.
    if (!context || !veltrane)
        return veltrane;
    insertVeltrane(*context, veltrane);
    save();
    return veltrane;
}

void DataHandler::insertVeltrane(cd::Context& context, const std::shared_ptr<Veltrane>& veltrane)
{
    // A new ID replaces the one the timetable came with, so inserting a copy does not give two
    // timetables the same ID. Courses and classes keep theirs.
    veltrane->setTableID(freshIdentifier());
    context.insertObject(veltrane);
    for (auto& course : veltrane->courses())
        insertCourse(context, course, veltrane);
}

std::shared_ptr<Course> DataHandler::insertCourse(
    const std::shared_ptr<Course>& course, const std::shared_ptr<Veltrane>& toVeltrane)
{
    auto context = applicationMainContext();
    if (!context || !course)
        return course;
    insertCourse(*context, course, toVeltrane);
    save();
    return course;
}

// Inserts a course with its classes and their times, and sets the links from each child to its
// parent. The caller saves. With a null toVeltrane the course belongs to no timetable.
void DataHandler::insertCourse(
    cd::Context& context, const std::shared_ptr<Course>& course, const std::shared_ptr<Veltrane>& toVeltrane)
{
    context.insertObject(course);
    // courseClasses() returns its own vector, so setting the course link inside the loop does not
    // disturb the iteration.
    for (auto& courseClass : course->courseClasses()) {
        context.insertObject(courseClass);
        courseClass->setCourse(course);
        // A class may have no time; it is then inserted without one.
        if (auto time = courseClass->time()) {
            context.insertObject(time);
            time->setCourseClass(courseClass);
        }
    }
    course->setVeltrane(toVeltrane);
}

void DataHandler::deleteSchedulesOfCourse(const std::shared_ptr<Course>& course)
{
    // The delete reads the course's classes and writes the store: while a save holds the store,
    // it comes once that save is done.
    auto store = holdStoreIfFree();
    if (!store) {
        // The whole function runs again later, so it tests the store afresh and waits once more if
        // the store is busy again. The capture keeps the course alive until then.
        afterStoreWork([course] { deleteSchedulesOfCourse(course); });
        return;
    }
    auto context = applicationMainContext();
    auto object = inMainContext(course);
    if (!context || !object)
        return;
    // Deletes the course object itself, not only its classes.
    context->deleteObject(object);
    save();
}

void DataHandler::insertExam(const std::shared_ptr<Exam>& exam)
{
    auto context = applicationMainContext();
    if (!context || !exam)
        return;
    context->insertObject(exam);
    save();
}

void DataHandler::deleteExam(const std::shared_ptr<Exam>& exam)
{
    auto context = applicationMainContext();
    // An exam shown from another context is deleted through its counterpart in the main context.
    auto object = inMainContext(exam);
    if (!context || !object)
        return;
    context->deleteObject(object);
    save();
}

// An empty optional means the lookup could not be done; an empty vector means it was done and no
// exam is marked topMost.
std::optional<std::vector<std::shared_ptr<Exam>>> DataHandler::topMostExamsInContext(
    const std::shared_ptr<cd::Context>& context)
{
    if (!context)
        return std::nullopt;
    auto request = cd::FetchRequest::withEntityName("Exam");
    request.predicate = cd::Predicate::equal("topMost", true);
    auto result = context->executeFetchRequest(request);
    if (result.isError())
        return std::nullopt;
    std::vector<std::shared_ptr<Exam>> exams;
    for (auto& object : *result) {
        if (auto exam = std::dynamic_pointer_cast<Exam>(object))
            exams.push_back(std::move(exam));
    }
    return exams;
}

// Creates a class with its time and note but links it to no course and does not save; both are
// left to the caller.
std::shared_ptr<CourseClass> DataHandler::newClassWithClassTime(const std::shared_ptr<ClassTime>& time,
    const std::optional<std::string>& note, const std::shared_ptr<cd::Context>& context)
{
    if (!context)
        return nullptr;
    auto courseClass = context->insertNew<CourseClass>("CourseClass");
    if (!courseClass)
        return nullptr;
    courseClass->setClassID(freshIdentifier());
    courseClass->setTime(time);
    courseClass->setNote(note);
    return courseClass;
}

std::shared_ptr<ClassTime> DataHandler::newClassTimeOnDayOfWeek(
    int dayOfWeek, ns::Date beginAt, ns::Date endAt, const std::shared_ptr<cd::Context>& context)
{
    if (!context)
        return nullptr;
    auto time = context->insertNew<ClassTime>("ClassTime");
    if (!time)
        return nullptr;
    // As with a new class, the time is only created in the given context and stays unsaved until
    // the caller saves.
    time->setTimeID(freshIdentifier());
    time->setDayOfWeek(dayOfWeek);
    time->setBeginAt(beginAt);
    time->setEndAt(endAt);
    return time;
}

// Returns true when a stored time on that weekday has beginAt or endAt strictly inside it, and
// also when the lookup cannot be done. With 9:00 to 10:00 stored, asking for 9:30 to 10:30 gives
// true because 9:30 lies inside; asking for 10:00 to 11:00 gives false, since touching ends do not
// count.
bool DataHandler::checkAvailibilityOnOnDayOfWeek(
    int dayOfWeek, ns::Date beginAt, ns::Date endAt, const std::shared_ptr<cd::Context>& context)
{
    if (!context)
        return true;
    using P = cd::Predicate;
    auto request = cd::FetchRequest::withEntityName("ClassTime");
    request.predicate = P::equal("dayOfWeek", dayOfWeek)
        && ((P::less("beginAt", beginAt) && P::greater("endAt", beginAt))
            || (P::less("beginAt", endAt) && P::greater("endAt", endAt)));
    auto result = context->executeFetchRequest(request);
    return result.isError() || !result->empty();
}

std::shared_ptr<ns::OperationQueue> DataHandler::dataOperationQueue()
{
    std::lock_guard guard(s_lock);
    if (!s_dataQueue) {
        s_dataQueue = ns::OperationQueue::create("com.quorvel.veltrane.coredata.queue");
        // One operation at a time: afterStoreWork relies on this to run behind work queued
        // earlier, and background operations never overlap on this queue.
        s_dataQueue->setMaxConcurrentOperationCount(1);
    }
    return s_dataQueue;
}

void DataHandler::releaseDataOperationQueue()
{
    std::shared_ptr<ns::OperationQueue> queue;
    {
        std::lock_guard guard(s_lock);
        // Moving the pointer out leaves the static empty, so the next dataOperationQueue() call
        // creates a new queue.
        queue = std::move(s_dataQueue);
    }
    if (!queue)
        return;
    if (queue->operationCount())
        queue->waitUntilAllOperationsAreFinished();
    // Whoever still holds the old queue could add work after the wait; suspending and cancelling
    // keeps that work from starting.
    queue->setSuspended(true);
    queue->cancelAllOperations();
}

// Queues the operation on the main queue, where it works directly in the main context, so a long
// one holds up the screens.
void DataHandler::performOperationInForeground(Operation operation, Completion completion)
{
    ns::OperationQueue::main()->addOperation([operation = std::move(operation), completion = std::move(completion)] {
        auto context = applicationMainContext();
        if (!context) {
            completion(std::nullopt);
            return;
        }
        auto observer = ns::NotificationCenter::defaultCenter().addObserver(cd::ContextDidSaveNotification,
            context.get(), ns::OperationQueue::main(), [context, completion](const ns::Notification& notification) {
                context->mergeChangesFromContextDidSave(notification.userInfo);
                completion(std::nullopt);
            });
        operation(context);
        if (context->hasChanges()) {
            // A failed save posts no did-save notification, so its error is handed to the
            // completion here.
            if (auto saved = context->save(); saved.isError())
                completion(saved.error());
        } else {
            completion(std::nullopt);
        }
        observer.remove();
    });
}

// Has three outcomes: a lock that is held, an empty optional when another thread holds the store,
// and a lock object owning nothing when there is no coordinator. Callers test the optional, so the
// last case lets them go on.
std::optional<std::unique_lock<ns::RecursiveLock>> DataHandler::holdStoreIfFree()
{
    auto context = applicationMainContext();
    auto coordinator = context ? context->persistentStoreCoordinator() : nullptr;
    if (!coordinator)
        return std::unique_lock<ns::RecursiveLock>();
    // Only tries the lock, so the main thread is not blocked behind a long save.
    std::unique_lock held(coordinator->lock(), std::try_to_lock);
    if (!held.owns_lock())
        return std::nullopt;
    return held;
}

void DataHandler::afterStoreWork(std::function<void()> then)
{
    auto context = applicationMainContext();
    auto coordinator = context ? context->persistentStoreCoordinator() : nullptr;
    // Behind the save on the data queue; a holder on another thread is waited for there too.
    dataOperationQueue()->addOperation([coordinator, then = std::move(then)] {
        if (coordinator) {
            // Taken and released at once, just to wait for the present holder. Nothing is held
            // when then runs on the main queue, so then must check the store again if it needs it.
            coordinator->lock().lock();
            coordinator->lock().unlock();
        }
        ns::OperationQueue::main()->addOperation(then);
    });
}

// Drops further requests while one is waiting, so only the first caller's then runs. The flag is
// captured by reference and must live as long as owner, normally as a member of it.
void DataHandler::afterStoreWorkOnce(std::weak_ptr<const void> owner, bool& awaited, std::function<void()> then)
{
    if (awaited)
        return;
    awaited = true;
    afterStoreWork([owner = std::move(owner), &awaited, then = std::move(then)] {
        // Keeps the owner, and with it the flag, alive until then has returned. If the owner is
        // gone, the flag is not touched.
        auto alive = owner.lock();
        if (!alive)
            return;
        // Cleared before the call, so that then can ask for another wait if it finds the store
        // busy again.
        awaited = false;
        then();
    });
}

// Runs the operation on the data queue in a fresh context. The operation must work with the
// context it is given and not with main-context objects; the completion runs on the main queue.
void DataHandler::performOperationInBackground(Operation operation, Completion completion)
{
    auto mainContext = applicationMainContext();
    auto coordinator = mainContext ? mainContext->persistentStoreCoordinator() : nullptr;
    dataOperationQueue()->addOperation(
        [operation = std::move(operation), completion = std::move(completion), mainContext, coordinator] {
            auto context = cd::Context::create(cd::ConcurrencyType::Confinement);
            // On a conflict, properties changed in this context win and the others keep the
            // store's values: if the store has a new name and the operation changed the note, both
            // survive.
            context->setMergePolicy(cd::MergePolicy::MergeByPropertyObjectTrump);
            context->setPersistentStoreCoordinator(coordinator);
            if (!context->persistentStoreCoordinator())
                return;
            auto main = ns::OperationQueue::main();
            // The save is observed on this thread and handed to the main queue from here: a delivery
            // queued by the notification centre would be dropped when the observation ends below.
            auto observer = ns::NotificationCenter::defaultCenter().addObserver(cd::ContextDidSaveNotification,
                context.get(), nullptr, [main, mainContext, completion](const ns::Notification& notification) {
                    // The merge comes before the completion, so what the completion reads from the
                    // main context already includes the saved changes. The user info is captured
                    // by value because the block outlives this notification.
                    main->addOperation([mainContext, completion, userInfo = notification.userInfo] {
                        if (mainContext)
                            mainContext->mergeChangesFromContextDidSave(userInfo);
                        completion(std::nullopt);
                    });
                });
            operation(context);
            // Without changes there is no save and so no notification; the completion is queued
            // from here instead.
            if (!context->hasChanges()) {
                main->addOperation([completion] { completion(std::nullopt); });
            } else if (auto saved = context->save(); saved.isError()) {
                // The error is copied into the block, since saved is gone by the time the main
                // queue runs it.
                main->addOperation([completion, error = saved.error()] { completion(error); });
            }
            observer.remove();
            // Empties the context, so the operation must not hand its objects to code that runs
            // later; pass object IDs instead.
            context->reset();
        });
}
