/*
 * Passes each log line to one process-wide logger, picking the method that matches the line's
 * level. The default logger compares that level with its own before it writes, so filtering is
 * left to the logger. The mutex covers fetching and replacing the pointer; a writer then works on
 * its own shared copy, so a logger replaced meanwhile lives until the line is done.
 */
#include "Analytics/ANLogger.h"

#include "ns/Log.h"

#include <mutex>

ANLogger::~ANLogger() = default;

void ANDefaultLogger::verbose(const std::string& message)
{
    if (logLevel() >= Verbose)
        ns::log("VERBOSE: %@", message);
}

void ANDefaultLogger::info(const std::string& message)
{
    if (logLevel() >= Info)
        ns::log("INFO: %@", message);
}

void ANDefaultLogger::warning(const std::string& message)
{
    if (logLevel() >= Warning)
        ns::log("WARNING: %@", message);
}

void ANDefaultLogger::error(const std::string& message)
{
    if (logLevel() >= Error)
        ns::log("ERROR: %@", message);
}

namespace ANLog {

namespace {

    // The analytics thread may still log while the process exits, so these are never destroyed.
    struct LoggerSlot {
        std::mutex lock; // Guards logger.
        std::shared_ptr<ANLogger> logger;
    };

    LoggerSlot& slot()
    {
        // C++ runs this initialisation once, even when several threads arrive together.
        static auto* s_slot = new LoggerSlot;
        return *s_slot;
    }

}

std::shared_ptr<ANLogger> logger()
{
    auto& logger = slot();
    std::lock_guard guard(logger.lock);
    // Also applies after a null logger was set: the next fetch makes a new default one at warning
    // level, so null does not silence logging.
    if (!logger.logger)
        logger.logger = std::make_shared<ANDefaultLogger>();
    return logger.logger;
}

void setLogger(std::shared_ptr<ANLogger> logger)
{
    auto& current = slot();
    std::lock_guard guard(current.lock);
    current.logger = std::move(logger);
}

void write(ANLogger::Level level, const std::string& line)
{
    auto target = logger();
    if (!target)
        return;
    switch (level) {
    case ANLogger::None:
        return;
    case ANLogger::Error:
        target->error(line);
        return;
    case ANLogger::Warning:
        target->warning(line);
        return;
    case ANLogger::Info:
        target->info(line);
        return;
    case ANLogger::Verbose:
        target->verbose(line);
        return;
    }
}

std::string prefix(std::string_view operation, std::string_view file, int line)
{
    return ns::format("%@ %@ %s (%@:%d): ", kANProductName, kANProductVersion, operation, file, line);
}

} // namespace ANLog
