/*
 * Turns Set-Cookie lines into cookies, decides which requests they go with and stores them for the
 * process. Cookie::parse checks a line against the URL that sent it, using the date parser and the
 * public suffix list; CookieStorage then replaces, trims and selects cookies under its mutex. The
 * order of the stored list carries meaning: the least recently used cookie comes first, and
 * trimCookies relies on that when it chooses what to drop.
 */
#include "net/Cookie.h"

#include "net/HTTPHeaders.h"

#include <algorithm>
#include <arpa/inet.h>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <libpsl.h>
#include <unordered_map>

namespace net {

static bool isIPAddress(const std::string& host)
{
    unsigned char buffer[16];
    return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// Both names must already be lowercase. A suffix counts only at a label boundary: "a.example.com"
// matches "example.com" because a dot precedes the suffix, while "badexample.com" does not.
// Addresses match only when equal, since their trailing numbers are no parent domain.
static bool domainMatches(const std::string& host, const std::string& domain)
{
    if (host == domain)
        return true;
    return !isIPAddress(host) && host.size() > domain.size()
        && host.compare(host.size() - domain.size(), domain.size(), domain) == 0
        && host[host.size() - domain.size() - 1] == '.';
}

// The cookie path must not be empty, as its last character is read; Cookie::parse ensures that by
// falling back to defaultPath.
static bool pathMatches(std::string_view requestPath, std::string_view cookiePath)
{
    if (requestPath == cookiePath)
        return true;
    if (requestPath.substr(0, cookiePath.size()) != cookiePath)
        return false;
    // Here the request path is strictly longer than the cookie path, so the index is in range.
    // "/docs" covers "/docs/a" but not "/docsearch".
    return cookiePath.back() == '/' || requestPath[cookiePath.size()] == '/';
}

static std::string requestPathOf(const URLParts& url)
{
    std::string path = url.target.substr(0, url.target.find('?'));
    return path.empty() ? "/" : path;
}

// The request path up to, but without, its last slash: "/a/b/c" gives "/a/b", and "/a" gives "/".
static std::string defaultPath(const URLParts& url)
{
    auto path = requestPathOf(url);
    if (path.empty() || path[0] != '/')
        return "/";
    auto slash = path.rfind('/');
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Expiry is not checked here; cookiesForURL removes expired cookies before it asks.
bool Cookie::appliesTo(const URLParts& url) const
{
    auto host = toLower(url.host);
    if (hostOnly ? host != domain : !domainMatches(host, domain))
        return false;
    if (secure && !url.isSecure())
        return false;
    return pathMatches(requestPathOf(url), path);
}

// Gives nothing unless time, day, month and year were all found and in range. Tokens that fit no
// open field, such as a weekday or "GMT", are skipped, and the result is taken as UTC.
std::optional<ns::Date> parseCookieDate(std::string_view text)
{
    // RFC 6265 section 5.1.1: tokens split at delimiters, each matched once against time, day of
    // month, month and year.
    auto isDelimiter = [](unsigned char c) {
        // The ranges leave out the colon (0x3a), so "10:18:14" stays one token, while '-' splits
        // "09-Jun-21" into three.
        return c == 0x09 || (c >= 0x20 && c <= 0x2f) || (c >= 0x3b && c <= 0x40) || (c >= 0x5b && c <= 0x60)
            || (c >= 0x7b && c <= 0x7e);
    };
    std::optional<int> hour, minute, second, day, month, year;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && isDelimiter(static_cast<unsigned char>(text[i])))
            ++i;
        size_t start = i;
        while (i < text.size() && !isDelimiter(static_cast<unsigned char>(text[i])))
            ++i;
        auto token = text.substr(start, i - start);
        if (token.empty())
            continue;
        // Reads one digit more than allowed, so a longer run is noticed and refused: with a limit
        // of 2, "2021" stops at 3 digits and fails. The bound also keeps the value from
        // overflowing.
        auto leadingDigits = [&](std::string_view t, size_t minDigits, size_t maxDigits, int& value, size_t& used) {
            size_t n = 0;
            value = 0;
            while (n < t.size() && n < maxDigits + 1 && isdigit(static_cast<unsigned char>(t[n]))) {
                value = value * 10 + (t[n] - '0');
                ++n;
            }
            used = n;
            return n >= minDigits && n <= maxDigits;
        };
        // Time must be tried before day: "10:18:14" begins with two digits and a non-digit, so the
        // day test would accept it as 10.
        if (!hour) {
            int h, m, s;
            size_t used;
            auto t = token;
            if (leadingDigits(t, 1, 2, h, used) && used < t.size() && t[used] == ':') {
                t.remove_prefix(used + 1);
                if (leadingDigits(t, 1, 2, m, used) && used < t.size() && t[used] == ':') {
                    t.remove_prefix(used + 1);
                    if (leadingDigits(t, 1, 2, s, used)) {
                        hour = h;
                        minute = m;
                        second = s;
                        continue;
                    }
                }
            }
        }
        // Day comes before year, so the first short number is the day: in "09-Jun-21", 09 becomes
        // the day and 21, finding the day taken, goes on to the year.
        if (!day) {
            int d;
            size_t used;
            if (leadingDigits(token, 1, 2, d, used)
                && (used == token.size() || !isdigit(static_cast<unsigned char>(token[used])))) {
                day = d;
                continue;
            }
        }
        if (!month && token.size() >= 3) {
            static const char* names[]
                = { "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec" };
            auto prefix = toLower(token.substr(0, 3));
            bool found = false;
            for (int m = 0; m < 12; ++m) {
                if (prefix == names[m]) {
                    month = m + 1;
                    found = true;
                    break;
                }
            }
            if (found)
                continue;
        }
        if (!year) {
            int y;
            size_t used;
            if (leadingDigits(token, 2, 4, y, used)
                && (used == token.size() || !isdigit(static_cast<unsigned char>(token[used])))) {
                year = y;
                continue;
            }
        }
    }
    if (!hour || !day || !month || !year)
        return std::nullopt;
    // Two-digit years fall in 1970 to 2069: 94 becomes 1994 and 21 becomes 2021. Three-digit years
    // stay as they are and fail the 1601 check below.
    int y = *year;
    if (y >= 70 && y <= 99)
        y += 1900;
    else if (y >= 0 && y <= 69)
        y += 2000;
    if (*day < 1 || *day > 31 || y < 1601 || *hour > 23 || *minute > 59 || *second > 59)
        return std::nullopt;
    std::tm parts {};
    // std::tm counts years from 1900 and months from 0, so June 2021 is stored as 121 and 5.
    parts.tm_year = y - 1900;
    parts.tm_mon = *month - 1;
    parts.tm_mday = *day;
    parts.tm_hour = *hour;
    parts.tm_min = *minute;
    parts.tm_sec = *second;
    // timegm reads the fields as UTC; mktime would apply the machine's time zone.
    time_t seconds = timegm(&parts);
    return ns::Date::fromTimeIntervalSince1970(double(seconds));
}

static constexpr size_t kMaxNameAndValueBytes = 4096;
static constexpr size_t kMaxAttributeValueBytes = 1024;

// Loaded once, on first use, and kept for the life of the process. Callers must allow for null.
static const psl_ctx_t* publicSuffixList()
{
    // The list Debian ships (or the one built into the library when it is newer).
    static const psl_ctx_t* s_list = [] {
        auto* latest = psl_latest(nullptr);
        return latest ? latest : psl_builtin();
    }();
    return s_list;
}

// Without a list no name counts as a suffix. PSL_TYPE_NO_STAR_RULE turns off the implicit rule
// that makes every unlisted top-level name a public suffix.
bool isPublicSuffix(std::string_view domain)
{
    auto* list = publicSuffixList();
    if (!list)
        return false;
    std::string name(domain);
    return psl_is_public_suffix2(list, name.c_str(), PSL_TYPE_ANY | PSL_TYPE_NO_STAR_RULE);
}

// The site a cookie's domain belongs to: its registrable domain ("example.co.uk" for
// "a.b.example.co.uk"), or the domain itself when it has none (an address, a public suffix).
static std::string siteOf(const std::string& domain)
{
    auto* list = publicSuffixList();
    const char* site = list ? psl_registrable_domain(list, domain.c_str()) : nullptr;
    return site ? std::string(site) : domain;
}

// Expects the least recently used cookie first and keeps the order of those that remain.
void trimCookies(std::vector<Cookie>& cookies, ns::Date now)
{
    std::erase_if(cookies, [&](auto& cookie) { return cookie.isExpired(now); });
    // With no more cookies in total than one site may have, no site can be over its limit, so the
    // site lookups are skipped.
    if (cookies.size() <= kMaxCookiesPerSite)
        return;
    std::vector<std::string> sites;
    sites.reserve(cookies.size());
    // The keys are views into the strings of sites, which must therefore be complete before
    // counting starts and stay unchanged until the end.
    std::unordered_map<std::string_view, size_t> perSite;
    for (auto& cookie : cookies)
        sites.push_back(siteOf(cookie.domain));
    for (auto& site : sites)
        ++perSite[site];
    // From the least recently used on: a cookie goes while its site or the whole list holds too many.
    size_t total = cookies.size();
    size_t kept = 0;
    // The counts drop as cookies go, so removal stops once the limits are met. Were the site limit
    // 2, a site with A, B and C would lose A at count 3, then keep B and C at count 2.
    for (size_t i = 0; i < cookies.size(); ++i) {
        auto& count = perSite[sites[i]];
        if (count > kMaxCookiesPerSite || total > kMaxCookies) {
            --count;
            --total;
            continue;
        }
        // Survivors move down over the gaps; the check avoids moving a cookie onto itself. The
        // resize below cuts off the leftover tail.
        if (kept != i)
            cookies[kept] = std::move(cookies[i]);
        ++kept;
    }
    cookies.resize(kept);
}

// In "a=1; Expires=Wed, 09 Jun 2021 10:18:14 GMT, b=2" the text after the first comma holds no '='
// before the next comma, so the date stays whole; after the second comma comes "b=2", which starts
// a new line.
std::vector<std::string> splitJoinedSetCookie(std::string_view joined)
{
    // A comma starts the next cookie only where "name=" follows it before any ';' or ',': commas
    // inside an Expires date ("Wed, 09 Jun 2021 ...") are followed by no '='.
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t i = 0; i < joined.size(); ++i) {
        if (joined[i] != ',')
            continue;
        auto rest = joined.substr(i + 1);
        auto end = rest.find_first_of(";,");
        auto head = rest.substr(0, end);
        auto eq = head.find('=');
        // What precedes '=' must be a single word; a blank name or one with a space inside is
        // taken as a continuation of the current cookie.
        if (eq == std::string_view::npos || trimWhitespace(head.substr(0, eq)).empty()
            || trimWhitespace(head.substr(0, eq)).find(' ') != std::string_view::npos)
            continue;
        lines.emplace_back(trimWhitespace(joined.substr(start, i - start)));
        start = i + 1;
    }
    lines.emplace_back(trimWhitespace(joined.substr(start)));
    std::erase_if(lines, [](auto& line) { return line.empty(); });
    return lines;
}

// Gives nothing when the cookie must be refused. Unknown or malformed attributes are merely
// skipped, and where an attribute is repeated the last accepted value wins.
std::optional<Cookie> Cookie::parse(std::string_view line, const URLParts& url, ns::Date now)
{
    auto semicolon = line.find(';');
    auto pair = line.substr(0, semicolon);
    auto equals = pair.find('=');
    if (equals == std::string_view::npos)
        return std::nullopt;
    Cookie cookie;
    cookie.name = std::string(trimWhitespace(pair.substr(0, equals)));
    cookie.value = std::string(trimWhitespace(pair.substr(equals + 1)));
    if (cookie.name.empty())
        return std::nullopt;
    // The unsigned type matters: as signed chars, bytes from 0x80 on would be negative and be
    // refused as control characters.
    for (unsigned char c : cookie.name + cookie.value) {
        if (c < 0x20 || c == 0x7f)
            return std::nullopt;
    }
    // Name and value together may be at most 4096 bytes (RFC 6265bis).
    if (cookie.name.size() + cookie.value.size() > kMaxNameAndValueBytes)
        return std::nullopt;
    std::optional<ns::Date> expires;
    std::optional<double> maxAge;
    std::string domainAttribute;
    std::string pathAttribute;
    auto rest = semicolon == std::string_view::npos ? std::string_view() : line.substr(semicolon + 1);
    while (!rest.empty()) {
        auto next = rest.find(';');
        auto attribute = rest.substr(0, next);
        rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
        auto eq = attribute.find('=');
        auto name = toLower(trimWhitespace(attribute.substr(0, eq)));
        auto value = eq == std::string_view::npos ? std::string_view() : trimWhitespace(attribute.substr(eq + 1));
        // An attribute value over 1024 bytes is ignored, the cookie is kept.
        if (value.size() > kMaxAttributeValueBytes)
            continue;
        if (name == "expires") {
            if (auto date = parseCookieDate(value))
                expires = date;
        } else if (name == "max-age") {
            // An optional minus and at least one digit, nothing else; any other value is ignored.
            bool negative = !value.empty() && value[0] == '-';
            auto digits = value.substr(negative ? 1 : 0);
            if (digits.empty()
                || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
                continue;
            // Twelve digits fit easily in 64 bits; anything longer is capped at 10^12 seconds, so
            // from_chars cannot overflow.
            int64_t seconds = 0;
            if (digits.size() > 12)
                seconds = 1'000'000'000'000;
            else
                std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
            maxAge = double(negative ? -seconds : seconds);
        } else if (name == "domain") {
            if (value.empty())
                continue;
            // A leading dot carries no meaning: ".Example.com" is kept as "example.com".
            if (value[0] == '.')
                value.remove_prefix(1);
            domainAttribute = toLower(value);
        } else if (name == "path") {
            if (!value.empty() && value[0] == '/')
                pathAttribute = std::string(value);
        } else if (name == "secure") {
            cookie.secure = true;
        } else if (name == "httponly") {
            cookie.httpOnly = true;
        }
    }
    auto host = toLower(url.host);
    if (!domainAttribute.empty()) {
        // A domain cookie must cover the host that set it and be more than a top-level name.
        if (!domainMatches(host, domainAttribute)
            || (domainAttribute.find('.') == std::string::npos && domainAttribute != host))
            return std::nullopt;
        // A public suffix ("co.uk") would send the cookie to every site under it; only the host
        // that is itself such a name may set a cookie for it, and then for itself alone.
        bool publicSuffix = !isIPAddress(host) && isPublicSuffix(domainAttribute);
        if (publicSuffix && domainAttribute != host)
            return std::nullopt;
        cookie.domain = domainAttribute;
        // An address has no subdomains: a cookie for it stays with exactly that host.
        cookie.hostOnly = isIPAddress(host) || publicSuffix;
    } else {
        cookie.domain = host;
        cookie.hostOnly = true;
    }
    cookie.path = pathAttribute.empty() ? defaultPath(url) : pathAttribute;
    // Max-Age wins over Expires whichever came first. Zero or less yields an already expired
    // cookie rather than none, because setCookies needs it to remove the stored one.
    if (maxAge)
        cookie.expiresDate = *maxAge <= 0 ? ns::Date::distantPast() : now.addingTimeInterval(*maxAge);
    else if (expires)
        cookie.expiresDate = expires;
    return cookie;
}

// All lines share one clock reading, so equal Max-Age values expire together. Lines that parse
// refuses are left out.
std::vector<Cookie> Cookie::cookiesWithResponseHeaderLines(const std::vector<std::string>& lines, const URLParts& url)
{
    std::vector<Cookie> result;
    auto now = ns::Date::now();
    for (auto& line : lines) {
        if (auto cookie = parse(line, url, now))
            result.push_back(std::move(*cookie));
    }
    return result;
}

CookieStorage& CookieStorage::shared()
{
    // Never deleted, so it outlasts the destruction of other statics at exit.
    static CookieStorage* s_storage = new CookieStorage;
    return *s_storage;
}

// Not const, since a lookup also purges expired cookies and updates the order of use.
std::vector<Cookie> CookieStorage::cookiesForURL(const URLParts& url)
{
    std::lock_guard lock(m_lock);
    auto now = ns::Date::now();
    std::erase_if(m_cookies, [&](auto& cookie) { return cookie.isExpired(now); });
    // The cookies sent become the most recently used: they move to the end, in their order.
    auto used = std::stable_partition(
        m_cookies.begin(), m_cookies.end(), [&](auto& cookie) { return !cookie.appliesTo(url); });
    std::vector<Cookie> result(used, m_cookies.end());
    // Longer paths go first, so "/docs" precedes "/"; equal lengths keep their stored order. Only
    // the copy is sorted, leaving the order of use untouched.
    std::stable_sort(result.begin(), result.end(), [](auto& a, auto& b) { return a.path.size() > b.path.size(); });
    return result;
}

void CookieStorage::setCookies(const std::vector<Cookie>& cookies, const URLParts&)
{
    std::lock_guard lock(m_lock);
    auto now = ns::Date::now();
    for (auto& cookie : cookies) {
        // The old cookie goes even when the new one has expired, which is how a server deletes a
        // cookie. A replacement joins the end as the most recently used, and within one batch the
        // later duplicate wins.
        std::erase_if(m_cookies, [&](auto& existing) { return existing.sameIdentity(cookie); });
        if (!cookie.isExpired(now))
            m_cookies.push_back(cookie);
    }
    trimCookies(m_cookies, now);
}

void CookieStorage::deleteCookie(const Cookie& cookie)
{
    std::lock_guard lock(m_lock);
    std::erase_if(m_cookies, [&](auto& existing) { return existing.sameIdentity(cookie); });
}

// A copy, least recently used first; it can still hold cookies that expired since the last lookup
// or store.
std::vector<Cookie> CookieStorage::cookies() const
{
    std::lock_guard lock(m_lock);
    return m_cookies;
}

void CookieStorage::removeAll()
{
    std::lock_guard lock(m_lock);
    m_cookies.clear();
}

} // namespace net
