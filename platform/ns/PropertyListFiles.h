#pragma once

#include "ns/Error.h"
#include "ns/Value.h"

#include <string>

namespace ns {

// Property-list files of the platform layer itself (user defaults, bundle information). The one
// place that knows the codec, so the readers and writers above never see the format.
ErrorOr<Value> readPropertyListFile(const std::string& path);
// Writes in the platform's binary format, atomically.
ErrorOr<void> writePropertyListFile(const std::string& path, const Value&);
// Whether the value can be written: null and object references cannot, anywhere inside it.
bool isPropertyListValue(const Value&);

} // namespace ns
