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
// Of the files read here, the store's payment records (rewritten by whatever answers a payment) are
// another program's, and the application's table of file reads holds them with the files of other
// parties. The user defaults, the bundle's information and the local notifications are the
// application's own, and the device description belongs to the device: those stay out of the table,
// though they are read no differently.
inline constexpr uint64_t kMaxPropertyListFileLength = 32 * 1024 * 1024;
ErrorOr<Value> readPropertyListFile(const std::string& path, uint64_t maximumLength = kMaxPropertyListFileLength);
// Writes in the platform's binary format, atomically.
ErrorOr<void> writePropertyListFile(const std::string& path, const Value&);
// Whether the value can be written: null and object references cannot, anywhere inside it.
bool isPropertyListValue(const Value&);

} // namespace ns
