#include "ns/URL.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using ns::URL;

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

std::string joinLines(const std::vector<std::string>& items)
{
    std::string out;
    for (const auto& item : items)
        out += item + "\n";
    return out;
}

// Every example of RFC 3986 section 5.4, normal and abnormal, resolved by Python's urljoin.
TEST(URL, ResolvesTheRFC3986ExamplesAsPythonDoes)
{
    const std::string base = "http://a/b/c/d;p?q";
    const std::vector<std::string> references {
        "g:h",
        "g",
        "./g",
        "g/",
        "/g",
        "//g",
        "?y",
        "g?y",
        "#s",
        "g#s",
        "g?y#s",
        ";x",
        "g;x",
        "g;x?y#s",
        "",
        ".",
        "./",
        "..",
        "../",
        "../g",
        "../..",
        "../../",
        "../../g",
        "../../../g",
        "../../../../g",
        "/./g",
        "/../g",
        "g.",
        ".g",
        "g..",
        "..g",
        "./../g",
        "./g/.",
        "g/./h",
        "g/../h",
        "g;x=1/./y",
        "g;x=1/../y",
        "g?y/./x",
        "g?y/../x",
        "g#s/./x",
        "g#s/../x",
        "http:g",
    };
    auto expected = lines(test::python("import sys\nfrom urllib.parse import urljoin\nfor line in "
                                       "sys.stdin.read().split('\\n')[:-1]:\n    print(urljoin(sys.argv[1], line))",
        { base }, joinLines(references)));
    ASSERT_EQ(expected.size(), references.size());
    auto baseURL = URL::URLWithString(base);
    ASSERT_TRUE(baseURL);
    for (size_t i = 0; i < references.size(); ++i) {
        SCOPED_TRACE("reference \"" + references[i] + "\"");
        auto resolved = URL::URLWithString(references[i], *baseURL);
        ASSERT_TRUE(resolved);
        EXPECT_EQ(resolved->absoluteString(), expected[i]);
        EXPECT_EQ(resolved->relativeString(), references[i]);
        ASSERT_NE(resolved->baseURL(), nullptr);
    }
}

TEST(URL, ResolvesAgainstBasesWithoutPathsOrWithOtherSchemes)
{
    struct Case {
        const char* base;
        const char* reference;
    };
    const Case cases[] = {
        { "http://example.com", "a/b" },
        { "http://example.com", "../a" },
        { "http://example.com/dir/", "sub/./file?x=1#f" },
        { "https://example.com/a/b", "//other.org/x/y?z" },
        { "https://example.com/a/b", "ftp://files.example.com/pub" },
        { "http://example.com/a/b?q#f", "#g" },
        { "http://example.com/a/b?q#f", "?r" },
    };
    std::string input;
    for (const Case& c : cases)
        input += std::string(c.base) + "\n" + c.reference + "\n";
    auto expected
        = lines(test::python("import sys\nfrom urllib.parse import urljoin\nl=sys.stdin.read().split('\\n')\nfor i in "
                             "range(0,len(l)-1,2):\n    print(urljoin(l[i],l[i+1]))",
            {}, input));
    ASSERT_EQ(expected.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(std::string(cases[i].base) + " + " + cases[i].reference);
        auto base = URL::URLWithString(cases[i].base);
        ASSERT_TRUE(base);
        auto resolved = URL::URLWithString(cases[i].reference, *base);
        ASSERT_TRUE(resolved);
        EXPECT_EQ(resolved->absoluteString(), expected[i]);
    }
}

TEST(URL, RemovesDotSegmentsOfANetworkPathReference)
{
    // RFC 3986 section 5.2.2 removes them in every branch; Python's urljoin keeps them in this one.
    auto base = URL::URLWithString("https://example.com/a/b");
    ASSERT_TRUE(base);
    EXPECT_EQ(URL::URLWithString("//other.org/x/../y", *base)->absoluteString(), "https://other.org/y");
}

TEST(URL, ParsesPartsAsPythonSplitsThem)
{
    const std::vector<std::string> strings {
        "http://user:pa%20ss@example.com:8080/a/b%20c/?q=1&r=2#frag",
        "https://example.com",
        "http://example.com/",
        "ftp://ftp.example.org/pub/file.txt",
        "http://[::1]:80/x",
        "http://[2001:db8::7]/c=GB?objectClass?one",
        "mailto:someone@example.com",
        "file:///tmp/a%20b/",
        "http://a/b?",
        "http://a/b#",
        "http://user@host/p",
        "//host/path",
        "/relative/path?x",
        "relative/file.txt",
        "http://example.com:/path",
        "tel:+1234",
        "urn:isbn:0-486-27557-4",
        "http://example.com/%E4%B8%AD%E6%96%87/",
        "HTTP://Example.COM/Path",
    };
    // scheme, user, password, host, port, raw path, decoded path as the platform gives it, query, fragment
    auto expected = lines(test::python(R"(
import sys
from urllib.parse import urlsplit, unquote
for s in sys.stdin.read().split('\n')[:-1]:
    u = urlsplit(s)
    path = unquote(u.path)
    if u.scheme and not u.netloc and not s[len(u.scheme)+1:].startswith('//') and not u.path.startswith('/'):
        path = ''
    if len(path) > 1 and path.endswith('/'):
        path = path[:-1]
    port = '' if u.port is None else str(u.port)
    print('|'.join([u.scheme, unquote(u.username or ''), unquote(u.password or ''), (u.hostname or ''), port, u.path, path, u.query, u.fragment]))
)",
        {}, joinLines(strings)));
    ASSERT_EQ(expected.size(), strings.size());
    for (size_t i = 0; i < strings.size(); ++i) {
        SCOPED_TRACE(strings[i]);
        auto url = URL::URLWithString(strings[i]);
        ASSERT_TRUE(url);
        auto lower = [](std::string s) {
            for (char& c : s)
                c = char(std::tolower(static_cast<unsigned char>(c)));
            return s;
        };
        std::string ours = lower(url->scheme()) + "|" + url->user() + "|" + url->password() + "|" + lower(url->host())
            + "|" + (url->port() ? std::to_string(*url->port()) : "") + "|" + url->percentEncodedPath() + "|"
            + url->path() + "|" + url->query().value_or("") + "|" + url->fragment().value_or("");
        EXPECT_EQ(ours, expected[i]);
        EXPECT_EQ(url->absoluteString(), strings[i]);
    }
}

// Escaped hosts and paths are given back decoded, or empty when the bytes they stand for are not
// UTF-8; those without escapes are given back as they are.
TEST(URL, DecodesHostsAndPathsOnlyToUTF8)
{
    struct Case {
        const char* string;
        const char* host;
        const char* path;
    };
    const Case cases[] = {
        { "http://example.com/plain/path", "example.com", "/plain/path" },
        { "http://ex%61mple.com/a%20b", "example.com", "/a b" },
        { "http://example.com/caf%C3%A9/%7e", "example.com", "/caf\xC3\xA9/~" },
        { "http://example.com/bad%FF", "example.com", "" },
        { "http://example.com/cut%C3", "example.com", "" },
        { "http://b%E4d.example/ok", "", "/ok" },
        { "http://b%C3%A4d.example/ok",
            "b\xC3\xA4"
            "d.example",
            "/ok" },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.string);
        auto url = URL::URLWithString(c.string);
        ASSERT_TRUE(url);
        EXPECT_EQ(url->host(), c.host);
        EXPECT_EQ(url->path(), c.path);
    }
}

TEST(URL, KeepsAnEmptyQueryOrFragmentApartFromNone)
{
    auto withEmpty = URL::URLWithString("http://a/b?#");
    auto without = URL::URLWithString("http://a/b");
    ASSERT_TRUE(withEmpty && without);
    EXPECT_EQ(withEmpty->query(), std::optional<std::string>(""));
    EXPECT_EQ(withEmpty->fragment(), std::optional<std::string>(""));
    EXPECT_FALSE(without->query());
    EXPECT_FALSE(without->fragment());
    EXPECT_EQ(URL::URLWithString("mailto:someone@example.com")->resourceSpecifier(), "someone@example.com");
    EXPECT_EQ(URL::URLWithString("http://h/p?q")->resourceSpecifier(), "//h/p?q");
}

TEST(URL, RefusesStringsThatDoNotParse)
{
    const char* invalid[] = {
        "",
        "http://exa mple.com/",
        "http://example.com/a b",
        " http://example.com/",
        "http://example.com/%zz",
        "http://example.com/%4",
        "http://example.com/%",
        "http://a/#x#y",
        "http://example.com:port/",
        "http://example.com:99999/",
        "http://example.com:-1/",
        "http://[::1/",
        "http://[zz]/",
        "http://a]/",
        "http://a/[x]",
        "http://ex<ample.com/",
        "http://a/b\"c",
        "http://a/{x}",
        "http://a/|",
        "http://a/^",
        "http://a/\\",
        "http://\xE4\xB8\xAD.com/",
        "http://a/\n",
    };
    for (const char* string : invalid) {
        SCOPED_TRACE(string);
        EXPECT_FALSE(URL::URLWithString(string));
    }
}

TEST(URL, FileURLsRoundTripTheirPaths)
{
    const std::string path = "/tmp/a b/\xC3\xBC#?%.txt";
    auto expected = test::python("import sys,pathlib; print(pathlib.PurePosixPath(sys.argv[1]).as_uri())", { path });
    URL url = URL::fileURLWithPath(path, false);
    EXPECT_EQ(url.absoluteString() + "\n", expected);
    EXPECT_TRUE(url.isFileURL());
    EXPECT_EQ(url.path(), path);
    EXPECT_EQ(url.lastPathComponent(), "\xC3\xBC#?%.txt");
    EXPECT_EQ(url.pathExtension(), "txt");

    URL folder = URL::fileURLWithPath("/tmp/dir", true);
    EXPECT_EQ(folder.absoluteString(), "file:///tmp/dir/");
    EXPECT_EQ(folder.path(), "/tmp/dir");
    EXPECT_EQ(folder.URLByAppendingPathComponent("file name.txt").absoluteString(), "file:///tmp/dir/file%20name.txt");

    test::TempDir dir;
    EXPECT_TRUE(URL::fileURLWithPath(dir.path().string()).absoluteString().ends_with("/"));
    EXPECT_FALSE(URL::URLWithString("http://a/b")->isFileURL());
    EXPECT_TRUE(URL::URLWithString("FILE:///x")->isFileURL());
}

TEST(URL, PathComponentsAgreeWithPosixPaths)
{
    const std::vector<std::string> paths { "/a/b.txt", "/a/b.tar.gz", "/a/.hidden", "/a/b/", "/", "/a/noext", "/a/b.",
        "/a%20b/c%20d.png" };
    auto expected = lines(test::python(R"(
import sys, posixpath
from urllib.parse import unquote
for p in sys.stdin.read().split('\n')[:-1]:
    p = unquote(p)
    trimmed = p.rstrip('/') or '/'
    last = '/' if trimmed == '/' else posixpath.basename(trimmed)
    ext = posixpath.splitext(last)[1][1:] if last != '/' else ''
    print(last + '|' + ext)
)",
        {}, joinLines(paths)));
    ASSERT_EQ(expected.size(), paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
        SCOPED_TRACE(paths[i]);
        auto url = URL::URLWithString("http://host" + paths[i]);
        ASSERT_TRUE(url);
        EXPECT_EQ(url->lastPathComponent() + "|" + url->pathExtension(), expected[i]);
    }
    EXPECT_EQ(
        URL::URLWithString("http://h/a/b/c")->pathComponents(), (std::vector<std::string> { "/", "a", "b", "c" }));
}

TEST(URL, BuildsNewURLsFromPathsAndStandardizes)
{
    auto url = URL::URLWithString("http://h/a?q=1#f");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->URLByAppendingPathComponent("b c").absoluteString(), "http://h/a/b%20c?q=1#f");
    EXPECT_EQ(URL::URLWithString("http://h")->URLByAppendingPathComponent("x").absoluteString(), "http://h/x");
    EXPECT_EQ(
        URL::URLWithString("http://h/")->URLByAppendingPathComponent("dir", true).absoluteString(), "http://h/dir/");
    EXPECT_EQ(URL::URLWithString("http://h/a/b/c")->URLByDeletingLastPathComponent().absoluteString(), "http://h/a/b/");
    EXPECT_EQ(URL::URLWithString("http://h/a/b/")->URLByDeletingLastPathComponent().absoluteString(), "http://h/a/");
    EXPECT_EQ(URL::URLWithString("http://h/a/./b/../c/.")->standardizedURL().absoluteString(), "http://h/a/c/");
    EXPECT_EQ(URL::URLWithString("http://h/../../x")->standardizedURL().absoluteString(), "http://h/x");
    // Resolving dots must not turn a path into an authority or a first segment into a scheme.
    URL doubled = URL::URLWithString("/.//host:80/x")->standardizedURL();
    EXPECT_EQ(doubled.absoluteString(), "/.//host:80/x");
    EXPECT_EQ(doubled.host(), "");
    EXPECT_EQ(doubled.percentEncodedPath(), "//host:80/x");
    URL colon = URL::URLWithString("./a:b")->standardizedURL();
    EXPECT_EQ(colon.absoluteString(), "./a:b");
    EXPECT_EQ(colon.scheme(), "");
}

} // namespace
