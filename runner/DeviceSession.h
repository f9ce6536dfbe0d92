#pragma once

#include "ns/Error.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace ns {
class Timer;
class VirtualClock;
}
class VLAppDelegate;

// Where the answers of commands go: standard output as it was when the runner started.
FILE* runnerOutput();
// Sends everything else written to standard output (the application's own printing) to standard
// error from now on.
void separateRunnerOutput();

// The longest turns of the main run loop: in real time, which a loaded machine stretches, and in
// the main thread's own processor time, which it does not.
struct TurnFigures {
    std::chrono::steady_clock::duration longestTurn {};
    std::chrono::nanoseconds longestTurnCPU {};

    // Measures one turn made by `turn`, answering what it answers.
    template <typename Turn> auto measure(Turn&& turn)
    {
        auto began = std::chrono::steady_clock::now();
        auto beganCPU = threadCPUTime();
        auto result = turn();
        record({ std::chrono::steady_clock::now() - began, threadCPUTime() - beganCPU });
        return result;
    }
    // Takes another's longest turns into these.
    void record(const TurnFigures& other)
    {
        longestTurnCPU = std::max(longestTurnCPU, other.longestTurnCPU);
        longestTurn = std::max(longestTurn, other.longestTurn);
    }
    static std::chrono::nanoseconds threadCPUTime();
};

// The most memory this program has held since it started, in kilobytes.
uint64_t peakMemoryKilobytes();

// The runner's part of the device: the application running on it and the person using it. Each
// command takes the words of one script line and answers nothing or the reason it could not act.
class DeviceSession {
public:
    struct Options {
        std::optional<std::string> openAtLaunch;
    };

    DeviceSession(std::shared_ptr<VLAppDelegate>, std::shared_ptr<ns::VirtualClock>);

    const std::shared_ptr<VLAppDelegate>& delegate() const { return m_delegate; }

    void launch(const Options&);
    void terminate();

    // Runs what is due on the main run loop now, without moving the clock.
    void drain();
    // Lets the work the application left on its data queue end, turning the main run loop.
    void finishDataWork();

    ns::ErrorOr<void> tap(const std::string& text);
    ns::ErrorOr<void> tapPoint(double x, double y);
    ns::ErrorOr<void> drag(double x1, double y1, double x2, double y2, double seconds);
    ns::ErrorOr<void> type(const std::string& text);
    ns::ErrorOr<void> rotate(const std::string& orientation);
    ns::ErrorOr<void> printAlert();
    ns::ErrorOr<void> press(const std::string& title);
    ns::ErrorOr<void> open(const std::string& pathOrURL);
    ns::ErrorOr<void> background();
    ns::ErrorOr<void> foreground();
    ns::ErrorOr<void> advance(double seconds);
    // Sets the device's clock `seconds` on or back at once, as a person or a device waking does: no
    // timer fires on the way; what then falls due (a reminder whose date passed) fires. Time-outs and
    // deadlines are real time and do not move.
    ns::ErrorOr<void> setClock(double seconds);
    // Serves the run loop for `seconds` of real time while the device's clock stands still, so that
    // another device (another process) can answer meanwhile.
    ns::ErrorOr<void> wait(double seconds);
    // Serves the run loop in real time until a view on the screen shows `text` (a text that holds
    // it), or fails after `seconds`.
    ns::ErrorOr<void> waitUntil(const std::string& text, double seconds);
    // Serves the run loop in real time until the screen shows a picture drawn in `colour` (0xRRGGBB:
    // a few dozen pixels of exactly that colour), or fails after `seconds`.
    ns::ErrorOr<void> waitForColour(uint32_t colour, double seconds);
    // Lets the network answer without moving the clock: turns the main run loop until no request
    // or page load is under way, or the credentials dialog asks, for at most `seconds` of real time.
    ns::ErrorOr<void> waitForNetwork(double seconds);
    ns::ErrorOr<void> screenshot(const std::string& path);
    ns::ErrorOr<void> printTree();
    ns::ErrorOr<void> printStore();
    ns::ErrorOr<void> printNotifications();
    // Prints the longest turn of the main run loop since launch or the last time it was asked (how
    // long the application kept the main thread from answering a finger), in real and in the main
    // thread's processor time, how often the main thread did what the strict main thread reports,
    // and the most memory the program has held; and the processor slowness measured at the start
    // and the end of those turns, the larger, which a bound on their processor time is scaled by.
    ns::ErrorOr<void> printFigures();
    // The longest turns since the last time a crawl looked (`figures` does not reset these): what
    // the application's main thread did in one go, never the runner's waiting between turns.
    TurnFigures takeTurnsSinceLastLook();

    // Copies a file into the application's Documents/Inbox as the platform does with a file handed
    // to it, under a name not taken yet; answers the copy's path.
    static ns::ErrorOr<std::string> copyIntoInbox(const std::string& path);

private:
    std::shared_ptr<VLAppDelegate> m_delegate;
    std::shared_ptr<ns::VirtualClock> m_clock;
    // Tells the application of every local midnight, as the system does.
    std::shared_ptr<ns::Timer> m_midnight;
    void scheduleMidnight();
    bool m_inBackground { false };
    // Runs `work` (a touch, a key, what the device tells the application) as one turn of the main
    // thread: the application's work that follows a finger is measured as the run loop's is.
    template <typename Work> auto turn(Work&& work)
    {
        TurnFigures one;
        if constexpr (std::is_void_v<decltype(work())>) {
            one.measure([&] {
                work();
                return 0;
            });
            recordTurn(one);
        } else {
            auto result = one.measure(work);
            recordTurn(one);
            return result;
        }
    }
    void recordTurn(const TurnFigures&);
    TurnFigures m_turns;
    TurnFigures m_turnsSinceLook;
    // The processor slowness measured when the turns of `m_turns` began.
    double m_slownessAtStart { 1 };
};
