#pragma once

// The container schema's entry points that callers need without the protobuf headers: the
// registries of extensions, parsing that checks required fields, and the structural value hash.
// The messages themselves are in the generated TagManager/Schema/*.pb.h headers; include those
// only where a message is built or read field by field.

#include "ns/Error.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace veltrane::tagmanager {
class TAGPValue;
}

// The extensions one schema file knows, by the number they extend TAGPValue with. A registry
// includes the registries of the files it imports.
class TAGPExtensionRegistry {
public:
    explicit TAGPExtensionRegistry(std::vector<int> numbers)
        : m_numbers(std::move(numbers))
    {
    }
    const std::vector<int>& extensionNumbers() const { return m_numbers; }
    bool containsExtension(int number) const;

private:
    std::vector<int> m_numbers;
};

struct TAGPTypeSystemRoot {
    static const TAGPExtensionRegistry& extensionRegistry();
};
struct TAGPServingRoot {
    // Holds extension 101 of TAGPValue (TAGPServingValue_ext).
    static const TAGPExtensionRegistry& extensionRegistry();
};
struct TAGPResourcewithmetadataRoot {
    static const TAGPExtensionRegistry& extensionRegistry();
};

// Builds the three registries and makes sure the serving extension is known to the protobuf
// runtime. Called once at process start; later calls do nothing.
void TAGPRegisterSchema();

inline constexpr const char* TAGPSchemaErrorDomain = "TAGPSchemaErrorDomain";
enum class TAGPSchemaError : int {
    Malformed = 1,
    MissingRequiredFields = 2,
};

ns::Error TAGPMalformedMessageError(const std::string& typeName);
ns::Error TAGPMissingFieldsError(const std::string& typeName, const std::string& fields);

// Parses a message of the schema from bytes; malformed bytes and a message that lacks a required
// field (at any depth) are both refused, the latter naming the missing fields. A template over the
// generated message classes, so this header needs none of the protobuf headers.
template <typename Message> ns::ErrorOr<void> TAGPParse(Message& message, std::span<const uint8_t> bytes)
{
    if (bytes.size() > size_t(INT32_MAX) || !message.ParsePartialFromArray(bytes.data(), int(bytes.size())))
        return TAGPMalformedMessageError(message.GetTypeName());
    if (!message.IsInitialized())
        return TAGPMissingFieldsError(message.GetTypeName(), message.InitializationErrorString());
    return {};
}

template <typename Message> std::string TAGPSerialize(const Message& message)
{
    return message.SerializePartialAsString();
}

// The structural hash of a value (unsigned 32-bit, wrapping): equal values hash equal.
uint32_t TAGPValueHash(const veltrane::tagmanager::TAGPValue&);
// The hash the platform gives a text; also the hash of the text fields of a value.
uint32_t TAGPStringHash(const std::string&);
