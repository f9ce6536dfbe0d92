#pragma once

#include "cg/Color.h"

#include <string_view>

// One colour of a colour scheme, written 0xRRGGBBAA: red, green and blue 0-255, the last byte the
// alpha in hundredths (0x64 is opaque). The text is scanned as an unsigned 32-bit hexadecimal
// number: leading blanks and an "0x" are skipped, scanning stops at the first other character,
// and more than eight digits saturate. A text without any digit gives the clear colour; alphas
// above 100 hundredths are opaque.
cg::Color colorWithHex(std::string_view);
