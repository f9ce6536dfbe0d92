#pragma once

#include "TagManager/Library/TAGValue.h"
#include "ns/Value.h"

#include <optional>
#include <string>
#include <vector>

// A number that is either a 64-bit integer or a double. Integers and doubles of equal numeric
// value are equal and hash alike; a double is equal to an integer only when it is exactly that
// integer.
class TAGTypedNumber final : public ns::Object {
public:
    static std::shared_ptr<TAGTypedNumber> numberWithInt64(int64_t);
    static std::shared_ptr<TAGTypedNumber> numberWithDouble(double);
    // A whole text read as a decimal integer, else as a decimal real; nothing otherwise.
    static std::shared_ptr<TAGTypedNumber> numberWithString(std::string_view);

    bool isInt64() const { return m_isInt64; }
    bool isDouble() const { return !m_isInt64; }
    double doubleValue() const;
    float floatValue() const { return float(doubleValue()); }
    // A double is truncated toward zero; out-of-range doubles saturate and NaN gives 0.
    int64_t int64Value() const;
    int32_t int32Value() const { return int32_t(uint32_t(uint64_t(int64Value()))); }
    int16_t int16Value() const { return int16_t(uint16_t(uint64_t(int64Value()))); }
    static uint64_t doubleToBits(double);

    // -1, 0 or 1, exactly: an integer and a double compare by their mathematical values. NaN
    // against anything gives 0.
    int compare(const TAGTypedNumber&) const;

    std::string className() const override { return "TAGTypedNumber"; }
    std::string description() const override;
    bool isEqual(const ns::Object&) const override;
    size_t hash() const override;

    TAGTypedNumber(bool isInt64, int64_t integer, double real)
        : m_isInt64(isInt64)
        , m_int64(integer)
        , m_double(real)
    {
    }

private:
    bool m_isInt64;
    int64_t m_int64;
    double m_double;
};

class TAGBoolean final : public ns::Object {
public:
    explicit TAGBoolean(bool value)
        : m_value(value)
    {
    }
    static std::shared_ptr<TAGBoolean> booleanWithBool(bool);
    // "true" or "false" in any case; nothing otherwise.
    static std::shared_ptr<TAGBoolean> booleanWithString(std::string_view);
    static const std::shared_ptr<TAGBoolean>& yes();
    static const std::shared_ptr<TAGBoolean>& no();

    bool boolValue() const { return m_value; }
    std::string className() const override { return "TAGBoolean"; }
    std::string description() const override { return m_value ? "true" : "false"; }
    bool isEqual(const ns::Object&) const override;
    size_t hash() const override { return m_value ? 123 : 838; }

private:
    bool m_value;
};

// A computed value and whether it can change between evaluations (only static results are
// cached). The default result, which every failed evaluation answers, is told apart by its flag.
struct TAGValueAndStatic {
    TAGValuePtr value;
    bool isStatic { false };
    bool isDefaultResult { false };

    static TAGValueAndStatic defaultResult();
};

// Whether a rule passed (a boolean) or failed (none), and whether that can change.
struct TAGBooleanAndStatic {
    std::optional<bool> boolean;
    bool isStatic { false };
};

// Plain objects are ns::Value: text, the platform's numbers (integer, real, and its boolean, which
// counts as an integer), TAGTypedNumber and TAGBoolean objects, arrays, dictionaries (keys are
// texts) and container values as TAGValue objects. "None" is an empty optional. Conversions log
// what they cannot convert and answer a default; they never throw.
class TAGTypes {
public:
    static std::optional<ns::Value> valueToObject(const TAGValuePtr&);
    static std::string valueToString(const TAGValuePtr&);
    // The text, or nothing when the value has no plain object (what stands for the shared
    // default string).
    static std::optional<std::string> valueToStringIfAny(const TAGValuePtr&);
    static std::shared_ptr<const TAGTypedNumber> valueToNumber(const TAGValuePtr&);
    static int64_t valueToInt64(const TAGValuePtr&);
    static double valueToDouble(const TAGValuePtr&);
    static std::shared_ptr<const TAGBoolean> valueToBoolean(const TAGValuePtr&);

    static TAGValuePtr objectToValue(const std::optional<ns::Value>&);
    static std::string objectToString(const std::optional<ns::Value>&);
    static std::shared_ptr<const TAGTypedNumber> objectToNumber(const std::optional<ns::Value>&);
    static int64_t objectToInt64(const std::optional<ns::Value>&);
    static double objectToDouble(const std::optional<ns::Value>&);
    static std::shared_ptr<const TAGBoolean> objectToBoolean(const std::optional<ns::Value>&);

    static TAGValuePtr functionIdToValue(const std::string&);
    static TAGValuePtr macroReferenceToValue(const std::string& name, const std::vector<int32_t>& escapings = {});
    static TAGValuePtr templateToValue(const std::vector<TAGValuePtr>& tokens);

    static bool isInt64ableNumber(const ns::Value&);
    static bool isDoubleableNumber(const ns::Value&);
    static int64_t getInt64(const ns::Value&);
    static double getDouble(const ns::Value&);
    static std::shared_ptr<const TAGTypedNumber> parseNumber(const std::string&);
    static int64_t parseInt64(const std::string&);
    static double parseDouble(const std::string&);
    static std::shared_ptr<const TAGBoolean> parseBoolean(const std::string&);

    // The shared defaults; the three pointers are recognised by identity.
    static const TAGValuePtr& defaultValue();
    static const std::shared_ptr<const TAGTypedNumber>& defaultNumber();
    static const std::shared_ptr<const TAGBoolean>& defaultBoolean();
    static const std::string& defaultString();
    static int64_t defaultInt64() { return 0; }
    static double defaultDouble() { return 0.0; }

    // Values whose unfolded form is larger than this are not turned into plain objects or text:
    // a container can share one part from many places, and the unfolded form grows exponentially.
    static constexpr uint64_t kMaxUnfoldedSize = uint64_t(16) << 20;
};
