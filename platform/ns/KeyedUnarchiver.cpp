/*
 * Rebuilds a value from a keyed archive by following references down from "root", so entries
 * nothing refers to are not decoded. resolve is the centre: it refuses cycles, excess depth and
 * classes outside the allowed set, then has materialise build the entry and caches the result.
 * Coding objects read their keys through the decode methods, which look in the dictionary on top
 * of m_open and come back to resolve for references. What is built is charged against one budget
 * by spend. The first failure is kept in m_error and fails the whole archive, even if an object
 * ignores it.
 */
#include "ns/KeyedUnarchiver.h"

#include "ns/Coding.h"

#include <cmath>
#include <limits>
#include <typeinfo>

namespace ns {

namespace {

    // Flat charge for a node, on top of any bytes it carries. An array of three inline five-byte
    // strings costs 3 * 16 for the list and 3 * (16 + 5) for the strings, 111 in all.
    constexpr size_t kNodeCost = 16;

    // The classes materialise builds by itself. None stands for every other class, which needs a
    // factory.
    enum class FoundationFamily : uint8_t { None, String, Number, Data, Date, Array, Set, Dictionary };

    // Mutable and immutable names fall into the same family and so decode to the same kind of
    // value.
    FoundationFamily familyOf(std::string_view name)
    {
        if (name == "NSString" || name == "NSMutableString")
            return FoundationFamily::String;
        if (name == "NSNumber")
            return FoundationFamily::Number;
        if (name == "NSData" || name == "NSMutableData")
            return FoundationFamily::Data;
        if (name == "NSDate")
            return FoundationFamily::Date;
        if (name == "NSArray" || name == "NSMutableArray")
            return FoundationFamily::Array;
        if (name == "NSSet" || name == "NSMutableSet")
            return FoundationFamily::Set;
        if (name == "NSDictionary" || name == "NSMutableDictionary")
            return FoundationFamily::Dictionary;
        return FoundationFamily::None;
    }

    // Gives null for anything that is not a reference, so callers can use it as the test. The
    // pointer is borrowed from the value and lasts no longer than it does.
    const PropertyListUID* uidOf(const Value& value)
    {
        if (!value.isObject())
            return nullptr;
        // The class is final: comparing the dynamic type is enough, and cheaper than a cast that
        // searches the class's bases.
        const Object* object = value.object().get();
        if (!object || typeid(*object) != typeid(PropertyListUID))
            return nullptr;
        return static_cast<const PropertyListUID*>(object);
    }

} // namespace

// MARK: AllowedClasses

KeyedUnarchiver::AllowedClasses::AllowedClasses(std::initializer_list<std::string> foundationClassNames)
{
    for (auto& name : foundationClassNames)
        allow(name);
}

KeyedUnarchiver::AllowedClasses& KeyedUnarchiver::AllowedClasses::allow(std::string className, Factory factory)
{
    // Allowing a class again replaces its earlier factory, even with an empty one.
    m_classes.insert_or_assign(std::move(className), std::move(factory));
    return *this;
}

KeyedUnarchiver::AllowedClasses& KeyedUnarchiver::AllowedClasses::allowFoundation()
{
    // The mutable names need no entry of their own, because allows maps them to these.
    for (const char* name : { "NSString", "NSNumber", "NSData", "NSDate", "NSArray", "NSSet", "NSDictionary" })
        allow(name);
    return *this;
}

// Allowing an immutable class admits its mutable variant: "NSMutableArray" loses its
// nine-character prefix and is looked up as "NSArray". The reverse does not hold, and other names
// that begin with "NSMutable" must be listed themselves.
bool KeyedUnarchiver::AllowedClasses::allows(std::string_view className) const
{
    if (m_classes.contains(className))
        return true;
    constexpr std::string_view mutablePrefix = "NSMutable";
    if (className.starts_with(mutablePrefix) && familyOf(className) != FoundationFamily::None)
        return m_classes.contains("NS" + std::string(className.substr(mutablePrefix.size())));
    return false;
}

// Null means either that the class is not listed or that it was allowed without a factory, so this
// cannot stand in for allows.
const KeyedUnarchiver::Factory* KeyedUnarchiver::AllowedClasses::factory(std::string_view className) const
{
    auto it = m_classes.find(className);
    return it == m_classes.end() || !it->second ? nullptr : &it->second;
}

// MARK: Unarchiving

Error KeyedUnarchiver::corrupt(std::string description)
{
    return Error::withDescription(NSCocoaErrorDomain, NSCoderReadCorruptError, std::move(description));
}

// What is known about one class, worked out once and reused for each of its instances.
struct KeyedUnarchiver::ClassInfo {
    std::string name;
    FoundationFamily family { FoundationFamily::None };
    bool allowed { false };
    const Factory* factory { nullptr };
};

KeyedUnarchiver::KeyedUnarchiver(const AllowedClasses& allowed, const Limits& limits)
    : m_allowed(allowed)
    , m_limits(limits)
{
}

ErrorOr<Value> KeyedUnarchiver::unarchivedObject(const Data& data, const AllowedClasses& allowed, const Limits& limits)
{
    KeyedUnarchiver unarchiver(allowed, limits);
    // Factories and initWithCoder run inside this call, so a standard exception thrown by them is
    // also turned into a read error.
    try {
        return unarchiver.run(data);
    } catch (const std::exception& exception) {
        return corrupt(std::string("The archive could not be read: ") + exception.what());
    }
}

ErrorOr<Value> KeyedUnarchiver::run(const Data& data)
{
    auto archive = PropertyListSerialization::propertyListWithData(data, nullptr, m_limits.propertyList);
    if (archive.isError())
        return corrupt(archive.error().localizedDescription());
    // m_objects and the pointers in m_open point into m_archive, so it must stay unchanged while
    // decoding runs.
    m_archive = std::move(archive.value());
    const Value& archiver = m_archive["$archiver"];
    const Value& version = m_archive["$version"];
    const Value& objects = m_archive["$objects"];
    const Value& top = m_archive["$top"];
    if (!m_archive.isDictionary() || !archiver.isString() || archiver.string() != "NSKeyedArchiver")
        return corrupt("The data is not a keyed archive.");
    if (!version.isInteger() || version.integerValue() != 100000)
        return corrupt("The keyed archive has an unknown version.");
    if (!objects.isArray() || objects.array().empty() || !top.isDictionary())
        return corrupt("The keyed archive has no object table or top.");
    if (objects.array().size() > m_limits.maxObjects)
        return corrupt("The keyed archive holds too many objects.");
    m_objects = &objects.array();
    m_state.assign(m_objects->size(), Unvisited);
    // Most objects of an archive are decoded and kept: the cache is made once at its final size.
    m_cache.reserve(m_objects->size());

    // "$top" is opened as if it were an object's dictionary, so the root is read by the same path
    // as any other key. An archive without "root" yields null, not an error.
    m_open.push_back(&top.dictionary());
    auto root = decodeObject("root");
    m_open.pop_back();
    if (m_error)
        return *m_error;
    return root;
}

// Records only the first error but returns the one it was given, so callers can write "return
// fail(...)".
Error KeyedUnarchiver::fail(Error error)
{
    if (!m_error)
        m_error = error;
    return error;
}

Error KeyedUnarchiver::wrongKind(std::string_view key)
{
    return fail(corrupt("The value for key \"" + std::string(key) + "\" is of an unexpected kind."));
}

// Charges the budget before the matching value is built or copied.
ErrorOr<void> KeyedUnarchiver::spend(size_t cost)
{
    // Comparing with what remains avoids the overflow that adding a huge cost to m_spent could
    // cause, and m_spent never passes the limit, so the subtraction cannot wrap. With a limit of
    // 100 and 90 spent, a cost of 10 is accepted and 11 refused.
    if (cost > m_limits.propertyList.maxMaterializedBytes - m_spent)
        return fail(corrupt("The keyed archive expands beyond the reader's limit."));
    m_spent += cost;
    return {};
}

// Looks only in the innermost open dictionary; null means that the key is absent or that nothing
// is open.
const Value* KeyedUnarchiver::entry(std::string_view key) const
{
    if (m_open.empty())
        return nullptr;
    return m_open.back()->find(key);
}

bool KeyedUnarchiver::containsValueForKey(std::string_view key) const { return entry(key) != nullptr; }

ErrorOr<uint64_t> KeyedUnarchiver::referenceForKey(std::string_view key)
{
    if (m_open.empty())
        return fail(corrupt("Keys can only be decoded from an object's initWithCoder."));
    const Value* value = entry(key);
    // A missing key reads as nil, the same as a stored reference to "$null".
    if (!value)
        return uint64_t(0);
    auto* uid = uidOf(*value);
    if (!uid)
        return wrongKind(key);
    return uid->value();
}

// The key is the index of the class entry, or one of classOf's made-up keys for inline values. The
// name is used only on the first call for a key. resolve holds the returned reference while nested
// objects add more classes, so m_classes must keep its elements in place as it grows.
const KeyedUnarchiver::ClassInfo& KeyedUnarchiver::classInfo(uint64_t key, std::string name)
{
    // The index stored is the position the push_back below will fill.
    auto [it, inserted] = m_classIndex.try_emplace(key, m_classes.size());
    if (inserted) {
        ClassInfo info;
        info.family = familyOf(name);
        info.allowed = m_allowed.allows(name);
        info.factory = m_allowed.factory(name);
        info.name = std::move(name);
        m_classes.push_back(std::move(info));
    }
    return m_classes[it->second];
}

// Finds the class of an entry without building it. Callers deal with reference 0 first, since
// "$null" is itself a string and would pass here for an NSString.
ErrorOr<const KeyedUnarchiver::ClassInfo*> KeyedUnarchiver::classOf(uint64_t reference)
{
    if (reference >= m_objects->size())
        return fail(corrupt("An object reference is out of range."));
    // Inline values are keyed past every reference an archive can hold.
    constexpr uint64_t kInline = std::numeric_limits<uint64_t>::max() - 8;
    const Value& object = (*m_objects)[reference];
    switch (object.kind()) {
    case Value::Kind::String:
        return &classInfo(kInline, "NSString");
    case Value::Kind::Bool:
    case Value::Kind::Integer:
    case Value::Kind::Real:
        return &classInfo(kInline + 1, "NSNumber");
    case Value::Kind::Data:
        return &classInfo(kInline + 2, "NSData");
    case Value::Kind::Dictionary: {
        auto* classUID = uidOf(object["$class"]);
        if (!classUID || classUID->value() >= m_objects->size())
            return fail(corrupt("An archived object has no valid class."));
        // A class entry already in the index had its name checked when it was added.
        if (auto known = m_classIndex.find(classUID->value()); known != m_classIndex.end())
            return &m_classes[known->second];
        // Only "$classname" counts. The "$classes" chain is not consulted, so a subclass must be
        // allowed under its own name.
        const Value& name = (*m_objects)[classUID->value()]["$classname"];
        if (!name.isString())
            return fail(corrupt("An archived object's class has no name."));
        return &classInfo(classUID->value(), name.string());
    }
    default:
        return fail(corrupt("The archive's object table holds an object of an unexpected kind."));
    }
}

// Turns a reference into a value. An entry's state is Unvisited, InProgress, or Done plus its
// position in m_cache, so Done + 4 means m_cache[4]. knownClass, when given, must be the class of
// this same reference; it saves a second lookup.
ErrorOr<Value> KeyedUnarchiver::resolve(uint64_t reference, const ClassInfo* knownClass)
{
    if (reference == 0)
        return Value();
    if (reference >= m_objects->size())
        return fail(corrupt("An object reference is out of range."));
    // KeyedArchiver can write such a cycle. Listing the back-reference's key in keysWrittenAsNil
    // keeps the archive readable here.
    if (m_state[reference] == InProgress)
        return fail(corrupt("The archive's objects refer to each other in a cycle."));
    if (m_state[reference] >= Done) {
        const Cached& cached = m_cache[m_state[reference] - Done];
        // A shared entry is charged in full at each use, as if it had been written out again: one
        // that cost 1000 and is referred to ten times spends 10000.
        NS_TRY(spend(cached.cost));
        return cached.value;
    }
    if (m_depth >= m_limits.maxDepth)
        return fail(corrupt("The archive's objects are nested too deeply."));

    const ClassInfo* info = knownClass ? knownClass : NS_TRY(classOf(reference));
    // The class is checked before materialise, so no factory runs for a class that is not allowed.
    NS_TRY(admit(*info));

    // Set before descending, so that a reference back to this entry from below is seen as a cycle.
    m_state[reference] = InProgress;
    size_t spentBefore = m_spent;
    ++m_depth;
    auto value = materialise(reference, *info);
    --m_depth;
    // materialise returns many of its errors without recording them; passing them through fail
    // here does that. The state is left at InProgress, as the archive is lost anyway.
    if (value.isError())
        return fail(value.error());
    // A string or data object is as cheap to take from the table again as to copy from a cache.
    if (value.value().isString() || value.value().isData()) {
        // Back to Unvisited, or the next reference to this string would look like a cycle.
        m_state[reference] = Unvisited;
        return value;
    }
    // Taken before the push_back, while the cache's size is still the position the new entry will
    // get.
    m_state[reference] = uint32_t(Done + m_cache.size());
    // The difference covers everything built beneath this entry, not just the entry itself.
    m_cache.push_back(Cached { value.value(), m_spent - spentBefore });
    return value;
}

ErrorOr<void> KeyedUnarchiver::admit(const ClassInfo& info)
{
    if (!info.allowed)
        return fail(corrupt("The archive holds an object of class \"" + info.name + "\", which is not allowed here."));
    return {};
}

// Resolves a list of references in order. Reference 0 gives a null member and does not shorten the
// list.
ErrorOr<Array> KeyedUnarchiver::references(const Value& list)
{
    if (!list.isArray())
        return fail(corrupt("An archived collection has no list of members."));
    // Charged before the reserve, so an oversized list is refused before memory is set aside for
    // it.
    NS_TRY(spend(list.array().size() * kNodeCost));
    Array members;
    members.reserve(list.array().size());
    for (auto& element : list.array()) {
        auto* uid = uidOf(element);
        if (!uid)
            return fail(corrupt("An archived collection holds something that is not a reference."));
        auto member = NS_TRY(resolve(uid->value()));
        members.push_back(std::move(member));
    }
    return members;
}

// Builds one entry that resolve has already admitted and marked. A nested reference goes back
// through resolve, and so meets the same class, depth and cycle checks.
ErrorOr<Value> KeyedUnarchiver::materialise(uint64_t reference, const ClassInfo& info)
{
    const Value& object = (*m_objects)[reference];
    bool inlined = !object.isDictionary();
    // Inline values and the "NS.string" / "NS.data" / "NS.time" of a class dictionary may also be
    // references to the value, as some writers store them.
    auto field = [&](std::string_view key) -> ErrorOr<Value> {
        const Value& value = object[key];
        // The referred-to value needs its own class allowed: an "NS.time" stored behind a
        // reference works only if NSNumber is allowed too.
        if (auto* uid = uidOf(value))
            return resolve(uid->value());
        return value;
    };
    switch (info.family) {
    case FoundationFamily::String: {
        auto string = NS_TRY(inlined ? ErrorOr<Value>(object) : field("NS.string"));
        if (!string.isString())
            return corrupt("An archived string holds no string.");
        NS_TRY(spend(kNodeCost + string.string().size()));
        return string;
    }
    case FoundationFamily::Number:
        if (!inlined)
            return corrupt("An archived number is not stored inline.");
        NS_TRY(spend(kNodeCost));
        return object;
    case FoundationFamily::Data: {
        auto data = NS_TRY(inlined ? ErrorOr<Value>(object) : field("NS.data"));
        if (!data.isData())
            return corrupt("An archived data object holds no data.");
        NS_TRY(spend(kNodeCost + data.data().length()));
        return data;
    }
    case FoundationFamily::Date: {
        if (inlined)
            return corrupt("An archived date is not a class dictionary.");
        auto time = NS_TRY(field("NS.time"));
        // A whole number of seconds may be stored as an integer, so both kinds are taken.
        if (!time.isReal() && !time.isInteger())
            return corrupt("An archived date holds no time.");
        NS_TRY(spend(kNodeCost));
        return Value(Date(time.doubleValue()));
    }
    case FoundationFamily::Array:
    case FoundationFamily::Set: {
        if (inlined)
            return corrupt("An archived collection is not a class dictionary.");
        // A set also comes back as an array, in archived order and with any repeated members kept.
        auto members = NS_TRY(references(object["NS.objects"]));
        return Value(std::move(members));
    }
    case FoundationFamily::Dictionary: {
        if (inlined)
            return corrupt("An archived dictionary is not a class dictionary.");
        const Value& keyList = object["NS.keys"];
        const Value& objectList = object["NS.objects"];
        // The lists are paired by position, so unequal lengths are refused before any member is
        // resolved.
        if (!keyList.isArray() || !objectList.isArray() || keyList.count() != objectList.count())
            return corrupt("An archived dictionary's keys and objects do not match.");
        auto keys = NS_TRY(references(keyList));
        auto values = NS_TRY(references(objectList));
        Dictionary dictionary;
        dictionary.reserve(keys.size());
        for (size_t i = 0; i < keys.size(); ++i) {
            // This also refuses a nil key, which references returns as a null value.
            if (!keys[i].isString())
                return corrupt("An archived dictionary has a key that is not a string.");
            dictionary.set(keys[i].string(), std::move(values[i]));
        }
        return Value(std::move(dictionary));
    }
    case FoundationFamily::None:
        break;
    }

    if (inlined)
        return corrupt("An archived object is not a class dictionary.");
    // An allowed class outside the Foundation families with no factory, or whose factory makes
    // something that is not Coding, ends in the error below.
    ObjectPtr made = info.factory ? (*info.factory)() : nullptr;
    auto* coding = dynamic_cast<Coding*>(made.get());
    if (!coding)
        return corrupt("Objects of class \"" + info.name + "\" cannot be decoded.");
    NS_TRY(spend(kNodeCost));
    // The object reads its keys from its own dictionary. The push and pop must stay paired around
    // initWithCoder, or its owner would go on reading from the wrong dictionary.
    m_open.push_back(&object.dictionary());
    auto initialised = coding->initWithCoder(*this);
    m_open.pop_back();
    // An error the object swallowed still spoils the archive.
    if (m_error)
        return *m_error;
    // Covers an object that rejects its own contents without any decode call having failed.
    if (initialised.isError())
        return initialised.error();
    return Value(std::move(made));
}

// Accepts an object of whichever allowed class the archive names; the caller checks what it got. A
// missing key gives null.
ErrorOr<Value> KeyedUnarchiver::decodeObject(std::string_view key)
{
    auto reference = NS_TRY(referenceForKey(key));
    return resolve(reference);
}

ErrorOr<Value> KeyedUnarchiver::decodeFamily(std::string_view key, Family family)
{
    auto reference = NS_TRY(referenceForKey(key));
    if (reference == 0)
        return Value();
    // The class is compared before resolving, so an object of the wrong kind is refused without
    // being built.
    const ClassInfo* info = NS_TRY(classOf(reference));
    // Indexed by the numeric value of Family, so the order here must follow that enum's order.
    static constexpr FoundationFamily map[]
        = { FoundationFamily::String, FoundationFamily::Number, FoundationFamily::Data, FoundationFamily::Date,
              FoundationFamily::Array, FoundationFamily::Set, FoundationFamily::Dictionary, FoundationFamily::None };
    if (info->family != map[size_t(family)])
        return wrongKind(key);
    return resolve(reference, info);
}

// Returns an empty optional for a missing key or nil, which keeps both apart from an empty string.
ErrorOr<std::optional<std::string>> KeyedUnarchiver::decodeString(std::string_view key)
{
    auto reference = NS_TRY(referenceForKey(key));
    if (reference == 0)
        return std::optional<std::string>();
    const ClassInfo* info = NS_TRY(classOf(reference));
    if (info->family != FoundationFamily::String)
        return wrongKind(key);
    // A string stored inline, as most are, is copied once, straight from the object table: what
    // resolving it would check and spend, without the value it would make on the way.
    if (const Value& object = (*m_objects)[reference]; object.isString()) {
        if (m_depth >= m_limits.maxDepth)
            return fail(corrupt("The archive's objects are nested too deeply."));
        NS_TRY(admit(*info));
        NS_TRY(spend(kNodeCost + object.string().size()));
        return std::optional<std::string>(object.string());
    }
    // Reached by a string held in a class dictionary under "NS.string".
    auto value = NS_TRY(resolve(reference));
    if (value.isNull())
        return std::optional<std::string>();
    return std::optional<std::string>(value.string());
}

ErrorOr<std::optional<Date>> KeyedUnarchiver::decodeDate(std::string_view key)
{
    auto reference = NS_TRY(referenceForKey(key));
    if (reference == 0)
        return std::optional<Date>();
    const ClassInfo* info = NS_TRY(classOf(reference));
    if (info->family != FoundationFamily::Date)
        return wrongKind(key);
    // A date whose time is stored in its class dictionary, as archivers write them, is read from
    // there: what resolving it would check and spend, without a cached value for a date that is as
    // cheap to make again. A time behind a reference goes the general way.
    const Value& object = (*m_objects)[reference];
    if (object.isDictionary()) {
        // A missing time, or one that is a reference, fails the test below and is left to resolve,
        // which follows it or reports the error.
        const Value* time = object.dictionary().find("NS.time");
        if (time && (time->isReal() || time->isInteger())) {
            if (m_depth >= m_limits.maxDepth)
                return fail(corrupt("The archive's objects are nested too deeply."));
            NS_TRY(admit(*info));
            // The same 16 that a cached date would be charged on each use.
            NS_TRY(spend(kNodeCost));
            return std::optional<Date>(Date(time->doubleValue()));
        }
    }
    auto value = NS_TRY(resolve(reference, info));
    if (value.isNull())
        return std::optional<Date>();
    return std::optional<Date>(value.date());
}

ErrorOr<std::optional<Data>> KeyedUnarchiver::decodeData(std::string_view key)
{
    auto value = NS_TRY(decodeFamily(key, Family::Data));
    if (value.isNull())
        return std::optional<Data>();
    return std::optional<Data>(value.data());
}

// For number objects in the table, as encodeObject writes them; numbers stored directly under a
// key are read by decodeInteger and the methods after it. The result stays a Value, so a bool, an
// integer and a real remain distinct.
ErrorOr<Value> KeyedUnarchiver::decodeNumber(std::string_view key) { return decodeFamily(key, Family::Number); }

// An archived empty array gives a present but empty result; only a missing key or nil gives an
// empty optional.
ErrorOr<std::optional<Array>> KeyedUnarchiver::decodeArray(std::string_view key)
{
    auto value = NS_TRY(decodeFamily(key, Family::Array));
    if (value.isNull())
        return std::optional<Array>();
    return std::optional<Array>(value.array());
}

// An archived NSArray is refused here, although both classes decode to an Array.
ErrorOr<std::optional<Array>> KeyedUnarchiver::decodeSet(std::string_view key)
{
    auto value = NS_TRY(decodeFamily(key, Family::Set));
    if (value.isNull())
        return std::optional<Array>();
    return std::optional<Array>(value.array());
}

ErrorOr<std::optional<Dictionary>> KeyedUnarchiver::decodeDictionary(std::string_view key)
{
    auto value = NS_TRY(decodeFamily(key, Family::Dictionary));
    if (value.isNull())
        return std::optional<Dictionary>();
    return std::optional<Dictionary>(value.dictionary());
}

// Reads a number stored directly in the object's dictionary. A missing key gives 0, so a caller
// that must tell it from a stored 0 asks containsValueForKey.
ErrorOr<int64_t> KeyedUnarchiver::decodeInteger(std::string_view key)
{
    if (m_open.empty())
        return fail(corrupt("Keys can only be decoded from an object's initWithCoder."));
    const Value* value = entry(key);
    if (!value)
        return int64_t(0);
    if (value->isBool())
        return int64_t(value->boolValue());
    if (value->isInteger()) {
        // Unsigned values above the int64_t maximum are refused, as they would otherwise come out
        // negative.
        if (value->isUnsigned() && value->unsignedIntegerValue() > uint64_t(std::numeric_limits<int64_t>::max()))
            return fail(corrupt("The integer for key \"" + std::string(key) + "\" is out of range."));
        return value->integerValue();
    }
    if (value->isReal()) {
        double d = value->doubleValue();
        // Converting an out-of-range double to an integer is undefined, so the range is checked
        // first. The lower bound, -2^63, is itself valid. The upper one is excluded because the
        // int64_t maximum has no exact double and 2^63 is already one too many.
        if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
            return fail(corrupt("The number for key \"" + std::string(key) + "\" is out of range."));
        // Fractions are cut towards zero: 2.9 gives 2 and -2.9 gives -2.
        return int64_t(d);
    }
    return wrongKind(key);
}

// Takes what decodeInteger takes, then refuses a result that does not fit: 2147483648 is an error
// and does not wrap to a negative number.
ErrorOr<int32_t> KeyedUnarchiver::decodeInt32(std::string_view key)
{
    auto value = NS_TRY(decodeInteger(key));
    if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
        return fail(corrupt("The integer for key \"" + std::string(key) + "\" does not fit in 32 bits."));
    return int32_t(value);
}

ErrorOr<bool> KeyedUnarchiver::decodeBool(std::string_view key)
{
    if (m_open.empty())
        return fail(corrupt("Keys can only be decoded from an object's initWithCoder."));
    const Value* value = entry(key);
    if (!value)
        return false;
    // A number is accepted as well as a stored bool, while a reference or a string is refused.
    if (!value->isNumber())
        return wrongKind(key);
    return value->boolValue();
}

// A missing key gives 0.0. Unlike decodeInteger, this makes no range or finiteness test, so a
// caller that needs a finite number checks for it.
ErrorOr<double> KeyedUnarchiver::decodeDouble(std::string_view key)
{
    if (m_open.empty())
        return fail(corrupt("Keys can only be decoded from an object's initWithCoder."));
    const Value* value = entry(key);
    if (!value)
        return 0.0;
    if (!value->isNumber())
        return wrongKind(key);
    return value->doubleValue();
}

} // namespace ns
