/*
 * Joins FileManager and PropertyListSerialization into whole-file reads and writes of property
 * lists. NS_TRY hands the error of the first failing step to the caller.
 */
#include "ns/PropertyListFiles.h"

#include "ns/FileManager.h"
#include "ns/PropertyListSerialization.h"

namespace ns {

ErrorOr<Value> readPropertyListFile(const std::string& path, uint64_t maximumLength)
{
    Data contents = NS_TRY(FileManager::defaultManager().contentsOfRegularFileAtPath(path, maximumLength));
    return PropertyListSerialization::propertyListWithData(contents);
}

ErrorOr<void> writePropertyListFile(const std::string& path, const Value& value)
{
    // Checked before anything is encoded or written, so a refused value leaves an existing file
    // untouched.
    if (!isPropertyListValue(value))
        return Error::withDescription(
            NSCocoaErrorDomain, NSPropertyListWriteInvalidError, "Property list invalid for format");
    Data contents = NS_TRY(PropertyListSerialization::dataWithPropertyList(value, PropertyListFormat::Binary));
    return FileManager::defaultManager().writeToFile(path, contents, WriteOptions::Atomic);
}

// Walks arrays and dictionaries recursively, one stack level per nesting, and stops at the first
// unfit element. Empty containers pass.
bool isPropertyListValue(const Value& value)
{
    switch (value.kind()) {
    case Value::Kind::Null:
    // This refuses PropertyListUID objects too, although dataWithPropertyList() accepts them.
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
    // Reached only by a kind outside the enumeration.
    return false;
}

} // namespace ns
