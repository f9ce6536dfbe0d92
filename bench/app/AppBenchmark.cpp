// The application with a 70-class timetable: a process launched until its first week is drawn, next
// to the same process that only opens the store and fetches the week; and one course saved until
// the grid is drawn again, next to the save alone.

#include "app/VLAppDelegate.h"
#include "app/shell/TabBarController.h"
#include "cd/Context.h"
#include "cg/BitmapContext.h"
#include "dev/Device.h"
#include "model/ClassTime.h"
#include "model/Course.h"
#include "model/CourseClass.h"
#include "model/DataHandler.h"
#include "model/Veltrane.h"
#include "ns/Calendar.h"
#include "ns/Sandbox.h"
#include "ns/TimeZone.h"
#include "screens/timetable/VeltraneViewController.h"
#include "support/TestEnvironment.h"
#include "ui/Screen.h"
#include "ui/ScrollView.h"
#include "ui/ViewController.h"
#include "ui/Window.h"

#include <benchmark/benchmark.h>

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
        auto request = cd::FetchRequest::withEntityName("Course");
        request.predicate = cd::Predicate::equal("courseID", "course-0");
        course = std::dynamic_pointer_cast<Course>(
            delegate->managedObjectContext()->executeFetchRequest(request)->front());
        week = delegate->tabBarController()->tableViewController();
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

} // namespace

BENCHMARK(launchOurs)->Name("app/launch/ours")->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(launchStoreOnly)->Name("app/launch/storeonly")->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(saveToGridOurs)->Name("app/save_to_grid/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(saveToGridSave)->Name("app/save_to_grid/save")->Unit(benchmark::kMillisecond);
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
