/*
 * Parses, resolves and rebuilds URL strings, and derives decoded parts and edited copies from
 * them. A string goes through split, which checks its characters and cuts it into raw Parts; with
 * a base, resolve merges these with the base's Parts. Then fromAbsoluteParts recomposes the
 * absolute string and takes the authority apart into user info, host and port. The object keeps
 * its parts percent-encoded and decodes them on reading. The editing methods split the absolute
 * string again, change the path and go through withParts, so they answer a new URL and leave their
 * own object as it was.
 */
#include "ns/URL.h"

#include "ns/String.h"

#include <cstdint>
#include <filesystem>
#include <sys/stat.h>

namespace ns {

namespace {

    // Plain ranges keep the answer independent of the locale, and bytes of non-ASCII text fall
    // outside them.
    bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

    bool isDigit(char c) { return c >= '0' && c <= '9'; }

    bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

    bool isSubDelimiter(char c)
    {
        switch (c) {
        case '!':
        case '$':
        case '&':
        case '\'':
        case '(':
        case ')':
        case '*':
        case '+':
        case ',':
        case ';':
        case '=':
            return true;
        default:
            return false;
        }
    }

    // Characters that may appear anywhere in a URL string apart from the host's brackets.
    bool isURLCharacter(char c)
    {
        // A '%' passes here on its own; split checks the two digits after it.
        return isUnreserved(c) || isSubDelimiter(c) || c == ':' || c == '/' || c == '?' || c == '#' || c == '@'
            || c == '%';
    }

    // Leaves out '%', '?' and '#', so percentEncode escapes them and a file name holding one
    // cannot end the path or form an escape: "50%" becomes "50%25". A '/' is kept, so the text may
    // hold several segments.
    bool isPathCharacter(char c) { return isUnreserved(c) || isSubDelimiter(c) || c == ':' || c == '@' || c == '/'; }

    // Escapes byte by byte, so a character of several UTF-8 bytes gives several escapes: "é"
    // becomes "%C3%A9".
    std::string percentEncode(std::string_view text, bool (*keep)(char))
    {
        static constexpr char digits[] = "0123456789ABCDEF";
        std::string out;
        out.reserve(text.size());
        for (char c : text) {
            if (keep(c)) {
                out += c;
            } else {
                // Without the cast, a negative char would give a negative index into the digits.
                // 0xC3 gives 12 and 3, hence "%C3".
                auto byte = static_cast<unsigned char>(c);
                out += '%';
                out += digits[byte >> 4];
                out += digits[byte & 15];
            }
        }
        return out;
    }

    // Decodes %XX escapes; text that does not decode to UTF-8 answers the empty string.
    std::string percentDecode(std::string_view text)
    {
        // Most hosts and paths hold no escape at all: they are only checked, not rebuilt byte by byte.
        if (text.find('%') == std::string_view::npos)
            return isValidUtf8(text) ? std::string(text) : std::string();
        std::string out;
        out.reserve(text.size());
        for (size_t i = 0; i < text.size(); ++i) {
            // An incomplete escape such as "%2" at the end is copied as it stands.
            if (text[i] == '%' && i + 2 < text.size() && hexDigitValue(text[i + 1]) >= 0
                && hexDigitValue(text[i + 2]) >= 0) {
                out += char(hexDigitValue(text[i + 1]) * 16 + hexDigitValue(text[i + 2]));
                i += 2;
            } else {
                out += text[i];
            }
        }
        // Checked only once everything is decoded, since one character's bytes can come from
        // several escapes: "%C3%A9" is valid, "%C3" alone is not.
        return isValidUtf8(out) ? out : std::string();
    }

    bool equalsIgnoringCase(std::string_view a, std::string_view b)
    {
        if (a.size() != b.size())
            return false;
        for (size_t i = 0; i < a.size(); ++i) {
            char x = a[i], y = b[i];
            if (x >= 'A' && x <= 'Z')
                x = char(x - 'A' + 'a');
            if (y >= 'A' && y <= 'Z')
                y = char(y - 'A' + 'a');
            if (x != y)
                return false;
        }
        return true;
    }

    // Whether `path` starts with something a parser would take for "<scheme>:".
    bool looksLikeScheme(std::string_view path)
    {
        // The first delimiter decides: "a:b" looks like a scheme, "a/b:c" does not, as its '/'
        // comes before the colon.
        size_t delimiter = path.find_first_of(":/?#");
        if (delimiter == std::string_view::npos || delimiter == 0 || path[delimiter] != ':' || !isAlpha(path[0]))
            return false;
        for (size_t i = 1; i < delimiter; ++i) {
            char c = path[i];
            if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.')
                return false;
        }
        return true;
    }

} // namespace

// Moves whole segments from `in` to `out`, each with its leading slash. For "/a/b/../c", `out`
// grows to "/a/b", "/../" cuts it back to "/a", and "/c" follows, giving "/a/c". Dots written as
// "%2E" are ordinary text here.
std::string removeDotSegments(std::string_view input)
{
    std::string in(input);
    std::string out;
    size_t i = 0;
    auto startsWith = [&](std::string_view prefix) { return std::string_view(in).substr(i).starts_with(prefix); };
    // Cuts `out` before its last slash, or empties it when it has none, so ".." above the root has
    // no effect: "/../a" gives "/a".
    auto removeLastSegment = [&] {
        size_t slash = out.rfind('/');
        out.resize(slash == std::string::npos ? 0 : slash);
    };
    while (i < in.size()) {
        if (startsWith("../")) {
            i += 3;
        } else if (startsWith("./")) {
            i += 2;
        } else if (startsWith("/./")) {
            // Skips two characters of the three: the second slash stays to open the next segment.
            i += 2;
        } else if (in.size() - i == 2 && startsWith("/.")) {
            // A final "/." turns into "/", which the next turn copies, so "/a/." keeps its folder
            // form "/a/".
            in.replace(i, 2, "/");
        } else if (startsWith("/../")) {
            i += 3;
            removeLastSegment();
        } else if (in.size() - i == 3 && startsWith("/..")) {
            // As above, but a segment goes too: "/a/b/.." gives "/a/".
            in.replace(i, 3, "/");
            removeLastSegment();
        } else if (in.size() - i == 1 && in[i] == '.') {
            i += 1;
        } else if (in.size() - i == 2 && startsWith("..")) {
            i += 2;
        } else {
            // The search starts past the segment's own slash; otherwise it would find that slash,
            // move nothing and loop forever.
            size_t next = in.find('/', i + (in[i] == '/' ? 1 : 0));
            if (next == std::string::npos)
                next = in.size();
            out.append(in, i, next - i);
            i = next;
        }
    }
    return out;
}

std::optional<URL::Parts> URL::split(std::string_view s)
{
    bool sawFragment = false;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        // Brackets pass for now: those in the path, query or fragment are refused at the end,
        // those in the authority are judged by fromAbsoluteParts.
        if (c == '[' || c == ']')
            continue;
        if (!isURLCharacter(c))
            return std::nullopt;
        if (c == '%' && (i + 2 >= s.size() || hexDigitValue(s[i + 1]) < 0 || hexDigitValue(s[i + 2]) < 0))
            return std::nullopt;
        if (c == '#') {
            if (sawFragment)
                return std::nullopt;
            sawFragment = true;
        }
    }

    Parts parts;
    // A scheme needs a ':' before any '/', '?' or '#', and a letter first. When the name does not
    // qualify, as in "1a:b", the text is not refused but stays in the path.
    size_t delimiter = s.find_first_of(":/?#");
    if (delimiter != std::string_view::npos && delimiter > 0 && s[delimiter] == ':' && isAlpha(s[0])) {
        bool valid = true;
        for (size_t i = 1; i < delimiter; ++i) {
            char c = s[i];
            if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.')
                valid = false;
        }
        if (valid) {
            parts.scheme = std::string(s.substr(0, delimiter));
            s.remove_prefix(delimiter + 1);
        }
    }
    if (s.starts_with("//")) {
        size_t end = s.find_first_of("/?#", 2);
        if (end == std::string_view::npos)
            end = s.size();
        parts.authority = std::string(s.substr(2, end - 2));
        s.remove_prefix(end);
    }
    size_t pathEnd = s.find_first_of("?#");
    if (pathEnd == std::string_view::npos)
        pathEnd = s.size();
    parts.path = std::string(s.substr(0, pathEnd));
    s.remove_prefix(pathEnd);
    // Only a '#' ends the query, so further '?' characters belong to it.
    if (s.starts_with('?')) {
        size_t queryEnd = s.find('#');
        if (queryEnd == std::string_view::npos)
            queryEnd = s.size();
        parts.query = std::string(s.substr(1, queryEnd - 1));
        s.remove_prefix(queryEnd);
    }
    if (s.starts_with('#'))
        parts.fragment = std::string(s.substr(1));
    // Brackets belong to an IPv6 host only.
    if (parts.path.find_first_of("[]") != std::string::npos
        || (parts.query && parts.query->find_first_of("[]") != std::string::npos)
        || (parts.fragment && parts.fragment->find_first_of("[]") != std::string::npos))
        return std::nullopt;
    return parts;
}

// Joins the parts again, with the delimiter of each present part even when it is empty, so that
// split finds the same parts present.
std::string URL::recompose(const Parts& parts)
{
    std::string out;
    if (parts.scheme)
        out += *parts.scheme + ":";
    if (parts.authority) {
        out += "//" + *parts.authority;
    } else if (parts.path.starts_with("//")) {
        // Without an authority such a path would read as one (RFC 3986 section 3.3).
        out += "/.";
    } else if (!parts.scheme && looksLikeScheme(parts.path)) {
        // Nor may a relative path's first segment read as a scheme.
        out += "./";
    }
    out += parts.path;
    if (parts.query)
        out += "?" + *parts.query;
    if (parts.fragment)
        out += "#" + *parts.fragment;
    return out;
}

URL::Parts URL::resolve(const Parts& givenReference, const Parts& base)
{
    Parts reference = givenReference;
    // Dropping the scheme sends "http:g" through the relative branches below; with another scheme,
    // as in "ftp:g", it is taken as absolute.
    if (reference.scheme && base.scheme && !reference.authority && equalsIgnoringCase(*reference.scheme, *base.scheme))
        reference.scheme.reset();

    Parts target;
    if (reference.scheme) {
        target = reference;
        target.path = removeDotSegments(reference.path);
        return target;
    }
    target.scheme = base.scheme;
    // The base's fragment is never inherited.
    target.fragment = reference.fragment;
    if (reference.authority) {
        target.authority = reference.authority;
        target.path = removeDotSegments(reference.path);
        target.query = reference.query;
        return target;
    }
    target.authority = base.authority;
    if (reference.path.empty()) {
        target.path = base.path;
        target.query = reference.query ? reference.query : base.query;
        return target;
    }
    if (reference.path.starts_with('/')) {
        target.path = removeDotSegments(reference.path);
    } else {
        std::string merged;
        if (base.authority && base.path.empty()) {
            merged = "/" + reference.path;
        } else {
            // The base's last segment, after its last slash, gives way to the reference: "/b/c"
            // and "g" make "/b/g".
            size_t slash = base.path.rfind('/');
            merged = (slash == std::string::npos ? std::string() : base.path.substr(0, slash + 1)) + reference.path;
        }
        target.path = removeDotSegments(merged);
    }
    target.query = reference.query;
    return target;
}

// Keeps `relative` and `base` as given and takes everything else from `parts`. Only a malformed
// authority makes it answer nothing.
std::optional<URL> URL::fromAbsoluteParts(std::string relative, std::shared_ptr<const URL> base, const Parts& parts)
{
    URL url;
    url.m_relativeString = std::move(relative);
    url.m_base = std::move(base);
    url.m_absoluteString = recompose(parts);
    // split gives no empty scheme, so an empty m_scheme means that there is none.
    url.m_scheme = parts.scheme.value_or(std::string());
    url.m_authority = parts.authority;
    url.m_path = parts.path;
    url.m_query = parts.query;
    url.m_fragment = parts.fragment;
    if (parts.authority) {
        std::string_view authority = *parts.authority;
        // The last '@' ends the user info: "a@b@h" has the user info "a@b" and the host "h".
        size_t at = authority.rfind('@');
        if (at != std::string_view::npos) {
            url.m_userInfo = std::string(authority.substr(0, at));
            url.m_hasPassword = url.m_userInfo.find(':') != std::string::npos;
            authority.remove_prefix(at + 1);
        }
        if (url.m_userInfo.find_first_of("[]") != std::string::npos)
            return std::nullopt;
        std::string_view portText;
        bool hasPort = false;
        // A bracketed host is handled first, because its own colons would otherwise be taken for
        // the port's. "[::1]:80" gives the host "::1", stored without brackets, and the port text
        // "80".
        if (authority.starts_with('[')) {
            size_t close = authority.find(']');
            if (close == std::string_view::npos)
                return std::nullopt;
            std::string_view literal = authority.substr(1, close - 1);
            if (literal.empty())
                return std::nullopt;
            for (char c : literal) {
                // A literal starting with 'v' or 'V' may hold other characters; the rest are held
                // to hexadecimal digits, ':' and '.'.
                if (hexDigitValue(c) < 0 && c != ':' && c != '.' && !(literal[0] == 'v' || literal[0] == 'V'))
                    return std::nullopt;
            }
            url.m_host = std::string(literal);
            std::string_view rest = authority.substr(close + 1);
            if (!rest.empty()) {
                if (rest[0] != ':')
                    return std::nullopt;
                hasPort = true;
                portText = rest.substr(1);
            }
        } else {
            if (authority.find_first_of("[]") != std::string_view::npos)
                return std::nullopt;
            size_t colon = authority.rfind(':');
            if (colon != std::string_view::npos) {
                hasPort = true;
                portText = authority.substr(colon + 1);
                authority = authority.substr(0, colon);
            }
            url.m_host = std::string(authority);
        }
        if (hasPort && !portText.empty()) {
            // Five digits reach 99999 at most, so the sum below cannot overflow an int. Leading
            // zeros count towards the length.
            if (portText.size() > 5)
                return std::nullopt;
            int port = 0;
            for (char c : portText) {
                if (!isDigit(c))
                    return std::nullopt;
                port = port * 10 + (c - '0');
            }
            if (port > 65535)
                return std::nullopt;
            url.m_port = port;
        }
    }
    return url;
}

std::optional<URL> URL::URLWithString(std::string_view string)
{
    if (string.empty())
        return std::nullopt;
    auto parts = split(string);
    if (!parts)
        return std::nullopt;
    return fromAbsoluteParts(std::string(string), nullptr, *parts);
}

// Unlike the overload without a base, this one takes an empty string, which stands for the base
// without its fragment.
std::optional<URL> URL::URLWithString(std::string_view string, const URL& base)
{
    auto parts = split(string);
    // The base's absolute string is used, so a base that was itself relative is already resolved.
    auto baseParts = split(base.m_absoluteString);
    if (!parts || !baseParts)
        return std::nullopt;
    // The new URL holds its own copy of the base and does not depend on the caller's object
    // staying alive.
    return fromAbsoluteParts(std::string(string), std::make_shared<const URL>(base), resolve(*parts, *baseParts));
}

URL URL::fileURLWithPath(const std::string& path)
{
    std::error_code ec;
    // With an error code, a path that does not exist or cannot be read counts as no folder instead
    // of throwing.
    bool directory = std::filesystem::is_directory(path.empty() ? std::string(".") : path, ec);
    return fileURLWithPath(path, directory);
}

URL URL::fileURLWithPath(const std::string& path, bool isDirectory)
{
    std::string absolute = path;
    if (!absolute.starts_with('/')) {
        std::error_code ec;
        std::string current = std::filesystem::current_path(ec).string();
        // The root already ends in a slash, so "notes" gives "/notes" there and "/home/notes" in
        // "/home".
        absolute = absolute.empty() ? current : (current == "/" ? "/" : current + "/") + absolute;
    }
    if (isDirectory && !absolute.ends_with('/'))
        absolute += '/';
    Parts parts;
    parts.scheme = "file";
    parts.authority = "";
    parts.path = percentEncode(absolute, isPathCharacter);
    auto url = fromAbsoluteParts(recompose(parts), nullptr, parts);
    // An empty authority passes each check in fromAbsoluteParts, so there is a value here.
    return *url;
}

URL URL::absoluteURL() const { return *URLWithString(m_absoluteString); }

std::string URL::user() const
{
    if (m_userInfo.empty())
        return {};
    // Cut before decoding, so a "%3A" in the name is not taken for the separator. Without a colon
    // the whole user info is the name.
    return percentDecode(std::string_view(m_userInfo).substr(0, m_userInfo.find(':')));
}

std::string URL::password() const
{
    if (!m_hasPassword)
        return {};
    // The first colon separates, so "u:p:q" has the password "p:q".
    return percentDecode(std::string_view(m_userInfo).substr(m_userInfo.find(':') + 1));
}

std::string URL::host() const { return percentDecode(m_host); }

std::string URL::path() const
{
    // An opaque URL ("mailto:someone@example.com") has no path.
    if (!m_scheme.empty() && !m_authority && !m_path.starts_with('/'))
        return {};
    std::string decoded = percentDecode(m_path);
    if (decoded.size() > 1 && decoded.back() == '/')
        decoded.pop_back();
    return decoded;
}

std::string URL::relativePath() const
{
    if (!m_base)
        return path();
    // m_path holds the resolved path, so the path as written has to be split out of the relative
    // string again.
    auto parts = split(m_relativeString);
    if (!parts)
        return {};
    std::string decoded = percentDecode(parts->path);
    if (decoded.size() > 1 && decoded.back() == '/')
        decoded.pop_back();
    return decoded;
}

std::string URL::resourceSpecifier() const
{
    if (m_scheme.empty())
        return m_absoluteString;
    return m_absoluteString.substr(m_scheme.size() + 1);
}

// The scheme keeps the case it was written in, so "FILE" must match too.
bool URL::isFileURL() const { return equalsIgnoringCase(m_scheme, "file"); }

// The root counts as a component of its own and empty segments are skipped: "/a//b" gives "/", "a"
// and "b".
std::vector<std::string> URL::pathComponents() const
{
    std::string p = path();
    std::vector<std::string> components;
    if (p.starts_with('/'))
        components.push_back("/");
    size_t i = 0;
    while (i < p.size()) {
        size_t next = p.find('/', i);
        if (next == std::string::npos)
            next = p.size();
        if (next > i)
            components.push_back(p.substr(i, next - i));
        i = next + 1;
    }
    return components;
}

std::string URL::lastPathComponent() const
{
    auto components = pathComponents();
    return components.empty() ? std::string() : components.back();
}

std::string URL::pathExtension() const
{
    std::string last = lastPathComponent();
    size_t dot = last.rfind('.');
    // A dot in first place marks a hidden file, not an extension: ".profile" has none, "a.tar.gz"
    // has "gz".
    if (dot == std::string::npos || dot == 0 || last == "/")
        return {};
    return last.substr(dot + 1);
}

// The result has no base, and its relative string equals its absolute one. Parts that make no URL
// give a copy of this one.
URL URL::withParts(const Parts& parts) const
{
    auto url = fromAbsoluteParts(recompose(parts), nullptr, parts);
    return url ? *url : *this;
}

URL URL::URLByAppendingPathComponent(std::string_view component, bool isDirectory) const
{
    Parts parts = *split(m_absoluteString);
    if (!parts.path.empty() && !parts.path.ends_with('/'))
        parts.path += '/';
    else if (parts.path.empty() && parts.authority)
        parts.path = "/";
    parts.path += percentEncode(component, isPathCharacter);
    if (isDirectory && !parts.path.ends_with('/'))
        parts.path += '/';
    return withParts(parts);
}

URL URL::URLByDeletingLastPathComponent() const
{
    Parts parts = *split(m_absoluteString);
    std::string p = parts.path;
    // A trailing slash goes first, so that "/a/b/" loses "b" and gives "/a/", not itself again.
    // The root stays "/", and a lone "a" leaves an empty path.
    if (p.size() > 1 && p.ends_with('/'))
        p.pop_back();
    size_t slash = p.rfind('/');
    parts.path = slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
    return withParts(parts);
}

URL URL::standardizedURL() const
{
    Parts parts = *split(m_absoluteString);
    // A relative path is left alone: its leading ".." still means something against a base, and
    // removeDotSegments would drop it.
    if (parts.path.starts_with('/'))
        parts.path = removeDotSegments(parts.path);
    return withParts(parts);
}

} // namespace ns
