/*
 * Derives an exam's day count, overdue state, list order and colour from its stored values, and
 * writes and reads its archive. The day count and overdue state are worked out from the clock at
 * each call, so sorting reads them beforehand. Picking the top exam expects a list already in that
 * order. The count and overdue flag read from an archive are kept apart and only written out
 * again.
 */
#include "model/Exam.h"

#include "model/NSDate+Dovetta.h"
#include "model/TimetableModel.h"
#include "ns/KeyedArchiver.h"
#include "ns/KeyedUnarchiver.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <tuple>

// An empty string counts as a colour here, unlike in givenPlace().
std::optional<std::string> Exam::colorInfo() const
{
    auto value = this->value("colorInfo");
    if (!value.isString())
        return std::nullopt;
    return value.string();
}

void Exam::setColorInfo(const std::optional<std::string>& colorInfo)
{
    setValue("colorInfo", colorInfo ? ns::Value(*colorInfo) : ns::Value());
}

std::optional<std::string> Exam::givenPlace() const
{
    auto place = value("place");
    if (!place.isString() || place.string().empty())
        return std::nullopt;
    return place.string();
}

// An exam without a date also gives 0, the same as one today, so a caller that must tell them
// apart has to check date() first.
int Exam::countDown() const
{
    auto when = date();
    if (!when)
        return 0;
    return Dovetta::numberOfDaysToCome(*when);
}

int Exam::absoluteCountDown() const { return std::abs(countDown()); }

bool Exam::isOverdue() const
{
    auto when = date();
    if (!when)
        return false;
    // The limit itself counts: an exam at 09:00 is over from 11:00 exactly, while countDown()
    // still says 0 that day.
    return ns::Date::now().timeIntervalSinceDate(*when) >= kOverdueInterval;
}

void Exam::sortForList(std::vector<std::shared_ptr<Exam>>& exams)
{
    // Keys taken from the clock could change between two comparisons, for instance at midnight,
    // and std::stable_sort needs an order that stays consistent throughout.
    struct Keyed {
        bool overdue;
        int absolute;
        double date;
        std::shared_ptr<Exam> exam;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(exams.size());
    for (auto& exam : exams) {
        // An exam without a date sorts before every dated one, as a missing value does.
        auto when = exam->date();
        keyed.push_back({ exam->isOverdue(), exam->absoluteCountDown(),
            when ? when->timeIntervalSinceReferenceDate() : -std::numeric_limits<double>::infinity(), exam });
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        // False sorts before true, so tomorrow's exam (false, 1) precedes one that began three
        // hours ago (true, 0). The date decides between equal distances: at 00:30, an exam from
        // 23:30 yesterday (false, 1) precedes tomorrow's.
        return std::tie(a.overdue, a.absolute, a.date) < std::tie(b.overdue, b.absolute, b.date);
    });
    for (size_t i = 0; i < keyed.size(); ++i)
        exams[i] = std::move(keyed[i].exam);
}

std::shared_ptr<Exam> Exam::topExam(const std::vector<std::shared_ptr<Exam>>& sorted, bool automatic)
{
    for (auto& exam : sorted) {
        if (exam->topMost())
            return exam;
    }
    // With nothing pinned and `automatic` off, or with an empty list, the result is null.
    if (automatic && !sorted.empty())
        return sorted.front();
    return nullptr;
}

std::optional<std::string> Exam::currentColor() const
{
    if (auto chosen = colorInfo())
        return chosen;
    return m_currentColor;
}

void Exam::encodeWithCoder(ns::KeyedArchiver& coder) const
{
    auto date = [](std::optional<ns::Date> value) { return value ? ns::Value(*value) : ns::Value(); };
    coder.encodeObject(date(this->date()), "ExamDate");
    coder.encodeObject(date(createdAt()), "ExamCreatedAt");
    coder.encodeObject(date(lastModified()), "ExamLastModified");
    coder.encodeObject(value("examID"), "ExamExamID");
    coder.encodeObject(ns::Value(topMost()), "ExamTopMost");
    coder.encodeObject(value("name"), "ExamName");
    coder.encodeObject(value("place"), "ExamPlace");
    coder.encodeObject(value("colorInfo"), "ExamColorInfo");
    // These are the numbers the last archive held, or zero, not today's countDown().
    coder.encodeInteger(m_storedCountDown, "ExamCountDown");
    coder.encodeInteger(m_storedAbsoluteCountDown, "ExamAbsoluteCountDown");
    coder.encodeBool(m_storedIsOverdue, "ExamIsOverdue");
    // The colour in effect is written, so a chosen colour also becomes the decoded exam's fallback
    // in m_currentColor.
    auto color = currentColor();
    coder.encodeObject(color ? ns::Value(*color) : ns::Value(), "ExamCurrentColor");
}

ns::ErrorOr<void> Exam::initWithCoder(ns::KeyedUnarchiver& coder)
{
    // Everything is decoded into locals before the first setter runs, so an archive that fails
    // halfway leaves the exam as it was.
    auto date = NS_TRY(TimetableDecoding::date(coder, "ExamDate"));
    auto createdAt = NS_TRY(TimetableDecoding::date(coder, "ExamCreatedAt"));
    auto lastModified = NS_TRY(TimetableDecoding::date(coder, "ExamLastModified"));
    auto examID = NS_TRY(coder.decodeString("ExamExamID"));
    auto topMost = NS_TRY(coder.decodeNumber("ExamTopMost"));
    auto name = NS_TRY(TimetableDecoding::text(coder, "ExamName", kMaxArchivedNameLength));
    auto place = NS_TRY(TimetableDecoding::text(coder, "ExamPlace", kMaxArchivedNameLength));
    auto colorInfo = NS_TRY(TimetableDecoding::colorScheme(coder, "ExamColorInfo"));
    auto countDown = NS_TRY(coder.decodeInteger("ExamCountDown"));
    auto absoluteCountDown = NS_TRY(coder.decodeInteger("ExamAbsoluteCountDown"));
    auto isOverdue = NS_TRY(coder.decodeBool("ExamIsOverdue"));
    auto currentColor = NS_TRY(TimetableDecoding::colorScheme(coder, "ExamCurrentColor"));

    if (date)
        setDate(*date);
    if (createdAt)
        setCreatedAt(*createdAt);
    if (lastModified)
        setLastModified(*lastModified);
    if (examID)
        setExamID(*examID);
    if (!topMost.isNull())
        setTopMost(topMost.boolValue());
    if (name)
        setName(*name);
    if (place)
        setPlace(*place);
    // Unlike the fields above, a missing colour is stored too and clears the one the exam had.
    setColorInfo(colorInfo);
    m_storedCountDown = countDown;
    m_storedAbsoluteCountDown = absoluteCountDown;
    m_storedIsOverdue = isOverdue;
    m_currentColor = currentColor;
    return {};
}
