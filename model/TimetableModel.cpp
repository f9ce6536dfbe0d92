/*
 * Builds the timetable's object model in code, registers it by name once per process, and checks
 * archived values on their way into it. A decode takes its class list from archiveClasses, whose
 * factories find their entity through entityForDecoding; the object's initWithCoder then reads its
 * fields with the TimetableDecoding helpers, as Veltrane's does. The entity comes from the model a
 * DecodingModelScope has set on this thread, else from the main context, else from the named
 * model. The choice matters because cd::Context compares models by address.
 */
#include "model/TimetableModel.h"

#include "cd/Context.h"
#include "cd/Coordinator.h"
#include "cd/Model.h"
#include "model/ClassTime.h"
#include "model/Course.h"
#include "model/CourseClass.h"
#include "model/DataHandler.h"
#include "model/Exam.h"
#include "model/Photo.h"
#include "model/Veltrane.h"
#include "ns/Coding.h"
#include "ns/String.h"

#include <cmath>
#include <mutex>

namespace {

// Entities name each other before both exist (Veltrane refers to Course, which is added after it),
// so finish() has to come after the last entity. A relationship and its inverse are spelled out at
// both ends, and the two spellings must agree: "courses" here names "veltrane" there, and the
// other way round.
std::shared_ptr<cd::Model> buildModel()
{
    using T = cd::AttributeType;
    using cd::DeleteRule;
    auto model = cd::Model::create(TimetableModel::kName);

    // Deletion cascades downwards from here: a timetable takes its courses along, a course its
    // classes, and a class its time.
    model->addEntity("Veltrane", "Veltrane")
        .addAttribute("tableID", T::String, { .indexed = true })
        .addAttribute("tableName", T::String)
        .addAttribute("displayOrder", T::Integer, {}, ns::Value(0))
        .addAttribute("createdAt", T::Date)
        .addAttribute("lastModified", T::Date)
        .addToMany("courses", "Course", "veltrane", { .deleteRule = DeleteRule::Cascade })
        .setClass<Veltrane>();

    // "photos" has no cascade: a photo may hang on several courses, and deleting one of them must
    // not take it from the others.
    model->addEntity("Course", "Course")
        .addAttribute("courseID", T::String, { .indexed = true })
        .addAttribute("name", T::String)
        .addAttribute("note", T::String)
        .addAttribute("color", T::Integer)
        .addAttribute("colorInfo", T::String)
        .addAttribute("shouldAlert", T::Boolean, {}, ns::Value(false))
        .addAttribute("createdAt", T::Date)
        .addAttribute("lastModified", T::Date)
        .addToOne("veltrane", "Veltrane", "courses")
        .addToMany("courseClasses", "CourseClass", "course", { .deleteRule = DeleteRule::Cascade })
        .addToMany("photos", "Photo", "course")
        .setClass<Course>();

    model->addEntity("CourseClass", "CourseClass")
        .addAttribute("classID", T::String, { .indexed = true })
        .addAttribute("note", T::String)
        .addAttribute("startDate", T::Date)
        .addAttribute("endDate", T::Date)
        .addAttribute("weeklyRepeat", T::Integer, {}, ns::Value(0))
        .addToOne("course", "Course", "courseClasses")
        .addToOne("time", "ClassTime", "courseClass", { .deleteRule = DeleteRule::Cascade })
        .setClass<CourseClass>();

    model->addEntity("ClassTime", "ClassTime")
        .addAttribute("timeID", T::String, { .indexed = true })
        .addAttribute("dayOfWeek", T::Integer, {}, ns::Value(0))
        .addAttribute("beginAt", T::Date)
        .addAttribute("endAt", T::Date)
        .addToOne("courseClass", "CourseClass", "time")
        .setClass<ClassTime>();

    // An exam has no relationships, so it belongs to no timetable and the deletion of one does not
    // reach it.
    model->addEntity("Exam", "Exam")
        .addAttribute("examID", T::String, { .indexed = true })
        .addAttribute("name", T::String)
        .addAttribute("place", T::String)
        .addAttribute("date", T::Date)
        .addAttribute("topMost", T::Boolean, {}, ns::Value(false))
        .addAttribute("colorInfo", T::String)
        .addAttribute("createdAt", T::Date)
        .addAttribute("lastModified", T::Date)
        .setClass<Exam>();

    // Despite its singular name, "course" is a to-many relationship and has to be read as a list.
    model->addEntity("Photo", "Photo")
        .addAttribute("photoID", T::String)
        .addAttribute("name", T::String)
        .addAttribute("note", T::String)
        .addAttribute("localURL", T::String)
        .addAttribute("createdAt", T::Date)
        .addAttribute("date", T::Date)
        .addAttribute("thumbnailData", T::Binary)
        .addAttribute("favorited", T::Boolean)
        .addAttribute("year", T::Integer)
        .addAttribute("month", T::Integer)
        .addAttribute("day", T::Integer)
        .addAttribute("yearMonth", T::Integer)
        .addAttribute("yearMonthDay", T::Integer)
        .addToMany("course", "Course", "photos")
        .setClass<Photo>();

    // A model that does not hold together gives null, which entityForDecoding checks for before it
    // asks for an entity.
    if (auto finished = model->finish(); finished.isError())
        return nullptr;
    return model;
}

} // namespace

void TimetableModel::registerModel()
{
    // Callers on other threads wait in call_once until the first one is done, so nobody looks up
    // the name before it is registered.
    static std::once_flag s_once;
    std::call_once(s_once, [] {
        // By name for the archiver and isKindOfClass; registered here rather than by static objects in
        // each class's file, which the linker drops from a static library when nothing else there is used.
        ns::registerClassOf<Veltrane>("Veltrane", "NSManagedObject");
        ns::registerClassOf<Course>("Course", "NSManagedObject");
        ns::registerClassOf<CourseClass>("CourseClass", "NSManagedObject");
        ns::registerClassOf<ClassTime>("ClassTime", "NSManagedObject");
        ns::registerClassOf<Exam>("Exam", "NSManagedObject");
        ns::registerClassOf<Photo>("Photo", "NSManagedObject");
        cd::Model::registerNamed(kName, [] { return buildModel(); });
    });
}

std::shared_ptr<const cd::Model> TimetableModel::model()
{
    registerModel();
    return cd::Model::named(kName);
}

namespace {
// Null while no DecodingModelScope lives on this thread. The pointer owns nothing; the scope's
// m_model keeps the model alive.
thread_local const cd::Model* t_decodingModel = nullptr;
}

// Remembers the outer scope's model before replacing it, so scopes can nest. They must end on the
// thread that made them and in reverse order, as local variables do.
TimetableModel::DecodingModelScope::DecodingModelScope(std::shared_ptr<const cd::Model> model)
    : m_model(std::move(model))
    , m_previous(t_decodingModel)
{
    t_decodingModel = m_model.get();
}

// Runs before m_model is released, so the thread's pointer does not outlast the model it names.
TimetableModel::DecodingModelScope::~DecodingModelScope() { t_decodingModel = m_previous; }

std::shared_ptr<const cd::Model> TimetableModel::modelForDecoding()
{
    if (auto context = DataHandler::applicationMainContext()) {
        if (auto& coordinator = context->persistentStoreCoordinator(); coordinator && coordinator->model())
            return coordinator->model();
    }
    return model();
}

const cd::EntityDescription* TimetableModel::entityForDecoding(std::string_view name)
{
    // Within a scope this answer is final: a name the model lacks is not looked up elsewhere, so
    // one decode does not mix the entities of two models.
    if (t_decodingModel)
        return t_decodingModel->entity(name);
    if (auto context = DataHandler::applicationMainContext()) {
        if (auto* entity = context->entity(name))
            return entity;
    }
    auto named = model();
    return named ? named->entity(name) : nullptr;
}

// Photo is registered as a class above but is not listed here. Each factory looks up its entity
// when an object is made, not when this list is built, so a DecodingModelScope must live during
// the decode itself.
ns::KeyedUnarchiver::AllowedClasses TimetableModel::archiveClasses()
{
    ns::KeyedUnarchiver::AllowedClasses classes;
    classes.allowFoundation();
    for (const char* name : { "Veltrane", "Course", "CourseClass", "ClassTime", "Exam" }) {
        classes.allow(name, [entityName = std::string(name)]() -> ns::ObjectPtr {
            auto* entity = entityForDecoding(entityName);
            if (!entity)
                return nullptr;
            return entity->instantiate();
        });
    }
    return classes;
}

// Walks from colon to colon. "0x11223344:0xAABBCCDD" has its colon at 10, so the parts are
// characters 0 to 9 and 11 to 20, two in all, and it passes. A single colour fails the count at
// the end, and an empty string fails the length test.
bool isValidColorScheme(std::string_view scheme)
{
    size_t parts = 0;
    size_t position = 0;
    while (true) {
        auto end = scheme.find(':', position);
        auto part = scheme.substr(position, end == std::string_view::npos ? std::string_view::npos : end - position);
        if (part.size() != 10 || part[0] != '0' || part[1] != 'x')
            return false;
        for (size_t i = 2; i < 10; ++i) {
            if (ns::hexDigitValue(part[i]) < 0)
                return false;
        }
        ++parts;
        if (end == std::string_view::npos)
            break;
        // After a trailing colon this equals the length; substr then gives an empty part, which
        // the length test refuses.
        position = end + 1;
    }
    return parts >= 2 && parts <= 4;
}

namespace TimetableDecoding {

ns::Error outOfDomain(std::string_view key)
{
    return ns::KeyedUnarchiver::corrupt("The archive's value for " + std::string(key) + " is out of range.");
}

ns::ErrorOr<std::optional<ns::Date>> date(ns::KeyedUnarchiver& coder, std::string_view key)
{
    auto value = NS_TRY(coder.decodeDate(key));
    if (auto& decoded = value) {
        // NaN compares false with both bounds and would pass them, hence the separate test for
        // finite values.
        double seconds = decoded->timeIntervalSinceReferenceDate();
        if (!std::isfinite(seconds) || *decoded < ns::Date::distantPast() || *decoded > ns::Date::distantFuture())
            return outOfDomain(key);
    }
    return value;
}

ns::ErrorOr<std::optional<std::string>> colorScheme(ns::KeyedUnarchiver& coder, std::string_view key)
{
    auto value = NS_TRY(coder.decodeString(key));
    if (value && !isValidColorScheme(*value))
        return outOfDomain(key);
    return value;
}

ns::ErrorOr<std::optional<std::string>> text(ns::KeyedUnarchiver& coder, std::string_view key, size_t maxLength)
{
    // With maxLength 256, 300 ASCII letters are cut to 255 and the ellipsis makes 256. A maxLength
    // of 0 returns before the cut, where maxLength - 1 would wrap around.
    auto value = NS_TRY(coder.decodeString(key));
    // No more bytes than units: short enough without counting.
    if (!value || value->size() <= maxLength || ns::utf16Length(*value) <= maxLength || maxLength == 0)
        return value;
    // Cut before a whole character, never inside one.
    value->resize(ns::utf8OffsetOfUtf16Index(*value, maxLength - 1));
    // One UTF-16 unit but three UTF-8 bytes, so the result may be longer than maxLength in bytes.
    value->append("\u2026");
    return value;
}

ns::ErrorOr<std::optional<int64_t>> integer(
    ns::KeyedUnarchiver& coder, std::string_view key, int64_t minimum, int64_t maximum)
{
    auto value = NS_TRY(coder.decodeNumber(key));
    if (value.isNull())
        return std::optional<int64_t>();
    if (value.isBool())
        return outOfDomain(key);
    // A real number counts when it is whole: 3.0 gives 3, while 3.5 is refused. The bounds are
    // compared as doubles, which is exact for bounds up to 2^53 in size, such as the 32-bit ones
    // Veltrane passes.
    double number = value.doubleValue();
    if (value.isReal() && (!std::isfinite(number) || number != std::floor(number)))
        return outOfDomain(key);
    if (number < double(minimum) || number > double(maximum))
        return outOfDomain(key);
    return std::optional<int64_t>(value.isReal() ? int64_t(number) : value.integerValue());
}

} // namespace TimetableDecoding
