#pragma once

#include <chrono>

namespace ns {

// A span of time in seconds, fractions allowed: what new interfaces take where the platform's own
// ones take a bare interval, so that a duration cannot be passed where a count or a date is meant.
using Seconds = std::chrono::duration<double>;

} // namespace ns
