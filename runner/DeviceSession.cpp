#include "runner/DeviceSession.h"

#include "app/VLAppDelegate.h"
#include "app/icloud/UbiquityStoreManager.h"
#include "cg/BitmapContext.h"
#include "cg/Image.h"
#include "cg/Path.h"
#include "cg/Text.h"
#include "http/HTAuthenticationDialog.h"
#include "http/HTRequest.h"
#include "kit/json/JXSerializer.h"
#include "model/DataHandler.h"
#include "net/NetworkActivity.h"
#include "ns/Calendar.h"
#include "ns/Clock.h"
#include "ns/FileManager.h"
#include "ns/Format.h"
#include "ns/MainThreadAllowances.h"
#include "ns/MainThreadChecker.h"
#include "ns/NotificationCenter.h"
#include "ns/OperationQueue.h"
#include "ns/RunLoop.h"
#include "ns/Sandbox.h"
#include "ns/Timer.h"
#include "ns/UserDefaults.h"
#include "runner/ActivityIndicatorPicture.h"
#include "runner/DialogCommands.h"
#include "runner/Slowness.h"
#include "runner/StoreReport.h"
#include "ui/AlertView.h"
#include "ui/Application.h"
#include "ui/Button.h"
#include "ui/DeviceOrientation.h"
#include "ui/ImageView.h"
#include "ui/Label.h"
#include "ui/Screen.h"
#include "ui/ScreenTaps.h"
#include "ui/SystemNotifications.h"
#include "ui/TableViewCell.h"
#include "ui/TextField.h"
#include "ui/Touch.h"
#include "ui/URLRouter.h"
#include "ui/ViewController.h"
#include "ui/WebView.h"
#include "ui/Window.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <time.h>
#include <unistd.h>

namespace {

ns::Error failure(const std::string& message) { return ns::Error::withDescription("VeltraneRunner", 1, message); }

// The named pictures a view shows (an image view's picture, a button's picture and background in
// its present state), as " picture <name>", with ":language" for a picture found in a language's
// folder: pictures with words are read as text is.
std::string picturesOf(const ui::View& view)
{
    std::vector<std::shared_ptr<const cg::Image>> shown;
    if (auto* imageView = dynamic_cast<const ui::ImageView*>(&view))
        shown.push_back(imageView->image());
    if (auto* button = dynamic_cast<const ui::Button*>(&view)) {
        shown.push_back(button->currentBackgroundImage());
        shown.push_back(button->currentImage());
    }
    std::string out;
    for (auto& image : shown) {
        if (!image || image->name().empty())
            continue;
        out += " picture <" + image->name();
        if (!image->localization().empty())
            out += ":" + image->localization();
        out += ">";
    }
    return out;
}

void printView(const ui::View& view, int depth)
{
    auto frame = view.frame();
    std::string line(size_t(depth) * 2, ' ');
    line += ns::format(
        "%s (%g %g; %g %g)", view.className().c_str(), frame.x(), frame.y(), frame.width(), frame.height());
    if (view.isHidden())
        line += " hidden";
    else if (view.alpha() < 1)
        line += ns::format(" alpha %g", view.alpha());
    if (view.tag())
        line += ns::format(" tag %d", view.tag());
    // A label too small for its text, which shows cut with "…", clipped or short of lines.
    if (auto* label = dynamic_cast<const ui::Label*>(&view);
        label && !view.isHidden() && !label->bounds().isEmpty() && label->isTextCut())
        line += " cut";
    for (auto& text : ui::textsOf(view)) {
        std::string flat;
        for (char c : text)
            flat += c == '\n' ? std::string("\\n") : std::string(1, c);
        line += " \"" + flat + "\"";
    }
    line += picturesOf(view);
    std::fprintf(runnerOutput(), "%s\n", line.c_str());
    for (auto& subview : view.subviews())
        printView(*subview, depth + 1);
}

std::shared_ptr<ui::ViewController> rootController(const VLAppDelegate& delegate)
{
    return delegate.window() ? ui::ViewController::rootViewController(delegate.window().get()) : nullptr;
}

} // namespace

namespace {
FILE* s_output = stdout;
}

FILE* runnerOutput() { return s_output; }

std::chrono::nanoseconds TurnFigures::threadCPUTime()
{
    timespec now {};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

void separateRunnerOutput()
{
    // What the application prints is the device's console, not an answer to a command: it goes to
    // standard error, and the commands keep standard output to themselves.
    std::fflush(stdout);
    int answers = ::dup(STDOUT_FILENO);
    if (answers < 0)
        return;
    if (FILE* file = ::fdopen(answers, "w")) {
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
        s_output = file;
    } else {
        ::close(answers);
    }
}

DeviceSession::DeviceSession(std::shared_ptr<VLAppDelegate> delegate, std::shared_ptr<ns::VirtualClock> clock)
    : m_delegate(std::move(delegate))
    , m_clock(std::move(clock))
{
}

void DeviceSession::drain()
{
    auto loop = ns::RunLoop::main();
    for (int turns = 0; turns < 100000; ++turns) {
        // The time one turn kept the main thread from everything else a person does.
        auto result = turn(
            [&] { return loop->runMode(ns::RunLoopDefaultMode, ns::Date::now().timeIntervalSinceReferenceDate()); });
        if (result != ns::RunLoop::RunResult::HandledSource)
            break;
    }
}

uint64_t peakMemoryKilobytes()
{
    // The resident set's high-water mark of this program since it started (a fork's pages before
    // the exec are not counted, as they are by getrusage).
    uint64_t peak = 0;
    if (std::FILE* status = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, status)) {
            unsigned long long kilobytes = 0;
            if (std::sscanf(line, "VmHWM: %llu kB", &kilobytes) == 1)
                peak = kilobytes;
        }
        std::fclose(status);
    }
    return peak;
}

void DeviceSession::recordTurn(const TurnFigures& one)
{
    m_turns.record(one);
    m_turnsSinceLook.record(one);
}

TurnFigures DeviceSession::takeTurnsSinceLastLook() { return std::exchange(m_turnsSinceLook, {}); }

ns::ErrorOr<void> DeviceSession::printFigures()
{
    uint64_t peakKilobytes = peakMemoryKilobytes();
    double slownessNow = measureProcessorSlowness();
    std::fprintf(runnerOutput(),
        "longest turn %.3f s\nmain-thread processor time %.3f s\nprocessor slowness %.2f\nmain-thread reports "
        "%zu\npeak memory %llu kB\n",
        std::chrono::duration<double>(m_turns.longestTurn).count(),
        std::chrono::duration<double>(m_turns.longestTurnCPU).count(), std::max(m_slownessAtStart, slownessNow),
        ns::MainThreadChecker::reportCount(), static_cast<unsigned long long>(peakKilobytes));
    std::fflush(runnerOutput());
    m_turns = {};
    m_slownessAtStart = slownessNow;
    return {};
}

void DeviceSession::launch(const Options& options)
{
    std::weak_ptr<VLAppDelegate> weak = m_delegate;
    auto receiving = ui::URLRouter::shared().startReceiving([weak](const std::string& url, const std::string& source) {
        if (auto delegate = weak.lock())
            delegate->openURL(url, source);
    });
    if (receiving.isError())
        std::fprintf(stderr, "veltrane: URLs opened for the application will not arrive: %s\n",
            receiving.error().localizedDescription().c_str());
    m_slownessAtStart = measureProcessorSlowness();
    VLAppDelegate::LaunchOptions launchOptions;
    if (options.openAtLaunch)
        launchOptions.url = "file://" + *options.openAtLaunch;
    m_delegate->didFinishLaunchingWithOptions(launchOptions);
    drain();
    m_delegate->applicationDidBecomeActive();
    drain();
    scheduleMidnight();
}

void DeviceSession::scheduleMidnight()
{
    auto calendar = ns::Calendar::current();
    auto now = ns::Date::now();
    // 26 hours past the start of today is in tomorrow, whatever a clock change does to today.
    auto next = calendar.startOfDayForDate(calendar.startOfDayForDate(now).addingTimeInterval(26 * 3600));
    m_midnight = ns::Timer::scheduled(next.timeIntervalSinceDate(now), ns::Timer::Repeats::No, [this](ns::Timer&) {
        ns::NotificationCenter::defaultCenter().post("UIApplicationSignificantTimeChangeNotification");
        scheduleMidnight();
    });
}

void DeviceSession::terminate()
{
    if (m_midnight)
        m_midnight->invalidate();
    // A switch of stores copies on a queue of its own: the device lets it finish, as it lets an
    // application finish its background task, rather than end the process in the middle of a copy.
    if (auto manager = std::dynamic_pointer_cast<UbiquityStoreManager>(m_delegate->ubiquityStoreManager())) {
        for (int waits = 0; waits < 6000; ++waits) {
            auto state = manager->state();
            if (state != UbiquityStoreManager::State::Adding && state != UbiquityStoreManager::State::Seeding)
                break;
            usleep(5000);
            drain();
        }
    }
    m_delegate->applicationWillTerminate();
    drain();
    // Work the application handed to its queues as it quit (the closing of a store) runs inside its
    // background tasks: the device lets them end, within their allowance, before the process ends.
    auto allowance = std::chrono::steady_clock::now()
        + std::chrono::duration_cast<std::chrono::steady_clock::duration>(ui::Application::kBackgroundTaskTime);
    while (ui::Application::backgroundTaskCount() > 0 && std::chrono::steady_clock::now() < allowance) {
        usleep(2000);
        drain();
    }
    if (ui::Application::backgroundTaskCount() > 0) {
        ui::Application::expireBackgroundTasks();
        drain();
    }
}

ns::ErrorOr<void> DeviceSession::tap(const std::string& text)
{
    if (auto tapped = turn([&] { return ui::tapText(text); }); tapped.isError())
        return failure(tapped.error().localizedDescription());
    drain();
    return {};
}

ns::ErrorOr<void> DeviceSession::tapPoint(double x, double y)
{
    if (auto tapped = turn([&] { return ui::tapPoint(x, y); }); tapped.isError())
        return failure(tapped.error().localizedDescription());
    drain();
    return {};
}

ns::ErrorOr<void> DeviceSession::drag(double x1, double y1, double x2, double y2, double seconds)
{
    auto window = ui::Window::keyWindow();
    if (!window)
        return failure("drag: no window is on the screen");
    ui::layOutWindows();
    // A finger put down, moved in even steps over the drag's time and lifted: the platform's
    // recognizers decide what follows it, as on the device (a scroll view along the way it
    // scrolls, the page under a list that scrolls the other way, the back swipe from the edge).
    constexpr int kSteps = 10;
    double step = (seconds > 0 ? seconds : 0.3) / kSteps;
    auto sequence = turn([&] { return ui::TouchSequence::begin(window, { x1, y1 }); });
    for (int i = 1; i <= kSteps; ++i) {
        NS_TRY(advance(step));
        turn([&] { sequence->moveTo({ x1 + (x2 - x1) * i / kSteps, y1 + (y2 - y1) * i / kSteps }); });
    }
    turn([&] { sequence->end(); });
    drain();
    // Content let go with speed coasts, and paging settles, for a moment after the finger left.
    return advance(3);
}

ns::ErrorOr<void> DeviceSession::type(const std::string& text)
{
    // A script line holds no line break nor control key: "\n" stands for the return key, "\b" for
    // the delete key, "\\" for a backslash. Each key goes to what is being edited when it is
    // pressed: return may end the editing or hand it to another field.
    struct Key {
        enum class Kind { Text, Return, Delete } kind;
        std::string text;
    };
    std::vector<Key> keys;
    for (size_t i = 0; i < text.size(); ++i) {
        char escaped = text[i] == '\\' && i + 1 < text.size() ? text[i + 1] : 0;
        if (escaped == 'n' || escaped == 'b') {
            keys.push_back({ escaped == 'n' ? Key::Kind::Return : Key::Kind::Delete, {} });
            ++i;
            continue;
        }
        if (escaped == '\\')
            ++i;
        if (keys.empty() || keys.back().kind != Key::Kind::Text)
            keys.push_back({ Key::Kind::Text, {} });
        keys.back().text += text[i];
    }
    for (size_t i = 0; i < keys.size(); ++i) {
        auto* field = ui::TextField::firstResponder();
        if (!field)
            return failure(i ? "type: nothing is being edited after the return key"
                             : "type: no text field is being edited; tap one first");
        bool taken = turn([&] {
            switch (keys[i].kind) {
            case Key::Kind::Text:
                return field->typeText(keys[i].text);
            case Key::Kind::Return:
                field->pressReturn();
                break;
            case Key::Kind::Delete:
                field->deleteBackward();
                break;
            }
            return true;
        });
        if (!taken)
            return failure("type: the text field did not take \"" + keys[i].text + "\"");
        drain();
    }
    return {};
}

ns::ErrorOr<void> DeviceSession::rotate(const std::string& name)
{
    ui::InterfaceOrientation orientation;
    if (name == "portrait")
        orientation = ui::InterfaceOrientation::Portrait;
    else if (name == "upside-down")
        orientation = ui::InterfaceOrientation::PortraitUpsideDown;
    else if (name == "landscape" || name == "left")
        orientation = ui::InterfaceOrientation::LandscapeLeft;
    else if (name == "right")
        orientation = ui::InterfaceOrientation::LandscapeRight;
    else
        return failure("rotate: say portrait, landscape, left, right or upside-down, not \"" + name + "\"");
    auto root = rootController(*m_delegate);
    if (!root || !turn([&] { return ui::ViewController::turnInterface(m_delegate->window(), orientation, 0); })) {
        if (root && root->interfaceOrientation() == orientation)
            return {};
        return failure("rotate: the screen on show does not turn " + name);
    }
    // The device says it turned to whoever asked it to (a credentials dialog turns itself).
    if (ui::DeviceOrientationNotifications::isGenerating())
        turn([&] { ns::NotificationCenter::defaultCenter().post(ui::UIDeviceOrientationDidChangeNotification); });
    drain();
    return {};
}

ns::ErrorOr<void> DeviceSession::printAlert()
{
    auto alert = ui::AlertView::topAlert();
    if (!alert && printCredentialsDialog(runnerOutput()))
        return {};
    if (!alert) {
        std::fprintf(runnerOutput(), "no alert\n");
        std::fflush(runnerOutput());
        return {};
    }
    std::fprintf(runnerOutput(), "%s: %s\n", alert->kind() == ui::AlertView::Kind::Alert ? "alert" : "action sheet",
        alert->title().c_str());
    if (!alert->message().empty())
        std::fprintf(runnerOutput(), "message: %s\n", alert->message().c_str());
    for (int i = 0; i < alert->numberOfButtons(); ++i)
        std::fprintf(runnerOutput(), "button: %s\n", alert->buttonTitleAtIndex(i).c_str());
    std::fflush(runnerOutput());
    return {};
}

ns::ErrorOr<void> DeviceSession::press(const std::string& title)
{
    auto alert = ui::AlertView::topAlert();
    if (!alert) {
        if (auto pressed = turn([&] { return pressCredentialsDialog(title); })) {
            drain();
            return *pressed;
        }
    }
    if (!alert)
        return failure("press: no alert or action sheet is open");
    std::string titles;
    for (int i = 0; i < alert->numberOfButtons(); ++i) {
        if (alert->buttonTitleAtIndex(i) == title) {
            turn([&] { alert->press(i); });
            drain();
            return {};
        }
        titles += (i ? ", \"" : "\"") + alert->buttonTitleAtIndex(i) + "\"";
    }
    return failure("press: the alert has no button \"" + title + "\"; its buttons: " + titles);
}

ns::ErrorOr<std::string> DeviceSession::copyIntoInbox(const std::string& path)
{
    ns::AllowedOnMainThread allowed(ns::MainThreadAllowance::RunnerCommands);
    auto& files = ns::FileManager::defaultManager();
    bool isDirectory = false;
    if (!files.fileExistsAtPath(path, &isDirectory) || isDirectory)
        return failure("open: " + path + " is not a file");
    auto inbox = ns::Sandbox::homeDirectory() + "/Documents/Inbox";
    NS_TRY(files.createDirectoryAtPath(inbox, ns::IntermediateDirectories::Yes));
    auto slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    auto dot = name.find_last_of('.');
    std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    std::string extension = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
    std::string destination = inbox + "/" + name;
    for (int n = 1; files.fileExistsAtPath(destination); ++n)
        destination = inbox + "/" + stem + "-" + std::to_string(n) + extension;
    auto copied = files.copyItemAtPath(path, destination);
    if (copied.isError())
        return failure("open: cannot copy " + path + ": " + copied.error().localizedDescription());
    return destination;
}

ns::ErrorOr<void> DeviceSession::open(const std::string& target)
{
    bool isURL = target.find("://") != std::string::npos && target.rfind("file://", 0) != 0;
    if (isURL) {
        if (!turn([&] { return ui::URLRouter::shared().openURL(target); }))
            return failure("open: no application on this device handles " + ui::URLRouter::schemeOf(target) + ": URLs");
        drain();
        return {};
    }
    std::string path = target.rfind("file://", 0) == 0 ? target.substr(7) : target;
    auto copy = NS_TRY(copyIntoInbox(path));
    turn([&] { m_delegate->openURL("file://" + copy, "com.apple.mobilemail"); });
    drain();
    // The file is read and decoded on the data queue: the command ends once what that found is back
    // on the main thread (the question asked, or nothing), so a script's next line sees it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (DataHandler::dataOperationQueue()->operationCount() > 0 && std::chrono::steady_clock::now() < deadline)
        usleep(2000);
    drain();
    return {};
}

ns::ErrorOr<void> DeviceSession::background()
{
    if (m_inBackground)
        return failure("background: the application is in the background already");
    m_inBackground = true;
    turn([&] {
        m_delegate->applicationWillResignActive();
        m_delegate->applicationDidEnterBackground();
    });
    drain();
    // The system writes an application's defaults out when it leaves; a process killed in the
    // background keeps what was set until then.
    ns::UserDefaults::standardUserDefaults().synchronize();
    return {};
}

ns::ErrorOr<void> DeviceSession::foreground()
{
    if (!m_inBackground)
        return failure("foreground: the application is in the foreground already");
    m_inBackground = false;
    turn([&] { m_delegate->applicationWillEnterForeground(); });
    drain();
    turn([&] { m_delegate->applicationDidBecomeActive(); });
    drain();
    return {};
}

ns::ErrorOr<void> DeviceSession::waitForNetwork(double seconds)
{
    if (!(seconds > 0) || !std::isfinite(seconds))
        return failure("wait: say for how many seconds at most, a number above 0");
    auto asking = [] { return HTAuthenticationDialog::sharedDialog() != nullptr; };
    auto quiet = [] {
        if (net::NetworkActivity::loadsUnderWay() > 0 || HTRequest::isNetworkInUse()
            || HTRequest::sharedQueue()->operationCount() > 0)
            return false;
        auto pages = ui::webViewsOnScreen();
        return std::none_of(pages.begin(), pages.end(), [](auto& page) { return page->isLoading(); });
    };
    // Work hands requests on between threads and run loops: the network counts as quiet only once
    // it stayed so for a moment.
    constexpr auto kSettled = std::chrono::milliseconds(150);
    auto now = [] { return std::chrono::steady_clock::now(); };
    auto deadline = now() + std::chrono::duration<double>(seconds);
    auto quietSince = now();
    bool wasQuiet = false;
    while (true) {
        drain();
        if (asking())
            return {};
        bool isQuiet = quiet();
        if (isQuiet && !wasQuiet)
            quietSince = now();
        wasQuiet = isQuiet;
        if (isQuiet && now() - quietSince >= kSettled)
            return {};
        if (now() >= deadline)
            return failure(ns::format("wait: the network was still busy after %g seconds", seconds));
        usleep(10000);
    }
}

ns::ErrorOr<void> DeviceSession::advance(double seconds)
{
    if (!(seconds >= 0) || !std::isfinite(seconds))
        return failure("advance: say how many seconds, a number not below 0");
    auto loop = ns::RunLoop::main();
    double target = m_clock->now() + seconds;
    drain();
    // Time stops at every timer on the way, so each fires at its own moment and in order.
    while (auto next = loop->nextTimerDate(ns::RunLoopDefaultMode)) {
        if (*next > target)
            break;
        if (*next > m_clock->now()) {
            m_clock->advance(*next - m_clock->now());
            ns::RunLoop::wakeAll();
        }
        drain();
    }
    if (target > m_clock->now())
        m_clock->advance(target - m_clock->now());
    ns::RunLoop::wakeAll();
    drain();
    return {};
}

ns::ErrorOr<void> DeviceSession::setClock(double seconds)
{
    if (!std::isfinite(seconds))
        return failure("clock: say by how many seconds, a number (below 0 sets it back)");
    drain();
    m_clock->set(m_clock->now() + seconds);
    ns::RunLoop::wakeAll();
    drain();
    return {};
}

namespace {

// Whether a view a person can see (itself and its ancestors shown, inside its window) shows a text
// that holds `text`.
bool showsText(const std::shared_ptr<ui::View>& view, const ui::Window& window, const std::string& text)
{
    if (view->isHidden() || view->alpha() <= 0.01)
        return false;
    for (auto& shown : ui::textsOf(*view)) {
        if (shown.find(text) == std::string::npos)
            continue;
        auto frame = view->convertRect(view->bounds(), nullptr);
        if (!frame.intersection(window.bounds()).isEmpty())
            return true;
    }
    for (auto& subview : view->subviews()) {
        if (showsText(subview, window, text))
            return true;
    }
    return false;
}

bool screenShowsText(const std::string& text)
{
    ui::layOutWindows();
    for (auto& window : ui::Window::windows()) {
        if (showsText(window, *window, text))
            return true;
    }
    return false;
}

// Serves the main run loop in real time until `done` holds or `seconds` passed; the device's clock
// does not move. `done` is asked every few hundredths of a second, as drawing a frame costs.
// Serves the run loop in real time until `done` or the deadline. Each turn that handled something
// counts for the longest turn: what the other devices send is handled here. A turn's time includes
// the wait for its work within the slice (30 ms at most), a bound rather than an exact figure.
bool serveInRealTime(
    double seconds, const std::function<bool()>& done, const std::function<void(const TurnFigures&)>& record)
{
    auto loop = ns::RunLoop::main();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        if (done && done())
            return true;
        auto left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            return false;
        auto sliceEnd = std::chrono::steady_clock::now() + std::chrono::duration<double>(std::min(left, 0.03));
        while (std::chrono::steady_clock::now() < sliceEnd) {
            auto rest = std::chrono::duration<double>(sliceEnd - std::chrono::steady_clock::now()).count();
            if (rest <= 0)
                break;
            TurnFigures turn;
            auto result = turn.measure([&] { return loop->runModeForRealSeconds(ns::RunLoopDefaultMode, rest); });
            if (result == ns::RunLoop::RunResult::TimedOut)
                break;
            record(turn);
        }
    }
}

} // namespace

void DeviceSession::finishDataWork()
{
    // A received item goes into the store on the application's data queue, where a store that
    // another process holds keeps it waiting. The next command sees the screen after it, as a
    // person looks after the tip said how it went; the main run loop turns all the while, as on
    // the device, and the store's own wait bounds this one.
    auto queue = DataHandler::dataOperationQueue();
    // What the main thread makes of the queue's answers may queue more there (a messenger record is
    // read, then its content decoded), so the queue is waited for until it stays empty.
    for (int round = 0; round < 8 && queue->operationCount(); ++round) {
        serveInRealTime(
            60, [&] { return !queue->operationCount(); }, [this](const TurnFigures& one) { recordTurn(one); });
        drain();
    }
}

ns::ErrorOr<void> DeviceSession::wait(double seconds)
{
    if (!(seconds >= 0) || !std::isfinite(seconds))
        return failure("wait: say how many seconds, a number not below 0");
    drain();
    serveInRealTime(seconds, {}, [this](const TurnFigures& one) { recordTurn(one); });
    drain();
    return {};
}

ns::ErrorOr<void> DeviceSession::waitUntil(const std::string& text, double seconds)
{
    if (text.empty())
        return failure("wait-until: say which text to wait for");
    drain();
    bool shown = serveInRealTime(
        seconds, [&] { return screenShowsText(text); }, [this](const TurnFigures& one) { recordTurn(one); });
    drain();
    if (!shown)
        return failure(ns::format("wait-until: \"%s\" did not show within %g seconds", text.c_str(), seconds));
    return {};
}

namespace {

// Alerts are the system's, drawn over the application: a dimmed screen and a box with the title,
// the message and a row of buttons.
void drawAlert(cg::Context& context, cg::Size screen, const ui::AlertView& alert)
{
    context.setFillColor(cg::Color(0, 0, 0, 0.4));
    context.fillRect({ 0, 0, screen.width, screen.height });
    double width = 270;
    cg::TextStyle titleStyle;
    titleStyle.font = cg::Font::boldSystemFont(17);
    titleStyle.alignment = cg::TextAlignment::Center;
    // Texts too long for the box (a received name can be any length) end in "…" at its height.
    titleStyle.lineBreakMode = cg::LineBreakMode::TruncateTail;
    cg::TextStyle messageStyle = titleStyle;
    messageStyle.font = cg::Font::systemFont(13);
    titleStyle.numberOfLines = std::max(1, int(400 / titleStyle.font.lineHeight()));
    messageStyle.numberOfLines = std::max(1, int(400 / messageStyle.font.lineHeight()));
    auto titleSize = cg::sizeOfText(alert.title(), titleStyle, { width - 32, 400 });
    auto messageSize
        = alert.message().empty() ? cg::Size {} : cg::sizeOfText(alert.message(), messageStyle, { width - 32, 400 });
    int buttons = std::max(alert.numberOfButtons(), 1);
    bool row = buttons <= 2;
    double buttonsHeight = row ? 44 : 44.0 * buttons;
    double height = 20 + titleSize.height + (messageSize.height ? 6 + messageSize.height : 0) + 20 + buttonsHeight;
    cg::Rect box { (screen.width - width) / 2, (screen.height - height) / 2, width, height };
    context.setFillColor(cg::Color(0.97, 0.97, 0.97, 0.98));
    context.fillPath(cg::Path::roundedRect(box, 7));
    context.setFillColor(cg::Color::black());
    context.drawText(alert.title(), { box.x() + 16, box.y() + 20, width - 32, titleSize.height }, titleStyle);
    if (messageSize.height)
        context.drawText(alert.message(),
            { box.x() + 16, box.y() + 26 + titleSize.height, width - 32, messageSize.height }, messageStyle);
    double top = box.maxY() - buttonsHeight;
    context.setStrokeColor(cg::Color::white(0.8));
    cg::TextStyle buttonStyle = titleStyle;
    buttonStyle.numberOfLines = 1;
    buttonStyle.font = cg::Font::systemFont(17);
    for (int i = 0; i < alert.numberOfButtons(); ++i) {
        cg::Rect frame = row ? cg::Rect { box.x() + width / buttons * i, top, width / buttons, 44 }
                             : cg::Rect { box.x(), top + 44.0 * i, width, 44 };
        context.strokeLine({ frame.x(), frame.y() }, { frame.maxX(), frame.y() });
        if (row && i)
            context.strokeLine({ frame.x(), frame.y() }, { frame.x(), frame.maxY() });
        buttonStyle.font = i == alert.cancelButtonIndex() ? cg::Font::boldSystemFont(17) : cg::Font::systemFont(17);
        context.setFillColor(cg::Color(0, 0.48, 1, 1));
        context.drawText(alert.buttonTitleAtIndex(i), { frame.x(), frame.y() + 12, frame.width(), 22 }, buttonStyle);
    }
}

} // namespace

namespace {

// The screen as a person sees it, at the device's scale: the application's windows, lowest first,
// then the system's keyboard along the foot of the screen as it is turned, and its alert on top.
ns::ErrorOr<std::shared_ptr<cg::Image>> drawScreen(const ui::Window& window, const char* command)
{
    double scale = ui::Screen::mainScreen().scale();
    auto size = window.bounds().size;
    auto context = cg::BitmapContext::create(size, scale, true);
    if (!context)
        return failure(ns::format("%s: the screen is too large to draw", command));
    for (auto& shown : ui::Window::windows()) {
        if (shown->isHidden())
            continue;
        if (auto picture = shown->snapshot(scale))
            context->drawImage(picture, shown->frame());
    }
    if (ui::Application::isNetworkActivityIndicatorVisible())
        drawNetworkActivityIndicator(*context, { 6, 4, 12, 12 });
    if (ui::Keyboard::isVisible())
        ui::Keyboard::draw(*context, { 0, size.height - ui::Keyboard::height(), size.width, ui::Keyboard::height() });
    if (auto alert = ui::AlertView::topAlert())
        drawAlert(*context, size, *alert);
    return context->takeImage();
}

// Whether `image` holds a picture drawn in `colour` (0xRRGGBB): enough opaque pixels of exactly that
// colour that no edge blended from other colours makes them up.
bool showsColour(const cg::Image& image, uint32_t colour)
{
    constexpr int kEnough = 50;
    int found = 0;
    for (uint32_t y = 0; y < image.pixelHeight(); ++y) {
        for (uint32_t x = 0; x < image.pixelWidth(); ++x) {
            if (image.pixelAt(x, y) == (0xff000000u | colour) && ++found >= kEnough)
                return true;
        }
    }
    return false;
}

} // namespace

ns::ErrorOr<void> DeviceSession::screenshot(const std::string& path)
{
    auto window = m_delegate->window();
    if (!window)
        return failure("screenshot: nothing is on the screen");
    auto image = drawScreen(*window, "screenshot");
    if (image.isError())
        return image.error();
    auto png = image.value()->pngData(cg::Image::PNGEffort::Fast);
    if (png.isError())
        return failure("screenshot: " + png.error().localizedDescription());
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(png->bytes()), std::streamsize(png->length()));
    file.close();
    if (!file)
        return failure("screenshot: cannot write " + path);
    return {};
}

ns::ErrorOr<void> DeviceSession::waitForColour(uint32_t colour, double seconds)
{
    auto window = m_delegate->window();
    if (!window)
        return failure("wait-colour: nothing is on the screen");
    drain();
    // Drawing the screen costs far more than a turn: it is looked at a few times a second.
    constexpr auto kLookEvery = std::chrono::milliseconds(200);
    auto lastLook = std::chrono::steady_clock::now() - kLookEvery;
    std::optional<ns::Error> error;
    bool shown = serveInRealTime(
        seconds,
        [&] {
            if (std::chrono::steady_clock::now() - lastLook < kLookEvery)
                return false;
            lastLook = std::chrono::steady_clock::now();
            ui::layOutWindows();
            auto image = drawScreen(*window, "wait-colour");
            if (image.isError())
                error = image.error();
            return error || showsColour(*image.value(), colour);
        },
        [this](const TurnFigures& one) { recordTurn(one); });
    drain();
    if (error)
        return *error;
    if (!shown)
        return failure(ns::format("wait-colour: no picture of %06x showed within %g seconds", colour, seconds));
    return {};
}

ns::ErrorOr<void> DeviceSession::printTree()
{
    ui::layOutWindows();
    for (auto& window : ui::Window::windows()) {
        if (!window->isHidden())
            printView(*window, 0);
    }
    std::fflush(runnerOutput());
    return {};
}

ns::ErrorOr<void> DeviceSession::printStore()
{
    auto report = timetableStoreReport(DataHandler::applicationMainContext());
    if (report.isError())
        return failure("store: cannot read the timetable store: " + report.error().localizedDescription());
    auto text = JSONStringWithOptions(report.value(), JXSerializeOptionPretty);
    std::fprintf(runnerOutput(), "%s\n", text ? text->c_str() : "null");
    std::fflush(runnerOutput());
    return {};
}

ns::ErrorOr<void> DeviceSession::printNotifications()
{
    auto& application = ui::Application::sharedApplication();
    for (auto& notification : application.scheduledLocalNotifications())
        std::fprintf(runnerOutput(), "%s\n", notification.description().c_str());
    std::fprintf(runnerOutput(), "badge %lld\n", static_cast<long long>(application.applicationIconBadgeNumber()));
    std::fflush(runnerOutput());
    return {};
}
