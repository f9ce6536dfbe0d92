#pragma once

#include "ns/Data.h"
#include "ns/Error.h"
#include "ns/Object.h"
#include "ns/Value.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace ns {

class RunLoop;
class SignalSource;
class Stream;

enum class StreamStatus : unsigned {
    NotOpen = 0,
    Opening = 1,
    Open = 2,
    Reading = 3,
    Writing = 4,
    AtEnd = 5,
    Closed = 6,
    Error = 7,
};

enum StreamEvent : unsigned {
    StreamEventNone = 0,
    StreamEventOpenCompleted = 1u << 0,
    StreamEventHasBytesAvailable = 1u << 1,
    StreamEventHasSpaceAvailable = 1u << 2,
    StreamEventErrorOccurred = 1u << 3,
    StreamEventEndEncountered = 1u << 4,
};

// The position of a file stream, in bytes from the start (a number; settable before and after open).
inline constexpr const char* NSStreamFileCurrentOffsetKey = "kCFStreamPropertyFileCurrentOffset";
// What a memory output stream has collected (data).
inline constexpr const char* NSStreamDataWrittenToMemoryStreamKey = "kCFStreamPropertyDataWritten";

class StreamDelegate {
public:
    virtual ~StreamDelegate() = default;
    virtual void streamHandleEvent(Stream&, StreamEvent) = 0;
};

// A stream of bytes in or out. Used synchronously it needs nothing else; scheduled in a run loop
// (in one or more modes) it tells its delegate, on that run loop's turns, that it opened, that
// bytes or space are there, that it ended or that it failed. "Bytes available" and "space
// available" come again only after the delegate read or wrote.
class Stream : public Object {
public:
    ~Stream() override;

    virtual void open() = 0;
    virtual void close();

    StreamStatus streamStatus() const;
    // The error that put the stream in StreamStatus::Error (POSIX domain for files).
    std::optional<Error> streamError() const;

    void setDelegate(const std::shared_ptr<StreamDelegate>&);
    std::shared_ptr<StreamDelegate> delegate() const;

    virtual Value propertyForKey(std::string_view key) const;
    virtual bool setProperty(const Value&, std::string_view key);

    void scheduleInRunLoop(const std::shared_ptr<RunLoop>&, std::string_view mode);
    void removeFromRunLoop(const std::shared_ptr<RunLoop>&, std::string_view mode);

protected:
    Stream() = default;

    void setStatus(StreamStatus);
    // Moves to StreamStatus::Error with `error` and tells the delegate.
    void fail(Error);
    // Queues an event for the delegate; delivered on a turn of a run loop the stream is scheduled in.
    void signalEvent(StreamEvent);

    // Guards: the private state below (status, error, delegate, pending events, schedules) and the
    // subclasses' own buffers.
    mutable std::mutex m_lock;

private:
    struct Schedule {
        std::weak_ptr<RunLoop> runLoop;
        std::string mode;
        std::shared_ptr<SignalSource> source;
    };
    void deliverPendingEvents();
    void wakeSchedulesLocked();

    StreamStatus m_status { StreamStatus::NotOpen };
    std::optional<Error> m_error;
    std::weak_ptr<StreamDelegate> m_delegate;
    unsigned m_pendingEvents { 0 };
    std::vector<Schedule> m_schedules;
};

class InputStream : public Stream {
public:
    static std::shared_ptr<InputStream> inputStreamWithData(Data);
    static std::shared_ptr<InputStream> inputStreamWithFileAtPath(const std::string& path);

    // Up to `length` bytes into `buffer`: the count read, 0 at the end, -1 on an error or when
    // the stream is not open.
    virtual ssize_t read(uint8_t* buffer, size_t length) = 0;
    virtual bool hasBytesAvailable() const = 0;
};

class OutputStream : public Stream {
public:
    static std::shared_ptr<OutputStream> outputStreamToMemory();
    // Creates the file at open, or appends to it when `append` is set.
    static std::shared_ptr<OutputStream> outputStreamToFileAtPath(const std::string& path, bool append);

    // Writes up to `length` bytes: the count written, or -1 on an error or when not open.
    virtual ssize_t write(const uint8_t* buffer, size_t length) = 0;
    virtual bool hasSpaceAvailable() const = 0;
};

} // namespace ns
