#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ns {

// A URL as the platform's URL object: a string that may be relative to a base URL, with the parts
// of its resolved (absolute) form. Made only from strings that parse: characters outside those a
// URL may hold (spaces, quotes, angle brackets, non-ASCII, ...), a '%' not followed by two
// hexadecimal digits, a second '#', a bad port or a malformed host give nothing.
class URL {
public:
    static std::optional<URL> URLWithString(std::string_view string);
    // Resolves `string` against `base` as RFC 3986 section 5.2 does; a reference with the base's
    // scheme and no authority ("http:g") is taken as relative, as the web's parsers take it.
    static std::optional<URL> URLWithString(std::string_view string, const URL& base);
    // A file URL for a path; a relative path is taken from the current folder. Without
    // `isDirectory`, the file system says whether the path is a folder (which ends the URL in '/').
    static URL fileURLWithPath(const std::string& path);
    static URL fileURLWithPath(const std::string& path, bool isDirectory);

    // The string the URL was made from, and its base when it has one.
    const std::string& relativeString() const { return m_relativeString; }
    const URL* baseURL() const { return m_base.get(); }
    const std::string& absoluteString() const { return m_absoluteString; }
    URL absoluteURL() const;

    // Parts of the absolute form. Scheme, user, password, host and path are empty when absent;
    // user, password, host and path are percent-decoded (empty when that gives no valid UTF-8),
    // query and fragment are as written.
    const std::string& scheme() const { return m_scheme; }
    std::string user() const;
    std::string password() const;
    std::string host() const;
    std::optional<int> port() const { return m_port; }
    // The path without a trailing slash (except the root itself).
    std::string path() const;
    const std::string& percentEncodedPath() const { return m_path; }
    const std::optional<std::string>& query() const { return m_query; }
    const std::optional<std::string>& fragment() const { return m_fragment; }
    // Everything after "<scheme>:"; the whole string when there is no scheme.
    std::string resourceSpecifier() const;
    // The relative string's own path, decoded.
    std::string relativePath() const;

    bool isFileURL() const;
    std::vector<std::string> pathComponents() const;
    std::string lastPathComponent() const;
    std::string pathExtension() const;
    // `component` is taken as unescaped text: characters a path may not hold are percent-encoded.
    URL URLByAppendingPathComponent(std::string_view component, bool isDirectory = false) const;
    URL URLByDeletingLastPathComponent() const;
    // The absolute URL with "." and ".." segments of its path resolved.
    URL standardizedURL() const;

    // Two URLs are equal when their absolute strings are.
    bool operator==(const URL& other) const { return m_absoluteString == other.m_absoluteString; }

private:
    URL() = default;

    struct Parts {
        std::optional<std::string> scheme;
        std::optional<std::string> authority;
        std::string path;
        std::optional<std::string> query;
        std::optional<std::string> fragment;
    };
    static std::optional<Parts> split(std::string_view);
    static std::string recompose(const Parts&);
    static Parts resolve(const Parts& reference, const Parts& base);
    static std::optional<URL> fromAbsoluteParts(std::string relative, std::shared_ptr<const URL> base, const Parts&);
    URL withParts(const Parts&) const;

    std::string m_relativeString;
    std::shared_ptr<const URL> m_base;
    std::string m_absoluteString;
    std::string m_scheme;
    std::optional<std::string> m_authority;
    std::string m_userInfo;
    bool m_hasPassword { false };
    std::string m_host;
    std::optional<int> m_port;
    std::string m_path;
    std::optional<std::string> m_query;
    std::optional<std::string> m_fragment;
};

// RFC 3986 section 5.2.4: removes "." and ".." segments from a path.
std::string removeDotSegments(std::string_view path);

} // namespace ns
