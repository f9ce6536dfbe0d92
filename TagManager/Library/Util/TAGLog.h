#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

// Severity, from the most talkative: a logger at level L prints messages of severity L and above;
// a level outside 0...4 prints nothing.
enum class TAGLogLevel : int32_t { Verbose = 0, Debug = 1, Info = 2, Warning = 3, Error = 4, None = 5 };

class TAGLogger {
public:
    virtual ~TAGLogger() = default;
    virtual void error(const std::string& message) = 0;
    virtual void warning(const std::string& message) = 0;
    virtual void info(const std::string& message) = 0;
    virtual void debug(const std::string& message) = 0;
    virtual void verbose(const std::string& message) = 0;
    virtual void setLogLevel(int32_t) = 0;
    virtual int32_t logLevel() const = 0;
};

// Writes "TagManager <severity>: <message>" lines to the system log.
class TAGDefaultLogger final : public TAGLogger {
public:
    void error(const std::string& message) override;
    void warning(const std::string& message) override;
    void info(const std::string& message) override;
    void debug(const std::string& message) override;
    void verbose(const std::string& message) override;
    void setLogLevel(int32_t level) override { m_logLevel.store(level); }
    int32_t logLevel() const override { return m_logLevel.load(); }

private:
    std::atomic<int32_t> m_logLevel { int32_t(TAGLogLevel::Warning) };
};

// The facade every part of the tag manager logs through. The logger may be replaced while other
// threads log: each message goes to the logger current when it was sent, which stays alive until
// that message is written.
class TAGLog {
public:
    static void error(const std::string& message);
    static void warning(const std::string& message);
    static void info(const std::string& message);
    static void debug(const std::string& message);
    static void verbose(const std::string& message);

    // A null logger silences the tag manager.
    static void setLogger(std::shared_ptr<TAGLogger>);
    static std::shared_ptr<TAGLogger> logger();
    // The current logger's level; None when there is no logger.
    static int32_t logLevel();
};
