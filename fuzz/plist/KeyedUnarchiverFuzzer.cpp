/*
 * Unarchives arbitrary bytes with a class table that admits the Foundation kinds and one test
 * class, whose decoding runs the typed decoders and can nest through its own keys. A graph that
 * reads successfully is then handed to the archiver, so both directions of the class's coding can
 * run.
 */
#include "ns/Coding.h"
#include "ns/KeyedArchiver.h"
#include "ns/KeyedUnarchiver.h"

#include <cstddef>
#include <cstdint>

namespace {

// Decodes its keys with every typed decoder, as the entity classes do.
class FuzzNode final : public ns::Object, public ns::Coding {
public:
    std::string className() const override { return "FuzzNode"; }
    void encodeWithCoder(ns::KeyedArchiver& coder) const override
    {
        // Writes only two of the keys read below, so archiving again tests that it succeeds, not
        // that the content survives.
        coder.encodeObject(ns::Value("x"), "name");
        coder.encodeInt32(1, "count");
    }
    ns::ErrorOr<void> initWithCoder(ns::KeyedUnarchiver& coder) override
    {
        NS_TRY(coder.decodeString("name"));
        NS_TRY(coder.decodeDate("date"));
        NS_TRY(coder.decodeData("data"));
        NS_TRY(coder.decodeNumber("number"));
        NS_TRY(coder.decodeArray("array"));
        NS_TRY(coder.decodeDictionary("dictionary"));
        NS_TRY(coder.decodeInt32("count"));
        NS_TRY(coder.decodeInteger("integer"));
        NS_TRY(coder.decodeBool("flag"));
        NS_TRY(coder.decodeDouble("real"));
        auto children = NS_TRY(coder.decodeSet("children"));
        if (children) {
            // The set decoder is given no element class, so each child's class is checked here.
            for (auto& child : *children) {
                if (!child.objectAs<FuzzNode>())
                    return ns::KeyedUnarchiver::corrupt("child of another class");
            }
        }
        NS_TRY(coder.decodeObjectOfClass<FuzzNode>("next"));
        return {};
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    // Built once and never freed, since every run reads the same table.
    static const auto* s_allowed = [] {
        auto* allowed = new ns::KeyedUnarchiver::AllowedClasses;
        allowed->allowFoundation();
        allowed->allow("FuzzNode", [] { return std::make_shared<FuzzNode>(); });
        return allowed;
    }();
    ns::KeyedUnarchiverLimits limits;
    // 16 MiB, or 16 * 1048576 = 16777216 bytes, bounds what the property list may materialize.
    limits.propertyList.maxMaterializedBytes = 16u << 20;
    auto root = ns::KeyedUnarchiver::unarchivedObject(ns::Data(bytes, size), *s_allowed, limits);
    if (root) {
        // What was read can be archived again.
        if (!ns::KeyedArchiver::archivedDataWithRootObject(root.value()))
            __builtin_trap();
    }
    return 0;
}
