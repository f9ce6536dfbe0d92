// The application with a 70-class timetable: a process launched until its first week is drawn, next
// to the same process that only opens the store and fetches the week; and one course saved until
// the grid is drawn again, next to the save alone and to the save with the least drawing by hand
// that shows it.

#include "app/VLAppDelegate.h"
#include "app/shell/TabBarController.h"
#include "bench/ClassTile.h"
#include "cd/Context.h"
#include "cg/BitmapContext.h"
#include "cg/Image.h"
#include "dev/Device.h"
#include "exchange/FlitcastGuideView.h"
#include "model/ClassTime.h"
#include "model/Course.h"
#include "model/CourseClass.h"
#include "model/DataHandler.h"
#include "model/Veltrane.h"
#include "ns/Calendar.h"
#include "ns/Sandbox.h"
#include "ns/TimeZone.h"
#include "screens/timetable/UIColor+Hex.h"
#include "screens/timetable/VeltraneView.h"
#include "screens/timetable/VeltraneViewController.h"
#include "support/TestEnvironment.h"
#include "ui/Button.h"
#include "ui/ImageView.h"
#include "ui/Label.h"
#include "ui/Screen.h"
#include "ui/ScrollView.h"
#include "ui/Touch.h"
#include "ui/ViewController.h"
#include "ui/Window.h"

#include <benchmark/benchmark.h>
#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int kClasses = 70;
// 2026-03-25 10:00 UTC, a Wednesday.
constexpr double kNow = 796125600;
std::string s_self;

void fillTimetable(const std::shared_ptr<VLAppDelegate>& delegate)
{
    auto context = delegate->managedObjectContext();
    auto table = DataHandler::addVeltraneWithName("Seventy");
    DataHandler::setCurrentTable(table);
    auto base = ns::Calendar::current().startOfDayForDate(ns::Date(0));
    std::vector<std::shared_ptr<Course>> courses;
    for (int i = 0; i < 20; ++i) {
        auto course = context->insertNew<Course>("Course");
        course->setCourseID("course-" + std::to_string(i));
        course->setName("Course " + std::to_string(i));
        course->setColorInfo(DataHandler::colorInfo()[size_t(1 + i % 14)]);
        course->setVeltrane(table);
        courses.push_back(course);
    }
    for (int i = 0; i < kClasses; ++i) {
        double begin = 6 * 3600 + (i / 7) * 5400;
        auto time = DataHandler::newClassTimeOnDayOfWeek(
            i % 7 + 1, base.addingTimeInterval(begin), base.addingTimeInterval(begin + 5400), context);
        time->setTimeID("time-" + std::to_string(i));
        auto courseClass = DataHandler::newClassWithClassTime(time, std::nullopt, context);
        courseClass->setWeeklyRepeat(1);
        courseClass->setCourse(courses[size_t(i % 20)]);
    }
    delegate->saveContext();
}

// The window's picture brought up to date, as the screen shows it.
void drawWindow(const std::shared_ptr<ui::Window>& window) { window->display(ui::Screen::mainScreen().scale()); }

// The child process: the device's application started as far as the measured case asks.
int runChild(const char* mode, const char* root)
{
    ns::TimeZone::setDefaultTimeZone(ns::TimeZone::utc());
    ns::TestEnvironment environment(kNow);
    ns::Sandbox::setDeviceRoot(root);
    dev::Device::setCurrentForTesting(dev::Device::defaults());
    auto delegate = VLAppDelegate::create();
    if (!std::strcmp(mode, "fill")) {
        VLAppDelegate::registerConfig();
        delegate->setUpTimetableStore();
        delegate->registerNotification();
        fillTimetable(delegate);
        return 0;
    }
    if (!std::strcmp(mode, "storeonly")) {
        VLAppDelegate::registerConfig();
        delegate->setUpTimetableStore();
        delegate->managedObjectContext();
        auto week = VeltraneViewController::fetchWeek();
        return week.isError() || week->size() != size_t(kClasses) ? 1 : 0;
    }
    delegate->loadMainInterface();
    delegate->didFinishLaunchingWithOptions({});
    environment.runUntilIdle();
    drawWindow(delegate->window());
    return 0;
}

int spawn(const char* mode, const std::string& root)
{
    pid_t child = ::fork();
    if (child == 0) {
        ::execl(s_self.c_str(), s_self.c_str(), "--child", mode, root.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string launchDevice()
{
    static std::string root;
    if (root.empty()) {
        root = (std::filesystem::temp_directory_path() / ("app-bench-" + std::to_string(::getpid()))).string();
        std::filesystem::create_directories(root);
        if (spawn("fill", root) != 0)
            std::abort();
        // Launched once before the timed launches: they are regular launches, not the device's
        // first, which also sets up the picture cache's store and the device's first settings.
        if (spawn("launch", root) != 0)
            std::abort();
    }
    return root;
}

void launchOurs(benchmark::State& state)
{
    auto root = launchDevice();
    for (auto _ : state) {
        if (spawn("launch", root) != 0)
            state.SkipWithError("the launch failed");
    }
}

void launchStoreOnly(benchmark::State& state)
{
    auto root = launchDevice();
    for (auto _ : state) {
        if (spawn("storeonly", root) != 0)
            state.SkipWithError("the fetch failed");
    }
}

// In this process: a launched phone showing the week of the 70 classes.
struct Running {
    Running()
        : environment(kNow)
    {
        ns::TimeZone::setDefaultTimeZone(ns::TimeZone::utc());
        auto root = std::filesystem::temp_directory_path() / ("app-bench-save-" + std::to_string(::getpid()));
        std::filesystem::create_directories(root);
        ns::Sandbox::setDeviceRoot(root.string());
        dev::Device::setCurrentForTesting(dev::Device::defaults());
        delegate = VLAppDelegate::create();
        delegate->loadMainInterface();
        delegate->didFinishLaunchingWithOptions({});
        fillTimetable(delegate);
        environment.runUntilIdle();
        dismissGuide();
        auto request = cd::FetchRequest::withEntityName("Course");
        request.predicate = cd::Predicate::equal("courseID", "course-0");
        course = std::dynamic_pointer_cast<Course>(
            delegate->managedObjectContext()->executeFetchRequest(request)->front());
        week = delegate->tabBarController()->tableViewController();
    }
    // A device's first launch lays the sharing guide over the week; the user closes it with its
    // button before using the week.
    void dismissGuide()
    {
        auto window = delegate->window();
        auto isGuide = [](auto& view) { return std::dynamic_pointer_cast<FlitcastGuideView>(view) != nullptr; };
        auto& views = window->subviews();
        auto found = std::find_if(views.begin(), views.end(), isGuide);
        if (found == views.end())
            return;
        // Held apart from the window's list, which loses the guide when it closes.
        auto guide = std::static_pointer_cast<FlitcastGuideView>(*found);
        for (auto& control : guide->contentView()->subviews()) {
            auto button = std::dynamic_pointer_cast<ui::Button>(control);
            if (button && button->titleForState(ui::ControlStateNormal)) {
                cg::Rect bounds = button->bounds();
                ui::tap(window, button->convertPoint({ bounds.midX(), bounds.midY() }, window.get()));
                break;
            }
        }
        environment.advance(FlitcastGuideView::kFadeOutDuration + 0.01);
        if (std::any_of(window->subviews().begin(), window->subviews().end(), isGuide))
            std::abort();
    }
    ns::TestEnvironment environment;
    std::shared_ptr<VLAppDelegate> delegate;
    std::shared_ptr<Course> course;
    std::shared_ptr<VeltraneViewController> week;
    int saves { 0 };
};

Running& running()
{
    static Running* shared = new Running;
    return *shared;
}

// The visible week drawn afresh: the grid's scroll view drawn whole at the screen's scale, as
// before the window kept its picture.
void drawGridWhole(const Running& app)
{
    auto& grid = app.week->scrollView();
    double scale = ui::Screen::mainScreen().scale();
    auto context = cg::BitmapContext::create(grid->bounds().size, scale);
    grid->renderInContext(*context);
    benchmark::DoNotOptimize(context);
}

// Saved until the window's picture shows the change (the grid drawn again where it changed).
void saveToGridOurs(benchmark::State& state)
{
    auto& app = running();
    for (auto _ : state) {
        app.course->setName("Course 0 #" + std::to_string(++app.saves));
        app.delegate->saveContext();
        app.environment.runUntilIdle();
        drawWindow(app.delegate->window());
    }
}

// Saved until the grid is drawn whole afresh.
void saveToGridWhole(benchmark::State& state)
{
    auto& app = running();
    for (auto _ : state) {
        app.course->setName("Course 0 #" + std::to_string(++app.saves));
        app.delegate->saveContext();
        app.environment.runUntilIdle();
        drawGridWhole(app);
    }
}

void saveToGridSave(benchmark::State& state)
{
    auto& app = running();
    for (auto _ : state) {
        app.course->setName("Course 0 #" + std::to_string(++app.saves));
        app.delegate->saveContext();
    }
    app.environment.runUntilIdle();
}

// What the least drawing that shows a renamed course needs of one of its classes on the screen:
// where the class lies in the window, the part of it the grid's scroll view shows, and what lies
// under and on it.
struct ChangedClass {
    cg::Rect frame; // the class's button, in window points
    cg::Rect visible; // the part of it the window shows
    cg::Rect title; // the button's title label, in window points
    cg::Point gridOrigin; // the grid's origin, in window points
    bool shadedColumn { false };
    cg::Color titleColor, shadowColor;
    cg::Size shadowOffset;
    int lines { 1 };
    cairo_surface_t* picture { nullptr }; // the class picture at the button's size and the screen's scale
};

void setSource(cairo_t* cr, const cg::Color& c) { cairo_set_source_rgba(cr, c.red(), c.green(), c.blue(), c.alpha()); }

// The class picture drawn once with cairo at its final size: a rounded gradient tile with a faint
// border and the overlay picture stretched over it.
cairo_surface_t* drawClassPicture(const cg::Size& size, double scale, const cg::Color& top, const cg::Color& bottom)
{
    cairo_surface_t* surface = cairo_image_surface_create(
        CAIRO_FORMAT_ARGB32, int(std::ceil(size.width * scale)), int(std::ceil(size.height * scale)));
    cairo_surface_set_device_scale(surface, scale, scale);
    cairo_t* cr = cairo_create(surface);
    double w = size.width, h = size.height;
    bench::drawClassTile(cr, 0, 0, w, h, top, bottom);
    if (auto overlay = cg::Image::named("OverlayTableColor")) {
        cairo_surface_t* overlaySurface = cairo_image_surface_create_for_data(
            reinterpret_cast<unsigned char*>(const_cast<uint32_t*>(overlay->pixels().data())), CAIRO_FORMAT_ARGB32,
            int(overlay->pixelWidth()), int(overlay->pixelHeight()), int(overlay->pixelWidth()) * 4);
        cairo_rectangle(cr, 0, 1, w, h - 1);
        cairo_clip(cr);
        cairo_translate(cr, 0, 1);
        cairo_scale(cr, w / overlay->pixelWidth(), (h - 1) / overlay->pixelHeight());
        cairo_set_source_surface(cr, overlaySurface, 0, 0);
        cairo_paint(cr);
        cairo_surface_destroy(overlaySurface);
    }
    cairo_destroy(cr);
    return surface;
}

std::vector<ChangedClass> changedClasses(const Running& app, double scale)
{
    auto& grid = app.week->contentView();
    auto window = app.delegate->window();
    auto& scroll = app.week->scrollView();
    cg::Rect shown = scroll->convertRect(scroll->bounds(), window.get());
    cg::Point gridOrigin = grid->convertRect(grid->bounds(), window.get()).origin;
    std::vector<ChangedClass> changed;
    for (auto& time : grid->classes()) {
        auto courseClass = time->courseClass();
        if (!courseClass || courseClass->course() != app.course)
            continue;
        auto button = grid->buttonForClassTime(*time);
        if (!button)
            continue;
        ChangedClass c;
        c.frame = button->convertRect(button->bounds(), window.get());
        c.visible = c.frame.intersection(shown);
        if (c.visible.isEmpty())
            continue;
        auto& label = button->titleLabel();
        c.title = label->convertRect(label->bounds(), window.get());
        c.gridOrigin = gridOrigin;
        double cellWidth = grid->cellWidth();
        c.shadedColumn = int(std::floor((c.frame.x() - gridOrigin.x) / cellWidth)) % 2 == 1;
        c.titleColor = button->titleColorForState(ui::ControlStateNormal);
        c.shadowColor = button->titleShadowColorForState(ui::ControlStateNormal);
        c.shadowOffset = label->shadowOffset();
        c.lines = label->numberOfLines();
        auto scheme = *app.course->colorInfo();
        c.picture = drawClassPicture(
            c.frame.size, scale, colorWithHex(scheme.substr(0, 10)), colorWithHex(scheme.substr(11, 10)));
        changed.push_back(c);
    }
    return changed;
}

// Saved, then the renamed course's classes drawn again by hand with cairo and pango into a kept
// picture of the window: each class's visible rectangle cleared to the grid's background, the grid
// lines it crosses, the class picture and the new title with its shadow. The least drawing that
// shows the change, for the cost of a save that must also draw.
void saveToGridCairo(benchmark::State& state)
{
    auto& app = running();
    double scale = ui::Screen::mainScreen().scale();
    auto window = app.delegate->window();
    // The screen as the user sees it before the first save: laid out and drawn.
    drawWindow(window);
    auto changed = changedClasses(app, scale);
    auto& grid = app.week->contentView();
    double cellWidth = grid->cellWidth(), cellHeight = grid->cellHeight();
    double lineWidth = grid->lineWidth();
    cg::Color lineColor = grid->lineColor();
    cg::Size windowSize = window->bounds().size;
    cairo_surface_t* surface = cairo_image_surface_create(
        CAIRO_FORMAT_ARGB32, int(std::ceil(windowSize.width * scale)), int(std::ceil(windowSize.height * scale)));
    PangoFontDescription* font = pango_font_description_from_string("DejaVu Sans Bold");
    pango_font_description_set_absolute_size(font, 12 * PANGO_SCALE);
    for (auto _ : state) {
        app.course->setName("Course 0 #" + std::to_string(++app.saves));
        app.delegate->saveContext();
        auto title = app.course->name();
        cairo_t* cr = cairo_create(surface);
        cairo_scale(cr, scale, scale);
        PangoLayout* layout = pango_cairo_create_layout(cr);
        pango_layout_set_font_description(layout, font);
        pango_layout_set_wrap(layout, PANGO_WRAP_CHAR);
        pango_layout_set_alignment(layout, PANGO_ALIGN_CENTER);
        pango_layout_set_text(layout, title.c_str(), -1);
        for (auto& c : changed) {
            cairo_save(cr);
            cairo_rectangle(cr, c.visible.x(), c.visible.y(), c.visible.width(), c.visible.height());
            cairo_clip(cr);
            cairo_set_source_rgb(cr, c.shadedColumn ? 247 / 255.0 : 1, c.shadedColumn ? 247 / 255.0 : 1,
                c.shadedColumn ? 247 / 255.0 : 1);
            cairo_paint(cr);
            // The grid lines that cross the rectangle.
            setSource(cr, lineColor);
            cairo_set_line_width(cr, lineWidth);
            double half = lineWidth / 2;
            double firstRow = std::floor((c.visible.y() - c.gridOrigin.y) / cellHeight);
            double lastRow = std::ceil((c.visible.maxY() - c.gridOrigin.y) / cellHeight);
            for (double row = firstRow; row <= lastRow; ++row) {
                double y = c.gridOrigin.y + half + row * cellHeight;
                cairo_move_to(cr, c.visible.x(), y);
                cairo_line_to(cr, c.visible.maxX(), y);
            }
            double firstColumn = std::floor((c.visible.x() - c.gridOrigin.x) / cellWidth);
            double lastColumn = std::ceil((c.visible.maxX() - c.gridOrigin.x) / cellWidth);
            for (double column = firstColumn; column <= lastColumn; ++column) {
                double x = c.gridOrigin.x + half + column * cellWidth;
                cairo_move_to(cr, x, c.visible.y());
                cairo_line_to(cr, x, c.visible.maxY());
            }
            cairo_stroke(cr);
            // The class picture.
            cairo_save(cr);
            cairo_translate(cr, c.frame.x(), c.frame.y());
            cairo_set_source_surface(cr, c.picture, 0, 0);
            cairo_paint(cr);
            cairo_restore(cr);
            // The title with its shadow, centred in its label.
            pango_layout_set_width(layout, int(c.title.width() * PANGO_SCALE));
            pango_layout_set_height(layout, -c.lines);
            int textWidth, textHeight;
            pango_layout_get_size(layout, &textWidth, &textHeight);
            double y = c.title.y() + std::floor((c.title.height() - textHeight / double(PANGO_SCALE)) / 2);
            setSource(cr, c.shadowColor);
            cairo_move_to(cr, c.title.x() + c.shadowOffset.width, y + c.shadowOffset.height);
            pango_cairo_show_layout(cr, layout);
            setSource(cr, c.titleColor);
            cairo_move_to(cr, c.title.x(), y);
            pango_cairo_show_layout(cr, layout);
            cairo_restore(cr);
        }
        g_object_unref(layout);
        cairo_destroy(cr);
        cairo_surface_flush(surface);
        benchmark::DoNotOptimize(cairo_image_surface_get_data(surface)[0]);
    }
    app.environment.runUntilIdle();
    if (changed.empty())
        state.SkipWithError("no class of the renamed course is on the screen");
    pango_font_description_free(font);
    for (auto& c : changed)
        cairo_surface_destroy(c.picture);
    cairo_surface_destroy(surface);
}

} // namespace

BENCHMARK(launchOurs)->Name("app/launch/ours")->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(launchStoreOnly)->Name("app/launch/storeonly")->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(saveToGridOurs)->Name("app/save_to_grid/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(saveToGridSave)->Name("app/save_to_grid/save")->Unit(benchmark::kMillisecond);
BENCHMARK(saveToGridCairo)->Name("app/save_to_grid/cairo")->Unit(benchmark::kMillisecond);
BENCHMARK(saveToGridWhole)->Name("app/save_to_grid/whole")->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    s_self = std::filesystem::canonical("/proc/self/exe").string();
    if (argc == 4 && !std::strcmp(argv[1], "--child"))
        return runChild(argv[2], argv[3]);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The devices this run made go with it.
    std::error_code ignored;
    for (const char* prefix : { "app-bench-", "app-bench-save-" })
        std::filesystem::remove_all(
            std::filesystem::temp_directory_path() / (prefix + std::to_string(::getpid())), ignored);
    return 0;
}
