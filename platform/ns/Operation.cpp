/*
 * Carries an operation through ready, executing, finished and cancelled, telling observers before
 * and after each change. Every change ends in didChangeValueForKey(), which also drives the queue:
 * readiness and cancellation make it schedule again, and the first finish runs the completion
 * block, informs the queue, wakes waiters and then tells the dependents. Observers and blocks are
 * copied or moved out under a lock and called without it, so they can call back into the
 * operation.
 */
#include "ns/Operation.h"

#include "ns/MainThreadChecker.h"
#include "ns/OperationQueue.h"

#include <algorithm>

namespace ns {

Operation::Operation() = default;

Operation::~Operation() = default;

void Operation::start()
{
    if (isFinished() || isExecuting())
        return;
    // An operation cancelled before its start still finishes, without running main(), so waiters
    // and dependents are released.
    if (isCancelled()) {
        setFinished(true);
        return;
    }
    setExecuting(true);
    main();
    // Both values change between the two announcements, so an observer told that executing has
    // ended already sees the operation as finished.
    willChangeValueForKey(Key::IsExecuting);
    willChangeValueForKey(Key::IsFinished);
    m_executing.store(false);
    m_finished.store(true);
    didChangeValueForKey(Key::IsExecuting);
    didChangeValueForKey(Key::IsFinished);
}

void Operation::cancel()
{
    if (isCancelled() || isFinished())
        return;
    willChangeValueForKey(Key::IsCancelled);
    willChangeValueForKey(Key::IsReady);
    // Only sets the flag: a main() under way goes on unless it looks at it. Readiness is announced
    // too, because isReady() stops asking the dependencies once this is set.
    m_cancelled.store(true);
    didChangeValueForKey(Key::IsCancelled);
    didChangeValueForKey(Key::IsReady);
}

bool Operation::isReady() const
{
    if (isCancelled())
        return true;
    // Copied so that the lock is not held while other operations are asked. With no dependencies
    // the answer is true.
    std::vector<std::shared_ptr<Operation>> dependencies;
    {
        std::lock_guard guard(m_lock);
        dependencies = m_dependencies;
    }
    return std::all_of(
        dependencies.begin(), dependencies.end(), [](auto& dependency) { return dependency->isFinished(); });
}

void Operation::addDependency(const std::shared_ptr<Operation>& operation)
{
    if (!operation || operation.get() == this)
        return;
    willChangeValueForKey(Key::IsReady);
    {
        std::lock_guard guard(m_lock);
        if (std::find(m_dependencies.begin(), m_dependencies.end(), operation) == m_dependencies.end())
            m_dependencies.push_back(operation);
    }
    {
        // Taken after this operation's own lock is released. Holding both could deadlock two
        // threads that link the same pair in opposite directions.
        std::lock_guard guard(operation->m_lock);
        // Weak, while m_dependencies is strong, so the link does not make the two operations keep
        // each other alive.
        operation->m_dependents.push_back(weak_from_this());
    }
    didChangeValueForKey(Key::IsReady);
}

void Operation::removeDependency(const std::shared_ptr<Operation>& operation)
{
    if (!operation)
        return;
    willChangeValueForKey(Key::IsReady);
    {
        std::lock_guard guard(m_lock);
        std::erase(m_dependencies, operation);
    }
    {
        std::lock_guard guard(operation->m_lock);
        // Clears out dependents that no longer exist along with this one.
        std::erase_if(operation->m_dependents, [this](auto& weak) {
            auto dependent = weak.lock();
            return !dependent || dependent.get() == this;
        });
    }
    didChangeValueForKey(Key::IsReady);
}

std::vector<std::shared_ptr<Operation>> Operation::dependencies() const
{
    std::lock_guard guard(m_lock);
    return m_dependencies;
}

std::string Operation::name() const
{
    std::lock_guard guard(m_lock);
    return m_name;
}

void Operation::setName(std::string name)
{
    std::lock_guard guard(m_lock);
    m_name = std::move(name);
}

void Operation::setCompletionBlock(std::function<void()> block)
{
    std::lock_guard guard(m_lock);
    m_completionBlock = std::move(block);
}

void Operation::waitUntilFinished()
{
    std::unique_lock guard(m_lock);
    if (!m_finishDone)
        MainThreadChecker::check(MainThreadWork::LockWait, "an operation");
    // Waits for m_finishDone, not for isFinished(): the latter turns true before the completion
    // block has run and the queue has been told.
    m_finishedCondition.wait(guard, [this] { return m_finishDone; });
}

uint64_t Operation::addStateObserver(StateObserver observer)
{
    std::lock_guard guard(m_lock);
    uint64_t id = m_nextObserverId++;
    // Shared so that a notification round can hold the observer while it is removed. An observer
    // already collected for a round is still called in it.
    m_observers.emplace_back(id, std::make_shared<StateObserver>(std::move(observer)));
    m_hasObservers.store(true, std::memory_order_release);
    return id;
}

void Operation::removeStateObserver(uint64_t id)
{
    std::lock_guard guard(m_lock);
    std::erase_if(m_observers, [id](auto& entry) { return entry.first == id; });
    m_hasObservers.store(!m_observers.empty(), std::memory_order_release);
}

void Operation::notifyObservers(Key key, Change change)
{
    // Most operations are never observed; their changes cost no lock.
    if (!m_hasObservers.load(std::memory_order_acquire))
        return;
    std::vector<std::shared_ptr<StateObserver>> observers;
    {
        std::lock_guard guard(m_lock);
        for (auto& entry : m_observers)
            observers.push_back(entry.second);
    }
    for (auto& observer : observers)
        (*observer)(*this, key, change);
}

void Operation::willChangeValueForKey(Key key) { notifyObservers(key, Change::Will); }

void Operation::didChangeValueForKey(Key key)
{
    notifyObservers(key, Change::Did);
    std::shared_ptr<OperationQueue> queue;
    {
        std::lock_guard guard(m_lock);
        queue = m_queue.lock();
    }
    // The exchange lets only the first announcement of a finish through, so the completion block
    // and the queue's bookkeeping run once.
    if (key == Key::IsFinished && isFinished() && !m_finishHandled.exchange(true)) {
        finishedAnnounced(queue);
        return;
    }
    if (queue && (key == Key::IsReady || key == Key::IsCancelled))
        queue->schedule();
}

void Operation::setExecuting(bool executing)
{
    willChangeValueForKey(Key::IsExecuting);
    m_executing.store(executing);
    didChangeValueForKey(Key::IsExecuting);
}

void Operation::setFinished(bool finished)
{
    willChangeValueForKey(Key::IsFinished);
    m_finished.store(finished);
    didChangeValueForKey(Key::IsFinished);
}

void Operation::finishedAnnounced(const std::shared_ptr<OperationQueue>& queue)
{
    std::vector<std::weak_ptr<Operation>> dependents;
    std::function<void()> completion;
    {
        std::lock_guard guard(m_lock);
        dependents = m_dependents;
        // Moved out, so the block and what it captured are released when this function ends, not
        // with the operation.
        completion = std::move(m_completionBlock);
    }
    // Whoever waits for the operation or its queue finds the completion block already run.
    if (completion)
        completion();
    // Keeps the operation alive for the rest of this function, even if the queue lets go of it.
    // The operation must be owned by a shared_ptr, or this throws.
    auto self = shared_from_this();
    if (queue)
        queue->operationFinished(self);
    {
        std::lock_guard guard(m_lock);
        m_finishDone = true;
        m_finishedCondition.notify_all();
    }
    // Makes dependents look again. If B waits only for A, A's finish leaves B ready, and
    // announcing that makes B's queue schedule, which may be another queue than A's.
    for (auto& weak : dependents) {
        if (auto dependent = weak.lock()) {
            dependent->willChangeValueForKey(Key::IsReady);
            dependent->didChangeValueForKey(Key::IsReady);
        }
    }
    if (queue)
        queue->schedule();
}

bool Operation::claimQueue(const std::shared_ptr<OperationQueue>& queue)
{
    std::lock_guard guard(m_lock);
    // The first queue to claim the operation gets it; a later claim, even by the same queue, is
    // refused.
    if (m_enqueued)
        return false;
    m_enqueued = true;
    m_queue = queue;
    return true;
}

std::shared_ptr<BlockOperation> BlockOperation::create(std::function<void()> block)
{
    auto operation = std::shared_ptr<BlockOperation>(new BlockOperation);
    // A null block is ignored, which leaves an operation that finishes without doing anything.
    operation->addExecutionBlock(std::move(block));
    return operation;
}

void BlockOperation::addExecutionBlock(std::function<void()> block)
{
    if (!block)
        return;
    std::lock_guard guard(m_blocksLock);
    m_blocks.push_back(std::move(block));
}

void BlockOperation::main()
{
    std::vector<std::function<void()>> blocks;
    {
        std::lock_guard guard(m_blocksLock);
        // Takes the blocks added so far. One added while these run stays in m_blocks and is not
        // run by this call.
        blocks.swap(m_blocks);
    }
    for (auto& block : blocks) {
        block();
        // Releases what the block captured before the next one runs.
        block = nullptr;
    }
}

} // namespace ns
