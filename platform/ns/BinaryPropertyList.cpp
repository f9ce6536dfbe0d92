#include "ns/BinaryPropertyList.h"

#include "ns/HugePages.h"
#include "ns/String.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>
#include <typeinfo>
#include <vector>

namespace ns {

Error propertyListReadError(std::string description)
{
    return Error::withDescription(NSCocoaErrorDomain, NSPropertyListReadCorruptError, std::move(description));
}

Error propertyListWriteError(std::string description)
{
    return Error::withDescription(NSCocoaErrorDomain, NSPropertyListWriteInvalidError, std::move(description));
}

namespace {

    constexpr size_t kHeaderSize = 8;
    constexpr size_t kTrailerSize = 32;
    // What one materialised object costs besides its bytes, for the reader's budget.
    constexpr size_t kNodeCost = 16;

    uint64_t readBigEndian(const uint8_t* p, size_t n)
    {
        // References and offsets are one or two bytes in all but huge lists.
        if (n == 1)
            return p[0];
        if (n == 2)
            return uint64_t(p[0]) << 8 | p[1];
        uint64_t v = 0;
        for (size_t i = 0; i < n; ++i)
            v = (v << 8) | p[i];
        return v;
    }

} // namespace

bool BinaryPropertyList::hasHeader(std::span<const uint8_t> bytes)
{
    return bytes.size() >= kHeaderSize && std::memcmp(bytes.data(), "bplist00", kHeaderSize) == 0;
}

// MARK: Reading

namespace {

    class Reader {
    public:
        Reader(std::span<const uint8_t> bytes, const PropertyListLimits& limits)
            : m_bytes(bytes)
            , m_limits(limits)
        {
        }

        ErrorOr<Value> run()
        {
            if (m_bytes.size() > m_limits.maxInputSize)
                return propertyListReadError("The property list is too large.");
            if (m_bytes.size() < kHeaderSize + kTrailerSize || !BinaryPropertyList::hasHeader(m_bytes))
                return propertyListReadError("The data is not a binary property list.");
            const uint8_t* trailer = m_bytes.data() + m_bytes.size() - kTrailerSize;
            m_offsetSize = trailer[6];
            m_refSize = trailer[7];
            uint64_t objectCount = readBigEndian(trailer + 8, 8);
            uint64_t top = readBigEndian(trailer + 16, 8);
            uint64_t tableOffset = readBigEndian(trailer + 24, 8);
            uint64_t tableLimit = m_bytes.size() - kTrailerSize;

            if (m_offsetSize < 1 || m_offsetSize > 8 || m_refSize < 1 || m_refSize > 8)
                return propertyListReadError("The binary property list's trailer has invalid sizes.");
            if (objectCount < 1 || objectCount > m_limits.maxObjects)
                return propertyListReadError("The binary property list's object count is out of range.");
            if (top >= objectCount)
                return propertyListReadError("The binary property list's top object is out of range.");
            if (tableOffset < kHeaderSize || tableOffset > tableLimit
                || objectCount > (tableLimit - tableOffset) / m_offsetSize)
                return propertyListReadError("The binary property list's offset table is out of range.");
            if (m_refSize < 8 && (objectCount - 1) >> (8 * m_refSize))
                return propertyListReadError("The binary property list's references are too narrow.");

            m_objectCount = objectCount;
            m_table = m_bytes.data() + tableOffset;
            m_objectsEnd = tableOffset;
            m_state.assign(objectCount, Unvisited);
            // Nearly every object but strings and data is kept once read, so the cache is made at
            // its full size up front instead of being moved as it grows (the discarded buffers of a
            // large one would each make the allocator sweep its small free chunks). Objects of an
            // honest list take a byte each at least: a list whose table claims more than its object
            // bytes could hold gets no more room than those bytes, and no list more than a fixed
            // amount: beyond it the cache grows as objects are really read.
            constexpr uint64_t kMaxReservedObjects = 1 << 16;
            m_cache.reserve(
                size_t(std::min<uint64_t>({ objectCount, m_objectsEnd - kHeaderSize, kMaxReservedObjects })));
            Value root;
            NS_TRY(object(top, 0, root));
            return root;
        }

    private:
        // Per object: not read yet, being read (a collection), or read and kept in m_cache at the
        // state's value minus Done.
        enum State : uint32_t { Unvisited, InProgress, Done };

        ErrorOr<size_t> offsetOf(uint64_t index)
        {
            if (index >= m_objectCount)
                return propertyListReadError("An object reference is out of range.");
            uint64_t offset = readBigEndian(m_table + index * m_offsetSize, m_offsetSize);
            if (offset < kHeaderSize || offset >= m_objectsEnd)
                return propertyListReadError("An object offset is out of range.");
            return size_t(offset);
        }

        // The element count that follows a marker byte, with the position after it.
        ErrorOr<uint64_t> count(uint8_t low, size_t& position)
        {
            if (low != 0xF)
                return uint64_t(low);
            if (position >= m_objectsEnd)
                return propertyListReadError("An object's length is truncated.");
            uint8_t marker = m_bytes[position];
            if ((marker & 0xF0) != 0x10 || (marker & 0x0F) > 3)
                return propertyListReadError("An object's length is not an integer.");
            size_t width = size_t(1) << (marker & 0x0F);
            if (m_objectsEnd - position - 1 < width)
                return propertyListReadError("An object's length is truncated.");
            uint64_t n = readBigEndian(&m_bytes[position + 1], width);
            position += 1 + width;
            return n;
        }

        // True when `n` items of `unit` bytes fit between `position` and the offset table.
        bool fits(size_t position, uint64_t n, size_t unit) const
        {
            if (position > m_objectsEnd)
                return false;
            return n <= (m_objectsEnd - position) / unit;
        }

        ErrorOr<void> spend(size_t bytes)
        {
            if (bytes > m_limits.maxMaterializedBytes)
                return propertyListReadError("The property list expands beyond the reader's limit.");
            return spendRaw(kNodeCost + bytes);
        }

        ErrorOr<void> spendRaw(size_t cost)
        {
            if (cost > m_limits.maxMaterializedBytes - m_spent)
                return propertyListReadError("The property list expands beyond the reader's limit.");
            m_spent += cost;
            return {};
        }

        // Reads an object into `out`, which the caller's container then takes over without copies.
        ErrorOr<void> object(uint64_t index, size_t depth, Value& out)
        {
            if (depth > m_limits.maxDepth)
                return propertyListReadError("The property list is nested too deeply.");
            if (index >= m_objectCount)
                return propertyListReadError("An object reference is out of range.");
            if (m_state[index] == InProgress)
                return propertyListReadError("The property list refers to itself.");
            if (m_state[index] >= Done) {
                // A shared object costs what it would cost unshared: whoever walks the result walks
                // every copy, so the budget bounds the logical size, not the memory.
                const Cached& cached = m_cache[m_state[index] - Done];
                NS_TRY(spendRaw(cached.cost));
                out = cached.value;
                return {};
            }
            // Collections and references to archived objects are built once, however many references
            // they have: their copies share storage. A string or data object is as cheap to read
            // again as to copy.
            size_t spentBefore = m_spent;
            NS_TRY(decode(index, depth, out));
            if (out.isString() || out.isData())
                return {};
            m_state[index] = uint32_t(Done + m_cache.size());
            m_cache.push_back(Cached { out, m_spent - spentBefore });
            return {};
        }

        // Reads a dictionary key into `out`. Keys are ASCII strings nearly always, and are made
        // straight from their bytes here; anything else goes the general way and must be a string.
        ErrorOr<void> keyString(uint64_t index, size_t depth, std::string& out)
        {
            if (depth <= m_limits.maxDepth && index < m_objectCount && m_state[index] == Unvisited) {
                size_t position;
                if (auto offset = offsetOf(index); offset.isError())
                    return offset.error();
                else
                    position = offset.value();
                uint8_t marker = m_bytes[position];
                if (marker >> 4 == 0x5) {
                    ++position;
                    uint64_t n;
                    if (auto c = count(marker & 0x0F, position); c.isError())
                        return c.error();
                    else
                        n = c.value();
                    const uint8_t* p = &m_bytes[position];
                    NS_TRY(asciiString(p, position, n));
                    out.assign(reinterpret_cast<const char*>(p), size_t(n));
                    return {};
                }
            }
            Value key;
            NS_TRY(object(index, depth, key));
            if (!key.isString())
                return propertyListReadError("A dictionary key is not a string.");
            out = key.string();
            return {};
        }

        // Checks the n bytes of an ASCII string object at p (at `position` in the input) and pays
        // for them.
        ErrorOr<void> asciiString(const uint8_t* p, size_t position, uint64_t n)
        {
            if (!fits(position, n, 1))
                return propertyListReadError("A string or data object runs past the object table.");
            NS_TRY(spend(size_t(n)));
            for (size_t i = 0; i < n; ++i) {
                if (p[i] >= 0x80)
                    return propertyListReadError("An ASCII string holds a byte outside ASCII.");
            }
            return {};
        }

        // Collections are made in `out`, so that their members are read into place; other kinds are
        // made as values.
        ErrorOr<void> decode(uint64_t index, size_t depth, Value& out)
        {
            size_t position;
            if (auto offset = offsetOf(index); offset.isError())
                return offset.error();
            else
                position = offset.value();

            uint8_t marker = m_bytes[position++];
            uint8_t high = marker >> 4;
            if (high == 0xA || high == 0xC || high == 0xD)
                return container(index, high, marker & 0x0F, position, depth, out);
            auto scalar = decodeScalar(marker, position);
            if (scalar.isError())
                return scalar.error();
            out = std::move(scalar).value();
            return {};
        }

        ErrorOr<Value> decodeScalar(uint8_t marker, size_t position)
        {
            uint8_t high = marker >> 4;
            uint8_t low = marker & 0x0F;
            switch (high) {
            case 0x0:
                if (marker == 0x08 || marker == 0x09) {
                    NS_TRY(spend(0));
                    return Value(marker == 0x09);
                }
                return propertyListReadError("The property list holds an object that is not a property-list kind.");
            case 0x1:
                return integer(low, position);
            case 0x2: {
                if (low != 2 && low != 3)
                    return propertyListReadError("A real has an invalid width.");
                size_t width = size_t(1) << low;
                if (!fits(position, width, 1))
                    return propertyListReadError("A real is truncated.");
                NS_TRY(spend(0));
                uint64_t bits = readBigEndian(&m_bytes[position], width);
                if (width == 4)
                    return Value(double(std::bit_cast<float>(uint32_t(bits))));
                return Value(std::bit_cast<double>(bits));
            }
            case 0x3: {
                if (low != 3 || !fits(position, 8, 1))
                    return propertyListReadError("A date is malformed.");
                NS_TRY(spend(0));
                return Value(Date(std::bit_cast<double>(readBigEndian(&m_bytes[position], 8))));
            }
            case 0x4:
            case 0x5:
            case 0x6: {
                uint64_t n;
                if (auto c = count(low, position); c.isError())
                    return c.error();
                else
                    n = c.value();
                size_t unit = high == 0x6 ? 2 : 1;
                if (!fits(position, n, unit))
                    return propertyListReadError("A string or data object runs past the object table.");
                NS_TRY(spend(size_t(n) * unit));
                const uint8_t* p = &m_bytes[position];
                if (high == 0x4)
                    return Value(Data(p, size_t(n)));
                if (high == 0x5) {
                    for (size_t i = 0; i < n; ++i) {
                        if (p[i] >= 0x80)
                            return propertyListReadError("An ASCII string holds a byte outside ASCII.");
                    }
                    return Value(std::string(reinterpret_cast<const char*>(p), size_t(n)));
                }
                return utf16(p, size_t(n));
            }
            case 0x8: {
                size_t width = size_t(low) + 1;
                if (width > 8 || !fits(position, width, 1))
                    return propertyListReadError("A UID is malformed.");
                NS_TRY(spend(0));
                return PropertyListUID::make(readBigEndian(&m_bytes[position], width));
            }
            default:
                return propertyListReadError("The property list holds an unknown object type.");
            }
        }

        ErrorOr<Value> integer(uint8_t low, size_t position)
        {
            if (low > 4)
                return propertyListReadError("An integer has an invalid width.");
            size_t width = size_t(1) << low;
            if (!fits(position, width, 1))
                return propertyListReadError("An integer is truncated.");
            NS_TRY(spend(0));
            const uint8_t* p = &m_bytes[position];
            if (width < 8)
                return Value(int64_t(readBigEndian(p, width)));
            if (width == 8)
                return Value(int64_t(readBigEndian(p, 8)));
            // 128-bit integers carry unsigned 64-bit values (high half zero) and negative ones (high
            // half all ones); anything wider than 64 bits does not fit a value.
            uint64_t upper = readBigEndian(p, 8);
            uint64_t lower = readBigEndian(p + 8, 8);
            if (upper == 0)
                return lower > uint64_t(std::numeric_limits<int64_t>::max()) ? Value(lower) : Value(int64_t(lower));
            if (upper == ~uint64_t(0) && (lower >> 63))
                return Value(int64_t(lower));
            return propertyListReadError("An integer does not fit in 64 bits.");
        }

        ErrorOr<Value> utf16(const uint8_t* p, size_t units)
        {
            std::string out;
            out.reserve(units);
            for (size_t i = 0; i < units; ++i) {
                uint32_t c = uint32_t(p[2 * i]) << 8 | p[2 * i + 1];
                if (c >= 0xD800 && c <= 0xDBFF) {
                    if (i + 1 >= units)
                        return propertyListReadError("A string ends inside a surrogate pair.");
                    uint32_t d = uint32_t(p[2 * i + 2]) << 8 | p[2 * i + 3];
                    if (d < 0xDC00 || d > 0xDFFF)
                        return propertyListReadError("A string holds an unpaired surrogate.");
                    c = 0x10000 + ((c - 0xD800) << 10) + (d - 0xDC00);
                    ++i;
                } else if (c >= 0xDC00 && c <= 0xDFFF) {
                    return propertyListReadError("A string holds an unpaired surrogate.");
                }
                appendUtf8(out, char32_t(c));
            }
            return Value(std::move(out));
        }

        ErrorOr<void> container(uint64_t index, uint8_t high, uint8_t low, size_t position, size_t depth, Value& out)
        {
            uint64_t n;
            if (auto c = count(low, position); c.isError())
                return c.error();
            else
                n = c.value();
            size_t refsPerEntry = high == 0xD ? 2 : 1;
            if (n > std::numeric_limits<uint64_t>::max() / refsPerEntry || !fits(position, n * refsPerEntry, m_refSize))
                return propertyListReadError("A collection runs past the object table.");
            NS_TRY(spend(size_t(n) * kNodeCost));

            m_state[index] = InProgress;
            const uint8_t* refs = &m_bytes[position];
            auto ref = [&](uint64_t i) { return readBigEndian(refs + i * m_refSize, m_refSize); };
            if (high == 0xD) {
                // Each key and its value are read into their entry; a repeated key is merged when
                // the dictionary is made of them, as setting them in turn would.
                std::vector<Dictionary::Entry> entries;
                reserveLarge(entries, size_t(n));
                for (uint64_t i = 0; i < n; ++i) {
                    auto& entry = entries.emplace_back();
                    NS_TRY(keyString(ref(i), depth + 1, entry.first));
                    NS_TRY(object(ref(n + i), depth + 1, entry.second));
                }
                out = Value(Dictionary::fromEntries(std::move(entries)));
            } else {
                Array array;
                array.reserve(size_t(n));
                for (uint64_t i = 0; i < n; ++i) {
                    array.emplace_back();
                    NS_TRY(object(ref(i), depth + 1, array.back()));
                }
                out = Value(std::move(array));
            }
            return {};
        }

        std::span<const uint8_t> m_bytes;
        const PropertyListLimits& m_limits;
        uint8_t m_offsetSize { 0 };
        uint8_t m_refSize { 0 };
        uint64_t m_objectCount { 0 };
        const uint8_t* m_table { nullptr };
        size_t m_objectsEnd { 0 };
        size_t m_spent { 0 };
        std::vector<uint32_t> m_state;
        struct Cached {
            Value value;
            size_t cost { 0 };
        };
        // The objects read so far, in the order they were read.
        std::vector<Cached> m_cache;
    };

} // namespace

ErrorOr<Value> BinaryPropertyList::read(std::span<const uint8_t> bytes, const PropertyListLimits& limits)
{
    return Reader(bytes, limits).run();
}

// MARK: Writing

namespace {

    // The bytes of an integer object holding v.
    size_t integerSize(uint64_t v) { return v <= 0xFF ? 2 : v <= 0xFFFF ? 3 : v <= 0xFFFFFFFF ? 5 : 9; }

    // A marker byte with its count: counts of 15 and more follow it as an integer object.
    size_t markerSize(uint64_t count) { return count < 15 ? 1 : 1 + integerSize(count); }

    size_t uidWidth(uint64_t uid) { return uid <= 0xFF ? 1 : uid <= 0xFFFF ? 2 : uid <= 0xFFFFFFFF ? 4 : 8; }

    bool isAscii(std::string_view s)
    {
        // No early exit: a loop without one is vectorised, and strings are short.
        uint8_t bits = 0;
        for (char c : s)
            bits |= uint8_t(c);
        return bits < 0x80;
    }

    // Writes in two passes over the value. The first numbers the objects in the order they are met
    // (each collection before its members, equal scalars and strings once), keeps the references of
    // every collection and adds up the exact size of every object. The output is then made once at
    // its final size, and the second pass walks the value in the same order, writing each object
    // where the first pass met it first and its offset into the table as it goes. Nothing per object
    // is kept besides the references, so the memory beside the output stays a fraction of it.
    class Writer {
    public:
        ErrorOr<Data> run(const Value& root)
        {
            NS_TRY(flatten(root, 0));
            m_refSize = m_nodeCount <= 0xFF ? 1 : m_nodeCount <= 0xFFFF ? 2 : 4;
            uint64_t tableOffset = kHeaderSize + m_objectBytes + uint64_t(m_refs.size()) * m_refSize;
            m_offsetSize = tableOffset <= 0xFF ? 1 : tableOffset <= 0xFFFF ? 2 : tableOffset <= 0xFFFFFFFF ? 4 : 8;

            std::vector<uint8_t> out(size_t(tableOffset + m_nodeCount * m_offsetSize + kTrailerSize));
            m_start = out.data();
            m_cursor = m_start;
            m_table = m_start + tableOffset;
            static constexpr uint8_t kMagic[] = { 'b', 'p', 'l', 'i', 's', 't', '0', '0' };
            put(kMagic, sizeof(kMagic));
            write(root);

            m_cursor = m_table + m_nodeCount * m_offsetSize;
            std::memset(m_cursor, 0, 6);
            m_cursor += 6;
            *m_cursor++ = m_offsetSize;
            *m_cursor++ = m_refSize;
            appendBigEndian(m_nodeCount, 8);
            appendBigEndian(0, 8);
            appendBigEndian(tableOffset, 8);
            return Data(std::move(out));
        }

    private:
        static constexpr size_t kMaxDepth = 512;

        // Equal scalars and equal strings are written once and referred to from every place they
        // occur. One open-addressed table serves all of them: a slot holds the value's bits (for a
        // string, where the string is), its kind with part of its hash, and the object made for it.
        enum class Unique : uint32_t { Empty, String, Bool, Integer, Unsigned, Real, Date, UID };

        struct Slot {
            uint64_t payload;
            uint32_t node;
            // The kind in the top three bits, the low bits of the hash below; zero for an empty slot.
            uint32_t tag;
        };

        static constexpr uint32_t kHashBits = 0x1FFFFFFF;

        static uint32_t tagOf(uint64_t bits, Unique kind)
        {
            uint64_t h = (bits ^ (uint64_t(kind) << 59)) * 0x9E3779B97F4A7C15ull;
            return uint32_t(kind) << 29 | (uint32_t(h ^ (h >> 29)) & kHashBits);
        }

        uint32_t newNode(size_t bytes)
        {
            m_objectBytes += bytes;
            return uint32_t(m_nodeCount++);
        }

        // The slot for the value, an empty one when the value has no object yet.
        Slot& lookUp(uint64_t payload, uint32_t tag, const std::string* string)
        {
            if ((m_used + 1) * 2 > m_slots.size())
                grow();
            size_t mask = m_slots.size() - 1;
            for (size_t i = tag & mask;; i = (i + 1) & mask) {
                Slot& slot = m_slots[i];
                if (slot.tag == 0)
                    return slot;
                if (slot.tag == tag
                    && (string ? *reinterpret_cast<const std::string*>(slot.payload) == *string
                               : slot.payload == payload))
                    return slot;
            }
        }

        void grow()
        {
            // Positions come from the hash bits of the tag, which cover any table that fits in memory.
            std::vector<Slot> old(std::max<size_t>(64, m_slots.size() * 2), Slot { 0, 0, 0 });
            old.swap(m_slots);
            size_t mask = m_slots.size() - 1;
            for (auto& slot : old) {
                if (slot.tag == 0)
                    continue;
                size_t i = slot.tag & mask;
                while (m_slots[i].tag != 0)
                    i = (i + 1) & mask;
                m_slots[i] = slot;
            }
        }

        uint32_t unique(Unique kind, uint64_t bits, size_t bytes)
        {
            uint32_t tag = tagOf(bits, kind);
            Slot& slot = lookUp(bits, tag, nullptr);
            if (slot.tag == 0) {
                slot = { bits, newNode(bytes), tag };
                ++m_used;
            }
            return slot.node;
        }

        ErrorOr<uint32_t> stringNode(const std::string& string)
        {
            uint32_t tag = tagOf(std::hash<std::string_view>()(string), Unique::String);
            Slot& slot = lookUp(0, tag, &string);
            if (slot.tag != 0)
                return slot.node;
            size_t bytes;
            if (isAscii(string)) {
                bytes = markerSize(string.size()) + string.size();
            } else {
                if (!isValidUtf8(string))
                    return propertyListWriteError("A string is not valid UTF-8.");
                size_t units = utf16Length(string);
                bytes = markerSize(units) + 2 * units;
            }
            slot = { reinterpret_cast<uint64_t>(&string), newNode(bytes), tag };
            ++m_used;
            return slot.node;
        }

        // Numbers the value's objects and returns the value's own.
        ErrorOr<uint32_t> flatten(const Value& value, size_t depth)
        {
            if (depth > kMaxDepth)
                return propertyListWriteError("The property list is nested too deeply to write.");
            switch (value.kind()) {
            case Value::Kind::Null:
                return propertyListWriteError("Null is not a property-list kind.");
            case Value::Kind::Object: {
                auto& object = *value.object();
                if (typeid(object) != typeid(PropertyListUID))
                    return propertyListWriteError(
                        "An object of class " + object.className() + " is not a property-list kind.");
                uint64_t uid = static_cast<const PropertyListUID&>(object).value();
                return unique(Unique::UID, uid, 1 + uidWidth(uid));
            }
            case Value::Kind::String:
                return stringNode(value.string());
            case Value::Kind::Bool:
                return unique(Unique::Bool, value.boolValue() ? 1u : 0u, 1);
            case Value::Kind::Integer:
                if (value.isUnsigned()) {
                    uint64_t v = value.unsignedIntegerValue();
                    return unique(
                        Unique::Unsigned, v, v > uint64_t(std::numeric_limits<int64_t>::max()) ? 17 : integerSize(v));
                } else {
                    int64_t v = value.integerValue();
                    return unique(Unique::Integer, uint64_t(v), v < 0 ? 9 : integerSize(uint64_t(v)));
                }
            case Value::Kind::Real:
                return unique(Unique::Real, std::bit_cast<uint64_t>(value.doubleValue()), 9);
            case Value::Kind::Date:
                return unique(Unique::Date, std::bit_cast<uint64_t>(value.date().timeIntervalSinceReferenceDate()), 9);
            case Value::Kind::Data:
                return newNode(markerSize(value.data().length()) + value.data().length());
            case Value::Kind::Array: {
                auto& array = value.array();
                uint32_t index = newNode(markerSize(array.size()));
                // The collection's references take their place before its members are numbered, so
                // that the second pass finds them in the order it meets the collections.
                size_t first = m_refs.size();
                m_refs.resize(first + array.size());
                for (size_t i = 0; i < array.size(); ++i) {
                    auto ref = NS_TRY(flatten(array[i], depth + 1));
                    m_refs[first + i] = ref;
                }
                return index;
            }
            case Value::Kind::Dictionary: {
                auto& dictionary = value.dictionary();
                size_t n = dictionary.size();
                uint32_t index = newNode(markerSize(n));
                size_t first = m_refs.size();
                m_refs.resize(first + 2 * n);
                size_t i = first;
                for (auto& [key, element] : dictionary) {
                    auto keyRef = NS_TRY(stringNode(key));
                    m_refs[i] = keyRef;
                    auto ref = NS_TRY(flatten(element, depth + 1));
                    m_refs[i + n] = ref;
                    ++i;
                }
                return index;
            }
            }
            return propertyListWriteError("Unknown value kind.");
        }

        // Starts the next object at the cursor.
        void beginNode()
        {
            uint64_t offset = uint64_t(m_cursor - m_start);
            uint8_t* entry = m_table + size_t(m_nextNode) * m_offsetSize;
            for (size_t i = m_offsetSize; i-- > 0;)
                *entry++ = uint8_t(offset >> (8 * i));
            ++m_nextNode;
        }

        // Writes the value's object, which is the next one, and then the objects its members were
        // the first to meet, as flatten() numbered them.
        void write(const Value& value)
        {
            beginNode();
            switch (value.kind()) {
            case Value::Kind::Bool:
                *m_cursor++ = value.boolValue() ? 0x09 : 0x08;
                break;
            case Value::Kind::Integer:
                if (value.isUnsigned()
                    && value.unsignedIntegerValue() > uint64_t(std::numeric_limits<int64_t>::max())) {
                    *m_cursor++ = 0x14;
                    appendBigEndian(0, 8);
                    appendBigEndian(value.unsignedIntegerValue(), 8);
                } else if (value.integerValue() < 0) {
                    *m_cursor++ = 0x13;
                    appendBigEndian(uint64_t(value.integerValue()), 8);
                } else {
                    appendInteger(uint64_t(value.integerValue()));
                }
                break;
            case Value::Kind::Real:
                *m_cursor++ = 0x23;
                appendBigEndian(std::bit_cast<uint64_t>(value.doubleValue()), 8);
                break;
            case Value::Kind::Date:
                *m_cursor++ = 0x33;
                appendBigEndian(std::bit_cast<uint64_t>(value.date().timeIntervalSinceReferenceDate()), 8);
                break;
            case Value::Kind::Data:
                appendMarker(0x4, value.data().length());
                put(value.data().bytes(), value.data().length());
                break;
            case Value::Kind::String:
                appendString(value.string());
                break;
            case Value::Kind::Object: {
                // flatten() let only identifiers through.
                uint64_t uid = static_cast<const PropertyListUID&>(*value.object()).value();
                size_t width = uidWidth(uid);
                *m_cursor++ = uint8_t(0x80 | (width - 1));
                appendBigEndian(uid, width);
                break;
            }
            case Value::Kind::Array: {
                auto& array = value.array();
                appendMarker(0xA, array.size());
                const uint32_t* refs = takeRefs(array.size());
                for (size_t i = 0; i < array.size(); ++i) {
                    if (refs[i] == m_nextNode)
                        write(array[i]);
                }
                break;
            }
            case Value::Kind::Dictionary: {
                auto& dictionary = value.dictionary();
                size_t n = dictionary.size();
                appendMarker(0xD, n);
                const uint32_t* refs = takeRefs(2 * n);
                size_t i = 0;
                for (auto& [key, element] : dictionary) {
                    if (refs[i] == m_nextNode) {
                        beginNode();
                        appendString(key);
                    }
                    if (refs[n + i] == m_nextNode)
                        write(element);
                    ++i;
                }
                break;
            }
            case Value::Kind::Null:
                // flatten() refused it.
                break;
            }
        }

        // Writes the next collection's references and returns them.
        const uint32_t* takeRefs(size_t count)
        {
            const uint32_t* refs = m_refs.data() + m_nextRef;
            m_nextRef += count;
            switch (m_refSize) {
            case 1:
                for (size_t i = 0; i < count; ++i)
                    *m_cursor++ = uint8_t(refs[i]);
                break;
            case 2:
                for (size_t i = 0; i < count; ++i) {
                    m_cursor[0] = uint8_t(refs[i] >> 8);
                    m_cursor[1] = uint8_t(refs[i]);
                    m_cursor += 2;
                }
                break;
            default:
                for (size_t i = 0; i < count; ++i)
                    appendBigEndian(refs[i], m_refSize);
                break;
            }
            return refs;
        }

        void put(const void* bytes, size_t length)
        {
            // Empty data may have no bytes at all to point at.
            if (length)
                std::memcpy(m_cursor, bytes, length);
            m_cursor += length;
        }

        void appendBigEndian(uint64_t v, size_t width)
        {
            for (size_t i = width; i-- > 0;)
                *m_cursor++ = uint8_t(v >> (8 * i));
        }

        void appendMarker(uint8_t high, uint64_t count)
        {
            if (count < 15) {
                *m_cursor++ = uint8_t(high << 4 | count);
                return;
            }
            *m_cursor++ = uint8_t(high << 4 | 0xF);
            appendInteger(count);
        }

        void appendInteger(uint64_t v)
        {
            if (v <= 0xFF) {
                *m_cursor++ = 0x10;
                appendBigEndian(v, 1);
            } else if (v <= 0xFFFF) {
                *m_cursor++ = 0x11;
                appendBigEndian(v, 2);
            } else if (v <= 0xFFFFFFFF) {
                *m_cursor++ = 0x12;
                appendBigEndian(v, 4);
            } else {
                *m_cursor++ = 0x13;
                appendBigEndian(v, 8);
            }
        }

        // flatten() checked the string and sized it.
        void appendString(const std::string& s)
        {
            if (isAscii(s)) {
                appendMarker(0x5, s.size());
                put(s.data(), s.size());
                return;
            }
            appendMarker(0x6, utf16Length(s));
            for (size_t i = 0; i < s.size();) {
                char32_t c = decodeUtf8(s, i);
                if (c >= 0x10000) {
                    c -= 0x10000;
                    appendBigEndian(0xD800 + (c >> 10), 2);
                    appendBigEndian(0xDC00 + (c & 0x3FF), 2);
                } else {
                    appendBigEndian(c, 2);
                }
            }
        }

        // The references of every collection, each collection's together, in the order flatten()
        // met the collections: a dictionary's keys and then its values, an array's elements.
        std::vector<uint32_t> m_refs;
        std::vector<Slot> m_slots;
        size_t m_used { 0 };
        uint64_t m_nodeCount { 0 };
        // The bytes of every object, references aside.
        uint64_t m_objectBytes { 0 };
        uint64_t m_nextNode { 0 };
        size_t m_nextRef { 0 };
        uint8_t* m_start { nullptr };
        uint8_t* m_cursor { nullptr };
        uint8_t* m_table { nullptr };
        uint8_t m_refSize { 1 };
        uint8_t m_offsetSize { 1 };
    };

} // namespace

ErrorOr<Data> BinaryPropertyList::write(const Value& root) { return Writer().run(root); }

} // namespace ns
