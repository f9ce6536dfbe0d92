#include "ns/RunLoop.h"

#include "ns/BusyWait.h"
#include "ns/Clock.h"
#include "ns/Date.h"
#include "ns/MainThreadChecker.h"
#include "ns/ProcessInfo.h"
#include "ns/RunLoopSource.h"
#include "ns/Thread.h"
#include "ns/Timer.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <linux/futex.h>
#include <optional>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace ns {

namespace {

    // Guards: registry().
    std::mutex& registryLock()
    {
        static auto* s_lock = new std::mutex;
        return *s_lock;
    }

    std::vector<std::weak_ptr<RunLoop>>& registry()
    {
        static auto* s_loops = new std::vector<std::weak_ptr<RunLoop>>;
        return *s_loops;
    }

    int currentThreadId()
    {
        // gettid() is a system call; thread identity is asked for on every perform and UI check.
        thread_local int t_threadId = static_cast<int>(::gettid());
        return t_threadId;
    }

    // Longest single wait with the system clock; the loop simply waits again.
    constexpr long long kMaximumWaitMilliseconds = 24LL * 3600 * 1000;

    // The run loops this thread queued work on with performSoon() and has not woken yet, and how
    // many deferral scopes (run loop passes, run loop threads) it is in.
    struct DeferredWakes {
        int depth = 0;
        std::vector<std::shared_ptr<RunLoop>> loops;
    };
    thread_local DeferredWakes t_deferredWakes;

    // Looking for something instead of sleeping pays only while it soon comes: on a busy machine
    // what one waits for may first wait for a processor, and looking only takes that processor's
    // time from it. So a thread that looked in vain sleeps at once the next kBusyBackOff times.
    constexpr unsigned kBusyBackOff = 16;

    class BusyWaitBudget {
    public:
        bool mayLook()
        {
            if (!m_skip)
                return true;
            --m_skip;
            return false;
        }
        void lookedInVain() { m_skip = kBusyBackOff; }

    private:
        unsigned m_skip { 0 };
    };

    // Looks for `ready` until `until`. True when it was seen.
    template <typename Ready> bool lookUntil(std::chrono::steady_clock::time_point until, const Ready& ready)
    {
        do {
            for (int i = 0; i < 32; ++i) {
                if (ready())
                    return true;
#if defined(__x86_64__) || defined(__i386__)
                __builtin_ia32_pause();
#endif
            }
        } while (std::chrono::steady_clock::now() < until);
        return ready();
    }

    // How long this thread's run loop keeps looking for work after a pass that ran some, and until
    // when it does so after the last one.
    thread_local std::chrono::steady_clock::duration t_busyWindow {};
    thread_local std::chrono::steady_clock::time_point t_busyUntil {};
    thread_local BusyWaitBudget t_loopBusyBudget;

    // How long a caller of performAndWait() looks for the block's end before it sleeps: about the
    // time of a short store operation, so that one that soon ends costs the caller no wake-up.
    constexpr auto kCallerBusyWait = std::chrono::microseconds(60);
    thread_local BusyWaitBudget t_callerBusyBudget;

} // namespace

bool mayBusyWait()
{
    static const bool s_several = ProcessInfo::processInfo().activeProcessorCount() > 1;
    return s_several;
}

void setRunLoopBusyWindowForCurrentThread(std::chrono::microseconds window)
{
    t_busyWindow = mayBusyWait() ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(window)
                                 : std::chrono::steady_clock::duration::zero();
    t_busyUntil = {};
}

std::shared_ptr<RunLoop> RunLoop::current() { return Thread::current()->runLoop(); }

std::shared_ptr<RunLoop> RunLoop::main() { return Thread::main()->runLoop(); }

std::shared_ptr<RunLoop> RunLoop::create(int threadId)
{
    auto loop = std::shared_ptr<RunLoop>(new RunLoop(threadId));
    std::lock_guard guard(registryLock());
    std::erase_if(registry(), [](auto& weakLoop) { return weakLoop.expired(); });
    registry().push_back(loop);
    return loop;
}

RunLoop::RunLoop(int threadId)
    : m_threadId(threadId)
    , m_wakeFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
    , m_commonModes { RunLoopDefaultMode }
{
}

RunLoop::~RunLoop()
{
    if (m_wakeFd >= 0)
        ::close(m_wakeFd);
}

void RunLoop::wakeAll()
{
    std::vector<std::shared_ptr<RunLoop>> loops;
    {
        std::lock_guard guard(registryLock());
        for (auto& weakLoop : registry()) {
            if (auto loop = weakLoop.lock())
                loops.push_back(std::move(loop));
        }
    }
    for (auto& loop : loops)
        loop->wakeUp();
}

void RunLoop::wakeUp()
{
    // The loop's own thread is not waiting: every pass handles queued work before it polls. A
    // wake-up already signalled and not yet taken covers this one too (the loop clears the flag
    // only after it woke, and handles the queued work after that).
    if (isCurrent() || m_wakePending.exchange(1, std::memory_order_seq_cst))
        return;
    // Paired with the loop's announcement and check before it sleeps on the word: either this
    // sees the announcement, or the loop sees the flag and does not sleep.
    if (m_sleepsOnWord.load(std::memory_order_seq_cst)) {
        ::syscall(SYS_futex, &m_wakePending, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
        return;
    }
    uint64_t one = 1;
    // A full counter already means "awake"; nothing else can go wrong with an eventfd write.
    [[maybe_unused]] auto written = ::write(m_wakeFd, &one, sizeof one);
}

bool RunLoop::isCurrent() const { return m_threadId.load() == currentThreadId(); }

std::string RunLoop::currentMode() const
{
    std::lock_guard guard(m_lock);
    return m_modeStack.empty() ? std::string() : m_modeStack.back();
}

bool RunLoop::isRunning() const
{
    std::lock_guard guard(m_lock);
    return !m_modeStack.empty();
}

void RunLoop::addCommonMode(std::string_view mode)
{
    {
        std::lock_guard guard(m_lock);
        if (std::find(m_commonModes.begin(), m_commonModes.end(), mode) == m_commonModes.end())
            m_commonModes.emplace_back(mode);
    }
    wakeUp();
}

const RunLoopModes& runLoopCommonModesList()
{
    static const auto* s_list = new RunLoopModes { RunLoopCommonModes };
    return *s_list;
}

const RunLoopModes& runLoopDefaultModeList()
{
    static const auto* s_list = new RunLoopModes { RunLoopDefaultMode };
    return *s_list;
}

RunLoop::EntryModes::EntryModes(const RunLoopModes& modes)
{
    if (&modes == &runLoopCommonModesList() || &modes == &runLoopDefaultModeList())
        m_shared = &modes;
    else
        m_owned = modes;
}

RunLoop::EntryModes::EntryModes(std::string_view mode)
{
    if (mode == RunLoopDefaultMode)
        m_shared = &runLoopDefaultModeList();
    else if (mode == RunLoopCommonModes)
        m_shared = &runLoopCommonModesList();
    else
        m_owned.emplace_back(mode);
}

void RunLoop::EntryModes::add(std::string_view mode)
{
    if (std::find(list().begin(), list().end(), mode) != list().end())
        return;
    if (m_shared) {
        m_owned = *m_shared;
        m_shared = nullptr;
    }
    m_owned.emplace_back(mode);
}

void RunLoop::EntryModes::remove(std::string_view mode)
{
    if (!m_shared) {
        std::erase(m_owned, mode);
        return;
    }
    // The entry leaves the shared list only when it changes, and copies no more of it than stays.
    const RunLoopModes& shared = *m_shared;
    if (std::find(shared.begin(), shared.end(), mode) == shared.end())
        return;
    m_shared = nullptr;
    for (auto& other : shared) {
        if (other != mode)
            m_owned.push_back(other);
    }
}

bool RunLoop::modeMatches(const EntryModes& entryModes, const std::string& mode) const
{
    for (auto& candidate : entryModes.list()) {
        if (candidate == mode)
            return true;
        if (candidate == RunLoopCommonModes
            && std::find(m_commonModes.begin(), m_commonModes.end(), mode) != m_commonModes.end())
            return true;
    }
    return false;
}

void RunLoop::addTimer(const std::shared_ptr<Timer>& timer, std::string_view mode)
{
    if (!timer || !timer->isValid() || !timer->attachTo(shared_from_this()))
        return;
    {
        std::lock_guard guard(m_lock);
        auto entry = std::find_if(m_timers.begin(), m_timers.end(), [&](auto& e) { return e.timer == timer; });
        if (entry == m_timers.end()) {
            m_timers.push_back({ timer, EntryModes(mode) });
        } else {
            entry->modes.add(mode);
        }
    }
    // The timer may have been invalidated on another thread while it was being added.
    if (!timer->isValid())
        removeTimer(timer.get());
    wakeUp();
}

void RunLoop::removeTimer(const Timer* timer)
{
    // A timer has one entry at most (addTimer adds modes to the one there). `removed` may hold the
    // last reference to it; it is released after the lock is.
    std::optional<TimerEntry> removed;
    std::lock_guard guard(m_lock);
    auto entry = std::find_if(m_timers.begin(), m_timers.end(), [&](auto& e) { return e.timer.get() == timer; });
    if (entry == m_timers.end())
        return;
    removed.emplace(std::move(*entry));
    m_timers.erase(entry);
}

void RunLoop::addSource(const std::shared_ptr<RunLoopSource>& source, std::string_view mode)
{
    if (!source || !source->isValid())
        return;
    {
        std::lock_guard guard(m_lock);
        auto entry = std::find_if(m_sources.begin(), m_sources.end(), [&](auto& e) { return e.source == source; });
        if (entry == m_sources.end()) {
            m_sources.push_back({ source, EntryModes(mode) });
        } else {
            entry->modes.add(mode);
        }
    }
    source->attached(shared_from_this());
    if (!source->isValid())
        detachSource(source.get());
    wakeUp();
}

void RunLoop::removeSource(const std::shared_ptr<RunLoopSource>& source, std::string_view mode)
{
    std::optional<SourceEntry> removed;
    {
        std::lock_guard guard(m_lock);
        auto entry = std::find_if(m_sources.begin(), m_sources.end(), [&](auto& e) { return e.source == source; });
        if (entry == m_sources.end())
            return;
        entry->modes.remove(mode);
        if (entry->modes.list().empty()) {
            removed.emplace(std::move(*entry));
            m_sources.erase(entry);
        }
    }
    if (removed)
        source->detached(this);
}

void RunLoop::detachSource(const RunLoopSource* source)
{
    // A source has one entry at most (addSource adds modes to the one there). `removed` may hold
    // the last reference to it; it is released after the lock is.
    std::optional<SourceEntry> removed;
    std::lock_guard guard(m_lock);
    auto entry = std::find_if(m_sources.begin(), m_sources.end(), [&](auto& e) { return e.source.get() == source; });
    if (entry == m_sources.end())
        return;
    removed.emplace(std::move(*entry));
    m_sources.erase(entry);
}

bool RunLoop::containsSource(const std::shared_ptr<RunLoopSource>& source, std::string_view mode) const
{
    std::lock_guard guard(m_lock);
    for (auto& entry : m_sources) {
        if (entry.source == source)
            return entry.source->isValid() && modeMatches(entry.modes, std::string(mode));
    }
    return false;
}

void RunLoop::perform(std::function<void()> block, const RunLoopModes& modes)
{
    if (!block)
        return;
    {
        std::lock_guard guard(m_lock);
        m_performs.push_back({ std::move(block), EntryModes(modes) });
    }
    wakeUp();
}

void RunLoop::performSoon(std::function<void()> block, const RunLoopModes& modes)
{
    auto& deferred = t_deferredWakes;
    if (deferred.depth == 0 || isCurrent()) {
        perform(std::move(block), modes);
        return;
    }
    if (!block)
        return;
    {
        std::lock_guard guard(m_lock);
        m_performs.push_back({ std::move(block), EntryModes(modes) });
    }
    auto self = shared_from_this();
    if (std::find(deferred.loops.begin(), deferred.loops.end(), self) == deferred.loops.end())
        deferred.loops.push_back(std::move(self));
}

void RunLoop::sendDeferredWakes()
{
    auto& deferred = t_deferredWakes;
    if (deferred.loops.empty())
        return;
    auto loops = std::move(deferred.loops);
    deferred.loops.clear();
    for (auto& loop : loops)
        loop->wakeUp();
}

RunLoop::DeferredWakeScope::DeferredWakeScope() { ++t_deferredWakes.depth; }

RunLoop::DeferredWakeScope::~DeferredWakeScope()
{
    if (--t_deferredWakes.depth == 0)
        sendDeferredWakes();
}

namespace {

    // Signals the waiter when the last copy of the perform goes, whether it ran or was dropped with
    // its run loop, so a waiting caller is never left blocked by a thread that ended.
    struct Completion {
        // Running, done, or running with the caller asleep on this word (a futex).
        enum : uint32_t { Running, Done, RunningWithSleeper };
        std::atomic<uint32_t> state { Running };

        void signal()
        {
            // Only a sleeping caller costs a system call. The completion lives on in this guard's
            // hands until the call returns, so the caller may go as soon as it sees Done.
            if (state.exchange(Done, std::memory_order_acq_rel) == RunningWithSleeper)
                ::syscall(SYS_futex, &state, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
        }
        void wait()
        {
            if (mayBusyWait() && t_callerBusyBudget.mayLook()) {
                if (lookUntil(std::chrono::steady_clock::now() + kCallerBusyWait,
                        [this] { return state.load(std::memory_order_acquire) == Done; }))
                    return;
                t_callerBusyBudget.lookedInVain();
            }
            uint32_t expected = Running;
            if (!state.compare_exchange_strong(expected, RunningWithSleeper, std::memory_order_acq_rel)
                && expected == Done)
                return;
            while (state.load(std::memory_order_acquire) != Done)
                ::syscall(SYS_futex, &state, FUTEX_WAIT_PRIVATE, RunningWithSleeper, nullptr, nullptr, 0);
        }
    };

    struct CompletionGuard {
        std::shared_ptr<Completion> completion;
        explicit CompletionGuard(std::shared_ptr<Completion> c)
            : completion(std::move(c))
        {
        }
        CompletionGuard(const CompletionGuard&) = delete;
        CompletionGuard& operator=(const CompletionGuard&) = delete;
        ~CompletionGuard() { completion->signal(); }
    };

} // namespace

void RunLoop::performAndWait(std::function<void()> block, const RunLoopModes& modes)
{
    if (!block)
        return;
    if (isCurrent()) {
        block();
        return;
    }
    auto completion = std::make_shared<Completion>();
    {
        std::shared_ptr<CompletionGuard> guard(new CompletionGuard(completion));
        perform([block = std::move(block), guard = std::move(guard)] { block(); }, modes);
    }
    // Nothing this thread owes may wait for the block.
    sendDeferredWakes();
    completion->wait();
}

std::shared_ptr<Timer> RunLoop::performAfterDelay(
    double delay, std::function<void()> block, const void* target, RunLoopModes modes)
{
    auto timer = Timer::create(delay, Timer::Repeats::No, [block = std::move(block)](Timer&) {
        if (block)
            block();
    });
    if (target) {
        std::lock_guard guard(m_lock);
        std::erase_if(m_delayedPerforms, [](auto& entry) {
            auto timer = entry.timer.lock();
            return !timer || !timer->isValid();
        });
        m_delayedPerforms.push_back({ timer, target });
    }
    for (auto& mode : modes)
        addTimer(timer, mode);
    return timer;
}

void RunLoop::cancelPerformRequests(const void* target)
{
    std::vector<std::shared_ptr<Timer>> cancelled;
    {
        std::lock_guard guard(m_lock);
        for (auto it = m_delayedPerforms.begin(); it != m_delayedPerforms.end();) {
            if (it->target == target) {
                if (auto timer = it->timer.lock())
                    cancelled.push_back(std::move(timer));
                it = m_delayedPerforms.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& timer : cancelled)
        timer->invalidate();
}

std::optional<double> RunLoop::nextTimerDate(std::string_view modeView) const
{
    return earliestTimerDate(std::string(modeView), false);
}

std::optional<double> RunLoop::nextMonotonicTimerDate(const std::string& mode) const
{
    return earliestTimerDate(mode, true);
}

std::optional<double> RunLoop::earliestTimerDate(const std::string& mode, bool onMonotonicClock) const
{
    std::lock_guard guard(m_lock);
    std::optional<double> next;
    for (auto& entry : m_timers) {
        if (!entry.timer->isValid() || entry.timer->isOnMonotonicClock() != onMonotonicClock
            || !modeMatches(entry.modes, mode))
            continue;
        double date = entry.timer->fireDate();
        if (!next || date < *next)
            next = date;
    }
    return next;
}

bool RunLoop::isEmpty(const std::string& mode) const
{
    std::lock_guard guard(m_lock);
    for (auto& entry : m_timers) {
        if (entry.timer->isValid() && modeMatches(entry.modes, mode))
            return false;
    }
    for (auto& entry : m_sources) {
        if (entry.source->isValid() && modeMatches(entry.modes, mode))
            return false;
    }
    for (auto& entry : m_performs) {
        if (modeMatches(entry.modes, mode))
            return false;
    }
    return true;
}

bool RunLoop::fireDueTimers(const std::string& mode)
{
    double now = Clock::current().now();
    // Each due timer with its fire date read once: a timer on the monotonic clock answers a date that
    // moves with real time, and a sort whose keys move under it runs past its ends.
    std::vector<std::pair<double, std::shared_ptr<Timer>>> due;
    {
        std::lock_guard guard(m_lock);
        for (auto& entry : m_timers) {
            if (!entry.timer->isValid() || !modeMatches(entry.modes, mode))
                continue;
            double date = entry.timer->fireDate();
            if (date <= now)
                due.emplace_back(date, entry.timer);
        }
    }
    if (due.empty())
        return false;
    std::sort(due.begin(), due.end(), [](auto& a, auto& b) {
        return a.first != b.first ? a.first < b.first : a.second->sequence() < b.second->sequence();
    });
    bool fired = false;
    for (auto& entry : due) {
        auto& timer = entry.second;
        // An earlier callback may have invalidated or moved this one.
        if (!timer->isValid() || timer->fireDate() > now)
            continue;
        timer->fireFromRunLoop(now);
        fired = true;
    }
    return fired;
}

bool RunLoop::runPerforms(const std::string& mode)
{
    ScratchList blocks(m_performScratch);
    {
        std::lock_guard guard(m_lock);
        for (auto it = m_performs.begin(); it != m_performs.end();) {
            if (modeMatches(it->modes, mode)) {
                blocks.push_back(std::move(it->block));
                it = m_performs.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& block : blocks) {
        block();
        // Release the captures now: a caller waiting for this perform wakes when they go.
        block = nullptr;
    }
    return !blocks.empty();
}

bool RunLoop::performSignalledSources(const std::string& mode)
{
    std::vector<std::shared_ptr<SignalSource>> sources;
    {
        std::lock_guard guard(m_lock);
        for (auto& entry : m_sources) {
            if (!entry.source->isValid() || !modeMatches(entry.modes, mode))
                continue;
            if (entry.source->kind() == RunLoopSource::Kind::Signal
                && static_cast<const SignalSource&>(*entry.source).isSignalled())
                sources.push_back(std::static_pointer_cast<SignalSource>(entry.source));
        }
    }
    bool handled = false;
    for (auto& source : sources) {
        if (!source->isValid() || !source->takeSignal())
            continue;
        if (source->m_perform)
            source->m_perform();
        handled = true;
    }
    return handled;
}

bool RunLoop::pollDescriptors(const std::string& mode, int timeoutMilliseconds)
{
    ScratchList sources(m_pollSourceScratch);
    ScratchList descriptors(m_pollScratch);
    descriptors.push_back({ m_wakeFd, POLLIN, 0 });
    {
        std::lock_guard guard(m_lock);
        for (auto& entry : m_sources) {
            if (!entry.source->isValid() || !modeMatches(entry.modes, mode))
                continue;
            if (entry.source->kind() != RunLoopSource::Kind::FileDescriptor)
                continue;
            auto fdSource = std::static_pointer_cast<FileDescriptorSource>(entry.source);
            unsigned interest = fdSource->interest();
            if (!interest)
                continue;
            short events = 0;
            if (interest & FileDescriptorSource::Readable)
                events |= POLLIN;
            if (interest & FileDescriptorSource::Writable)
                events |= POLLOUT;
            descriptors.push_back({ fdSource->fd(), events, 0 });
            sources.push_back(std::move(fdSource));
        }
    }
    if (descriptors.size() == 1) {
        // A look without waiting at the wake-up descriptor alone finds nothing unless a wake-up is
        // pending; one sent after this check is found by the next pass.
        if (timeoutMilliseconds == 0)
            return false;
        // Nothing but wake-ups to wait for: sleep on the flag itself. A wake-up is then one
        // system call on each side, with no descriptor to drain.
        m_sleepsOnWord.store(true, std::memory_order_seq_cst);
        if (!m_wakePending.load(std::memory_order_seq_cst)) {
            timespec wait {};
            if (timeoutMilliseconds > 0) {
                wait.tv_sec = timeoutMilliseconds / 1000;
                wait.tv_nsec = long(timeoutMilliseconds % 1000) * 1'000'000;
            }
            ::syscall(SYS_futex, &m_wakePending, FUTEX_WAIT_PRIVATE, 0, timeoutMilliseconds > 0 ? &wait : nullptr,
                nullptr, 0);
        }
        m_sleepsOnWord.store(false, std::memory_order_seq_cst);
        // Woken, timed out or interrupted: the caller looks at everything again. A wake-up written
        // to the descriptor meanwhile only makes a later poll() return early once.
        m_wakePending.store(0, std::memory_order_seq_cst);
        return false;
    }
    int ready = ::poll(descriptors.data(), descriptors.size(), timeoutMilliseconds);
    if (ready <= 0)
        return false; // time-out, or a signal interrupted the wait: the caller looks again
    if (descriptors[0].revents) {
        uint64_t count;
        [[maybe_unused]] auto got = ::read(m_wakeFd, &count, sizeof count);
        m_wakePending.store(0, std::memory_order_release);
    }
    bool handled = false;
    for (size_t i = 1; i < descriptors.size(); ++i) {
        short revents = descriptors[i].revents;
        if (!revents)
            continue;
        auto& source = sources[i - 1];
        if (!source->isValid())
            continue;
        unsigned events = 0;
        if (revents & POLLIN)
            events |= FileDescriptorSource::Readable;
        if (revents & POLLOUT)
            events |= FileDescriptorSource::Writable;
        if (revents & (POLLERR | POLLNVAL))
            events |= FileDescriptorSource::Failed;
        if (revents & POLLHUP)
            events |= FileDescriptorSource::HungUp;
        if (source->m_callback)
            source->m_callback(events);
        handled = true;
    }
    return handled;
}

int RunLoop::waitTimeout(const std::string& mode, double untilDate, RealDeadline realDeadline) const
{
    const Clock& clock = Clock::current();
    double now = clock.now();
    double wakeAt = untilDate;
    if (auto next = nextTimerDate(mode))
        wakeAt = std::min(wakeAt, *next);
    auto nextMonotonic = nextMonotonicTimerDate(mode);
    if (nextMonotonic && !clock.isVirtual())
        wakeAt = std::min(wakeAt, *nextMonotonic);
    long long milliseconds;
    if (wakeAt <= now)
        milliseconds = 0;
    else if (clock.isVirtual()) {
        // Virtual time moves only when the test environment moves it, and wakes us; real time still
        // runs out the timers on the monotonic clock.
        milliseconds = -1;
        if (nextMonotonic)
            milliseconds = std::clamp<long long>(
                static_cast<long long>(std::ceil((*nextMonotonic - now) * 1000)), 0, kMaximumWaitMilliseconds);
    } else
        milliseconds
            = std::min<long long>(kMaximumWaitMilliseconds, static_cast<long long>(std::ceil((wakeAt - now) * 1000)));
    if (realDeadline) {
        auto remaining
            = std::chrono::ceil<std::chrono::milliseconds>(*realDeadline - std::chrono::steady_clock::now()).count();
        remaining = std::max<long long>(0, remaining);
        if (milliseconds < 0 || remaining < milliseconds)
            milliseconds = remaining;
    }
    return static_cast<int>(std::min<long long>(milliseconds, INT_MAX));
}

RunLoop::PassResult RunLoop::pass(const std::string& mode, double untilDate, bool mayWait, RealDeadline realDeadline)
{
    DeferredWakeScope deferring;
    if (Thread::isMainThread())
        MainThreadChecker::mainTurnBegins();
    PassResult result;
    result.firedTimer = fireDueTimers(mode);
    result.handledSource |= runPerforms(mode);
    // What the last pass's events owed other loops goes now that the work they queued here ran.
    sendDeferredWakes();
    result.handledSource |= performSignalledSources(mode);
    int timeout = 0;
    if (mayWait && !result.firedTimer && !result.handledSource && !m_stopRequested.load())
        timeout = waitTimeout(mode, untilDate, realDeadline);
    if (timeout != 0) {
        sendDeferredWakes();
        // Soon after work, new work is looked for a while before sleeping: a wake-up sent meanwhile
        // is then seen at once instead of through the scheduler.
        if (t_busyUntil != std::chrono::steady_clock::time_point {}) {
            auto until = t_busyUntil;
            t_busyUntil = {};
            if (timeout > 0)
                until = std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout));
            if (lookUntil(until, [this] { return m_wakePending.load(std::memory_order_acquire) != 0; })) {
                timeout = 0;
            } else {
                t_loopBusyBudget.lookedInVain();
                timeout = waitTimeout(mode, untilDate, realDeadline);
            }
        }
    }
    // A pass that ran work leaves the descriptors to the next pass when the last one looked at
    // them: that pass looks at once, and if it waits, a ready descriptor ends the wait at once, so
    // the look in between mostly finds nothing. Every second pass still looks, so a loop whose
    // work keeps coming never starves its descriptors. (A thread that looks for wake-ups before it
    // waits would look past ready descriptors, so it keeps looking at them on every pass.)
    bool leaveDescriptors = mayWait && timeout == 0 && (result.firedTimer || result.handledSource) && m_polledLastPass
        && t_busyWindow == std::chrono::steady_clock::duration::zero();
    m_polledLastPass = !leaveDescriptors;
    if (!leaveDescriptors)
        result.handledSource |= pollDescriptors(mode, timeout);
    if (t_busyWindow != std::chrono::steady_clock::duration::zero() && (result.firedTimer || result.handledSource)
        && t_loopBusyBudget.mayLook())
        t_busyUntil = std::chrono::steady_clock::now() + t_busyWindow;
    return result;
}

RunLoop::RunResult RunLoop::runMode(std::string_view modeView, double untilDate)
{
    std::string mode(modeView);
    // A run loop is only ever run by its own thread, and "common modes" is not a mode one runs.
    if (!isCurrent() || mode == RunLoopCommonModes || isEmpty(mode))
        return RunResult::Finished;
    return runPasses(mode, untilDate, std::nullopt);
}

RunLoop::RunResult RunLoop::runModeForRealSeconds(std::string_view modeView, double realSeconds)
{
    std::string mode(modeView);
    if (!isCurrent() || mode == RunLoopCommonModes)
        return RunResult::Finished;
    auto deadline = std::chrono::steady_clock::now()
        + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(std::max(realSeconds, 0.0)));
    return runPasses(mode, Date::distantFuture().timeIntervalSinceReferenceDate(), deadline);
}

RunLoop::RunResult RunLoop::runPasses(const std::string& mode, double untilDate, RealDeadline realDeadline)
{
    if (m_stopRequested.exchange(false))
        return RunResult::Stopped;
    {
        std::lock_guard guard(m_lock);
        m_modeStack.push_back(mode);
    }
    RunResult result;
    for (;;) {
        if (realDeadline && std::chrono::steady_clock::now() >= *realDeadline) {
            result = RunResult::TimedOut;
            break;
        }
        auto passResult = pass(mode, untilDate, true, realDeadline);
        if (passResult.handledSource) {
            result = RunResult::HandledSource;
            break;
        }
        if (m_stopRequested.exchange(false)) {
            result = RunResult::Stopped;
            break;
        }
        if (Clock::current().now() >= untilDate) {
            result = RunResult::TimedOut;
            break;
        }
        // Bounded in real time, an empty mode waits: other threads may still queue work.
        if (!realDeadline && isEmpty(mode)) {
            result = RunResult::Finished;
            break;
        }
    }
    std::lock_guard guard(m_lock);
    m_modeStack.pop_back();
    return result;
}

void RunLoop::run()
{
    for (;;) {
        auto result = runMode(RunLoopDefaultMode, Date::distantFuture().timeIntervalSinceReferenceDate());
        if (result == RunResult::Stopped || result == RunResult::Finished)
            return;
    }
}

void RunLoop::runUntilDate(double date)
{
    while (Clock::current().now() < date) {
        auto result = runMode(RunLoopDefaultMode, date);
        if (result == RunResult::Stopped || result == RunResult::Finished)
            return;
    }
}

void RunLoop::resetForTesting()
{
    std::vector<TimerEntry> timers;
    std::vector<SourceEntry> sources;
    std::deque<PerformEntry> performs;
    {
        std::lock_guard guard(m_lock);
        timers.swap(m_timers);
        sources.swap(m_sources);
        performs.swap(m_performs);
        m_delayedPerforms.clear();
        m_commonModes = { RunLoopDefaultMode };
    }
    for (auto& entry : timers)
        entry.timer->invalidate();
    for (auto& entry : sources)
        entry.source->detached(this);
    m_stopRequested.store(false);
}

void RunLoop::stop()
{
    m_stopRequested.store(true);
    wakeUp();
}

bool RunLoop::runPendingWorkForTesting(std::string_view modeView)
{
    std::string mode(modeView);
    if (!isCurrent())
        return false;
    {
        std::lock_guard guard(m_lock);
        m_modeStack.push_back(mode);
    }
    auto result = pass(mode, 0, false, std::nullopt);
    std::lock_guard guard(m_lock);
    m_modeStack.pop_back();
    return result.firedTimer || result.handledSource;
}

bool RunLoop::runUntilForTesting(std::string_view modeView, const std::function<bool()>& done, double realTimeout)
{
    std::string mode(modeView);
    if (!isCurrent())
        return done();
    auto deadline = std::chrono::steady_clock::now()
        + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(std::max(realTimeout, 0.0)));
    {
        std::lock_guard guard(m_lock);
        m_modeStack.push_back(mode);
    }
    bool satisfied;
    for (;;) {
        satisfied = done();
        if (satisfied || std::chrono::steady_clock::now() >= deadline)
            break;
        // A stop is meant for a run of the code under test; this wait is the test's own.
        m_stopRequested.store(false);
        // The condition may be made true by another thread without waking this loop, so the wait
        // is cut into short slices.
        auto slice = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(5));
        pass(mode, Date::distantFuture().timeIntervalSinceReferenceDate(), true, slice);
    }
    std::lock_guard guard(m_lock);
    m_modeStack.pop_back();
    return satisfied;
}

} // namespace ns
