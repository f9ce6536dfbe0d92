#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ns {
class Exception;
}

// The user-info key under which an exception carries its call-stack listing (an array of lines).
inline constexpr const char* kANCallStackSymbolsKey = "NSCallStackSymbols";

// Reads exception names and call stacks into the short text of an exception hit.
class ANExceptionParser {
public:
    ANExceptionParser() = delete;

    // The symbol of one call-stack line ("3  Foundation  0x1000 -[NSObject foo] + 12" gives
    // "-[NSObject foo]"), or nothing.
    static std::optional<std::string> symbolFromStackFrame(std::string_view line);
    // The name, then "\nTrace:" and one line per symbol, cut to `maxLength` UTF-16 units (0: no
    // limit) without splitting a surrogate pair.
    static std::string exceptionDescription(
        std::string_view name, const std::vector<std::string>& callStack, size_t maxLength);
    static std::string exceptionDescription(const ns::Exception&, size_t maxLength);
};

// Installs the analytics handler in the uncaught-exception slot, remembering the one it replaces;
// installing twice never chains the handler to itself.
void ANInstallUncaughtExceptionHandler();
// Puts the remembered handler back, when the analytics handler is the installed one.
void ANUninstallUncaughtExceptionHandler();
// Sends a fatal exception hit through the default tracker, dispatches, keeps the run loop turning
// until the hit has left (at most 5 seconds), then calls the previous handler. Only the first
// exception of the process is reported.
void ANUncaughtExceptionHandler(const ns::Exception*);
