/*
 * Implements a variant-backed property-list value with lenient conversions, text descriptions,
 * equality and hashing, and the insertion-ordered dictionary it can hold. Accessors dispatch on
 * the stored alternative and fall back to shared empty objects, so reading a value as the wrong
 * kind yields an empty result instead of an error. Arrays and dictionaries sit behind shared
 * pointers: copying a value shares them, and the mutable accessors clone a shared one before
 * handing it out. The dictionary keeps its entries in a vector, scans it while it is small, and
 * adds a hash index of entry positions once it grows. Whatever moves entries to other positions
 * must therefore rebuild or drop that index, and equality and hashing have to be changed together.
 */
#include "ns/Value.h"

#include "ns/HugePages.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

namespace ns {

namespace {

    // Merges several lambdas into one visitor. Overload resolution prefers a lambda naming the
    // exact type over the generic `const auto&` one, which is why the conversions below can end
    // with a generic case as their fallback.
    template <class... Ts> struct Overloaded : Ts... {
        using Ts::operator()...;
    };
    // Clang 14 does not deduce aggregate template arguments by itself.
    template <class... Ts> Overloaded(Ts...) -> Overloaded<Ts...>;

    bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

    // Leading white space, an optional sign, then digits up to the first other character. Saturates.
    int64_t parseLenientInteger(std::string_view s)
    {
        size_t i = 0;
        while (i < s.size() && isSpace(s[i]))
            ++i;
        bool negative = false;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
            negative = s[i] == '-';
            ++i;
        }
        uint64_t magnitude = 0;
        // The limit is 2^63, one more than the largest int64_t, because that is the magnitude of
        // the smallest one.
        constexpr uint64_t limit = uint64_t(std::numeric_limits<int64_t>::max()) + 1;
        bool overflow = false;
        for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
            if (overflow)
                continue;
            magnitude = magnitude * 10 + uint64_t(s[i] - '0');
            if (magnitude > limit)
                overflow = true;
        }
        // A magnitude of exactly 2^63 is answered here and not negated below, since int64_t cannot
        // hold it as a positive number: "-9223372036854775808" gives the minimum, and the same
        // digits without the sign give the maximum.
        if (overflow || magnitude == limit)
            return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
        return negative ? -int64_t(magnitude) : int64_t(magnitude);
    }

    double parseLenientDouble(std::string_view s)
    {
        size_t i = 0;
        while (i < s.size() && isSpace(s[i]))
            ++i;
        // The sign is taken off by hand because from_chars does not accept a leading '+'.
        bool negative = false;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
            negative = s[i] == '-';
            ++i;
        }
        double value = 0;
        auto result = std::from_chars(s.data() + i, s.data() + s.size(), value, std::chars_format::general);
        // Text that does not begin with a number reads 0, while characters after a valid number
        // are ignored: "2.5kg" gives 2.5.
        if (result.ec == std::errc::result_out_of_range)
            value = std::numeric_limits<double>::infinity();
        else if (result.ec != std::errc())
            return 0;
        return negative ? -value : value;
    }

    bool parseLenientBool(std::string_view s)
    {
        size_t i = 0;
        while (i < s.size() && isSpace(s[i]))
            ++i;
        // A sign and leading zeros are passed over so that the first significant character
        // decides: "-007" stops at '7' and is true, "0x1" stops at 'x' and is false.
        if (i < s.size() && (s[i] == '+' || s[i] == '-'))
            ++i;
        while (i < s.size() && s[i] == '0')
            ++i;
        // Nothing left means the text was empty, blank, a bare sign or only zeros.
        if (i >= s.size())
            return false;
        char c = s[i];
        return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
    }

    // Double to integer as C truncation, with the cases C leaves undefined pinned down.
    int64_t clampToInt64(double d)
    {
        if (std::isnan(d))
            return 0;
        // The literal rounds to 2^63 as a double, the first value too large for int64_t, so the
        // comparison has to include equality. The lower bound, -2^63, is exact.
        if (d >= 9223372036854775807.0)
            return std::numeric_limits<int64_t>::max();
        if (d <= -9223372036854775808.0)
            return std::numeric_limits<int64_t>::min();
        return int64_t(d);
    }

    std::string formatDouble(double d)
    {
        if (std::isnan(d))
            return "nan";
        if (std::isinf(d))
            return d > 0 ? "inf" : "-inf";
        // Whole numbers below 1e15 in magnitude print without a point or exponent, so 3.0 gives
        // "3" and -0.0 gives "0". The bound also keeps the cast to int64_t in range.
        if (d == std::floor(d) && std::fabs(d) < 1e15) {
            char buffer[32];
            auto r = std::to_chars(buffer, buffer + sizeof buffer, int64_t(d));
            return std::string(buffer, r.ptr);
        }
        char buffer[64];
        // Without a precision, to_chars writes the shortest text that reads back as the same
        // double: 0.1 gives "0.1".
        auto r = std::to_chars(buffer, buffer + sizeof buffer, d);
        return std::string(buffer, r.ptr);
    }

    size_t mixHash(size_t seed, size_t value)
    {
        // The shifted seed makes the result depend on the order of mixing, so arrays with the same
        // elements in another order usually hash differently.
        return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
    }

    const std::string& emptyString()
    {
        // Allocated once and never destroyed, so that references handed out stay valid even while
        // other static objects are being torn down. The other shared empty values in this file are
        // made the same way.
        static const auto* s = new std::string;
        return *s;
    }

    void appendIndent(std::string& out, int level) { out.append(size_t(level) * 4, ' '); }

    void describe(const Value& v, std::string& out, int level);

    // Strings in collection descriptions are quoted when they hold anything but letters, digits and a
    // few safe characters, as the platform's old-style property-list descriptions do.
    void describeQuoted(const std::string& s, std::string& out)
    {
        // An empty string counts as not plain, so it shows as a pair of quotes and not as nothing.
        bool plain = !s.empty();
        // Read as unsigned char because isalnum is undefined for negative values. Bytes from 0x80
        // up pass as plain, so UTF-8 letters alone do not cause quoting.
        for (unsigned char c : s) {
            if (!(std::isalnum(c) || c == '_' || c == '.' || c == '$' || c == '/' || c == ':' || c >= 0x80)) {
                plain = false;
                break;
            }
        }
        if (plain) {
            out += s;
            return;
        }
        out += '"';
        for (char c : s) {
            if (c == '"' || c == '\\')
                out += '\\';
            if (c == '\n') {
                out += "\\n";
                continue;
            }
            out += c;
        }
        out += '"';
    }

    // Appends the description of a value to `out`. The caller has already indented the first line;
    // `level` indents the lines after it, four spaces a step. An array of 1 and "a b" at level 0
    // gives "(", then `1,` and `"a b"` each indented by four, then ")".
    void describe(const Value& v, std::string& out, int level)
    {
        switch (v.kind()) {
        case Value::Kind::Array: {
            out += "(\n";
            bool first = true;
            for (auto& element : v.array()) {
                // The separator goes before every element but the first, so the last one has no
                // comma. Dictionary entries differ: each ends in a semicolon, including the last.
                if (!first)
                    out += ",\n";
                first = false;
                appendIndent(out, level + 1);
                describe(element, out, level + 1);
            }
            out += '\n';
            appendIndent(out, level);
            out += ')';
            return;
        }
        case Value::Kind::Dictionary: {
            out += "{\n";
            for (auto& [key, element] : v.dictionary()) {
                appendIndent(out, level + 1);
                describeQuoted(key, out);
                out += " = ";
                describe(element, out, level + 1);
                out += ";\n";
            }
            appendIndent(out, level);
            out += '}';
            return;
        }
        case Value::Kind::String:
            if (level > 0)
                describeQuoted(v.string(), out);
            else
                out += v.string();
            return;
        // This calls description(), which calls back into describe() only for arrays and
        // dictionaries. Those kinds are handled above, so the two cannot recurse into each other
        // without end.
        default:
            out += v.description();
            return;
        }
    }

} // namespace

// MARK: Value

Value::Value(Array a)
    : m_storage(std::make_shared<Array>(std::move(a)))
{
}

Value::Value(ns::Dictionary d)
    : m_storage(std::make_shared<ns::Dictionary>(std::move(d)))
{
}

// A null pointer leaves the value Null, so that kind Object implies a real object. Equality,
// hash() and description() dereference the pointer without a check and depend on this.
Value::Value(ObjectPtr o)
{
    if (o)
        m_storage = std::move(o);
}

const Value& Value::null()
{
    static const auto* s = new Value;
    return *s;
}

const Value& Value::yes()
{
    static const auto* s = new Value(true);
    return *s;
}

const Value& Value::no()
{
    static const auto* s = new Value(false);
    return *s;
}

Value Value::array(std::initializer_list<Value> elements) { return Value(Array(elements)); }

Value Value::dictionary(std::initializer_list<std::pair<std::string, Value>> entries)
{
    ns::Dictionary d;
    // A key given twice keeps its first place and takes the later value, because set() overwrites.
    for (auto& [key, value] : entries)
        d.set(key, value);
    return Value(std::move(d));
}

Value::Kind Value::kind() const
{
    // The case numbers are the positions of the alternatives in the storage variant, so reordering
    // its types means changing this switch too. Positions 2 and 3 are the signed and unsigned
    // 64-bit integers, which share one kind.
    switch (m_storage.index()) {
    case 0:
        return Kind::Null;
    case 1:
        return Kind::Bool;
    case 2:
    case 3:
        return Kind::Integer;
    case 4:
        return Kind::Real;
    case 5:
        return Kind::String;
    case 6:
        return Kind::Data;
    case 7:
        return Kind::Date;
    case 8:
        return Kind::Array;
    case 9:
        return Kind::Dictionary;
    default:
        return Kind::Object;
    }
}

// Booleans count as numbers, which is what makes a stored true compare equal to 1 and 1.0.
bool Value::isNumber() const
{
    auto k = kind();
    return k == Kind::Bool || k == Kind::Integer || k == Kind::Real;
}

// Does not convert: a number gives the empty string here, whereas stringValue() gives its text.
const std::string& Value::string() const
{
    if (auto* s = std::get_if<std::string>(&m_storage))
        return *s;
    return emptyString();
}

const ns::Data& Value::data() const
{
    static const auto* s_empty = new ns::Data;
    if (auto* d = std::get_if<ns::Data>(&m_storage))
        return *d;
    return *s_empty;
}

ns::Date Value::date() const
{
    if (auto* d = std::get_if<ns::Date>(&m_storage))
        return *d;
    return ns::Date();
}

// The reference points into the shared container and lasts only as long as something holds that
// container. Replacing the contents of this value may end it.
const Array& Value::array() const
{
    static const auto* s_empty = new Array;
    if (auto* a = std::get_if<std::shared_ptr<Array>>(&m_storage))
        return **a;
    return *s_empty;
}

const ns::Dictionary& Value::dictionary() const
{
    static const auto* s_empty = new ns::Dictionary;
    if (auto* d = std::get_if<std::shared_ptr<ns::Dictionary>>(&m_storage))
        return **d;
    return *s_empty;
}

const ObjectPtr& Value::object() const
{
    static const auto* s_none = new ObjectPtr;
    if (auto* o = std::get_if<ObjectPtr>(&m_storage))
        return *o;
    return *s_none;
}

// Gives write access to this value's own array. Anything that is not an array is discarded and
// replaced by an empty one. Don't keep the reference across a copy of the value: the copy shares
// the storage, and a write through the old reference would show in both.
Array& Value::mutableArray()
{
    auto* a = std::get_if<std::shared_ptr<Array>>(&m_storage);
    // With two values sharing an array the use count is 2, so this one gets a clone and the other
    // keeps the original. The clone is shallow: nested containers stay shared until they are
    // themselves asked for through a mutable accessor.
    if (!a) {
        m_storage = std::make_shared<Array>();
        a = std::get_if<std::shared_ptr<Array>>(&m_storage);
    } else if (a->use_count() > 1) {
        *a = std::make_shared<Array>(**a);
    }
    return **a;
}

// Follows the same copy-on-write steps as mutableArray(). Cloning a dictionary also builds a new
// index for the clone when it is large enough to have one.
ns::Dictionary& Value::mutableDictionary()
{
    auto* d = std::get_if<std::shared_ptr<ns::Dictionary>>(&m_storage);
    if (!d) {
        m_storage = std::make_shared<ns::Dictionary>();
        d = std::get_if<std::shared_ptr<ns::Dictionary>>(&m_storage);
    } else if (d->use_count() > 1) {
        *d = std::make_shared<ns::Dictionary>(**d);
    }
    return **d;
}

bool Value::boolValue() const
{
    // A real is true unless it equals zero, so NaN is true. Null, data, dates, containers and
    // objects reach the generic case and are false.
    return std::visit(Overloaded {
                          [](bool b) { return b; },
                          [](int64_t i) { return i != 0; },
                          [](uint64_t u) { return u != 0; },
                          [](double d) { return d != 0; },
                          [](const std::string& s) { return parseLenientBool(s); },
                          [](const auto&) { return false; },
                      },
        m_storage);
}

int64_t Value::integerValue() const
{
    // Reals are cut toward zero, so -3.9 gives -3. Unsigned values above the signed range keep
    // their bits and come out negative: 18446744073709551615 gives -1.
    return std::visit(Overloaded {
                          [](bool b) -> int64_t { return b; },
                          [](int64_t i) { return i; },
                          [](uint64_t u) { return int64_t(u); },
                          [](double d) { return clampToInt64(d); },
                          [](const std::string& s) { return parseLenientInteger(s); },
                          [](const auto&) -> int64_t { return 0; },
                      },
        m_storage);
}

int32_t Value::intValue() const
{
    // Strings saturate at the 32-bit range, numbers truncate to their low 32 bits, as the platform.
    if (auto* s = std::get_if<std::string>(&m_storage)) {
        // The string "4294967296" gives 2147483647 here, while the number 4294967296 goes to the
        // last line and gives 0, its low 32 bits.
        int64_t v = parseLenientInteger(*s);
        if (v > std::numeric_limits<int32_t>::max())
            return std::numeric_limits<int32_t>::max();
        if (v < std::numeric_limits<int32_t>::min())
            return std::numeric_limits<int32_t>::min();
        return int32_t(v);
    }
    return int32_t(uint32_t(uint64_t(integerValue())));
}

uint64_t Value::unsignedIntegerValue() const
{
    if (auto* u = std::get_if<uint64_t>(&m_storage))
        return *u;
    if (auto* d = std::get_if<double>(&m_storage)) {
        // Negative reals go through the signed conversion, so -1.0 gives the same 2^64 - 1 as the
        // integer -1. Casting a negative double straight to an unsigned type would be undefined.
        if (std::isnan(*d) || *d <= 0)
            return uint64_t(clampToInt64(*d));
        // The literal rounds to 2^64 as a double, so everything that passes this test fits the
        // cast below.
        if (*d >= 18446744073709551615.0)
            return std::numeric_limits<uint64_t>::max();
        return uint64_t(*d);
    }
    return uint64_t(integerValue());
}

// Integers beyond 2^53 in magnitude may be rounded, which is why numbersEqual() uses this only
// when one side is a real. A date gives its seconds since the reference date.
double Value::doubleValue() const
{
    return std::visit(Overloaded {
                          [](bool b) -> double { return b; },
                          [](int64_t i) { return double(i); },
                          [](uint64_t u) { return double(u); },
                          [](double d) { return d; },
                          [](const std::string& s) { return parseLenientDouble(s); },
                          [](const ns::Date& d) { return d.timeIntervalSinceReferenceDate(); },
                          [](const auto&) { return 0.0; },
                      },
        m_storage);
}

// Kinds other than strings give their description, so Null reads as "<null>" and not as an empty
// string.
std::string Value::stringValue() const
{
    if (auto* s = std::get_if<std::string>(&m_storage))
        return *s;
    return description();
}

std::string Value::description() const
{
    // A string on its own comes out unquoted, while the same string inside a container goes
    // through describe() and may be quoted and escaped.
    return std::visit(Overloaded {
                          [](std::monostate) -> std::string { return "<null>"; },
                          [](bool b) -> std::string { return b ? "1" : "0"; },
                          [](int64_t i) { return std::to_string(i); },
                          [](uint64_t u) { return std::to_string(u); },
                          [](double d) { return formatDouble(d); },
                          [](const std::string& s) { return s; },
                          [](const ns::Data& d) { return d.description(); },
                          [](const ns::Date& d) { return d.description(); },
                          [this](const std::shared_ptr<Array>&) {
                              std::string out;
                              describe(*this, out, 0);
                              return out;
                          },
                          [this](const std::shared_ptr<ns::Dictionary>&) {
                              std::string out;
                              describe(*this, out, 0);
                              return out;
                          },
                          [](const ObjectPtr& o) { return o->description(); },
                      },
        m_storage);
}

// A missing key and a value that is no dictionary both give the shared Null, so lookups can be
// chained without checks between them. A key stored with Null cannot be told from an absent one
// this way.
const Value& Value::operator[](std::string_view key) const
{
    if (auto* d = std::get_if<std::shared_ptr<ns::Dictionary>>(&m_storage))
        return (*d)->get(key);
    return null();
}

// An index past the end, or a value that is no array, gives the shared Null.
const Value& Value::operator[](size_t index) const
{
    if (auto* a = std::get_if<std::shared_ptr<Array>>(&m_storage)) {
        if (index < (*a)->size())
            return (**a)[index];
    }
    return null();
}

namespace {

    // What malloc takes for a block of `bytes`: a header word, rounded to its 16-byte granules.
    size_t allocationCost(size_t bytes)
    {
        // No bytes means no block at all, as for an empty vector without capacity. With 8-byte
        // words, 100 bytes come to 123 before masking and 112 after it; very small blocks are
        // raised to 32.
        if (bytes == 0)
            return 0;
        return std::max<size_t>(32, (bytes + sizeof(size_t) + 15) & ~size_t(15));
    }

    size_t stringHeapCost(const std::string& text)
    {
        // Short strings live inside the string object itself.
        return text.capacity() > 15 ? allocationCost(text.capacity() + 1) : 0;
    }

    // The shared block of a container made by make_shared: the control block and the container.
    template <typename T> constexpr size_t kSharedBlock = 16 + sizeof(T);

} // namespace

size_t Value::estimatedMemoryCost() const
{
    // Counts the root's own slot. Slots of nested values are covered by the capacity of the
    // container that holds them, so each value visited below adds only what it owns on the heap.
    size_t total = sizeof(Value);
    // Depth-first over the containers, without recursion: a value may nest deeper than a stack
    // of calls could follow. A container shared by several places (readers share one empty
    // container, copies share theirs) is counted at each: the estimate errs high, never low.
    std::vector<const Value*> pending { this };
    // The pointers on the stack refer to elements inside the containers, so the value must not be
    // changed by another thread during the walk.
    while (!pending.empty()) {
        const Value* value = pending.back();
        pending.pop_back();
        std::visit(
            [&](const auto& stored) {
                using Stored = std::decay_t<decltype(stored)>;
                if constexpr (std::is_same_v<Stored, std::string>) {
                    total += stringHeapCost(stored);
                } else if constexpr (std::is_same_v<Stored, ns::Data>) {
                    total += allocationCost(stored.vector().capacity());
                } else if constexpr (std::is_same_v<Stored, std::shared_ptr<Array>>) {
                    total += allocationCost(kSharedBlock<Array>) + allocationCost(stored->capacity() * sizeof(Value));
                    for (auto& element : *stored)
                        pending.push_back(&element);
                } else if constexpr (std::is_same_v<Stored, std::shared_ptr<ns::Dictionary>>) {
                    // storageBytes() already covers the entries, key objects included, and the
                    // index. Only key text too long to live inside its string object is added per
                    // entry.
                    total += allocationCost(kSharedBlock<ns::Dictionary>) + stored->storageBytes();
                    for (auto& [key, element] : *stored) {
                        total += stringHeapCost(key);
                        pending.push_back(&element);
                    }
                } else if constexpr (std::is_same_v<Stored, ObjectPtr>) {
                    // An object's own state is its own; the reference is a shared block at least.
                    if (stored)
                        total += allocationCost(64);
                }
            },
            value->m_storage);
    }
    return total;
}

// Only containers have a count: a string or data gives 0, not its length.
size_t Value::count() const
{
    if (auto* a = std::get_if<std::shared_ptr<Array>>(&m_storage))
        return (*a)->size();
    if (auto* d = std::get_if<std::shared_ptr<ns::Dictionary>>(&m_storage))
        return (*d)->size();
    return 0;
}

namespace {

    // Compares two numbers by value whatever their storage, without losing precision on large
    // integers.
    bool numbersEqual(const Value& a, const Value& b)
    {
        if (a.isReal() || b.isReal())
            return a.doubleValue() == b.doubleValue() && !(a.isReal() && b.isReal() && std::isnan(a.doubleValue()));
        // The sign is compared first because the final comparison looks at 64-bit patterns alone,
        // where a signed -1 and an unsigned 18446744073709551615 are the same.
        bool aNegative = !a.isUnsigned() && a.integerValue() < 0;
        bool bNegative = !b.isUnsigned() && b.integerValue() < 0;
        if (aNegative != bNegative)
            return false;
        return a.unsignedIntegerValue() == b.unsignedIntegerValue();
    }

    // Equal numbers need equal hashes whatever their storage, so whole reals are hashed as
    // integers: true, 1 and 1.0 all go through the int64_t hash of 1.
    size_t numberHash(const Value& v)
    {
        if (v.isReal()) {
            double d = v.doubleValue();
            // The upper bound is strict because 2^63 itself does not fit int64_t. Infinity equals
            // its own floor but fails the range tests, and so ends at the double hash.
            if (d == std::floor(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
                return std::hash<int64_t>()(int64_t(d));
            // Whole reals from 2^63 up to 2^64 hash as unsigned, to agree with integers of that
            // size in the branch below.
            if (d == std::floor(d) && d >= 0 && d < 18446744073709551616.0)
                return std::hash<uint64_t>()(uint64_t(d));
            return std::hash<double>()(d);
        }
        if (v.isUnsigned() && v.unsignedIntegerValue() > uint64_t(std::numeric_limits<int64_t>::max()))
            return std::hash<uint64_t>()(v.unsignedIntegerValue());
        return std::hash<int64_t>()(v.integerValue());
    }

} // namespace

bool Value::operator==(const Value& other) const
{
    // Comes before the kind check because a Boolean, an integer and a real differ in kind and may
    // still be equal.
    if (isNumber() && other.isNumber())
        return numbersEqual(*this, other);
    if (kind() != other.kind())
        return false;
    switch (kind()) {
    case Kind::Null:
        return true;
    case Kind::Bool:
    case Kind::Integer:
    case Kind::Real:
        return numbersEqual(*this, other);
    case Kind::String:
        return string() == other.string();
    case Kind::Data:
        return data() == other.data();
    case Kind::Date:
        return date() == other.date();
    case Kind::Array:
        return array() == other.array();
    case Kind::Dictionary:
        return dictionary() == other.dictionary();
    case Kind::Object:
        return object()->isEqual(*other.object());
    }
    return false;
}

size_t Value::hash() const
{
    switch (kind()) {
    case Kind::Null:
        return 0x6e756c6c;
    case Kind::Bool:
    case Kind::Integer:
    case Kind::Real:
        return numberHash(*this);
    case Kind::String:
        return std::hash<std::string>()(string());
    case Kind::Data:
        return std::hash<std::string_view>()(data().view());
    case Kind::Date:
        return std::hash<double>()(date().timeIntervalSinceReferenceDate());
    case Kind::Array: {
        // Like the platform, a collection hashes by its count (plus a few elements for spread).
        size_t h = array().size();
        // Only the first three elements take part, which bounds the work per level: [1, 2, 3, 4]
        // and [1, 2, 3, 5] collide and are told apart by equality.
        for (size_t i = 0; i < array().size() && i < 3; ++i)
            h = mixHash(h, array()[i].hash());
        return h;
    }
    // Entry order does not matter to dictionary equality, so mixing entries in order would give
    // equal dictionaries different hashes. The count alone avoids that.
    case Kind::Dictionary:
        return mixHash(0x64696374, dictionary().size());
    case Kind::Object:
        return object()->hash();
    }
    return 0;
}

// MARK: Dictionary

namespace {

    // Below this many entries a linear scan is used and no index is kept; appending the twelfth
    // builds one.
    constexpr size_t kIndexThreshold = 12;

    // Folds the upper half of the hash into the lower, since a slot has only 32 bits for it.
    uint32_t keyHash(std::string_view key)
    {
        size_t h = std::hash<std::string_view>()(key);
        return uint32_t(h ^ (uint64_t(h) >> 32));
    }

} // namespace

// Open addressing with linear probing over a power-of-two table at most half full. A slot holds the
// key's hash and its entry's position plus one (zero is a free slot), so that probing reads one
// array and only compares keys whose hashes agree; the keys themselves live in the entries alone.
// Two equal keys (appended unchecked) keep their order along the probe sequence, so the first wins
// as in the linear search.
struct Dictionary::Index {
    std::unique_ptr<uint64_t[]> slots;
    // Must stay a power of two, because `mask` is capacity - 1 and takes the place of a modulo in
    // probing.
    size_t capacity { 32 };
    size_t mask { 0 };

    // The hash fills the upper 32 bits and the position plus one the lower: hash 0xABCD at
    // position 4 gives 0x0000ABCD00000005. Positions must therefore stay below 2^32 - 1.
    static uint64_t slotOf(uint32_t hash, size_t position) { return uint64_t(hash) << 32 | uint64_t(position + 1); }

    explicit Index(size_t entries)
    {
        // Twelve entries need 24 slots and get the minimum of 32; seventeen need 34 and get 64.
        while (capacity < 2 * entries)
            capacity *= 2;
        // Cleared only once a large table has had its advice, so that clearing faults it in a few
        // huge pages.
        slots = std::make_unique_for_overwrite<uint64_t[]>(capacity);
        adviseHugePages(slots.get(), capacity * sizeof(uint64_t));
        std::fill_n(slots.get(), capacity, 0);
        mask = capacity - 1;
    }

    // Answers the entry's position, or SIZE_MAX when the key is absent. The loop relies on meeting
    // a free slot, which the half-full limit provides; a full table would make it run forever for
    // an absent key.
    size_t find(const std::vector<Entry>& entries, std::string_view key, uint32_t hash) const
    {
        for (size_t i = hash & mask;; i = (i + 1) & mask) {
            uint64_t slot = slots[i];
            if (slot == 0)
                return SIZE_MAX;
            size_t position = size_t(uint32_t(slot)) - 1;
            if (uint32_t(slot >> 32) == hash && entries[position].first == key)
                return position;
        }
    }

    // Checks neither for an equal key nor for room: callers look the key up first if they care,
    // and grow the table before it passes half full.
    void insert(uint32_t hash, size_t position)
    {
        size_t i = hash & mask;
        while (slots[i] != 0)
            i = (i + 1) & mask;
        slots[i] = slotOf(hash, position);
    }

    // Indexes every entry in entry order. A table larger than the caches would take a miss to memory
    // for each key, one after another; instead the keys are hashed a few entries ahead of their
    // insertion and the slot each starts from is fetched meanwhile. With `repeats`, a key equal to
    // one already indexed is left out and the pair of positions (first, this one) noted instead.
    void insertAll(const std::vector<Entry>& entries, std::vector<std::pair<size_t, size_t>>* repeats)
    {
        // `ahead` is a ring of the hashes for the next sixteen entries, indexed by position modulo
        // 16.
        constexpr size_t kAhead = 16;
        uint32_t ahead[kAhead];
        size_t count = entries.size();
        auto hashAhead = [&](size_t position) {
            uint32_t hash = keyHash(entries[position].first);
            __builtin_prefetch(&slots[hash & mask], 1);
            ahead[position % kAhead] = hash;
        };
        // Fills the ring before the main loop starts; from then on each step adds one hash.
        for (size_t position = 0; position < count && position < kAhead; ++position)
            hashAhead(position);
        for (size_t position = 0; position < count; ++position) {
            // Must be read before the next call to hashAhead(): position and position + 16 share a
            // cell of the ring, so that call overwrites this hash.
            uint32_t hash = ahead[position % kAhead];
            if (position + kAhead < count)
                hashAhead(position + kAhead);
            if (repeats) {
                // The second walk along the probe sequence finds it in the cache.
                size_t first = find(entries, entries[position].first, hash);
                // A repeated key is never indexed, so further repeats pair with the first as well:
                // keys a, b, a, a note (0, 2) and (0, 3).
                if (first != SIZE_MAX) {
                    repeats->emplace_back(first, position);
                    continue;
                }
            }
            insert(hash, position);
        }
    }

    // A table of 32 slots serves 16 entries; the seventeenth asks for a larger one.
    bool needsGrowth(size_t entries) const { return 2 * entries > capacity; }
};

Dictionary::Dictionary(std::initializer_list<Entry> entries)
{
    for (auto& [key, value] : entries)
        set(key, value);
}

// The index belongs to one dictionary and is not copied but built anew from the entries. Room
// reserved in the other's index is not carried over.
Dictionary::Dictionary(const Dictionary& other)
    : m_entries(other.m_entries)
{
    rebuildIndex();
}

Dictionary& Dictionary::operator=(const Dictionary& other)
{
    if (this != &other) {
        m_entries = other.m_entries;
        rebuildIndex();
    }
    return *this;
}

// Builds a dictionary from a whole vector without a separate set() per entry. A repeated key keeps
// its first place and its last value: (a, 1), (b, 2), (a, 3) becomes (a, 3), (b, 2).
Dictionary Dictionary::fromEntries(std::vector<Entry> entries)
{
    Dictionary dictionary;
    dictionary.m_entries = std::move(entries);
    auto& all = dictionary.m_entries;
    std::vector<std::pair<size_t, size_t>> repeats;
    if (all.size() < kIndexThreshold) {
        // At most eleven entries get here, so comparing each with all before it is cheap. Stopping
        // at the first match pairs every repeat with the earliest entry, as the indexed branch
        // does.
        for (size_t position = 1; position < all.size(); ++position) {
            for (size_t first = 0; first < position; ++first) {
                if (all[first].first == all[position].first) {
                    repeats.emplace_back(first, position);
                    break;
                }
            }
        }
    } else {
        dictionary.m_index = std::make_unique<Index>(all.size());
        dictionary.m_index->insertAll(all, &repeats);
    }
    if (!repeats.empty())
        dictionary.mergeRepeatedKeys(repeats);
    return dictionary;
}

// Expects pairs in ascending order of the later position, as both branches of fromEntries() make
// them, so that the last value assigned to a kept entry is the last one given.
void Dictionary::mergeRepeatedKeys(const std::vector<std::pair<size_t, size_t>>& repeats)
{
    std::vector<bool> dropped(m_entries.size());
    for (auto [kept, later] : repeats) {
        m_entries[kept].second = std::move(m_entries[later].second);
        dropped[later] = true;
    }
    size_t kept = 0;
    for (size_t position = 0; position < m_entries.size(); ++position) {
        if (dropped[position])
            continue;
        // Entries slide down over the dropped ones in their old order. The test avoids moving an
        // entry onto itself, which could lose its contents.
        if (kept != position)
            m_entries[kept] = std::move(m_entries[position]);
        ++kept;
    }
    m_entries.erase(m_entries.begin() + ptrdiff_t(kept), m_entries.end());
    // Entries have moved, so positions in an index built earlier no longer match. This also drops
    // the index if fewer than twelve entries remain.
    rebuildIndex();
}

// Defined here, after Index is complete, because destroying a unique_ptr to it needs the full
// type.
Dictionary::Dictionary() = default;
Dictionary::~Dictionary() = default;
Dictionary::Dictionary(Dictionary&&) noexcept = default;
Dictionary& Dictionary::operator=(Dictionary&&) noexcept = default;

// Lookups never change the dictionary, so that any number of threads may read one at once: the
// hash index is kept up to date by the mutators, and exists exactly when the dictionary is large
// (or was reserved to be).
size_t Dictionary::storageBytes() const
{
    // Counts the blocks of the entry vector and of the index, but not long key text or what the
    // values own; estimatedMemoryCost() adds those.
    size_t bytes = allocationCost(m_entries.capacity() * sizeof(Entry));
    if (m_index)
        bytes += allocationCost(sizeof(Index)) + allocationCost(m_index->capacity * sizeof(uint64_t));
    return bytes;
}

// Both ways of searching answer the first entry with the key, or SIZE_MAX when there is none.
size_t Dictionary::indexOf(std::string_view key) const
{
    if (!m_index) {
        for (size_t i = 0; i < m_entries.size(); ++i) {
            if (m_entries[i].first == key)
                return i;
        }
        return SIZE_MAX;
    }
    return m_index->find(m_entries, key, keyHash(key));
}

void Dictionary::rebuildIndex(size_t capacity)
{
    // The argument can only ask for more room than the entries need, never less. When the result
    // is below the threshold, an existing index is dropped and lookups go back to scanning.
    capacity = std::max(capacity, m_entries.size());
    if (capacity < kIndexThreshold) {
        m_index.reset();
        return;
    }
    auto index = std::make_unique<Index>(capacity);
    // In entry order, so that the first of two equal keys comes first along its probe sequence.
    index->insertAll(m_entries, nullptr);
    m_index = std::move(index);
}

void Dictionary::reserve(size_t n)
{
    reserveLarge(m_entries, n);
    // An index that already has room is kept. Reserving 100 without one makes 256 slots, enough
    // for 128 entries before the next growth.
    if (n >= kIndexThreshold && (!m_index || m_index->needsGrowth(n)))
        rebuildIndex(n);
}

// The pointer leads into the entry vector, so adding or removing entries may invalidate it.
const Value* Dictionary::find(std::string_view key) const
{
    size_t i = indexOf(key);
    return i == SIZE_MAX ? nullptr : &m_entries[i].second;
}

Value* Dictionary::find(std::string_view key)
{
    size_t i = indexOf(key);
    return i == SIZE_MAX ? nullptr : &m_entries[i].second;
}

const Value& Dictionary::get(std::string_view key) const
{
    const Value* v = find(key);
    return v ? *v : Value::null();
}

// An existing key keeps its place in the order and only its value is replaced; a new key goes to
// the end.
void Dictionary::set(std::string key, Value value)
{
    if (!m_index) {
        if (Value* existing = find(key)) {
            *existing = std::move(value);
            return;
        }
        appendUnchecked(std::move(key), std::move(value));
        return;
    }
    // The key is hashed once for the lookup and the insertion.
    uint32_t hash = keyHash(key);
    size_t i = m_index->find(m_entries, key, hash);
    if (i != SIZE_MAX) {
        m_entries[i].second = std::move(value);
        return;
    }
    append(hash, std::move(key), std::move(value));
}

// Skips the lookup, so the caller should know that the key is new. If it is not, both entries stay
// in the list and lookups find the earlier one.
Value& Dictionary::appendUnchecked(std::string key, Value value)
{
    if (!m_index) {
        auto& entry = m_entries.emplace_back(std::move(key), std::move(value));
        // Building the index reads the entries without moving them, so the reference taken above
        // is still good to return.
        if (m_entries.size() >= kIndexThreshold)
            rebuildIndex();
        return entry.second;
    }
    // Has to be computed before the key is moved away in the call below.
    uint32_t hash = keyHash(key);
    return append(hash, std::move(key), std::move(value));
}

// Needs an existing index, and `hash` must be keyHash() of this very key. The reference returned
// lasts until the entries next change.
Value& Dictionary::append(uint32_t hash, std::string key, Value value)
{
    auto& entry = m_entries.emplace_back(std::move(key), std::move(value));
    // A rebuild indexes all entries, the new one included, so inserting it as well would index it
    // twice.
    if (m_index->needsGrowth(m_entries.size()))
        rebuildIndex();
    else
        m_index->insert(hash, m_entries.size() - 1);
    return entry.second;
}

std::vector<Dictionary::Entry> Dictionary::takeEntries()
{
    // The index has to go with the entries, or its positions would point into an emptied vector.
    m_index.reset();
    return std::exchange(m_entries, {});
}

bool Dictionary::remove(std::string_view key)
{
    size_t i = indexOf(key);
    if (i == SIZE_MAX)
        return false;
    m_entries.erase(m_entries.begin() + ptrdiff_t(i));
    // Erasing shifts every later entry down by one, which makes their indexed positions wrong.
    // Order is kept, at a cost proportional to the size for each removal.
    rebuildIndex();
    return true;
}

// Dropping the index sends the next lookup to the scan of an empty vector, and the index returns
// when the entries reach the threshold again.
void Dictionary::clear()
{
    m_entries.clear();
    m_index.reset();
}

std::vector<std::string> Dictionary::keys() const
{
    std::vector<std::string> out;
    out.reserve(m_entries.size());
    for (auto& entry : m_entries)
        out.push_back(entry.first);
    return out;
}

bool Dictionary::operator==(const Dictionary& other) const
{
    if (size() != other.size())
        return false;
    // Entry order is ignored: a=1, b=2 equals b=2, a=1. With distinct keys and equal sizes,
    // finding each of these entries in the other dictionary is enough, and no second pass the
    // other way is needed.
    for (auto& [key, value] : m_entries) {
        const Value* theirs = other.find(key);
        if (!theirs || !(*theirs == value))
            return false;
    }
    return true;
}

} // namespace ns
