/*
 * Turns a timetable, a list of courses, a single course or an exam into encrypted bytes and back.
 * On the way out a factory sets the kind and its field, archivedData picks the root by that kind,
 * and encrypt bounds the size before encrypting. On the way in fromEncryptedData bounds and
 * decrypts, fromArchivedData unarchives against a list of allowed classes, and the root's type
 * decides the kind. The root passes one GraphCheck before a payload is made from it; the factories
 * themselves check nothing. Failures come back as errors with a code and a description.
 */
#include "exchange/ExchangePayload.h"

#include "cd/EntityDescription.h"
#include "kit/NSData+QVKit.h"
#include "model/ClassTime.h"
#include "model/Course.h"
#include "model/CourseClass.h"
#include "model/Exam.h"
#include "model/TimetableModel.h"
#include "model/Veltrane.h"
#include "ns/Bundle.h"
#include "ns/Format.h"
#include "ns/KeyedArchiver.h"
#include "ns/KeyedUnarchiver.h"

#include <unordered_set>

// course() returns a reference, so when m_courses is empty it needs a null pointer that outlives
// the call; this one serves all payloads.
const std::shared_ptr<Course> ExchangePayload::s_noCourse;

namespace {

enum class Code : int64_t {
    TooLarge = 1,
    NotDecrypted = 2,
    NotAnArchive = 3,
    UnexpectedRoot = 4,
    InvalidContent = 5,
    NotArchived = 6,
    // The only code taken from the header, so that callers can tell this refusal from the others.
    TooManyClasses = ExchangePayload::kTooManyClassesError,
};

ns::Error payloadError(Code code, std::string description)
{
    return ns::Error::withDescription(ExchangePayloadErrorDomain, int64_t(code), std::move(description));
}

// Whole-graph checks the entity decoders cannot make one object at a time.
class GraphCheck {
public:
    ns::ErrorOr<void> timetable(const Veltrane& timetable)
    {
        NS_TRY(object(timetable));
        for (auto& course : timetable.courses())
            NS_TRY(this->course(course));
        return {};
    }

    // The class count adds up over all calls on one GraphCheck, so the limit holds for the whole
    // payload. Courses of 6000 and 4000 classes make 10000 and pass; a third with one class makes
    // 10001 and is refused. The sum is tested before the loop, so the classes of the course that
    // crosses the limit are not walked.
    ns::ErrorOr<void> course(const std::shared_ptr<Course>& course)
    {
        // A null has to be turned away before object() is handed a reference to it.
        if (!course)
            return invalid("a course is missing");
        NS_TRY(object(*course));
        m_classes += course->courseClasses().size();
        if (m_classes > ExchangePayload::kMaxClasses)
            return payloadError(Code::TooManyClasses,
                ns::format(
                    ns::localizedString("ExchangePayloadTooManyClasses"), int64_t(ExchangePayload::kMaxClasses)));
        for (auto& courseClass : course->courseClasses()) {
            if (!courseClass)
                return invalid("a class is missing");
            NS_TRY(object(*courseClass));
            auto time = courseClass->time();
            if (!time)
                return invalid("a class has no time");
            NS_TRY(object(*time));
        }
        return {};
    }

    ns::ErrorOr<void> exam(const std::shared_ptr<Exam>& exam)
    {
        if (!exam)
            return invalid("the exam is missing");
        return object(*exam);
    }

private:
    static ns::Error invalid(std::string what)
    {
        return payloadError(Code::InvalidContent, "The payload is not a valid timetable item: " + what + ".");
    }

    // Each object once: an archive may point two owners at one object, which the store cannot
    // hold. And every attribute the store requires, so that the save after an import cannot fail
    // and keep failing.
    ns::ErrorOr<void> object(const cd::ManagedObject& object)
    {
        // insert().second is false when the address is already in the set: if two classes point at
        // one time, the first passes and the second is refused.
        if (!m_seen.insert(&object).second)
            return invalid("an object of class " + object.entity().name() + " is shared");
        for (auto& attribute : object.entity().attributes()) {
            // Two sorts of attribute may be empty here: optional ones, and those whose name ends
            // in "ID" (the match is case-sensitive). The rest must hold a value.
            if (attribute.isOptional() || attribute.name().ends_with("ID"))
                continue;
            if (object.value(attribute.name()).isNull())
                return invalid(object.entity().name() + " has no " + attribute.name());
        }
        return {};
    }

    // Plain addresses, used only for identity. They are meaningful only while the unarchived graph
    // is alive, so one GraphCheck serves one payload and must not outlive it.
    std::unordered_set<const cd::ManagedObject*> m_seen;
    size_t m_classes { 0 };
};

} // namespace

ExchangePayload ExchangePayload::withTimetable(std::shared_ptr<Veltrane> timetable)
{
    ExchangePayload payload;
    payload.m_kind = Kind::Timetable;
    payload.m_timetable = std::move(timetable);
    return payload;
}

ExchangePayload ExchangePayload::withCourses(std::vector<std::shared_ptr<Course>> courses)
{
    ExchangePayload payload;
    payload.m_kind = Kind::Courses;
    payload.m_courses = std::move(courses);
    return payload;
}

ExchangePayload ExchangePayload::withCourse(std::shared_ptr<Course> course)
{
    ExchangePayload payload;
    payload.m_kind = Kind::Course;
    // The course is kept as the one element of m_courses, where course() looks for it; only m_kind
    // tells it from a list of one.
    payload.m_courses = { std::move(course) };
    return payload;
}

ExchangePayload ExchangePayload::withExam(std::shared_ptr<Exam> exam)
{
    ExchangePayload payload;
    payload.m_kind = Kind::Exam;
    payload.m_exam = std::move(exam);
    return payload;
}

ns::ErrorOr<ns::Data> ExchangePayload::archivedData() const
{
    ns::Value root;
    switch (m_kind) {
    case Kind::Timetable:
        root = ns::Value(m_timetable);
        break;
    // The root stays an array even for one course, so it reads back as Courses and not as Course.
    case Kind::Courses: {
        ns::Array courses;
        for (auto& course : m_courses)
            courses.push_back(ns::Value(course));
        root = ns::Value(std::move(courses));
        break;
    }
    case Kind::Course:
        root = ns::Value(course());
        break;
    case Kind::Exam:
        root = ns::Value(m_exam);
        break;
    }
    if (root.isNull())
        return payloadError(Code::NotArchived, "There is nothing to share.");
    ns::KeyedArchiver::Options options;
    options.keysWrittenAsNil = { "CourseVeltrane", "CourseClassCourse", "ClassTimeCourseClass" };
    return ns::KeyedArchiver::archivedDataWithRootObject(root, options);
}

ns::ErrorOr<ns::Data> ExchangePayload::encrypt(const ns::Data& archive)
{
    // Whatever is written here must be readable by every installation, this one included: a file
    // past the readers' bound would leave looking sent and be refused at the other end.
    if (archive.length() > kMaxSize)
        return payloadError(Code::TooLarge, ns::localizedString("ExchangePayloadTooLargeToShare"));
    auto encrypted = qv_AES256EncryptWithKey(archive, ExchangePayloadKey);
    if (!encrypted)
        return payloadError(Code::NotArchived, "The payload could not be encrypted.");
    return std::move(*encrypted);
}

ns::ErrorOr<ns::Data> ExchangePayload::encryptedData() const
{
    // An archiving error returns from here; only a finished archive reaches encrypt, which applies
    // the size limit.
    auto archive = NS_TRY(archivedData());
    return encrypt(archive);
}

ns::ErrorOr<ExchangePayload> ExchangePayload::fromEncryptedData(const ns::Data& data)
{
    // The limit is one 16-byte AES block above the archive's own, leaving room for padding:
    // 10485760 + 16 = 10485776 bytes pass, and one byte more is refused before any decrypting.
    if (data.length() > kMaxSize + 16)
        return payloadError(Code::TooLarge, "The payload is too large.");
    auto archive = qv_AES256DecryptWithKey(data, ExchangePayloadKey);
    if (!archive)
        return payloadError(Code::NotDecrypted, "The payload does not decrypt.");
    return fromArchivedData(*archive);
}

ns::ErrorOr<ExchangePayload> ExchangePayload::fromArchivedData(const ns::Data& archive)
{
    // Checked again because this method is public and may be given an archive that did not come
    // through fromEncryptedData.
    if (archive.length() > kMaxSize)
        return payloadError(Code::TooLarge, "The payload is too large.");
    auto allowed = TimetableModel::archiveClasses();
    // A Courses payload has an array as its root, so the array class is added to this list.
    allowed.allow("NSArray");
    auto root = ns::KeyedUnarchiver::unarchivedObject(archive, allowed);
    if (root.isError())
        return payloadError(
            Code::NotAnArchive, "The payload is not a timetable archive: " + root.error().localizedDescription());

    // One instance for whichever branch runs, so its class count and its set of seen objects cover
    // the entire payload.
    GraphCheck check;
    if (auto timetable = root->objectAs<Veltrane>()) {
        NS_TRY(check.timetable(*timetable));
        return withTimetable(std::move(timetable));
    }
    if (auto course = root->objectAs<Course>()) {
        NS_TRY(check.course(course));
        return withCourse(std::move(course));
    }
    if (auto exam = root->objectAs<Exam>()) {
        NS_TRY(check.exam(exam));
        return withExam(std::move(exam));
    }
    if (root->isArray()) {
        std::vector<std::shared_ptr<Course>> courses;
        for (auto& member : root->array()) {
            auto course = member.objectAs<Course>();
            if (!course)
                return payloadError(Code::UnexpectedRoot, "The payload's array holds something that is not a course.");
            // The members share the check above: a course listed twice in the array is refused as
            // shared, and the class limit applies to the sum.
            NS_TRY(check.course(course));
            courses.push_back(std::move(course));
        }
        return withCourses(std::move(courses));
    }
    return payloadError(Code::UnexpectedRoot, "The payload's root is not a timetable, courses, a course or an exam.");
}
