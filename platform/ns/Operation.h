#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ns {

class OperationQueue;

// A unit of work for an operation queue. A plain operation overrides main(); the queue calls
// start(), which runs main() and marks the operation finished. A concurrent operation overrides
// start() and isConcurrent(), returns from start() with its work still under way, and announces the
// end with setExecuting(false) and setFinished(true) (or, when it keeps its own state, by
// overriding the getters and calling willChangeValueForKey/didChangeValueForKey around changes);
// its queue counts it as running until then.
class Operation : public std::enable_shared_from_this<Operation> {
public:
    enum class Key { IsExecuting, IsFinished, IsCancelled, IsReady };
    enum class Change { Will, Did };
    using StateObserver = std::function<void(Operation&, Key, Change)>;

    static constexpr int PriorityVeryLow = -8;
    static constexpr int PriorityLow = -4;
    static constexpr int PriorityNormal = 0;
    static constexpr int PriorityHigh = 4;
    static constexpr int PriorityVeryHigh = 8;

    Operation();
    virtual ~Operation();
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;

    virtual void start();
    virtual void main() { }
    // Marks the operation cancelled; a cancelled operation is ready at once (its dependencies no
    // longer hold it back) and its start() finishes it without running main().
    virtual void cancel();

    virtual bool isCancelled() const { return m_cancelled.load(); }
    virtual bool isExecuting() const { return m_executing.load(); }
    virtual bool isFinished() const { return m_finished.load(); }
    virtual bool isReady() const;
    virtual bool isConcurrent() const { return false; }
    // A concurrent operation whose start() only hands its work to a thread of its own and returns
    // at once may be started by a queue on the thread that schedules it, sparing a thread hop.
    virtual bool startsWithoutBlocking() const { return false; }

    void addDependency(const std::shared_ptr<Operation>&);
    void removeDependency(const std::shared_ptr<Operation>&);
    std::vector<std::shared_ptr<Operation>> dependencies() const;

    // Priorities are compared as numbers; the named constants are the usual ones.
    int queuePriority() const { return m_queuePriority.load(); }
    void setQueuePriority(int priority) { m_queuePriority.store(priority); }

    std::string name() const;
    void setName(std::string);

    // Runs once, on the thread that finished the operation, after it finished.
    void setCompletionBlock(std::function<void()>);

    // Blocks until the operation finished. Never call it from the thread the operation needs.
    void waitUntilFinished();

    // Observers see every announced change of the four keys, before and after. Thread-safe.
    uint64_t addStateObserver(StateObserver);
    void removeStateObserver(uint64_t);

    void willChangeValueForKey(Key);
    void didChangeValueForKey(Key);

protected:
    // Change the built-in state with its announcements.
    void setExecuting(bool);
    void setFinished(bool);

private:
    friend class OperationQueue;
    void notifyObservers(Key, Change);
    void finishedAnnounced(const std::shared_ptr<OperationQueue>&);
    bool claimQueue(const std::shared_ptr<OperationQueue>&);

    std::atomic<bool> m_cancelled { false };
    std::atomic<bool> m_executing { false };
    std::atomic<bool> m_finished { false };
    std::atomic<bool> m_finishHandled { false };
    std::atomic<int> m_queuePriority { PriorityNormal };
    // Some state observer is registered (m_observers is not empty).
    std::atomic<bool> m_hasObservers { false };

    // Guards: the members below, up to the next blank line.
    mutable std::mutex m_lock;
    std::condition_variable m_finishedCondition;
    std::string m_name;
    std::vector<std::shared_ptr<Operation>> m_dependencies;
    std::vector<std::weak_ptr<Operation>> m_dependents;
    std::function<void()> m_completionBlock;
    std::weak_ptr<OperationQueue> m_queue;
    bool m_enqueued { false };
    bool m_finishDone { false };
    std::vector<std::pair<uint64_t, std::shared_ptr<StateObserver>>> m_observers;
    uint64_t m_nextObserverId { 1 };
};

// An operation that runs closures, one after the other on the thread that runs the operation.
class BlockOperation : public Operation {
public:
    static std::shared_ptr<BlockOperation> create(std::function<void()> block);
    void addExecutionBlock(std::function<void()>);
    void main() override;

private:
    BlockOperation() = default;
    // Guards: m_blocks.
    std::mutex m_blocksLock;
    std::vector<std::function<void()>> m_blocks;
};

} // namespace ns
