#pragma once

#include "ns/Value.h"

#include <functional>
#include <optional>

// Background work whose result is handed to the main thread.
class TAGAsyncUtil {
public:
    // Runs `work` on the global queue. An exception it raises is logged ("Caught exception: ...")
    // and then no result block runs; otherwise `result`, when given, runs on the main queue with
    // what `work` answered.
    static void invokeAsync(std::function<ns::Value()> work, std::function<void(const ns::Value&)> result = {});
};
