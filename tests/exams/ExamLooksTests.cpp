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
};

std::vector<Drawn> drawnTexts(ExamHeaderView& header)
{
    cg::RecordingContext context;
    header.drawRect(context, header.bounds());
    std::vector<Drawn> texts;
    for (auto& operation : context.operationsOfKind(cg::DrawOperation::Kind::DrawText))
        texts.push_back({ operation.text, operation.rect });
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
}

} // namespace
