/*
 * Each input exercises one family of text helpers, and the run traps when related helpers
 * contradict each other or hand back text that is not valid UTF-8. Whether the input itself is
 * valid is settled once, before the switch, and decides what formatting, sanitizing and percent
 * escaping are held to.
 */
#include "ns/DateFormatter.h"
#include "ns/Format.h"
#include "ns/PercentEscape.h"
#include "ns/String.h"
#include "ns/StringEncoding.h"
#include "ns/Value.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Format strings come from translations, text from servers, peers and pasteboards: every helper
// must take any bytes. The first byte picks the helper; the rest is the input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    uint8_t control = data[0];
    std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    bool valid = ns::isValidUtf8(text);
    // The remainder picks the case, and two cases reuse the quotient as a parameter: 10 gives case
    // 4 with charset 1, Big5.
    switch (control % 6) {
    case 0: {
        std::string out = ns::format(text, 42, -7LL, 3.5, "text", nullptr, ns::Value("v"), 18446744073709551615ull,
            std::string("\xE8\xAF\xBE"), 'x');
        // The output is held to valid UTF-8 only when the format string was valid itself.
        if (valid && !ns::isValidUtf8(out))
            __builtin_trap();
        break;
    }
    case 1: {
        std::u16string units = ns::toUtf16(text);
        if (units.size() != ns::utf16Length(text))
            __builtin_trap();
        std::string clean = ns::sanitizedUtf8(text);
        // Two ways of repairing broken bytes, through UTF-16 and directly, have to give the same
        // text.
        if (ns::fromUtf16(units) != clean || !ns::isValidUtf8(clean))
            __builtin_trap();
        if (valid != (clean == text))
            __builtin_trap();
        size_t location = control / 6 % 8;
        // The expected length is clipped to the text: with 4 units and location 3, the range asks
        // for 2 and 1 must come back. Half of a surrogate pair left by a cut still has to count as
        // one unit, in valid UTF-8.
        std::string piece = ns::substringWithRange(text, { location, units.size() / 2 });
        if (!ns::isValidUtf8(piece)
            || ns::utf16Length(piece)
                != std::min(units.size() / 2, units.size() > location ? units.size() - location : 0))
            __builtin_trap();
        for (size_t i = 0; i < units.size(); i += 7) {
            if (ns::characterAtIndex(text, i) != units[i])
                __builtin_trap();
        }
        break;
    }
    case 2: {
        std::string escaped = ns::stringByAddingPercentEscapes(text, ns::URLUnreservedCharacters);
        auto back = ns::stringByRemovingPercentEscapes(escaped);
        // Escaping must not hide broken bytes: unescaping them has to fail, while valid text comes
        // back unchanged.
        if (valid != back.has_value() || (back && *back != text))
            __builtin_trap();
        auto raw = ns::stringByRemovingPercentEscapes(text);
        if (raw && !ns::isValidUtf8(*raw))
            __builtin_trap();
        break;
    }
    case 3: {
        if (!ns::isValidUtf8(ns::uppercaseString(text)) || !ns::isValidUtf8(ns::capitalizedString(text))
            || !ns::isValidUtf8(ns::trimmingWhitespaceAndNewlines(text)))
            __builtin_trap();
        size_t half = text.size() / 2;
        // The needle is cut by bytes and may begin or end inside a character: 9 bytes give 3 from
        // offset 4, and empty text gives an empty needle.
        auto needle = text.substr(half, half / 2 + 1);
        auto range = ns::rangeOfString(text, needle, ns::CompareOptions::CaseInsensitive);
        // Ranges count UTF-16 units, so the bound is not the byte size.
        if (!range.isNotFound() && range.end() > ns::utf16Length(text))
            __builtin_trap();
        (void)ns::stringByReplacingOccurrencesOfString(text, needle, "x", ns::CompareOptions::CaseInsensitive);
        (void)ns::compare(text, needle, ns::CompareOptions::Numeric | ns::CompareOptions::CaseInsensitive);
        (void)ns::pathExtension(text);
        (void)ns::stringByDeletingLastPathComponent(text);
        break;
    }
    case 4: {
        static const char* charsets[] = { "GBK", "Big5", "utf-16le", "ISO-2022-JP", "shift_jis", "utf-8" };
        const char* charset = charsets[control / 6 % 6];
        auto decoded = ns::stringFromBytes(text, charset);
        if (decoded && !ns::isValidUtf8(*decoded))
            __builtin_trap();
        (void)ns::bytesFromString(text, charset);
        break;
    }
    case 5: {
        // A fixed locale and time zone keep parsing independent of the host's settings.
        static const ns::DateFormatter formatter = [] {
            ns::DateFormatter f;
            f.setLocale(ns::Locale::posix());
            f.setTimeZone(ns::TimeZone::utc());
            f.setDateFormat("EEE, dd MMM yyyy HH:mm:ss z");
            return f;
        }();
        (void)formatter.dateFromString(text);
        break;
    }
    }
    return 0;
}
