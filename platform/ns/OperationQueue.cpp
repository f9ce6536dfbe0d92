/*
 * Holds the added operations in m_operations until they finish and, in m_started, raw pointers to
 * those already handed out. Adding, widening or resuming leads to schedule(), which picks ready
 * operations under m_lock and launches them after releasing it: on the main run loop, inline, or
 * on the shared worker pool. operationFinished() takes an operation out of both lists and wakes
 * waiters but starts nothing itself; a freed slot is refilled by the next schedule(). A
 * thread-local pointer tells running code which queue it belongs to.
 */
#include "ns/OperationQueue.h"

#include "ns/MainThreadChecker.h"
#include "ns/Operation.h"
#include "ns/RunLoop.h"
#include "ns/Thread.h"
#include "ns/WorkerPool.h"

#include <algorithm>
#include <thread>

namespace ns {

namespace {

    thread_local OperationQueue* t_currentQueue = nullptr;

    // Puts back the earlier pointer rather than null, because launch() can run a job inline inside
    // another queue's operation.
    struct CurrentQueueScope {
        OperationQueue* previous;
        explicit CurrentQueueScope(OperationQueue* queue)
            : previous(t_currentQueue)
        {
            t_currentQueue = queue;
        }
        ~CurrentQueueScope() { t_currentQueue = previous; }
    };

} // namespace

std::shared_ptr<OperationQueue> OperationQueue::create(std::string name)
{
    return std::shared_ptr<OperationQueue>(new OperationQueue(std::move(name), false));
}

std::shared_ptr<OperationQueue> OperationQueue::main()
{
    // Allocated once and never deleted, so the main queue stays usable during static destruction.
    static auto* s_main = new std::shared_ptr<OperationQueue>(new OperationQueue("main", true));
    return *s_main;
}

std::shared_ptr<OperationQueue> OperationQueue::current()
{
    // Tested before the main thread, so an operation started inline there sees its own queue and
    // not the main one.
    if (t_currentQueue)
        return t_currentQueue->shared_from_this();
    if (Thread::isMainThread())
        return main();
    return nullptr;
}

OperationQueue::OperationQueue(std::string name, bool isMain)
    : m_isMain(isMain)
    , m_name(std::move(name))
{
    if (isMain)
        m_maxConcurrentOperationCount = 1;
}

OperationQueue::~OperationQueue() = default;

bool OperationQueue::isCurrent() const
{
    if (m_isMain)
        return Thread::isMainThread();
    return t_currentQueue == this;
}

void OperationQueue::addOperation(const std::shared_ptr<Operation>& operation)
{
    if (!operation || operation->isFinished() || !operation->claimQueue(shared_from_this()))
        return;
    {
        std::lock_guard guard(m_lock);
        m_operations.push_back(operation);
    }
    schedule();
}

std::shared_ptr<BlockOperation> OperationQueue::addOperation(std::function<void()> block)
{
    auto operation = BlockOperation::create(std::move(block));
    addOperation(operation);
    return operation;
}

void OperationQueue::addOperations(const std::vector<std::shared_ptr<Operation>>& operations, Wait wait)
{
    for (auto& operation : operations)
        addOperation(operation);
    if (wait == Wait::UntilFinished) {
        // Everything is queued before the first wait, so an operation may depend on a later one in
        // the list.
        for (auto& operation : operations) {
            if (operation)
                operation->waitUntilFinished();
        }
    }
}

std::vector<std::shared_ptr<Operation>> OperationQueue::operations() const
{
    std::lock_guard guard(m_lock);
    return m_operations;
}

size_t OperationQueue::operationCount() const
{
    std::lock_guard guard(m_lock);
    return m_operations.size();
}

int OperationQueue::maxConcurrentOperationCount() const
{
    std::lock_guard guard(m_lock);
    return m_maxConcurrentOperationCount;
}

void OperationQueue::setMaxConcurrentOperationCount(int count)
{
    {
        std::lock_guard guard(m_lock);
        if (m_isMain)
            return;
        m_maxConcurrentOperationCount = count;
    }
    schedule();
}

bool OperationQueue::isSuspended() const
{
    std::lock_guard guard(m_lock);
    return m_suspended;
}

// Suspending only keeps schedule() from picking more; operations already launched carry on.
void OperationQueue::setSuspended(bool suspended)
{
    {
        std::lock_guard guard(m_lock);
        m_suspended = suspended;
    }
    if (!suspended)
        schedule();
}

void OperationQueue::cancelAllOperations()
{
    // operations() answers a copy, so cancel() runs without m_lock and may lead back into this
    // queue.
    for (auto& operation : operations())
        operation->cancel();
}

void OperationQueue::waitUntilAllOperationsAreFinished()
{
    if (m_isMain && Thread::isMainThread()) {
        // Blocking here would stop the very thread that runs the main queue; turn its run loop.
        // Short real-time slices: the last operation may end on another thread without waking us.
        while (operationCount() != 0)
            RunLoop::main()->runModeForRealSeconds(RunLoopDefaultMode, 0.005);
        return;
    }
    std::unique_lock guard(m_lock);
    if (!m_operations.empty())
        MainThreadChecker::check(MainThreadWork::LockWait, "operation queue " + m_name);
    // Operations not yet started count too, so a suspended queue with pending operations keeps the
    // caller blocked.
    m_idleCondition.wait(guard, [this] { return m_operations.empty(); });
}

std::string OperationQueue::name() const
{
    std::lock_guard guard(m_lock);
    return m_name;
}

void OperationQueue::setName(std::string name)
{
    std::lock_guard guard(m_lock);
    m_name = std::move(name);
}

int OperationQueue::width() const
{
    if (m_maxConcurrentOperationCount >= 0)
        return m_maxConcurrentOperationCount;
    // Any negative count lands here: one operation per hardware thread but at least 2, which also
    // covers hardware_concurrency() answering 0. A count of 0 was returned above and starts
    // nothing.
    return static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
}

void OperationQueue::operationFinished(const std::shared_ptr<Operation>& operation)
{
    // Declared before the guard and so destroyed after it: if this is the last reference, the
    // operation's destructor runs with m_lock released.
    std::shared_ptr<Operation> removed;
    std::lock_guard guard(m_lock);
    auto it = std::find(m_operations.begin(), m_operations.end(), operation);
    if (it != m_operations.end()) {
        removed = std::move(*it);
        m_operations.erase(it);
    }
    std::erase(m_started, operation.get());
    if (m_operations.empty())
        m_idleCondition.notify_all();
}

void OperationQueue::resetForTesting()
{
    std::vector<std::shared_ptr<Operation>> dropped;
    {
        std::lock_guard guard(m_lock);
        if (!m_isMain)
            return;
        dropped.swap(m_operations);
        m_started.clear();
        m_idleCondition.notify_all();
    }
}

// Fills the free slots, one scan of the list per slot. With a limit of 2, nothing started and
// ready operations of priority 0, 4 and 0, it takes the second, then the first; the third waits
// for a later call. isReady() is called with m_lock held, so an override must not call queue
// methods that lock.
void OperationQueue::schedule()
{
    std::vector<std::shared_ptr<Operation>> launches;
    {
        std::lock_guard guard(m_lock);
        if (m_suspended)
            return;
        int limit = width();
        int running = static_cast<int>(m_started.size());
        while (running < limit) {
            std::shared_ptr<Operation> best;
            for (auto& operation : m_operations) {
                if (std::find(m_started.begin(), m_started.end(), operation.get()) != m_started.end())
                    continue;
                if (!operation->isReady())
                    continue;
                // The strict comparison keeps the earliest added among equal priorities.
                if (!best || operation->queuePriority() > best->queuePriority())
                    best = operation;
            }
            if (!best)
                break;
            // Recorded before m_lock is released, so a schedule() on another thread cannot pick
            // the same operation again.
            m_started.push_back(best.get());
            ++running;
            launches.push_back(std::move(best));
        }
    }
    for (auto& operation : launches)
        launch(operation);
}

void OperationQueue::launch(const std::shared_ptr<Operation>& operation)
{
    // The job shares ownership of the queue, which keeps the raw pointer in t_currentQueue valid
    // while start() runs.
    auto job = [operation, queue = shared_from_this()] {
        CurrentQueueScope scope(queue.get());
        operation->start();
    };
    if (m_isMain)
        RunLoop::main()->perform(std::move(job), { RunLoopCommonModes });
    else if (operation->isConcurrent() && operation->startsWithoutBlocking())
        job();
    else
        WorkerPool::shared().submit(std::move(job));
}

} // namespace ns
