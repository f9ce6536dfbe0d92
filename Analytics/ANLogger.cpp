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
    std::mutex s_lock; // Guards s_logger.
    std::shared_ptr<ANLogger> s_logger;
}

std::shared_ptr<ANLogger> logger()
{
    std::lock_guard guard(s_lock);
    if (!s_logger)
        s_logger = std::make_shared<ANDefaultLogger>();
    return s_logger;
}

void setLogger(std::shared_ptr<ANLogger> logger)
{
    std::lock_guard guard(s_lock);
    s_logger = std::move(logger);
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
