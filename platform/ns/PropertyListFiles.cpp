#include "ns/PropertyListFiles.h"

#include "ns/FileManager.h"

#include <cerrno>
#include <map>
#include <mutex>

namespace ns {

namespace {

    // FIXME: The property-list codec is not in this layer yet; until it is, files written here live in
    // memory for the life of the process and only those can be read back.
    struct MemoryFiles {
        std::mutex lock;
        std::map<std::string, Value> files;
    };

    MemoryFiles& memoryFiles()
    {
        static MemoryFiles* files = new MemoryFiles;
        return *files;
    }

} // namespace

ErrorOr<Value> readPropertyListFile(const std::string& path)
{
    MemoryFiles& m = memoryFiles();
    std::lock_guard guard(m.lock);
    auto it = m.files.find(path);
    if (it == m.files.end())
        return FileManager::errorForPOSIXError(ENOENT, path, false);
    return it->second;
}

ErrorOr<void> writePropertyListFile(const std::string& path, const Value& value)
{
    if (!isPropertyListValue(value))
        return Error::withDescription(NSCocoaErrorDomain, 3851, "Property list invalid for format");
    MemoryFiles& m = memoryFiles();
    std::lock_guard guard(m.lock);
    m.files[path] = value;
    return {};
}

bool isPropertyListValue(const Value& value)
{
    switch (value.kind()) {
    case Value::Kind::Null:
    case Value::Kind::Object:
        return false;
    case Value::Kind::Bool:
    case Value::Kind::Integer:
    case Value::Kind::Real:
    case Value::Kind::String:
    case Value::Kind::Data:
    case Value::Kind::Date:
        return true;
    case Value::Kind::Array:
        for (const Value& element : value.array()) {
            if (!isPropertyListValue(element))
                return false;
        }
        return true;
    case Value::Kind::Dictionary:
        for (const auto& [key, element] : value.dictionary()) {
            if (!isPropertyListValue(element))
                return false;
        }
        return true;
    }
    return false;
}

} // namespace ns
