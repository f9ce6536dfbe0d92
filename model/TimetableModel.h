#pragma once

#include "cd/EntityDescription.h"
#include "ns/Error.h"
#include "ns/KeyedUnarchiver.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace cd {
class Model;
}
namespace ns {
class KeyedUnarchiver;
}

// The timetable store's model: Veltrane, Course, CourseClass, ClassTime, Exam and Photo. It is the
// application's named model "Veltrane", registered on first use.
class TimetableModel {
public:
    static constexpr const char* kName = "Veltrane";

    static void registerModel();
    static std::shared_ptr<const cd::Model> model();

    // The entity of that name for objects made outside any context: the one of the application's
    // main context when there is one, else the named model's.
    static const cd::EntityDescription* entityForDecoding(std::string_view name);
    // While one lives, entityForDecoding answers from `model` on this thread: a decode away from the
    // main thread names the model the main context had when the decode was asked for, without
    // touching the main context itself.
    class DecodingModelScope {
    public:
        explicit DecodingModelScope(std::shared_ptr<const cd::Model>);
        ~DecodingModelScope();
        DecodingModelScope(const DecodingModelScope&) = delete;
        DecodingModelScope& operator=(const DecodingModelScope&) = delete;

    private:
        std::shared_ptr<const cd::Model> m_model;
        const cd::Model* m_previous;
    };
    // The model entityForDecoding names now: the main context's, else the named model.
    static std::shared_ptr<const cd::Model> modelForDecoding();

    // The classes an exchange archive of timetable data may name.
    static ns::KeyedUnarchiver::AllowedClasses archiveClasses();
};

// The most weeks a class may leave between two of its occurrences; archives naming more are refused.
inline constexpr int kMaxWeeklyRepeat = 520;

// The longest names (of timetables, courses, exams and places) and notes an archive may bring, in
// UTF-16 units as the platform counts text. Longer ones are cut there, ending in "…": nobody types a
// name of a million characters, but a hostile or broken file may carry one.
inline constexpr size_t kMaxArchivedNameLength = 256;
inline constexpr size_t kMaxArchivedNoteLength = 4096;

// A colour scheme: two to four colours joined by ":", each "0x" and eight hexadecimal digits.
bool isValidColorScheme(std::string_view);

// Decoding helpers that refuse values outside the model's domain, so that nothing an archive says
// can put them in the store.
namespace TimetableDecoding {
ns::ErrorOr<std::optional<ns::Date>> date(ns::KeyedUnarchiver&, std::string_view key);
ns::ErrorOr<std::optional<std::string>> colorScheme(ns::KeyedUnarchiver&, std::string_view key);
// An integral number within [minimum, maximum]; nothing when absent.
ns::ErrorOr<std::optional<int64_t>> integer(
    ns::KeyedUnarchiver&, std::string_view key, int64_t minimum, int64_t maximum);
// A string cut to `maxLength` UTF-16 units (the last of them "…") when it is longer.
ns::ErrorOr<std::optional<std::string>> text(ns::KeyedUnarchiver&, std::string_view key, size_t maxLength);
ns::Error outOfDomain(std::string_view key);
} // namespace TimetableDecoding
