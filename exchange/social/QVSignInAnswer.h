#pragma once

#include "exchange/social/QVSocial.h"

#include <optional>
#include <string>
#include <string_view>

// What the sign-in page makes of an address its page is about to load. Only a navigation to the
// service's configured redirect address is the sign-in's answer; "access_token=" in any other
// address (a link, another page's query) is nobody's sign-in.
class QVSignInAnswer {
public:
    // The address points where the service's redirect address points: same scheme, host, port and
    // path (case aside in scheme and host); its query and fragment do not matter.
    static bool isAnswer(std::string_view url, QVSocialServiceType);
    // The answer carries every part of a sign-in of the service, with a lifetime in whole seconds.
    static bool isComplete(std::string_view url, QVSocialServiceType);
    // A lifetime the clock can use: digits only, above zero, at most twelve of them.
    static bool isUsableLifetime(const std::optional<std::string>&);
};
