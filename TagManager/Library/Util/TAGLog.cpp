/*
 * Passes messages from the static TAGLog functions to whichever logger is installed, and
 * implements the default logger that writes to the system log. Each call fetches the logger
 * through current() and hands the message on, or drops it when the logger is null. Level filtering
 * belongs to the logger; the TAGLog functions check no level themselves.
 */
#include "TagManager/Library/Util/TAGLog.h"

#include "ns/Log.h"

#include <mutex>

namespace {

bool prints(int32_t loggerLevel, TAGLogLevel severity)
{
    // At level Warning (3), an Error (4) passes and an Info (2) does not. The lower bound matters
    // for negative levels, which would otherwise pass every severity.
    return loggerLevel >= 0 && loggerLevel <= int32_t(TAGLogLevel::Error) && loggerLevel <= int32_t(severity);
}

struct LoggerSlot {
    std::mutex mutex;
    // Guards: logger.
    std::shared_ptr<TAGLogger> logger = std::make_shared<TAGDefaultLogger>();
};

LoggerSlot& slot()
{
    // Never freed, so code that runs during process exit can still log.
    static auto* s = new LoggerSlot;
    return *s;
}

// Returns a shared copy and releases the lock before the logger is used, so a slow logger does not
// hold up setLogger, and a logger that itself calls TAGLog does not deadlock on this mutex.
std::shared_ptr<TAGLogger> current()
{
    auto& s = slot();
    std::lock_guard lock(s.mutex);
    return s.logger;
}

} // namespace

void TAGDefaultLogger::error(const std::string& message)
{
    if (prints(logLevel(), TAGLogLevel::Error))
        ns::log("%@ error: %@", "TagManager", message);
}

void TAGDefaultLogger::warning(const std::string& message)
{
    if (prints(logLevel(), TAGLogLevel::Warning))
        ns::log("%@ warning: %@", "TagManager", message);
}

void TAGDefaultLogger::info(const std::string& message)
{
    if (prints(logLevel(), TAGLogLevel::Info))
        ns::log("%@ info: %@", "TagManager", message);
}

void TAGDefaultLogger::debug(const std::string& message)
{
    if (prints(logLevel(), TAGLogLevel::Debug))
        ns::log("%@ debug: %@", "TagManager", message);
}

void TAGDefaultLogger::verbose(const std::string& message)
{
    if (prints(logLevel(), TAGLogLevel::Verbose))
        ns::log("%@ verbose: %@", "TagManager", message);
}

void TAGLog::error(const std::string& message)
{
    if (auto logger = current())
        logger->error(message);
}

void TAGLog::warning(const std::string& message)
{
    if (auto logger = current())
        logger->warning(message);
}

void TAGLog::info(const std::string& message)
{
    if (auto logger = current())
        logger->info(message);
}

void TAGLog::debug(const std::string& message)
{
    if (auto logger = current())
        logger->debug(message);
}

void TAGLog::verbose(const std::string& message)
{
    if (auto logger = current())
        logger->verbose(message);
}

void TAGLog::setLogger(std::shared_ptr<TAGLogger> logger)
{
    auto& s = slot();
    std::lock_guard lock(s.mutex);
    s.logger = std::move(logger);
}

std::shared_ptr<TAGLogger> TAGLog::logger() { return current(); }

int32_t TAGLog::logLevel()
{
    auto logger = current();
    return logger ? logger->logLevel() : int32_t(TAGLogLevel::None);
}
