// Drawing the week grid of a 70-class timetable into a 2x phone-sized bitmap, next to a plain cairo
// and pango program drawing the same things directly: the shaded columns, the grid lines, every
// class as a rounded gradient rectangle with a border and the overlay picture stretched over it,
// and its centred, wrapped title with a one-point shadow.
//
// Besides, the week of a very large timetable (10 000 to 70 000 classes): filled, laid out and
// drawn, each size in a view of its own. Each reports the time per class (manual time), so that
// `grid/bigweek/ours` (70 000 classes) next to `grid/bigweek/small` (10 000) reads as the growth
// per class from the smallest to the largest week; 1 is linear.

#include "app/VLAppDelegate.h"
#include "bench/ClassTile.h"
#include "cd/Context.h"
#include "cg/BitmapContext.h"
#include "cg/Image.h"
#include "dev/Device.h"
#include "model/ClassTime.h"
#include "model/Course.h"
#include "model/CourseClass.h"
#include "model/DataHandler.h"
#include "ns/Calendar.h"
#include "ns/Sandbox.h"
#include "ns/TimeZone.h"
#include "screens/timetable/UIColor+Hex.h"
#include "screens/timetable/VeltraneView.h"
#include "support/TestEnvironment.h"

#include <benchmark/benchmark.h>
#include <cairo.h>
#include <pango/pangocairo.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <unistd.h>

namespace {

// Ten classes for each of the seven weekdays.
constexpr int kClasses = 70;
// Sizes are in points; at scale 2 the bitmap is 1260 by 1020 pixels.
constexpr double kWidth = 630, kHeight = 510, kScale = 2;

// What the cairo side needs to know about a class, so that its loop touches no model objects. The
// scheme holds two colours of ten characters each, with one separator between them.
struct Class {
    int weekday;
    double beginHours; // after 06:00
    double hours;
    std::string title;
    std::string scheme;
};

std::unique_ptr<ns::TestEnvironment> s_environment;
std::shared_ptr<VLAppDelegate> s_delegate;
std::shared_ptr<VeltraneView> s_view;
std::vector<Class> s_classes;

// Builds the store, the 70 classes and the laid-out view once. Each benchmark calls it first, and
// s_view tells whether that has happened.
void setUp()
{
    if (s_view)
        return;
    ns::TimeZone::setDefaultTimeZone(ns::TimeZone::utc());
    s_environment = std::make_unique<ns::TestEnvironment>(796125600);
    auto root = std::filesystem::temp_directory_path() / ("grid-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root);
    ns::Sandbox::setDeviceRoot(root.string());
    dev::Device::setCurrentForTesting(dev::Device::defaults());
    s_delegate = VLAppDelegate::create();
    s_delegate->setUpTimetableStore();
    auto context = s_delegate->managedObjectContext();
    auto base = ns::Calendar::current().startOfDayForDate(ns::Date(0));
    std::vector<std::shared_ptr<ClassTime>> times;
    std::vector<std::shared_ptr<Course>> courses;
    const auto& palette = DataHandler::colorInfo();
    for (int i = 0; i < 20; ++i) {
        auto course = context->insertNew<Course>("Course");
        course->setCourseID("course-" + std::to_string(i));
        course->setName("Course " + std::to_string(i));
        if (i % 3 == 0)
            course->setNote(std::string("Room ") + std::to_string(100 + i));
        // Uses palette entries 1 to 14 and passes over entry 0; course 14 starts again at entry 1.
        // The palette must have at least 15 entries.
        course->setColorInfo(palette[size_t(1 + i % 14)]);
        courses.push_back(course);
    }
    for (int i = 0; i < kClasses; ++i) {
        Class c;
        c.weekday = i % 7;
        // The integer division gives the row, 0 to 9, so classes start between 06:00 and 19:30.
        // The last one (i = 69) begins 13.5 hours after 06:00 and ends at 21:00.
        c.beginHours = (i / 7) * 1.5;
        // Every fourth class lasts 45 minutes and fills half of its 90-minute row.
        c.hours = i % 4 == 0 ? 0.75 : 1.5;
        auto& course = courses[size_t(i % 20)];
        auto time
            = DataHandler::newClassTimeOnDayOfWeek(c.weekday, base.addingTimeInterval(6 * 3600 + c.beginHours * 3600),
                base.addingTimeInterval(6 * 3600 + (c.beginHours + c.hours) * 3600), context);
        time->setTimeID("t" + std::to_string(i));
        DataHandler::newClassWithClassTime(time, std::nullopt, context)->setCourse(course);
        times.push_back(time);
        auto note = course->note();
        // A class of an hour or more puts the note on a second line, a shorter one keeps it on the
        // first: i = 3 gives "Course 3" above "Room 103", i = 0 gives "Course 0 Room 100".
        c.title = note ? course->name() + (c.hours >= 1 ? "\n" : " ") + *note : course->name();
        c.scheme = *course->colorInfo();
        s_classes.push_back(c);
    }
    s_view = VeltraneView::create({ 0, 0, kWidth, kHeight });
    s_view->setClasses(times);
    // Laid out here, so that renderOurs times the drawing alone.
    s_view->layoutIfNeeded();
}

constexpr int kBigWeekClasses = 70000;
// Classes per course in the large weeks, as a timetable of many short courses has them.
constexpr int kBigWeekClassesPerCourse = 50;
// Filled once at the largest size; each smaller week takes the front part of it.
std::vector<std::shared_ptr<ClassTime>> s_bigWeek;

void setUpBigWeek()
{
    // Supplies the delegate and its store, which the lines below use.
    setUp();
    if (!s_bigWeek.empty())
        return;
    auto context = s_delegate->managedObjectContext();
    auto base = ns::Calendar::current().startOfDayForDate(ns::Date(0));
    const auto& palette = DataHandler::colorInfo();
    std::shared_ptr<Course> course;
    for (int i = 0; i < kBigWeekClasses; ++i) {
        if (i % kBigWeekClassesPerCourse == 0) {
            course = context->insertNew<Course>("Course");
            course->setCourseID("big-course-" + std::to_string(i));
            course->setName("Big course " + std::to_string(i / kBigWeekClassesPerCourse));
            // Coloured by course number, not by i, so the 1400 courses go through the 14 entries
            // in turn.
            course->setColorInfo(palette[size_t(1 + (i / kBigWeekClassesPerCourse) % 14)]);
        }
        // Eleven slots a day, seven days: the classes pile up in the slots, as in a timetable
        // that holds every term of many years.
        double begin = 6 * 3600 + ((i / 7) % 11) * 5400;
        // There are 77 pairs of weekday and slot, each holding about 909 of the 70 000 classes.
        // For i = 80 the weekday is 3 and the slot 11 % 11 = 0, so it starts at 06:00, on top of i
        // = 3.
        auto time = DataHandler::newClassTimeOnDayOfWeek(
            i % 7, base.addingTimeInterval(begin), base.addingTimeInterval(begin + 5400), context);
        time->setTimeID("big-" + std::to_string(i));
        DataHandler::newClassWithClassTime(time, std::nullopt, context)->setCourse(course);
        s_bigWeek.push_back(time);
    }
}

// classes must not exceed kBigWeekClasses, since the copy below takes that many from the front of
// s_bigWeek.
void bigWeek(benchmark::State& state, int classes)
{
    setUpBigWeek();
    std::vector<std::shared_ptr<ClassTime>> times(s_bigWeek.begin(), s_bigWeek.begin() + classes);
    for (auto _ : state) {
        // The clock starts after the classes exist and their list is copied. It covers creating,
        // filling, laying out and drawing the view.
        auto start = std::chrono::steady_clock::now();
        auto view = VeltraneView::create({ 0, 0, kWidth, kHeight });
        view->setClasses(times);
        view->layoutIfNeeded();
        auto context = cg::BitmapContext::create({ kWidth, kHeight }, kScale);
        view->renderInContext(*context);
        benchmark::DoNotOptimize(context->pixelAt(10, 10));
        // Released before the clock is read, so taking the view apart counts towards the time too.
        view.reset();
        auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Reported per class: 0.7 s for 70 000 and 0.1 s for 10 000 both give 10 microseconds,
        // which is how linear growth shows up.
        state.SetIterationTime(seconds / classes);
    }
    state.counters["classes"] = classes;
}

void renderOurs(benchmark::State& state)
{
    setUp();
    for (auto _ : state) {
        // A new bitmap each round, matching the new surface that renderCairo makes in each of its
        // rounds.
        auto context = cg::BitmapContext::create({ kWidth, kHeight }, kScale);
        s_view->renderInContext(*context);
        benchmark::DoNotOptimize(context->pixelAt(10, 10));
    }
}

void setSource(cairo_t* cr, const cg::Color& c) { cairo_set_source_rgba(cr, c.red(), c.green(), c.blue(), c.alpha()); }

// Draws from s_classes with cairo and Pango directly. The overlay surface and the font are made
// once outside the loop, while the target surface and text layout belong to the round.
void renderCairo(benchmark::State& state)
{
    setUp();
    auto overlay = cg::Image::named("OverlayTableColor");
    // The surface borrows the image's pixels without copying, so overlay must outlive it. The cast
    // only satisfies the signature, as the surface serves purely as a source here. The stride of
    // four bytes per pixel assumes rows without padding.
    cairo_surface_t* overlaySurface = cairo_image_surface_create_for_data(
        reinterpret_cast<unsigned char*>(const_cast<uint32_t*>(overlay->pixels().data())), CAIRO_FORMAT_ARGB32,
        int(overlay->pixelWidth()), int(overlay->pixelHeight()), int(overlay->pixelWidth()) * 4);
    PangoFontDescription* font = pango_font_description_from_string("DejaVu Sans Bold");
    pango_font_description_set_absolute_size(font, 12 * PANGO_SCALE);
    // A column is 90 points wide and an hour 30 points high.
    double cw = kWidth / 7, ch = kHeight / 17;
    for (auto _ : state) {
        cairo_surface_t* surface
            = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, int(kWidth * kScale), int(kHeight * kScale));
        cairo_t* cr = cairo_create(surface);
        // From here on coordinates are in points, as in the view.
        cairo_scale(cr, kScale, kScale);
        cairo_set_source_rgb(cr, 247 / 255.0, 247 / 255.0, 247 / 255.0);
        // Shades the columns starting at 90, 270 and 450, that is, every second one from the
        // second.
        for (double x = cw; x < kWidth; x += 2 * cw)
            cairo_rectangle(cr, x, 0, cw, kHeight);
        cairo_fill(cr);
        cairo_set_source_rgb(cr, 240 / 255.0, 240 / 255.0, 240 / 255.0);
        cairo_set_line_width(cr, 1);
        for (int i = 0; i <= 17; ++i) {
            // A one-point line centred on a half covers exactly one point. The last line would
            // fall at 510.5, outside the bitmap, so it is drawn at 509.5.
            cairo_move_to(cr, 0, i == 17 ? kHeight - 0.5 : 0.5 + i * ch);
            cairo_line_to(cr, kWidth, i == 17 ? kHeight - 0.5 : 0.5 + i * ch);
        }
        for (int i = 0; i <= 7; ++i) {
            // The same for the columns, with the last line at 629.5 instead of 630.5.
            cairo_move_to(cr, i == 7 ? kWidth - 0.5 : 0.5 + i * cw, 0);
            cairo_line_to(cr, i == 7 ? kWidth - 0.5 : 0.5 + i * cw, kHeight);
        }
        cairo_stroke(cr);
        // Tied to this round's cairo context; font, wrapping and alignment are set once and hold
        // for all titles.
        PangoLayout* layout = pango_cairo_create_layout(cr);
        pango_layout_set_font_description(layout, font);
        pango_layout_set_wrap(layout, PANGO_WRAP_CHAR);
        pango_layout_set_alignment(layout, PANGO_ALIGN_CENTER);
        for (auto& c : s_classes) {
            // Weekday 1 goes to the first column and weekday 0 to the last: (0 + 6) % 7 = 6. The
            // extra point in x and the two taken off the width leave a gap between neighbours.
            double x = std::floor(cw * ((c.weekday + 6) % 7) + 1), y = std::floor(c.beginHours * ch);
            // Rounded down to whole points: 0.75 hours is 22.5 and becomes 22, 1.5 hours is 45.
            double w = std::floor(cw - 2), h = std::floor(c.hours * ch);
            // The rounded gradient with its border.
            bench::drawClassTile(
                cr, x, y, w, h, colorWithHex(c.scheme.substr(0, 10)), colorWithHex(c.scheme.substr(11, 10)));
            // The overlay picture stretched over it.
            cairo_save(cr);
            // The clip and the transforms sit between save and restore, so the next class starts
            // from plain point coordinates again.
            cairo_rectangle(cr, x, y + 1, w, h - 1);
            cairo_clip(cr);
            // Moved before scaling, so the offset stays in points and only the picture is
            // stretched.
            cairo_translate(cr, x, y + 1);
            cairo_scale(cr, w / overlay->pixelWidth(), (h - 1) / overlay->pixelHeight());
            cairo_set_source_surface(cr, overlaySurface, 0, 0);
            cairo_paint(cr);
            cairo_restore(cr);
            // The title with its shadow.
            pango_layout_set_text(layout, c.title.c_str(), -1);
            // Pango counts in units of 1/PANGO_SCALE, so the width is multiplied here and the
            // height divided below.
            pango_layout_set_width(layout, int(w * PANGO_SCALE));
            int tw, th;
            // Measured only once text and width are set, because wrapping decides the height.
            pango_layout_get_size(layout, &tw, &th);
            // Centres the text: in a class 45 high, a text of 28 starts floor(8.5) = 8 points
            // down. A text taller than the class gets a negative offset and starts above it.
            double ty = y + std::floor((h - th / double(PANGO_SCALE)) / 2);
            // The shadow is drawn first, one point higher, so that the white title covers it.
            setSource(cr, cg::Color(0, 0, 0, 0.16));
            cairo_move_to(cr, x, ty - 1);
            pango_cairo_show_layout(cr, layout);
            setSource(cr, cg::Color(1, 1, 1, 1));
            cairo_move_to(cr, x, ty);
            pango_cairo_show_layout(cr, layout);
        }
        g_object_unref(layout);
        // Cairo asks for a flush before the pixels are read directly, so that pending drawing has
        // reached them.
        cairo_surface_flush(surface);
        benchmark::DoNotOptimize(cairo_image_surface_get_data(surface)[0]);
        cairo_destroy(cr);
        cairo_surface_destroy(surface);
    }
    pango_font_description_free(font);
    // Goes while overlay, whose pixels it uses, is still in scope.
    cairo_surface_destroy(overlaySurface);
}

} // namespace

// Registers at run time so that one function can serve all week sizes; registration has to precede
// the run.
int main(int argc, char** argv)
{
    benchmark::RegisterBenchmark("grid/render70/ours", renderOurs)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("grid/render70/cairo", renderCairo)->Unit(benchmark::kMillisecond);
    const std::pair<const char*, int> sizes[] = {
        { "small", 10000 },
        { "20000", 20000 },
        { "40000", 40000 },
        { "ours", kBigWeekClasses },
    };
    for (auto& [name, classes] : sizes) {
        // Manual time makes the library use the per-class figure set in bigWeek. The count is
        // fixed at 1 because otherwise it would repeat whole weeks until those tiny figures added
        // up to its minimum time.
        benchmark::RegisterBenchmark((std::string("grid/bigweek/") + name).c_str(), bigWeek, classes)
            ->UseManualTime()
            ->Iterations(1)
            ->Unit(benchmark::kMicrosecond);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
