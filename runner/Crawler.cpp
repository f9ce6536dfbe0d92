#include "runner/Crawler.h"

#include "app/VLAppDelegate.h"
#include "cd/Context.h"
#include "dev/Device.h"
#include "dev/MailComposeViewController.h"
#include "dev/MessageComposeViewController.h"
#include "http/HTRequest.h"
#include "model/DataHandler.h"
#include "net/NetworkActivity.h"
#include "ns/Bundle.h"
#include "ns/Calendar.h"
#include "ns/Clock.h"
#include "ns/Date.h"
#include "ns/Format.h"
#include "ns/MainThreadAllowances.h"
#include "ns/MainThreadChecker.h"
#include "ns/NotificationCenter.h"
#include "ns/OperationQueue.h"
#include "ns/String.h"
#include "runner/CrawlChecks.h"
#include "runner/DeviceSession.h"
#include "runner/ShareCommands.h"
#include "runner/Slowness.h"
#include "runner/StoreReport.h"
#include "screens/timetable/ColorPickerTableViewCell.h"
#include "ui/AlertView.h"
#include "ui/Button.h"
#include "ui/Control.h"
#include "ui/ScreenTaps.h"
#include "ui/ScrollView.h"
#include "ui/TableViewCell.h"
#include "ui/TextField.h"
#include "ui/ViewController.h"
#include "ui/Window.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// What the store holds now, as the crawl's checks read it between the steps: the runner's reading
// in the person's place, not the application's work, so the strict main thread does not count it
// (it may wait for a save that holds the store on another thread).
ns::ErrorOr<ns::Value> storeNow()
{
    ns::AllowedOnMainThread runner(ns::MainThreadAllowance::RunnerCommands);
    return timetableStoreReport(DataHandler::applicationMainContext());
}

// Every screen a person reaches: the view controllers the application shows on its own (the
// containers that hold them, the root, the tab bar, the split view and the navigation controllers,
// are not screens of their own). A crawl counts a screen reached once a finger reaches its view.
// Not here: the kit's donation screen, which this application's More never opens (its support
// button opens the support screen), and the iCloud chooser, shown only on a device with a
// ubiquity container, which a crawl's device is not.
const std::vector<std::string> kScreens = {
    "VeltraneViewController",
    "VeltranesViewController",
    "TodayViewController",
    "ClassesViewController",
    "CourseDetailViewController",
    "CourseEditViewController",
    "ExamsViewController",
    "ExamDetailViewController",
    "ExamEditViewController",
    "VLMoreViewController",
    "SettingsViewController",
    "NotificationSettingsViewController",
    "TestDetailViewController",
    "SupportViewController",
    "QVWebViewController",
    "WebViewController",
    "QVSinaWeiboFollowViewController",
    "QVSocialComposeViewController",
    "QVSignInWebViewController",
    "NearbyViewController",
    "NotificationGuideViewController",
    "MFMailComposeViewController",
    "MFMessageComposeViewController",
    "SKStoreProductViewController",
    "MPMoviePlayerViewController",
};

// The name of a view controller as a screen (the system's composers are navigation controllers).
std::string screenName(const ui::ViewController& controller)
{
    if (dynamic_cast<const dev::MailComposeViewController*>(&controller))
        return "MFMailComposeViewController";
    if (dynamic_cast<const dev::MessageComposeViewController*>(&controller))
        return "MFMessageComposeViewController";
    return controller.className();
}

// The screen a view belongs to: the nearest view controller holding it that is a screen of its
// own, else the nearest one.
std::string screenOf(const ui::View& view)
{
    std::string nearest;
    for (auto* at = &view; at; at = at->superview().get()) {
        auto* controller = dynamic_cast<ui::ViewController*>(at->nextResponder());
        if (!controller)
            continue;
        auto name = screenName(*controller);
        if (std::find(kScreens.begin(), kScreens.end(), name) != kScreens.end())
            return name;
        if (nearest.empty())
            nearest = name;
    }
    return nearest.empty() ? "(no screen)" : nearest;
}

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

bool networkBusy()
{
    return net::NetworkActivity::loadsUnderWay() > 0 || HTRequest::isNetworkInUse()
        || HTRequest::sharedQueue()->operationCount() > 0;
}

// A point as a script line writes it: to the half point, which the runner reads back exactly.
double half(double value) { return std::round(value * 2) / 2; }

// The crawl's note between launches: the next step, the device's clock and the screens reached.
void writeState(const std::string& path, int step, double clock, const std::set<std::string>& screens = {})
{
    std::ofstream file(path, std::ios::trunc);
    file << step << ' ' << ns::format("%.6f", clock) << '\n';
    for (auto& name : screens)
        file << name << '\n';
}

bool readState(const std::string& path, int& step, double& clock, std::set<std::string>* screens = nullptr)
{
    std::ifstream file(path);
    if (!(file >> step >> clock))
        return false;
    std::string name;
    std::getline(file, name);
    while (screens && std::getline(file, name)) {
        if (!name.empty())
            screens->insert(name);
    }
    return true;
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
        readState(m_options.statePath, step, clock, &m_reached);
        if (auto report = storeNow(); !report.isError()) {
            if (auto finding = checkStoreValues(report.value(), m_timetableOfCourse))
                return found(step, "after the launch: " + *finding);
            takeSaved(report.value());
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
            noteScreens();
            if (auto finding = check(Action::Open, nullptr))
                return found(0, *finding);
            step = 1;
        }
        for (; step <= m_options.steps; ++step) {
            writeState(m_options.statePath, step, ns::Date::now().timeIntervalSinceReferenceDate(), m_reached);
            std::fprintf(runnerOutput(), "# step %d\n", step);
            std::fflush(runnerOutput());
            Choices choices(m_options.seed, step);
            auto action = chooseAction(choices);
            auto editing = fieldBeingEdited();
            // The row typed into is the one being edited before the keys (a return key may hand
            // the editing on, and the table lay its rows out again).
            auto typedAt = editing ? TypedTexts::placeOf(editing) : TypedTexts::Place {};
            m_typedBefore.clear();
            for (auto& [field, text] : m_typed.shown())
                m_typedBefore.push_back({ screenOf(*field), text, field });
            if (action == Action::Relaunch) {
                line("quit", [] { return ns::ErrorOr<void> {}; });
                std::fprintf(runnerOutput(), "# the application starts again\n");
                std::fflush(runnerOutput());
                writeState(m_options.statePath, step + 1, ns::Date::now().timeIntervalSinceReferenceDate(), m_reached);
                return CrawlEnd::Relaunch;
            }
            act(action, choices);
            if (action == Action::Type && editing && editing->window())
                m_typed.typedInto(editing, typedAt);
            settle();
            noteScreens();
            if (m_finding)
                return found(step, *m_finding);
            if (auto finding = check(action, action == Action::Type ? editing.get() : nullptr))
                return found(step, *finding);
        }
        std::fprintf(runnerOutput(), "# the crawl ended after %d steps\n", m_options.steps);
        printCoverage();
        writeState(
            m_options.statePath, m_options.steps + 1, ns::Date::now().timeIntervalSinceReferenceDate(), m_reached);
        return CrawlEnd::Finished;
    }

private:
    // Prints a script line and runs it as the runner runs that line, timing the main thread's own
    // CPU time on each turn of it: the application's work on a touch, a key or a timer, never the
    // runner's waiting between turns (for the data queue, the network or another device). A line
    // that cannot act (a screen that does not turn) says why after it.
    void line(const std::string& text, const std::function<ns::ErrorOr<void>()>& action)
    {
        m_session.takeTurnsSinceLastLook();
        size_t reportsBefore = ns::MainThreadChecker::reportCount();
        auto result = action();
        double spent = std::chrono::duration<double>(m_session.takeTurnsSinceLastLook().longestTurnCPU).count();
        size_t reports = ns::MainThreadChecker::reportCount() - reportsBefore;
        if (result.isError())
            std::fprintf(runnerOutput(), "%s    # %s\n", text.c_str(), result.error().localizedDescription().c_str());
        else
            std::fprintf(runnerOutput(), "%s\n", text.c_str());
        std::fflush(runnerOutput());
        // A turn over the bound is weighed against what the machine does to processor time now: a
        // machine busy with many tests stretches every turn.
        if (spent > m_options.cpuSecondsPerTurn && !m_finding) {
            double slowness = measureProcessorSlowness();
            if (spent > m_options.cpuSecondsPerTurn * slowness)
                m_finding = ns::format("\"%s\" kept the main thread busy for %.2f s of its own CPU time in one turn "
                                       "(the machine %.1f times slower than a quiet one)",
                    text.c_str(), spent, slowness);
        }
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
        auto& target = all[chooseTarget(choices, all)];
        ++m_tapped[keyOf(*target.view)];
        noteColourChosen(*target.view);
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

    // A tap on a swatch of the colour row chooses its colour scheme (the first button, a random
    // colour, chooses none in particular).
    void noteColourChosen(const ui::View& tapped)
    {
        for (auto* at = tapped.superview().get(); at; at = at->superview().get()) {
            auto* row = dynamic_cast<ColorPickerTableViewCell*>(at);
            if (!row)
                continue;
            auto& buttons = row->colorButtons();
            auto found
                = std::find_if(buttons.begin(), buttons.end(), [&](auto& button) { return button.get() == &tapped; });
            if (found == buttons.end())
                return;
            size_t index = size_t(found - buttons.begin());
            if (index == 0)
                m_chosenColour = std::optional<std::string> {};
            else if (index - 1 < row->colors().size())
                m_chosenColour = row->colors()[index - 1];
            return;
        }
    }

    // Takes a report read after a save as what the store holds.
    void takeSaved(const ns::Value& report)
    {
        m_savedNames = storedNames(report);
        m_everNames.insert(m_savedNames.begin(), m_savedNames.end());
        m_savedCourses = coursesByID(report);
    }

    // After a save: the course the person edited (the one course that changed or came) holds the
    // colour scheme whose swatch they tapped last.
    Finding checkChosenColour(const ns::Value& report)
    {
        if (!m_chosenColour || !*m_chosenColour)
            return std::nullopt;
        std::vector<ns::Value> changed;
        for (auto& [id, course] : coursesByID(report)) {
            auto before = m_savedCourses.find(id);
            if (before == m_savedCourses.end() || !(before->second == course))
                changed.push_back(course);
        }
        if (changed.size() != 1 || !changed.front().isDictionary())
            return std::nullopt;
        auto& course = changed.front().dictionary();
        auto& colour = course.get("colorInfo");
        if (colour.isString() && colour.string() == **m_chosenColour)
            return std::nullopt;
        auto name = course.get("name").isString() ? course.get("name").string() : std::string();
        return "the course \"" + name + "\" was saved with the colour "
            + (colour.isString() ? "\"" + colour.string() + "\"" : std::string("(none)")) + ", not \""
            + **m_chosenColour + "\" whose swatch was tapped";
    }

    // After a save that closed an editor: what the person had typed into its fields is in the
    // store (a name, a place, a note), not lost nor another field's text.
    Finding checkTypedSaved(const ns::Value& report)
    {
        static const std::set<std::string> kEditors
            = { "CourseEditViewController", "ExamEditViewController", "VeltranesViewController" };
        std::string stored;
        for (auto& [screen, text, field] : m_typedBefore) {
            auto trimmed = ns::trimmingWhitespaceAndNewlines(text);
            // Only an editor that went with the save saved it (one under an overlay is still open).
            auto stillThere = field.lock();
            if (!kEditors.count(screen) || trimmed.empty() || (stillThere && stillThere->window()))
                continue;
            if (stored.empty())
                stored = storeTexts(report);
            if (stored.find(trimmed) == std::string::npos)
                return "\"" + trimmed + "\", typed into the " + screen + " that saved, is nowhere in the store";
        }
        return std::nullopt;
    }

    static bool colourRowShown()
    {
        for (auto& shown : shownViews()) {
            if (dynamic_cast<ColorPickerTableViewCell*>(shown.view.get()))
                return true;
        }
        return false;
    }

    // What a control is to the person: its screen, its kind and its words (or its place).
    std::string keyOf(const ui::View& view)
    {
        auto texts = ui::textsOf(view);
        std::string words = !texts.empty() ? texts.front() : view.accessibilityLabel();
        if (words.empty()) {
            auto frame = view.convertRect(view.bounds(), nullptr);
            words = ns::format("at %d,%d", int(frame.midX() / 40), int(frame.midY() / 40));
        }
        return screenOf(view) + "|" + view.className() + "|" + words;
    }

    // Whether a view lies in a navigation bar or a tab bar: the ways off a screen.
    static bool isOnABar(const ui::View& view)
    {
        for (auto* at = view.superview().get(); at; at = at->superview().get()) {
            auto name = at->className();
            if (name == "UINavigationBar" || name == "UITabBar")
                return true;
        }
        return false;
    }

    // Chooses a target, what was not tapped yet first: a control tapped before weighs less each
    // time. On a screen that has kept the crawl a while the bars' controls (back, close, the tabs)
    // weigh more, so the crawl leaves it.
    size_t chooseTarget(Choices& choices, const std::vector<Target>& all)
    {
        std::vector<uint64_t> weights;
        uint64_t total = 0;
        for (auto& target : all) {
            auto tapped = m_tapped.find(keyOf(*target.view));
            int count = tapped == m_tapped.end() ? 0 : tapped->second;
            uint64_t weight = count == 0 ? 8000 : 1000 / uint64_t(count);
            if (m_dwell > kDwellSteps && isOnABar(*target.view))
                weight *= 10;
            weights.push_back(weight);
            total += weight;
        }
        uint64_t pick = uint64_t(choices.between(0, double(total)));
        for (size_t i = 0; i < weights.size(); ++i) {
            if (pick < weights[i])
                return i;
            pick -= weights[i];
        }
        return weights.size() - 1;
    }

    // The screens a finger reaches now: those under points spread over the screen.
    std::set<std::string> screensReached()
    {
        std::set<std::string> reached;
        ui::layOutWindows();
        auto key = ui::Window::keyWindow();
        if (!key)
            return reached;
        auto area = reachableArea(*key);
        for (int row = 0; row < 6; ++row) {
            for (int column = 0; column < 6; ++column) {
                cg::Point point { area.minX() + area.width() * (column + 0.5) / 6,
                    area.minY() + area.height() * (row + 0.5) / 6 };
                if (auto reach = reachAt(point); reach.view)
                    reached.insert(screenOf(*reach.view));
            }
        }
        return reached;
    }

    // Counts the screens on show as reached, and how long the same screens have kept the crawl.
    void noteScreens()
    {
        auto reached = screensReached();
        m_dwell = reached == m_lastScreens ? m_dwell + 1 : 0;
        for (auto& name : reached)
            m_reached.insert(name);
        m_lastScreens = std::move(reached);
    }

    // Every screen a person reaches, reached by this crawl or not, with the device's kind.
    void printCoverage()
    {
        auto& device = dev::Device::current();
        std::string kind = std::string(device.isPad() ? "pad" : "phone") + ", " + device.language().value_or("en");
        size_t count = 0;
        for (auto& name : kScreens)
            count += m_reached.count(name);
        std::fprintf(
            runnerOutput(), "# coverage (%s): %zu of %zu screens reached\n", kind.c_str(), count, kScreens.size());
        for (auto& name : kScreens)
            std::fprintf(
                runnerOutput(), "# screen %s: %s\n", name.c_str(), m_reached.count(name) ? "reached" : "not reached");
        std::fflush(runnerOutput());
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
            m_scrolled = true;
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
        if (auto report = storeNow(); !report.isError())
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
        bool scrolled = std::exchange(m_scrolled, false);
        if (action == Action::Rotate || action == Action::Leave || action == Action::Type || scrolled) {
            const char* after = action == Action::Rotate ? "a turn"
                : action == Action::Leave                ? "a background and foreground"
                : scrolled                               ? "a scroll"
                                                         : "another field's editing";
            if (auto finding = m_typed.checkKept(after, typedInto))
                return finding;
        }
        m_typed.remember();
        if (m_saved->exchange(false)) {
            auto report = storeNow();
            if (report.isError())
                return "the store cannot be read after a save: " + report.error().localizedDescription();
            if (auto finding = checkStoreValues(report.value(), m_timetableOfCourse))
                return "after a save, " + *finding;
            if (auto finding = checkChosenColour(report.value()))
                return "after a save, " + *finding;
            if (auto finding = checkTypedSaved(report.value()))
                return "after a save, " + *finding;
            m_chosenColour.reset();
            takeSaved(report.value());
        } else if (!colourRowShown()) {
            // The editor went without a save: what was chosen there was let go.
            m_chosenColour.reset();
        }
        {
            std::set<std::string> gone;
            std::set_difference(m_everNames.begin(), m_everNames.end(), m_savedNames.begin(), m_savedNames.end(),
                std::inserter(gone, gone.end()));
            if (auto finding = checkNoGoneNameShown(gone))
                return finding;
            if (auto finding = checkExamsShowTheStore())
                return finding;
        }
        if (m_language) {
            auto userTexts = m_userTexts;
            userTexts.insert(dev::Device::current().name());
            userTexts.insert(kNearbyPeerName);
            if (auto report = storeNow(); !report.isError())
                userTexts.insert(storeTexts(report.value()));
            if (auto finding = m_language->check(userTexts))
                return finding;
        }
        return std::nullopt;
    }

    CrawlEnd found(int step, const std::string& finding)
    {
        std::fprintf(runnerOutput(), "# finding at step %d: %s\n", step, finding.c_str());
        printCoverage();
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
    // The names the store held after the last save, and every name it held since the launch.
    std::set<std::string> m_savedNames;
    std::set<std::string> m_everNames;
    // The courses as the last save left them, by ID.
    std::map<std::string, ns::Value> m_savedCourses;
    // The colour scheme of the swatch tapped last in the course editor (none: the random one),
    // until the editor saves or goes.
    std::optional<std::optional<std::string>> m_chosenColour;
    // What the fields typed into held before the step, with their screens.
    struct TypedBefore {
        std::string screen;
        std::string text;
        std::weak_ptr<ui::TextField> field;
    };
    std::vector<TypedBefore> m_typedBefore;
    // The screens reached since the crawl began (kept from one launch to the next), those on show
    // after the last step and for how many steps they have been the same.
    std::set<std::string> m_reached;
    std::set<std::string> m_lastScreens;
    int m_dwell { 0 };
    static constexpr int kDwellSteps = 8;
    // How many times each control was tapped in this launch.
    std::map<std::string, int> m_tapped;
    // The last drag scrolled a scroll view (rather than swiping back or dragging a control).
    bool m_scrolled { false };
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
