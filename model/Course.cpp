/*
 * Gives a course typed access to its stored attributes and relations, and turns it with its
 * classes into a keyed archive and back. Optional attributes pass through small helpers that map
 * an empty optional to a null value and back. Both archive methods spell out the same keys, so a
 * key renamed in one must be renamed in the other.
 */
#include "model/Course.h"

#include "model/CourseClass.h"
#include "model/TimetableModel.h"
#include "model/Veltrane.h"
#include "ns/KeyedArchiver.h"
#include "ns/KeyedUnarchiver.h"

#include <unordered_set>

namespace {
// A null or non-string value becomes an empty optional, so a missing note stays distinct from an
// empty one.
std::optional<std::string> optionalString(const ns::Value& value)
{
    if (!value.isString())
        return std::nullopt;
    return value.string();
}
// An empty optional becomes a null value, which is how the setters below clear an attribute.
ns::Value toValue(const std::optional<std::string>& string) { return string ? ns::Value(*string) : ns::Value(); }
ns::Value toValue(const std::optional<ns::Date>& date) { return date ? ns::Value(*date) : ns::Value(); }
} // namespace

std::optional<std::string> Course::note() const { return optionalString(value("note")); }

void Course::setNote(const std::optional<std::string>& note) { setValue("note", toValue(note)); }

std::optional<std::string> Course::colorInfo() const { return optionalString(value("colorInfo")); }

void Course::setColorInfo(const std::optional<std::string>& colorInfo) { setValue("colorInfo", toValue(colorInfo)); }

std::shared_ptr<Veltrane> Course::veltrane() const { return objectAs<Veltrane>("veltrane"); }

void Course::setVeltrane(const std::shared_ptr<Veltrane>& veltrane) { setObject("veltrane", veltrane); }

std::vector<std::shared_ptr<CourseClass>> Course::courseClasses() const
{
    std::vector<std::shared_ptr<CourseClass>> result;
    for (auto& object : objects("courseClasses")) {
        // An object that is not a CourseClass fails the cast and is left out, so callers get no
        // null entries.
        if (auto courseClass = std::dynamic_pointer_cast<CourseClass>(object))
            result.push_back(std::move(courseClass));
    }
    return result;
}

std::optional<std::string> Course::currentColor() const
{
    // The chosen scheme wins; m_currentColor counts only while colorInfo holds no string.
    if (auto chosen = colorInfo())
        return chosen;
    return m_currentColor;
}

void Course::encodeWithCoder(ns::KeyedArchiver& coder) const
{
    coder.encodeObject(value("color"), "CourseColor");
    coder.encodeObject(value("courseID"), "CourseCourseID");
    coder.encodeObject(value("name"), "CourseName");
    coder.encodeObject(value("note"), "CourseNote");
    coder.encodeObject(ns::Value(shouldAlert()), "CourseShouldAlert");
    coder.encodeObject(ns::Value(veltrane()), "CourseVeltrane");
    ns::Array classes;
    for (auto& courseClass : courseClasses()) {
        // A class that can no longer be read is left out rather than archived with the course.
        if (courseClass->isReadable())
            classes.push_back(ns::Value(courseClass));
    }
    coder.encodeSet(classes, "CourseCourseClasses");
    coder.encodeObject(value("colorInfo"), "CourseColorInfo");
    coder.encodeObject(toValue(createdAt()), "CourseCreateAt");
    coder.encodeObject(toValue(lastModified()), "CourseLastModified");
    // This is the scheme in effect: with colorInfo set, the same string goes under both colour
    // keys, and decoding puts it into m_currentColor as well.
    coder.encodeObject(toValue(currentColor()), "CourseCurrentColor");
}

ns::ErrorOr<void> Course::initWithCoder(ns::KeyedUnarchiver& coder)
{
    // All reads and checks come before the first setter, so an archive refused on the way leaves
    // the course's own attributes as they were.
    auto color = NS_TRY(coder.decodeNumber("CourseColor"));
    auto courseID = NS_TRY(coder.decodeString("CourseCourseID"));
    auto name = NS_TRY(TimetableDecoding::text(coder, "CourseName", kMaxArchivedNameLength));
    auto note = NS_TRY(TimetableDecoding::text(coder, "CourseNote", kMaxArchivedNoteLength));
    auto shouldAlert = NS_TRY(coder.decodeNumber("CourseShouldAlert"));
    auto members = NS_TRY(coder.decodeSet("CourseCourseClasses"));
    auto colorInfo = NS_TRY(TimetableDecoding::colorScheme(coder, "CourseColorInfo"));
    auto createdAt = NS_TRY(TimetableDecoding::date(coder, "CourseCreateAt"));
    auto lastModified = NS_TRY(TimetableDecoding::date(coder, "CourseLastModified"));
    auto currentColor = NS_TRY(TimetableDecoding::colorScheme(coder, "CourseCurrentColor"));
    std::vector<cd::ManagedObjectPtr> classes;
    std::unordered_set<const cd::ManagedObject*> named;
    // An archive without the set is read as a course with no classes.
    for (auto& member : members.value_or(ns::Array())) {
        auto courseClass = member.objectAs<CourseClass>();
        if (!courseClass)
            return ns::KeyedUnarchiver::corrupt("CourseCourseClasses holds something that is not a course class.");
        // Taking a class another course holds would move it out of that course unseen: an archive
        // that names one class in two places is refused, as the store could keep only one of them.
        if (courseClass->course() || !named.insert(courseClass.get()).second)
            return ns::KeyedUnarchiver::corrupt("A course class is named by two courses, or twice by one.");
        classes.push_back(courseClass);
    }

    // A missing number keeps the attribute's present value, whereas note and colorInfo below are
    // set even when absent, which clears them.
    if (!color.isNull())
        setValue("color", color);
    if (courseID)
        setCourseID(*courseID);
    if (name)
        setName(*name);
    setNote(note);
    if (!shouldAlert.isNull())
        setShouldAlert(shouldAlert.boolValue());
    setObjects("courseClasses", classes);
    setColorInfo(colorInfo);
    if (createdAt)
        setCreatedAt(*createdAt);
    if (lastModified)
        setLastModified(*lastModified);
    m_currentColor = currentColor;
    return {};
}
