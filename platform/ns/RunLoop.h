#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct pollfd;

namespace ns {

class FileDescriptorSource;
class RunLoopSource;
class Thread;
class Timer;

inline constexpr const char* RunLoopDefaultMode = "kCFRunLoopDefaultMode";
// Not a mode one runs: scheduling in it schedules in every common mode, the default mode and any
// added with addCommonMode(), including ones added later.
inline constexpr const char* RunLoopCommonModes = "kCFRunLoopCommonModes";

using RunLoopModes = std::vector<std::string>;
// The lists holding only the common modes, or only the default mode. Passing these very objects
// (the defaults of perform() and its kin) costs no copy of the list.
const RunLoopModes& runLoopCommonModesList();
const RunLoopModes& runLoopDefaultModeList();

// The event loop of one thread. Timers, sources and performs are scheduled in named modes; a run
// in a mode serves only what is scheduled in that mode, so a private mode starves the rest until
// it ends. Scheduling, performs, signals and stop() may be called from any thread; running is only
// done by the run loop's own thread.
//
// With the system clock a run waits in poll() until the next timer, a ready descriptor or a
// wake-up. With a virtual clock time stands still while the run loop waits; it only moves when a
// test advances it, which wakes every run loop.
class RunLoop : public std::enable_shared_from_this<RunLoop> {
public:
    enum class RunResult {
        Finished, // the mode has nothing scheduled
        Stopped, // stop() was called
        TimedOut, // the date passed
        HandledSource, // a source or perform ran
    };

    // The calling thread's run loop, made on first use.
    static std::shared_ptr<RunLoop> current();
    // The main thread's run loop.
    static std::shared_ptr<RunLoop> main();

    ~RunLoop();
    RunLoop(const RunLoop&) = delete;
    RunLoop& operator=(const RunLoop&) = delete;

    // Runs one pass after another in `mode` and returns after the first pass that ran a source or
    // a perform, when `untilDate` has passed, when stopped, or at once when the mode is empty.
    // Due timers fire on the way without ending the run. May be nested.
    RunResult runMode(std::string_view mode, double untilDate);
    // Like runMode() until the distant future, but bounded by `realSeconds` of real time (TimedOut
    // then), whatever the clock says. An empty mode waits too: other threads may still queue work.
    // For callers that must give queued work a chance without waiting on the clock.
    RunResult runModeForRealSeconds(std::string_view mode, double realSeconds);
    // Runs the default mode until stopped (or until nothing is scheduled in it).
    void run();
    // Runs the default mode until `date`, or until stopped or nothing is scheduled.
    void runUntilDate(double date);
    // Makes the innermost run return; a stop while not running ends the next run at once.
    void stop();
    // Makes a waiting run loop look at its timers and sources again. Thread-safe.
    void wakeUp();

    // The mode of the innermost run, or empty when the run loop is not running.
    std::string currentMode() const;
    bool isRunning() const;
    bool isCurrent() const;

    void addCommonMode(std::string_view mode);

    void addTimer(const std::shared_ptr<Timer>&, std::string_view mode = RunLoopDefaultMode);
    void addSource(const std::shared_ptr<RunLoopSource>&, std::string_view mode = RunLoopDefaultMode);
    void removeSource(const std::shared_ptr<RunLoopSource>&, std::string_view mode);
    bool containsSource(const std::shared_ptr<RunLoopSource>&, std::string_view mode) const;

    // Runs `block` on a later turn of this run loop in one of `modes` (FIFO among performs).
    // Always enqueues, also when called on the run loop's own thread. Thread-safe.
    void perform(std::function<void()> block, const RunLoopModes& modes = runLoopCommonModesList());
    // Like perform(), but called from inside a run loop pass of another thread, the wake-up of
    // this loop waits until the calling thread's loop has run its own queued work (at the latest
    // until it is about to wait, or leaves its run loop). A thread that answers network events
    // and then starts queued work thus sends that work on before handing the CPU to the woken
    // loop; several such performs cost one wake-up.
    void performSoon(std::function<void()> block, const RunLoopModes& modes = runLoopCommonModesList());
    // Keeps wake-ups owed by performSoon() across the passes of a thread that does nothing but
    // run its loop, so that they are sent after the next pass's queued work. Sent when it goes.
    class DeferredWakeScope {
    public:
        DeferredWakeScope();
        ~DeferredWakeScope();
        DeferredWakeScope(const DeferredWakeScope&) = delete;
        DeferredWakeScope& operator=(const DeferredWakeScope&) = delete;
    };
    // Like perform(), but blocks until the run loop ran the block; runs it inline when called on
    // the run loop's own thread.
    void performAndWait(std::function<void()> block, const RunLoopModes& modes = runLoopCommonModesList());
    // Runs `block` on this run loop after `delay` seconds, in `modes`. `target`, when given, lets
    // cancelPerformRequests() drop the request before it runs.
    std::shared_ptr<Timer> performAfterDelay(double delay, std::function<void()> block, const void* target = nullptr,
        RunLoopModes modes = { RunLoopDefaultMode });
    // Drops every pending delayed perform of `target` on this run loop.
    void cancelPerformRequests(const void* target);

    // The earliest fire date of the valid timers scheduled in `mode`, if any. Timers on the monotonic
    // clock are left out: they fall due as time passes, not as the clock is set.
    std::optional<double> nextTimerDate(std::string_view mode) const;

    // Runs one pass in `mode` without waiting: due timers, queued performs, signalled sources and
    // ready descriptors. True when anything ran. Lets tests drain the loop.
    bool runPendingWorkForTesting(std::string_view mode);
    // Runs passes in `mode`, waiting for work, until `done` answers true or `realTimeout` seconds of
    // real time passed (false then). Does not return early for an empty mode. `done` is asked
    // after every pass and at least every few milliseconds. A stop request is dropped, since it was
    // meant for a run of the code under test.
    bool runUntilForTesting(std::string_view mode, const std::function<bool()>& done, double realTimeout);

    // Drops every timer, source and perform: a test's leftovers must not reach the next test.
    void resetForTesting();

    // Wakes every live run loop (the virtual clock moved).
    static void wakeAll();

private:
    friend class Thread;
    friend class Timer;
    friend class RunLoopSource;

    // The modes of an entry: one of the shared lists, or a list of its own.
    class EntryModes {
    public:
        explicit EntryModes(const RunLoopModes&);
        explicit EntryModes(std::string_view mode);
        const RunLoopModes& list() const { return m_shared ? *m_shared : m_owned; }
        // Adds or removes a mode (the entry then keeps its own list).
        void add(std::string_view mode);
        void remove(std::string_view mode);

    private:
        const RunLoopModes* m_shared { nullptr };
        RunLoopModes m_owned;
    };

    explicit RunLoop(int threadId);
    static std::shared_ptr<RunLoop> create(int threadId);

    struct PassResult {
        bool firedTimer = false;
        bool handledSource = false;
    };
    using RealDeadline = std::optional<std::chrono::steady_clock::time_point>;
    PassResult pass(const std::string& mode, double untilDate, bool mayWait, RealDeadline);
    // Passes until a source or perform ran, a stop, `untilDate` or `realDeadline`; without a real
    // deadline also until the mode is empty.
    RunResult runPasses(const std::string& mode, double untilDate, RealDeadline realDeadline);
    bool fireDueTimers(const std::string& mode);
    bool runPerforms(const std::string& mode);
    // Sends the wake-ups this thread's performSoon() calls owe.
    static void sendDeferredWakes();
    bool performSignalledSources(const std::string& mode);
    bool pollDescriptors(const std::string& mode, int timeoutMilliseconds);
    int waitTimeout(const std::string& mode, double untilDate, RealDeadline) const;
    // The earliest fire date of the valid timers on the monotonic clock scheduled in `mode`.
    std::optional<double> nextMonotonicTimerDate(const std::string& mode) const;
    std::optional<double> earliestTimerDate(const std::string& mode, bool onMonotonicClock) const;
    bool isEmpty(const std::string& mode) const;
    bool modeMatches(const EntryModes&, const std::string& mode) const; // m_lock held
    void removeTimer(const Timer*);
    void detachSource(const RunLoopSource*);
    void setThreadId(int tid) { m_threadId.store(tid); }

    struct TimerEntry {
        std::shared_ptr<Timer> timer;
        EntryModes modes;
    };
    struct SourceEntry {
        std::shared_ptr<RunLoopSource> source;
        EntryModes modes;
    };
    struct PerformEntry {
        std::function<void()> block;
        EntryModes modes;
    };
    struct DelayedPerform {
        std::weak_ptr<Timer> timer;
        const void* target;
    };

    std::atomic<int> m_threadId;
    int m_wakeFd { -1 };
    // Set (to 1) by the first wake-up after the loop last took one: later ones find the loop
    // already signalled and do nothing. A word, so that the loop can sleep on it (a futex).
    std::atomic<uint32_t> m_wakePending { 0 };
    // Set while the loop, having no descriptor to watch, sleeps on m_wakePending rather than in
    // poll(): a wake-up then wakes the word instead of writing to the wake-up descriptor, and the
    // loop has nothing to drain when it wakes.
    std::atomic<bool> m_sleepsOnWord { false };
    // Guards: m_commonModes, m_timers, m_sources, m_performs, m_delayedPerforms, m_modeStack.
    mutable std::mutex m_lock;
    RunLoopModes m_commonModes;
    std::vector<TimerEntry> m_timers;
    std::vector<SourceEntry> m_sources;
    std::deque<PerformEntry> m_performs;
    std::vector<DelayedPerform> m_delayedPerforms;
    std::vector<std::string> m_modeStack;
    std::atomic<bool> m_stopRequested { false };
    // Whether the last pass looked at the descriptors. Only the loop's own thread, the one that
    // runs it, reads and writes it.
    bool m_polledLastPass { true };

    // A list a pass fills and empties again, lent by the loop so that its room serves the next
    // pass too. A pass run from within another (a nested run) finds the list lent out and starts
    // an empty one of its own. Only the loop's own thread uses these lists.
    template <typename T> class ScratchList : public std::vector<T> {
    public:
        explicit ScratchList(std::vector<T>& home)
            : std::vector<T>(std::move(home))
            , m_home(home)
        {
            this->clear();
        }
        ~ScratchList()
        {
            this->clear();
            m_home = std::move(*this);
        }
        ScratchList(const ScratchList&) = delete;
        ScratchList& operator=(const ScratchList&) = delete;

    private:
        std::vector<T>& m_home;
    };
    std::vector<std::function<void()>> m_performScratch;
    std::vector<pollfd> m_pollScratch;
    std::vector<std::shared_ptr<FileDescriptorSource>> m_pollSourceScratch;
};

} // namespace ns
