#pragma once

#include "ns/Format.h"

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

// Where the version-3 analytics code writes its lines. Levels: 0 none, 1 error, 2 warning, 3 info,
// 4 verbose; a line is written when the logger's level is at least the line's.
class ANLogger {
public:
    enum Level : unsigned { None = 0, Error = 1, Warning = 2, Info = 3, Verbose = 4 };

    virtual ~ANLogger();
    virtual void verbose(const std::string& message) = 0;
    virtual void info(const std::string& message) = 0;
    virtual void warning(const std::string& message) = 0;
    virtual void error(const std::string& message) = 0;
    virtual unsigned logLevel() const = 0;
    virtual void setLogLevel(unsigned) = 0;
};

// Writes "ERROR: <message>" and its siblings to the system log.
class ANDefaultLogger final : public ANLogger {
public:
    void verbose(const std::string& message) override;
    void info(const std::string& message) override;
    void warning(const std::string& message) override;
    void error(const std::string& message) override;
    unsigned logLevel() const override { return m_level.load(std::memory_order_relaxed); }
    void setLogLevel(unsigned level) override { m_level.store(level, std::memory_order_relaxed); }

private:
    std::atomic<unsigned> m_level { ANLogger::Warning };
};

namespace ANLog {

// The process's analytics logger (ANService's). Replacing it is safe while other threads log.
std::shared_ptr<ANLogger> logger();
void setLogger(std::shared_ptr<ANLogger>);

// Sends one line to the logger at `level`.
void write(ANLogger::Level, const std::string& line);

// "Analytics 3.03c <operation> (<file>:<line>): ", the head of every line the library writes.
std::string prefix(std::string_view operation, std::string_view file, int line);

template <typename... Args>
void line(ANLogger::Level level, std::string_view operation, std::string_view file, int lineNumber,
    std::string_view formatString, const Args&... args)
{
    write(level, prefix(operation, file, lineNumber) + ns::format(formatString, args...));
}

} // namespace ANLog

inline constexpr const char* kANProductName = "Analytics";
inline constexpr const char* kANProductVersion = "3.03c";
