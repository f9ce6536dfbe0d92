#pragma once

#include "ns/Data.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace sec {

// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks). The kit's lenient decoder and
// line-splitting encoder are its own.
class Base64 {
public:
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // The 6-bit value of an alphabet character, or -1 for any other character.
    static int digitValue(char);

    static std::string encode(std::span<const uint8_t>);
    static std::string encode(const ns::Data& data) { return encode(data.span()); }
    // Nothing unless the text is exactly the padded standard encoding of some bytes: no blanks,
    // no line breaks, no other alphabet, no missing or misplaced padding, no stray bits.
    static std::optional<ns::Data> decode(std::string_view);
};

} // namespace sec
