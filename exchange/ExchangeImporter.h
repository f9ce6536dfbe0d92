#pragma once

#include "exchange/ExchangePayload.h"
#include "ns/Error.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

class Veltrane;

// The one way a received payload enters the store, shared by the mailed file, the messenger and
// the nearby link. The route only decides how the user is asked and where a single course goes.
class ExchangeImporter {
public:
    enum class Route { MailFile, Messenger, Nearby };

    struct Destination {
        // Where a single course goes: a timetable, or none for the default timetable.
        std::shared_ptr<Veltrane> courseTimetable;
        // The name of the timetable an array of courses becomes.
        std::string newTimetableName;
    };

    // The name of the timetable an array of courses becomes on a route; the nearby route names the
    // sending device.
    static std::string newTimetableName(Route, const std::string& senderDisplayName = {});

    // Reads the bytes of a route. Bytes that are not a valid payload answer nothing: nothing is
    // inserted and nobody needs to be asked.
    static std::optional<ExchangePayload> payloadFromData(const ns::Data& encrypted);
    // The same, on DataHandler's data queue: a payload at its bound holds tens of thousands of
    // classes, far too many to decode while a finger waits. `decoded` runs once, on the main thread.
    using Decoded = std::function<void(std::shared_ptr<ExchangePayload>)>;
    // Hears, on the main thread and before `decoded` hears nothing, why an item was refused when
    // the reason is one for the person: a valid item that brings more classes than one may.
    using Refused = std::function<void(const ns::Error&)>;
    static void payloadFromDataInBackground(ns::Data encrypted, Decoded, Refused = {});
    // Reads a file another application handed over (a regular file within `maximumLength`, never
    // anything that could block) and decodes it, both on the data queue.
    static void payloadFromFileInBackground(std::string path, uint64_t maximumLength, Decoded, Refused = {});

    // Inserts the payload through DataHandler as its kind says. Courses, classes, class times and
    // exams keep the identifiers they came with unless an object of the store (or an earlier one of
    // the same payload) already has it, in which case it is made anew: the same item received twice
    // is two objects with two identifiers. A timetable always gets a new identifier from
    // DataHandler. A timetable and an array of courses become the current timetable.
    static void insert(const ExchangePayload&, const Destination&);

    // The same insert, made in a context of its own on DataHandler's data queue and saved there in
    // one save, so a store that another process holds locked never stops the main thread while the
    // save waits for it. `done` runs once, on the main thread: with nothing after the main context
    // has the new objects (and a timetable or an array of courses became current), with the error
    // when the store refused them, in which case nothing of the payload is kept.
    using Done = std::function<void(const std::optional<ns::Error>&)>;
    static void insertInBackground(std::shared_ptr<ExchangePayload>, Destination, Done);

    // The whole road: decode, ask (the route's alert or chooser; `ask` answers through its
    // continuation with the destination, or not at all when the user cancels), then insert.
    using Answer = std::function<void(const Destination&)>;
    using Ask = std::function<void(const ExchangePayload&, Answer)>;
    static bool receive(const ns::Data& encrypted, const Ask&);
};
