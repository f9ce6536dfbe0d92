/*
 * Builds container values, measures them and prints them. Each factory sets one payload with its
 * has-flag and then calls finish(), which adds up field sizes using the totals the parts already
 * recorded, so parts must be finished before the value that holds them. Measuring doesn't descend
 * into parts, so a shared part costs one addition per reference however large its unfolded form
 * is. Printing does descend, and is held back by the length of the text so far.
 */
#include "TagManager/Library/TAGValue.h"

#include "ns/Format.h"

namespace {

// The cap absorbs: once a size reaches kHugeSize, further additions leave it there, so a value
// holding a huge part is huge too instead of wrapping round to a small number.
uint64_t saturatingAdd(uint64_t a, uint64_t b)
{
    uint64_t sum = a + b;
    return (sum < a || sum > TAGValue::kHugeSize) ? TAGValue::kHugeSize : sum;
}

// Each byte carries seven bits: 127 takes one byte, 128 takes two, and a negative number cast to
// uint64_t takes ten.
uint64_t varintSize(uint64_t value)
{
    uint64_t size = 1;
    while (value >= 0x80) {
        value >>= 7;
        ++size;
    }
    return size;
}

// A length-delimited field numbered below 16: one tag byte, the length, the payload.
uint64_t delimitedSize(uint64_t payload) { return saturatingAdd(1 + varintSize(payload), payload); }

// The budget is compared with the whole text, not with one level's share, so once it is passed
// every open list stops at its next element and only closing brackets follow.
void describe(const TAGValue& value, std::string& out, size_t budget)
{
    if (out.size() > budget) {
        out += "...";
        return;
    }
    out += ns::format("{type: %d", int(value.type));
    if (value.hasString)
        out += ns::format(" string: \"%@\"", value.string);
    if (value.hasMacroReference)
        out += ns::format(" macroReference: \"%@\"", value.macroReference);
    if (value.hasFunctionId)
        out += ns::format(" functionId: \"%@\"", value.functionId);
    if (value.hasInteger)
        out += ns::format(" integer: %lld", (long long)value.integer);
    if (value.hasBoolean)
        out += value.boolean ? " boolean: true" : " boolean: false";
    if (value.containsReferences)
        out += " containsReferences: true";
    auto list = [&](const char* name, const std::vector<TAGValuePtr>& parts) {
        if (parts.empty())
            return;
        out += ns::format(" %@: [", name);
        for (size_t i = 0; i < parts.size(); ++i) {
            if (out.size() > budget) {
                out += "...";
                break;
            }
            if (i)
                out += ", ";
            describe(*parts[i], out, budget);
        }
        out += "]";
    };
    list("listItem", value.listItem);
    list("mapKey", value.mapKey);
    list("mapValue", value.mapValue);
    list("templateToken", value.templateToken);
    for (int32_t code : value.escaping)
        out += ns::format(" escaping: %d", code);
    out += "}";
}

} // namespace

TAGValuePtr TAGValue::makeString(std::string text)
{
    auto value = create(TAGValueType::String);
    value->setString(std::move(text));
    value->finish();
    return value;
}

TAGValuePtr TAGValue::makeInteger(int64_t integer)
{
    auto value = create(TAGValueType::Integer);
    value->integer = integer;
    value->hasInteger = true;
    value->finish();
    return value;
}

TAGValuePtr TAGValue::makeBoolean(bool flag)
{
    auto value = create(TAGValueType::Boolean);
    value->boolean = flag;
    value->hasBoolean = true;
    value->finish();
    return value;
}

TAGValuePtr TAGValue::makeFunctionId(std::string id)
{
    auto value = create(TAGValueType::FunctionId);
    value->functionId = std::move(id);
    value->hasFunctionId = true;
    value->finish();
    return value;
}

// The result is unfinished: payloads and parts are not copied, and its size stays 0 until the
// caller adds them and calls finish().
std::shared_ptr<TAGValue> TAGValue::builderBasedOn(const TAGValue& source)
{
    auto value = create(source.type);
    value->escaping = source.escaping;
    if (source.containsReferences)
        value->setContainsReferences(true);
    return value;
}

void TAGValue::finish()
{
    uint64_t size = 0;
    // For the string "abc" the type takes 2 bytes and the text 1 + 1 + 3, so the size is 7.
    if (hasType)
        size = 1 + varintSize(uint64_t(int64_t(type)));
    if (hasString)
        size = saturatingAdd(size, delimitedSize(string.size()));
    // A list holding that 7-byte value twice counts it twice: 2 + 9 + 9 = 20.
    for (const auto* parts : { &listItem, &mapKey, &mapValue }) {
        for (const auto& part : *parts)
            size = saturatingAdd(size, delimitedSize(part->serializedSize()));
    }
    if (hasMacroReference)
        size = saturatingAdd(size, delimitedSize(macroReference.size()));
    if (hasFunctionId)
        size = saturatingAdd(size, delimitedSize(functionId.size()));
    if (hasInteger)
        size = saturatingAdd(size, 1 + varintSize(uint64_t(integer)));
    if (hasContainsReferences)
        size = saturatingAdd(size, 2);
    // Widening to 64 bits keeps the sign, so a negative code counts as ten bytes.
    for (int32_t code : escaping)
        size = saturatingAdd(size, 1 + varintSize(uint64_t(int64_t(code))));
    for (const auto& token : templateToken)
        size = saturatingAdd(size, delimitedSize(token->serializedSize()));
    if (hasBoolean)
        size = saturatingAdd(size, 2);
    if (hasTagReference)
        size = saturatingAdd(size, delimitedSize(tagReference.size()));
    m_serializedSize = size;
}

std::string TAGValue::description() const
{
    std::string out;
    describe(*this, out, 1000);
    return out;
}
