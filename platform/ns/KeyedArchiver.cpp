/*
 * Flattens a graph of values into one table, m_objects, whose entries refer to each other by index
 * wrapped in a PropertyListUID. encodeValue dispatches on the kind of value; containers and coding
 * objects reserve their slot first, encode what they hold, then fill the slot in. Coding objects
 * call back through encodeWithCoder into the public encode methods, which write to the dictionary
 * on top of m_open. The first failure stays in m_error, turns later encoding into a no-op, and is
 * reported once the walk has unwound.
 */
#include "ns/KeyedArchiver.h"

#include "ns/Coding.h"
#include "ns/Object.h"
#include "ns/PropertyListSerialization.h"

#include <algorithm>

namespace ns {

namespace {

    // Object graphs nest by recursion; deeper graphs than this are refused rather than risk the stack.
    constexpr size_t kMaxDepth = 2000;

    // Lists the class itself first, then its ancestors. A name with no registered class still
    // gives a usable chain, { name, "NSObject" }, and "NSObject" is not added twice.
    std::vector<std::string> classChain(const std::string& name)
    {
        std::vector<std::string> chain { name };
        const Class* cls = classFromString(name);
        // Registered hierarchies are shallow; the bound guards against a registry loop.
        while (cls && !cls->superclassName.empty() && chain.size() < 64) {
            // The name is pushed before the superclass is looked up, so a superclass that is named
            // but not registered still appears in the chain.
            chain.push_back(cls->superclassName);
            cls = cls->superclass();
        }
        if (chain.back() != "NSObject")
            chain.push_back("NSObject");
        return chain;
    }

} // namespace

// "$null" has to take index 0 before anything else is appended: encodeValue returns 0 for nil, and
// a reader takes reference 0 as nil.
KeyedArchiver::KeyedArchiver() { m_objects.push_back(Value("$null")); }

ErrorOr<Value> KeyedArchiver::archivedPropertyListWithRootObject(const Value& root, const Options& options)
{
    KeyedArchiver archiver;
    archiver.m_keysWrittenAsNil = options.keysWrittenAsNil;
    // The reference means nothing until m_error has been checked, because a failed encode also
    // returns 0. A null root is no failure: "root" then simply refers to "$null".
    uint64_t rootReference = archiver.encodeValue(root);
    if (archiver.m_error)
        return *archiver.m_error;
    Dictionary archive;
    archive.appendUnchecked("$version", Value(100000));
    archive.appendUnchecked("$archiver", Value("NSKeyedArchiver"));
    archive.appendUnchecked("$top", Value(Dictionary { { "root", PropertyListUID::make(rootReference) } }));
    // The table is moved out, so this must follow all encoding.
    archive.appendUnchecked("$objects", Value(std::move(archiver.m_objects)));
    return Value(std::move(archive));
}

ErrorOr<Data> KeyedArchiver::archivedDataWithRootObject(const Value& root, const Options& options)
{
    auto archive = NS_TRY(archivedPropertyListWithRootObject(root, options));
    auto data = PropertyListSerialization::dataWithPropertyList(archive, PropertyListFormat::Binary);
    if (data.isError())
        return Error::withDescription(
            NSCocoaErrorDomain, NSCoderInvalidValueError, data.error().localizedDescription());
    return data;
}

void KeyedArchiver::fail(std::string description)
{
    // The first failure is kept, since later ones may only be its consequences.
    if (!m_error)
        m_error = Error::withDescription(NSCocoaErrorDomain, NSCoderInvalidValueError, std::move(description));
}

// Returns the new entry's index, which is its reference. Entries are never removed or reordered,
// so a reference stays good once handed out.
uint64_t KeyedArchiver::append(Value value)
{
    m_objects.push_back(std::move(value));
    return m_objects.size() - 1;
}

// Writes a class description the first time the class is used and shares it afterwards. The root
// array ["a", "a"] gives 0 "$null", 1 the array, 2 "a", 3 the NSArray description, with members
// [2, 2].
uint64_t KeyedArchiver::classReference(const std::string& className)
{
    auto it = m_classes.find(className);
    if (it != m_classes.end())
        return it->second;
    Array chain;
    for (auto& name : classChain(className))
        chain.push_back(Value(name));
    Dictionary description;
    description.appendUnchecked("$classname", Value(className));
    description.appendUnchecked("$classes", Value(std::move(chain)));
    uint64_t reference = append(Value(std::move(description)));
    m_classes.emplace(className, reference);
    return reference;
}

uint64_t KeyedArchiver::encodeValue(const Value& value)
{
    // Once something has failed, the rest of the graph is passed over quickly.
    if (m_error)
        return 0;
    switch (value.kind()) {
    case Value::Kind::Null:
        return 0;
    case Value::Kind::String: {
        // Strings are shared by content, dictionary keys included. Numbers and data are not: [1,
        // 1] makes two number entries.
        auto it = m_strings.find(value.string());
        if (it != m_strings.end())
            return it->second;
        uint64_t reference = append(value);
        m_strings.emplace(value.string(), reference);
        return reference;
    }
    case Value::Kind::Bool:
    case Value::Kind::Integer:
    case Value::Kind::Real:
    case Value::Kind::Data:
        return append(value);
    case Value::Kind::Date: {
        Dictionary date;
        date.appendUnchecked("NS.time", Value(value.date().timeIntervalSinceReferenceDate()));
        date.appendUnchecked("$class", PropertyListUID::make(classReference("NSDate")));
        return append(Value(std::move(date)));
    }
    case Value::Kind::Array:
        return encodeCollection(value.array(), Collection::Array);
    case Value::Kind::Dictionary: {
        // The failing return leaves m_depth raised, which has no effect because m_error stops any
        // further descent.
        if (++m_depth > kMaxDepth) {
            fail("The object graph is nested too deeply to archive.");
            return 0;
        }
        // Reserves the slot so the dictionary comes before its contents. The nested calls append
        // to m_objects, so the slot is later filled through its index, not through a held
        // reference.
        uint64_t reference = append(Value());
        Array keys, objects;
        keys.reserve(value.dictionary().size());
        objects.reserve(value.dictionary().size());
        // The two lists run in parallel: the key at position i belongs to the object at position
        // i.
        for (auto& [key, element] : value.dictionary()) {
            keys.push_back(PropertyListUID::make(encodeValue(Value(key))));
            objects.push_back(PropertyListUID::make(encodeValue(element)));
        }
        Dictionary dictionary;
        dictionary.appendUnchecked("NS.keys", Value(std::move(keys)));
        dictionary.appendUnchecked("NS.objects", Value(std::move(objects)));
        dictionary.appendUnchecked("$class", PropertyListUID::make(classReference("NSDictionary")));
        m_objects[reference] = Value(std::move(dictionary));
        --m_depth;
        return reference;
    }
    case Value::Kind::Object:
        return encodeCodingObject(value.object());
    }
    return 0;
}

// Arrays and sets share one layout and differ only in the class they name. Members are written as
// given, so duplicates passed for a set are not removed.
uint64_t KeyedArchiver::encodeCollection(const Array& members, Collection kind)
{
    if (++m_depth > kMaxDepth) {
        fail("The object graph is nested too deeply to archive.");
        return 0;
    }
    uint64_t reference = append(Value());
    Array objects;
    objects.reserve(members.size());
    for (auto& member : members)
        objects.push_back(PropertyListUID::make(encodeValue(member)));
    Dictionary collection;
    collection.appendUnchecked("NS.objects", Value(std::move(objects)));
    collection.appendUnchecked(
        "$class", PropertyListUID::make(classReference(kind == Collection::Set ? "NSSet" : "NSArray")));
    m_objects[reference] = Value(std::move(collection));
    --m_depth;
    return reference;
}

uint64_t KeyedArchiver::encodeCodingObject(const ObjectPtr& object)
{
    // Objects are recognised by address, not by equality. Looking here before descending is what
    // ends a cycle.
    auto known = m_identities.find(object.get());
    if (known != m_identities.end())
        return known->second;
    auto* coding = dynamic_cast<const Coding*>(object.get());
    if (!coding) {
        fail("An object of class " + object->className() + " cannot be archived.");
        return 0;
    }
    if (++m_depth > kMaxDepth) {
        fail("The object graph is nested too deeply to archive.");
        return 0;
    }
    // The reference is known before the object's own keys are written, so a back-reference from
    // anywhere below resolves to this one entry.
    uint64_t reference = append(Value());
    m_identities.emplace(object.get(), reference);
    // Each object gets its own dictionary on the stack, so set writes to the innermost object
    // being encoded while its owners wait below.
    m_open.emplace_back();
    coding->encodeWithCoder(*this);
    Dictionary encoded = std::move(m_open.back());
    m_open.pop_back();
    // Added after the object's own keys; it cannot clash with one, since set refuses keys that
    // begin with "$".
    encoded.set("$class", PropertyListUID::make(classReference(object->className())));
    m_objects[reference] = Value(std::move(encoded));
    --m_depth;
    return reference;
}

void KeyedArchiver::set(std::string_view key, Value value)
{
    if (m_open.empty()) {
        fail("Keys can only be encoded from an object's encodeWithCoder.");
        return;
    }
    if (key.starts_with('$')) {
        fail("Keys beginning with \"$\" are reserved by the archive.");
        return;
    }
    m_open.back().set(std::string(key), std::move(value));
}

void KeyedArchiver::encodeObject(const Value& value, std::string_view key)
{
    // The key matches in whatever object encodes it. The value is not visited at all, but the key
    // is still written, with reference 0.
    bool writtenAsNil
        = std::find(m_keysWrittenAsNil.begin(), m_keysWrittenAsNil.end(), key) != m_keysWrittenAsNil.end();
    uint64_t reference = writtenAsNil ? 0 : encodeValue(value);
    set(key, PropertyListUID::make(reference));
}

void KeyedArchiver::encodeSet(const Array& members, std::string_view key)
{
    // Encoding a set bypasses encodeValue, so the test for an earlier failure is repeated here.
    uint64_t reference = m_error ? 0 : encodeCollection(members, Collection::Set);
    set(key, PropertyListUID::make(reference));
}

void KeyedArchiver::encodeInt32(int32_t value, std::string_view key) { set(key, Value(value)); }

void KeyedArchiver::encodeInteger(int64_t value, std::string_view key) { set(key, Value(value)); }

void KeyedArchiver::encodeBool(bool value, std::string_view key) { set(key, Value(value)); }

void KeyedArchiver::encodeDouble(double value, std::string_view key) { set(key, Value(value)); }

} // namespace ns
