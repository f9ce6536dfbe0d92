#pragma once

#include "ns/Format.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ns {

// Where log messages go. The default writes the platform's line to standard error:
//   2014-09-01 08:00:00.000 Veltrane[1234:5678] message
// (local time from the clock). A handler receives the message alone, formatted.
using LogHandler = std::function<void(std::string_view message)>;

// Installs a handler (an empty one restores standard error) and answers the previous handler.
LogHandler setLogHandler(LogHandler);
void logMessage(std::string_view message);

// NSLog: printf-style formatting as ns::format does it, then one line to the log.
template <typename... Args> void log(std::string_view formatString, const Args&... args)
{
    logMessage(format(formatString, args...));
}

// Collects the messages logged while it lives (for tests), instead of writing them out.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> messages() const;

private:
    struct State;
    std::shared_ptr<State> m_state;
    LogHandler m_previous;
};

} // namespace ns
