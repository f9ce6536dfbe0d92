/*
 * Builds the extension registries, checks at startup that protobuf knows the serving extension,
 * makes the parsing errors and computes value hashes. Each registry starts from the numbers of the
 * one it builds on, so asking for the last one also creates the earlier ones. The hash walks a
 * value recursively, and its arithmetic wraps at 32 bits.
 */
#include "TagManager/Schema/TAGPSchema.h"

#include "TagManager/Schema/TAGPResourceWithMetadata.pb.h"
#include "TagManager/Schema/TAGPServing.pb.h"
#include "TagManager/Schema/TAGPTypeSystem.pb.h"
#include "ns/Log.h"
#include "ns/String.h"

#include <algorithm>

using namespace veltrane::tagmanager;

bool TAGPExtensionRegistry::containsExtension(int number) const
{
    return std::find(m_numbers.begin(), m_numbers.end(), number) != m_numbers.end();
}

const TAGPExtensionRegistry& TAGPTypeSystemRoot::extensionRegistry()
{
    // The type-system file declares no extension of its own.
    static const auto* registry = new TAGPExtensionRegistry({});
    return *registry;
}

const TAGPExtensionRegistry& TAGPServingRoot::extensionRegistry()
{
    // Built on first use by a function-local static, which C++ initializes once even when threads
    // race. The imported numbers are copied, so adding one here leaves the type-system registry
    // unchanged.
    static const auto* registry = [] {
        auto numbers = TAGPTypeSystemRoot::extensionRegistry().extensionNumbers();
        numbers.push_back(TAGPServingValue::kExtFieldNumber);
        return new TAGPExtensionRegistry(std::move(numbers));
    }();
    return *registry;
}

const TAGPExtensionRegistry& TAGPResourcewithmetadataRoot::extensionRegistry()
{
    static const auto* registry = new TAGPExtensionRegistry(TAGPServingRoot::extensionRegistry().extensionNumbers());
    return *registry;
}

void TAGPRegisterSchema()
{
    TAGPTypeSystemRoot::extensionRegistry();
    TAGPServingRoot::extensionRegistry();
    TAGPResourcewithmetadataRoot::extensionRegistry();
    // Naming the extension's identifier links the serving file's generated code (and with it the
    // registration of extension 101) into every program that starts the tag manager, whatever the
    // linker would otherwise drop from the static library.
    const auto* extension = TAGPValue::descriptor()->file()->pool()->FindExtensionByNumber(
        TAGPValue::descriptor(), TAGPServingValue::ext.number());
    // The number alone is not enough: the extension found must also carry the serving message
    // type. A failure is only logged, and startup goes on.
    if (!extension || extension->message_type() != TAGPServingValue::descriptor())
        ns::log("TagManager error: the serving value extension is not registered");
    (void)TAGPResourceWithMetadata::descriptor();
}

ns::Error TAGPMalformedMessageError(const std::string& typeName)
{
    return ns::Error::withDescription(TAGPSchemaErrorDomain, int(TAGPSchemaError::Malformed),
        ns::format("The bytes are no valid %@ message.", typeName));
}

ns::Error TAGPMissingFieldsError(const std::string& typeName, const std::string& fields)
{
    return ns::Error::withDescription(TAGPSchemaErrorDomain, int(TAGPSchemaError::MissingRequiredFields),
        ns::format("The %@ message lacks required fields: %@", typeName, fields));
}

uint32_t TAGPStringHash(const std::string& text)
{
    // Over UTF-16 code units, as the platform hashes its strings; bytes stand in for invalid UTF-8.
    uint32_t h = 0;
    // "ab" gives 97 * 31 + 98 = 3105, and an empty text gives 0. A character outside the basic
    // plane adds two units.
    for (char16_t unit : ns::toUtf16(text))
        h = h * 31u + unit;
    return h;
}

uint32_t TAGPValueHash(const TAGPValue& value)
{
    // The type itself is not mixed in, so different values can share a hash: INTEGER 1 and BOOLEAN
    // true both give 32 here. Equal hashes do not prove equal values.
    uint32_t h = 1;
    auto over = [&h](const auto& list) {
        for (const auto& element : list)
            h = h * 31u + TAGPValueHash(element);
    };
    switch (value.type()) {
    case TAGPValue::STRING:
        h = 31u + TAGPStringHash(value.string());
        break;
    case TAGPValue::LIST:
        over(value.list_item());
        break;
    case TAGPValue::MAP:
        // All keys come before all values, and order counts, so the same pairs listed in another
        // order generally hash differently.
        over(value.map_key());
        over(value.map_value());
        break;
    case TAGPValue::MACRO_REFERENCE:
        h = 31u + TAGPStringHash(value.macro_reference());
        break;
    case TAGPValue::FUNCTION_ID:
        h = 31u + TAGPStringHash(value.function_id());
        break;
    case TAGPValue::INTEGER:
        // Only the low 32 bits count, so 0 and 2^32 hash the same.
        h = 31u + uint32_t(uint64_t(value.integer()));
        break;
    case TAGPValue::TEMPLATE_VALUE:
        over(value.template_token());
        break;
    case TAGPValue::BOOLEAN:
        h = 31u + (value.boolean() ? 1u : 0u);
        break;
    // Keeps the starting 1, so tag references differ only by the flag added below.
    case TAGPValue::TAG_REFERENCE:
        break;
    }
    // The string "a" without references gives (31 + 97) * 31 + 0 = 3968, and with the flag set
    // 3969.
    return h * 31u + (value.contains_references() ? 1u : 0u);
}
