/*
 * Checks how the proxies for a URL are chosen, by running an auto-configuration script or by
 * reading a settings dictionary. Script answers are compared with those of Node, which gets the
 * same scripts, URLs and time as JSON and returns one line for each case. describe() turns our
 * entries into the same text, and the settings test reuses it against answers written by hand.
 * Further tests cover the limits on a script's time, memory and length, and stopping it from
 * another thread.
 */
#include "net/ProxyConfiguration.h"
#include "ns/Clock.h"
#include "ns/Date.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <sstream>
#include <stop_token>

namespace {

ns::URL urlOf(const std::string& text)
{
    auto url = ns::URL::URLWithString(text);
    EXPECT_TRUE(url) << text;
    return *url;
}

// Entries written as the Node oracle writes them.
std::string describe(const std::vector<net::ProxyEntry>& entries)
{
    std::string out;
    for (auto& entry : entries) {
        // The separator goes between entries, so an empty list gives an empty string.
        if (!out.empty())
            out += " | ";
        // A direct connection has no host or port to show.
        if (entry.type == net::kCFProxyTypeNone) {
            out += "DIRECT";
            continue;
        }
        // A type outside these three is written under its own name, so an unexpected entry shows
        // up in the failed comparison.
        std::string type = entry.type == net::kCFProxyTypeHTTP ? "HTTP"
            : entry.type == net::kCFProxyTypeHTTPS             ? "HTTPS"
            : entry.type == net::kCFProxyTypeSOCKS             ? "SOCKS"
                                                               : entry.type;
        out += type + " " + entry.host + ":" + std::to_string(entry.port);
    }
    return out;
}

// There is no expected answer here, because Node supplies it. `script` is the complete source, so
// a case can also leave FindProxyForURL out or break the syntax.
struct PACCase {
    const char* name;
    std::string script;
    const char* url;
};

// FindProxyForURL with `body` as its body.
std::string pac(const std::string& body) { return "function FindProxyForURL(url, host) {\n" + body + "\n}\n"; }

std::string jsonString(std::string_view text)
{
    std::string out = "\"";
    // The loop variable is unsigned because a signed char would make bytes from 0x80 up negative,
    // and they would then be escaped as control characters.
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            // An escape takes six characters and the terminator, which fits in eight.
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

// 2026-12-10 (a Thursday) 14:30:15 UTC.
constexpr double kNow1970 = 1796913015;

} // namespace

TEST(PACScript, AnswersAsNodeEvaluatesTheSameScripts)
{
    // The clock counts from the start of 2001, which is 978307200 seconds after 1970. It must show
    // the moment Node is given as "now", or the weekday, time and date cases would differ between
    // the two.
    ns::Clock::install(std::make_shared<ns::VirtualClock>(kNow1970 - 978307200));
    const std::string byHost = pac(R"(
        if (isPlainHostName(host) || dnsDomainIs(host, ".intranet.test")) return "DIRECT";
        if (shExpMatch(host, "*.video.*") || shExpMatch(url, "http://*/stream?id=*")) return "SOCKS 10.1.1.1:1081";
        if (isInNet(host, "192.168.0.0", "255.255.0.0")) return "PROXY lan-proxy:3128; DIRECT";
        if (localHostOrDomainIs(host, "www.example.org")) return "PROXY [::1]:8080";
        if (dnsDomainLevels(host) > 3) return "HTTPS deep.proxy.test";
        return "PROXY a.proxy.test:8080; SOCKS5 b.proxy.test; DIRECT";)");
    // The time cases are built around the installed moment. FRI to WED covers each day but
    // Thursday, which is the day shown; 14:00 to 14:29 ends just before it, and 1 to 9 December
    // stops a day short. In "script with state" a fresh run gives p1:8003, from a counter that
    // starts at 0 and a host of three letters; a counter kept from an earlier run would change the
    // name.
    const std::vector<PACCase> cases = {
        { "plain host", byHost, "http://printer/status" },
        { "intranet", byHost, "https://files.intranet.test/a?b=c" },
        { "glob on host", byHost, "http://cdn.video.example.com/clip" },
        { "glob on url", byHost, "http://example.com/stream?id=7" },
        { "glob needs the whole url", byHost, "http://example.com/a/stream?id=7" },
        { "in net", byHost, "http://192.168.4.20/" },
        { "not in net", byHost, "http://192.169.4.20/" },
        { "short host name of a domain", byHost, "http://www/" },
        { "host of the domain itself", byHost, "http://www.example.org/" },
        { "deep host", byHost, "http://a.b.c.d.example/" },
        { "default", byHost, "https://example.com:8443/x" },
        { "answers in any case and spacing", pac(R"(return "proxy  one:1;;  Socks two:2 ;direct;  DIRECT ";)"),
            "http://example.com/" },
        { "entries that cannot be read are skipped",
            pac(R"(return "PROXY bad:99999; PROXY no port:1; BOGUS x:1; PROXY [zz]:1; PROXY ok:0; HTTPS h; SOCKS s; DIRECT x";)"),
            "http://example.com/" },
        { "empty answer", pac(R"(return "";)"), "http://example.com/" },
        { "answer with a bare colon", pac(R"(return "PROXY a:; PROXY b:12x; PROXY :80";)"), "http://example.com/" },
        { "weekday", pac(R"(return weekdayRange("MON", "FRI") ? "PROXY work:1" : "DIRECT";)"), "http://x.test/" },
        { "weekday range that wraps", pac(R"(return weekdayRange("FRI", "WED", "GMT") ? "PROXY a:1" : "DIRECT";)"),
            "http://x.test/" },
        { "one weekday", pac(R"(return weekdayRange("thu") ? "PROXY thursday:1" : "DIRECT";)"), "http://x.test/" },
        { "hour range", pac(R"(return timeRange(9, 17) ? "PROXY day:1" : "PROXY night:1";)"), "http://x.test/" },
        { "minute range",
            pac(R"(return timeRange(14, 0, 14, 29) ? "PROXY early:1" : timeRange(14, 30, 15, 0) ? "PROXY late:1" : "DIRECT";)"),
            "http://x.test/" },
        { "second range", pac(R"(return timeRange(14, 30, 0, 14, 30, 15, "GMT") ? "PROXY s:1" : "DIRECT";)"),
            "http://x.test/" },
        { "month range", pac(R"(return dateRange("NOV", "FEB") ? "PROXY winter:1" : "DIRECT";)"), "http://x.test/" },
        { "day and month range", pac(R"(return dateRange(1, "DEC", 9, "DEC") ? "PROXY a:1" : "PROXY b:1";)"),
            "http://x.test/" },
        { "year range", pac(R"(return dateRange(2025, 2027) ? "PROXY y:1" : "DIRECT";)"), "http://x.test/" },
        { "full dates", pac(R"(return dateRange(1, "DEC", 2026, 31, "DEC", 2026) ? "PROXY d:1" : "DIRECT";)"),
            "http://x.test/" },
        { "resolving names",
            pac(R"(return isResolvable("localhost") && dnsResolve("localhost") == "127.0.0.1" && isInNet("localhost", "127.0.0.0", "255.0.0.0") ? "PROXY resolved:1" : "DIRECT";)"),
            "http://x.test/" },
        { "a name that does not resolve",
            pac(R"(return isResolvable("no-such-host.invalid") ? "PROXY a:1" : "PROXY b:2";)"), "http://x.test/" },
        { "the machine's address is an address",
            pac(R"(return isInNet(myIpAddress(), "0.0.0.0", "0.0.0.0") ? "PROXY me:1" : "DIRECT";)"),
            "http://x.test/" },
        { "script with state",
            "var n = 0; function FindProxyForURL(u, h) { n += 1; return 'PROXY p' + n + ':' + (8000 + h.length); }",
            "http://abc/" },
        { "script that throws", pac(R"(throw new Error("no");)"), "http://x.test/" },
        { "script that throws while loading", "throw 1; function FindProxyForURL(u, h) { return 'DIRECT'; }",
            "http://x.test/" },
        { "syntax error", "function FindProxyForURL(u, h) { return 'DIRECT' ", "http://x.test/" },
        { "no FindProxyForURL", "function findProxyForUrl(u, h) { return 'DIRECT'; }", "http://x.test/" },
        { "FindProxyForURL is no function", "var FindProxyForURL = 'PROXY a:1';", "http://x.test/" },
        { "answer that is no string", pac("return 42;"), "http://x.test/" },
        { "answer that is null", pac("return null;"), "http://x.test/" },
        { "script that loops", pac("for (;;) {}"), "http://x.test/" },
        { "script that loops while loading", "while (true) {}", "http://x.test/" },
    };

    std::ostringstream json;
    // JavaScript counts time in milliseconds. The cast to an integer matters because the stream
    // would write a double this large in rounded exponent form.
    json << "{\"now\": " << int64_t(kNow1970) * 1000 << ", \"cases\": [";
    for (size_t i = 0; i < cases.size(); ++i) {
        auto url = urlOf(cases[i].url);
        // Node gets the URL and host as ns::URL parsed them, so both sides judge the same text.
        json << (i ? "," : "") << "{\"script\": " << jsonString(cases[i].script)
             << ", \"url\": " << jsonString(url.absoluteString()) << ", \"host\": " << jsonString(url.host()) << "}";
    }
    json << "]}";
    // One Node process answers the whole table, in the order in which the cases were written.
    auto node = test::run({ "node", (test::sourceDir() / "tests/net/pac_oracle.js").string() }, json.str());
    ASSERT_EQ(node.exitCode, 0) << node.err;
    std::istringstream lines(node.out);
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string expected;
        // Lines are paired with cases by position alone, so a missing line has to end the test.
        ASSERT_TRUE(std::getline(lines, expected));
        // Scripts that end get room for a slow name lookup on a loaded machine; the ones the oracle
        // refuses (the loops among them) are stopped after half a second.
        auto ours = net::proxiesForAutoConfigurationScript(
            c.script, urlOf(c.url), { .seconds = expected == "ERROR" ? 0.5 : 10.0 });
        if (expected == "ERROR") {
            // The message is evaluated only when the assertion fails, which is when `ours` holds
            // entries to describe.
            ASSERT_TRUE(ours.isError()) << describe(*ours);
            // Each refusal carries this one code, whatever made the script fail; the description
            // is what tells the reasons apart.
            EXPECT_EQ(ours.error().code(), net::kCFErrorPACFileError);
        } else {
            ASSERT_FALSE(ours.isError()) << ours.error().localizedDescription();
            // The comparison covers the order of the entries, which is the order in which they are
            // to be tried.
            EXPECT_EQ(describe(*ours), expected);
        }
    }
}

TEST(PACScript, ScriptsThatRunOrGrowWithoutEndAreStoppedWithAnErrorThatSaysWhy)
{
    struct Case {
        const char* name;
        std::string script;
        // A fragment the error's description must contain, showing which limit ended the script.
        const char* says;
    };
    // The second case would run on if a script could catch its own interruption, since the outer
    // loop starts again after each catch. The third loops in a callback, below a built-in
    // function. The growing string doubles, so it reaches 8 Mi characters after 23 rounds. In the
    // recursion, the addition after the call keeps each frame alive, and that has to end as a
    // plain failure.
    const std::vector<Case> cases = {
        { "loop in the function", pac("while (true) {}"), "too long" },
        { "loop that catches its interruption", pac("for (;;) { try { for (;;) {} } catch (e) {} }"), "too long" },
        { "loop in a helper's callback", pac("[1].forEach(function () { for (;;) {} }); return 'DIRECT';"),
            "too long" },
        { "growing array", pac("var a = []; for (;;) a.push(new Array(1000).join('x') + a.length);"), "memory" },
        { "growing string", pac("var s = 'x'; for (;;) s = s + s;"), "memory" },
        { "endless recursion", pac("function f() { return f() + 1; } return f();"), "failed" },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both limits hold for each case, half a second and 8 MiB, so the message has to name the
        // one that was reached first.
        auto result = net::proxiesForAutoConfigurationScript(
            c.script, urlOf("http://example.com/"), { .seconds = 0.5, .memoryBytes = 8u << 20 });
        ASSERT_TRUE(result.isError());
        EXPECT_NE(result.error().localizedDescription().find(c.says), std::string::npos)
            << result.error().localizedDescription();
    }
    // The engine is still usable afterwards.
    auto after = net::proxiesForAutoConfigurationScript(pac("return 'PROXY a:1';"), urlOf("http://example.com/"));
    ASSERT_FALSE(after.isError());
    // PROXY in a script's answer means an HTTP proxy, hence the different word.
    EXPECT_EQ(describe(*after), "HTTP a:1");
}

// A caller that no longer waits for a script (its load was cancelled or gave up) stops it from
// another thread, long before the script's own time limit, so that its thread is free again.
TEST(PACScript, AScriptThatNeverEndsIsStoppedWhenItsCallerAsks)
{
    std::stop_source stop;
    auto running = std::async(std::launch::async, [token = stop.get_token()] {
        return net::proxiesForAutoConfigurationScript(
            pac("for (;;) {}"), urlOf("http://example.com/"), { .seconds = 600 }, token);
    });
    // The request may arrive before the script has begun or while it loops; both have to end in
    // the same error.
    stop.request_stop();
    // The wait is a tenth of the script's own 600 seconds, so being ready in time can only come
    // from the stop. If this fails, the future's destructor still waits for the thread to end.
    ASSERT_EQ(running.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "the script ran on after it was stopped";
    auto result = running.get();
    ASSERT_TRUE(result.isError());
    EXPECT_EQ(result.error().code(), net::kCFErrorPACFileError);
    // Sets this ending apart from one by the time limit, which carries the same code.
    EXPECT_NE(result.error().localizedDescription().find("by its caller"), std::string::npos)
        << result.error().localizedDescription();
}

TEST(PACScript, AScriptLongerThanTheLimitIsNotRun)
{
    // The padding is a JavaScript comment, so the script would answer normally if its length were
    // not checked. It is over 2000 bytes long against a limit of 1000.
    std::string script = pac("return 'PROXY a:1';") + "//" + std::string(2000, 'x');
    auto result = net::proxiesForAutoConfigurationScript(script, urlOf("http://example.com/"), { .scriptBytes = 1000 });
    ASSERT_TRUE(result.isError());
    EXPECT_EQ(result.error().code(), net::kCFErrorPACFileError);
}

TEST(ProxySettings, ListTheWaysToReachAURLInTheirOrder)
{
    // Builds a settings dictionary from key and value pairs, which keeps each case in the table
    // short.
    auto settings = [](std::initializer_list<std::pair<const char*, ns::Value>> values) {
        ns::Dictionary dictionary;
        for (auto& [key, value] : values)
            dictionary.set(key, value);
        return dictionary;
    };
    struct Case {
        const char* name;
        ns::Dictionary settings;
        const char* url;
        // Nothing here means that the settings are refused, which differs from "DIRECT", the
        // answer when no proxy applies.
        std::optional<std::string> expected;
    };
    // A switch may be a number or a boolean, and a port a number or a string. Without a port, HTTP
    // gets 80 and HTTPS 443. The port 70000 is above 65535 and makes the whole answer fail; it
    // does not fall back to a direct connection. The script case also has an HTTP proxy switched
    // on, which must not appear in the result.
    const std::vector<Case> cases = {
        { "nothing configured", {}, "http://example.com/", "DIRECT" },
        { "HTTP proxy for http",
            settings({ { "HTTPEnable", ns::Value(1) }, { "HTTPProxy", ns::Value("p.test") },
                { "HTTPPort", ns::Value(3128) } }),
            "http://example.com/", "HTTP p.test:3128 | DIRECT" },
        { "HTTP proxy is not used for https",
            settings({ { "HTTPEnable", ns::Value(1) }, { "HTTPProxy", ns::Value("p.test") } }), "https://example.com/",
            "DIRECT" },
        { "HTTPS proxy for https, default port",
            settings({ { "HTTPSEnable", ns::Value(true) }, { "HTTPSProxy", ns::Value("s.test") } }),
            "https://example.com/", "HTTPS s.test:443 | DIRECT" },
        { "SOCKS after the HTTP proxy",
            settings(
                { { "HTTPEnable", ns::Value(1) }, { "HTTPProxy", ns::Value("p.test") }, { "SOCKSEnable", ns::Value(1) },
                    { "SOCKSProxy", ns::Value("k.test") }, { "SOCKSPort", ns::Value("1081") } }),
            "http://example.com/", "HTTP p.test:80 | SOCKS k.test:1081 | DIRECT" },
        { "switched off", settings({ { "HTTPEnable", ns::Value(0) }, { "HTTPProxy", ns::Value("p.test") } }),
            "http://example.com/", "DIRECT" },
        { "enabled without a host", settings({ { "HTTPEnable", ns::Value(1) } }), "http://example.com/", std::nullopt },
        { "enabled with a bad port",
            settings({ { "SOCKSEnable", ns::Value(1) }, { "SOCKSProxy", ns::Value("k.test") },
                { "SOCKSPort", ns::Value(70000) } }),
            "http://example.com/", std::nullopt },
        { "script",
            settings({ { "ProxyAutoConfigEnable", ns::Value(1) },
                { "ProxyAutoConfigURLString", ns::Value("http://conf.test/proxy.pac") }, { "HTTPEnable", ns::Value(1) },
                { "HTTPProxy", ns::Value("p.test") } }),
            "http://example.com/", "SCRIPT http://conf.test/proxy.pac" },
        { "script URL that does not parse",
            settings(
                { { "ProxyAutoConfigEnable", ns::Value(1) }, { "ProxyAutoConfigURLString", ns::Value("not a url") } }),
            "http://example.com/", std::nullopt },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto entries = net::proxiesForURL(urlOf(c.url), c.settings);
        // Checked before the entries are used, so that a refusal and an empty list are not
        // confused.
        ASSERT_EQ(entries.has_value(), c.expected.has_value());
        if (!entries)
            continue;
        // An entry for a script carries a URL in place of a host and port, so it is compared by
        // that URL and not through describe(). It has to be the sole entry, since the proxies are
        // known only after the script has run.
        if (!entries->empty() && entries->front().autoConfigurationURL) {
            ASSERT_EQ(entries->size(), 1u);
            EXPECT_EQ("SCRIPT " + entries->front().autoConfigurationURL->absoluteString(), *c.expected);
            EXPECT_EQ(entries->front().type, net::kCFProxyTypeAutoConfigurationURL);
        } else {
            EXPECT_EQ(describe(*entries), *c.expected);
        }
    }
}
