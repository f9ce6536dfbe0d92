#include "exchange/ExchangeImporter.h"

#include "cd/Context.h"
#include "model/ClassTime.h"
#include "model/Course.h"
#include "model/CourseClass.h"
#include "model/DataHandler.h"
#include "model/Exam.h"
#include "model/Notifications.h"
#include "model/Veltrane.h"
#include "ns/Bundle.h"
#include "ns/Format.h"
#include "ns/Log.h"
#include "ns/NotificationCenter.h"
#include "ns/OperationQueue.h"
#include "ns/ProcessInfo.h"

namespace {

std::string freshIdentifier() { return ns::ProcessInfo::processInfo().globallyUniqueString(); }

// Gives a received course and everything under it identifiers of this installation, and drops
// what the sender's week had cached (its statuses and next dates are the sender's).
void renew(Course& course)
{
    course.setCourseID(freshIdentifier());
    for (auto& courseClass : course.courseClasses()) {
        courseClass->setClassID(freshIdentifier());
        if (auto time = courseClass->time()) {
            time->setTimeID(freshIdentifier());
            time->setNextDueDate(std::nullopt);
            time->setIsStatusValid(false);
        }
    }
}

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
    if (payload.isError()) {
        ns::log("A received timetable item was ignored: %@", payload.error().localizedDescription());
        return std::nullopt;
    }
    return std::move(payload.value());
}

void ExchangeImporter::insert(const ExchangePayload& payload, const Destination& destination)
{
    switch (payload.kind()) {
    case ExchangePayload::Kind::Timetable: {
        for (auto& course : payload.timetable()->courses())
            renew(*course);
        auto timetable = DataHandler::insertVeltrane(payload.timetable());
        DataHandler::setCurrentTable(timetable);
        break;
    }
    case ExchangePayload::Kind::Courses: {
        auto timetable = DataHandler::addVeltraneWithName(destination.newTimetableName);
        if (!timetable)
            return;
        for (auto& course : payload.courses()) {
            renew(*course);
            DataHandler::insertCourse(course, timetable);
        }
        DataHandler::setCurrentTable(timetable);
        break;
    }
    case ExchangePayload::Kind::Course:
        renew(*payload.course());
        DataHandler::insertCourse(payload.course(), destination.courseTimetable);
        break;
    case ExchangePayload::Kind::Exam:
        payload.exam()->setExamID(freshIdentifier());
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
    auto operation = [payload, name = destination.newTimetableName, courseTimetable, currentTableID](
                         const std::shared_ptr<cd::Context>& context) {
        switch (payload->kind()) {
        case ExchangePayload::Kind::Timetable: {
            auto table = payload->timetable();
            for (auto& course : table->courses())
                renew(*course);
            DataHandler::insertVeltrane(*context, table);
            *currentTableID = table->tableID();
            break;
        }
        case ExchangePayload::Kind::Courses: {
            auto table = DataHandler::addVeltraneWithName(*context, name);
            if (!table)
                return;
            for (auto& course : payload->courses()) {
                renew(*course);
                DataHandler::insertCourse(*context, course, table);
            }
            *currentTableID = table->tableID();
            break;
        }
        case ExchangePayload::Kind::Course: {
            std::shared_ptr<Veltrane> table;
            if (courseTimetable)
                table = std::dynamic_pointer_cast<Veltrane>(context->objectWithID(*courseTimetable));
            renew(*payload->course());
            DataHandler::insertCourse(*context, payload->course(), table);
            break;
        }
        case ExchangePayload::Kind::Exam:
            payload->exam()->setExamID(freshIdentifier());
            context->insertObject(payload->exam());
            break;
        }
    };
    DataHandler::performOperationInBackground(
        std::move(operation), [done = std::move(done), currentTableID](const std::optional<ns::Error>& error) {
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
