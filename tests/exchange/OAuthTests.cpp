/*
 * Checks how QVOAuth escapes text, signs requests and builds GET and POST requests. Much of the
 * expected output comes from Python, through the oracle helper or a short script, so the code is
 * not measured against itself. Signing tests read the nonce and timestamp out of the object and
 * pass them to the oracle, which makes both sides sign the same input. Request tests decode the
 * body or query again and compare the values, not the order in which they were written.
 */
#include "SocialTestSupport.h"

#include "exchange/social/QVOAuth.h"
#include "sec/Digest.h"

using namespace socialtest;

namespace {

// The "name=value" pairs of a form body or query as Python's parse_qs reads them, as JSON.
ns::Value parseQS(const std::string& text)
{
    // Strict parsing makes Python fail on a malformed pair where it would otherwise skip it, and
    // blank values are kept so that an empty parameter still shows. Output that is not JSON
    // becomes a null value, which then fails the caller's comparison.
    auto out = test::python("import json,sys,urllib.parse\n"
                            "print(json.dumps(urllib.parse.parse_qs(sys.stdin.read(), keep_blank_values=True, "
                            "strict_parsing=True)))\n",
        {}, text);
    return ns::JSONSerialization::JSONObjectWithBytes(out).valueOr(ns::Value());
}

// parse_qs maps each name to a list of values, as a name may repeat. Comparing with a list of one
// also shows that the parameter was sent just once.
ns::Value single(const char* value) { return ns::Value(ns::Array { ns::Value(value) }); }

// Covers unreserved marks, reserved marks, and characters of two, three and four UTF-8 bytes. The
// entries are joined with line feeds for the oracle, so none of them may contain one.
const std::vector<std::string> kEscapingCases {
    "plain",
    "a space & an ampersand",
    "tilde~hyphen-dot.under_score",
    "!*'();:@&=+$,/?%#[]",
    "\"<>\\^`{|}",
    "课程表 第一周",
    "emoji \xF0\x9F\x98\x80 end",
    "caf\xC3\xA9",
    "",
};

} // namespace

TEST(QVOAuth, ParameterEscapingMatchesPythonsQuoteWithTheUnreservedSet)
{
    std::string input;
    // Puts a line feed before each entry but the first. The empty last entry thus leaves a line
    // feed at the end of the input, and must still come back as an answer of its own.
    for (size_t i = 0; i < kEscapingCases.size(); ++i)
        input += (i ? "\n" : "") + kEscapingCases[i];
    auto expected = oracle({ "quote" }, input);
    // Answers are matched to cases by position, so a differing count ends the test before the loop
    // can compare the wrong pairs.
    ASSERT_EQ(expected.count(), kEscapingCases.size());
    for (size_t i = 0; i < kEscapingCases.size(); ++i) {
        SCOPED_TRACE(kEscapingCases[i]);
        EXPECT_EQ(pcen(ns::Value(kEscapingCases[i])), std::optional<std::string>(expected[i].string()));
    }
    // Numbers go as their decimal text; other kinds of value do not go at all.
    EXPECT_EQ(pcen(ns::Value(42)), std::optional<std::string>("42"));
    EXPECT_EQ(pcen(ns::Value(-7)), std::optional<std::string>("-7"));
    // No value is different from an empty text: std::nullopt means the parameter is left out,
    // while "" would send it with nothing in it.
    EXPECT_EQ(pcen(ns::Value(ns::Data::fromString("x"))), std::nullopt);
}

TEST(QVOAuth, SignaturesMatchPythonsHmacOverTheDocumentedBaseString)
{
    Device device;
    // Credentials are optional, since a missing token or secret changes which parameters are
    // signed and what key signs them.
    struct Case {
        const char* name;
        const char* method;
        const char* url;
        std::optional<std::string> consumerKey, consumerSecret, accessToken, tokenSecret;
        std::vector<std::pair<std::string, std::string>> parameters;
    };
    // Each case strains one rule: text beyond ASCII, a host in mixed case with a space in a
    // parameter name, a parameter that shares its name with one of the object's own, and a path
    // that is already escaped.
    std::vector<Case> cases {
        { "post with token", "POST", "https://api.example.invalid/2/statuses/update.json", "123456789",
            "0123456789abcdef0123456789abcdef", "2.00token", "tsecret", { { "status", "Hello & 你好 ~" } } },
        { "get without token", "GET", "https://API.Example.invalid/2/users/show.json", "123456789", "secret",
            std::nullopt, std::nullopt, { { "uid", "42" }, { "screen name", "a+b" } } },
        { "parameter overriding an oauth entry", "POST", "https://h.invalid/p", "k", "s", "t", "ts",
            { { "client_id", "other" }, { "a", "1" } } },
        { "no parameters", "GET", "https://h.invalid/path%20with%20space", "k", "s", "t", std::nullopt, {} },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        QVOAuth oauth(c.consumerKey, c.consumerSecret, c.accessToken, c.tokenSecret);
        // The object picks its own nonce and timestamp, so they are read here and given to the
        // oracle. With values of its own, the oracle could never arrive at the same signature.
        auto params = oauth.params();
        oauth.setURL(ns::URL::URLWithString(c.url));
        oauth.setMethod(c.method);
        ns::Dictionary parameters;
        // The same parameters twice: a dictionary for QVOAuth, and a list of name and value pairs
        // for the oracle.
        ns::Array pairs;
        for (auto& [k, v] : c.parameters) {
            parameters.set(k, ns::Value(v));
            pairs.push_back(ns::Value(ns::Array { ns::Value(k), ns::Value(v) }));
        }
        oauth.addParameters(parameters);

        ns::Dictionary request;
        request.set("method", ns::Value(c.method));
        request.set("url", ns::Value(c.url));
        // A missing credential is left out of the request and not written as empty text, so the
        // oracle can tell the two apart.
        if (c.consumerKey)
            request.set("consumerKey", ns::Value(*c.consumerKey));
        if (c.consumerSecret)
            request.set("consumerSecret", ns::Value(*c.consumerSecret));
        if (c.accessToken)
            request.set("accessToken", ns::Value(*c.accessToken));
        if (c.tokenSecret)
            request.set("tokenSecret", ns::Value(*c.tokenSecret));
        request.set("nonce", params["oauth_nonce"]);
        request.set("timestamp", params["oauth_timestamp"]);
        request.set("parameters", ns::Value(pairs));
        test::TempDir work;
        writePlist(work / "request.plist", ns::Value(request));
        auto expected = oracle({ "sign", (work / "request.plist").string() });
        // The base string is compared before the signature. If both fail, the fault lies in the
        // text being signed; if the signature alone fails, it lies in the key or the digest.
        EXPECT_EQ(oauth.signature_base(), expected["base"].string());
        EXPECT_EQ(oauth.signature(), expected["signature"].string());
        // An HMAC-SHA1 digest has 20 bytes. Base64 turns them into seven groups of four
        // characters, the last one padded, which makes 28.
        EXPECT_EQ(oauth.signature().size(), 28u);
        // The OAuth 1.0 header names every parameter but the status, then the escaped signature.
        auto header = oauth.authorizationHeader();
        EXPECT_TRUE(header.starts_with("OAuth oauth_consumer_key=\"" + *c.consumerKey + "\", ")) << header;
        // Base64 can contain "+", "/" and "=", so the signature is escaped once more inside the
        // header.
        EXPECT_TRUE(header.ends_with("oauth_signature=\"" + *pcen(ns::Value(oauth.signature())) + "\"")) << header;
        EXPECT_EQ(header.find("status="), std::string::npos);
    }
}

// The values are looked at in the order key, secret, token, and the first gap ends the list. A
// token without a secret is therefore not sent.
TEST(QVOAuth, TheOAuthParametersStopAtTheFirstMissingValue)
{
    Device device;
    struct Case {
        std::optional<std::string> key, secret, token;
        std::vector<std::string> keys;
    };
    // Listed in the order the object adds them, which the comparison of keys below also checks.
    std::vector<std::string> all { "oauth_consumer_key", "client_id", "client_secret", "oauth_nonce", "oauth_timestamp",
        "oauth_version", "oauth_signature_method", "oauth_token", "access_token" };
    // Without a token the last two names fall away. Without a secret just the two that need the
    // key remain, although a token is given. Without a key there is nothing, whatever else is set.
    for (auto& c : std::vector<Case> {
             { "k", "s", "t", all },
             { "k", "s", std::nullopt, std::vector<std::string>(all.begin(), all.end() - 2) },
             { "k", std::nullopt, "t", { "oauth_consumer_key", "client_id" } },
             { std::nullopt, "s", "t", {} },
         }) {
        QVOAuth oauth(c.key, c.secret, c.token, std::nullopt);
        EXPECT_EQ(oauth.params().keys(), c.keys);
    }
    QVOAuth oauth("k", "s", "t", std::nullopt);
    auto& params = oauth.params();
    // The timestamp is now in Unix seconds; the nonce is a SHA-1 in hex.
    EXPECT_EQ(params["oauth_timestamp"].string(), std::to_string(int64_t(kUnixNow)));
    EXPECT_EQ(params["oauth_nonce"].string().size(), 40u);
    // Finding no character outside this set means that the digest is written in lower case
    // throughout.
    EXPECT_EQ(params["oauth_nonce"].string().find_first_not_of("0123456789abcdef"), std::string::npos);
    // Two nonces made directly after each other must differ, so the clock's seconds alone cannot
    // be their source.
    EXPECT_NE(QVOAuth::genNonce(), QVOAuth::genNonce());
    EXPECT_EQ(QVOAuth::sha1("abc"), test::python("import hashlib\nprint(hashlib.sha1(b'abc').hexdigest(), end='')"));
    // The signing key is the consumer secret, an ampersand and the token secret. With no token
    // secret the ampersand stays, so "s" gives "s&".
    EXPECT_EQ(oauth.signature_secret(), "s&");
}

TEST(QVOAuth, APostCarriesItsFormBodyAndTheBearerHeader)
{
    Device device;
    ns::Dictionary parameters;
    // Holds a space, an ampersand, a tilde and Chinese text. An unescaped ampersand would split
    // the value in two when the form is read back.
    parameters.set("status", ns::Value("Exam at 9 & bring a pen ~ 考试"));
    parameters.set("count", ns::Value(3));
    // The arguments run path, parameters, host, key, secret, token, token secret. Several have the
    // same type, so a swapped pair would compile.
    auto request = QVOAuth::URLRequestForPathPOSTParameters(std::string("/2/statuses/update.json"), parameters,
        std::string("api.example.invalid"), std::string("123456789"), std::string("appsecret"), std::string("tok"),
        std::nullopt);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->url.absoluteString(), "https://api.example.invalid/2/statuses/update.json");
    EXPECT_EQ(request->HTTPMethod, "POST");
    EXPECT_EQ(request->valueForHTTPHeaderField("Authorization"), std::optional<std::string>("OAuth2 tok"));
    EXPECT_EQ(request->valueForHTTPHeaderField("User-Agent"), std::optional<std::string>("Quorv"));
    EXPECT_EQ(request->valueForHTTPHeaderField("Accept-Encoding"), std::optional<std::string>("gzip"));
    EXPECT_EQ(request->valueForHTTPHeaderField("Content-Type"),
        std::optional<std::string>("application/x-www-form-urlencoded"));
    ASSERT_TRUE(request->HTTPBody);
    auto body = request->HTTPBody->toString();
    // The length counts the bytes of the escaped body, not the characters of the text that was
    // given.
    EXPECT_EQ(
        request->valueForHTTPHeaderField("Content-Length"), std::optional<std::string>(std::to_string(body.size())));
    EXPECT_EQ(request->timeoutInterval, 30);
    EXPECT_TRUE(request->ignoresLocalCache);
    // Only the given parameters are sent: no app secret, no nonce.
    auto form = parseQS(body);
    EXPECT_EQ(form.count(), 2u) << body;
    EXPECT_EQ(form["status"], single("Exam at 9 & bring a pen ~ 考试"));
    // The parameter was the number 3. A form carries text alone, so it is read back as "3".
    EXPECT_EQ(form["count"], single("3"));
    // Searched in the raw body as well, so the secret would be found even under another parameter
    // name.
    EXPECT_EQ(body.find("appsecret"), std::string::npos);

    // No parameters: no body and no body headers. No token: the header is there all the same.
    auto empty = QVOAuth::URLRequestForPathPOSTParameters(std::string("/p"), {}, std::string("h.invalid"),
        std::string("k"), std::string("s"), std::nullopt, std::nullopt);
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->HTTPBody);
    EXPECT_FALSE(empty->valueForHTTPHeaderField("Content-Type"));
    EXPECT_FALSE(empty->valueForHTTPHeaderField("Content-Length"));
    EXPECT_TRUE(empty->valueForHTTPHeaderField("Authorization"));
    // Without a host or a path there is no request.
    EXPECT_FALSE(QVOAuth::URLRequestForPathPOSTParameters(
        std::nullopt, {}, std::string("h"), std::string("k"), std::string("s"), std::nullopt, std::nullopt));
    // The other half of the rule: a path is given but no host. Both cases answer with nothing, and
    // not with a request for a broken URL.
    EXPECT_FALSE(QVOAuth::URLRequestForPathPOSTParameters(
        std::string("/p"), {}, std::nullopt, std::string("k"), std::string("s"), std::nullopt, std::nullopt));
}

// On a GET the parameters belong to the URL and the body stays unset, while the authorization
// header is the same as on a POST.
TEST(QVOAuth, AGetCarriesItsParametersInTheQuery)
{
    Device device;
    ns::Dictionary parameters;
    parameters.set("uid", ns::Value(1234567890));
    parameters.set("screen_name", ns::Value("李 雷&co"));
    auto request = QVOAuth::URLRequestForPathGETParameters(std::string("/2/users/show.json"), parameters,
        std::string("api.example.invalid"), std::string("k"), std::string("s"), std::string("tok"), std::nullopt);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->HTTPMethod, "GET");
    EXPECT_FALSE(request->HTTPBody);
    EXPECT_EQ(request->url.scheme(), "https");
    EXPECT_EQ(request->url.path(), "/2/users/show.json");
    ASSERT_TRUE(request->url.query());
    EXPECT_NE(request->url.query()->find("uid=1234567890"), std::string::npos) << "a number goes unescaped";
    // Decoded before comparing, because the order of the pairs and the case of the hex digits are
    // not what is tested.
    auto query = parseQS(*request->url.query());
    EXPECT_EQ(query["uid"], single("1234567890"));
    EXPECT_EQ(query["screen_name"], single("李 雷&co"));
    EXPECT_EQ(request->valueForHTTPHeaderField("Authorization"), std::optional<std::string>("OAuth2 tok"));

    // Here the scheme is passed between the parameters and the host; the call above leaves it out
    // and gets https. The space in the path must be escaped on the way into the URL.
    auto plain = QVOAuth::URLRequestForPathGETParameters(std::string("/a b"), {}, "http", std::string("h.invalid"),
        std::string("k"), std::string("s"), std::nullopt, std::nullopt);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->url.absoluteString(), "http://h.invalid/a%20b");
    // With no parameters there is no query at all. The full address compared above would also show
    // a stray question mark.
    EXPECT_FALSE(plain->url.query());
}

// Runs the same texts as the test for values, this time through the functions that take a plain
// string, so the two ways of escaping cannot drift apart.
TEST(QVOAuth, TextEscapingMatchesPythonsQuoteWithTheUnreservedSet)
{
    std::string input;
    for (size_t i = 0; i < kEscapingCases.size(); ++i)
        input += (i ? "\n" : "") + kEscapingCases[i];
    auto expected = oracle({ "quote" }, input);
    ASSERT_EQ(expected.count(), kEscapingCases.size());
    for (size_t i = 0; i < kEscapingCases.size(); ++i) {
        SCOPED_TRACE(kEscapingCases[i]);
        EXPECT_EQ(URLEncodedString(kEscapingCases[i]), expected[i].string());
        EXPECT_EQ(pcen(kEscapingCases[i]), expected[i].string());
    }
}

// Appending takes text, strings and numbers and leaves every other value out; removing takes off the
// whole last character. Both answer the text they changed, so that calls chain.
TEST(QVOAuth, AddAndChompBuildTextsPieceByPiece)
{
    struct AddCase {
        const char* name;
        ns::Value item;
        const char* expected;
    };
    // The text starts as "a", gets "=", then the item. A value that is left out therefore ends as
    // "a=". Nothing is escaped on the way: "b&c" goes in unchanged, so a caller has to escape
    // first.
    for (const AddCase& c : {
             AddCase { "string", ns::Value("b&c"), "a=b&c" },
             AddCase { "integer", ns::Value(42), "a=42" },
             AddCase { "negative", ns::Value(-7), "a=-7" },
             AddCase { "real", ns::Value(2.5), "a=2.5" },
             AddCase { "data", ns::Value(ns::Data::fromString("x")), "a=" },
             AddCase { "null", ns::Value(), "a=" },
             AddCase { "array", ns::Value(ns::Array { ns::Value("x") }), "a=" },
         }) {
        SCOPED_TRACE(c.name);
        std::string text = "a";
        // Compares addresses: the nested call must hand back the very string it was given, since a
        // copy would lose the second addition.
        EXPECT_EQ(&add(add(text, "="), c.item), &text);
        EXPECT_EQ(text, c.expected);
    }
    struct ChompCase {
        const char* name;
        std::string text;
        std::string expected;
    };
    // The last character may take several bytes. "caf" with its accented letter shrinks from five
    // bytes to three; removing one byte would leave half a character. Empty text stays empty.
    for (const ChompCase& c : {
             ChompCase { "ampersand", "a=1&", "a=1" },
             ChompCase { "empty", "", "" },
             ChompCase { "one", "x", "" },
             ChompCase { "two bytes", "caf\xC3\xA9", "caf" },
             ChompCase { "three bytes", "\xE8\xAF\xBE\xE8\xAF\xBE", "\xE8\xAF\xBE" },
             ChompCase { "four bytes", "a\xF0\x9F\x98\x80", "a" },
         }) {
        SCOPED_TRACE(c.name);
        std::string text = c.text;
        EXPECT_EQ(&chomp(text), &text);
        EXPECT_EQ(text, c.expected);
    }
}

// The nonce's digest against Python's hashlib on the standard vectors and on text that is not ASCII.
TEST(QVOAuth, SHA1MatchesHashlibOnKnownVectors)
{
    // Lengths chosen around SHA-1's 64-byte blocks. The 56-byte text leaves no room for the
    // padding and the length, so a second block is needed; 1000 bytes fill 15 blocks and leave 40
    // over.
    const std::vector<std::string> inputs { "", "abc", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
        std::string(1000, 'a'), "课程表 \xF0\x9F\x98\x80" };
    for (auto& input : inputs) {
        SCOPED_TRACE(input);
        EXPECT_EQ(QVOAuth::sha1(input),
            test::python(
                "import hashlib, sys\nprint(hashlib.sha1(sys.argv[1].encode()).hexdigest(), end='')", { input }));
    }
    // The first two are FIPS 180's own examples.
    EXPECT_EQ(QVOAuth::sha1("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    // Fixed digests, so these two checks do not depend on Python at all.
    EXPECT_EQ(QVOAuth::sha1(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}
