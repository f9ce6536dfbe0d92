#pragma once

#include "ns/Error.h"
#include "ns/Value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ns {

// Writes an object graph as the platform's keyed archive: a binary property list with
// "$archiver" "NSKeyedArchiver", "$version" 100000, "$top" {"root": UID} and "$objects" starting
// with "$null". Strings, numbers and data sit inline in "$objects"; dates, arrays, sets and
// dictionaries are NSDate, NSArray, NSSet and NSDictionary objects; objects that implement
// ns::Coding are written once each, however often (and however cyclically) they are referred to.
class KeyedArchiver {
public:
    struct Options {
        // Keys whose objects are written as nil wherever an object encodes them, so that what they
        // refer to stays out of the archive (back-references a reader never follows, say).
        std::vector<std::string> keysWrittenAsNil;
    };

    static ErrorOr<Data> archivedDataWithRootObject(const Value& root, const Options& = {});
    // The archive as a property list, before it is serialised.
    static ErrorOr<Value> archivedPropertyListWithRootObject(const Value& root, const Options& = {});

    // For an object's encodeWithCoder. Null is written as a reference to "$null".
    void encodeObject(const Value&, std::string_view key);
    // The members as an NSSet.
    void encodeSet(const Array& members, std::string_view key);
    // Stored directly in the object's dictionary, not as objects of their own.
    void encodeInt32(int32_t, std::string_view key);
    void encodeInteger(int64_t, std::string_view key);
    void encodeBool(bool, std::string_view key);
    void encodeDouble(double, std::string_view key);

private:
    enum class Collection : uint8_t { Array, Set };

    KeyedArchiver();
    uint64_t encodeValue(const Value&);
    uint64_t encodeCollection(const Array&, Collection);
    uint64_t encodeCodingObject(const ObjectPtr&);
    uint64_t classReference(const std::string& className);
    uint64_t append(Value);
    void fail(std::string description);
    void set(std::string_view key, Value);

    Array m_objects;
    std::vector<std::string> m_keysWrittenAsNil;
    std::unordered_map<const Object*, uint64_t> m_identities;
    std::unordered_map<std::string, uint64_t> m_classes;
    std::unordered_map<std::string, uint64_t> m_strings;
    std::vector<Dictionary> m_open;
    size_t m_depth { 0 };
    std::optional<Error> m_error;
};

} // namespace ns
