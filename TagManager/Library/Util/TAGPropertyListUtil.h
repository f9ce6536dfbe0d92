#pragma once

#include "ns/Value.h"

#include <optional>
#include <string>

// Property-list files in the application's Documents folder, by file name.
class TAGPropertyListUtil {
public:
    static std::string plistFilePath(const std::string& name);
    // Nothing for a missing or unreadable file.
    static std::optional<ns::Value> readPropertyList(const std::string& name);
    // Writes a binary property list atomically. False when the value cannot be serialized or the
    // file cannot be written (both logged). A write of an older snapshot than the last one written
    // to the same file does nothing.
    static bool writePropertyList(const std::string& name, const ns::Value& propertyList);
    // Writes on a background queue. The snapshot is taken now; writes of one file land in the
    // order they were asked for, so an older snapshot never replaces a newer one.
    static void writePropertyListAsync(const std::string& name, const ns::Value& propertyList);
    static bool removePropertyList(const std::string& name);

    // Waits (at most 30 seconds) until every asynchronous write asked for so far has finished.
    static bool waitForPendingWritesForTesting();
};
