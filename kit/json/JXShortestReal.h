#pragma once

#include <cstdint>

// The shortest decimal that reads back as a given double: significand × 10^exponent, with the
// fewest significant digits, and of those the one nearest the double (an even last digit on a tie).
// The significand has no trailing zeros. It is what the standard library's shortest conversion
// finds, without the text: the encoder lays the digits out itself.
struct JXShortestReal {
    uint64_t significand;
    int exponent;

    // For a positive normal double (not zero, not subnormal, finite).
    static JXShortestReal of(double positiveNormal);
};
