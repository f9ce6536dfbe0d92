#pragma once

#include "ns/Data.h"
#include "ns/Date.h"
#include "ns/Forward.h"
#include "ns/Object.h"

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace ns {

// The closed dynamic value of property lists, JSON, user defaults, user info and archives: null,
// boolean, integer (signed or unsigned 64-bit; which one is kept), real, string, data, date, array,
// dictionary (string keys, insertion order) and object reference.
//
// Values are values: copies are cheap (arrays and dictionaries are shared until one copy changes).
// Readers never fail: asking a value for a kind it is not answers the empty value of that kind, and
// the conversions behave as the platform's do (intValue of "12abc" is 12, boolValue of "YES" is true).
class Value {
public:
    enum class Kind : uint8_t { Null, Bool, Integer, Real, String, Data, Date, Array, Dictionary, Object };

    Value() = default;
    Value(std::nullptr_t) { }
    Value(bool b)
        : m_storage(b)
    {
    }
    Value(int i)
        : m_storage(int64_t(i))
    {
    }
    Value(long i)
        : m_storage(int64_t(i))
    {
    }
    Value(long long i)
        : m_storage(int64_t(i))
    {
    }
    Value(unsigned i)
        : m_storage(int64_t(i))
    {
    }
    Value(unsigned long i)
        : m_storage(uint64_t(i))
    {
    }
    Value(unsigned long long i)
        : m_storage(uint64_t(i))
    {
    }
    Value(double d)
        : m_storage(d)
    {
    }
    Value(float f)
        : m_storage(double(f))
    {
    }
    Value(const char* s)
        : m_storage(std::string(s ? s : ""))
    {
    }
    Value(char* s)
        : Value(static_cast<const char*>(s))
    {
    }
    // Any other pointer would silently become a boolean: say what is meant instead (an object
    // reference as ObjectPtr, a flag as bool(p)).
    template <typename T> Value(T*) = delete;
    template <typename T, typename C> Value(T C::*) = delete;
    // A character is not a number: Value('a') would be the integer 97. Use a string.
    Value(char) = delete;
    Value(char8_t) = delete;
    Value(char16_t) = delete;
    Value(char32_t) = delete;
    Value(wchar_t) = delete;
    Value(std::string s)
        : m_storage(std::move(s))
    {
    }
    Value(std::string_view s)
        : m_storage(std::string(s))
    {
    }
    Value(ns::Data d)
        : m_storage(std::move(d))
    {
    }
    Value(ns::Date d)
        : m_storage(d)
    {
    }
    Value(Array a);
    Value(ns::Dictionary d);
    Value(ObjectPtr o);
    template <typename T>
    requires std::is_base_of_v<Object, T> Value(std::shared_ptr<T> o)
        : Value(ObjectPtr(std::move(o)))
    {
    }

    static const Value& null();
    static const Value& yes();
    static const Value& no();
    static Value array(std::initializer_list<Value>);
    // Builds a dictionary from key/value pairs in order: Value::dictionary({{"a", 1}, {"b", "x"}}).
    static Value dictionary(std::initializer_list<std::pair<std::string, Value>>);

    Kind kind() const;
    bool isNull() const { return kind() == Kind::Null; }
    bool isBool() const { return kind() == Kind::Bool; }
    bool isInteger() const { return kind() == Kind::Integer; }
    bool isReal() const { return kind() == Kind::Real; }
    // Bool, integer or real: what the platform's number object holds.
    bool isNumber() const;
    bool isUnsigned() const { return std::holds_alternative<uint64_t>(m_storage); }
    bool isString() const { return kind() == Kind::String; }
    bool isData() const { return kind() == Kind::Data; }
    bool isDate() const { return kind() == Kind::Date; }
    bool isArray() const { return kind() == Kind::Array; }
    bool isDictionary() const { return kind() == Kind::Dictionary; }
    bool isObject() const { return kind() == Kind::Object; }

    // Exact-kind readers; another kind answers the empty value.
    const std::string& string() const;
    const ns::Data& data() const;
    ns::Date date() const;
    const Array& array() const;
    const ns::Dictionary& dictionary() const;
    const ObjectPtr& object() const;
    template <typename T> std::shared_ptr<T> objectAs() const { return std::dynamic_pointer_cast<T>(object()); }

    // Mutable access; a value of another kind becomes an empty one of the asked kind first.
    Array& mutableArray();
    ns::Dictionary& mutableDictionary();

    // The platform's conversions. Numbers convert between each other (C truncation toward zero,
    // clamped where the platform's result would be undefined); strings parse leniently (leading
    // white space, an optional sign, then as many digits as there are); everything else is 0/NO.
    bool boolValue() const;
    int32_t intValue() const;
    int64_t integerValue() const;
    uint64_t unsignedIntegerValue() const;
    double doubleValue() const;
    // A string as it is; a number, date or other value as its description.
    std::string stringValue() const;
    std::string description() const;

    // Dictionary and array lookups that answer null when the key or index is not there.
    const Value& operator[](std::string_view key) const;
    const Value& operator[](size_t index) const;
    size_t count() const;

    // Equal as the platform's isEqual: numbers by numeric value across their types, collections
    // element-wise (dictionaries whatever their order), objects by isEqual. The hash agrees.
    bool operator==(const Value& other) const;
    size_t hash() const;

    // About how many bytes of memory the value holds, itself included: every allocation of its
    // strings, data, containers and dictionary indexes with the allocator's own overhead (a container
    // shared by two places is counted at each). For budgets of caches that keep decoded values,
    // where the bytes a value was decoded from say little (two bytes of JSON make a dictionary).
    size_t estimatedMemoryCost() const;

private:
    using Storage = std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, ns::Data, ns::Date,
        std::shared_ptr<Array>, std::shared_ptr<ns::Dictionary>, ObjectPtr>;
    Storage m_storage;
};

// A dictionary of string keys that keeps its insertion order. Lookups are linear for small
// dictionaries and hashed for larger ones.
class Dictionary {
public:
    using Entry = std::pair<std::string, Value>;
    using const_iterator = std::vector<Entry>::const_iterator;
    using iterator = std::vector<Entry>::iterator;

    Dictionary();
    Dictionary(std::initializer_list<Entry>);
    // The dictionary that set() of each entry in turn would make: a key given again keeps its first
    // place and takes its last value. A large one is indexed in a single pass over its keys, for
    // readers that collect a container's members before making it.
    static Dictionary fromEntries(std::vector<Entry> entries);
    Dictionary(const Dictionary&);
    Dictionary(Dictionary&&) noexcept;
    Dictionary& operator=(const Dictionary&);
    Dictionary& operator=(Dictionary&&) noexcept;
    ~Dictionary();

    size_t size() const { return m_entries.size(); }
    bool empty() const { return m_entries.empty(); }
    // Room for n entries, the key index included.
    void reserve(size_t n);
    const_iterator begin() const { return m_entries.begin(); }
    const_iterator end() const { return m_entries.end(); }
    // Entries may be changed in place through these; changing a key through them is not allowed.
    iterator begin() { return m_entries.begin(); }
    iterator end() { return m_entries.end(); }

    const Value* find(std::string_view key) const;
    Value* find(std::string_view key);
    bool contains(std::string_view key) const { return find(key) != nullptr; }
    // Null when absent.
    const Value& get(std::string_view key) const;
    const Value& operator[](std::string_view key) const { return get(key); }
    // Replaces the value of an existing key in place, or appends the key.
    void set(std::string key, Value value);
    // Appends without looking for an existing key: for builders that know their keys are new. Answers
    // the appended value, which stays in place until the next change of the dictionary.
    Value& appendUnchecked(std::string key, Value value);
    // The entries, taken out in order; the dictionary is left empty.
    std::vector<Entry> takeEntries();
    bool remove(std::string_view key);
    void clear();
    std::vector<std::string> keys() const;

    bool operator==(const Dictionary& other) const;

    // The heap bytes of the dictionary's own storage (its entries' table and its key index), without
    // what the keys and values hold.
    size_t storageBytes() const;

private:
    struct Index;
    size_t indexOf(std::string_view key) const;
    // Indexes the entries in a table with room for `capacity` of them, or drops the index when it is
    // not worth keeping.
    void rebuildIndex(size_t capacity = 0);
    // With an index: appends the key whose hash is given.
    Value& append(uint32_t hash, std::string key, Value value);
    // Moves the value of each later entry of a pair (kept, later) onto the kept one, in the order of
    // the pairs, then drops the later entries and indexes what is left.
    void mergeRepeatedKeys(const std::vector<std::pair<size_t, size_t>>& repeats);

    std::vector<Entry> m_entries;
    std::unique_ptr<Index> m_index;
};

struct ValueHash {
    size_t operator()(const Value& v) const { return v.hash(); }
};

} // namespace ns
