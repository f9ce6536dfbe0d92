#pragma once

#include "net/URLParts.h"
#include "ns/Date.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace net {

// A cookie as the platform keeps it. Identity is (domain, path, name); the domain is lower-case,
// without a leading dot, and `hostOnly` says it applies to exactly that host.
struct Cookie {
    std::string name;
    std::string value;
    std::string domain;
    std::string path { "/" };
    bool hostOnly { true };
    bool secure { false };
    bool httpOnly { false };
    std::optional<ns::Date> expiresDate; // none: a session cookie

    bool isSessionOnly() const { return !expiresDate.has_value(); }
    bool sameIdentity(const Cookie& other) const
    {
        return domain == other.domain && path == other.path && name == other.name;
    }
    bool isExpired(ns::Date now) const { return expiresDate && *expiresDate <= now; }
    bool appliesTo(const URLParts&) const;

    // The cookies of Set-Cookie header lines received for a URL: defaults for domain and path
    // come from the URL, and a cookie for a domain the URL's host is not in is refused.
    static std::vector<Cookie> cookiesWithResponseHeaderLines(
        const std::vector<std::string>& setCookieLines, const URLParts& url);
    static std::optional<Cookie> parse(std::string_view setCookieLine, const URLParts& url, ns::Date now);
};

// Whether a domain is on the public suffix list (a cookie must not be set for all of it).
bool isPublicSuffix(std::string_view domain);
// The Set-Cookie lines of one header value that joins several with commas.
std::vector<std::string> splitJoinedSetCookie(std::string_view);

// A cookie date as RFC 6265 reads it ("Wed, 09 Jun 2021 10:18:14 GMT" and its many variants).
std::optional<ns::Date> parseCookieDate(std::string_view);

// A jar keeps at most this many cookies of one site (a registrable domain and its subdomains) and
// this many in all, as browsers do: a server sending cookies without end fills neither the jar nor
// the Cookie header of every later request.
inline constexpr size_t kMaxCookiesPerSite = 50;
inline constexpr size_t kMaxCookies = 3000;

// Keeps a list of cookies, least recently used first, within the jar's bounds: expired cookies go,
// then the least recently used of a site over its share, then of the whole list.
void trimCookies(std::vector<Cookie>&, ns::Date now);

// The process's shared cookie jar.
class CookieStorage {
public:
    static CookieStorage& shared();

    // The unexpired cookies to send to a URL, longest path first; they become the most recently
    // used, the last the jar lets go when it is full.
    std::vector<Cookie> cookiesForURL(const URLParts&);
    // Stores cookies received from a URL; a cookie replaces the one of the same identity, and an
    // already expired one removes it. Stored cookies are the most recently used; the jar then
    // keeps within its bounds. (The main-document URL of the platform is not used.)
    void setCookies(const std::vector<Cookie>&, const URLParts& url);
    void deleteCookie(const Cookie&);
    std::vector<Cookie> cookies() const;
    void removeAll();

private:
    // Guards: m_cookies.
    mutable std::mutex m_lock;
    // Least recently used first.
    std::vector<Cookie> m_cookies;
};

} // namespace net
