/*
 * Compares the class pictures that VeltraneView draws for its timetable grid, pixel for pixel,
 * with a reference rendered through a GradientLayer on the test's own thread. The first two tests
 * call classPicture directly, on one thread and on several, over one table of cases. The other two
 * build a Week of courses in the device's store, fill whole grids from it and let
 * expectPlainPictures walk the class times and their buttons. That walk reads each course's
 * current colour, so it has to follow directly on the filling or shuffle it checks. Random sources
 * with fixed seeds make the colours repeatable.
 */
#include "AppTestSupport.h"
#include "GridSight.h"

#include "cg/BitmapContext.h"
#include "cg/Image.h"
#include "dev/Device.h"
#include "model/ClassTime.h"
#include "model/Course.h"
#include "model/CourseClass.h"
#include "model/DataHandler.h"
#include "ns/Calendar.h"
#include "screens/timetable/UIColor+Hex.h"
#include "screens/timetable/VeltraneView.h"
#include "ui/Button.h"
#include "ui/Layer.h"
#include "ui/Screen.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// The picture of a class drawn the plain way, on the main thread: a rounded gradient layer with a
// faint border rendered into a bitmap, the table's overlay stretched over it.
std::shared_ptr<cg::Image> layerPicture(const cg::Color& top, const cg::Color& bottom, double height, double scale)
{
    auto context = cg::BitmapContext::create({ 30, height }, scale);
    // No bitmap means no picture. samePicture takes a null here as a match only when classPicture
    // gives null too, so heights without a picture are tested by the same call as the others.
    if (!context)
        return nullptr;
    auto layer = ui::GradientLayer::create();
    layer->setBounds({ 0, 0, 30, height });
    layer->setColors({ top, bottom });
    layer->setBorderWidth(1);
    layer->setBorderColor(cg::Color(0, 0, 0, 0.1));
    layer->setCornerRadius(5);
    layer->setMasksToBounds(true);
    layer->setShouldRasterize(true);
    layer->setRasterizationScale(scale);
    layer->renderInContext(*context);
    if (auto overlay = cg::Image::named("OverlayTableColor")) {
        // Caps of half the overlay's size leave just its middle to stretch. The overlay starts one
        // point down and is one point shorter, so for a height of 45 it covers y 1 to 45 and
        // leaves the top row free.
        cg::Size size = overlay->size();
        context->drawImage(
            overlay->stretchableImage(int(size.width / 2), int(size.height / 2)), { 0, 1, 30, height - 1 });
    }
    auto image = context->makeImage();
    // The result stretches about its middle as well: a picture of 30 by 45 points gets caps of 15
    // and 22, the half being cut to a whole number. samePicture compares these insets, so
    // classPicture has to cut the same way.
    return image->stretchableImage(int(image->size().width / 2), int(image->size().height / 2));
}

::testing::AssertionResult samePicture(
    const std::shared_ptr<const cg::Image>& expected, const std::shared_ptr<const cg::Image>& actual)
{
    // Two missing pictures agree. If just one is missing, the message tells which side lacks it,
    // and the pointers are not touched further.
    if (!expected || !actual) {
        if (!expected && !actual)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << (expected ? "no picture drawn" : "a picture where none is expected");
    }
    // Sizes are compared before pixels because the loops below run over the expected picture's
    // bounds and read both pictures with the same coordinates.
    if (expected->pixelWidth() != actual->pixelWidth() || expected->pixelHeight() != actual->pixelHeight())
        return ::testing::AssertionFailure()
            << "size " << actual->pixelWidth() << "x" << actual->pixelHeight() << ", expected "
            << expected->pixelWidth() << "x" << expected->pixelHeight();
    // Equal pixels with other insets would still look different once a button stretches them.
    if (expected->capInsets() != actual->capInsets())
        return ::testing::AssertionFailure() << "other cap insets";
    for (uint32_t y = 0; y < expected->pixelHeight(); ++y) {
        for (uint32_t x = 0; x < expected->pixelWidth(); ++x) {
            if (expected->pixelAt(x, y) != actual->pixelAt(x, y))
                return ::testing::AssertionFailure()
                    << "pixel (" << x << ", " << y << ") is " << std::hex << actual->pixelAt(x, y) << ", expected "
                    << expected->pixelAt(x, y);
        }
    }
    return ::testing::AssertionSuccess();
}

// One picture to draw: two colours as strings for colorWithHex, a height in points and the scale
// of the bitmap. A height of 22.5 at scale 2 fills 45 pixel rows exactly, while 9.4 at scale 1
// ends inside a row, where rounding shows.
struct PictureCase {
    const char* top;
    const char* bottom;
    double height;
    double scale;
};

// Palette-like and translucent colours; heights of short, fractional, tall and empty classes.
const PictureCase kPictureCases[] = {
    { "0xEF885A64", "0xD9643864", 45, 2 },
    { "0xD9643864", "0xEF885A64", 45, 2 },
    { "0x7FB0DC64", "0x4A86C864", 22.5, 2 },
    { "0xFFFFFF64", "0x00000010", 9.4, 1 },
    { "0x20C05A64", "0x10803064", 300, 2 },
    { "0x80808064", "0x80808064", 0.5, 2 },
    { "0x80808064", "0x40404064", 0, 2 },
    { "0x80808064", "0x40404064", -30, 2 },
};

TEST(ClassPictures, DrawnWithoutLayersTheyMatchTheLayerRendering)
{
    apptest::Device device;
    for (auto& item : kPictureCases) {
        SCOPED_TRACE(std::string(item.top) + " " + item.bottom + " " + std::to_string(item.height));
        cg::Color top = colorWithHex(item.top), bottom = colorWithHex(item.bottom);
        EXPECT_TRUE(samePicture(layerPicture(top, bottom, item.height, item.scale),
            VeltraneView::classPicture(top, bottom, item.height, item.scale)));
    }
}

TEST(ClassPictures, ManyThreadsDrawingAtOnceDrawWhatOneThreadDraws)
{
    apptest::Device device;
    // The references are drawn before any thread starts, so nothing that runs at the same time can
    // affect them.
    std::vector<std::shared_ptr<cg::Image>> expected;
    for (auto& item : kPictureCases)
        expected.push_back(layerPicture(colorWithHex(item.top), colorWithHex(item.bottom), item.height, item.scale));
    // Six threads with five rounds over the eight cases make 40 pictures a thread and 240 in all.
    constexpr int kThreads = 6, kRounds = 5;
    // Each thread appends to its own inner vector. The outer one has its full size from the start
    // and never grows, so no lock is needed.
    std::vector<std::vector<std::shared_ptr<cg::Image>>> drawn(kThreads);
    std::atomic<int> ready { 0 };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is copied because the loop goes on changing t. The rest is captured by
        // reference, which holds because the threads are joined before those locals go.
        threads.emplace_back([&, t] {
            // Start together, each thread from a different case, so that the same pictures are
            // drawn at the same moment on several threads.
            ++ready;
            while (ready < kThreads)
                std::this_thread::yield();
            size_t count = std::size(kPictureCases);
            for (int round = 0; round < kRounds; ++round) {
                for (size_t i = 0; i < count; ++i) {
                    // The start is shifted by the thread number: thread 3 draws cases 3 to 7 and
                    // then 0 to 2 in each round.
                    auto& item = kPictureCases[(i + size_t(t)) % count];
                    drawn[size_t(t)].push_back(VeltraneView::classPicture(
                        colorWithHex(item.top), colorWithHex(item.bottom), item.height, item.scale));
                }
            }
        });
    }
    // Joining first makes everything the threads wrote visible here, so the results can be read
    // without a lock.
    for (auto& thread : threads)
        thread.join();
    for (int t = 0; t < kThreads; ++t) {
        size_t count = std::size(kPictureCases);
        for (size_t n = 0; n < drawn[size_t(t)].size(); ++n) {
            SCOPED_TRACE("thread " + std::to_string(t) + ", picture " + std::to_string(n));
            // Undoes the shift of the drawing loop. Picture 10 of thread 3 is step 2 of its second
            // round, and 2 + 3 gives case 5.
            EXPECT_TRUE(samePicture(expected[(n % count + size_t(t)) % count], drawn[size_t(t)][n]));
        }
    }
}

// Puts a time of day on the day that holds ns::Date(0), so 12:30 is 45000 seconds after that day's
// start. Begin and end share the day, and their difference is the length of the class alone.
ns::Date pictureTimeOfDay(int hour, int minute)
{
    return ns::Calendar::current().startOfDayForDate(ns::Date(0)).addingTimeInterval(hour * 3600 + minute * 60);
}

// A week of `courses` courses with three class times each (the first of a course sets its
// pictures' height), and one course whose first class time ends before it begins.
struct Week {
    Week(apptest::Device& device, int courses)
    {
        auto context = device.delegate->managedObjectContext();
        for (int i = 0; i < courses; ++i) {
            auto course = context->insertNew<Course>("Course");
            course->setCourseID("course-" + std::to_string(i));
            course->setName("Course " + std::to_string(i));
            // Every third course gets a fixed palette entry, never entry 0; course 15, for
            // example, takes entry 2. The other courses are left without a colour here and must
            // have one by the time expectPlainPictures looks.
            if (i % 3 == 0)
                course->setColorInfo(DataHandler::colorInfo()[size_t(1 + i % 14)]);
            for (int k = 0; k < 3; ++k) {
                // Begin times are minutes since midnight. Course 9 with k = 2 starts at 360 + 100
                // + 10 = 470, which is 07:50, on weekday 5, and lasts 45 + 45 = 90 minutes, until
                // 09:20. Lengths run from 45 to 90 minutes.
                int begin = 6 * 60 + (i % 8) * 100 + k * 5;
                add(device, course, 1 + (i + k) % 7, begin, begin + 45 + 15 * ((i + k) % 4));
            }
        }
        auto backwards = context->insertNew<Course>("Course");
        backwards->setCourseID("backwards");
        backwards->setName("Backwards");
        // This class time lasts minus one hour, so its button must stay without a picture. The
        // next one, of an hour and a half, is then the first to give the course a height.
        add(device, backwards, 2, 12 * 60, 11 * 60);
        add(device, backwards, 3, 12 * 60, 13 * 60 + 30);
    }

    void add(apptest::Device& device, const std::shared_ptr<Course>& course, int weekday, int begin, int end)
    {
        auto context = device.delegate->managedObjectContext();
        auto time = DataHandler::newClassTimeOnDayOfWeek(
            weekday, pictureTimeOfDay(begin / 60, begin % 60), pictureTimeOfDay(end / 60, end % 60), context);
        // The ID is taken before the append, so the number in it is the entry's index in times and
        // a failure trace leads straight to the class time.
        time->setTimeID("time-" + std::to_string(times.size()));
        DataHandler::newClassWithClassTime(time, std::nullopt, context)->setCourse(course);
        times.push_back(time);
    }

    // In order of creation, three for each course and the two backwards ones last, so 24 courses
    // give 74. The order matters, since the first class time with a positive height decides the
    // height of its course's pictures.
    std::vector<std::shared_ptr<ClassTime>> times;
};

// Negative when the end lies before the beginning. Both times must be set, as they are
// dereferenced unchecked.
double hoursOf(const ClassTime& time)
{
    return (time.endAt()->timeIntervalSinceReferenceDate() - time.beginAt()->timeIntervalSinceReferenceDate()) / 3600;
}

// Every button of the grid shows the plain rendering of its course's colours (the highlighted one
// with the colours swapped) at the height of the course's first class time so far that has a
// picture; a course with none so far shows nothing. A class time without a button is out of reach.
void expectPlainPictures(VeltraneView& view, const std::vector<std::shared_ptr<ClassTime>>& times)
{
    double scale = ui::Screen::mainScreen().scale();
    std::map<std::string, double> heights;
    for (auto& time : times) {
        auto course = time->courseClass()->course();
        SCOPED_TRACE(time->timeID() + " of " + course->courseID());
        double height = hoursOf(*time) * view.cellHeight();
        // Recorded before the button is looked up, so a class time that has no button still fixes
        // the height for the later ones of its course.
        if (!heights.contains(course->courseID()) && height > 0)
            heights[course->courseID()] = height;
        auto button = view.buttonForClassTime(*time);
        if (!button) {
            EXPECT_TRUE(test::outOfReach(view, *time));
            continue;
        }
        auto found = heights.find(course->courseID());
        if (found == heights.end()) {
            EXPECT_FALSE(button->backgroundImageForState(ui::ControlStateNormal));
            EXPECT_FALSE(button->backgroundImageForState(ui::ControlStateHighlighted));
            continue;
        }
        // A failure here leaves this helper only, not the test that called it, and the remaining
        // class times go unchecked.
        ASSERT_TRUE(course->currentColor());
        auto scheme = *course->currentColor();
        // The scheme holds the top colour, a colon, the bottom colour and whatever follows a
        // second colon. In FF000064:00FF0064:0:0 the colons are at 8 and 17, so the bottom colour
        // is the 17 - 8 - 1 = 8 characters from index 9.
        auto colon = scheme.find(':');
        cg::Color top = colorWithHex(scheme.substr(0, colon));
        cg::Color bottom = colorWithHex(scheme.substr(colon + 1, scheme.find(':', colon + 1) - colon - 1));
        EXPECT_TRUE(samePicture(
            layerPicture(top, bottom, found->second, scale), button->backgroundImageForState(ui::ControlStateNormal)));
        EXPECT_TRUE(samePicture(layerPicture(bottom, top, found->second, scale),
            button->backgroundImageForState(ui::ControlStateHighlighted)));
        EXPECT_EQ(button->backgroundImageForState(ui::ControlStateSelected),
            button->backgroundImageForState(ui::ControlStateHighlighted));
    }
}

// The parameter is true for the pad and false for the phone; it picks both the device idiom and
// the width of the grid.
class ClassPictureFillings : public ::testing::TestWithParam<bool> { };

TEST_P(ClassPictureFillings, AGridDrawingOnWorkersShowsThePlainPictures)
{
    bool pad = GetParam();
    apptest::Device device;
    // The idiom is set and the named images are dropped before the grid exists, so neither the
    // grid nor the references reuse an image cached by an earlier test.
    dev::Device::setCurrentForTesting(
        dev::Device::defaults(pad ? dev::UserInterfaceIdiom::Pad : dev::UserInterfaceIdiom::Phone));
    cg::Image::clearNamedCacheForTesting();
    Week week(device, 24);
    auto view = VeltraneView::create({ 0, 0, pad ? 893.0 : 630.0, 100 });
    uint32_t state = 2026;
    // A generator with a fixed seed makes every run choose the same colours. The lambda keeps its
    // own copy of the state, which wraps at 32 bits.
    view->setRandomSourceForTesting([state]() mutable { return state = state * 1103515245 + 12345; });
    view->setClasses(week.times);
    expectPlainPictures(*view, week.times);
    // Taller rows: every picture is drawn again, and again matches the plain one.
    view->setRows(12);
    view->shuffleColors();
    // The check asks again for the cell height and for each course's colour, so its references
    // follow the new rows and the shuffled colours.
    expectPlainPictures(*view, week.times);
}

INSTANTIATE_TEST_SUITE_P(PhoneAndPad, ClassPictureFillings, ::testing::Values(false, true),
    [](const auto& info) { return info.param ? "Pad" : "Phone"; });

TEST(ClassPictureConcurrency, GridsFilledWhileOtherThreadsDrawKeepTheirOwnPictures)
{
    apptest::Device device;
    Week week(device, 30);
    // Two grids filled in turn, with new colours each time, while other threads draw pictures of
    // their own: no filling takes another's pictures or loses one of its own.
    std::atomic<bool> stop { false };
    std::vector<std::thread> drawers;
    for (int t = 0; t < 3; ++t) {
        drawers.emplace_back([&stop, t] {
            // These threads draw without pause until stop is set, so the fillings below compete
            // with them the whole time.
            while (!stop) {
                auto& item = kPictureCases[size_t(t) % std::size(kPictureCases)];
                (void)VeltraneView::classPicture(colorWithHex(item.top), colorWithHex(item.bottom), item.height, 2);
            }
        });
    }
    auto first = VeltraneView::create({ 0, 0, 630, 100 });
    auto second = VeltraneView::create({ 0, 0, 630, 100 });
    // The first 40 of the 92 class times: courses 0 to 12 complete, one class time of course 13
    // and no backwards course.
    std::vector<std::shared_ptr<ClassTime>> half(week.times.begin(), week.times.begin() + 40);
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        uint32_t state = uint32_t(round) * 7919;
        first->setRandomSourceForTesting([state]() mutable { return state = state * 1664525 + 1013904223; });
        first->setClasses(week.times);
        // Both grids show the same courses, so the first is checked before the second is filled.
        expectPlainPictures(*first, week.times);
        second->setClasses(half);
        expectPlainPictures(*second, half);
    }
    // Must come before the joins, or the drawers would never finish. A failed assertion inside
    // expectPlainPictures returns from that helper alone, so this line is still reached;
    // destroying a thread that was not joined would end the process.
    stop = true;
    for (auto& thread : drawers)
        thread.join();
}

} // namespace
