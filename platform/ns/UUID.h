#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ns {

// A 128-bit universally unique identifier. A new one is random (version 4) from the system's
// random source.
class UUID {
public:
    UUID();
    explicit UUID(const std::array<uint8_t, 16>& bytes)
        : m_bytes(bytes)
    {
    }
    // Reads "E621E1F8-C36C-495A-93FC-0C247A3E6E5F" in either case; nothing for anything else.
    static std::optional<UUID> fromString(std::string_view);

    // Upper-case 8-4-4-4-12 hexadecimal, as the platform writes it.
    std::string UUIDString() const;
    const std::array<uint8_t, 16>& bytes() const { return m_bytes; }

    bool operator==(const UUID&) const = default;

private:
    std::array<uint8_t, 16> m_bytes {};
};

} // namespace ns
