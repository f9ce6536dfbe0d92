#pragma once

#include "ns/Object.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The kinds of container value, numbered as on the wire.
enum class TAGValueType : int32_t {
    String = 1,
    List = 2,
    Map = 3,
    MacroReference = 4,
    FunctionId = 5,
    Integer = 6,
    TemplateValue = 7,
    Boolean = 8,
    TagReference = 9,
};

inline constexpr int32_t TAGValueEscapeUri = 12;

class TAGValue;
using TAGValuePtr = std::shared_ptr<const TAGValue>;

// A container value in memory: what a TAGPValue message holds, with its parts as shared
// references, so that one value may appear in many places (a DAG) without being copied. Values
// are built, finished and then never changed. Finishing records the size the value would have
// written out as a message with every shared part repeated, which bounds everything that walks it.
class TAGValue final : public ns::Object {
public:
    explicit TAGValue(TAGValueType type)
        : type(type)
    {
    }

    static std::shared_ptr<TAGValue> create(TAGValueType type) { return std::make_shared<TAGValue>(type); }
    static TAGValuePtr makeString(std::string text);
    static TAGValuePtr makeInteger(int64_t);
    static TAGValuePtr makeBoolean(bool);
    static TAGValuePtr makeFunctionId(std::string id);

    // The fields, as in the message. The has-flags tell a field set to its default from one absent.
    TAGValueType type;
    bool hasType { true };
    bool hasString { false };
    bool hasMacroReference { false };
    bool hasFunctionId { false };
    bool hasInteger { false };
    bool hasContainsReferences { false };
    bool hasBoolean { false };
    bool hasTagReference { false };
    std::string string;
    std::vector<TAGValuePtr> listItem;
    std::vector<TAGValuePtr> mapKey;
    std::vector<TAGValuePtr> mapValue;
    std::string macroReference;
    std::string functionId;
    int64_t integer { 0 };
    bool containsReferences { false };
    std::vector<int32_t> escaping;
    std::vector<TAGValuePtr> templateToken;
    bool boolean { false };
    std::string tagReference;

    void setString(std::string text)
    {
        string = std::move(text);
        hasString = true;
    }
    void setContainsReferences(bool flag)
    {
        containsReferences = flag;
        hasContainsReferences = true;
    }

    // Computes the unfolded size from the parts' own sizes; call once all parts are set.
    void finish();
    // Bytes of the message this value would serialize to, every shared part counted each time it
    // appears (saturating at kHugeSize).
    uint64_t serializedSize() const { return m_serializedSize; }
    static constexpr uint64_t kHugeSize = uint64_t(1) << 62;

    // A new value with the same type and escapings, and containsReferences when the source has
    // it true: the start of a rebuilt composite.
    static std::shared_ptr<TAGValue> builderBasedOn(const TAGValue&);

    std::string className() const override { return "TAGPValue"; }
    // A bounded, one-line printed form for log messages.
    std::string description() const override;

private:
    uint64_t m_serializedSize { 0 };
};
