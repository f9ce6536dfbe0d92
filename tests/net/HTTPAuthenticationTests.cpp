/*
 * Checks how HTTP authentication challenges are parsed and answered, from the NTLMv2 computation
 * to Digest under 401 and 407. Response heads are built in memory, so no server runs. The stateful
 * tests share one path: a head creates the authentication object, apply writes the answer into a
 * request, receive hands over the server's next challenge, and isValid tells whether the
 * credentials still stand. A Digest answer contains a cnonce picked by the client, so it cannot be
 * compared with a constant; Python recomputes it from the finished header field instead.
 */
#include "net/HTTPAuthentication.h"
#include "sec/Digest.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

using namespace net;

namespace {

// Takes two digits at a time, so "0c86" gives the bytes 12 and 134. An odd last digit is dropped
// without an error, and std::stoi throws on a pair that does not start with a hex digit.
std::vector<uint8_t> fromHex(const std::string& hex)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::string toHex(std::span<const uint8_t> bytes) { return sec::Digest::hex(ns::Data(bytes.data(), bytes.size())); }

// Reads one field descriptor of an NTLM message: a little-endian length at `at` and the payload's
// offset four bytes further on. The bytes 18 00 (hex) at `at` mean a length of 24. Only the low 16
// bits of the offset are read, enough for messages under 64 KB. The span points into `message`,
// which must outlive it.
std::span<const uint8_t> field(const std::vector<uint8_t>& message, size_t at)
{
    size_t length = message[at] | message[at + 1] << 8;
    size_t offset = message[at + 4] | message[at + 5] << 8;
    return std::span<const uint8_t>(message).subspan(offset, length);
}

// Each value becomes a header field of its own, as when a server sends several challenge lines.
// Only 407 selects the proxy's field name; every other status gets the origin server's.
HTTPResponseHead challengeResponse(int status, std::vector<std::string> values)
{
    HTTPResponseHead head;
    head.headerComplete = true;
    head.statusCode = status;
    for (auto& value : values)
        head.headers.add(status == 407 ? "Proxy-Authenticate" : "WWW-Authenticate", value);
    return head;
}

} // namespace

// The NTLMv2 example of the protocol documentation (MS-NLMP 4.2.4).
TEST(NTLM, MatchesThePublishedNTLMv2Example)
{
    EXPECT_EQ(sec::Digest::hex(ntlm::ntowfv2("Password", "User", "Domain")), "0cf446880e611facb7821b2f543912ed");
    NTLMChallengeMessage challenge;
    auto server = fromHex("0123456789abcdef");
    std::copy(server.begin(), server.end(), challenge.serverChallenge.begin());
    challenge.targetInfo = fromHex("02000c0044006f006d00610069006e0001000c0053006500720076006500720000000000");
    std::array<uint8_t, 8> client;
    // The client's challenge is fixed to make the answer repeatable. It comes back in clear as the
    // last 8 of the 24 bytes expected at descriptor 12.
    client.fill(0xaa);
    auto message = ntlm::authenticateMessage(challenge, { "User", "Password", "Domain" }, client, 0);
    EXPECT_EQ(toHex(field(message, 12)), "86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa");
    // Only the first 16 bytes, the keyed hash, are compared; the data that was hashed follows them
    // in the same field.
    EXPECT_EQ(toHex(field(message, 20).first(16)), "68cd0ab851e51c96aabc927bebef6a1c");
    // Names travel with two bytes for each character, so the six letters of the domain take 12
    // bytes and the four of the user name 8.
    EXPECT_EQ(toHex(field(message, 28)), toHex(fromHex("44006f006d00610069006e00")));
    EXPECT_EQ(toHex(field(message, 36)), toHex(fromHex("5500730065007200")));
}

TEST(HTTPChallenge, ParsesSchemesParametersAndTokens)
{
    // A comma separates both parameters and whole challenges, so the first value holds two
    // challenges and the third holds two more. With the NTLM one that makes five, numbered across
    // all the values in order.
    auto challenges = parseChallenges({ "Newauth realm=\"apps\", type=1, title=\"Login to \\\"apps\\\"\", Basic "
                                        "realm=\"simple\"",
        "NTLM TlRMTVNTUAACAAAA==", "Negotiate, Digest realm=\"d\", nonce=\"n\", qop=\"auth,auth-int\"" });
    ASSERT_EQ(challenges.size(), 5u);
    EXPECT_EQ(challenges[0].scheme, "Newauth");
    EXPECT_EQ(challenges[0].parameters["title"], "Login to \"apps\"");
    EXPECT_EQ(challenges[0].parameters["type"], "1");
    EXPECT_EQ(challenges[1].scheme, "Basic");
    EXPECT_EQ(challenges[1].parameters["realm"], "simple");
    // The trailing equals signs belong to the token and must not turn it into a parameter with an
    // empty value.
    EXPECT_EQ(challenges[2].token, "TlRMTVNTUAACAAAA==");
    EXPECT_EQ(challenges[3].scheme, "Negotiate");
    EXPECT_EQ(challenges[4].parameters["qop"], "auth,auth-int");
    // Broken input gives what can be read and nothing trusted from the rest.
    EXPECT_TRUE(parseChallenges({ "", ",,,", "=", "\"unterminated" }).empty());
    // A quoted string that never closes does not cost the challenge its scheme: one entry still
    // comes back.
    EXPECT_EQ(parseChallenges({ "Basic realm=\"never closed" }).size(), 1u);
}

TEST(HTTPAuthentication, ChoosesTheStrongestSchemeAndRefusesUnknownOnes)
{
    // Digest is listed second and still wins, so strength decides and not the server's order.
    EXPECT_EQ(HTTPAuthentication::createFromResponse(
                  challengeResponse(401, { "Basic realm=\"b\"", "Digest realm=\"d\", nonce=\"x\"" }))
                  ->method(),
        "Digest");
    // The scheme is written in lower case here, since scheme names match without regard to case.
    auto proxy = HTTPAuthentication::createFromResponse(challengeResponse(407, { "basic realm=\"p\"" }));
    ASSERT_TRUE(proxy);
    EXPECT_TRUE(proxy->isProxy());
    EXPECT_EQ(proxy->realm(), "p");
    EXPECT_FALSE(HTTPAuthentication::createFromResponse(challengeResponse(401, { "Negotiate" })));
    // A known scheme is refused too when it lacks what an answer needs: Digest cannot be computed
    // without a nonce.
    EXPECT_FALSE(HTTPAuthentication::createFromResponse(challengeResponse(401, { "Digest realm=\"no nonce\"" })));
}

TEST(HTTPAuthentication, ANewChallengeAfterCredentialsMeansTheyWereRefused)
{
    auto head = challengeResponse(401, { "Digest realm=\"d\", nonce=\"one\", qop=\"auth\"" });
    auto digest = HTTPAuthentication::createFromResponse(head);
    auto message = *HTTPRequestMessage::create("GET", "http://example.com/a?b=1");
    ASSERT_TRUE(digest->apply({ "u", "p", std::nullopt }, message));
    // A stale nonce is renewed, the credentials still stand.
    digest->receive(challengeResponse(401, { "Digest realm=\"d\", nonce=\"two\", qop=\"auth\", stale=true" }));
    EXPECT_TRUE(digest->isValid());
    // The first challenge again, without stale=true. Credentials have been applied by now, so the
    // same head that created the object counts this time as a refusal.
    digest->receive(head);
    ns::Error error;
    EXPECT_FALSE(digest->isValid(&error));
    EXPECT_EQ(error.code(), kCFStreamErrorHTTPAuthenticationBadPassword);
    // Values that would break the header line are refused.
    auto basic = HTTPAuthentication::createFromResponse(challengeResponse(401, { "Basic" }));
    EXPECT_FALSE(basic->apply({ "u\r\nX-Injected: 1", "p", std::nullopt }, message));
}

// A server that answers every attempt with a fresh nonce and "stale=true" never accepts: a stale
// nonce is renewed (the credentials still stand), but not for ever.
TEST(HTTPAuthentication, AServerThatFindsEveryNonceStaleRefusesTheCredentials)
{
    for (const char* status : { "401", "407" }) {
        SCOPED_TRACE(status);
        int code = std::stoi(status);
        auto digest = HTTPAuthentication::createFromResponse(
            challengeResponse(code, { "Digest realm=\"d\", nonce=\"n0\", qop=\"auth\"" }));
        ASSERT_TRUE(digest);
        auto message = *HTTPRequestMessage::create("GET", "http://example.com/a");
        int accepted = 0;
        // The limit of 100 only ends the loop if the object never gives up; `accepted` would then
        // be far above 3 and the test fails.
        for (int answer = 1; answer <= 100 && digest->isValid(); ++answer) {
            ASSERT_TRUE(digest->apply({ "u", "p", std::nullopt }, message));
            digest->receive(challengeResponse(
                code, { "Digest realm=\"d\", nonce=\"n" + std::to_string(answer) + "\", qop=\"auth\", stale=true" }));
            // The renewal that finally invalidates the object is not counted. If the third stale
            // answer were the one refused, `accepted` would stay at 2.
            if (digest->isValid())
                ++accepted;
        }
        EXPECT_GE(accepted, 1);
        EXPECT_LE(accepted, 3);
        ns::Error error;
        EXPECT_FALSE(digest->isValid(&error));
        EXPECT_EQ(error.code(), kCFStreamErrorHTTPAuthenticationBadPassword);
    }
}

// Python computes the Digest answer the server expects (RFC 2617 with qop=auth).
TEST(HTTPAuthentication, AnswersDigestAsPythonComputesIt)
{
    auto digest = HTTPAuthentication::createFromResponse(
        challengeResponse(401, { "Digest realm=\"r@h\", nonce=\"abc\", qop=\"auth\", opaque=\"op\"" }));
    auto message = *HTTPRequestMessage::create("POST", "http://example.com/dir/x.txt?q=1");
    ASSERT_TRUE(digest->apply({ "Mufasa", "Circle Of Life", std::nullopt }, message));
    auto field = *message.headers().get("Authorization");
    // The script collects quoted and bare parameters into a dictionary, then hashes HA1, nonce,
    // nc, cnonce, qop and HA2 in the order the RFC gives. It takes the uri from the field, which
    // is why the uri is also printed and checked below.
    auto verdict
        = test::python("import hashlib, re, sys\n"
                       "f = sys.argv[1]\n"
                       "p = dict(re.findall(r'(\\w+)=(?:\"([^\"]*)\"|([^,\\s]*))', f) and"
                       " [(k, a or b) for k, a, b in re.findall(r'(\\w+)=(?:\"([^\"]*)\"|([^,\\s]*))', f)])\n"
                       "h = lambda s: hashlib.md5(s.encode()).hexdigest()\n"
                       "ha1 = h('Mufasa:r@h:Circle Of Life'); ha2 = h('POST:' + p['uri'])\n"
                       "ok = p['response'] == h(':'.join([ha1, p['nonce'], p['nc'], p['cnonce'], 'auth', ha2]))\n"
                       "print(ok, p['uri'], p['opaque'], p['nc'], end='')",
            { field });
    // The uri keeps its query, opaque returns unchanged, and nc is 1 because the nonce is used for
    // the first time.
    EXPECT_EQ(verdict, "True /dir/x.txt?q=1 op 00000001");
}

// A server that renews a stale nonce lists its algorithms again, MD5 first for older clients: the
// answer after the renewal keeps to the strongest one offered, and Python's hashlib checks it.
TEST(HTTPAuthentication, AStaleNonceKeepsTheStrongestOfferedDigestAlgorithm)
{
    auto digest = HTTPAuthentication::createFromResponse(challengeResponse(401,
        { "Digest realm=\"r\", nonce=\"one\", qop=\"auth\", algorithm=MD5",
            "Digest realm=\"r\", nonce=\"one\", qop=\"auth\", algorithm=SHA-256" }));
    ASSERT_TRUE(digest);
    auto message = *HTTPRequestMessage::create("GET", "http://example.com/a");
    ASSERT_TRUE(digest->apply({ "u", "p", std::nullopt }, message));
    EXPECT_NE(message.headers().get("Authorization")->find("algorithm=SHA-256"), std::string::npos);

    digest->receive(challengeResponse(401,
        { "Digest realm=\"r\", nonce=\"two\", qop=\"auth\", algorithm=MD5, stale=true",
            "Digest realm=\"r\", nonce=\"two\", qop=\"auth\", algorithm=SHA-256, stale=true" }));
    ASSERT_TRUE(digest->isValid());
    // A fresh request, so the field checked below can only come from the second apply.
    auto renewed = *HTTPRequestMessage::create("GET", "http://example.com/a");
    ASSERT_TRUE(digest->apply({ "u", "p", std::nullopt }, renewed));
    auto field = *renewed.headers().get("Authorization");
    auto verdict
        = test::python("import hashlib, re, sys\n"
                       "p = {k: a or b for k, a, b in re.findall(r'(\\w+)=(?:\"([^\"]*)\"|([^,\\s]*))', sys.argv[1])}\n"
                       "h = lambda s: hashlib.sha256(s.encode()).hexdigest()\n"
                       "ha1 = h('u:r:p'); ha2 = h('GET:' + p['uri'])\n"
                       "ok = p['response'] == h(':'.join([ha1, p['nonce'], p['nc'], p['cnonce'], 'auth', ha2]))\n"
                       "print(ok, p['algorithm'], p['nonce'], end='')",
            { field });
    // The nonce "two" proves that the renewal was taken up, and the hash is SHA-256 throughout
    // although MD5 was listed first.
    EXPECT_EQ(verdict, "True SHA-256 two") << field;
}
