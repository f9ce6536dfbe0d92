#pragma once

#include "ns/Data.h"
#include "ns/Error.h"

#include <memory>
#include <string>
#include <vector>

class Course;
class Exam;
class Veltrane;

// The key string every installation encrypts payloads with.
inline constexpr const char* ExchangePayloadKey = "e83b1f6a09c4d27758ab0f3c";
inline constexpr const char* ExchangePayloadErrorDomain = "ExchangePayloadErrorDomain";

// The one format in which a timetable, the default timetable's courses, a course or an exam travels
// to another student: the item's keyed archive, encrypted with AES-256 under the shared key.
//
// The key is public and nothing authenticates the bytes, so a payload read from outside is checked
// whole before anything may use it: it decrypts, it is a keyed archive of the timetable classes
// only, its root is one of the four kinds, every value is in its domain, every object appears once
// (a tree, nothing shared between two owners) and every attribute the store requires is there.
// Decoded entities belong to no context until an importer inserts them.
class ExchangePayload {
public:
    enum class Kind { Timetable, Courses, Course, Exam };

    // Bytes past this are not a payload any installation writes.
    static constexpr size_t kMaxSize = 10 * 1024 * 1024;
    // The classes one item may bring, all its courses together. Far more than any term has, and
    // few enough that the week screen shows them all within its memory and without holding the
    // main thread; a payload of this many is also well within kMaxSize.
    static constexpr size_t kMaxClasses = 10000;
    // The error code of an item refused for bringing more than kMaxClasses; its description is
    // the reason, for the person.
    static constexpr int64_t kTooManyClassesError = 7;

    static ExchangePayload withTimetable(std::shared_ptr<Veltrane>);
    static ExchangePayload withCourses(std::vector<std::shared_ptr<Course>>);
    static ExchangePayload withCourse(std::shared_ptr<Course>);
    static ExchangePayload withExam(std::shared_ptr<Exam>);

    Kind kind() const { return m_kind; }
    const std::shared_ptr<Veltrane>& timetable() const { return m_timetable; }
    const std::vector<std::shared_ptr<Course>>& courses() const { return m_courses; }
    const std::shared_ptr<Course>& course() const { return m_courses.empty() ? s_noCourse : m_courses.front(); }
    const std::shared_ptr<Exam>& exam() const { return m_exam; }

    // The keyed archive (the plain form the nearby route keeps until it sends). Back-references to
    // the owning timetable, course and class are written as nil, so a shared course carries only
    // itself and never the rest of the sender's timetable.
    ns::ErrorOr<ns::Data> archivedData() const;
    // The archive, encrypted.
    ns::ErrorOr<ns::Data> encryptedData() const;

    // Refuses (TooLarge, with a message for the person) an archive past kMaxSize: no reader would
    // take the file.
    static ns::ErrorOr<ns::Data> encrypt(const ns::Data& archive);
    // Reads a payload from outside. Any failure is an error and nothing else.
    static ns::ErrorOr<ExchangePayload> fromEncryptedData(const ns::Data&);
    static ns::ErrorOr<ExchangePayload> fromArchivedData(const ns::Data&);

private:
    ExchangePayload() = default;

    Kind m_kind { Kind::Exam };
    std::shared_ptr<Veltrane> m_timetable;
    std::vector<std::shared_ptr<Course>> m_courses;
    std::shared_ptr<Exam> m_exam;
    static const std::shared_ptr<Course> s_noCourse;
};
