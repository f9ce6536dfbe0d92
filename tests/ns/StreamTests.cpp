/*
 * Exercises input and output streams over memory and files, first by direct calls and then through
 * delegate events on a run loop. The direct tests follow a stream from not open to open, at end,
 * closed or error, and check what reads and writes answer in each state. The event tests set a
 * delegate, schedule the stream and open it, then turn the run loop through TestEnvironment and
 * compare the recorded events. A read or write makes the next event due, so the order of the calls
 * decides the expected sequence.
 */
#include "ns/Stream.h"

#include "ns/RunLoop.h"
#include "support/TestEnvironment.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using ns::InputStream;
using ns::OutputStream;
using ns::StreamStatus;

// Stops on 0 and on -1 alike, so a caller that must tell the end from an error has to look at the
// stream's status afterwards. The last read, which finds nothing, is also what brings a file
// stream to its end.
std::string readAll(InputStream& stream, size_t chunk)
{
    std::string out;
    std::vector<uint8_t> buffer(chunk);
    for (;;) {
        ssize_t count = stream.read(buffer.data(), buffer.size());
        if (count <= 0)
            break;
        out.append(reinterpret_cast<const char*>(buffer.data()), size_t(count));
    }
    return out;
}

TEST(Stream, ReadsMemoryAndFilesWithoutARunLoop)
{
    test::TempDir dir;
    test::writeFile(dir / "file", "hello stream world");
    // Both sources go through the same checks, since a caller must not be able to tell them apart.
    for (bool fromFile : { false, true }) {
        SCOPED_TRACE(fromFile ? "file" : "memory");
        auto stream = fromFile ? InputStream::inputStreamWithFileAtPath((dir / "file").string())
                               : InputStream::inputStreamWithData(ns::Data::fromString("hello stream world"));
        uint8_t byte;
        EXPECT_EQ(stream->streamStatus(), StreamStatus::NotOpen);
        // Before opening and after closing a read answers -1, while at the end it answers 0, so
        // the two cases stay distinct.
        EXPECT_EQ(stream->read(&byte, 1), -1);
        stream->open();
        EXPECT_EQ(stream->streamStatus(), StreamStatus::Open);
        EXPECT_TRUE(stream->hasBytesAvailable());
        EXPECT_EQ(readAll(*stream, 5), "hello stream world");
        EXPECT_EQ(stream->streamStatus(), StreamStatus::AtEnd);
        EXPECT_EQ(stream->read(&byte, 1), 0);
        EXPECT_FALSE(stream->hasBytesAvailable());
        stream->close();
        EXPECT_EQ(stream->streamStatus(), StreamStatus::Closed);
        EXPECT_EQ(stream->read(&byte, 1), -1);
    }
    // With no data at all, a memory stream is at its end as soon as it opens, without a read.
    auto empty = InputStream::inputStreamWithData(ns::Data());
    empty->open();
    EXPECT_EQ(empty->streamStatus(), StreamStatus::AtEnd);
    EXPECT_FALSE(empty->hasBytesAvailable());
}

TEST(Stream, FileStreamsStartAtAnOffsetAndReportErrors)
{
    test::TempDir dir;
    test::writeFile(dir / "file", "0123456789");
    auto stream = InputStream::inputStreamWithFileAtPath((dir / "file").string());
    // An offset set before opening is kept until the open: skipping six of the ten bytes leaves
    // "6789".
    EXPECT_TRUE(stream->setProperty(ns::Value(6), ns::NSStreamFileCurrentOffsetKey));
    stream->open();
    EXPECT_EQ(readAll(*stream, 3), "6789");
    // The offset counts from the start of the file, not from where reading began: 6 + 4 bytes read
    // = 10.
    EXPECT_EQ(stream->propertyForKey(ns::NSStreamFileCurrentOffsetKey).integerValue(), 10);
    // Moving back works even after the end was reached, and reading goes on from byte 2.
    EXPECT_TRUE(stream->setProperty(ns::Value(2), ns::NSStreamFileCurrentOffsetKey));
    EXPECT_EQ(readAll(*stream, 100), "23456789");

    // The failure of an open shows in the status and in streamError(), which carries the errno
    // value as its code.
    auto missing = InputStream::inputStreamWithFileAtPath((dir / "missing").string());
    missing->open();
    EXPECT_EQ(missing->streamStatus(), StreamStatus::Error);
    ASSERT_TRUE(missing->streamError());
    EXPECT_EQ(missing->streamError()->domain(), ns::NSPOSIXErrorDomain);
    EXPECT_EQ(missing->streamError()->code(), ENOENT);
    uint8_t byte;
    EXPECT_EQ(missing->read(&byte, 1), -1);

    // The parent directory does not exist and the stream does not create it, so the open fails
    // with ENOENT.
    auto nowhere = OutputStream::outputStreamToFileAtPath((dir / "missing/file").string(), false);
    nowhere->open();
    EXPECT_EQ(nowhere->streamStatus(), StreamStatus::Error);
    EXPECT_EQ(nowhere->streamError()->code(), ENOENT);
    EXPECT_EQ(nowhere->write(&byte, 1), -1);
}

TEST(Stream, WritesToMemoryAndToFilesAppendingOrNot)
{
    auto memory = OutputStream::outputStreamToMemory();
    // The zero byte in the middle shows that writes go by the count and do not stop at a
    // terminator.
    const uint8_t bytes[] = { 'a', 'b', 0, 'c' };
    EXPECT_EQ(memory->write(bytes, 4), -1);
    memory->open();
    EXPECT_TRUE(memory->hasSpaceAvailable());
    EXPECT_EQ(memory->write(bytes, 4), 4);
    EXPECT_EQ(memory->write(bytes, 2), 2);
    // Four bytes and then two make six. The explicit length is needed on the expected side too, or
    // the string would end at the zero byte.
    EXPECT_EQ(memory->propertyForKey(ns::NSStreamDataWrittenToMemoryStreamKey).data(),
        ns::Data(std::string("ab\0cab", 6).data(), 6));

    test::TempDir dir;
    std::string path = (dir / "out").string();
    test::writeFile(path, "old ");
    // The file goes from "old " to "old new " by appending, to "new " when opened without
    // appending, and to "new new " by appending again.
    for (bool append : { true, false, true }) {
        auto file = OutputStream::outputStreamToFileAtPath(path, append);
        file->open();
        EXPECT_EQ(file->write(reinterpret_cast<const uint8_t*>("new "), 4), 4);
        file->close();
    }
    EXPECT_EQ(test::readFile(path), "new new ");
}

// Notes each event before handing it to onEvent, so the list already holds the event being
// handled. The stream does not keep its delegate alive, so a test must hold the shared pointer for
// as long as it wants events.
struct StreamRecorder : ns::StreamDelegate {
    std::vector<ns::StreamEvent> events;
    std::function<void(ns::Stream&, ns::StreamEvent)> onEvent;
    void streamHandleEvent(ns::Stream& stream, ns::StreamEvent event) override
    {
        events.push_back(event);
        if (onEvent)
            onEvent(stream, event);
    }
};

using Events = std::vector<ns::StreamEvent>;
constexpr auto Opened = ns::StreamEventOpenCompleted;
constexpr auto Bytes = ns::StreamEventHasBytesAvailable;
constexpr auto Space = ns::StreamEventHasSpaceAvailable;
constexpr auto Ended = ns::StreamEventEndEncountered;
constexpr auto Failed = ns::StreamEventErrorOccurred;

TEST(StreamEvents, ComeOnTheRunLoopAsTheDelegateReads)
{
    ns::TestEnvironment environment;
    auto stream = InputStream::inputStreamWithData(ns::Data::fromString("0123456789"));
    auto recorder = std::make_shared<StreamRecorder>();
    std::string received;
    // Reading inside the callback makes the next event due. Ten bytes through a buffer of four
    // come as 4, 4 and 2, hence three Bytes events before Ended.
    recorder->onEvent = [&](ns::Stream&, ns::StreamEvent event) {
        if (event != Bytes)
            return;
        uint8_t buffer[4];
        ssize_t count = stream->read(buffer, sizeof buffer);
        received.append(reinterpret_cast<const char*>(buffer), size_t(count));
    };
    stream->setDelegate(recorder);
    stream->scheduleInRunLoop(ns::RunLoop::main(), ns::RunLoopDefaultMode);
    stream->open();
    // Nothing is told before the run loop turns.
    EXPECT_TRUE(recorder->events.empty());
    environment.runUntilIdle();
    EXPECT_EQ(recorder->events, (Events { Opened, Bytes, Bytes, Bytes, Ended }));
    EXPECT_EQ(received, "0123456789");
}

TEST(StreamEvents, BytesAvailableComesAgainOnlyAfterARead)
{
    ns::TestEnvironment environment;
    test::TempDir dir;
    test::writeFile(dir / "file", "abc");
    auto stream = InputStream::inputStreamWithFileAtPath((dir / "file").string());
    auto recorder = std::make_shared<StreamRecorder>();
    stream->setDelegate(recorder);
    stream->scheduleInRunLoop(ns::RunLoop::main(), ns::RunLoopDefaultMode);
    stream->open();
    environment.runUntilIdle();
    // The second run adds nothing, as the bytes already announced have not been read yet.
    environment.runUntilIdle();
    EXPECT_EQ(recorder->events, (Events { Opened, Bytes }));
    // A file's end shows when a read finds nothing more.
    EXPECT_EQ(readAll(*stream, 100), "abc");
    // readAll gets the three bytes and then a read of 0. Both the further Bytes event and Ended
    // are still delivered, although nothing is left to read.
    environment.runUntilIdle();
    EXPECT_EQ(recorder->events, (Events { Opened, Bytes, Bytes, Ended }));
}

TEST(StreamEvents, ArriveOnlyInTheModesTheStreamIsScheduledIn)
{
    ns::TestEnvironment environment;
    const char* privateMode = "HTRequestRunLoopMode";
    auto stream = OutputStream::outputStreamToMemory();
    auto recorder = std::make_shared<StreamRecorder>();
    stream->setDelegate(recorder);
    stream->scheduleInRunLoop(ns::RunLoop::main(), privateMode);
    stream->open();
    // This run is in the default mode, where the stream is not scheduled, so even Opened has to
    // wait for the private mode.
    environment.runUntilIdle();
    EXPECT_TRUE(recorder->events.empty());
    environment.runUntilIdle(privateMode);
    EXPECT_EQ(recorder->events, (Events { Opened, Space }));

    // Unscheduled, it tells nothing more.
    stream->removeFromRunLoop(ns::RunLoop::main(), privateMode);
    // The write makes another Space event due while the stream is unscheduled. It is held back,
    // not lost.
    EXPECT_EQ(stream->write(reinterpret_cast<const uint8_t*>("x"), 1), 1);
    environment.runUntilIdle(privateMode);
    EXPECT_EQ(recorder->events, (Events { Opened, Space }));
    // Scheduled again, the pending event comes.
    stream->scheduleInRunLoop(ns::RunLoop::main(), ns::RunLoopDefaultMode);
    environment.runUntilIdle();
    EXPECT_EQ(recorder->events, (Events { Opened, Space, Space }));
}

TEST(StreamEvents, AFailedOpenTellsOnlyTheError)
{
    ns::TestEnvironment environment;
    test::TempDir dir;
    auto stream = InputStream::inputStreamWithFileAtPath((dir / "missing").string());
    auto recorder = std::make_shared<StreamRecorder>();
    stream->setDelegate(recorder);
    stream->scheduleInRunLoop(ns::RunLoop::main(), ns::RunLoopDefaultMode);
    stream->open();
    environment.runUntilIdle();
    // Opened does not come before the error, so a delegate cannot count on seeing it first.
    EXPECT_EQ(recorder->events, (Events { Failed }));
}

TEST(StreamEvents, AnOutputStreamWritesAFileAsSpaceComes)
{
    ns::TestEnvironment environment;
    test::TempDir dir;
    std::string path = (dir / "out").string();
    auto stream = OutputStream::outputStreamToFileAtPath(path, false);
    auto recorder = std::make_shared<StreamRecorder>();
    std::string text = "chunk one, chunk two, chunk three";
    size_t written = 0;
    recorder->onEvent = [&](ns::Stream&, ns::StreamEvent event) {
        if (event != Space)
            return;
        // The close waits for one more Space event after the last write. The 33 characters go out
        // as 10, 10, 10 and 3, and the fifth Space event closes the stream from inside its own
        // callback.
        if (written == text.size()) {
            stream->close();
            return;
        }
        size_t length = std::min<size_t>(10, text.size() - written);
        // The position moves by what write answered, not by the length asked for, so a short write
        // would resume at the right byte.
        written += size_t(stream->write(reinterpret_cast<const uint8_t*>(text.data() + written), length));
    };
    stream->setDelegate(recorder);
    stream->scheduleInRunLoop(ns::RunLoop::main(), ns::RunLoopDefaultMode);
    stream->open();
    environment.runUntilIdle();
    EXPECT_EQ(test::readFile(path), text);
    EXPECT_EQ(stream->streamStatus(), StreamStatus::Closed);
    EXPECT_EQ(recorder->events.size(), 6u); // opened, then space for four writes and the close
}

TEST(StreamEvents, AGoneDelegateIsNeverCalled)
{
    ns::TestEnvironment environment;
    auto stream = InputStream::inputStreamWithData(ns::Data::fromString("x"));
    // The counter is shared with the callback by value, so it can still be read once the recorder
    // is gone.
    auto calls = std::make_shared<int>(0);
    auto recorder = std::make_shared<StreamRecorder>();
    recorder->onEvent = [calls](ns::Stream&, ns::StreamEvent) { ++*calls; };
    stream->setDelegate(recorder);
    stream->scheduleInRunLoop(ns::RunLoop::main(), ns::RunLoopDefaultMode);
    stream->open();
    // This drops the last owner while the open event is still waiting. Had the stream owned its
    // delegate, the run below would raise the counter.
    recorder.reset();
    environment.runUntilIdle();
    EXPECT_EQ(*calls, 0);
    EXPECT_EQ(stream->delegate(), nullptr);
}

} // namespace
