#include "AppTestSupport.h"

#include "cd/Context.h"
#include "cg/Context.h"
#include "cg/Text.h"
#include "dev/Device.h"
#include "model/Exam.h"
#include "ns/Bundle.h"
#include "ns/DateFormatter.h"
#include "ns/TimeZone.h"
#include "screens/exams/ExamHeaderView.h"

#include <gtest/gtest.h>

namespace {

// The texts the countdown header draws, each with where it lands.
struct Drawn {
    std::string text;
    cg::Rect rect;
    cg::Size size; // what the text took
};

std::vector<Drawn> drawnTexts(ExamHeaderView& header)
{
    cg::RecordingContext context;
    header.drawRect(context, header.bounds());
    std::vector<Drawn> texts;
    for (auto& operation : context.operationsOfKind(cg::DrawOperation::Kind::DrawText))
        texts.push_back({ operation.text, operation.rect, operation.offset });
    return texts;
}

struct HeaderCase {
    const char* title;
    double hoursFromNow; // the exam's time
    // Expected: the big count (empty: none) and the word beside it.
    const char* count;
    const char* wordKey;
};

TEST(ExamHeader, DrawsTheCountOrTheWordOfTheExamsState)
{
    test::RegionGuard region("Europe/Berlin");
    // 2026-03-25 10:00 in Berlin.
    apptest::Device device(796122000);
    dev::Device::setCurrentForTesting(dev::Device::defaults(dev::UserInterfaceIdiom::Phone));
    // The places below are those of a one-character unit; a longer one is the next case's.
    ns::Bundle::setPreferredLanguages({ "zh-Hans" });
    const HeaderCase cases[] = {
        { "InThreeDays", 72, "3", "ExamHeaderCountdownRightText" },
        { "InAnHour", 1, "", "ExamHeaderCountdownTodayText" },
        { "OneHourAgo", -1, "", "ExamHeaderCountdownTodayText" },
        { "ThreeHoursAgo", -3, "", "ExamHeaderCountdownFinishText" },
    };
    auto header = ExamHeaderView::create({ 0, 0, 320, ExamHeaderView::kHeight });
    EXPECT_TRUE(drawnTexts(*header).empty()) << "without an exam only the picture";
    for (auto& c : cases) {
        SCOPED_TRACE(c.title);
        auto exam = device.delegate->managedObjectContext()->insertNew<Exam>("Exam");
        exam->setName("Algebra");
        auto date = ns::Date::now().addingTimeInterval(c.hoursFromNow * 3600);
        exam->setDate(date);
        header->setExam(exam);
        EXPECT_TRUE(header->needsDisplay());
        auto texts = drawnTexts(*header);
        auto find = [&](const std::string& text) -> const Drawn* {
            for (auto& drawn : texts) {
                if (drawn.text == text)
                    return &drawn;
            }
            return nullptr;
        };
        auto* word = find(ns::localizedString(c.wordKey));
        ASSERT_TRUE(word);
        auto* name = find("Algebra");
        ASSERT_TRUE(name);
        auto* when = find(ns::DateFormatter::localizedStringFromDate(
            date, ns::DateFormatterStyle::Short, ns::DateFormatterStyle::Short));
        ASSERT_TRUE(when);
        EXPECT_EQ(when->rect.origin, (cg::Point { 23, 110 }));
        if (*c.count) {
            auto* count = find(c.count);
            ASSERT_TRUE(count);
            double width = cg::widthOfText(c.count, cg::Font::fontWithName("HiraKakuProN-W6", 62));
            // The count ends at x 270 and the name fills the room before it.
            EXPECT_DOUBLE_EQ(count->rect.x(), 270 - width);
            EXPECT_DOUBLE_EQ(name->rect.width(), 270 - width - 23);
            EXPECT_EQ(word->rect.origin, (cg::Point { 280, 95 }));
        } else {
            EXPECT_EQ(name->rect, (cg::Rect { 23, 84, 212, 30 }));
            EXPECT_EQ(word->rect.origin, (cg::Point { 235, 85 }));
        }
    }
    ns::Bundle::setPreferredLanguages({ "en" });
}

// Whatever the language and however many days, every text of the header ends inside it and the
// count stands clear of the name and of its unit.
TEST(ExamHeader, EveryTextEndsInsideTheHeader)
{
    test::RegionGuard region("Europe/Berlin");
    apptest::Device device(796122000);
    dev::Device::setCurrentForTesting(dev::Device::defaults(dev::UserInterfaceIdiom::Phone));
    auto header = ExamHeaderView::create({ 0, 0, 320, ExamHeaderView::kHeight });
    for (auto* language : { "en", "zh-Hans" }) {
        ns::Bundle::setPreferredLanguages({ language });
        for (int days : { 3, 123 }) {
            SCOPED_TRACE(std::string(language) + " " + std::to_string(days));
            auto exam = device.delegate->managedObjectContext()->insertNew<Exam>("Exam");
            exam->setName("Linear algebra and geometry, second part");
            exam->setDate(ns::Date::now().addingTimeInterval(days * 86400.0 + 3600));
            header->setExam(exam);
            auto texts = drawnTexts(*header);
            ASSERT_FALSE(texts.empty());
            for (auto& drawn : texts) {
                SCOPED_TRACE(drawn.text);
                EXPECT_GT(drawn.size.width, 0);
                EXPECT_GE(drawn.rect.x(), 0);
                // Sizes drawn are whole points: a fraction over is the rounding.
                EXPECT_LE(drawn.rect.x() + drawn.size.width, 320 - ExamHeaderView::kUnitMargin + 1);
            }
            // The name, the count and the unit, left to right without overlapping.
            auto at = [&](const std::string& text) {
                for (auto& drawn : texts) {
                    if (drawn.text == text)
                        return drawn;
                }
                ADD_FAILURE() << "not drawn: " << text;
                return Drawn {};
            };
            auto name = at("Linear algebra and geometry, second part");
            auto count = at(std::to_string(days));
            auto unit = at(ns::localizedString("ExamHeaderCountdownRightText"));
            EXPECT_LE(name.rect.x() + name.size.width, count.rect.x() + 1);
            EXPECT_LE(count.rect.x() + count.size.width, unit.rect.x() + 1);
        }
    }
    ns::Bundle::setPreferredLanguages({ "en" });
}

} // namespace
