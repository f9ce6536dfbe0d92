/*
 * Reports an uncaught exception as a fatal analytics hit and holds the process briefly so the hit
 * can leave. Installing puts the handler in the process-wide slot and keeps the one found there.
 * When an exception arrives, the handler makes a short text from its name and call stack, sends it
 * through the default tracker, dispatches, turns the run loop and finally calls the kept handler.
 * The kept handler and the "already handling" flag are atomics, since exceptions may come from
 * different threads.
 */
#include "Analytics/ANExceptionHandler.h"

#include "Analytics/ANDictionaryBuilder.h"
#include "Analytics/ANLogger.h"
#include "Analytics/ANService.h"
#include "Analytics/ANTracker.h"
#include "ns/Exception.h"
#include "ns/RunLoop.h"
#include "ns/String.h"
#include "ns/UncaughtExceptionHandler.h"

#include <atomic>
#include <chrono>

namespace {

constexpr const char* kHandlerOperation = "void ANUncaughtExceptionHandler(NSException *)";
constexpr const char* kHandlerFile = "ANExceptionHandler";
constexpr double kSpinSeconds = 5.0;

std::atomic<ns::UncaughtExceptionHandler> s_previousHandler { nullptr };
// Goes from 0 to 1 once and is never set back, so a second exception, on another thread or raised
// during handling, is turned away.
std::atomic<uint32_t> s_handling { 0 };

// Decodes whole code points, so whitespace outside ASCII separates too. A run of separators gives
// no empty pieces: "3  Foundation" yields two.
std::vector<std::string> splitAtWhitespace(std::string_view line)
{
    std::vector<std::string> pieces;
    std::string current;
    size_t offset = 0;
    while (offset < line.size()) {
        size_t start = offset;
        char32_t c = ns::decodeUtf8(line, offset);
        if (ns::isWhitespace(c) || ns::isNewline(c)) {
            if (!current.empty())
                pieces.push_back(std::move(current));
            // A moved-from string has an unspecified value, so it is emptied before it is used
            // again.
            current.clear();
        } else {
            current.append(line.substr(start, offset - start));
        }
    }
    if (!current.empty())
        pieces.push_back(std::move(current));
    return pieces;
}

// The longest prefix of at most `maxUnits` UTF-16 units that ends between two code points.
std::string cutToUtf16Length(const std::string& text, size_t maxUnits)
{
    size_t units = 0;
    size_t offset = 0;
    while (offset < text.size()) {
        size_t next = offset;
        char32_t c = ns::decodeUtf8(text, next);
        // Code points above 0xFFFF take a surrogate pair. With 149 of 150 units used, such a
        // character is left out and the result stays at 149.
        size_t width = c > 0xFFFF ? 2 : 1;
        if (units + width > maxUnits)
            break;
        units += width;
        offset = next;
    }
    return text.substr(0, offset);
}

} // namespace

std::optional<std::string> ANExceptionParser::symbolFromStackFrame(std::string_view line)
{
    auto pieces = splitAtWhitespace(line);
    // The symbol starts at the fourth piece, after frame number, image and address; shorter lines
    // have none.
    if (pieces.size() <= 3)
        return std::nullopt;
    // Class methods of NSException only raise the exception and say nothing about its cause, so
    // their frames are dropped.
    if (pieces[3] == "+[NSException")
        return std::nullopt;
    // A frame of four pieces has no offset: the fourth piece is the whole symbol.
    if (pieces.size() == 4 || pieces[4] == "+")
        return pieces[3];
    // A method name holds one space and was split in two: "-[NSObject" and "foo]" are joined
    // again. In "main + 12" the fifth piece is "+", so "main" was returned above.
    return pieces[3] + " " + pieces[4];
}

std::string ANExceptionParser::exceptionDescription(
    std::string_view name, const std::vector<std::string>& callStack, size_t maxLength)
{
    std::string text(name);
    bool wroteTrace = false;
    // The first two frames are skipped whatever they hold, so a stack of two lines or fewer gives
    // the name alone.
    for (size_t index = 2; index < callStack.size(); ++index) {
        if (maxLength && ns::utf16Length(text) >= maxLength)
            break;
        auto symbol = symbolFromStackFrame(callStack[index]);
        if (!symbol)
            continue;
        // The heading waits for the first usable symbol, so it never stands without one below it.
        if (!wroteTrace) {
            text += "\nTrace:";
            wroteTrace = true;
        }
        text += "\n" + *symbol;
    }
    // The loop tests the length before it appends, so the last symbol can overshoot: 140 units
    // plus a newline and 30 more make 171, cut here to 150.
    if (maxLength && ns::utf16Length(text) > maxLength)
        text = cutToUtf16Length(text, maxLength);
    return text;
}

std::string ANExceptionParser::exceptionDescription(const ns::Exception& exception, size_t maxLength)
{
    std::vector<std::string> callStack;
    for (const auto& line : exception.userInfo().get(kANCallStackSymbolsKey).array())
        callStack.push_back(line.stringValue());
    return exceptionDescription(exception.name(), callStack, maxLength);
}

void ANInstallUncaughtExceptionHandler()
{
    // A second install would otherwise overwrite the kept handler with this one, and the original
    // would be lost.
    auto current = ns::getUncaughtExceptionHandler();
    if (current == &ANUncaughtExceptionHandler)
        return;
    // Kept before the slot changes, so an exception right after the switch already finds the
    // handler to pass on to.
    s_previousHandler.store(current);
    ns::setUncaughtExceptionHandler(&ANUncaughtExceptionHandler);
}

void ANUninstallUncaughtExceptionHandler()
{
    // A handler installed later by other code stays in place.
    if (ns::getUncaughtExceptionHandler() != &ANUncaughtExceptionHandler)
        return;
    ns::setUncaughtExceptionHandler(s_previousHandler.load());
}

void ANUncaughtExceptionHandler(const ns::Exception* exception)
{
    uint32_t expected = 0;
    if (!s_handling.compare_exchange_strong(expected, 1, std::memory_order_seq_cst)) {
        ANLog::line(ANLogger::Warning, kHandlerOperation, kHandlerFile, 45,
            "Bailing on multiple uncaught exceptions: %@", exception ? exception->what() : nullptr);
        return;
    }
    if (!exception)
        return;
    ANLog::line(ANLogger::Warning, kHandlerOperation, kHandlerFile, 49, "Uncaught exception: %@", exception->what());

    auto& service = ANService::sharedInstance();
    if (auto tracker = service.defaultTracker()) {
        auto builder = ANDictionaryBuilder::an_exceptionWithDescription(
            ANExceptionParser::exceptionDescription(*exception, 150), ns::Value(true));
        tracker->an_send(builder->build());
    }
    service.dispatch();

    // Turn this thread's run loop so the hit can be stored and sent (the main queue delivers the
    // answer here when this is the main thread), until it has left or the time is up.
    auto runLoop = ns::RunLoop::current();
    auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::duration<double>(kSpinSeconds)) {
        // Short turns let the pending check run often, so the wait can end well before the time
        // limit.
        runLoop->runModeForRealSeconds(ns::RunLoopDefaultMode, 0.01);
        if (!service.hasPendingHits())
            break;
    }

    // Comes last because the previous handler may end the process.
    if (auto previous = s_previousHandler.load())
        previous(exception);
}
