/*
 * Checks cookie parsing, cookie storage and its limits, and the neighbouring parsers for URLs,
 * MIME types and request heads. Where Python has a counterpart, the same input goes to both sides
 * and the printed results are compared, so the expected values aren't written by hand. Set-Cookie
 * lines are first parsed against the URL they came from, then handed to a storage, which is asked
 * what it would send to other URLs. The storage tests build on this with many small cookies to
 * show which ones go when a limit is reached.
 */
#include "net/Cookie.h"
#include "net/HTTPMessage.h"
#include "net/MIMEType.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <sstream>

using net::Cookie;
using net::CookieStorage;
using net::URLParts;

namespace {

// A helper that returns a value can't use ASSERT, so text that doesn't parse is reported and the
// test goes on with empty parts.
URLParts url(const std::string& text)
{
    auto parts = URLParts::parse(text);
    EXPECT_TRUE(parts) << text;
    return parts.value_or(URLParts {});
}

// Puts a space after every name, the last included, because the Python script prints its names
// that way. No names give an empty string.
std::string sortedNames(std::vector<std::string> names)
{
    std::sort(names.begin(), names.end());
    std::string out;
    for (auto& n : names)
        out += n + " ";
    return out;
}

} // namespace

// Python's cookie jar stores the same Set-Cookie lines and tells which cookies go to which URLs.
TEST(Cookie, SendsTheCookiesPythonsJarSends)
{
    // One response and the requests that follow it: the lines are set from setURL, then each of
    // askURLs is asked for its cookies.
    struct Case {
        const char* setURL;
        std::vector<std::string> lines;
        std::vector<const char*> askURLs;
    };
    // In the first case a has no Path and takes the directory of /shop/cart, which is /shop. It
    // therefore goes to /shop/x but not to /shopping, where the match would end in the middle of a
    // name.
    const Case cases[] = {
        { "http://www.example.com/shop/cart", { "a=1", "b=2; Path=/", "c=3; Path=/shop", "d=4; Path=/other" },
            { "http://www.example.com/", "http://www.example.com/shop/x", "http://www.example.com/shopping",
                "http://www.example.com/other/y", "http://example.com/" } },
        { "http://www.example.com/", { "dom=1; Domain=example.com", "dot=2; Domain=.example.com; Path=/", "host=3" },
            { "http://example.com/", "http://a.b.example.com/", "http://www.example.com/", "http://badexample.com/" } },
        { "http://www.example.com/", { "foreign=1; Domain=other.com", "tld=1; Domain=com" },
            { "http://www.other.com/", "http://www.example.com/" } },
        { "https://secure.example.com/", { "s=1; Secure", "p=2" },
            { "http://secure.example.com/", "https://secure.example.com/" } },
        { "http://www.example.com/",
            { "gone=1; Max-Age=0", "old=1; Expires=Wed, 09 Jun 2001 10:18:14 GMT",
                "future=1; Expires=Wed, 09 Jun 2061 10:18:14 GMT" },
            { "http://www.example.com/" } },
    };
    // The jar asks a response for its info() alone, so a small class stands in for one. Assigning
    // m["Set-Cookie"] repeatedly adds headers instead of replacing them. The PY delimiter is
    // needed because the script itself contains a quote followed by a parenthesis, which would end
    // a plain raw string.
    static const char* script = R"PY(
import http.cookiejar, urllib.request, sys, email.message
lines = sys.stdin.read().split("\n")
set_url = sys.argv[1]
jar = http.cookiejar.CookieJar()
class Resp:
    def __init__(self, headers): self._h = headers
    def info(self):
        m = email.message.Message()
        for l in self._h: m["Set-Cookie"] = l
        return m
jar.extract_cookies(Resp([l for l in lines if l]), urllib.request.Request(set_url))
for ask in sys.argv[2:]:
    req = urllib.request.Request(ask)
    jar.add_cookie_header(req)
    header = req.get_header("Cookie") or ""
    names = sorted(p.split("=")[0] for p in header.split("; ") if p)
    print(" ".join(names) + (" " if names else ""))
)PY";
    for (auto& c : cases) {
        SCOPED_TRACE(c.setURL);
        // A new storage for each case, as the script makes a new jar; cookies of an earlier case
        // would otherwise be sent too.
        CookieStorage storage;
        storage.setCookies(Cookie::cookiesWithResponseHeaderLines(c.lines, url(c.setURL)), url(c.setURL));
        std::vector<std::string> args { c.setURL };
        std::string input;
        for (auto& l : c.lines)
            input += l + "\n";
        std::ostringstream ours;
        for (auto* ask : c.askURLs) {
            // The URL is added to the script's arguments in the same pass that asks our storage,
            // which keeps the two outputs in the same order, one line per URL.
            args.push_back(ask);
            std::vector<std::string> names;
            for (auto& cookie : storage.cookiesForURL(url(ask)))
                names.push_back(cookie.name);
            ours << sortedNames(names) << "\n";
        }
        // The set URL and the asked URLs travel as arguments, the Set-Cookie lines on standard
        // input.
        EXPECT_EQ(ours.str(), test::python(script, args, input));
    }
}

TEST(Cookie, ReadsTheDatesPythonReads)
{
    // Covers a two-digit year, a weekday written in full, dashes instead of spaces, and a date
    // with neither weekday nor zone, which is read as UTC.
    const char* dates[]
        = { "Wed, 09 Jun 2021 10:18:14 GMT", "Wednesday, 09-Jun-21 10:18:14 GMT", "Wed, 09-Jun-2021 10:18:14 GMT",
              "09 Jun 2021 10:18:14", "Thu, 01 Jan 1970 00:00:01 GMT", "Sun, 06 Nov 1994 08:49:37 GMT" };
    for (auto* text : dates) {
        SCOPED_TRACE(text);
        auto date = net::parseCookieDate(text);
        ASSERT_TRUE(date);
        auto expected
            = test::python("import http.cookiejar, sys; print(int(http.cookiejar.http2time(sys.argv[1])))", { text });
        // Compared as whole seconds since 1970; the added line end matches Python's print. The
        // date one second after the epoch must give "1".
        EXPECT_EQ(std::to_string(int64_t(date->timeIntervalSince1970())) + "\n", expected);
    }
    // Text without a date and a day outside the month give no date at all, not a nearby one.
    EXPECT_FALSE(net::parseCookieDate("not a date"));
    EXPECT_FALSE(net::parseCookieDate("Wed, 32 Jun 2021 10:18:14 GMT"));
}

TEST(Cookie, SameIdentityReplacesAndDeleteRemoves)
{
    CookieStorage storage;
    auto where = url("http://h.example.com/a");
    // Same name and host but different paths, so these are two cookies.
    storage.setCookies(Cookie::cookiesWithResponseHeaderLines({ "k=1; Path=/", "k=1; Path=/a" }, where), where);
    storage.setCookies(Cookie::cookiesWithResponseHeaderLines({ "k=2; Path=/" }, where), where);
    auto sent = storage.cookiesForURL(url("http://h.example.com/a/b"));
    // Two and not three: k=2 with the path / took the place of k=1 with that path and left the one
    // under /a alone.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].path, "/a"); // longest path first
    EXPECT_EQ(sent[1].value, "2");
    // Removes the cookie under /a; the one of the same name under / has to stay.
    storage.deleteCookie(sent[0]);
    EXPECT_EQ(storage.cookies().size(), 1u);
}

TEST(Cookie, MaxAgeTakesOnlyDigitsAndNeverThrows)
{
    // A response header is outside input: "Max-Age=-" once ended the process with an exception.
    struct Case {
        const char* line;
        std::optional<double> expiresIn; // seconds after now; nothing: a session cookie
    };
    // Serves as a marker in the table for "already expired". It lies far below zero, so it can't
    // be mistaken for one of the real offsets.
    const double past = ns::Date::distantPast().timeIntervalSinceReferenceDate();
    // A value with anything but digits after an optional minus is ignored, and the cookie stays as
    // a session cookie instead of being refused. Leading zeros are harmless, so 007 is 7. A
    // negative number or -0 expires at once, and a number too large to hold is cut to 1e12
    // seconds.
    const Case cases[] = {
        { "a=1; Max-Age=-", std::nullopt },
        { "a=1; Max-Age=--1", std::nullopt },
        { "a=1; Max-Age=", std::nullopt },
        { "a=1; Max-Age=+5", std::nullopt },
        { "a=1; Max-Age=5s", std::nullopt },
        { "a=1; Max-Age=1e3", std::nullopt },
        { "a=1; Max-Age=0x10", std::nullopt },
        { "a=1; Max-Age=60", 60 },
        { "a=1; Max-Age=007", 7 },
        { "a=1; Max-Age=-0", past },
        { "a=1; Max-Age=-30", past },
        { "a=1; Max-Age=99999999999999999999999", 1e12 },
        { "a=1; Max-Age=-99999999999999999999999", past },
    };
    // A fixed time, so that the expiry can be compared exactly; whole seconds of this size have no
    // rounding error in a double.
    const ns::Date now(800000000);
    for (auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto cookie = Cookie::parse(c.line, url("http://example.com/"), now);
        ASSERT_TRUE(cookie);
        if (!c.expiresIn) {
            EXPECT_TRUE(cookie->isSessionOnly());
        } else if (*c.expiresIn == past) {
            // Checks that the cookie has expired, not the exact date it was given.
            ASSERT_TRUE(cookie->expiresDate);
            EXPECT_TRUE(cookie->isExpired(now));
        } else {
            ASSERT_TRUE(cookie->expiresDate);
            EXPECT_EQ(cookie->expiresDate->timeIntervalSinceReferenceDate(),
                now.timeIntervalSinceReferenceDate() + *c.expiresIn);
        }
    }
}

TEST(MIMEType, AgreesWithPythonsTable)
{
    // Python gets the extension in lower case but our function gets it as written, so JPEG passes
    // only if the function ignores case itself.
    for (const char* extension : { "jpg", "JPEG", "png", "txt", "html", "pdf", "json", "gif", "zip" }) {
        SCOPED_TRACE(extension);
        auto expected = test::python("import mimetypes, sys; mimetypes.init(['/etc/mime.types']); "
                                     "print(mimetypes.guess_type('f.' + sys.argv[1].lower(), strict=True)[0])",
            { extension });
        auto ours = net::mimeTypeForExtension(extension);
        ASSERT_TRUE(ours);
        EXPECT_EQ(*ours + "\n", expected);
    }
    // An unknown or empty extension gives no value, leaving the choice of a fallback to the
    // caller.
    EXPECT_FALSE(net::mimeTypeForExtension("no-such-extension"));
    EXPECT_FALSE(net::mimeTypeForExtension(""));
}

TEST(URLParts, AcceptsOnlyHTTPAndHTTPS)
{
    // Refused in turn: two other schemes, a missing host, a port above 65535 and a space in the
    // host.
    EXPECT_FALSE(URLParts::parse("ftp://example.com/"));
    EXPECT_FALSE(URLParts::parse("file:///etc/passwd"));
    EXPECT_FALSE(URLParts::parse("http:///nohost"));
    EXPECT_FALSE(URLParts::parse("http://example.com:99999/"));
    EXPECT_FALSE(URLParts::parse("http://exa mple.com/"));
    // One URL with every part. The scheme is lowered, user and password are left out, and the
    // fragment isn't part of the target. The host loses its brackets, but hostHeader() has to put
    // them back, or the colons of the address would run into the port.
    auto parts = URLParts::parse("HTTPS://user:pw@[::1]:8443/p?q=1#frag");
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->scheme, "https");
    EXPECT_EQ(parts->host, "::1");
    EXPECT_EQ(parts->port, 8443);
    EXPECT_EQ(parts->target, "/p?q=1");
    EXPECT_EQ(parts->hostHeader(), "[::1]:8443");
    // A request target must start with a slash, so an empty path before the query becomes "/".
    EXPECT_EQ(URLParts::parse("http://example.com?x")->target, "/?x");
}

TEST(HTTPRequestMessage, KeepsACallersValueFromAddingLines)
{
    auto message = net::HTTPRequestMessage::create("GET", "http://example.com:8080/p?q");
    ASSERT_TRUE(message);
    message->setHeader("X-Good", "fine");
    // Written out as it stands, the line break would start a header of its own. The whole header
    // is left out, not just shortened, and so is the next one, whose name contains a space.
    message->setHeader("X-Evil", "a\r\nInjected: yes");
    message->setHeader("Bad Name", "v");
    // The port appears in Host because 8080 isn't the default for http.
    EXPECT_EQ(message->serializeHead(), "GET /p?q HTTP/1.1\r\nHost: example.com:8080\r\nX-Good: fine\r\n\r\n");
    // A space in the method would shift the parts of the request line, so no message is made.
    EXPECT_FALSE(net::HTTPRequestMessage::create("G ET", "http://example.com/"));
    EXPECT_FALSE(net::HTTPRequestMessage::create("GET", "gopher://example.com/"));
}

// A cookie for a public suffix would reach every site under it.
TEST(Cookie, RefusesADomainThatIsAPublicSuffix)
{
    // hostOnly has no meaning in the refused rows, which end before it is read.
    struct Case {
        const char* url;
        const char* line;
        const char* domain; // nullptr: refused
        bool hostOnly;
    };
    // Under the suffix co.uk the shortest domain a site may claim is example.co.uk. The last two
    // rows give host-only cookies in different ways: one names the host that is itself a suffix,
    // the other has no Domain.
    const Case cases[] = {
        { "http://www.example.co.uk/", "a=1; Domain=co.uk", nullptr, false },
        { "http://www.example.co.uk/", "a=1; Domain=.uk", nullptr, false },
        { "http://www.example.co.uk/", "a=1; Domain=example.co.uk", "example.co.uk", false },
        { "http://shop.example.com/", "a=1; Domain=com", nullptr, false },
        // The list's private section: every user site under github.io is its own site.
        { "http://someone.github.io/", "a=1; Domain=github.io", nullptr, false },
        { "http://someone.github.io/", "a=1; Domain=someone.github.io", "someone.github.io", false },
        // A host that is itself a suffix may set a cookie for itself alone.
        { "http://github.io/", "a=1; Domain=github.io", "github.io", true },
        { "http://www.example.co.uk/", "a=1", "www.example.co.uk", true },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.url) + " " + c.line);
        auto cookie = Cookie::parse(c.line, url(c.url), ns::Date::now());
        if (!c.domain) {
            EXPECT_FALSE(cookie);
            continue;
        }
        ASSERT_TRUE(cookie);
        EXPECT_EQ(cookie->domain, c.domain);
        EXPECT_EQ(cookie->hostOnly, c.hostOnly);
    }
}

TEST(Cookie, RefusesANameAndValueOverTheSizeLimitAndIgnoresOversizedAttributes)
{
    auto at = url("http://www.example.com/dir/page");
    auto now = ns::Date::now();
    // The limit is 4096 bytes for name and value together, without the equals sign: 1 + 4095 just
    // fits, 1 + 4096 is one too many.
    EXPECT_TRUE(Cookie::parse("n=" + std::string(4095, 'v'), at, now));
    EXPECT_FALSE(Cookie::parse("n=" + std::string(4096, 'v'), at, now));
    // Here neither part is over the limit alone, but 3000 + 1097 = 4097 is.
    EXPECT_FALSE(Cookie::parse(std::string(3000, 'n') + "=" + std::string(1097, 'v'), at, now));
    // A path attribute over 1024 bytes is ignored: the default path holds.
    auto cookie = Cookie::parse("n=v; Path=/" + std::string(1024, 'p'), at, now);
    // The path was a slash and 1024 letters, 1025 bytes in all. An oversized attribute costs the
    // cookie that attribute and not its life.
    ASSERT_TRUE(cookie);
    EXPECT_EQ(cookie->path, "/dir");
}

TEST(Cookie, SplitsJoinedSetCookieValuesOnlyBetweenCookies)
{
    // A comma separates cookies only where a new name and equals sign follow. After "Wed," comes "
    // 09 Jun 2021", so the date stays whole, while ", b=2" starts the next cookie.
    EXPECT_EQ(net::splitJoinedSetCookie("a=1; Expires=Wed, 09 Jun 2021 10:18:14 GMT; Path=/, b=2, c=3; Secure"),
        (std::vector<std::string> { "a=1; Expires=Wed, 09 Jun 2021 10:18:14 GMT; Path=/", "b=2", "c=3; Secure" }));
    EXPECT_EQ(net::splitJoinedSetCookie("only=1"), (std::vector<std::string> { "only=1" }));
    // Empty input gives an empty list, not a list with one empty string.
    EXPECT_EQ(net::splitJoinedSetCookie(""), (std::vector<std::string> {}));
}

namespace {

// Parses only. The caller still passes the result to a storage, with the same URL.
std::vector<Cookie> cookiesFrom(const std::string& where, const std::vector<std::string>& lines)
{
    return Cookie::cookiesWithResponseHeaderLines(lines, url(where));
}

// Compares the start of the name, so "o" counts o0 to o69 in the share test; a name shorter than
// the prefix doesn't match.
size_t countOn(const std::vector<Cookie>& cookies, const std::string& namePrefix)
{
    return size_t(std::count_if(cookies.begin(), cookies.end(),
        [&](auto& c) { return c.name.compare(0, namePrefix.size(), namePrefix) == 0; }));
}

bool holds(const std::vector<Cookie>& cookies, const std::string& name)
{
    return std::any_of(cookies.begin(), cookies.end(), [&](auto& c) { return c.name == name; });
}

} // namespace

TEST(CookieStorage, KeepsASitesShareLettingTheLeastRecentlyUsedGo)
{
    CookieStorage storage;
    // The cookie sent since it was set is the last of its site to go.
    storage.setCookies(
        cookiesFrom("http://www.example.com/", { "kept=1; Path=/kept" }), url("http://www.example.com/"));
    storage.setCookies(
        cookiesFrom("http://www.example.com/", { "early=1; Path=/early" }), url("http://www.example.com/"));
    // Subdomains and the domain itself are one site; another site is counted apart.
    for (int i = 0; i < 70; ++i) {
        // The hosts alternate, but the shared Domain puts these cookies into the same site as the
        // two set above.
        auto host = std::string(i % 2 ? "http://a.example.com/" : "http://b.example.com/");
        // Asking for /kept matches that cookie's path and no other, so it alone becomes recently
        // used. At this point the site holds 42 cookies, still below its share, so kept hasn't
        // been dropped yet.
        if (i == 40) {
            ASSERT_EQ(storage.cookiesForURL(url("http://www.example.com/kept")).size(), 1u);
        }
        storage.setCookies(
            cookiesFrom(host, { "s" + std::to_string(i) + "=v; Domain=example.com; Path=/s" }), url(host));
        storage.setCookies(
            cookiesFrom("http://other.org/", { "o" + std::to_string(i) + "=v" }), url("http://other.org/"));
    }
    auto all = storage.cookies();
    EXPECT_EQ(countOn(all, "o"), net::kMaxCookiesPerSite);
    // Both sites are full, and neither has taken room from the other.
    EXPECT_EQ(all.size(), 2 * net::kMaxCookiesPerSite);
    // The site was given 72 cookies and keeps 50. The ones to go are early and then s0 to s20, so
    // s21 to s69 remain, 49 in number, and kept is the fiftieth. A request for /s gets those 49,
    // as kept has another path.
    EXPECT_TRUE(holds(all, "kept"));
    EXPECT_FALSE(holds(all, "early"));
    EXPECT_FALSE(holds(all, "s20"));
    EXPECT_TRUE(holds(all, "s21"));
    EXPECT_TRUE(holds(all, "s69"));
    // The other site was given 70 and never asked, so its oldest 20, o0 to o19, are gone.
    EXPECT_FALSE(holds(all, "o19"));
    EXPECT_TRUE(holds(all, "o20"));
    // The Cookie header of the next request holds the site's share at most.
    EXPECT_EQ(storage.cookiesForURL(url("http://a.example.com/s")).size(), net::kMaxCookiesPerSite - 1);
}

TEST(CookieStorage, KeepsItsTotalBoundAcrossSites)
{
    CookieStorage storage;
    // Two more sites than fit when each one fills its share, so the total limit has to push out
    // exactly two shares.
    size_t sites = net::kMaxCookies / net::kMaxCookiesPerSite + 2;
    for (size_t site = 0; site < sites; ++site) {
        auto where = "http://site" + std::to_string(site) + ".example/";
        std::vector<std::string> lines;
        for (size_t i = 0; i < net::kMaxCookiesPerSite; ++i)
            lines.push_back("c" + std::to_string(i) + "=v");
        storage.setCookies(cookiesFrom(where, lines), url(where));
    }
    auto all = storage.cookies();
    EXPECT_EQ(all.size(), net::kMaxCookies);
    // The two sites set first are gone whole.
    EXPECT_TRUE(storage.cookiesForURL(url("http://site0.example/")).empty());
    // Being set longest ago and never sent, the cookies of the first two sites are the least
    // recently used.
    EXPECT_TRUE(storage.cookiesForURL(url("http://site1.example/")).empty());
    // The oldest site that still fits is untouched, so nothing beyond the excess was dropped.
    EXPECT_EQ(storage.cookiesForURL(url("http://site2.example/")).size(), net::kMaxCookiesPerSite);
}

TEST(CookieStorage, TrimmingDropsExpiredCookies)
{
    auto cookies = Cookie::cookiesWithResponseHeaderLines(
        { "short=1; Max-Age=60", "long=1; Max-Age=6000", "session=1" }, url("http://h.example.com/"));
    // Has to hold before cookies[0] is used below.
    ASSERT_EQ(cookies.size(), 3u);
    // The lines were read at the real time; judge them an hour later.
    net::trimCookies(cookies, cookies[0].expiresDate->addingTimeInterval(3600));
    // The time of judging is 60 + 3600 = 3660 seconds after the lines were read. That is past the
    // 60 of short but before the 6000 of long, and the session cookie has no date to pass.
    EXPECT_FALSE(holds(cookies, "short"));
    EXPECT_TRUE(holds(cookies, "long"));
    EXPECT_TRUE(holds(cookies, "session"));
}
