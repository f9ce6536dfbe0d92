#pragma once

#include "ns/Error.h"
#include "ns/Value.h"

#include <memory>

namespace cd {
class Context;
}

// The timetable store as a tree of plain values: every timetable with its courses, their classes
// and class times, and the exams, in a stable order. A store that cannot be read is an error, never
// an empty report.
ns::ErrorOr<ns::Value> timetableStoreReport(const std::shared_ptr<cd::Context>&);
