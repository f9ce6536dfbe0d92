#pragma once

#include "ns/Value.h"

#include <memory>

namespace cd {
class Context;
}

// The timetable store as a tree of plain values: every timetable with its courses, their classes
// and class times, and the exams, in a stable order.
ns::Value timetableStoreReport(const std::shared_ptr<cd::Context>&);
