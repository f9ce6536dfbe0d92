#pragma once

#include "TagManager/Library/TAGTypes.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The escapings a macro reference may ask for (only EscapeUri is carried out), and the tag
// manager's own percent encoding.
class TAGValueEscapeUtil {
public:
    static TAGValueAndStatic applyEscapings(const std::vector<int32_t>& escapings, const TAGValueAndStatic&);
    static TAGValueAndStatic applyEscaping(int32_t escaping, const TAGValueAndStatic&);
    static TAGValueAndStatic escapeUri(const TAGValueAndStatic&);
    static bool isValidStringType(const TAGValuePtr&);
    // Every UTF-8 byte but ASCII letters, digits and "-._~" as "%XX"; a space is "%20".
    static std::string urlEncode(std::string_view);
    // "%XX" escapes to bytes, read as UTF-8 ("+" stays); nothing for malformed escapes or bytes
    // that are not UTF-8.
    static std::optional<std::string> urlDecode(std::string_view);
};
