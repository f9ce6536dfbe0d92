// Hostile bytes into the kit's decoder (under each parse option) and the platform's reader. Four
// properties besides "no crash": whatever decodes encodes, and decodes again to an equal tree that
// encodes to the same bytes; the strict decoder and the platform's reader (without fragments)
// accept exactly the same texts, and build equal trees from them; whatever the strict decoder
// reads, the decoder that allows comments (its token parser) reads to a tree that encodes to the
// same bytes.

#include "kit/json/JSONDecoder.h"
#include "kit/json/JXSerializer.h"
#include "ns/Error.h"
#include "ns/JSONSerialization.h"
#include "ns/Value.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    uint32_t options = data[0] & JXParseOptionValidFlags;
    const char* text = reinterpret_cast<const char*>(data + 1);
    size_t length = size - 1;

    JSONDecoder decoder(options);
    ns::Error error;
    auto object = decoder.objectWithUTF8String(text, length, &error);
    if (!object && error.userInfo()[ns::NSLocalizedDescriptionKey].string().empty())
        abort();
    auto mutableObject = decoder.mutableObjectWithUTF8String(text, length);
    if (bool(object) != bool(mutableObject))
        abort();

    if (object && !(options & (JXParseOptionComments | JXParseOptionUnicodeNewlines))) {
        auto parsed = JSONDecoder(options | JXParseOptionComments).objectWithUTF8String(text, length);
        if (!parsed || JSONStringWithOptions(parsed.value(), 0) != JSONStringWithOptions(object.value(), 0))
            abort();
    }

    if (object) {
        for (uint32_t serializeOptions : { 0u, 1u, 18u }) {
            auto encoded = JSONStringWithOptions(object.value(), serializeOptions);
            if (!encoded)
                abort();
            auto again = objectFromJSONString(*encoded);
            if (!again || !(again.value() == object.value()))
                abort();
            auto encodedAgain = JSONStringWithOptions(again.value(), serializeOptions);
            if (encodedAgain != encoded)
                abort();
        }
    }

    auto platform = ns::JSONSerialization::JSONObjectWithBytes(std::string_view(text, length));
    (void)ns::JSONSerialization::JSONObjectWithBytes(
        std::string_view(text, length), ns::JSONSerialization::FragmentsAllowed);
    if (options == JXParseOptionStrict) {
        if (platform.hasValue() != bool(object))
            abort();
        if (object && !(platform.value() == object.toValue()))
            abort();
    }
    return 0;
}
