#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace ns {

class RunLoop;

// Something a run loop serves in the modes it is scheduled in. A run loop keeps its sources alive
// until they are removed or invalidated; a source may be scheduled in several run loops.
class RunLoopSource : public std::enable_shared_from_this<RunLoopSource> {
public:
    virtual ~RunLoopSource();
    RunLoopSource(const RunLoopSource&) = delete;
    RunLoopSource& operator=(const RunLoopSource&) = delete;

    // The two kinds of source; a run loop tells them apart on every pass.
    enum class Kind { Signal, FileDescriptor };
    Kind kind() const { return m_kind; }

    // Removes the source from every run loop; it never fires again. Thread-safe.
    void invalidate();
    bool isValid() const { return m_valid.load(); }

protected:
    explicit RunLoopSource(Kind kind)
        : m_kind(kind)
    {
    }
    // Wakes every run loop the source is scheduled in, so they look at it again.
    void wakeRunLoops();

private:
    friend class RunLoop;
    void attached(const std::shared_ptr<RunLoop>&);
    void detached(const RunLoop*);

    const Kind m_kind;
    std::atomic<bool> m_valid { true };
    // Guards: m_loops.
    std::mutex m_loopsLock;
    std::vector<std::weak_ptr<RunLoop>> m_loops;
};

// A source that fires when signalled, from any thread: the next turn of a run loop running one of
// its modes calls `perform` once for any number of signals since the last call. A source that is
// never signalled keeps a run loop's mode from being empty.
class SignalSource final : public RunLoopSource {
public:
    static std::shared_ptr<SignalSource> create(std::function<void()> perform = {});

    void signal();
    bool isSignalled() const { return m_signalled.load(); }

private:
    friend class RunLoop;
    explicit SignalSource(std::function<void()> perform);
    // Clears the signal; true when it was set.
    bool takeSignal() { return m_signalled.exchange(false); }

    std::function<void()> m_perform;
    std::atomic<bool> m_signalled { false };
};

// A file descriptor watched with poll(): level-triggered, so the callback runs on every turn while
// the descriptor stays ready for an event of interest. Errors and hang-ups are always reported. The
// source does not own the descriptor; invalidate it before closing the descriptor.
class FileDescriptorSource final : public RunLoopSource {
public:
    enum Event : unsigned {
        Readable = 1u << 0,
        Writable = 1u << 1,
        Failed = 1u << 2, // POLLERR, or a descriptor that is not open
        HungUp = 1u << 3,
    };
    using Callback = std::function<void(unsigned events)>;

    static std::shared_ptr<FileDescriptorSource> create(int fd, unsigned interest, Callback);

    int fd() const { return m_fd; }
    unsigned interest() const { return m_interest.load(); }
    // Changes the events of interest (Readable, Writable); takes effect on the next turn.
    void setInterest(unsigned);

private:
    friend class RunLoop;
    FileDescriptorSource(int fd, unsigned interest, Callback);

    int m_fd;
    std::atomic<unsigned> m_interest;
    Callback m_callback;
};

} // namespace ns
