#pragma once

#include "ns/Error.h"
#include "ns/Value.h"

#include <cstdint>
#include <string>

namespace ns {

// Property-list files of the platform layer itself (user defaults, bundle information). The one
// place that knows the codec, so the readers and writers above never see the format.
// The file is read as FileManager::contentsOfRegularFileAtPath reads (a regular file within the
// bound, nothing that can block); the user defaults and the bundle's information are far smaller
// than the default bound.
inline constexpr uint64_t kMaxPropertyListFileLength = 32 * 1024 * 1024;
ErrorOr<Value> readPropertyListFile(const std::string& path, uint64_t maximumLength = kMaxPropertyListFileLength);
// Writes in the platform's binary format, atomically.
ErrorOr<void> writePropertyListFile(const std::string& path, const Value&);
// Whether the value can be written: null and object references cannot, anywhere inside it.
bool isPropertyListValue(const Value&);

} // namespace ns
