#pragma once

#include "ns/Error.h"
#include "ns/PropertyListSerialization.h"
#include "ns/Value.h"

#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ns {

struct KeyedUnarchiverLimits {
    // Also bounds what the archive's objects expand to.
    PropertyListLimits propertyList;
    size_t maxObjects { 1u << 20 };
    // Objects inside objects.
    size_t maxDepth { 256 };
};

// Reads the platform's keyed archives. Archives come from outside (anyone can forge one), so
// everything is checked: every class the archive names must be in the caller's allow-list, every
// reference in range, nesting, object count and expansion within limits, and reference cycles are
// refused. Objects are decoded lazily, key by key, as their initWithCoder asks. Any malformed input
// answers an error and nothing else.
class KeyedUnarchiver {
public:
    using Factory = std::function<ObjectPtr()>;

    // The class names the caller accepts. The foundation classes (NSString, NSNumber, NSData,
    // NSDate, NSArray, NSSet, NSDictionary) need no factory, and accepting one accepts its mutable
    // variant; any other class needs a factory that makes an empty ns::Coding object.
    class AllowedClasses {
    public:
        AllowedClasses() = default;
        AllowedClasses(std::initializer_list<std::string> foundationClassNames);
        AllowedClasses& allow(std::string className, Factory = {});
        // Every foundation class.
        AllowedClasses& allowFoundation();
        bool allows(std::string_view className) const;
        const Factory* factory(std::string_view className) const;

    private:
        std::map<std::string, Factory, std::less<>> m_classes;
    };

    using Limits = KeyedUnarchiverLimits;

    static ErrorOr<Value> unarchivedObject(const Data&, const AllowedClasses&, const Limits& = {});
    // The root when it is a T, an error when it is anything else.
    template <typename T>
    static ErrorOr<std::shared_ptr<T>> unarchivedObjectOfClass(
        const Data& data, const AllowedClasses& allowed, const Limits& limits = {})
    {
        auto root = NS_TRY(unarchivedObject(data, allowed, limits));
        auto object = root.template objectAs<T>();
        if (!object)
            return corrupt("The archive's root object is of an unexpected class.");
        return object;
    }

    // For an object's initWithCoder. Absent keys and references to "$null" decode as nothing
    // (null, nullopt or nullptr); a value of another kind than asked for is an error.
    bool containsValueForKey(std::string_view key) const;
    ErrorOr<Value> decodeObject(std::string_view key);
    ErrorOr<std::optional<std::string>> decodeString(std::string_view key);
    ErrorOr<std::optional<Date>> decodeDate(std::string_view key);
    ErrorOr<std::optional<Data>> decodeData(std::string_view key);
    // A number (NSNumber) or null.
    ErrorOr<Value> decodeNumber(std::string_view key);
    ErrorOr<std::optional<Array>> decodeArray(std::string_view key);
    ErrorOr<std::optional<Array>> decodeSet(std::string_view key);
    ErrorOr<std::optional<Dictionary>> decodeDictionary(std::string_view key);
    template <typename T> ErrorOr<std::shared_ptr<T>> decodeObjectOfClass(std::string_view key)
    {
        auto value = NS_TRY(decodeObject(key));
        if (value.isNull())
            return std::shared_ptr<T>();
        auto object = value.template objectAs<T>();
        if (!object)
            return wrongKind(key);
        return object;
    }
    // Values stored directly in the object's dictionary; an absent key decodes as zero or NO.
    ErrorOr<int32_t> decodeInt32(std::string_view key);
    ErrorOr<int64_t> decodeInteger(std::string_view key);
    ErrorOr<bool> decodeBool(std::string_view key);
    ErrorOr<double> decodeDouble(std::string_view key);

    static Error corrupt(std::string description);

private:
    enum class Family : uint8_t { String, Number, Data, Date, Array, Set, Dictionary, Custom };
    // Per object: not decoded yet, being decoded, or decoded and kept in m_cache at the state's
    // value minus Done.
    enum State : uint32_t { Unvisited, InProgress, Done };
    struct Cached {
        Value value;
        size_t cost { 0 };
    };
    // What the unarchiver knows of one class of the archive, found once per class.
    struct ClassInfo;

    KeyedUnarchiver(const AllowedClasses&, const Limits&);
    ErrorOr<Value> run(const Data&);
    Error fail(Error);
    Error wrongKind(std::string_view key);
    const Value* entry(std::string_view key) const;
    // The object a key refers to: its reference, 0 when absent or "$null".
    ErrorOr<uint64_t> referenceForKey(std::string_view key);
    ErrorOr<const ClassInfo*> classOf(uint64_t reference);
    const ClassInfo& classInfo(uint64_t key, std::string name);
    // Refuses a class the caller did not allow.
    ErrorOr<void> admit(const ClassInfo&);
    // The object a reference names, made once; `knownClass` spares finding its class again.
    ErrorOr<Value> resolve(uint64_t reference, const ClassInfo* knownClass = nullptr);
    ErrorOr<Value> materialise(uint64_t reference, const ClassInfo&);
    ErrorOr<Value> decodeFamily(std::string_view key, Family);
    ErrorOr<Array> references(const Value& list);
    ErrorOr<void> spend(size_t cost);

    const AllowedClasses& m_allowed;
    const Limits& m_limits;
    Value m_archive;
    const Array* m_objects { nullptr };
    std::vector<uint32_t> m_state;
    // The objects decoded so far, in the order they were done.
    std::vector<Cached> m_cache;
    std::vector<ClassInfo> m_classes;
    // By the reference of a class (or a kind of inline value): its place in m_classes.
    std::unordered_map<uint64_t, size_t> m_classIndex;
    std::vector<const Dictionary*> m_open;
    size_t m_depth { 0 };
    size_t m_spent { 0 };
    std::optional<Error> m_error;
};

} // namespace ns
