/*
 * Ties system threads to Thread objects and hands blocks to other threads through their run loops.
 * A thread-local slot answers repeated current() calls, while a process-wide slot under
 * threadsLock() holds the main thread, whose id is mirrored in an atomic. A started thread fills
 * its local slot, binds its id, runs its entry and then wakes those waiting for its end. The code
 * here does not hold threadsLock() and a thread's m_lock together, so the two need no locking
 * order.
 */
#include "ns/Thread.h"

#include "ns/Date.h"
#include "ns/MainThreadChecker.h"
#include "ns/RunLoopSource.h"
#include "ns/Timer.h"

#include <atomic>
#include <pthread.h>
#include <thread>
#include <unistd.h>

namespace ns {

namespace {

    int currentThreadId()
    {
        // gettid() is a system call; thread identity is asked for on every perform and UI check.
        thread_local int t_threadId = static_cast<int>(::gettid());
        return t_threadId;
    }

    // Guards: mainThreadSlot().
    std::mutex& threadsLock()
    {
        // Never freed, so detached threads still running at process exit can go on using it.
        static auto* s_lock = new std::mutex;
        return *s_lock;
    }

    std::shared_ptr<Thread>& mainThreadSlot()
    {
        static auto* s_main = new std::shared_ptr<Thread>;
        return *s_main;
    }

    // The system thread id of the thread in mainThreadSlot() (0 while there is none), so that
    // asking whether this is the main thread, as every perform and callback hand-off does, takes
    // neither the lock nor a reference on the main thread's object.
    std::atomic<int> s_mainThreadId { 0 };

    // With threadsLock() held.
    void setMainThreadLocked(std::shared_ptr<Thread> thread, int threadId)
    {
        mainThreadSlot() = std::move(thread);
        // Release pairs with the acquire in isMainThread(): a thread that reads this id also sees
        // the slot written before it.
        s_mainThreadId.store(threadId, std::memory_order_release);
    }

    thread_local std::shared_ptr<Thread> t_currentThread;

    // The main run loop always has the application's own event source in its common modes, so it is
    // never "finished"; a private mode run on the main thread still is when nothing is scheduled in it.
    void keepAlive(RunLoop& loop)
    {
        static auto* s_source = new std::shared_ptr<SignalSource>(SignalSource::create());
        loop.addSource(*s_source, RunLoopCommonModes);
    }

} // namespace

std::shared_ptr<Thread> Thread::create(std::string name, std::function<void()> entry)
{
    return std::shared_ptr<Thread>(new Thread(std::move(name), std::move(entry)));
}

std::shared_ptr<Thread> Thread::startRunLoopThread(std::string name)
{
    auto thread = create(std::move(name), [] {
        auto self = Thread::current();
        auto loop = self->runLoop();
        // The source keeps the mode from being finished while nothing else is scheduled, so
        // runMode() sleeps instead of returning at once.
        loop->addSource(SignalSource::create(), RunLoopCommonModes);
        RunLoop::DeferredWakeScope deferring;
        while (!self->isCancelled())
            loop->runMode(RunLoopDefaultMode, Date::distantFuture().timeIntervalSinceReferenceDate());
    });
    thread->start();
    return thread;
}

std::shared_ptr<Thread> Thread::detachNew(std::string name, std::function<void()> entry)
{
    auto thread = create(std::move(name), std::move(entry));
    thread->start();
    return thread;
}

Thread::Thread(std::string name, std::function<void()> entry)
    : m_name(std::move(name))
    , m_entry(std::move(entry))
{
}

Thread::~Thread() = default;

std::shared_ptr<Thread> Thread::current()
{
    if (t_currentThread)
        return t_currentThread;
    int tid = currentThreadId();
    std::shared_ptr<Thread> thread;
    {
        // main() may have made the initial thread's object from another thread, known just by its
        // id; adopt that one rather than make a second.
        std::lock_guard guard(threadsLock());
        auto& main = mainThreadSlot();
        if (main && main->m_threadId.load() == tid)
            thread = main;
    }
    if (!thread) {
        thread = std::shared_ptr<Thread>(new Thread({}, {}));
        thread->m_started = true;
        thread->bindToCurrentThread();
        // On Linux the initial thread's id equals the process id: in process 4200, it is thread
        // 4200.
        bool isInitialThread = tid == static_cast<int>(::getpid());
        bool becameMain = false;
        {
            std::lock_guard guard(threadsLock());
            auto& main = mainThreadSlot();
            if (!main && isInitialThread) {
                setMainThreadLocked(thread, tid);
                becameMain = true;
            }
        }
        if (becameMain)
            thread->setName("main");
    }
    t_currentThread = thread;
    return thread;
}

std::shared_ptr<Thread> Thread::main()
{
    std::shared_ptr<Thread> main;
    {
        std::lock_guard guard(threadsLock());
        main = mainThreadSlot();
    }
    if (main)
        return main;
    // Asked for before the process's initial thread made its Thread: make it on its behalf.
    auto thread = std::shared_ptr<Thread>(new Thread("main", {}));
    thread->m_started = true;
    // With the process id as thread id, current() and isCurrent() recognise the initial thread
    // when it asks.
    thread->m_threadId.store(static_cast<int>(::getpid()));
    std::lock_guard guard(threadsLock());
    // Another thread may have filled the slot since the first look; its object then wins and this
    // one is dropped.
    if (!mainThreadSlot())
        setMainThreadLocked(thread, thread->m_threadId.load());
    return mainThreadSlot();
}

bool Thread::isMainThread()
{
    if (int mainId = s_mainThreadId.load(std::memory_order_acquire))
        return mainId == currentThreadId();
    return Thread::main()->isCurrent();
}

void Thread::makeCurrentThreadMain()
{
    auto thread = current();
    {
        std::lock_guard guard(threadsLock());
        setMainThreadLocked(thread, thread->m_threadId.load());
    }
    // If the loop existed before this thread became main, runLoop() returned it without the
    // keep-alive source, so it is added here.
    keepAlive(*thread->runLoop());
}

bool Thread::isMain() const
{
    std::lock_guard guard(threadsLock());
    return mainThreadSlot().get() == this;
}

// The id is 0 until the thread binds itself, so a thread not yet running is current nowhere.
bool Thread::isCurrent() const { return m_threadId.load() == currentThreadId(); }

std::string Thread::name() const
{
    std::lock_guard guard(m_lock);
    return m_name;
}

void Thread::setName(std::string name)
{
    std::lock_guard guard(m_lock);
    m_name = std::move(name);
}

std::shared_ptr<RunLoop> Thread::runLoop()
{
    {
        std::lock_guard guard(m_lock);
        if (m_runLoop)
            return m_runLoop;
    }
    // Asked between the two locked sections because isMain() takes threadsLock(); another caller
    // may make the loop meanwhile, hence the second check.
    bool isMainThread = isMain();
    std::shared_ptr<RunLoop> loop;
    {
        std::lock_guard guard(m_lock);
        if (m_runLoop)
            return m_runLoop;
        // Before the thread runs, its id is still 0; bindToCurrentThread() gives the loop the real
        // one later.
        m_runLoop = RunLoop::create(m_threadId.load());
        loop = m_runLoop;
    }
    if (isMainThread)
        keepAlive(*loop);
    return loop;
}

void Thread::bindToCurrentThread()
{
    int tid = currentThreadId();
    m_threadId.store(tid);
    std::lock_guard guard(m_lock);
    if (m_runLoop)
        m_runLoop->setThreadId(tid);
}

void Thread::start()
{
    {
        std::lock_guard guard(m_lock);
        if (m_started)
            return;
        m_started = true;
    }
    // The captured reference keeps the object alive while the detached thread runs, even if the
    // creator lets go.
    std::thread([self = shared_from_this()]() mutable {
        // Set before the entry runs, so current() inside it finds this object instead of making
        // another.
        t_currentThread = self;
        self->runEntry();
        // The thread's own reference goes with the thread; others may keep the object.
    }).detach();
}

void Thread::runEntry()
{
    bindToCurrentThread();
    std::string threadName = name();
    // Linux takes at most 15 bytes plus the terminator and rejects longer names:
    // "background-worker" becomes "background-work".
    if (!threadName.empty())
        pthread_setname_np(pthread_self(), threadName.substr(0, 15).c_str());
    std::function<void()> entry;
    {
        std::lock_guard guard(m_lock);
        // Moved out to run unlocked, so the entry can call name() or runLoop(). Its captures are
        // destroyed on return, after waiters were told the thread finished.
        entry = std::move(m_entry);
    }
    if (entry)
        entry();
    std::lock_guard guard(m_lock);
    m_finished = true;
    m_finishedCondition.notify_all();
}

void Thread::cancel()
{
    // The flag goes first, so a loop thread woken by stop() finds it set. Without a run loop, the
    // entry must poll it.
    m_cancelled.store(true);
    std::shared_ptr<RunLoop> loop;
    {
        std::lock_guard guard(m_lock);
        loop = m_runLoop;
    }
    if (loop)
        loop->stop();
}

bool Thread::isExecuting() const
{
    std::lock_guard guard(m_lock);
    return m_started && !m_finished;
}

bool Thread::isFinished() const
{
    std::lock_guard guard(m_lock);
    return m_finished;
}

bool Thread::waitUntilFinished(double realTimeout)
{
    std::unique_lock guard(m_lock);
    // A negative timeout counts as 0 and just reports the present state. A thread never started
    // uses up the whole timeout and yields false.
    return m_finishedCondition.wait_for(
        guard, std::chrono::duration<double>(std::max(realTimeout, 0.0)), [this] { return m_finished; });
}

void performOnMainThread(std::function<void()> block, WaitUntilDone wait, const RunLoopModes& modes)
{
    performOnThread(Thread::main(), std::move(block), wait, modes);
}

void performOnThread(
    const std::shared_ptr<Thread>& thread, std::function<void()> block, WaitUntilDone wait, const RunLoopModes& modes)
{
    // A thread that ended never runs its loop again; waiting for it would never return.
    if (!thread || !block || thread->isFinished())
        return;
    if (wait == WaitUntilDone::Yes) {
        // Queueing here and waiting would block the thread on itself.
        if (thread->isCurrent()) {
            block();
        } else {
            MainThreadChecker::check(MainThreadWork::LockWait, "thread " + thread->name());
            thread->runLoop()->performAndWait(std::move(block), modes);
        }
        return;
    }
    thread->runLoop()->perform(std::move(block), modes);
}

void performOnNextTurn(std::function<void()> block)
{
    RunLoop::main()->perform(std::move(block), runLoopDefaultModeList());
}

std::shared_ptr<Timer> performAfterDelay(double delay, std::function<void()> block, const void* target)
{
    return RunLoop::current()->performAfterDelay(delay, std::move(block), target);
}

// Call this on the thread that called performAfterDelay(); requests on other loops are not
// reached.
void cancelPreviousPerformRequests(const void* target) { RunLoop::current()->cancelPerformRequests(target); }

} // namespace ns
