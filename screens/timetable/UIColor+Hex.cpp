/*
 * Turns a hexadecimal text into a colour; "0xFF800032" gives red 1, green 128/255, blue 0 and
 * alpha 0x32 = 50 hundredths, or 0.5.
 */
#include "screens/timetable/UIColor+Hex.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

cg::Color colorWithHex(std::string_view text)
{
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X'))
        i += 2;
    uint64_t value = 0;
    for (; i < text.size(); ++i) {
        char c = text[i];
        int digit = c >= '0' && c <= '9' ? c - '0'
            : c >= 'a' && c <= 'f'       ? c - 'a' + 10
            : c >= 'A' && c <= 'F'       ? c - 'A' + 10
                                         : -1;
        if (digit < 0)
            break;
        // Clamping at every digit keeps the value within 32 bits, so the next multiplication
        // cannot overflow 64 bits however long the text is.
        value = std::min<uint64_t>(value * 16 + uint64_t(digit), UINT32_MAX);
    }
    auto hex = uint32_t(value);
    return cg::Color(((hex >> 24) & 0xff) / 255.0, ((hex >> 16) & 0xff) / 255.0, ((hex >> 8) & 0xff) / 255.0,
        std::min(1.0, (hex & 0xff) / 100.0));
}
