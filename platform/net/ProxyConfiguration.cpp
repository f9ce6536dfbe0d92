/*
 * Works out which proxies a URL should go through, as an ordered list in which a default-made
 * entry means a direct connection. proxiesForURL() builds the list from settings, or answers a
 * lone entry that names an auto-configuration script. proxiesForAutoConfigurationScript() runs
 * such a script in a fresh Duktape heap and hands its answer string to parsePACResult(). One
 * HeapState on that function's stack is shared by the allocator callbacks and the interrupt check,
 * which hold the script to its memory and time limits and to the caller's stop request.
 */
#include "net/ProxyConfiguration.h"

#include "net/HTTPHeaders.h"
#include "ns/Date.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <duktape.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace net {

namespace {

    // Tests the 64-bit value before narrowing it to int, so a huge number cannot wrap into the
    // valid range. 0 and 65536 are both refused.
    std::optional<int> validPort(const ns::Value& value)
    {
        if (value.isNull())
            return std::nullopt;
        int64_t port = value.integerValue();
        if (port < 1 || port > 65535)
            return std::nullopt;
        return int(port);
    }

    // An enabled proxy of the settings: nothing when it is off; an error (false) when it is on
    // but unusable.
    bool addConfiguredProxy(const ns::Dictionary& settings, const char* enableKey, const char* hostKey,
        const char* portKey, const char* type, int defaultPort, std::vector<ProxyEntry>& entries)
    {
        if (!settings.get(enableKey).boolValue())
            return true;
        auto& host = settings.get(hostKey);
        if (!host.isString() || host.stringValue().empty())
            return false;
        int port = defaultPort;
        // A missing port takes the default, but a port that is present and invalid fails the
        // lookup instead of falling back to it.
        if (settings.contains(portKey)) {
            auto valid = validPort(settings.get(portKey));
            if (!valid)
                return false;
            port = *valid;
        }
        entries.push_back(ProxyEntry { type, host.stringValue(), port, std::nullopt });
        return true;
    }

    // A colon is not accepted, which is what keeps IPv6 addresses without brackets out of
    // parseHostAndPort().
    bool isHostCharacter(char c)
    {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-'
            || c == '_';
    }

    // "host:port", "[v6]:port" or a bare host (default port).
    std::optional<std::pair<std::string, int>> parseHostAndPort(std::string_view text, int defaultPort)
    {
        std::string_view host = text;
        std::string_view port;
        // The brackets are stripped from the result: "[::1]:8080" gives host "::1" and port 8080,
        // "[::1]" takes the default port, and "[::1]:" is refused.
        if (!text.empty() && text.front() == '[') {
            size_t close = text.find(']');
            if (close == std::string_view::npos)
                return std::nullopt;
            host = text.substr(1, close - 1);
            std::string_view rest = text.substr(close + 1);
            if (!rest.empty()) {
                if (rest.front() != ':')
                    return std::nullopt;
                port = rest.substr(1);
                if (port.empty())
                    return std::nullopt;
            }
            in6_addr address;
            if (inet_pton(AF_INET6, std::string(host).c_str(), &address) != 1)
                return std::nullopt;
        } else {
            // Splits at the last colon. For "fe80::1" that leaves the host "fe80:", whose colon
            // the character check below refuses, so an IPv6 address must be written in brackets.
            size_t colon = text.rfind(':');
            if (colon != std::string_view::npos) {
                host = text.substr(0, colon);
                port = text.substr(colon + 1);
                if (port.empty())
                    return std::nullopt;
            }
            if (host.empty() || host.size() > 253)
                return std::nullopt;
            for (char c : host) {
                if (!isHostCharacter(c))
                    return std::nullopt;
            }
        }
        int number = defaultPort;
        // An empty port can only mean that none was written, because a colon with nothing after it
        // was refused above.
        if (!port.empty()) {
            // Five digits keep the number at 99999 or less, so the sum below cannot overflow
            // before the range check. "8080" builds up as 8, 80, 808, 8080.
            if (port.size() > 5)
                return std::nullopt;
            number = 0;
            for (char c : port) {
                if (c < '0' || c > '9')
                    return std::nullopt;
                number = number * 10 + (c - '0');
            }
            if (number < 1 || number > 65535)
                return std::nullopt;
        }
        return std::pair { std::string(host), number };
    }

} // namespace

// Entries come in the order scheme proxy, SOCKS proxy, direct. An http URL with an HTTP proxy "p"
// on port 3128 and SOCKS switched off gives p:3128, then direct. Nothing is answered when the URL
// lacks a scheme or host, or when a proxy that applies to it is enabled but unusable; a broken
// HTTPS proxy setting does not disturb an http URL.
std::optional<std::vector<ProxyEntry>> proxiesForURL(const ns::URL& url, const ns::Dictionary& settings)
{
    std::string scheme = url.scheme();
    if (scheme.empty() || url.host().empty())
        return std::nullopt;
    std::vector<ProxyEntry> entries;
    // Auto-configuration takes precedence over the fixed proxies: they are not even looked at, and
    // no direct entry is added. An unusable script URL fails the lookup instead of falling through
    // to them.
    if (settings.get(kProxiesProxyAutoConfigEnable).boolValue()) {
        auto& text = settings.get(kProxiesProxyAutoConfigURLString);
        auto scriptURL = text.isString() ? ns::URL::URLWithString(text.stringValue()) : std::nullopt;
        if (!scriptURL || scriptURL->scheme().empty())
            return std::nullopt;
        entries.push_back(ProxyEntry { kCFProxyTypeAutoConfigurationURL, "", 0, scriptURL });
        return entries;
    }
    // A scheme other than http and https has no proxy setting of its own and gets just the SOCKS
    // proxy, if enabled, and the direct entry.
    scheme = toLower(scheme);
    if (scheme == "https") {
        if (!addConfiguredProxy(
                settings, kProxiesHTTPSEnable, kProxiesHTTPSProxy, kProxiesHTTPSPort, kCFProxyTypeHTTPS, 443, entries))
            return std::nullopt;
    } else if (scheme == "http") {
        if (!addConfiguredProxy(
                settings, kProxiesHTTPEnable, kProxiesHTTPProxy, kProxiesHTTPPort, kCFProxyTypeHTTP, 80, entries))
            return std::nullopt;
    }
    if (!addConfiguredProxy(
            settings, kProxiesSOCKSEnable, kProxiesSOCKSProxy, kProxiesSOCKSPort, kCFProxyTypeSOCKS, 1080, entries))
        return std::nullopt;
    // The direct connection comes last, after any configured proxies.
    entries.push_back(ProxyEntry {});
    return entries;
}

// Turns a script's answer into entries, keeping its order. "PROXY p:3128; SOCKS q; DIRECT" gives
// an HTTP proxy on port 3128, a SOCKS proxy on port 1080 and a direct entry. An item that cannot
// be understood is dropped without failing the rest, so the list may come back empty.
std::vector<ProxyEntry> parsePACResult(std::string_view result)
{
    std::vector<ProxyEntry> entries;
    while (!result.empty()) {
        size_t end = result.find(';');
        std::string_view item = trimWhitespace(result.substr(0, end));
        // Moves past the item before anything is checked, so that each `continue` below goes on
        // with the next item. Without a further semicolon the rest becomes empty and the loop
        // ends.
        result = end == std::string_view::npos ? std::string_view() : result.substr(end + 1);
        if (item.empty())
            continue;
        size_t space = item.find_first_of(" \t");
        std::string keyword = toLower(item.substr(0, space));
        std::string_view argument
            = space == std::string_view::npos ? std::string_view() : trimWhitespace(item.substr(space + 1));
        if (keyword == "direct") {
            // "DIRECT" takes no argument; with one, the item is dropped like other malformed
            // items.
            if (argument.empty())
                entries.push_back(ProxyEntry {});
            continue;
        }
        const char* type = nullptr;
        int defaultPort = 0;
        if (keyword == "proxy" || keyword == "http") {
            type = kCFProxyTypeHTTP;
            defaultPort = 80;
        } else if (keyword == "https") {
            type = kCFProxyTypeHTTPS;
            defaultPort = 443;
        } else if (keyword == "socks" || keyword == "socks5") {
            type = kCFProxyTypeSOCKS;
            defaultPort = 1080;
        } else {
            // Other keywords are skipped, "SOCKS4" among them.
            continue;
        }
        // A blank inside the argument, as in "PROXY a:80 b:80", spoils the whole item; the first
        // address is not picked out.
        if (argument.empty() || argument.find_first_of(" \t") != std::string_view::npos)
            continue;
        if (auto hostAndPort = parseHostAndPort(argument, defaultPort))
            entries.push_back(ProxyEntry { type, hostAndPort->first, hostAndPort->second, std::nullopt });
    }
    return entries;
}

// The script engine.

namespace {

    // The helpers a script may call, written for this engine; they see nothing of the system but
    // name resolution, the machine's address and the time.
    constexpr const char* kPrelude = R"JS(
function dnsDomainIs(host, domain) {
    host = String(host); domain = String(domain);
    return host.length >= domain.length && host.substring(host.length - domain.length) === domain;
}
function isPlainHostName(host) { return String(host).indexOf('.') < 0; }
function localHostOrDomainIs(host, hostdom) {
    host = String(host); hostdom = String(hostdom);
    return host === hostdom || (host.indexOf('.') < 0 && hostdom.substring(0, host.length + 1) === host + '.');
}
function dnsDomainLevels(host) { return String(host).split('.').length - 1; }
function shExpMatch(text, pattern) {
    text = String(text); pattern = String(pattern);
    var t = 0, p = 0, star = -1, resume = 0;
    while (t < text.length) {
        if (p < pattern.length && (pattern.charAt(p) === '?' || pattern.charAt(p) === text.charAt(t))) { t++; p++; }
        else if (p < pattern.length && pattern.charAt(p) === '*') { star = p++; resume = t; }
        else if (star >= 0) { p = star + 1; t = ++resume; }
        else return false;
    }
    while (p < pattern.length && pattern.charAt(p) === '*') p++;
    return p === pattern.length;
}
function __pacAddress(text) {
    var parts = String(text).split('.');
    if (parts.length !== 4) return null;
    var value = 0;
    for (var i = 0; i < 4; i++) {
        if (!/^[0-9]{1,3}$/.test(parts[i])) return null;
        var octet = parseInt(parts[i], 10);
        if (octet > 255) return null;
        value = value * 256 + octet;
    }
    return value;
}
function isResolvable(host) { return dnsResolve(host) !== null; }
function isInNet(host, pattern, mask) {
    var address = __pacAddress(host);
    if (address === null) {
        var resolved = dnsResolve(host);
        address = resolved === null ? null : __pacAddress(resolved);
        if (address === null) return false;
    }
    var net = __pacAddress(pattern), bits = __pacAddress(mask);
    if (net === null || bits === null) return false;
    return ((address & bits) >>> 0) === ((net & bits) >>> 0);
}
function convert_addr(ip) { var value = __pacAddress(ip); return value === null ? 0 : value; }
function alert() {}
var __pacDays = ['SUN', 'MON', 'TUE', 'WED', 'THU', 'FRI', 'SAT'];
var __pacMonths = ['JAN', 'FEB', 'MAR', 'APR', 'MAY', 'JUN', 'JUL', 'AUG', 'SEP', 'OCT', 'NOV', 'DEC'];
function __pacArguments(list) {
    var args = Array.prototype.slice.call(list);
    var gmt = args.length > 0 && String(args[args.length - 1]).toUpperCase() === 'GMT';
    if (gmt) args.pop();
    var now = new Date(__pacNow);
    return { args: args, now: {
        day: gmt ? now.getUTCDate() : now.getDate(), month: gmt ? now.getUTCMonth() : now.getMonth(),
        year: gmt ? now.getUTCFullYear() : now.getFullYear(), weekday: gmt ? now.getUTCDay() : now.getDay(),
        hours: gmt ? now.getUTCHours() : now.getHours(), minutes: gmt ? now.getUTCMinutes() : now.getMinutes(),
        seconds: gmt ? now.getUTCSeconds() : now.getSeconds() } };
}
function __pacWithin(value, low, high) { return low <= high ? value >= low && value <= high : value >= low || value <= high; }
function weekdayRange() {
    var call = __pacArguments(arguments), args = call.args;
    if (args.length < 1 || args.length > 2) return false;
    var first = __pacDays.indexOf(String(args[0]).toUpperCase());
    var last = args.length > 1 ? __pacDays.indexOf(String(args[1]).toUpperCase()) : first;
    if (first < 0 || last < 0) return false;
    return __pacWithin(call.now.weekday, first, last);
}
function timeRange() {
    var call = __pacArguments(arguments), args = call.args, now = call.now;
    for (var i = 0; i < args.length; i++) { args[i] = Number(args[i]); if (isNaN(args[i])) return false; }
    var seconds = now.hours * 3600 + now.minutes * 60 + now.seconds;
    switch (args.length) {
    case 1: return now.hours === args[0];
    case 2: return __pacWithin(now.hours, args[0], args[1] - 1);
    case 4: return __pacWithin(seconds, args[0] * 3600 + args[1] * 60, args[2] * 3600 + args[3] * 60 + 59);
    case 6: return __pacWithin(seconds, args[0] * 3600 + args[1] * 60 + args[2], args[3] * 3600 + args[4] * 60 + args[5]);
    default: return false;
    }
}
function __pacDatePart(value) {
    var month = __pacMonths.indexOf(String(value).toUpperCase());
    if (month >= 0) return { kind: 'month', value: month };
    var number = Number(value);
    if (typeof value === 'string' && !/^[0-9]+$/.test(value)) return null;
    if (isNaN(number)) return null;
    return number > 31 ? { kind: 'year', value: number } : { kind: 'day', value: number };
}
function dateRange() {
    var call = __pacArguments(arguments), args = call.args, now = call.now;
    if (args.length < 1 || args.length > 6 || (args.length > 1 && args.length % 2 === 1)) return false;
    var parts = [];
    for (var i = 0; i < args.length; i++) { var part = __pacDatePart(args[i]); if (part === null) return false; parts.push(part); }
    var half = args.length === 1 ? 1 : args.length / 2;
    var order = { year: 0, month: 1, day: 2 }, weight = [10000, 100, 1];
    function key(list, values) {
        var total = 0;
        for (var j = 0; j < list.length; j++) total += values[list[j].kind] * weight[order[list[j].kind]];
        return total;
    }
    var start = parts.slice(0, half), end = args.length === 1 ? start : parts.slice(half);
    for (var k = 0; k < half; k++) if (start[k].kind !== end[k].kind) return false;
    var today = { year: now.year, month: now.month, day: now.day };
    var value = key(start, today);
    var startValues = {}, endValues = {};
    for (var m = 0; m < half; m++) { startValues[start[m].kind] = start[m].value; endValues[end[m].kind] = end[m].value; }
    var low = key(start, startValues), high = key(end, endValues);
    var hasYear = false;
    for (var n = 0; n < half; n++) if (start[n].kind === 'year') hasYear = true;
    return hasYear ? value >= low && value <= high : __pacWithin(value, low, high);
}
)JS";

    // The engine's callbacks receive this as their `udata`, so it must outlive the heap. `used`
    // counts the bytes the engine asked for, without the size headers. The three flags record why
    // a run was cut off, which the engine's own error would not tell reliably.
    struct HeapState {
        size_t used { 0 };
        size_t limit { 0 };
        std::chrono::steady_clock::time_point deadline;
        std::stop_token stop;
        bool timedOut { false };
        bool stopped { false };
        bool outOfMemory { false };
    };

    // Each block carries its size in front of it, so the heap can be held to its limit.
    constexpr size_t kHeader = alignof(std::max_align_t);

    // Grants a block only while the total stays within the limit: with a limit of 100 and 80 in
    // use, 20 more bytes pass and 21 are refused. Testing `size` alone first catches a huge
    // request whose sum with `used` could wrap around.
    void* allocate(void* udata, duk_size_t size)
    {
        auto& state = *static_cast<HeapState*>(udata);
        if (size > state.limit || state.used + size > state.limit) {
            state.outOfMemory = true;
            return nullptr;
        }
        auto* block = static_cast<unsigned char*>(std::malloc(size + kHeader));
        if (!block)
            return nullptr;
        std::memcpy(block, &size, sizeof size);
        state.used += size;
        // The header is as long as the strictest fundamental alignment, so the address behind it
        // is as well aligned as the one malloc() gave. release() and reallocate() step back by the
        // same length to find the block.
        return block + kHeader;
    }

    void release(void* udata, void* pointer)
    {
        if (!pointer)
            return;
        auto& state = *static_cast<HeapState*>(udata);
        auto* block = static_cast<unsigned char*>(pointer) - kHeader;
        size_t size;
        std::memcpy(&size, block, sizeof size);
        // The size comes from the header because the engine passes only the pointer when it frees
        // a block.
        state.used -= size;
        std::free(block);
    }

    // Follows realloc() as Duktape expects it: a null pointer allocates, and size 0 frees and
    // answers null.
    void* reallocate(void* udata, void* pointer, duk_size_t size)
    {
        if (!pointer)
            return allocate(udata, size);
        if (size == 0) {
            release(udata, pointer);
            return nullptr;
        }
        auto& state = *static_cast<HeapState*>(udata);
        auto* block = static_cast<unsigned char*>(pointer) - kHeader;
        size_t old;
        std::memcpy(&old, block, sizeof old);
        // Only growth is held against the limit, so shrinking a block is possible even when the
        // heap is full. With a limit of 100, 80 in use and an old size of 30, a new size of 50
        // just fits and 51 is refused. After a refusal the old block stays valid and counted.
        if (size > old && (size - old > state.limit || state.used + (size - old) > state.limit)) {
            state.outOfMemory = true;
            return nullptr;
        }
        auto* grown = static_cast<unsigned char*>(std::realloc(block, size + kHeader));
        if (!grown)
            return nullptr;
        // realloc() carried the old header along, so the new size must be written over it, or a
        // later release() would subtract the wrong amount.
        std::memcpy(grown, &size, sizeof size);
        state.used = state.used - old + size;
        return grown + kHeader;
    }

    void fatal(void*, const char* message)
    {
        // Every call into the engine is protected, so this is an engine fault, not a script's.
        std::fprintf(stderr, "PAC script engine: fatal error: %s\n", message ? message : "");
        // Duktape's fatal handler must not return, since the engine cannot go on after it.
        std::abort();
    }

    // Resolves to IPv4 only, because the script helpers that take the answer apart expect four
    // dotted numbers. An empty or overlong name and a failed lookup give the script null, not an
    // exception.
    duk_ret_t dnsResolve(duk_context* context)
    {
        // Converts the argument in place on the engine's stack, which keeps the string alive while
        // `host` points to it. A call without an argument looks up the name "undefined".
        const char* host = duk_safe_to_string(context, 0);
        addrinfo hints {};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* result = nullptr;
        if (std::strlen(host) == 0 || std::strlen(host) > 253 || getaddrinfo(host, nullptr, &hints, &result) != 0
            || !result) {
            duk_push_null(context);
            return 1;
        }
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr, text, sizeof text);
        // The address has been copied into `text`, so the list can be freed first. Pushing a
        // string may raise an engine error that leaves this function, and the list would then
        // leak.
        freeaddrinfo(result);
        duk_push_string(context, text);
        return 1;
    }

    // Answers the first IPv4 address of an interface that is up and not loopback. When there is
    // none, or the interfaces cannot be listed, the script gets 127.0.0.1.
    duk_ret_t myIpAddress(duk_context* context)
    {
        std::string address = "127.0.0.1";
        ifaddrs* interfaces = nullptr;
        if (getifaddrs(&interfaces) == 0) {
            for (auto* entry = interfaces; entry; entry = entry->ifa_next) {
                // Interfaces without an address are listed with a null ifa_addr, so that test has
                // to come before the family is read.
                if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET || (entry->ifa_flags & IFF_LOOPBACK)
                    || !(entry->ifa_flags & IFF_UP))
                    continue;
                char text[INET_ADDRSTRLEN] = {};
                inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr, text, sizeof text);
                address = text;
                break;
            }
            freeifaddrs(interfaces);
        }
        duk_push_string(context, address.c_str());
        return 1;
    }

    // Carries the input and output of evaluate() through the single pointer duk_safe_call() passes
    // on. `script` is a view, so its text must outlive the run. `failure` is for a script that ran
    // but gave no usable answer; thrown errors are reported by the call's status instead.
    struct Evaluation {
        std::string_view script;
        std::string url;
        std::string host;
        double now { 0 };
        std::string result;
        std::string failure;
    };

    // Runs inside duk_safe_call(), so an engine error at any step ends it and surfaces there as a
    // status. The early returns can leave values on the stack, because the protected call unwinds
    // it. Returning 0 means no result values; the answer travels in the Evaluation.
    duk_ret_t evaluate(duk_context* context, void* udata)
    {
        auto& evaluation = *static_cast<Evaluation*>(udata);
        duk_push_global_object(context);
        // The native functions go in before the prelude and the script run; the prelude's
        // isInNet() and isResolvable() call dnsResolve(). Index -2 is the global object, with the
        // new value on top of it.
        duk_push_c_function(context, dnsResolve, 1);
        duk_put_prop_string(context, -2, "dnsResolve");
        duk_push_c_function(context, myIpAddress, 0);
        duk_put_prop_string(context, -2, "myIpAddress");
        duk_push_number(context, evaluation.now);
        // The time is fixed once per run, so the date and time helpers agree with each other
        // however long the script takes.
        duk_put_prop_string(context, -2, "__pacNow");
        duk_pop(context);
        // The helpers become ordinary globals, and the script, which runs later, may replace them.
        // Their weekday and hour ranges can wrap around: weekdayRange('FRI', 'MON') compares with
        // 5 and 1 and so holds on days 5, 6, 0 and 1.
        duk_eval_string_noresult(context, kPrelude);

        duk_push_lstring(context, evaluation.script.data(), evaluation.script.size());
        duk_push_string(context, "proxy.pac");
        // Takes the source and the file name from the stack; the name shows up in the engine's
        // error messages. Flag 0 compiles global code, so the functions the script declares become
        // properties of the global object, where the lookup below finds them.
        duk_compile(context, 0);
        duk_call(context, 0);
        // Drops the value of the script's top-level code; only its definitions matter.
        duk_pop(context);

        duk_push_global_object(context);
        duk_get_prop_string(context, -1, "FindProxyForURL");
        if (!duk_is_function(context, -1)) {
            evaluation.failure = "The script defines no FindProxyForURL function";
            return 0;
        }
        // The arguments are pushed in the order the function takes them, first the URL and then
        // the host.
        duk_push_lstring(context, evaluation.url.data(), evaluation.url.size());
        duk_push_lstring(context, evaluation.host.data(), evaluation.host.size());
        duk_call(context, 2);
        // The answer is not converted: null, undefined or an object is reported as a failure
        // instead of being parsed as its text.
        if (!duk_is_string(context, -1)) {
            evaluation.failure = "FindProxyForURL did not answer a string";
            return 0;
        }
        duk_size_t length = 0;
        const char* text = duk_get_lstring(context, -1, &length);
        // The characters belong to the engine's heap, so they are copied before it is destroyed.
        evaluation.result.assign(text, length);
        return 0;
    }

    // Script failures share one domain and code and differ only in their text.
    ns::Error scriptError(std::string description)
    {
        return ns::Error::withDescription(kPACErrorDomain, kCFErrorPACFileError, std::move(description));
    }

} // namespace

ns::ErrorOr<std::vector<ProxyEntry>> proxiesForAutoConfigurationScript(
    std::string_view script, const ns::URL& url, const PACLimits& limits, std::stop_token stop)
{
    // Refused before a heap exists, so an overlong script costs nothing to reject.
    if (script.size() > limits.scriptBytes)
        return scriptError("The proxy auto-configuration script is too long");
    HeapState state;
    state.limit = limits.memoryBytes;
    // The steady clock keeps the limit unaffected by changes to the system time. It starts before
    // the heap is made, so setting up the engine and running the prelude count too.
    state.deadline = std::chrono::steady_clock::now()
        + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(limits.seconds));
    state.stop = std::move(stop);
    duk_context* context = duk_create_heap(allocate, reallocate, release, &state, fatal);
    if (!context)
        return scriptError("The proxy auto-configuration script could not be run");

    Evaluation evaluation;
    evaluation.script = script;
    evaluation.url = url.absoluteString();
    evaluation.host = url.host();
    // JavaScript dates count milliseconds, so 1.5 seconds becomes 1500.
    evaluation.now = ns::Date::now().timeIntervalSince1970() * 1000.0;
    // Passes no stack arguments and asks for one result. On an error that slot holds the thrown
    // value; otherwise it is undefined, as evaluate() returns none.
    duk_int_t status = duk_safe_call(context, evaluate, &evaluation, 0, 1);
    std::string thrown;
    // Copied into a std::string now, since the engine's text is gone once the heap is destroyed.
    if (status != DUK_EXEC_SUCCESS)
        thrown = duk_safe_to_string(context, -1);
    duk_destroy_heap(context);

    // A script that was cut off also ends with an engine error, so the specific causes are tested
    // before the general failure; otherwise the caller would only see the engine's message.
    if (state.stopped)
        return scriptError("The proxy auto-configuration script was stopped by its caller");
    if (state.timedOut)
        return scriptError("The proxy auto-configuration script ran too long and was stopped");
    // The flag alone proves nothing: after a refused block Duktape collects garbage and tries
    // again, so a run may have hit the limit and still succeeded.
    if (state.outOfMemory && status != DUK_EXEC_SUCCESS)
        return scriptError("The proxy auto-configuration script used too much memory and was stopped");
    if (status != DUK_EXEC_SUCCESS)
        return scriptError("The proxy auto-configuration script failed: " + thrown);
    if (!evaluation.failure.empty())
        return scriptError(evaluation.failure);
    // An answer with no usable item gives an empty list, not an error.
    return parsePACResult(evaluation.result);
}

} // namespace net

// Called by the engine every few thousand instructions: a script past its deadline, or one its
// caller no longer waits for, is stopped.
extern "C" int veltrane_duktape_should_interrupt(void* udata)
{
    // `udata` is the pointer given to duk_create_heap(). This function has C linkage so the engine
    // can link to it by name, and it must stay in the same source file as HeapState, which lives
    // in an unnamed namespace.
    auto* state = static_cast<net::HeapState*>(udata);
    if (!state)
        return 0;
    // Once set, the flag makes later checks answer 1 as well, so a script that catches the error
    // is interrupted again. A stop request is looked at before the deadline and wins when both
    // apply.
    if (state->stopped || state->stop.stop_requested()) {
        state->stopped = true;
        return 1;
    }
    // The deadline itself already counts as past, so a limit of 0 seconds stops the script at the
    // first check.
    if (state->timedOut || std::chrono::steady_clock::now() >= state->deadline) {
        state->timedOut = true;
        return 1;
    }
    return 0;
}
