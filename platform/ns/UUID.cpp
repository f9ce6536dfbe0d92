/*
 * Makes random UUIDs from the kernel's random bytes, and converts between the sixteen stored bytes
 * and the hyphenated text form, with fromString refusing text of another shape.
 */
#include "ns/UUID.h"

#include "ns/String.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <random>

namespace ns {

namespace {

    void fillRandom(uint8_t* out, size_t length)
    {
        // getrandom may deliver fewer bytes than asked for, so `done` tracks how many are filled.
        size_t done = 0;
        while (done < length) {
            ssize_t n = getrandom(out + done, length - done, 0);
            if (n > 0) {
                done += size_t(n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            // No kernel source (very old kernels, seccomp): fall back to the library's device.
            std::random_device device;
            for (; done < length; ++done)
                out[done] = uint8_t(device());
        }
    }

} // namespace

UUID::UUID()
{
    fillRandom(m_bytes.data(), m_bytes.size());
    // The high half of byte 6 becomes the version, 4: 0xAB turns into 0x4B.
    m_bytes[6] = uint8_t((m_bytes[6] & 0x0F) | 0x40);
    // The top two bits of byte 8 become 10, the standard variant: 0xFF turns into 0xBF.
    m_bytes[8] = uint8_t((m_bytes[8] & 0x3F) | 0x80);
}

std::optional<UUID> UUID::fromString(std::string_view text)
{
    if (text.size() != 36)
        return std::nullopt;
    std::array<uint8_t, 16> bytes {};
    size_t b = 0;
    for (size_t i = 0; i < text.size();) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-')
                return std::nullopt;
            ++i;
            continue;
        }
        int high = hexDigitValue(text[i]);
        // Stays in range: with 36 characters, the last pair starts at 34.
        int low = hexDigitValue(text[i + 1]);
        if (high < 0 || low < 0 || b >= 16)
            return std::nullopt;
        bytes[b++] = uint8_t(high * 16 + low);
        i += 2;
    }
    if (b != 16)
        return std::nullopt;
    return UUID(bytes);
}

std::string UUID::UUIDString() const
{
    // Holds 32 digits, 4 hyphens and the closing zero.
    char out[37];
    std::snprintf(out, sizeof out, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", m_bytes[0],
        m_bytes[1], m_bytes[2], m_bytes[3], m_bytes[4], m_bytes[5], m_bytes[6], m_bytes[7], m_bytes[8], m_bytes[9],
        m_bytes[10], m_bytes[11], m_bytes[12], m_bytes[13], m_bytes[14], m_bytes[15]);
    return out;
}

} // namespace ns
