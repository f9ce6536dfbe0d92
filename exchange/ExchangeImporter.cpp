#include "exchange/ExchangeImporter.h"

#include "app/model/ClassTime.h"
#include "app/model/Course.h"
#include "app/model/CourseClass.h"
#include "app/model/DataHandler.h"
#include "app/model/Exam.h"
#include "app/model/Veltrane.h"
#include "ns/Bundle.h"
#include "ns/Format.h"
#include "ns/Log.h"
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
