/*
 * Decodes encrypted timetable items and inserts their courses, classes, times and exams into the
 * store under identifiers that do not clash with those already there. There are two routes.
 * receive decodes at once and gives its caller a closure that inserts through the main context;
 * the payloadFrom...InBackground functions decode on the data queue and report on the main queue,
 * after which insertInBackground writes through a background context. Both routes settle an
 * object's identifiers before they insert it, and a whole timetable or a list of courses becomes
 * the current table afterwards.
 */
#include "exchange/ExchangeImporter.h"

#include "cd/Context.h"
#include "cd/FetchRequest.h"
#include "model/ClassTime.h"
#include "model/Course.h"
#include "model/CourseClass.h"
#include "model/DataHandler.h"
#include "model/Exam.h"
#include "model/Notifications.h"
#include "model/TimetableModel.h"
#include "model/Veltrane.h"
#include "ns/Bundle.h"
#include "ns/FileManager.h"
#include "ns/Format.h"
#include "ns/Log.h"
#include "ns/NotificationCenter.h"
#include "ns/OperationQueue.h"
#include "ns/ProcessInfo.h"

#include <set>
#include <utility>

namespace {

std::string freshIdentifier() { return ns::ProcessInfo::processInfo().globallyUniqueString(); }

// A received item keeps the identifiers it came with, so the same course on two devices stays one
// course to whoever merges their stores. Only an identifier that would name two objects here is
// made anew: one an object of the store already has (the same file opened twice, a course sent back
// to its sender), or one an earlier object of the same item took.
class Identifiers {
public:
    explicit Identifiers(const std::shared_ptr<cd::Context>& context)
        : m_context(context)
    {
    }

    // The tests run in order: an empty identifier, one already taken by this item, one found in
    // the store. With two courses both identified as A in one item and no A stored, the first
    // keeps A and the second gets a fresh identifier. Pairing with the entity name lets a course
    // and an exam share an identifier.
    std::string keptOrFresh(const char* entity, const char* key, const std::string& identifier)
    {
        if (identifier.empty() || !m_taken.insert({ entity, identifier }).second || isStored(entity, key, identifier)) {
            auto fresh = freshIdentifier();
            m_taken.insert({ entity, fresh });
            return fresh;
        }
        return identifier;
    }

    void course(Course& course)
    {
        course.setCourseID(keptOrFresh("Course", "courseID", course.courseID()));
        for (auto& courseClass : course.courseClasses()) {
            courseClass->setClassID(keptOrFresh("CourseClass", "classID", courseClass->classID()));
            if (auto time = courseClass->time()) {
                time->setTimeID(keptOrFresh("ClassTime", "timeID", time->timeID()));
                // What the sender's week had cached (its statuses and next dates) is the sender's.
                time->setNextDueDate(std::nullopt);
                time->setIsStatusValid(false);
            }
        }
    }

    void exam(Exam& exam) { exam.setExamID(keptOrFresh("Exam", "examID", exam.examID())); }

private:
    bool isStored(const char* entity, const char* key, const std::string& identifier)
    {
        // Without a context nothing can be looked up, so each identifier is reported as stored and
        // gets replaced.
        if (!m_context)
            return true;
        auto request = cd::FetchRequest::withEntityName(entity);
        request.predicate = cd::Predicate::equal(key, ns::Value(identifier));
        auto count = m_context->countForFetchRequest(request);
        // A store that cannot say keeps nothing it might already hold.
        return count.isError() || count.value() > 0;
    }

    std::shared_ptr<cd::Context> m_context;
    std::set<std::pair<std::string, std::string>> m_taken;
};

} // namespace

std::string ExchangeImporter::newTimetableName(Route route, const std::string& senderDisplayName)
{
    if (route == Route::Nearby)
        return ns::format(ns::localizedString("NearbyAnonmousVeltraneName"), senderDisplayName);
    return ns::localizedString("VeltraneDefaultVeltraneName");
}

std::optional<ExchangePayload> ExchangeImporter::payloadFromData(const ns::Data& encrypted)
{
    auto payload = ExchangePayload::fromEncryptedData(encrypted);
    // The reason goes to the log alone; the caller learns just that there is no payload.
    if (payload.isError()) {
        ns::log("A received timetable item was ignored: %@", payload.error().localizedDescription());
        return std::nullopt;
    }
    return std::move(payload.value());
}

namespace {

void decodeInBackground(
    std::function<std::optional<ns::Data>()> read, ExchangeImporter::Decoded decoded, ExchangeImporter::Refused refused)
{
    auto main = ns::OperationQueue::main();
    auto model = TimetableModel::modelForDecoding();
    DataHandler::dataOperationQueue()->addOperation(
        [read = std::move(read), decoded = std::move(decoded), refused = std::move(refused), main, model] {
            // Declared ahead of the decoding and alive until the operation ends, so the payload is
            // decoded within it.
            TimetableModel::DecodingModelScope scope(model);
            std::shared_ptr<ExchangePayload> payload;
            std::optional<ns::Error> reason;
            if (auto data = read()) {
                auto read = ExchangePayload::fromEncryptedData(*data);
                if (read.isError()) {
                    ns::log("A received timetable item was ignored: %@", read.error().localizedDescription());
                    // Of the decoding errors only this one is passed to refused; the others reach
                    // the caller as a null payload.
                    if (read.error().domain() == ExchangePayloadErrorDomain
                        && read.error().code() == ExchangePayload::kTooManyClassesError)
                        reason = read.error();
                } else {
                    payload = std::make_shared<ExchangePayload>(std::move(read.value()));
                }
            }
            // Both callbacks run on the main queue, refused first. decoded is called in each case,
            // with null after a failed read or decoding, so it must test its argument; refused may
            // be empty.
            main->addOperation([payload, decoded, refused, reason] {
                if (reason && refused)
                    refused(*reason);
                decoded(payload);
            });
        });
}

} // namespace

void ExchangeImporter::payloadFromDataInBackground(ns::Data encrypted, Decoded decoded, Refused refused)
{
    // Shared ownership lets the closure be copied, as std::function requires, without copying the
    // bytes. They are moved out on the call, so the closure is good for one read only.
    auto bytes = std::make_shared<ns::Data>(std::move(encrypted));
    decodeInBackground(
        [bytes]() -> std::optional<ns::Data> { return std::move(*bytes); }, std::move(decoded), std::move(refused));
}

void ExchangeImporter::payloadFromFileInBackground(
    std::string path, uint64_t maximumLength, Decoded decoded, Refused refused)
{
    decodeInBackground(
        [path = std::move(path), maximumLength]() -> std::optional<ns::Data> {
            // Runs on the data queue, not in the caller. A file that cannot be read ends as
            // decoded with null; refused is not called for it.
            auto data = ns::FileManager::defaultManager().contentsOfRegularFileAtPath(path, maximumLength);
            if (data.isError()) {
                ns::log("A received file was ignored: %@", data.error().localizedDescription());
                return std::nullopt;
            }
            return std::move(data.value());
        },
        std::move(decoded), std::move(refused));
}

void ExchangeImporter::insert(const ExchangePayload& payload, const Destination& destination)
{
    // One object serves the whole item, so that an identifier repeated among its courses is
    // noticed.
    Identifiers identifiers(DataHandler::applicationMainContext());
    switch (payload.kind()) {
    case ExchangePayload::Kind::Timetable: {
        for (auto& course : payload.timetable()->courses())
            identifiers.course(*course);
        auto timetable = DataHandler::insertVeltrane(payload.timetable());
        DataHandler::setCurrentTable(timetable);
        break;
    }
    case ExchangePayload::Kind::Courses: {
        // Loose courses get a timetable of their own. If it cannot be made, nothing is inserted
        // and the current table stays.
        auto timetable = DataHandler::addVeltraneWithName(destination.newTimetableName);
        if (!timetable)
            return;
        for (auto& course : payload.courses()) {
            identifiers.course(*course);
            DataHandler::insertCourse(course, timetable);
        }
        DataHandler::setCurrentTable(timetable);
        break;
    }
    case ExchangePayload::Kind::Course:
        identifiers.course(*payload.course());
        // A single course goes into the timetable named by the destination, and the current table
        // is left alone.
        DataHandler::insertCourse(payload.course(), destination.courseTimetable);
        break;
    case ExchangePayload::Kind::Exam:
        identifiers.exam(*payload.exam());
        DataHandler::insertExam(payload.exam());
        break;
    }
}

bool ExchangeImporter::receive(const ns::Data& encrypted, const Ask& ask)
{
    auto payload = payloadFromData(encrypted);
    if (!payload)
        return false;
    auto shared = std::make_shared<ExchangePayload>(std::move(*payload));
    // The true below means the item was decoded, not stored: insertion waits until ask's receiver
    // runs the closure, and may never happen. The closure shares the payload, so it can be kept
    // and run after receive has returned.
    ask(*shared, [shared](const Destination& destination) { insert(*shared, destination); });
    return true;
}

void ExchangeImporter::insertInBackground(std::shared_ptr<ExchangePayload> payload, Destination destination, Done done)
{
    auto main = DataHandler::applicationMainContext();
    if (!payload || !main || !main->persistentStoreCoordinator()) {
        ns::OperationQueue::main()->addOperation(
            [done] { done(ns::Error::withDescription("VeltraneErrorDomain", 1, "The timetable store is not open.")); });
        return;
    }
    // Objects of the main context are named by their identifiers on the data queue.
    std::optional<cd::ObjectID> courseTimetable;
    if (destination.courseTimetable)
        courseTimetable = destination.courseTimetable->objectID();
    // The timetable that becomes current, once the store has it.
    auto currentTableID = std::make_shared<std::string>();
    // The operation writes the table's identifier into the shared string and the completion reads
    // it. It stays empty for a single course or an exam, which leaves the current table unchanged.
    auto operation = [payload, name = destination.newTimetableName, courseTimetable, currentTableID](
                         const std::shared_ptr<cd::Context>& context) {
        Identifiers identifiers(context);
        switch (payload->kind()) {
        case ExchangePayload::Kind::Timetable: {
            auto table = payload->timetable();
            for (auto& course : table->courses())
                identifiers.course(*course);
            DataHandler::insertVeltrane(*context, table);
            *currentTableID = table->tableID();
            break;
        }
        case ExchangePayload::Kind::Courses: {
            auto table = DataHandler::addVeltraneWithName(*context, name);
            if (!table)
                return;
            for (auto& course : payload->courses()) {
                identifiers.course(*course);
                DataHandler::insertCourse(*context, course, table);
            }
            *currentTableID = table->tableID();
            break;
        }
        case ExchangePayload::Kind::Course: {
            std::shared_ptr<Veltrane> table;
            // Without a chosen timetable, or if the identifier names no Veltrane, the course is
            // passed on with a null table.
            if (courseTimetable)
                table = std::dynamic_pointer_cast<Veltrane>(context->objectWithID(*courseTimetable));
            identifiers.course(*payload->course());
            DataHandler::insertCourse(*context, payload->course(), table);
            break;
        }
        case ExchangePayload::Kind::Exam:
            identifiers.exam(*payload->exam());
            context->insertObject(payload->exam());
            break;
        }
    };
    DataHandler::performOperationInBackground(
        std::move(operation), [done = std::move(done), currentTableID](const std::optional<ns::Error>& error) {
            // After a failed operation the current table stays, no notification is posted and done
            // gets the error. On success the table is set before the notification, so that views
            // refreshing on it find the new one.
            if (!error) {
                if (!currentTableID->empty())
                    DataHandler::setCurrentTable(DataHandler::veltraneWithID(*currentTableID));
                // The main context took the changes without a save of its own: the screens are told
                // as after one.
                ns::NotificationCenter::defaultCenter().post(RefreshAllViewsNotification);
            }
            done(error);
        });
}
