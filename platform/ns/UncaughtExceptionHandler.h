#pragma once

namespace ns {

class Exception;

// The process's uncaught-exception handler slot: whoever reports an exception that nothing caught
// (the runner's top level) calls the installed handler before the process ends.
using UncaughtExceptionHandler = void (*)(const Exception*);

UncaughtExceptionHandler getUncaughtExceptionHandler();
void setUncaughtExceptionHandler(UncaughtExceptionHandler);
// Calls the installed handler, if any.
void reportUncaughtException(const Exception&);

} // namespace ns
