#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ns {

class Operation;
class BlockOperation;

// Runs operations on worker threads (the main queue: on the main run loop, in its common modes),
// at most maxConcurrentOperationCount at a time, highest priority first and in the order added
// among equals, each once its dependencies finished. A concurrent operation holds its slot from
// start() until it announces it finished.
class OperationQueue : public std::enable_shared_from_this<OperationQueue> {
public:
    static constexpr int DefaultMaxConcurrentOperationCount = -1;

    static std::shared_ptr<OperationQueue> create(std::string name = {});
    static std::shared_ptr<OperationQueue> main();
    // The queue whose operation the calling thread is running, if any (the main queue on the main
    // thread).
    static std::shared_ptr<OperationQueue> current();

    ~OperationQueue();
    OperationQueue(const OperationQueue&) = delete;
    OperationQueue& operator=(const OperationQueue&) = delete;

    // An operation joins one queue once; adding it again, or adding a finished one, does nothing.
    void addOperation(const std::shared_ptr<Operation>&);
    std::shared_ptr<BlockOperation> addOperation(std::function<void()> block);
    enum class Wait { No, UntilFinished };
    void addOperations(const std::vector<std::shared_ptr<Operation>>&, Wait);

    std::vector<std::shared_ptr<Operation>> operations() const;
    size_t operationCount() const;

    int maxConcurrentOperationCount() const;
    // Takes effect at once: a wider queue starts waiting operations, a narrower one lets the
    // running ones finish.
    void setMaxConcurrentOperationCount(int);

    bool isSuspended() const;
    void setSuspended(bool);

    void cancelAllOperations();
    // Blocks until every operation of the queue finished. Never call it on the thread that runs
    // the queue's operations (for the main queue: the main thread).
    void waitUntilAllOperationsAreFinished();

    std::string name() const;
    void setName(std::string);

    bool isMainQueue() const { return m_isMain; }
    // Forgets every operation of the main queue. RunLoop::resetForTesting() drops the turns its
    // started operations were waiting for; without this the queue would wait for them forever and
    // never start another.
    void resetForTesting();
    // True when the calling thread is running one of this queue's operations, or, for the main
    // queue, is the main thread.
    bool isCurrent() const;

private:
    OperationQueue(std::string name, bool isMain);
    void operationFinished(const std::shared_ptr<Operation>&);
    void schedule();
    void launch(const std::shared_ptr<Operation>&);
    int width() const; // m_lock held

    const bool m_isMain;
    // Guards: the members below, up to the next blank line.
    mutable std::mutex m_lock;
    std::condition_variable m_idleCondition;
    std::string m_name;
    std::vector<std::shared_ptr<Operation>> m_operations;
    std::vector<const Operation*> m_started;
    int m_maxConcurrentOperationCount { DefaultMaxConcurrentOperationCount };
    bool m_suspended { false };

    friend class Operation;
};

} // namespace ns
