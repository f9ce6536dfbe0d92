/*
 * Carries bytes in and out of memory and files, and reports to a delegate through run loops. A
 * concrete stream changes its status first and then queues an event as a bit in one shared mask,
 * which signals the source of each schedule. A signalled source calls back into
 * deliverPendingEvents, which empties the mask and calls the delegate without holding the lock.
 * Reads and writes do their work at once, whether or not the stream is scheduled. The concrete
 * streams open only from NotOpen, a state nothing here returns to, so a closed or failed stream
 * cannot be opened again.
 */
#include "ns/Stream.h"

#include "ns/RunLoop.h"
#include "ns/RunLoopSource.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace ns {

namespace {

    Error posixError(int errorNumber)
    {
        return Error::withDescription(NSPOSIXErrorDomain, errorNumber, std::strerror(errorNumber));
    }

} // namespace

// No lock is needed: the source callbacks hold only weak references, so once destruction has begun
// none of them can get hold of the stream.
Stream::~Stream()
{
    for (auto& schedule : m_schedules)
        schedule.source->invalidate();
}

// An Error status survives closing, so that streamStatus and streamError still tell why the stream
// stopped. The schedules stay in place; only removeFromRunLoop or the destructor ends them.
void Stream::close()
{
    std::lock_guard guard(m_lock);
    if (m_status != StreamStatus::Error)
        m_status = StreamStatus::Closed;
    // Events queued before the close but not yet delivered are dropped.
    m_pendingEvents = 0;
}

StreamStatus Stream::streamStatus() const
{
    std::lock_guard guard(m_lock);
    return m_status;
}

std::optional<Error> Stream::streamError() const
{
    std::lock_guard guard(m_lock);
    return m_error;
}

// The delegate is held weakly, so its owner must keep it alive; once it is gone, delegate()
// answers null and events are discarded on delivery.
void Stream::setDelegate(const std::shared_ptr<StreamDelegate>& delegate)
{
    std::lock_guard guard(m_lock);
    m_delegate = delegate;
}

std::shared_ptr<StreamDelegate> Stream::delegate() const
{
    std::lock_guard guard(m_lock);
    return m_delegate.lock();
}

Value Stream::propertyForKey(std::string_view) const { return Value(); }

bool Stream::setProperty(const Value&, std::string_view) { return false; }

void Stream::setStatus(StreamStatus status)
{
    std::lock_guard guard(m_lock);
    m_status = status;
}

// Status and error change under one lock, so a thread that sees Error from here also finds m_error
// set. The inner block must end before signalEvent, which takes the same non-recursive mutex.
void Stream::fail(Error error)
{
    {
        std::lock_guard guard(m_lock);
        m_status = StreamStatus::Error;
        m_error = std::move(error);
    }
    signalEvent(StreamEventErrorOccurred);
}

// Events are merged, not counted: two successful reads before the run loop's next turn leave one
// HasBytesAvailable bit and lead to one call. With no schedule yet, the bits simply wait in the
// mask.
void Stream::signalEvent(StreamEvent event)
{
    std::lock_guard guard(m_lock);
    m_pendingEvents |= event;
    wakeSchedulesLocked();
}

// The caller must hold m_lock, since both the mask and the schedule list are read here.
void Stream::wakeSchedulesLocked()
{
    if (!m_pendingEvents)
        return;
    for (auto& schedule : m_schedules)
        schedule.source->signal();
}

// The stream must already be owned by a shared_ptr, because shared_from_this is used below.
// Scheduling twice in the same run loop and mode has no further effect.
void Stream::scheduleInRunLoop(const std::shared_ptr<RunLoop>& runLoop, std::string_view mode)
{
    if (!runLoop)
        return;
    std::lock_guard guard(m_lock);
    for (auto& schedule : m_schedules) {
        if (schedule.runLoop.lock() == runLoop && schedule.mode == mode)
            return;
    }
    // A strong reference would make a cycle, the stream owning the source and the source's
    // callback owning the stream, and neither would ever be freed.
    std::weak_ptr<Stream> weakSelf = std::static_pointer_cast<Stream>(shared_from_this());
    auto source = SignalSource::create([weakSelf] {
        if (auto self = weakSelf.lock())
            self->deliverPendingEvents();
    });
    m_schedules.push_back({ runLoop, std::string(mode), source });
    runLoop->addSource(source, mode);
    // Events queued before this schedule existed, such as those of an open() called first, had no
    // source to signal, so the new one is signalled now.
    if (m_pendingEvents)
        source->signal();
}

// Pending events are left in the mask, so a stream moved to another run loop or mode still
// delivers them there.
void Stream::removeFromRunLoop(const std::shared_ptr<RunLoop>& runLoop, std::string_view mode)
{
    std::shared_ptr<SignalSource> removed;
    {
        std::lock_guard guard(m_lock);
        auto it = std::find_if(m_schedules.begin(), m_schedules.end(),
            [&](const Schedule& schedule) { return schedule.runLoop.lock() == runLoop && schedule.mode == mode; });
        if (it == m_schedules.end())
            return;
        removed = it->source;
        m_schedules.erase(it);
    }
    // Done after the lock is released, so that no source code runs under m_lock, which the
    // source's callback takes as well. The local pointer keeps the source alive after its schedule
    // is erased.
    removed->invalidate();
}

// Runs as the callback of each schedule's source. When several were signalled, the first to run
// takes the whole mask and the others find it empty and tell nothing.
void Stream::deliverPendingEvents()
{
    unsigned events;
    std::shared_ptr<StreamDelegate> target;
    {
        std::lock_guard guard(m_lock);
        events = m_pendingEvents;
        // Cleared before the delegate is called, so that a read or write made inside the callback
        // queues a fresh event for a later turn instead of having it wiped.
        m_pendingEvents = 0;
        if (m_status == StreamStatus::Closed || m_status == StreamStatus::NotOpen)
            return;
        // The strong reference keeps the delegate alive through the whole loop, even if its owner
        // lets go of it during a callback.
        target = m_delegate.lock();
    }
    if (!target)
        return;
    // In the order they happen to a stream; after an error nothing else is told.
    for (StreamEvent event : { StreamEventOpenCompleted, StreamEventErrorOccurred, StreamEventHasBytesAvailable,
             StreamEventHasSpaceAvailable, StreamEventEndEncountered }) {
        if (!(events & event))
            continue;
        // Read again for each event, since the delegate may have closed the stream, or made it
        // fail, while handling the previous one.
        StreamStatus status = streamStatus();
        if (status == StreamStatus::Closed)
            return;
        // Covers a failure during this loop: if a read made while handling OpenCompleted fails,
        // the HasBytesAvailable taken earlier is skipped, and the new ErrorOccurred bit comes in a
        // later delivery.
        if (status == StreamStatus::Error && event != StreamEventErrorOccurred && event != StreamEventOpenCompleted)
            continue;
        target->streamHandleEvent(*this, event);
        if (event == StreamEventErrorOccurred)
            return;
    }
}

namespace {

    // Reads from a block of data held in memory. m_position never passes the data's length, so the
    // subtraction in read cannot wrap.
    class DataInputStream final : public InputStream {
    public:
        explicit DataInputStream(Data data)
            : m_data(std::move(data))
        {
        }

        void open() override
        {
            if (streamStatus() != StreamStatus::NotOpen)
                return;
            // Empty data goes straight to AtEnd, and the delegate hears of the opening and the end
            // without any bytes event between them.
            bool empty = m_data.isEmpty();
            setStatus(empty ? StreamStatus::AtEnd : StreamStatus::Open);
            signalEvent(StreamEvent(
                StreamEventOpenCompleted | (empty ? StreamEventEndEncountered : StreamEventHasBytesAvailable)));
        }

        ssize_t read(uint8_t* buffer, size_t length) override
        {
            StreamStatus status = streamStatus();
            // Checked before the Open test, so that reading on after the end keeps answering 0 and
            // not -1.
            if (status == StreamStatus::AtEnd)
                return 0;
            if (status != StreamStatus::Open || (!buffer && length))
                return -1;
            size_t count = std::min(length, m_data.length() - m_position);
            if (count)
                std::memcpy(buffer, m_data.bytes() + m_position, count);
            m_position += count;
            // A memory stream knows its end at once: the read that takes the last bytes ends it.
            if (m_position >= m_data.length()) {
                setStatus(StreamStatus::AtEnd);
                signalEvent(StreamEventEndEncountered);
            } else {
                signalEvent(StreamEventHasBytesAvailable);
            }
            return ssize_t(count);
        }

        bool hasBytesAvailable() const override
        {
            return streamStatus() == StreamStatus::Open && m_position < m_data.length();
        }

    private:
        Data m_data;
        size_t m_position { 0 };
    };

    // Reads a file through a POSIX descriptor. m_offset mirrors the file position: it holds the
    // wanted start before opening and is advanced by each successful read.
    class FileInputStream final : public InputStream {
    public:
        explicit FileInputStream(std::string path)
            : m_path(std::move(path))
        {
        }
        ~FileInputStream() override
        {
            if (m_fd >= 0)
                ::close(m_fd);
        }

        void open() override
        {
            if (streamStatus() != StreamStatus::NotOpen)
                return;
            setStatus(StreamStatus::Opening);
            m_fd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
            // The seek is made only for a non-zero start. If it fails, the descriptor stays in
            // m_fd until close() or the destructor releases it.
            if (m_fd < 0 || (m_offset && ::lseek(m_fd, off_t(m_offset), SEEK_SET) < 0)) {
                fail(posixError(errno));
                return;
            }
            setStatus(StreamStatus::Open);
            signalEvent(StreamEvent(StreamEventOpenCompleted | StreamEventHasBytesAvailable));
        }

        void close() override
        {
            Stream::close();
            if (m_fd >= 0)
                ::close(m_fd);
            // Resetting to -1 stops the destructor from closing the same number again, which the
            // system may by then have given to another file.
            m_fd = -1;
        }

        ssize_t read(uint8_t* buffer, size_t length) override
        {
            StreamStatus status = streamStatus();
            if (status == StreamStatus::AtEnd)
                return 0;
            if (status != StreamStatus::Open || (!buffer && length))
                return -1;
            ssize_t count;
            // A call interrupted by a signal before it moved any data is repeated and does not
            // count as a failure.
            do
                count = ::read(m_fd, buffer, length);
            while (count < 0 && errno == EINTR);
            if (count < 0) {
                fail(posixError(errno));
                return -1;
            }
            m_offset += uint64_t(count);
            // A file may still grow, so its end is known only when a read finds nothing.
            if (count == 0 && length) {
                setStatus(StreamStatus::AtEnd);
                signalEvent(StreamEventEndEncountered);
            } else {
                signalEvent(StreamEventHasBytesAvailable);
            }
            return count;
        }

        bool hasBytesAvailable() const override { return streamStatus() == StreamStatus::Open; }

        Value propertyForKey(std::string_view key) const override
        {
            if (key == NSStreamFileCurrentOffsetKey)
                return Value(m_offset);
            return Value();
        }

        // Accepts only a non-negative number for the offset key. Before opening, the value is just
        // remembered for open(); afterwards the descriptor is moved at once, and m_offset changes
        // only if that succeeds.
        bool setProperty(const Value& value, std::string_view key) override
        {
            if (key != NSStreamFileCurrentOffsetKey || !value.isNumber() || value.integerValue() < 0)
                return false;
            StreamStatus status = streamStatus();
            if (status == StreamStatus::NotOpen) {
                m_offset = uint64_t(value.integerValue());
                return true;
            }
            if ((status != StreamStatus::Open && status != StreamStatus::AtEnd)
                || ::lseek(m_fd, off_t(value.integerValue()), SEEK_SET) < 0)
                return false;
            m_offset = uint64_t(value.integerValue());
            // Moving the position of a stream at its end makes it readable again; should there be
            // nothing at the new place, the next read puts it back to AtEnd.
            if (status == StreamStatus::AtEnd) {
                setStatus(StreamStatus::Open);
                signalEvent(StreamEventHasBytesAvailable);
            }
            return true;
        }

    private:
        std::string m_path;
        int m_fd { -1 };
        uint64_t m_offset { 0 };
    };

    class MemoryOutputStream final : public OutputStream {
    public:
        void open() override
        {
            if (streamStatus() != StreamStatus::NotOpen)
                return;
            setStatus(StreamStatus::Open);
            signalEvent(StreamEvent(StreamEventOpenCompleted | StreamEventHasSpaceAvailable));
        }

        ssize_t write(const uint8_t* buffer, size_t length) override
        {
            if (streamStatus() != StreamStatus::Open || (!buffer && length))
                return -1;
            {
                // The block releases the lock before signalEvent, which locks the same mutex and
                // would otherwise block on itself.
                std::lock_guard guard(m_lock);
                m_written.append(buffer, length);
            }
            signalEvent(StreamEventHasSpaceAvailable);
            return ssize_t(length);
        }

        bool hasSpaceAvailable() const override { return streamStatus() == StreamStatus::Open; }

        // The status is not looked at, so the collected bytes can still be fetched after the
        // stream is closed.
        Value propertyForKey(std::string_view key) const override
        {
            if (key != NSStreamDataWrittenToMemoryStreamKey)
                return Value();
            std::lock_guard guard(m_lock);
            return Value(m_written);
        }

    private:
        Data m_written;
    };

    // Writes a file through a POSIX descriptor, created by open() if it does not exist; an
    // existing file is emptied unless m_append is set.
    class FileOutputStream final : public OutputStream {
    public:
        FileOutputStream(std::string path, bool append)
            : m_path(std::move(path))
            , m_append(append)
        {
        }
        ~FileOutputStream() override
        {
            if (m_fd >= 0)
                ::close(m_fd);
        }

        void open() override
        {
            if (streamStatus() != StreamStatus::NotOpen)
                return;
            setStatus(StreamStatus::Opening);
            m_fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (m_append ? O_APPEND : O_TRUNC), 0644);
            if (m_fd < 0) {
                fail(posixError(errno));
                return;
            }
            setStatus(StreamStatus::Open);
            signalEvent(StreamEvent(StreamEventOpenCompleted | StreamEventHasSpaceAvailable));
        }

        void close() override
        {
            Stream::close();
            if (m_fd >= 0)
                ::close(m_fd);
            m_fd = -1;
        }

        // The system may take fewer bytes than offered. The count is passed on as it is, so the
        // caller must write the rest itself, for instance at the next HasSpaceAvailable.
        ssize_t write(const uint8_t* buffer, size_t length) override
        {
            if (streamStatus() != StreamStatus::Open || (!buffer && length))
                return -1;
            ssize_t count;
            do
                count = ::write(m_fd, buffer, length);
            while (count < 0 && errno == EINTR);
            if (count < 0) {
                fail(posixError(errno));
                return -1;
            }
            signalEvent(StreamEventHasSpaceAvailable);
            return count;
        }

        bool hasSpaceAvailable() const override { return streamStatus() == StreamStatus::Open; }

        Value propertyForKey(std::string_view key) const override
        {
            if (key != NSStreamFileCurrentOffsetKey || m_fd < 0)
                return Value();
            off_t offset = ::lseek(m_fd, 0, SEEK_CUR);
            return offset < 0 ? Value() : Value(int64_t(offset));
        }

    private:
        std::string m_path;
        bool m_append;
        int m_fd { -1 };
    };

} // namespace

std::shared_ptr<InputStream> InputStream::inputStreamWithData(Data data)
{
    return std::make_shared<DataInputStream>(std::move(data));
}

// The path is only stored here; a file that is missing or cannot be read shows up as an Error
// status once open() is called.
std::shared_ptr<InputStream> InputStream::inputStreamWithFileAtPath(const std::string& path)
{
    return std::make_shared<FileInputStream>(path);
}

std::shared_ptr<OutputStream> OutputStream::outputStreamToMemory() { return std::make_shared<MemoryOutputStream>(); }

std::shared_ptr<OutputStream> OutputStream::outputStreamToFileAtPath(const std::string& path, bool append)
{
    return std::make_shared<FileOutputStream>(path, append);
}

} // namespace ns
