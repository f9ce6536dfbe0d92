#pragma once

#include "ns/Forward.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

class JXArray;
class JXDictionary;
class JXDocument;

// One value of a decoded JSON tree: null, a boolean, a number (signed or unsigned 64-bit integer,
// or real) or a string, held inline, or a reference to an array or a dictionary. Strings and
// containers live in the JXDocument that decoded them and stay valid as long as it does; a JXValue
// itself owns nothing and is copied freely.
class JXValue {
public:
    enum class Kind : uint8_t { Null, Bool, Integer, Unsigned, Real, String, Array, Dictionary };

    JXValue()
        : m_integer(0)
    {
    }
    static JXValue boolean(bool value)
    {
        JXValue v(Kind::Bool);
        v.m_integer = value;
        return v;
    }
    static JXValue integer(int64_t value)
    {
        JXValue v(Kind::Integer);
        v.m_integer = value;
        return v;
    }
    // Values up to INT64_MAX are kept as signed integers, as the decoder makes them.
    static JXValue unsignedInteger(uint64_t value)
    {
        if (value <= uint64_t(INT64_MAX))
            return integer(int64_t(value));
        JXValue v(Kind::Unsigned);
        v.m_unsigned = value;
        return v;
    }
    static JXValue real(double value)
    {
        JXValue v(Kind::Real);
        v.m_real = value;
        return v;
    }
    // The bytes must outlive every use of the value (the document's own, or static text).
    static JXValue string(const char* bytes, uint32_t length)
    {
        JXValue v(Kind::String);
        v.m_string = bytes;
        v.m_shape |= length;
        return v;
    }
    static JXValue array(JXArray* array)
    {
        JXValue v(Kind::Array);
        v.m_array = array;
        return v;
    }
    static JXValue dictionary(JXDictionary* dictionary)
    {
        JXValue v(Kind::Dictionary);
        v.m_dictionary = dictionary;
        return v;
    }

    Kind kind() const { return Kind(m_shape >> 32); }
    bool isNull() const { return kind() == Kind::Null; }
    bool isBool() const { return kind() == Kind::Bool; }
    // Booleans are numbers too, as the platform's shared true and false are.
    bool isNumber() const { return kind() >= Kind::Bool && kind() <= Kind::Real; }
    bool isString() const { return kind() == Kind::String; }
    bool isArray() const { return kind() == Kind::Array; }
    bool isDictionary() const { return kind() == Kind::Dictionary; }

    bool boolValue() const;
    int64_t integerValue() const;
    uint64_t unsignedIntegerValue() const;
    double doubleValue() const;
    // Empty for anything but a string.
    std::string_view string() const
    {
        return kind() == Kind::String ? std::string_view(m_string, uint32_t(m_shape)) : std::string_view();
    }
    // The address of a string's bytes: equal strings that the decoder shared have the same one.
    const char* stringBytes() const { return kind() == Kind::String ? m_string : nullptr; }
    JXArray* array() const { return kind() == Kind::Array ? m_array : nullptr; }
    JXDictionary* dictionary() const { return kind() == Kind::Dictionary ? m_dictionary : nullptr; }

    // The same tree as platform values (dictionaries keep their order).
    ns::Value toValue() const;

    // Equality as the platform's isEqual: numbers by numeric value across their kinds (booleans
    // included), strings by their bytes, containers element by element (dictionaries whatever their
    // order).
    bool operator==(const JXValue&) const;

private:
    explicit JXValue(Kind kind)
        : m_integer(0)
        , m_shape(uint64_t(kind) << 32)
    {
    }

    union {
        int64_t m_integer;
        uint64_t m_unsigned;
        double m_real;
        const char* m_string;
        JXArray* m_array;
        JXDictionary* m_dictionary;
    };
    // The kind in the high half and a string's length in the low one: one word, so that a value
    // is two words that are made, copied and handed back whole (a value of separate smaller
    // fields is written in pieces and read back whole, which stalls).
    uint64_t m_shape { 0 };
};

static_assert(sizeof(JXValue) == 16);

// What the decoder answers: the root of a decoded tree together with the document that owns it,
// or nothing (the C++ form of nil). Copies share the document.
class JXObject {
public:
    JXObject() = default;
    JXObject(std::shared_ptr<JXDocument> document, JXValue value)
        : m_document(std::move(document))
        , m_value(value)
    {
    }

    explicit operator bool() const { return m_document != nullptr; }
    const JXValue& value() const { return m_value; }
    JXArray* array() const { return m_value.array(); }
    JXDictionary* dictionary() const { return m_value.dictionary(); }
    const std::shared_ptr<JXDocument>& document() const { return m_document; }
    ns::Value toValue() const;

private:
    std::shared_ptr<JXDocument> m_document;
    JXValue m_value;
};
