#include "runner/Crawler.h"

#include "app/VLAppDelegate.h"
#include "cd/Context.h"
#include "dev/Device.h"
#include "http/HTRequest.h"
#include "model/DataHandler.h"
#include "net/NetworkActivity.h"
#include "ns/Bundle.h"
#include "ns/Calendar.h"
#include "ns/Clock.h"
#include "ns/Date.h"
#include "ns/Format.h"
#include "ns/MainThreadChecker.h"
#include "ns/NotificationCenter.h"
#include "ns/OperationQueue.h"
#include "runner/CrawlChecks.h"
#include "runner/DeviceSession.h"
#include "runner/ShareCommands.h"
#include "runner/StoreReport.h"
#include "ui/AlertView.h"
#include "ui/Control.h"
#include "ui/ScreenTaps.h"
#include "ui/ScrollView.h"
#include "ui/TableViewCell.h"
#include "ui/TextField.h"
#include "ui/Window.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The choices of one step: a generator of its own, seeded by the crawl's seed and the step's
// number, so that a crawl that goes on after a relaunch makes the choices one process would have.
// The distribution is written out here: the standard library's differ between libraries.
class Choices {
public:
    Choices(uint32_t seed, int step)
    {
        std::seed_seq sequence { seed, uint32_t(step), 0x5eedu };
        m_generator.seed(sequence);
    }
    // A whole number from 0 up to `n` (not included).
    size_t below(size_t n) { return n ? size_t((uint64_t(m_generator()) * n) >> 32) : 0; }
    double between(double low, double high) { return low + (high - low) * (double(m_generator()) / 4294967296.0); }
    template <typename T> const T& oneOf(const std::vector<T>& items) { return items[below(items.size())]; }

private:
    std::mt19937 m_generator;
};

enum class Action { Tap, Press, Drag, Type, Erase, Rotate, Leave, Advance, Open, Receive, Relaunch };

// What a person types: plain words, Chinese, emoji and a name far longer than a row.
const std::vector<std::string> kTexts = {
    "Room 101",
    "\xE7\xBA\xBF\xE6\x80\xA7\xE4\xBB\xA3\xE6\x95\xB0", // "linear algebra" in Chinese
    "\xF0\x9F\x93\x9A\xE2\x9C\x8F\xEF\xB8\x8F\xF0\x9F\x8E\x89", // books, pencil, party popper
    "Introduction to the Theory of Computation and Its Many Applications in Modern Engineering Practice, Part Two",
    "Ada",
};

const std::vector<std::string> kOrientations = { "portrait", "left", "right", "upside-down" };

double threadCPUSeconds() { return std::chrono::duration<double>(TurnFigures::threadCPUTime()).count(); }

bool networkBusy()
{
    return net::NetworkActivity::loadsUnderWay() > 0 || HTRequest::isNetworkInUse()
        || HTRequest::sharedQueue()->operationCount() > 0;
}

// A point as a script line writes it: to the half point, which the runner reads back exactly.
double half(double value) { return std::round(value * 2) / 2; }

void writeState(const std::string& path, int step, double clock)
{
    std::ofstream file(path, std::ios::trunc);
    file << step << ' ' << ns::format("%.6f", clock) << '\n';
}

bool readState(const std::string& path, int& step, double& clock)
{
    std::ifstream file(path);
    return bool(file >> step >> clock);
}

class Crawl {
public:
    Crawl(DeviceSession& session, const CrawlOptions& options)
        : m_session(session)
        , m_options(options)
        , m_saved(std::make_shared<std::atomic<bool>>(false))
    {
        if (dev::Device::current().language() == std::string("zh-Hans"))
            m_language.emplace(options.sourceRoot, options.samples + "/feeds");
        auto saved = m_saved;
        m_saveObserver = ns::NotificationCenter::defaultCenter().addObserver(
            cd::ContextDidSaveNotification, {}, nullptr, [saved](const ns::Notification&) { *saved = true; });
    }

    CrawlEnd run()
    {
        int step = 0;
        double clock = 0;
        readState(m_options.statePath, step, clock);
        if (auto report = timetableStoreReport(DataHandler::applicationMainContext()); !report.isError()) {
            if (auto finding = checkStoreValues(report.value(), m_timetableOfCourse))
                return found(step, "after the launch: " + *finding);
        }
        if (step == 0) {
            std::fprintf(runnerOutput(), "# step 0: the sample timetable arrives by mail\n");
            line("open " + m_options.samples + "/spring-term.ivlbak",
                [&] { return m_session.open(m_options.samples + "/spring-term.ivlbak"); });
            if (auto alert = ui::AlertView::topAlert(); alert && alert->numberOfButtons() > 0) {
                int add = alert->cancelButtonIndex() == 0 && alert->numberOfButtons() > 1 ? 1 : 0;
                auto title = alert->buttonTitleAtIndex(add);
                line("press " + title, [&] { return m_session.press(title); });
            }
            settle();
            if (auto finding = check(Action::Open, nullptr))
                return found(0, *finding);
            step = 1;
        }
        for (; step <= m_options.steps; ++step) {
            writeState(m_options.statePath, step, ns::Date::now().timeIntervalSinceReferenceDate());
            std::fprintf(runnerOutput(), "# step %d\n", step);
            std::fflush(runnerOutput());
            Choices choices(m_options.seed, step);
            auto action = chooseAction(choices);
            auto editing = fieldBeingEdited();
            if (action == Action::Relaunch) {
                line("quit", [] { return ns::ErrorOr<void> {}; });
                std::fprintf(runnerOutput(), "# the application starts again\n");
                std::fflush(runnerOutput());
                writeState(m_options.statePath, step + 1, ns::Date::now().timeIntervalSinceReferenceDate());
                return CrawlEnd::Relaunch;
            }
            act(action, choices);
            if (action == Action::Type && editing && editing->window())
                m_typed.typedInto(editing);
            settle();
            if (m_finding)
                return found(step, *m_finding);
            if (auto finding = check(action, action == Action::Type ? editing.get() : nullptr))
                return found(step, *finding);
        }
        std::fprintf(runnerOutput(), "# the crawl ended after %d steps\n", m_options.steps);
        std::fflush(runnerOutput());
        writeState(m_options.statePath, m_options.steps + 1, ns::Date::now().timeIntervalSinceReferenceDate());
        return CrawlEnd::Finished;
    }

private:
    // Prints a script line and runs it as the runner runs that line, timing the main thread's own
    // CPU time on it. A line that cannot act (a screen that does not turn) says why after it.
    void line(const std::string& text, const std::function<ns::ErrorOr<void>()>& action)
    {
        double began = threadCPUSeconds();
        size_t reportsBefore = ns::MainThreadChecker::reportCount();
        auto result = action();
        double spent = threadCPUSeconds() - began;
        size_t reports = ns::MainThreadChecker::reportCount() - reportsBefore;
        if (result.isError())
            std::fprintf(runnerOutput(), "%s    # %s\n", text.c_str(), result.error().localizedDescription().c_str());
        else
            std::fprintf(runnerOutput(), "%s\n", text.c_str());
        std::fflush(runnerOutput());
        if (spent > m_options.cpuSecondsPerLine && !m_finding)
            m_finding
                = ns::format("\"%s\" kept the main thread busy for %.2f s of its own CPU time", text.c_str(), spent);
        // What the strict main thread reported (with its stack, on standard error) is a finding too.
        if (reports > 0 && !m_finding) {
            auto kept = ns::MainThreadChecker::reports();
            std::string last = kept.empty() ? std::string("(past those kept)")
                                            : std::string(ns::nameOf(kept.back().work)) + " of " + kept.back().what;
            m_finding = ns::format(
                "\"%s\" made %zu main-thread report(s), the last kept: %s", text.c_str(), reports, last.c_str());
        }
    }

    // A moment passes after every step, as between a person's touches, and the network answers.
    void settle()
    {
        line("advance 1", [&] { return m_session.advance(1); });
        if (networkBusy())
            line("wait-network 10", [&] { return m_session.waitForNetwork(10); });
    }

    Action chooseAction(Choices& choices)
    {
        std::vector<std::pair<Action, int>> weights
            = { { Action::Tap, 40 }, { Action::Drag, 10 }, { Action::Rotate, 5 }, { Action::Leave, 4 },
                  { Action::Advance, 4 }, { Action::Open, 2 }, { Action::Receive, 2 }, { Action::Relaunch, 1 } };
        if (ui::AlertView::topAlert())
            weights.push_back({ Action::Press, 40 });
        if (ui::TextField::firstResponder()) {
            weights.push_back({ Action::Type, 20 });
            weights.push_back({ Action::Erase, 5 });
        }
        int total = 0;
        for (auto& [action, weight] : weights)
            total += weight;
        int pick = int(choices.below(size_t(total)));
        for (auto& [action, weight] : weights) {
            if (pick < weight)
                return action;
            pick -= weight;
        }
        return Action::Tap;
    }

    struct Target {
        std::shared_ptr<ui::View> view;
        cg::Point point;
        bool inKeyWindow;
    };

    // Every control, row and other view that takes touches which a finger reaches at the centre
    // of its reachable part, in the order of the screen's drawing.
    std::vector<Target> targets()
    {
        ui::layOutWindows();
        auto key = ui::Window::keyWindow();
        std::vector<Target> found;
        for (auto& shown : shownViews()) {
            auto& view = shown.view;
            bool tappable = dynamic_cast<ui::Control*>(view.get()) || dynamic_cast<ui::TableViewCell*>(view.get())
                || (view->subviews().empty() && view->isUserInteractionEnabled());
            if (!tappable || view == shown.window)
                continue;
            auto reachable = shown.visible.intersection(reachableArea(*shown.window));
            if (reachable.isEmpty())
                continue;
            cg::Point point { half(reachable.midX()), half(reachable.midY()) };
            auto reach = reachAt(point);
            if (!reach.view || (reach.view != view && !reach.view->isDescendantOfView(view.get())))
                continue;
            found.push_back({ view, point, reach.window == key });
        }
        return found;
    }

    void tap(Choices& choices)
    {
        auto all = targets();
        if (all.empty()) {
            line("advance 1", [&] { return m_session.advance(1); });
            return;
        }
        auto& target = all[choices.below(all.size())];
        if (target.inKeyWindow) {
            auto key = ui::Window::keyWindow();
            double x = target.point.x - key->frame().x();
            double y = target.point.y - key->frame().y();
            line(ns::format("tap %g %g", x, y), [&] { return m_session.tapPoint(x, y); });
            return;
        }
        // A view of a window that is not the key window is tapped by its name, as a script does.
        for (auto& text : ui::textsOf(*target.view)) {
            if (!ui::reachText(text).isError() && text.find('#') == std::string::npos) {
                line("tap " + text, [&] { return m_session.tap(text); });
                return;
            }
        }
        line("advance 1", [&] { return m_session.advance(1); });
    }

    void drag(Choices& choices)
    {
        auto key = ui::Window::keyWindow();
        if (!key)
            return;
        auto bounds = key->bounds();
        auto clamp = [&](cg::Point p) {
            return cg::Point { half(std::clamp(p.x, 1.0, bounds.width() - 1)),
                half(std::clamp(p.y, 1.0, bounds.height() - 1)) };
        };
        cg::Point from;
        cg::Point to;
        size_t kind = choices.below(3);
        std::vector<ShownView> scrollers;
        for (auto& shown : shownViews()) {
            if (dynamic_cast<ui::ScrollView*>(shown.view.get()) && shown.window == key
                && !shown.visible.intersection(reachableArea(*key)).isEmpty())
                scrollers.push_back(shown);
        }
        auto all = targets();
        if (kind == 0 && !scrollers.empty()) {
            auto& scroller = choices.oneOf(scrollers);
            auto area = scroller.visible.intersection(reachableArea(*key));
            from = area.center();
            double along = choices.below(2) ? area.height() * 0.4 : area.width() * 0.4;
            bool vertical = choices.below(3) != 0;
            double sign = choices.below(2) ? 1 : -1;
            to = vertical ? cg::Point { from.x, from.y + sign * along } : cg::Point { from.x + sign * along, from.y };
        } else if (kind == 1 || all.empty()) {
            // The back swipe, from the left edge.
            from = { 3, bounds.height() / 2 };
            to = { bounds.width() * 0.8, bounds.height() / 2 };
        } else {
            // A drag that starts on a control.
            auto& target = choices.oneOf(all);
            from = target.point;
            double angle = choices.between(0, 2 * M_PI);
            to = { from.x + 80 * std::cos(angle), from.y + 80 * std::sin(angle) };
        }
        from = clamp(from);
        to = clamp(to);
        double seconds = choices.below(2) ? 0.3 : 1;
        line(ns::format("drag %g %g %g %g %g", from.x, from.y, to.x, to.y, seconds),
            [&] { return m_session.drag(from.x, from.y, to.x, to.y, seconds); });
    }

    // A device nearby offers a stored course while the receiving overlay is open; the person answers
    // its request (or not) in a later step.
    void receive(Choices& choices)
    {
        std::vector<std::string> names;
        if (auto report = timetableStoreReport(DataHandler::applicationMainContext()); !report.isError())
            collectCourseNames(report.value(), names);
        std::erase_if(names, [](const std::string& name) {
            return name.empty() || name.find_first_of("#\n") != std::string::npos || name.front() == ' '
                || name.back() == ' ';
        });
        if (names.empty()) {
            line("advance 1", [&] { return m_session.advance(1); });
            return;
        }
        auto name = choices.oneOf(names);
        line("share receive", [&] { return *handleShareCommand(m_session, "share", { "receive" }); });
        line("nearby offer course " + name, [&] {
            std::vector<std::string> args = { "offer", "course" };
            args.push_back(name);
            return *handleShareCommand(m_session, "nearby", args);
        });
        auto accept = ns::localizedString("NearbyAcceptButtonTitle");
        line("wait-until " + accept, [&] { return m_session.waitUntil(accept, m_options.realTimeScale * 15); });
    }

    static void collectCourseNames(const ns::Value& value, std::vector<std::string>& names)
    {
        if (value.isArray()) {
            for (auto& element : value.array())
                collectCourseNames(element, names);
        } else if (value.isDictionary()) {
            auto& dictionary = value.dictionary();
            if (dictionary.get("courseID").isString() && dictionary.get("name").isString())
                names.push_back(dictionary.get("name").string());
            for (auto& [key, element] : dictionary)
                collectCourseNames(element, names);
        }
    }

    // The seconds from now to a moment just past the coming Sunday midnight.
    double untilPastSundayMidnight()
    {
        auto calendar = ns::Calendar::current();
        auto now = ns::Date::now();
        int weekday = calendar.component(ns::CalendarUnit::Weekday, now); // 1 is Sunday
        int days = (9 - weekday) % 7;
        if (days == 0)
            days = 7;
        auto monday
            = calendar.startOfDayForDate(calendar.startOfDayForDate(now).addingTimeInterval(days * 86400.0 + 7200));
        return std::max(1.0, std::round(monday.timeIntervalSinceDate(now)) + 30);
    }

    void act(Action action, Choices& choices)
    {
        switch (action) {
        case Action::Tap:
            tap(choices);
            return;
        case Action::Press: {
            auto alert = ui::AlertView::topAlert();
            if (!alert || alert->numberOfButtons() == 0)
                return;
            auto title = alert->buttonTitleAtIndex(int(choices.below(size_t(alert->numberOfButtons()))));
            line("press " + title, [&] { return m_session.press(title); });
            return;
        }
        case Action::Drag:
            drag(choices);
            return;
        case Action::Type: {
            auto text = choices.oneOf(kTexts);
            m_userTexts.insert(text);
            if (choices.below(3) == 0)
                text += "\\n";
            line("type " + text, [&] { return m_session.type(text); });
            return;
        }
        case Action::Erase:
            line("type \\b\\b\\b", [&] { return m_session.type("\\b\\b\\b"); });
            return;
        case Action::Rotate: {
            auto& orientation = choices.oneOf(kOrientations);
            line("rotate " + orientation, [&] { return m_session.rotate(orientation); });
            return;
        }
        case Action::Leave:
            line("background", [&] { return m_session.background(); });
            line("foreground", [&] { return m_session.foreground(); });
            return;
        case Action::Advance: {
            std::vector<double> choicesOfTime = { 2, 60, 3600, 6 * 3600.0, untilPastSundayMidnight() };
            double seconds = choices.oneOf(choicesOfTime);
            // Days go by as the clock set on, as for a device put away: stepping through every timer
            // of days would answer each minute's network work in no real time, which no device sees.
            if (seconds > 6 * 3600.0) {
                line(ns::format("clock %g", seconds), [&] { return m_session.setClock(seconds); });
                return;
            }
            line(ns::format("advance %g", seconds), [&] { return m_session.advance(seconds); });
            return;
        }
        case Action::Open: {
            auto path = m_options.samples + "/spring-term.ivlbak";
            line("open " + path, [&] { return m_session.open(path); });
            return;
        }
        case Action::Receive:
            receive(choices);
            return;
        case Action::Relaunch:
            return;
        }
    }

    Finding check(Action action, const ui::TextField* typedInto)
    {
        if (auto peak = peakMemoryKilobytes(); peak > m_options.memoryKilobytes)
            return ns::format("the program has held %llu kB, more than %llu kB", (unsigned long long)peak,
                (unsigned long long)m_options.memoryKilobytes);
        if (auto finding = checkNothingLeftOpen(m_session.delegate()->window()))
            return finding;
        if (auto finding = checkControlsReachable())
            return finding;
        if (action == Action::Rotate || action == Action::Leave || action == Action::Type) {
            const char* after = action == Action::Rotate ? "a turn"
                : action == Action::Leave                ? "a background and foreground"
                                                         : "another field's editing";
            if (auto finding = m_typed.checkKept(after, typedInto))
                return finding;
        }
        m_typed.remember();
        if (m_saved->exchange(false)) {
            auto report = timetableStoreReport(DataHandler::applicationMainContext());
            if (report.isError())
                return "the store cannot be read after a save: " + report.error().localizedDescription();
            if (auto finding = checkStoreValues(report.value(), m_timetableOfCourse))
                return "after a save, " + *finding;
        }
        if (m_language) {
            auto userTexts = m_userTexts;
            userTexts.insert(dev::Device::current().name());
            userTexts.insert(kNearbyPeerName);
            if (auto report = timetableStoreReport(DataHandler::applicationMainContext()); !report.isError())
                userTexts.insert(storeTexts(report.value()));
            if (auto finding = m_language->check(userTexts))
                return finding;
        }
        return std::nullopt;
    }

    CrawlEnd found(int step, const std::string& finding)
    {
        std::fprintf(runnerOutput(), "# finding at step %d: %s\n", step, finding.c_str());
        std::fflush(runnerOutput());
        std::fprintf(stderr, "veltrane: crawl seed %u, step %d: %s\n", m_options.seed, step, finding.c_str());
        if (!m_options.findingPicture.empty()) {
            if (auto saved = m_session.screenshot(m_options.findingPicture); saved.isError())
                std::fprintf(stderr, "veltrane: %s\n", saved.error().localizedDescription().c_str());
            else
                std::fprintf(stderr, "veltrane: the screen is in %s\n", m_options.findingPicture.c_str());
        }
        return CrawlEnd::Finding;
    }

    DeviceSession& m_session;
    const CrawlOptions& m_options;
    std::optional<LanguageCheck> m_language;
    std::set<std::string> m_userTexts;
    TypedTexts m_typed;
    std::map<std::string, std::string> m_timetableOfCourse;
    // Set by a save on whichever thread it happens.
    std::shared_ptr<std::atomic<bool>> m_saved;
    ns::NotificationObserver m_saveObserver;
    std::optional<std::string> m_finding;
};

} // namespace

CrawlEnd runCrawl(DeviceSession& session, const CrawlOptions& options) { return Crawl(session, options).run(); }

bool crawlKeptClock(const std::string& statePath, double& clock)
{
    int step = 0;
    return readState(statePath, step, clock) && step > 0;
}

namespace {

void crawlUsage(FILE* out)
{
    std::fprintf(out,
        "usage: veltrane crawl [--seed N] [--steps K] [--idiom phone|pad] [--language en|zh-Hans]\n"
        "                      [--now \"YYYY-MM-DD HH:MM\"] [--device DIR] [--picture FILE.png]\n"
        "\n"
        "Plays a person on a new device (or DIR) with the sample timetable and the sample feeds: K steps\n"
        "(100 unless told), each chosen by the seed N (1 unless told) and printed as script lines, with a\n"
        "check of the screen, the store and the program after each. A finding is printed with its step,\n"
        "and the screen saved as FILE.png (crawl-finding.png unless told); the status is then 1.\n");
}

std::optional<long> wholeNumber(const char* text, long low, long high)
{
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(text, &end, 10);
    if (!*text || *end || errno || value < low || value > high)
        return std::nullopt;
    return value;
}

} // namespace

int crawlMain(int argc, char** argv)
{
    long seed = 1;
    long steps = 100;
    std::string device;
    std::string picture = "crawl-finding.png";
    std::string now = "2026-03-11 18:00";
    std::vector<std::string> kind;
    for (int i = 2; i < argc; ++i) {
        std::string option = argv[i];
        if (option == "--help" || option == "-h") {
            crawlUsage(stdout);
            return 0;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "veltrane: crawl: %s needs a value\n", argv[i]);
            crawlUsage(stderr);
            return 2;
        }
        const char* value = argv[++i];
        if (option == "--seed" || option == "--steps") {
            auto number = wholeNumber(value, option == "--seed" ? 0 : 1, option == "--seed" ? 4294967295L : 1000000);
            if (!number) {
                std::fprintf(stderr, "veltrane: crawl: %s takes a whole number, not %s\n", argv[i - 1], value);
                return 2;
            }
            (option == "--seed" ? seed : steps) = *number;
        } else if (option == "--idiom" || option == "--language") {
            kind.push_back(option);
            kind.push_back(value);
        } else if (option == "--device") {
            device = value;
        } else if (option == "--now") {
            now = value;
        } else if (option == "--picture") {
            picture = value;
        } else {
            std::fprintf(stderr, "veltrane: crawl: unknown option %s\n", argv[i - 1]);
            crawlUsage(stderr);
            return 2;
        }
    }
    if (device.empty()) {
        const char* temporary = std::getenv("TMPDIR");
        std::string pattern = std::string(temporary && *temporary ? temporary : "/tmp") + "/veltrane-crawl-XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back(0);
        if (!::mkdtemp(name.data())) {
            std::fprintf(stderr, "veltrane: crawl: cannot make a device folder: %s\n", std::strerror(errno));
            return 1;
        }
        device = name.data();
    }
    std::string samples = VELTRANE_SOURCE_DIR "/samples";
    std::string state = device + "/crawl-state";
    std::string kindText;
    for (auto& word : kind)
        kindText += " " + (word.find(' ') == std::string::npos ? word : "\"" + word + "\"");
    std::printf(
        "# veltrane crawl --seed %ld --steps %ld%s on the device %s\n", seed, steps, kindText.c_str(), device.c_str());
    std::printf("# played again on a new device D, one launch after another (a script ends at each quit):\n"
                "#   scripts/run --device D%s --now \"%s\" --feeds %s/feeds --keep-going LAUNCH.txt\n",
        kindText.c_str(), now.c_str(), samples.c_str());
    std::fflush(stdout);
    for (;;) {
        std::vector<std::string> arguments = { "veltrane", "--device", device, "--now", now, "--feeds",
            samples + "/feeds", "--crawl-seed", std::to_string(seed), "--crawl-steps", std::to_string(steps),
            "--crawl-state", state, "--crawl-picture", picture };
        arguments.insert(arguments.end(), kind.begin(), kind.end());
        std::vector<char*> pointers;
        for (auto& argument : arguments)
            pointers.push_back(argument.data());
        pointers.push_back(nullptr);
        pid_t child = ::fork();
        if (child < 0) {
            std::fprintf(stderr, "veltrane: crawl: cannot start the application: %s\n", std::strerror(errno));
            return 1;
        }
        if (child == 0) {
            ::execv("/proc/self/exe", pointers.data());
            std::fprintf(stderr, "veltrane: crawl: cannot start the application: %s\n", std::strerror(errno));
            ::_exit(127);
        }
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) { }
        if (WIFEXITED(status) && WEXITSTATUS(status) == kCrawlRelaunchStatus)
            continue;
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
            return 0;
        if (WIFEXITED(status) && WEXITSTATUS(status) == kCrawlFindingStatus)
            return 1;
        int step = 0;
        double clock = 0;
        readState(state, step, clock);
        std::string how = WIFSIGNALED(status) ? ns::format("with the signal %d", WTERMSIG(status))
                                              : ns::format("with the status %d", WEXITSTATUS(status));
        std::printf("# finding at step %d: the application ended %s (a crash, or a report of the sanitizer on "
                    "standard error)\n",
            step, how.c_str());
        std::fflush(stdout);
        return 1;
    }
}
