#pragma once

#include "cd/ManagedObject.h"
#include "ns/Coding.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

// An exam with its day count from today.
class Exam : public cd::ManagedObject, public ns::Coding {
public:
    // How long after its start an exam counts as over.
    static constexpr double kOverdueInterval = 7200;

    std::string examID() const { return stringValue("examID"); }
    void setExamID(const std::string& value) { setValue("examID", value); }
    std::string name() const { return stringValue("name"); }
    void setName(const std::string& value) { setValue("name", value); }
    std::string place() const { return stringValue("place"); }
    void setPlace(const std::string& value) { setValue("place", value); }
    // The place when one was given: nothing for none, or for an empty one.
    std::optional<std::string> givenPlace() const;
    std::optional<ns::Date> date() const { return dateValue("date"); }
    void setDate(ns::Date value) { setValue("date", value); }
    bool topMost() const { return boolValue("topMost"); }
    void setTopMost(bool value) { setValue("topMost", value); }
    std::optional<std::string> colorInfo() const;
    void setColorInfo(const std::optional<std::string>&);
    std::optional<ns::Date> createdAt() const { return dateValue("createdAt"); }
    void setCreatedAt(ns::Date value) { setValue("createdAt", value); }
    std::optional<ns::Date> lastModified() const { return dateValue("lastModified"); }
    void setLastModified(ns::Date value) { setValue("lastModified", value); }

    // Calendar days from today to the exam's day: 0 today, 1 tomorrow, negative when past.
    int countDown() const;
    int absoluteCountDown() const;
    // The exam began kOverdueInterval seconds ago or more.
    bool isOverdue() const;

    // The exams list's order: exams not yet over first, nearest first, then those over, the most
    // recently passed first; the date breaks ties. Every key is read once, at one instant.
    static void sortForList(std::vector<std::shared_ptr<Exam>>&);
    // The exam the list counts down to, which the icon badge counts down too: the first pinned exam
    // of the sorted list or, when none is pinned and `automatic` is on, the first exam.
    static std::shared_ptr<Exam> topExam(const std::vector<std::shared_ptr<Exam>>& sorted, bool automatic);

    std::optional<std::string> currentColor() const;
    void setCurrentColor(const std::optional<std::string>& color) { m_currentColor = color; }

    void encodeWithCoder(ns::KeyedArchiver&) const override;
    ns::ErrorOr<void> initWithCoder(ns::KeyedUnarchiver&) override;

private:
    std::optional<std::string> m_currentColor;
    // What an archive said; the derived values above do not read them.
    int64_t m_storedCountDown { 0 };
    int64_t m_storedAbsoluteCountDown { 0 };
    bool m_storedIsOverdue { false };
};
