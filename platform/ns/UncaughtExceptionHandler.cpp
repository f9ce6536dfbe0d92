/*
 * Keeps one process-wide handler pointer in an atomic, so threads may set and read it without a
 * lock.
 */
#include "ns/UncaughtExceptionHandler.h"

#include <atomic>

namespace ns {

namespace {
    std::atomic<UncaughtExceptionHandler> s_handler { nullptr };
}

UncaughtExceptionHandler getUncaughtExceptionHandler() { return s_handler.load(); }

void setUncaughtExceptionHandler(UncaughtExceptionHandler handler) { s_handler.store(handler); }

void reportUncaughtException(const Exception& exception)
{
    // Loaded once, so a reset between test and call cannot yield null.
    if (auto handler = s_handler.load())
        handler(&exception);
}

} // namespace ns
