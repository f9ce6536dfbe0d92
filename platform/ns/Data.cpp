/*
 * Appends, slices and prints a byte vector; the constructor goes through append(), and
 * description() regroups what hexString() gives.
 */
#include "ns/Data.h"

#include <algorithm>

namespace ns {

Data::Data(const void* bytes, size_t length) { append(bytes, length); }

void Data::append(const void* bytes, size_t length)
{
    // An empty input may come with a null pointer, which must not reach the insert below.
    if (!length)
        return;
    auto* begin = static_cast<const uint8_t*>(bytes);
    m_bytes.insert(m_bytes.end(), begin, begin + length);
}

Data Data::subdata(size_t location, size_t length) const
{
    if (location >= m_bytes.size())
        return {};
    // Comparing with what remains avoids overflow in location + length: 10 bytes, location 8,
    // length 5 gives 2.
    length = std::min(length, m_bytes.size() - location);
    return Data(m_bytes.data() + location, length);
}

std::string Data::hexString() const
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(m_bytes.size() * 2);
    for (uint8_t byte : m_bytes) {
        out += digits[byte >> 4];
        out += digits[byte & 15];
    }
    return out;
}

std::string Data::description() const
{
    std::string hex = hexString();
    std::string out = "<";
    for (size_t i = 0; i < hex.size(); i += 8) {
        if (i)
            out += ' ';
        out.append(hex, i, 8);
    }
    out += '>';
    return out;
}

} // namespace ns
