#pragma once

#include <optional>
#include <string>
#include <string_view>

// Escaping of URL arguments, as UTF-8 with upper-case hex.

// Escapes what may not stand in a URL and also each of "!*'();:@&=+$,/?%#[]".
std::string url_stringByEscapingForURLArgument(std::string_view);
// Escapes only what may not stand in a URL; ";/?:@=&$-_.+!*'(),%" stay.
std::string url_stringByEscapingForURLArgumentOnly(std::string_view);
// "+" becomes a blank, then percent escapes are replaced; nothing when an escape is malformed.
std::optional<std::string> url_stringByUnescapingFromURLArgument(std::string_view);
// "+" becomes a blank, "\x" or "\X" becomes "%", then percent escapes are replaced.
std::optional<std::string> url_stringByEncodeByJsonAndUrlEncode(std::string_view);
