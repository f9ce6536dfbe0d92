/*
 * Decides whether an address the sign-in page is about to load is the service's answer, and
 * whether that answer is complete. isAnswer reduces the configured redirect address and the given
 * one to scheme, host, port and path and compares them. isComplete then looks for the values the
 * service must send, so callers ask isAnswer first: isComplete does not look at where the address
 * points.
 */
#include "exchange/social/QVSignInAnswer.h"

#include "kit/NSString+QVKit.h"
#include "kit/QVConfig.h"
#include "ns/Format.h"
#include "ns/URL.h"

#include <cctype>

namespace {

// Services other than the two Weibos, and a setting that is missing, empty or not a string, give
// nothing; isAnswer then accepts no address at all.
std::optional<std::string> redirectAddress(QVSocialServiceType type)
{
    const char* key = type == QVSocialServiceTypeSinaWeibo ? QVSocialSinaWeiboRedirectUrl
        : type == QVSocialServiceTypeTencentWeibo          ? QVSocialTencentWeiboRedirectUrl
                                                           : nullptr;
    if (!key)
        return std::nullopt;
    auto& value = QVConfig::defaultConfig().objectForKey(key);
    if (!value.isString() || value.string().empty())
        return std::nullopt;
    return value.string();
}

std::string lowercased(std::string text)
{
    // The cast to unsigned char is needed because std::tolower is undefined for negative values
    // other than EOF, which a plain char above 127 can be.
    for (auto& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Scheme, host, port and path of an address: where it points, without its query or fragment.
std::optional<std::string> placeOf(std::string_view text)
{
    auto url = ns::URL::URLWithString(std::string(text));
    if (!url || url->scheme().empty() || url->host().empty())
        return std::nullopt;
    auto port = url->port();
    std::string path = url->percentEncodedPath();
    if (path.empty())
        path = "/";
    return lowercased(url->scheme()) + "://" + lowercased(url->host())
        + (port ? ns::format(":%d", *port) : std::string()) + path;
}

bool present(const std::optional<std::string>& value) { return value && !value->empty(); }

} // namespace

bool QVSignInAnswer::isAnswer(std::string_view url, QVSocialServiceType type)
{
    auto redirect = redirectAddress(type);
    if (!redirect)
        return false;
    auto expected = placeOf(*redirect);
    auto actual = placeOf(url);
    return expected && actual && *expected == *actual;
}

bool QVSignInAnswer::isUsableLifetime(const std::optional<std::string>& value)
{
    // Twelve digits at most keep the number well inside 64 bits when it is converted later. "3600"
    // passes; "000", "-5" and "3.5" do not.
    if (!value || value->empty() || value->size() > 12)
        return false;
    bool nonZero = false;
    for (char c : *value) {
        if (c < '0' || c > '9')
            return false;
        nonZero |= c != '0';
    }
    return nonZero;
}

bool QVSignInAnswer::isComplete(std::string_view url, QVSocialServiceType type)
{
    auto part = [&](const char* name) { return stringFromURLNeedle(url, name); };
    if (!present(part("access_token=")) || !isUsableLifetime(part("expires_in=")))
        return false;
    // The shared token and lifetime are not enough: each service adds two values of its own, and
    // an empty one counts as missing. A service of another type is never complete.
    if (type == QVSocialServiceTypeSinaWeibo)
        return present(part("remind_in=")) && present(part("uid="));
    if (type == QVSocialServiceTypeTencentWeibo)
        return present(part("openid=")) && present(part("openkey="));
    return false;
}
