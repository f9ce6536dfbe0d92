/*
 * Owns a run of bytes in a vector and gives it out as a raw pointer, span, string view or copied
 * string. Text passes in and out as its bytes, with no check of encoding and no terminator added.
 * The pointers and views borrow from the vector, so a call that grows it can leave them dangling.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ns {

// A byte buffer: the platform's data object as a value.
class Data {
public:
    Data() = default;
    Data(const void* bytes, size_t length);
    explicit Data(std::vector<uint8_t> bytes)
        : m_bytes(std::move(bytes))
    {
    }
    static Data fromString(std::string_view text) { return Data(text.data(), text.size()); }

    const uint8_t* bytes() const { return m_bytes.data(); }
    uint8_t* mutableBytes() { return m_bytes.data(); }
    size_t length() const { return m_bytes.size(); }
    bool isEmpty() const { return m_bytes.empty(); }
    std::span<const uint8_t> span() const { return m_bytes; }
    std::string_view view() const { return { reinterpret_cast<const char*>(m_bytes.data()), m_bytes.size() }; }
    std::string toString() const { return std::string(view()); }
    const std::vector<uint8_t>& vector() const { return m_bytes; }
    std::vector<uint8_t>& vector() { return m_bytes; }

    void append(const void* bytes, size_t length);
    void append(const Data& other) { append(other.bytes(), other.length()); }
    void append(std::string_view text) { append(text.data(), text.size()); }
    // Growing fills the new bytes with zero; shrinking drops bytes from the end.
    void setLength(size_t length) { m_bytes.resize(length); }
    Data subdata(size_t location, size_t length) const;

    // "<0a1b2c3d 4e5f>" as the platform describes data.
    std::string description() const;
    std::string hexString() const;

    bool operator==(const Data&) const = default;

private:
    std::vector<uint8_t> m_bytes;
};

} // namespace ns
