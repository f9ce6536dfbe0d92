/*
 * Tests a week timetable of seven day columns by hour rows, together with its weekday header and
 * hour ruler. The tests put class times into a test device's object context, fill a VeltraneView
 * through setClasses, lay it out and examine the buttons' frames, titles, colours and pictures.
 * Expected values come from a Python oracle, from figures worked out by hand, or from a second
 * view filled afresh with the same classes. Colours are drawn while a view is filled, so a seeded
 * random source has to be set beforehand. Where positions matter, the time zone comes first, then
 * the device, then the times and views.
 */
#include "AppTestSupport.h"
#include "GridSight.h"
#include "support/RegionGuard.h"

#include "cd/Context.h"
#include "cg/BitmapContext.h"
#include "cg/Context.h"
#include "cg/Image.h"
#include "dev/Device.h"
#include "model/ClassTime.h"
#include "model/Course.h"
#include "model/CourseClass.h"
#include "model/DataHandler.h"
#include "ns/Bundle.h"
#include "ns/Calendar.h"
#include "ns/NotificationCenter.h"
#include "ns/TimeZone.h"
#include "screens/timetable/UIColor+Hex.h"
#include "screens/timetable/VeltraneHeaderView.h"
#include "screens/timetable/VeltraneSideView.h"
#include "screens/timetable/VeltraneView.h"
#include "ui/Application.h"
#include "ui/Button.h"
#include "ui/ImageView.h"
#include "ui/Label.h"
#include "ui/Touch.h"
#include "ui/Window.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <set>
#include <sstream>

namespace {

// 2026-03-11 10:00 UTC: Wednesday 18:00 in Shanghai.
constexpr double kNow = apptest::kWednesdayMorning;
// The oracle is handed this same name, since rows and marker agree only if both sides count hours
// in one zone. Local time here is a fixed eight hours ahead of UTC.
constexpr const char* kGridZone = "Asia/Shanghai";

// One row of the fixture. The Grid constructor makes a class time and a class from it, and a
// course if the name is new; oracle() sends its weekday and times to the script, so a change here
// moves both the grid and the expected frames.
struct GridClassSpec {
    int weekday; // 0 Sunday .. 6 Saturday
    // Wall-clock time in kGridZone. It stays text because the constructor parses it through
    // gridTimeOfDay while oracle() copies it unparsed into the JSON.
    const char* begin;
    const char* end;
    // Rows with the same name share one Course object, which is why renaming Calculus later
    // touches the buttons of rows 0 and 1.
    const char* course;
    const char* note;
    // Four hex colours joined by colons: the picture's top and bottom, the title and the title's
    // shadow. The last byte of each is an alpha in hundredths, so 0x64 (100) is opaque and 0x10
    // (16) is 0.16. A course without a scheme draws one from the palette when a view is filled.
    const char* scheme; // nullptr: none of its own
    int repeat;
    // Gives the class an end date two days after the grid's now, which for kNow is Friday 18:00 in
    // Shanghai. The tests still expect a button for it.
    bool endsThisWeek;
};

// Classes on every weekday, two overlapping on Wednesday, one every second week, one whose class
// ends this week, one shorter than an hour with a note, one course twice.
const GridClassSpec kFixture[] = {
    { 1, "06:00", "07:30", "Calculus", nullptr, nullptr, 1, false },
    { 1, "08:00", "09:40", "Calculus", nullptr, nullptr, 1, false },
    { 2, "10:00", "11:00", "Physics", "Lab 2", "0xEF885A64:0xD9643864:0xFFFFFF64:0x00000010", 1, false },
    { 3, "09:30", "10:15", "Chemistry", nullptr, nullptr, 1, false },
    { 3, "10:00", "12:00", "Biology", nullptr, nullptr, 1, false },
    { 4, "14:00", "15:30", "History", nullptr, nullptr, 2, false },
    { 5, "19:00", "21:00", "Art", nullptr, nullptr, 1, true },
    { 6, "13:00", "13:20", "Seminar", "Room 3", nullptr, 1, false },
    { 0, "20:00", "22:00", "Music", nullptr, nullptr, 1, false },
};

// Turns "09:30" into the moment 34200 seconds after a local midnight. The weekday travels
// separately, so the day itself carries no meaning. The midnight comes from the current calendar,
// so the time zone has to be set before this is called.
ns::Date gridTimeOfDay(const char* hhmm)
{
    // Date(0) is midnight in UTC but 08:00 in Shanghai, so it is taken back to the start of the
    // local day before hours are added.
    auto base = ns::Calendar::current().startOfDayForDate(ns::Date(0));
    int h, m;
    EXPECT_EQ(std::sscanf(hhmm, "%d:%d", &h, &m), 2);
    return base.addingTimeInterval(h * 3600 + m * 60);
}

// A filled and laid-out week view, with the zone, device and class times behind it. times[i]
// belongs to kFixture[i], which the tests rely on when they index either one.
struct Grid {
    explicit Grid(bool pad, double now = kNow)
        : device(now)
    {
        // The idiom comes before the view, because the grid's height depends on it: 510 points on
        // the phone, 665 on the pad.
        dev::Device::setCurrentForTesting(
            dev::Device::defaults(pad ? dev::UserInterfaceIdiom::Pad : dev::UserInterfaceIdiom::Phone));
        // Images cached by name would outlive the change of idiom, so the cache is emptied between
        // setting the device and creating the view.
        cg::Image::clearNamedCacheForTesting();
        auto context = device.delegate->managedObjectContext();
        std::map<std::string, std::shared_ptr<Course>> courses;
        int index = 0;
        for (auto& spec : kFixture) {
            // This reference points into the map, so the assignment below stores the course for
            // later rows of the same name. Note and scheme are taken from the first such row; a
            // note on the second Calculus row would be ignored.
            auto& course = courses[spec.course];
            if (!course) {
                course = context->insertNew<Course>("Course");
                course->setCourseID(std::string("course-") + spec.course);
                course->setName(spec.course);
                if (spec.note)
                    course->setNote(std::string(spec.note));
                if (spec.scheme)
                    course->setColorInfo(std::string(spec.scheme));
            }
            auto time = DataHandler::newClassTimeOnDayOfWeek(
                spec.weekday, gridTimeOfDay(spec.begin), gridTimeOfDay(spec.end), context);
            // Distinct IDs, time-0 to time-8, in the order of the rows.
            time->setTimeID("time-" + std::to_string(index++));
            auto courseClass = DataHandler::newClassWithClassTime(time, std::nullopt, context);
            courseClass->setCourse(course);
            courseClass->setWeeklyRepeat(spec.repeat);
            if (spec.endsThisWeek)
                courseClass->setEndDate(ns::Date(now + 2 * 86400));
            times.push_back(time);
        }
        // 893 is the pad's 955 points less the ruler's 62, and 630 is the phone's 680 less 50. The
        // height of 100 is not kept: the view sets its own, as the first test checks.
        view = VeltraneView::create({ 0, 0, pad ? 893.0 : 630.0, 100 });
        view->setFrame({ 0, 0, pad ? 893.0 : 630.0, 100 });
        // A fixed seed makes the colours repeatable. The lambda owns its copy of the state, so
        // setting the source again with 12345 starts the same sequence over, which the refill
        // tests depend on.
        uint32_t state = 12345;
        view->setRandomSourceForTesting([state]() mutable { return state = state * 1103515245 + 12345; });
        view->setClasses(times);
        view->layoutIfNeeded();
    }

    // Declared first because members are built in this order and destroyed in reverse: the guard
    // is in place before the device exists and goes after the view and the device are gone.
    test::RegionGuard region { kGridZone };
    apptest::Device device;
    std::vector<std::shared_ptr<ClassTime>> times;
    std::shared_ptr<VeltraneView> view;
};

// Runs the Python oracle on the same fixture and returns its answer as lines of text: "frame i x y
// w h lines", "now x y w h" and "header i x". The marker's size and the header's text widths come
// from the caller, which leaves the positions to the script.
std::string oracle(bool pad, double now, cg::Size nowImage, const std::vector<double>& headerWidths)
{
    std::ostringstream json;
    // now counts from 2001-01-01 UTC, and adding 978307200 seconds turns it into Unix time: kNow,
    // 794916000, becomes 1773223200. std::fixed stays in force for the stream, so neither this nor
    // the widths further on are written with an exponent.
    json << "{\"zone\": \"" << kGridZone << "\", \"now\": " << std::fixed << now + 978307200
         << ", \"width\": " << (pad ? 893 : 630) << ", \"height\": " << (pad ? 665 : 510)
         << ", \"pad\": " << (pad ? "true" : "false") << ", \"nowImage\": [" << nowImage.width << ", "
         << nowImage.height << "], \"classes\": [";
    for (size_t i = 0; i < std::size(kFixture); ++i)
        json << (i ? ", " : "") << "[" << kFixture[i].weekday << ", \"" << kFixture[i].begin << "\", \""
             << kFixture[i].end << "\"]";
    json << "], \"headerWidths\": [";
    for (size_t i = 0; i < headerWidths.size(); ++i)
        json << (i ? ", " : "") << headerWidths[i];
    json << "]}";
    return test::python(test::readFile(test::sourceDir() / "tests/timetable/week_grid_oracle.py"), {}, json.str());
}

// PIL's widths of the short weekday names, Monday first, in the header's face.
std::vector<double> pilHeaderWidths(const std::vector<std::string>& names)
{
    // One name per line goes in and one width per line comes out, in the same order. The names are
    // those the header drew, so on the pad the full weekday names are measured here.
    std::string input;
    for (auto& name : names)
        input += name + "\n";
    std::istringstream out(test::python(R"(
import subprocess, sys
from PIL import ImageFont
path = subprocess.run(['fc-match', '--format=%{file}', 'WenQuanYi Micro Hei'], capture_output=True, text=True).stdout
font = ImageFont.truetype(path, 13, layout_engine=ImageFont.Layout.RAQM)
for line in sys.stdin.read().split('\n'):
    if line:
        print(font.getlength(line))
)",
        {}, input));
    std::vector<double> widths;
    double w;
    // Reading stops at the end of the output or at the first word that is not a number, so a
    // shortened answer gives a shorter list rather than zeros.
    while (out >> w)
        widths.push_back(w);
    return widths;
}

// Writes a frame in whole points, dropping fractions toward zero, so that x 128.57 on the pad
// matches an oracle line that says 128. Comparing text also puts both frames in readable form into
// a failure message.
std::string describeGrid(const cg::Rect& r)
{
    return std::to_string(int(r.x())) + " " + std::to_string(int(r.y())) + " " + std::to_string(int(r.width())) + " "
        + std::to_string(int(r.height()));
}

} // namespace

// The parameter picks the device: false is the phone, true the pad.
class WeekGrid : public ::testing::TestWithParam<bool> { };

// Checks the view against the oracle's lines. The header is drawn first, because the widths of the
// names it drew are part of the oracle's input.
TEST_P(WeekGrid, ButtonsMarkerAndHeaderSitWhereTheRulesPutThem)
{
    bool pad = GetParam();
    Grid grid(pad);
    auto& view = *grid.view;
    // 17 rows reach from 06:00 to 23:00, so an hour is 510 / 17 = 30 points on the phone and 665 /
    // 17, about 39.1, on the pad.
    EXPECT_EQ(view.frame().height(), pad ? 665 : 510);
    EXPECT_EQ(view.columns(), 7u);
    EXPECT_EQ(view.rows(), 17u);

    // The header records its names and where it draws them.
    auto header = VeltraneHeaderView::create({ 0, 0, pad ? 955.0 : 680.0, 21 });
    cg::RecordingContext recording;
    // The recording context keeps the operations in the order they were asked for, so the texts
    // can be picked out now and the colour in force at each text worked out further down.
    header->renderInContext(recording);
    std::vector<cg::DrawOperation> texts = recording.operationsOfKind(cg::DrawOperation::Kind::DrawText);
    ASSERT_EQ(texts.size(), 7u);
    std::vector<std::string> names;
    for (auto& text : texts)
        names.push_back(text.text);
    auto expectedNames = test::python(pad ? "import calendar; print(' '.join(calendar.day_name))"
                                          : "import calendar; print(' '.join(calendar.day_abbr))");
    std::string joined;
    for (auto& name : names)
        joined += (joined.empty() ? "" : " ") + name;
    EXPECT_EQ(joined + "\n", expectedNames);

    auto nowImage = view.nowIndicator()->bounds().size;
    EXPECT_GT(nowImage.width, 0);
    std::istringstream facts(oracle(pad, kNow, nowImage, pilHeaderWidths(names)));
    std::string line;
    int checked = 0;
    while (std::getline(facts, line)) {
        SCOPED_TRACE(line);
        std::istringstream in(line);
        std::string what;
        in >> what;
        if (what == "frame") {
            // The index i is a row of kFixture and so a place in grid.times.
            int i, x, y, w, h, lines;
            in >> i >> x >> y >> w >> h >> lines;
            auto button = view.buttonForClassTime(*grid.times[size_t(i)]);
            ASSERT_TRUE(button);
            EXPECT_EQ(describeGrid(button->frame()), describeGrid({ double(x), double(y), double(w), double(h) }));
            EXPECT_EQ(button->titleLabel()->numberOfLines(), lines);
        } else if (what == "now") {
            int x, y, w, h;
            in >> x >> y >> w >> h;
            EXPECT_EQ(describeGrid(view.nowIndicator()->frame()),
                describeGrid({ double(x), double(y), double(w), double(h) }));
        } else if (what == "header") {
            int i, x;
            in >> i >> x;
            // x depends on a text's width, which PIL measures for the oracle and the drawing code
            // for the header, so it may be a point off. y has to be exact.
            EXPECT_NEAR(texts[size_t(i)].rect.x(), x, 1);
            EXPECT_EQ(texts[size_t(i)].rect.y(), 3);
        }
        ++checked;
    }
    // Nine frames, one marker and seven names make 17 lines. Without this count an empty or
    // shortened answer would pass with little or nothing compared.
    EXPECT_EQ(checked, int(std::size(kFixture)) + 1 + 7);
    // Wednesday is today: blue; the other names grey.
    std::vector<cg::Color> colours;
    // A name's colour is the fill colour last set before its text. Walking the operations in order
    // and remembering that colour gives one entry per name.
    cg::Color fill;
    for (auto& operation : recording.operations()) {
        if (operation.kind == cg::DrawOperation::Kind::SetFillColor)
            fill = operation.color;
        if (operation.kind == cg::DrawOperation::Kind::DrawText)
            colours.push_back(fill);
    }
    ASSERT_EQ(colours.size(), 7u);
    for (size_t i = 0; i < 7; ++i)
        EXPECT_EQ(colours[i], i == 2 ? cg::Color(0, 104 / 255.0, 183 / 255.0, 1) : cg::Color::white(150 / 255.0, 1))
            << i;
    // The "Now" marker is the topmost subview.
    EXPECT_EQ(view.subviews().back(), view.nowIndicator());
    // Nine buttons and the marker: none of the fixture's classes is wholly hidden, not even
    // Chemistry, which Biology overlaps from 10:00 to 10:15.
    EXPECT_EQ(view.subviews().size(), std::size(kFixture) + 1);
}

// The lambda turns the flag into a suffix, so a failing test is listed as Phone or Pad rather than
// as 0 or 1.
INSTANTIATE_TEST_SUITE_P(PhoneAndPad, WeekGrid, ::testing::Values(false, true),
    [](const auto& info) { return info.param ? std::string("Pad") : std::string("Phone"); });

// Figures that hold without the oracle. At 90 points a day and 30 an hour, Monday 06:00 to 07:30
// starts at the top, is 1.5 * 30 = 45 high and leaves a point free on each side: x 1, width 88.
// Sunday is weekday 0, column (0 + 6) mod 7 = 6, so its x is 6 * 90 + 1 = 541.
TEST(WeekGridLayout, AClassFromSixToHalfPastSevenOnMondayAndTheSundayColumn)
{
    Grid grid(false);
    EXPECT_EQ(grid.view->buttonForClassTime(*grid.times[0])->frame(), (cg::Rect { 1, 0, 88, 45 }));
    EXPECT_EQ(grid.view->buttonForClassTime(*grid.times[0])->titleLabel()->numberOfLines(), 3);
    EXPECT_EQ(grid.view->buttonForClassTime(*grid.times[8])->frame().x(), 541); // Sunday: the seventh column
    // Titles: the note joins on a new line from one hour up, with a blank below.
    EXPECT_EQ(grid.view->buttonForClassTime(*grid.times[2])->currentTitle(), "Physics\nLab 2");
    // Seminar lasts 20 minutes, so its note follows after a space; Physics lasts exactly an hour
    // and already gets the new line.
    EXPECT_EQ(grid.view->buttonForClassTime(*grid.times[7])->currentTitle(), "Seminar Room 3");
    EXPECT_EQ(grid.view->buttonForClassTime(*grid.times[3])->currentTitle(), "Chemistry");
}

// The marker's day runs from six to six. Its top is the hours since 06:00 times 30, less 24, plus
// 12, rounded down. 06:00:01 gives floor(0.008 - 12) = -12 and 05:59:00 gives floor(719.5 - 12) =
// 707. Exactly 06:00:00 counts as 24 hours gone, not as none, and gives 720 - 12 = 708.
TEST(WeekGridLayout, TheNowMarkerWrapsToBelowTheLastRowAtSixExactly)
{
    struct Case {
        const char* local;
        double y;
    };
    // Local times in Shanghai on Wednesday 2026-03-11 (UTC+8), each with the marker's top.
    const Case cases[] = { { "06:00:00", 24 * 30 - 24 + 12 }, { "06:00:01", std::floor(1.0 / 3600 * 30 - 24 + 12) },
        { "05:59:00", std::floor((86400 - 60) / 3600.0 * 30 - 24 + 12) } };
    for (auto& c : cases) {
        SCOPED_TRACE(c.local);
        int h, m, s;
        std::sscanf(c.local, "%d:%d:%d", &h, &m, &s);
        // Local midnight comes eight hours before midnight UTC: 06:00 local is 794880000 - 28800 +
        // 21600 = 794872800, which in UTC is still the evening of 10 March.
        double now = 794880000 - 8 * 3600 + h * 3600 + m * 60 + s; // 2026-03-11 00:00 UTC is 794880000
        Grid grid(false, now);
        EXPECT_EQ(grid.view->nowIndicator()->frame().y(), c.y);
        // Wednesday is the third column and starts at 180. A marker 34 wide, centred in 90, leaves
        // 28 on each side, so x is 208. This holds for 05:59 too: the marker is at the bottom by
        // then, but in the column of the calendar day.
        EXPECT_EQ(grid.view->nowIndicator()->frame().x(), std::floor(90 * 2 + (90 - 34) / 2.0));
    }
}

// Fifteen courses without a scheme take part. The first 14 have to differ from one another and
// from palette[0]; the fifteenth may repeat. Several seeds are tried so that the result does not
// hang on one lucky sequence.
TEST(WeekGridColours, CoursesWithoutASchemeDrawDistinctPaletteEntriesUntilThePoolRunsOut)
{
    apptest::Device device;
    auto context = device.delegate->managedObjectContext();
    std::vector<std::shared_ptr<ClassTime>> times;
    std::vector<std::shared_ptr<Course>> courses;
    // Each class time in a place of its own, so that each shows on a button.
    const char* hours[] = { "08:00", "09:00", "10:00", "11:00" };
    // i % 5 picks Monday to Friday and i / 5 the hour, so course 7 lands on Wednesday from 09:00
    // to 10:00. The fourth entry of hours serves as the end of the third row.
    for (int i = 0; i < 15; ++i) {
        auto course = context->insertNew<Course>("Course");
        course->setCourseID("c" + std::to_string(i));
        course->setName("Course " + std::to_string(i));
        auto time = DataHandler::newClassTimeOnDayOfWeek(
            1 + i % 5, gridTimeOfDay(hours[i / 5]), gridTimeOfDay(hours[i / 5 + 1]), context);
        time->setTimeID("t" + std::to_string(i));
        DataHandler::newClassWithClassTime(time, std::nullopt, context)->setCourse(course);
        times.push_back(time);
        courses.push_back(course);
    }
    // A second class time of course 0, and a course with a scheme of its own.
    auto again = DataHandler::newClassTimeOnDayOfWeek(6, gridTimeOfDay("10:00"), gridTimeOfDay("11:00"), context);
    again->setTimeID("again");
    DataHandler::newClassWithClassTime(again, std::nullopt, context)->setCourse(courses[0]);
    times.push_back(again);
    auto own = context->insertNew<Course>("Course");
    own->setCourseID("own");
    own->setName("Own");
    // This course takes no part in the draw and has to come out of each filling with the same
    // entry.
    own->setColorInfo(DataHandler::colorInfo()[5]);
    auto ownTime = DataHandler::newClassTimeOnDayOfWeek(0, gridTimeOfDay("10:00"), gridTimeOfDay("11:00"), context);
    ownTime->setTimeID("own");
    DataHandler::newClassWithClassTime(ownTime, std::nullopt, context)->setCourse(own);
    times.push_back(ownTime);

    auto view = VeltraneView::create({ 0, 0, 630, 510 });
    const auto& palette = DataHandler::colorInfo();
    for (uint32_t seed : { 1u, 7u, 99u }) {
        SCOPED_TRACE(seed);
        uint32_t state = seed;
        view->setRandomSourceForTesting([state]() mutable { return state = state * 1664525 + 1013904223; });
        view->setClasses(times);
        std::set<std::string> first14;
        for (int i = 0; i < 14; ++i) {
            // currentColor holds the draw, while colorInfo, the stored scheme, stays empty. A
            // value there would make the course count as having a scheme of its own and take it
            // out of later draws.
            auto colour = courses[size_t(i)]->currentColor();
            ASSERT_TRUE(colour);
            EXPECT_NE(*colour, palette[0]);
            first14.insert(*colour);
        }
        EXPECT_EQ(first14.size(), 14u);
        // With the pool used up, the draw still has to yield an entry of the palette.
        EXPECT_TRUE(std::find(palette.begin(), palette.end(), *courses[14]->currentColor()) != palette.end());
        EXPECT_EQ(own->currentColor(), palette[5]);
    }
    // Both class times of one course show the same picture; a reshuffle changes both together.
    auto before = view->buttonForClassTime(*times[0])->currentBackgroundImage();
    // The two buttons lie on different days, but both classes last an hour, so their pictures have
    // the same size and can be compared pixel by pixel.
    EXPECT_EQ(view->buttonForClassTime(*again)->currentBackgroundImage()->pixels(), before->pixels());
    std::string colourBefore = *courses[0]->currentColor();
    uint32_t state = 424242;
    view->setRandomSourceForTesting([state]() mutable { return state = state * 22695477 + 1; });
    // Draws again without another setClasses. The pictures are read straight afterwards, so the
    // buttons have to follow within this call.
    view->shuffleColors();
    EXPECT_NE(*courses[0]->currentColor(), colourBefore);
    EXPECT_EQ(view->buttonForClassTime(*times[0])->currentBackgroundImage()->pixels(),
        view->buttonForClassTime(*again)->currentBackgroundImage()->pixels());
    // Transient colours are never saved.
    EXPECT_FALSE(courses[0]->colorInfo());
}

// Pictures are compared by pointer to tell reuse from rendering, and by pixels to tell whether
// they look right. The random source is set back before each filling, since other colours would
// call for new pictures and blur the result.
TEST(WeekGridColours, AFillingRendersOnlyThePicturesTheLastOneLacked)
{
    Grid grid(false);
    // Uses the seed and constants of Grid's constructor, so a refill draws the colours of the
    // first filling.
    auto seed = [](VeltraneView& view) {
        uint32_t state = 12345;
        view.setRandomSourceForTesting([state]() mutable { return state = state * 1103515245 + 12345; });
    };
    using Pictures = std::vector<std::pair<std::shared_ptr<const cg::Image>, std::shared_ptr<const cg::Image>>>;
    // Collects the normal and highlighted picture of each class time in the fixture's order. A
    // pair of nulls means a class without a button, which happens once the grid has twelve rows.
    auto pictures = [&](const VeltraneView& view) {
        Pictures out;
        for (auto& time : grid.times) {
            auto button = view.buttonForClassTime(*time);
            out.emplace_back(button ? button->backgroundImageForState(ui::ControlStateNormal) : nullptr,
                button ? button->backgroundImageForState(ui::ControlStateHighlighted) : nullptr);
        }
        return out;
    };
    auto first = pictures(*grid.view);
    for (auto& [normal, highlighted] : first) {
        ASSERT_TRUE(normal);
        ASSERT_TRUE(highlighted);
    }
    // The same classes in the same colours: every picture is the one shown before.
    seed(*grid.view);
    grid.view->setClasses(grid.times);
    // Shared pointers compare by address, so equal lists mean the very same image objects and not
    // just images that look alike.
    EXPECT_EQ(pictures(*grid.view), first);
    // They are what a grid of its own renders for the classes.
    auto fresh = VeltraneView::create({ 0, 0, 630, 100 });
    seed(*fresh);
    fresh->setClasses(grid.times);
    auto rendered = pictures(*fresh);
    for (size_t i = 0; i < first.size(); ++i) {
        SCOPED_TRACE(i);
        // Another view renders for itself: different objects, but equal pixels and cap insets.
        EXPECT_NE(rendered[i].first, first[i].first);
        EXPECT_EQ(rendered[i].first->pixels(), first[i].first->pixels());
        EXPECT_EQ(rendered[i].second->pixels(), first[i].second->pixels());
        EXPECT_EQ(rendered[i].first->capInsets(), first[i].first->capInsets());
    }
    // A course in new colours gets new pictures; the others keep theirs.
    auto physics = grid.times[2]->courseClass()->course();
    // Physics had a scheme already, so it draws nothing before or after this change and the other
    // courses' draws do not shift.
    physics->setColorInfo(DataHandler::colorInfo()[3]);
    seed(*grid.view);
    grid.view->setClasses(grid.times);
    auto recoloured = pictures(*grid.view);
    for (size_t i = 0; i < first.size(); ++i) {
        SCOPED_TRACE(i);
        if (i == 2) {
            EXPECT_NE(recoloured[i].first->pixels(), first[i].first->pixels());
            EXPECT_NE(recoloured[i].second->pixels(), first[i].second->pixels());
        } else {
            EXPECT_EQ(recoloured[i], first[i]);
        }
    }
    // Taller rows render every picture again, at the new height. Twelve rows end at 18:00: the
    // classes that begin later lie below the grid and have no button.
    grid.view->setRows(12);
    seed(*grid.view);
    grid.view->setClasses(grid.times);
    auto taller = pictures(*grid.view);
    for (size_t i = 0; i < first.size(); ++i) {
        SCOPED_TRACE(i);
        // stoi stops at the colon, so "19:00" gives 19. Art at 19:00 and Music at 20:00 are the
        // two classes without a button here.
        EXPECT_EQ(!taller[i].first, std::stoi(kFixture[i].begin) >= 18);
        if (!taller[i].first || recoloured[i].first->size().height <= 1)
            continue; // a class shorter than the picture's caps
        EXPECT_GT(taller[i].first->size().height, recoloured[i].first->size().height);
    }
}

// Three schemes, three results: a white title has its shadow a point above, the darker grey one a
// point below, and a scheme that names no title falls back to white with a clear shadow colour.
// The grey and plain classes get buttons from a second filling that leaves the fixture's classes
// out.
TEST(WeekGridColours, TitleShadowsFollowTheTitleColoursLuma)
{
    Grid grid(false);
    // The palette's courses have white titles: shadow upwards. Physics has its own white title.
    auto physics = grid.view->buttonForClassTime(*grid.times[2]);
    EXPECT_EQ(physics->titleLabel()->shadowOffset(), (cg::Size { 0, -1 }));
    EXPECT_EQ(physics->titleColorForState(ui::ControlStateNormal), cg::Color(1, 1, 1, 1));
    // The fixture writes this alpha as hex 10, which is 16 hundredths.
    EXPECT_NEAR(physics->titleShadowColorForState(ui::ControlStateNormal).alpha(), 0.16, 1e-9);
    // The grey default's title 9D9D9D has a luma of about 0.62: shadow downwards.
    auto context = grid.device.delegate->managedObjectContext();
    auto course = context->insertNew<Course>("Course");
    course->setName("Grey");
    course->setColorInfo(DataHandler::colorInfo()[0]);
    auto time = DataHandler::newClassTimeOnDayOfWeek(1, gridTimeOfDay("12:00"), gridTimeOfDay("13:00"), context);
    time->setTimeID("");
    DataHandler::newClassWithClassTime(time, std::nullopt, context)->setCourse(course);
    // Two items only: white title, no shadow.
    auto plain = context->insertNew<Course>("Course");
    plain->setName("Plain");
    plain->setColorInfo(std::string("0x11223364:0x44556664"));
    auto plainTime = DataHandler::newClassTimeOnDayOfWeek(2, gridTimeOfDay("12:00"), gridTimeOfDay("13:00"), context);
    DataHandler::newClassWithClassTime(plainTime, std::nullopt, context)->setCourse(plain);
    grid.view->setClasses({ time, plainTime });
    auto grey = grid.view->buttonForClassTime(*time);
    EXPECT_EQ(grey->titleLabel()->shadowOffset(), (cg::Size { 0, 1 }));
    // Without a timeID the key is the object ID's URI.
    EXPECT_EQ(VeltraneView::keyForClassTime(*time), time->objectID().uriRepresentation());
    auto plainButton = grid.view->buttonForClassTime(*plainTime);
    EXPECT_EQ(plainButton->titleColorForState(ui::ControlStateNormal), cg::Color(1, 1, 1, 1));
    EXPECT_EQ(plainButton->titleShadowColorForState(ui::ControlStateNormal), cg::Color::clear());
}

// A colour is read as one 32-bit number holding red, green, blue and alpha from the top byte down,
// alpha in hundredths: 0x64 is 100 and gives 1.0, while 0xFF is 255 and is cut to 1. So "0xff0000"
// is read as 0x00FF0000: no red, full green, no blue and an alpha of 0. Leading blanks, a capital
// X and a missing prefix are all accepted.
TEST(WeekGridColours, HexColoursScanAsTheSchemesWriteThem)
{
    struct Case {
        const char* text;
        cg::Color expected;
    };
    const Case cases[] = {
        { "0xEF885A64", { 239 / 255.0, 136 / 255.0, 90 / 255.0, 1.0 } },
        { "0x00000010", { 0, 0, 0, 0.16 } },
        { "EF885A64", { 239 / 255.0, 136 / 255.0, 90 / 255.0, 1.0 } },
        { "  0Xffffff64", { 1, 1, 1, 1 } },
        { "0xff0000", { 0, 1, 0, 0 } }, // six digits are a number like any other
        { "0x102030FFjunk", { 16 / 255.0, 32 / 255.0, 48 / 255.0, 1 } }, // stops at the junk; alpha clamped
        { "0x1234567890", { 1, 1, 1, 1 } }, // too many digits saturate
        { "", { 0, 0, 0, 0 } }, // no digits: clear
        { "zzz", { 0, 0, 0, 0 } },
        { "0x", { 0, 0, 0, 0 } },
        { "-5", { 0, 0, 0, 0 } },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        cg::Color color = colorWithHex(c.text);
        EXPECT_NEAR(color.red(), c.expected.red(), 1e-9);
        EXPECT_NEAR(color.green(), c.expected.green(), 1e-9);
        EXPECT_NEAR(color.blue(), c.expected.blue(), 1e-9);
        EXPECT_NEAR(color.alpha(), c.expected.alpha(), 1e-9);
    }
}

namespace {

// The class times a grid reports as tapped.
struct Recorder : VeltraneViewDelegate {
    // Appends instead of replacing, so a test can count the taps as well as look at the last one.
    void didSelectTime(const std::shared_ptr<ClassTime>& time) override { selected.push_back(time); }
    std::vector<std::shared_ptr<ClassTime>> selected;
};

// A phone grid shown in a window, reporting its taps to a recorder.
struct TappedGrid {
    // The window has the grid's size and the grid sits at its origin, so the buttons' frames can
    // be used directly as tap points in the window.
    TappedGrid()
    {
        grid.view->setDelegate(recorder);
        window->makeKeyAndVisible();
        window->addSubview(grid.view);
    }
    // Comes before the window, so the zone and device it sets up are in place when the window is
    // created.
    Grid grid { false };
    // The view does not keep its delegate alive, so this pointer has to; a test resets it to make
    // the delegate go away.
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    std::shared_ptr<ui::Window> window = ui::Window::create({ 0, 0, 630, 510 });
};

} // namespace

namespace {

// A class time for the sight tests together with what is expected of it: seen says whether it gets
// a button.
struct SightClass {
    int weekday;
    const char* begin;
    const char* end;
    const char* scheme; // the palette's first course colour unless named
    bool seen;
};

struct SightCase {
    const char* name;
    std::vector<SightClass> classes; // in drawing order: later ones lie over earlier ones
};

// A grid of these class times, each of a course of its own.
std::vector<std::shared_ptr<ClassTime>> sightClasses(apptest::Device& device, const std::vector<SightClass>& classes)
{
    auto context = device.delegate->managedObjectContext();
    std::vector<std::shared_ptr<ClassTime>> times;
    for (auto& spec : classes) {
        auto course = context->insertNew<Course>("Course");
        // The length of the list so far serves as a running number, which keeps names and IDs
        // distinct within one call.
        course->setName("Course " + std::to_string(times.size()));
        course->setCourseID(course->name());
        // An explicit scheme for each course keeps the random palette out. No seed is needed, and
        // whether a picture covers what lies beneath it depends on the spec alone.
        course->setColorInfo(spec.scheme ? std::string(spec.scheme) : DataHandler::colorInfo()[1]);
        auto time = DataHandler::newClassTimeOnDayOfWeek(
            spec.weekday, gridTimeOfDay(spec.begin), gridTimeOfDay(spec.end), context);
        time->setTimeID("sight-" + std::to_string(times.size()));
        DataHandler::newClassWithClassTime(time, std::nullopt, context)->setCourse(course);
        times.push_back(time);
    }
    return times;
}

} // namespace

// A class time that shows nothing gets no button: one outside the grid's hours, or one wholly
// beneath later class times of its day whose pictures cover it. What any part of it shows, the
// sides of rounded ends included, keeps its button.
TEST(WeekGridSight, OnlyClassTimesThatShowSomethingGetButtons)
{
    // Alpha 0x50 is 80 hundredths, so what lies beneath still shows through.
    constexpr const char* kTranslucent = "0xEF885A50:0xD9643850";
    // The hours explain the flags. 09:40 to 11:20 covers 10:00 to 11:00 whole, while two classes
    // that meet at 10:30 have rounded ends there and leave the sides of the one beneath in sight.
    // 05:30 to 06:30 has half an hour inside the grid, 04:00 to 05:00 has none.
    const SightCase cases[] = {
        { "a stack of one place",
            { { 3, "10:00", "11:00", nullptr, false }, { 3, "10:00", "11:00", nullptr, false },
                { 3, "10:00", "11:00", nullptr, true } } },
        { "the same start, a later end above",
            { { 3, "10:00", "11:00", nullptr, false }, { 3, "10:00", "12:00", nullptr, true } } },
        { "wholly inside a later class",
            { { 3, "10:00", "11:00", nullptr, false }, { 3, "09:40", "11:20", nullptr, true } } },
        { "two later classes meeting over it",
            { { 3, "10:00", "11:00", nullptr, true }, { 3, "09:00", "10:30", nullptr, true },
                { 3, "10:30", "12:00", nullptr, true } } },
        { "under a translucent class",
            { { 3, "10:00", "11:00", nullptr, true }, { 3, "10:00", "11:00", kTranslucent, true } } },
        { "another day", { { 3, "10:00", "11:00", nullptr, true }, { 4, "10:00", "11:00", nullptr, true } } },
        { "partly under a later class",
            { { 3, "10:00", "11:00", nullptr, true }, { 3, "10:30", "11:30", nullptr, true } } },
        { "before the first row", { { 3, "04:00", "05:00", nullptr, false }, { 3, "05:30", "06:30", nullptr, true } } },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own guard and device, in the same order as in Grid, so no class time
        // of one case is left over for the next.
        test::RegionGuard region { kGridZone };
        apptest::Device device(kNow);
        auto times = sightClasses(device, c.classes);
        auto view = VeltraneView::create({ 0, 0, 630, 510 });
        view->setFrame({ 0, 0, 630, 510 });
        view->setClasses(times);
        view->layoutIfNeeded();
        size_t buttons = 0;
        for (size_t i = 0; i < times.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(bool(view->buttonForClassTime(*times[i])), c.classes[i].seen);
            if (!c.classes[i].seen) {
                EXPECT_TRUE(test::outOfReach(*view, *times[i]));
            }
            // Adds 1 for a seen class. The total is checked against the subviews, which also
            // catches a button that exists but belongs to no expected class.
            buttons += c.classes[i].seen;
        }
        // The seen ones' buttons, in the classes' order, and the marker above them.
        EXPECT_EQ(view->subviews().size(), buttons + 1);
    }
}

// Class times that move in place bring out what they covered, and cover what they come over.
TEST(WeekGridSight, AMoveInPlaceShowsWhatItUncovers)
{
    test::RegionGuard region { kGridZone };
    apptest::Device device(kNow);
    // A Wednesday class under another, and a Friday afternoon class drawn below the top one.
    auto times = sightClasses(device,
        { { 3, "10:00", "11:00", nullptr, false }, { 5, "14:00", "15:00", nullptr, true },
            { 3, "10:00", "11:00", nullptr, true } });
    auto view = VeltraneView::create({ 0, 0, 630, 510 });
    view->setFrame({ 0, 0, 630, 510 });
    view->setClasses(times);
    view->layoutIfNeeded();
    ASSERT_FALSE(view->buttonForClassTime(*times[0]));
    // Kept so that the test can ask, after the refill, whether the old button has left the view.
    auto friday = view->buttonForClassTime(*times[1]);
    ASSERT_TRUE(friday);
    // The top of the stack moves to Friday afternoon, over the Friday class.
    times[2]->setDayOfWeek(5);
    times[2]->setBeginAt(gridTimeOfDay("14:00"));
    times[2]->setEndAt(gridTimeOfDay("15:00"));
    // The objects were edited in place and kept their positions in the list, so index 2 is still
    // drawn after index 1, which it now covers, and no longer hides index 0.
    view->setClasses(times);
    view->layoutIfNeeded();
    EXPECT_TRUE(view->buttonForClassTime(*times[0]));
    EXPECT_FALSE(view->buttonForClassTime(*times[1]));
    EXPECT_TRUE(test::outOfReach(*view, *times[1]));
    EXPECT_FALSE(friday->superview());
    // Friday is column 4, so x is 4 * 90 + 1 = 361, and 14:00 is eight hours down, at 240.
    // Wednesday at 10:00 is column 2 and four hours down: 181 and 120.
    EXPECT_EQ(view->buttonForClassTime(*times[2])->frame(), (cg::Rect { 361, 240, 88, 30 }));
    EXPECT_EQ(view->buttonForClassTime(*times[0])->frame(), (cg::Rect { 181, 120, 88, 30 }));
}

TEST(WeekGridTaps, ATapOnAButtonTellsTheDelegateItsClassTime)
{
    TappedGrid tapped;
    auto& grid = tapped.grid;
    auto& recorder = tapped.recorder;
    auto& window = tapped.window;
    // Biology runs from y 120 to 180 and Chemistry from 105 to about 127. Five points above
    // Biology's end, at 175, it lies alone; three points below its start, at 123, both lie under
    // the finger.
    cg::Rect biology = grid.view->buttonForClassTime(*grid.times[4])->frame();
    ui::tap(window, { biology.midX(), biology.maxY() - 5 });
    ASSERT_EQ(recorder->selected.size(), 1u);
    EXPECT_EQ(recorder->selected[0], grid.times[4]);
    // Where Chemistry and Biology overlap, the later button (on top) takes the tap.
    ui::tap(window, { biology.midX(), biology.minY() + 3 });
    EXPECT_EQ(recorder->selected.back(), grid.times[4]);
    // recorder is a reference to the fixture's own pointer, so this lets go of the delegate
    // itself. The tap that follows has no result to compare and passes by running through.
    recorder.reset();
    ui::tap(window, { biology.midX(), biology.maxY() - 5 }); // a gone delegate is not called
}

// Follows one refill all the way: which buttons are taken over, in what order they lie, where taps
// go, and whether a kept button draws like a new one.
TEST(WeekGridTaps, AFillingKeepsTheButtonsOfClassesShownBeforeInTheClassesOrder)
{
    TappedGrid tapped;
    auto& grid = tapped.grid;
    auto& recorder = tapped.recorder;
    auto& window = tapped.window;
    // The subviews are the class times' buttons in the classes' order, then the "Now" marker.
    auto expectOrder = [&](const std::vector<std::shared_ptr<ClassTime>>& times) {
        auto& subviews = grid.view->subviews();
        ASSERT_EQ(subviews.size(), times.size() + 1);
        for (size_t i = 0; i < times.size(); ++i)
            EXPECT_EQ(subviews[i], grid.view->buttonForClassTime(*times[i])) << i;
        EXPECT_EQ(subviews.back(), grid.view->nowIndicator());
    };
    // Holding the old buttons keeps them alive, so a new button cannot turn up at an old address
    // and pass for a kept one.
    std::vector<std::shared_ptr<ui::Button>> before;
    for (auto& time : grid.times)
        before.push_back(grid.view->buttonForClassTime(*time));

    // Chemistry renamed, Art gone, the Wednesday pair swapped and a new class first.
    auto context = grid.device.delegate->managedObjectContext();
    grid.times[3]->courseClass()->course()->setName("Organic Chemistry");
    auto extra = DataHandler::newClassTimeOnDayOfWeek(2, gridTimeOfDay("16:00"), gridTimeOfDay("17:00"), context);
    extra->setTimeID("extra");
    // The new class joins Calculus, so it brings a button of its own but no further course that
    // would draw a colour.
    DataHandler::newClassWithClassTime(extra, std::nullopt, context)->setCourse(grid.times[0]->courseClass()->course());
    // A button held by a touch is replaced rather than taken over.
    before[7]->setHighlighted(true);
    // The order of this list is the drawing order. 4 now comes before 3, which puts Chemistry on
    // top, and 6, Art, is left out.
    std::vector<std::shared_ptr<ClassTime>> next { extra, grid.times[0], grid.times[1], grid.times[2], grid.times[4],
        grid.times[3], grid.times[5], grid.times[7], grid.times[8] };
    grid.view->setClasses(next);
    grid.view->layoutIfNeeded();
    expectOrder(next);
    // Index 7 is missing here because its button was held by a touch, and index 6 because its
    // class is gone.
    for (size_t i : { 0, 1, 2, 3, 4, 5, 8 })
        EXPECT_EQ(grid.view->buttonForClassTime(*grid.times[i]), before[i]) << i;
    EXPECT_NE(grid.view->buttonForClassTime(*grid.times[7]), before[7]);
    EXPECT_FALSE(grid.view->buttonForClassTime(*grid.times[7])->isHighlighted());
    EXPECT_FALSE(grid.view->buttonForClassTime(*grid.times[6]));
    EXPECT_FALSE(before[6]->superview());
    EXPECT_EQ(before[3]->titleForState(ui::ControlStateNormal), "Organic Chemistry");
    // The label is asked as well as the button, since a kept button has to hand its new title on
    // to the label that draws it.
    EXPECT_EQ(before[3]->titleLabel()->text(), "Organic Chemistry");

    // Where Chemistry and Biology overlap, Chemistry now lies on top and takes the tap; the kept
    // buttons tell the delegate as new ones do.
    cg::Rect biology = grid.view->buttonForClassTime(*grid.times[4])->frame();
    cg::Rect chemistry = grid.view->buttonForClassTime(*grid.times[3])->frame();
    ASSERT_TRUE(biology.intersects(chemistry));
    // Chemistry ends at about 127 and Biology starts at 120, so three points above Chemistry's end
    // lies within both.
    ui::tap(window, { biology.midX(), chemistry.maxY() - 3 });
    ASSERT_EQ(recorder->selected.size(), 1u);
    EXPECT_EQ(recorder->selected[0], grid.times[3]);
    ui::tap(window, { biology.midX(), biology.maxY() - 5 });
    EXPECT_EQ(recorder->selected.back(), grid.times[4]);

    // The kept buttons draw as buttons made for the classes afresh, in the same colours.
    auto fresh = VeltraneView::create({ 0, 0, 630, 100 });
    fresh->setFrame({ 0, 0, 630, 100 });
    // Both views are filled from the same seed, so they draw the same colours. They share the
    // Course objects, and the second filling writes equal values over those of the first.
    for (auto& view : { grid.view, fresh }) {
        uint32_t state = 77;
        view->setRandomSourceForTesting([state]() mutable { return state = state * 1103515245 + 12345; });
        view->setClasses(next);
    }
    // Renders a button by itself at two pixels to the point, so neighbours that overlap it on the
    // grid do not enter the comparison.
    auto picture = [](const std::shared_ptr<ui::Button>& button) {
        auto context = cg::BitmapContext::create(button->bounds().size, 2);
        button->renderInContext(*context);
        return context->makeImage()->pixels();
    };
    fresh->layoutIfNeeded();
    grid.view->layoutIfNeeded();
    // Physics stayed as it was, Chemistry was renamed, and Chemistry and Biology changed places.
    for (size_t i : { 2, 3, 4 }) {
        SCOPED_TRACE(i);
        auto kept = grid.view->buttonForClassTime(*grid.times[i]);
        auto made = fresh->buttonForClassTime(*grid.times[i]);
        EXPECT_EQ(kept->frame(), made->frame());
        EXPECT_EQ(kept->titleLabel()->frame(), made->titleLabel()->frame());
        EXPECT_EQ(picture(kept), picture(made));
    }
}

TEST(WeekGridDrawing, ShadedColumnsAndOneClosedPathOfLines)
{
    Grid grid(false);
    cg::RecordingContext recording;
    grid.view->drawRect(recording, grid.view->bounds());
    auto fills = recording.operationsOfKind(cg::DrawOperation::Kind::FillRect);
    ASSERT_EQ(fills.size(), 3u); // Tuesday, Thursday, Saturday
    // Shaded are columns 1, 3 and 5, at x 90, 270 and 450, over the grid's full height.
    EXPECT_EQ(fills[0].rect, (cg::Rect { 90, 0, 90, 510 }));
    EXPECT_EQ(fills[2].rect, (cg::Rect { 450, 0, 90, 510 }));
    auto paths = recording.operationsOfKind(cg::DrawOperation::Kind::DrawPath);
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_EQ(paths[0].mode, cg::PathDrawingMode::FillStroke);
    auto& elements = paths[0].path.elements();
    // 18 horizontal and 8 vertical lines, two points each, and the close.
    ASSERT_EQ(elements.size(), (18u + 8u) * 2 + 1);
    // Points come in pairs with the horizontal lines first: elements 0 to 35 are 18 lines, and 36
    // opens the vertical ones. Lines on the edge are moved half a point inwards, so the top one
    // lies at 0.5 and the bottom one at 509.5 rather than 510.
    EXPECT_EQ(elements[0].points[0], (cg::Point { 0, 0.5 }));
    EXPECT_EQ(elements[35].points[0], (cg::Point { 630, 509.5 })); // line 17 at the bottom
    EXPECT_EQ(elements[36].points[0], (cg::Point { 0.5, 0 }));
    // Without the outer border the four edge lines go, which leaves 16 horizontal and 6 vertical
    // ones.
    grid.view->setOuterBorder(false);
    recording.clear();
    grid.view->drawRect(recording, grid.view->bounds());
    EXPECT_EQ(
        recording.operationsOfKind(cg::DrawOperation::Kind::DrawPath)[0].path.elements().size(), (16u + 6u) * 2 + 1);
    // With no rows there is nothing to divide the height by, so the cell height is 0 and drawing
    // does nothing at all.
    grid.view->setRows(0);
    recording.clear();
    grid.view->drawRect(recording, grid.view->bounds());
    EXPECT_TRUE(recording.operations().empty());
    EXPECT_EQ(grid.view->cellHeight(), 0);
}

// These are static functions that go by the current device and orientation when called, so the
// test changes those and asks again without making a view. Turning the phone changes the width
// from 90 to 74; the pad keeps 127.5 either way.
TEST(WeekGridDrawing, TheHeaderColumnsFollowTheDeviceAndOrientation)
{
    apptest::Device device;
    EXPECT_EQ(VeltraneHeaderView::columnWidth(), 90);
    ui::Application::sharedApplication().setStatusBarOrientation(ui::InterfaceOrientation::LandscapeLeft);
    EXPECT_EQ(VeltraneHeaderView::columnWidth(), 74); // (568 - 50) / 7
    dev::Device::setCurrentForTesting(dev::Device::defaults(dev::UserInterfaceIdiom::Pad));
    EXPECT_EQ(VeltraneHeaderView::columnWidth(), 127.5);
    EXPECT_EQ(VeltraneHeaderView::leftOffset(), 62);
    ui::Application::sharedApplication().setStatusBarOrientation(ui::InterfaceOrientation::Portrait);
    EXPECT_EQ(VeltraneHeaderView::columnWidth(), 127.5);
}

// Each hour gives two texts, a number and a suffix, and NOON gives one, at index 10 after the five
// pairs from 7 to 11. Suffixes therefore have odd indexes before NOON and even ones after it.
TEST(WeekGridDrawing, TheRulerLabelsTheHoursOnTheRowLines)
{
    apptest::Device device;
    auto side = VeltraneSideView::create({ 0, 0, 50, 510 });
    cg::RecordingContext recording;
    side->drawRect(recording, side->bounds());
    auto texts = recording.operationsOfKind(cg::DrawOperation::Kind::DrawText);
    // 15 hours with a number and a suffix, and NOON.
    ASSERT_EQ(texts.size(), 31u);
    EXPECT_EQ(texts[0].text, "7");
    EXPECT_EQ(texts[1].text, "AM");
    EXPECT_EQ(texts[10].text, "NOON");
    EXPECT_EQ(texts[11].text, "1");
    EXPECT_EQ(texts[12].text, "PM");
    EXPECT_EQ(texts.back().text, "PM");
    // The last label is 10 PM; the grid's edges at 06:00 and 23:00 have none.
    EXPECT_EQ(texts[texts.size() - 2].text, "10");
    // Centred on the row line: 7 AM on y = 30, NOON on y = 180.
    EXPECT_NEAR(texts[0].rect.y() + texts[0].offset.height / 2, 30, 0.5);
    // offset holds the size of the drawn text, so adding half of it to the origin gives the text's
    // centre.
    EXPECT_NEAR(texts[0].rect.x() + texts[0].offset.width / 2, 13, 0.5);
    EXPECT_NEAR(texts[10].rect.y() + texts[10].offset.height / 2, 180, 0.5);
    EXPECT_NEAR(texts[10].rect.x() + texts[10].offset.width / 2, 25, 0.5);
    EXPECT_EQ(texts[10].textStyle.font, cg::Font::boldSystemFont(11));
    EXPECT_EQ(texts[1].textStyle.font, cg::Font::systemFont(12));
}

// The ruler speaks the device's language, and each hour's suffix, however wide its words, stays
// clear of the hour's number and inside the ruler.
TEST(WeekGridDrawing, TheRulerSpeaksTheDevicesLanguage)
{
    // width is the ruler's width, 50 points on the phone and 62 on the pad, and is the limit the
    // suffixes have to stay within.
    struct Case {
        const char* language;
        bool pad;
        double width;
        const char* morning;
        const char* noon;
        const char* afternoon;
    };
    const Case cases[] = {
        { "en", false, 50, "AM", "NOON", "PM" },
        { "zh-Hans", false, 50, "上午", "中午", "下午" },
        { "en", true, 62, "AM", "NOON", "PM" },
        { "zh-Hans", true, 62, "上午", "中午", "下午" },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.language) + (c.pad ? " pad" : " phone"));
        test::RegionGuard region;
        apptest::Device device;
        auto traits = dev::Device::defaults(c.pad ? dev::UserInterfaceIdiom::Pad : dev::UserInterfaceIdiom::Phone);
        // The language goes into the device's traits and the bundle's preferred languages alike,
        // and both are set before the ruler is created and drawn.
        traits.setLanguage(c.language);
        dev::Device::setCurrentForTesting(traits);
        ns::Bundle::setPreferredLanguages({ c.language });
        auto side = VeltraneSideView::create({ 0, 0, c.width, 665 });
        cg::RecordingContext recording;
        side->drawRect(recording, side->bounds());
        auto texts = recording.operationsOfKind(cg::DrawOperation::Kind::DrawText);
        ASSERT_EQ(texts.size(), 31u);
        EXPECT_EQ(texts[1].text, c.morning);
        EXPECT_EQ(texts[10].text, c.noon);
        EXPECT_EQ(texts[12].text, c.afternoon);
        for (size_t i = 0; i + 1 < texts.size(); i += 2) {
            // Changing i here shifts all later steps as well: the pairs start at even indexes up
            // to 8 and then at 11, 13 and so on, up to 29 and 30.
            if (i == 10)
                i = 11; // NOON stands alone
            auto& number = texts[i];
            auto& suffix = texts[i + 1];
            SCOPED_TRACE(number.text + " " + suffix.text);
            // At least a point stays free between number and suffix; the suffix may end exactly on
            // the ruler's edge.
            EXPECT_GE(suffix.rect.x(), number.rect.x() + number.offset.width + 1) << "the suffix runs into the hour";
            EXPECT_LE(suffix.rect.x() + suffix.offset.width, c.width) << "the suffix runs out of the ruler";
        }
    }
}

// Puts grid, ruler and header together in one window, writes the snapshot to a PNG in the build
// directory, and checks the colour at two places where it is known.
TEST(WeekGridPicture, PhoneAndPadPicturesOfTheGridCanBeLookedAt)
{
    for (bool pad : { false, true }) {
        SCOPED_TRACE(pad ? "pad" : "phone");
        Grid grid(pad);
        double ruler = VeltraneHeaderView::leftOffset();
        // Read before setFrame hands the view a height of 100 again, because the window and the
        // ruler need the height the view chose for itself.
        double width = grid.view->frame().width(), height = grid.view->frame().height();
        auto window = ui::Window::create({ 0, 0, ruler + width, 21 + height });
        window->setBackgroundColor(cg::Color::whiteColor());
        auto side = VeltraneSideView::create({ 0, 21, ruler, height });
        auto header = VeltraneHeaderView::create({ 0, 0, ruler + width, 21 });
        grid.view->setFrame({ ruler, 21, width, 100 });
        window->addSubview(grid.view);
        window->addSubview(side);
        window->addSubview(header);
        // Two pixels to the point: the phone's 680 by 531 points become 1360 by 1062 pixels, and
        // the point coordinates below are doubled to match.
        auto image = window->snapshot(2);
        ASSERT_TRUE(image);
        auto png = image->pngData();
        ASSERT_FALSE(png.isError());
        std::string path = std::string(VELTRANE_BINARY_DIR) + (pad ? "/week-grid-pad.png" : "/week-grid-phone.png");
        test::writeFile(path, png.value().toString());
        // Known solid areas: a shaded Tuesday cell with no class, and the middle of Physics (its own
        // orange scheme, top EF885A to bottom D96438).
        double cw = width / 7, ch = height / 17;
        // The middle of the second column and of the fifteenth row is Tuesday 20:30, clear of
        // classes and grid lines.
        uint32_t shaded = image->pixelAt(uint32_t((ruler + cw * 1.5) * 2), uint32_t((21 + ch * 14.5) * 2));
        EXPECT_EQ(shaded, 0xfff7f7f7u);
        cg::Rect physics = grid.view->buttonForClassTime(*grid.times[2])->frame();
        // Button frames are relative to the grid, so the ruler's width and the header's 21 points
        // are added. Half-way down, the gradient is near the mean of its two colours, (0xEF +
        // 0xD9) / 2 = 228 for red. The pixel holds alpha, red, green and blue from the top byte
        // down.
        uint32_t p = image->pixelAt(uint32_t((ruler + physics.x() + 4) * 2), uint32_t((21 + physics.midY()) * 2));
        EXPECT_NEAR(int((p >> 16) & 0xff), (0xEF + 0xD9) / 2, 24);
        EXPECT_NEAR(int((p >> 8) & 0xff), (0x88 + 0x64) / 2, 24);
        EXPECT_NEAR(int(p & 0xff), (0x5A + 0x38) / 2, 24);
        // PIL reads the picture at its size.
        EXPECT_EQ(test::python("import sys\nfrom PIL import Image\nprint(Image.open(sys.argv[1]).size)", { path }),
            "(" + std::to_string(image->pixelWidth()) + ", " + std::to_string(image->pixelHeight()) + ")\n");
    }
}

// Three odd inputs go through one filling: an end before its start, a class without a course on a
// weekday past the usual range, and a null pointer.
TEST(WeekGridLayout, InvertedTimesAndOrphanedClassTimesDrawNothingBroken)
{
    Grid grid(false);
    auto context = grid.device.delegate->managedObjectContext();
    // An imported class time that ends before it begins, and one whose class has no course.
    auto course = context->insertNew<Course>("Course");
    course->setName("Backwards");
    auto inverted = DataHandler::newClassTimeOnDayOfWeek(2, gridTimeOfDay("12:00"), gridTimeOfDay("11:00"), context);
    inverted->setTimeID("inverted");
    DataHandler::newClassWithClassTime(inverted, std::nullopt, context)->setCourse(course);
    auto orphan = DataHandler::newClassTimeOnDayOfWeek(8, gridTimeOfDay("08:00"), gridTimeOfDay("09:00"), context);
    orphan->setTimeID("orphan");
    DataHandler::newClassWithClassTime(orphan, std::nullopt, context);
    grid.view->setClasses({ inverted, orphan, nullptr });
    grid.view->layoutIfNeeded();
    // The inverted one has no height to show anything in: it gets no button.
    EXPECT_FALSE(grid.view->buttonForClassTime(*inverted));
    // The orphan's button and the marker; neither the inverted class time nor the null entry adds
    // a subview.
    EXPECT_EQ(grid.view->subviews().size(), 2u);
    auto lost = grid.view->buttonForClassTime(*orphan);
    ASSERT_TRUE(lost);
    EXPECT_EQ(lost->currentTitle(), "");
    EXPECT_EQ(lost->frame().x(), 1); // weekday 8: (8 + 6) mod 7, Monday's column
    auto bitmap = cg::BitmapContext::create({ 630, 510 });
    // Nothing is compared here: the check is that drawing a button without a course runs through.
    grid.view->renderInContext(*bitmap);
}

namespace {

// The same generator as in Grid's constructor, so seed 12345 repeats the draws of the first
// filling. The state lives in the lambda, so each call starts a sequence of its own.
void seedPalette(VeltraneView& view, uint32_t seed)
{
    view.setRandomSourceForTesting([state = seed]() mutable { return state = state * 1103515245 + 12345; });
}

// Renders a view at two pixels to the point and returns the pixels. Two results can be compared
// when the views' bounds have the same size.
cg::PixelVector pictureOf(ui::View& view)
{
    auto context = cg::BitmapContext::create(view.bounds().size, 2);
    view.renderInContext(*context);
    return context->makeImage()->pixels();
}

// What a button shows, for comparing a refilled grid's buttons with those of a grid filled afresh.
::testing::AssertionResult showsTheSame(const ui::Button& kept, const ui::Button& made)
{
    // The message names the kind of difference found first and the kept button's title, and
    // EXPECT_TRUE prints it on failure.
    auto failure = [&](const char* what) {
        return ::testing::AssertionFailure() << what << " differ for \"" << kept.currentTitle().value_or("") << "\"";
    };
    if (kept.titleForState(ui::ControlStateNormal) != made.titleForState(ui::ControlStateNormal)
        || kept.titleLabel()->text() != made.titleLabel()->text())
        return failure("titles");
    if (kept.frame() != made.frame() || kept.titleLabel()->frame() != made.titleLabel()->frame())
        return failure("frames");
    if (kept.titleLabel()->numberOfLines() != made.titleLabel()->numberOfLines())
        return failure("title lines");
    if (kept.titleColorForState(ui::ControlStateNormal) != made.titleColorForState(ui::ControlStateNormal)
        || kept.titleShadowColorForState(ui::ControlStateNormal)
            != made.titleShadowColorForState(ui::ControlStateNormal)
        || kept.titleLabel()->shadowOffset() != made.titleLabel()->shadowOffset())
        return failure("title colours");
    for (unsigned state : { unsigned(ui::ControlStateNormal), unsigned(ui::ControlStateHighlighted),
             unsigned(ui::ControlStateSelected) }) {
        auto a = kept.backgroundImageForState(state), b = made.backgroundImageForState(state);
        // A picture missing on one side is a difference, one missing on both sides is not. The two
        // views render separately, so pixels and cap insets are compared instead of pointers.
        if (!a != !b || (a && (a->pixels() != b->pixels() || a->capInsets() != b->capInsets())))
            return failure("pictures");
    }
    return ::testing::AssertionSuccess();
}

} // namespace

// The week filled again with the same class times, as after a save that moved nothing: the buttons
// that show the same as before are left alone (no layout, no drawing), the others are told what
// changed, and the grid is what a grid filled from scratch shows. Once with the fixture's courses
// drawing their colours from the palette, once with every course in a scheme of its own.
TEST(WeekGridRefills, TheSameClassesAgainTouchOnlyWhatChangedAndShowWhatAFreshFillingShows)
{
    using Touched = std::set<size_t>;
    // One change made between two fillings, and the buttons it is allowed to touch.
    struct Case {
        const char* name;
        // Runs after the first filling has been laid out and drawn, and works on the grid's
        // objects in place.
        std::function<void(Grid&)> change;
        uint32_t seed; // the palette's draws for the refill; 12345 draws as the first filling did
        Touched touchedDrawing; // the class times whose buttons change, with courses drawing colours
        Touched touchedOwn; // and with every course in a scheme of its own
        // When set, the grid has to ask for a layout, and the check of which buttons were touched
        // is skipped.
        bool relayout; // a button has to move
        // Needed for a change made through a second context, which reaches the course by way of
        // the store.
        bool saved { false }; // the store holds the week before the first filling
    };
    auto courseOf = [](Grid& grid, size_t i) { return grid.times[i]->courseClass()->course(); };
    // The sets follow from the order of the draws. Giving History a scheme takes one draw away, so
    // Art, Seminar and Music each get the colour of the course before them, and 5 to 8 change. A
    // new seed changes all but Physics, index 2, which has its own scheme. With a scheme for each
    // course, neither effect reaches the others.
    const Case cases[] = {
        { "no change", [](Grid&) {}, 12345, {}, {}, false },
        { "an hour later", [](Grid& grid) { grid.device.environment.advance(3600); }, 12345, {}, {}, false },
        { "Calculus renamed", [&](Grid& grid) { courseOf(grid, 0)->setName("Analysis"); }, 12345, { 0, 1 }, { 0, 1 },
            false },
        { "a note for Biology", [&](Grid& grid) { courseOf(grid, 4)->setNote(std::string("Room 9")); }, 12345, { 4 },
            { 4 }, false },
        { "Physics in new colours", [&](Grid& grid) { courseOf(grid, 2)->setColorInfo(DataHandler::colorInfo()[3]); },
            12345, { 2 }, { 2 }, false },
        { "History in a scheme of its own",
            [&](Grid& grid) { courseOf(grid, 5)->setColorInfo(DataHandler::colorInfo()[9]); }, 12345, { 5, 6, 7, 8 },
            { 5 }, false },
        { "the palette drawn anew", [](Grid&) {}, 99, { 0, 1, 3, 4, 5, 6, 7, 8 }, {}, false },
        { "Art an hour later",
            [](Grid& grid) {
                grid.times[6]->setBeginAt(gridTimeOfDay("20:00"));
                grid.times[6]->setEndAt(gridTimeOfDay("22:00"));
            },
            12345, {}, {}, true },
        { "Biology renamed by another context, merged",
            [&](Grid& grid) {
                // A second context on the same store makes and saves the change, and the main
                // context learns of it by merging the notification's user info. A failing ASSERT
                // in here leaves the lambda, not the test.
                auto main = grid.device.delegate->managedObjectContext();
                auto editor = cd::Context::create();
                editor->setPersistentStoreCoordinator(main->persistentStoreCoordinator());
                editor->existingObjectWithID(courseOf(grid, 4)->objectID()).value()->setValue("name", "Zoology");
                ns::Dictionary saved;
                auto observer
                    = ns::NotificationCenter::defaultCenter().addObserver(cd::ContextDidSaveNotification, editor.get(),
                        nullptr, [&](const ns::Notification& notification) { saved = notification.userInfo; });
                ASSERT_FALSE(editor->save().isError());
                main->mergeChangesFromContextDidSave(saved);
                ASSERT_EQ(courseOf(grid, 4)->name(), "Zoology");
            },
            12345, { 4 }, { 4 }, false, true },
    };
    for (bool ownSchemes : { false, true })
        for (auto& c : cases) {
            SCOPED_TRACE(c.name);
            SCOPED_TRACE(ownSchemes ? "every course in a scheme of its own" : "courses drawing from the palette");
            const auto& touchedButtons = ownSchemes ? c.touchedOwn : c.touchedDrawing;
            Grid grid(false);
            if (ownSchemes) {
                // Palette entries from 1 up go to the courses without a scheme. Calculus has one
                // by the time its second class comes up and is passed over then, so both its
                // classes share entry 1.
                size_t next = 1;
                for (size_t i = 0; i < grid.times.size(); ++i) {
                    if (!courseOf(grid, i)->colorInfo())
                        courseOf(grid, i)->setColorInfo(DataHandler::colorInfo()[next++]);
                }
            }
            // Biology has to be in the store before another context can look it up by its object
            // ID.
            if (c.saved)
                grid.device.delegate->saveContext();
            // Grid's constructor has filled the view once already. This filling sets the state to
            // compare with, under the schemes just handed out.
            seedPalette(*grid.view, 12345);
            grid.view->setClasses(grid.times);
            grid.view->layoutIfNeeded();
            std::vector<std::shared_ptr<ui::Button>> buttons;
            std::vector<std::optional<std::string>> colours;
            for (auto& time : grid.times) {
                buttons.push_back(grid.view->buttonForClassTime(*time));
                colours.push_back(time->courseClass()->course()->currentColor());
            }
            // The pixels are thrown away. Layout and drawing have to be finished before the
            // refill, so that the flags read afterwards come from the refill alone.
            pictureOf(*grid.view);

            c.change(grid);
            seedPalette(*grid.view, c.seed);
            grid.view->setClasses(grid.times);
            // A button that has to move makes the grid ask for a layout; the marker moving on by
            // an hour does not.
            EXPECT_EQ(grid.view->needsLayout(), c.relayout);
            for (size_t i = 0; i < grid.times.size(); ++i) {
                SCOPED_TRACE(i);
                auto& button = *buttons[i];
                // The same button object has to serve again, whether what it shows has changed or
                // not.
                EXPECT_EQ(grid.view->buttonForClassTime(*grid.times[i]).get(), &button);
                if (c.relayout)
                    continue;
                // A change can leave its trace in any of three places. The title label has a
                // display flag of its own, so a new title could be missed by asking the button
                // alone.
                bool touched = button.needsLayout() || button.needsDisplay() || button.titleLabel()->needsDisplay();
                EXPECT_EQ(touched, touchedButtons.contains(i));
            }
            // A course without a scheme of its own draws from the palette at every filling, in the
            // classes' order, whether its button changes or not.
            auto fresh = VeltraneView::create({ 0, 0, 630, 100 });
            fresh->setFrame({ 0, 0, 630, 100 });
            // Noted before fresh is filled, because both views share the Course objects and that
            // filling writes their colours again. The same seed has to bring out the same values.
            std::vector<std::optional<std::string>> drawn;
            for (auto& time : grid.times)
                drawn.push_back(time->courseClass()->course()->currentColor());
            seedPalette(*fresh, c.seed);
            fresh->setClasses(grid.times);
            for (size_t i = 0; i < grid.times.size(); ++i)
                EXPECT_EQ(grid.times[i]->courseClass()->course()->currentColor(), drawn[i]) << i;
            // With the first seed and no button touched, the colours also have to be those of the
            // first filling.
            if (c.seed == 12345 && touchedButtons.empty()) {
                EXPECT_EQ(drawn, colours);
            }

            // Frames and labels settle in the layout, so both views go through it before their
            // buttons are compared.
            grid.view->layoutIfNeeded();
            fresh->layoutIfNeeded();
            for (size_t i = 0; i < grid.times.size(); ++i) {
                SCOPED_TRACE(i);
                EXPECT_TRUE(showsTheSame(*buttons[i], *fresh->buttonForClassTime(*grid.times[i])));
            }
            EXPECT_EQ(grid.view->nowIndicator()->frame(), fresh->nowIndicator()->frame());
            // Compares the whole grid, marker and lines included. EXPECT_TRUE on the result keeps
            // the pixel values out of a failure message.
            EXPECT_TRUE(pictureOf(*grid.view) == pictureOf(*fresh));
        }
}
