/*
 * Answers HTTP authentication challenges from a server or proxy with Basic, Digest or NTLM
 * credentials. Header field values are parsed into challenges, the preferred one is kept in an
 * HTTPAuthentication object, and apply writes the request field that answers it. The object is a
 * small state machine: callers alternate apply with receive, which reads the next challenge and
 * either moves the exchange on or records an error code that makes later applies fail. NTLM needs
 * two such rounds, because its second message is computed from the token the server sends in reply
 * to the first.
 */
#include "net/HTTPAuthentication.h"

#include "net/HTTPHeaders.h"
#include "ns/Clock.h"
#include "ns/Format.h"
#include "ns/String.h"
#include "sec/Base64.h"
#include "sec/Digest.h"
#include "sec/Hmac.h"
#include "sec/Random.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <span>

namespace net {

// Counts the challenges of all field values together, since parseField appends to one shared
// vector; challenges past the limit are dropped.
static constexpr size_t kMaxChallenges = 32;

static bool isTokenChar(char c) { return isalnum(static_cast<unsigned char>(c)) || std::strchr("!#$%&'*+-.^_`|~", c); }

// The '=' padding is left out here because it may only come at the end; parseField consumes it
// separately.
static bool isToken68Char(char c) { return isalnum(static_cast<unsigned char>(c)) || std::strchr("-._~+/", c); }

// Splits one field value into challenges. Commas separate both parameters and challenges, so a
// name followed by '=' is taken as a parameter of the current challenge and any other name starts
// a new one. For example, Digest realm="a", nonce="b", Basic realm="c" gives a Digest challenge
// with two parameters and a Basic one with one.
static void parseField(std::string_view text, std::vector<HTTPChallenge>& out)
{
    size_t pos = 0;
    // The challenge still collecting parameters; it reaches the output only when the next scheme
    // begins or the loop ends.
    std::optional<HTTPChallenge> current;
    auto skipSpace = [&] {
        while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t'))
            ++pos;
    };
    auto skipToComma = [&] {
        while (pos < text.size() && text[pos] != ',')
            ++pos;
    };
    auto readToken = [&] {
        size_t start = pos;
        while (pos < text.size() && isTokenChar(text[pos]))
            ++pos;
        return std::string(text.substr(start, pos - start));
    };
    while (pos < text.size() && out.size() < kMaxChallenges) {
        skipSpace();
        if (pos < text.size() && text[pos] == ',') {
            ++pos;
            continue;
        }
        auto name = readToken();
        // No token can start here, so everything up to the next comma is skipped. Commas were
        // consumed above, so this always moves forward and the loop ends.
        if (name.empty()) {
            skipToComma();
            continue;
        }
        skipSpace();
        if (pos < text.size() && text[pos] == '=') {
            ++pos;
            skipSpace();
            std::string value;
            if (pos < text.size() && text[pos] == '"') {
                ++pos;
                bool closed = false;
                while (pos < text.size()) {
                    char c = text[pos++];
                    // A backslash makes the next character literal, so an escaped quote does not
                    // close the string. quoted() does the reverse when writing.
                    if (c == '\\' && pos < text.size()) {
                        value += text[pos++];
                    } else if (c == '"') {
                        closed = true;
                        break;
                    } else {
                        value += c;
                    }
                }
                // Leaves the outer loop. The current challenge is still kept below, with the
                // parameters read before this one.
                if (!closed)
                    break; // an unterminated string spoils the rest of the field
            } else {
                value = readToken();
            }
            // A parameter that comes before any scheme belongs to nothing and is dropped. If a
            // name is repeated, the last value wins.
            if (current)
                current->parameters[ns::lowercaseString(name)] = value;
            skipToComma();
            continue;
        }
        // A new challenge; a token68 may follow its scheme.
        if (current)
            out.push_back(std::move(*current));
        current = HTTPChallenge { name, {}, {} };
        // Tries the text after the scheme as a token68, remembering where it began so that the
        // attempt can be undone.
        size_t start = pos;
        while (pos < text.size() && isToken68Char(text[pos]))
            ++pos;
        size_t runEnd = pos;
        while (pos < text.size() && text[pos] == '=')
            ++pos;
        size_t afterEquals = pos;
        skipSpace();
        bool atEnd = pos >= text.size() || text[pos] == ',';
        // It is a token only if a comma or the end follows. In NTLM TlRM== the run and its padding
        // reach the end, so the token is TlRM==. In Digest realm="a" the run realm= is followed by
        // a quote, so the position goes back and the main loop reads it as a parameter.
        if (runEnd > start && atEnd) {
            current->token = std::string(text.substr(start, afterEquals - start));
        } else {
            pos = start; // parameters follow
        }
    }
    // The last challenge has no following scheme to push it out, so it is added here, within the
    // same limit.
    if (current && out.size() < kMaxChallenges)
        out.push_back(std::move(*current));
}

std::vector<HTTPChallenge> parseChallenges(const std::vector<std::string>& fieldValues)
{
    std::vector<HTTPChallenge> challenges;
    for (auto& value : fieldValues)
        parseField(value, challenges);
    return challenges;
}

// Little-endian helpers for NTLM messages.
static uint16_t read16(std::span<const uint8_t> b, size_t at) { return uint16_t(b[at] | (b[at + 1] << 8)); }
// Like read16, does no bounds check; the caller must have verified that the bytes are there. The
// widening before each shift keeps the top byte out of the sign bit of an int.
static uint32_t read32(std::span<const uint8_t> b, size_t at)
{
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
static void put16(std::vector<uint8_t>& b, uint16_t v)
{
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
static void put32(std::vector<uint8_t>& b, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(uint8_t(v >> (8 * i)));
}

static constexpr uint8_t kSignature[8] = { 'N', 'T', 'L', 'M', 'S', 'S', 'P', 0 };

// Reads the server's message, type 2: flags at byte 20, the 8-byte challenge at 24, and a length
// and offset for the target information at 40 and 44. A message of 32 to 47 bytes is accepted with
// empty target information.
std::optional<NTLMChallengeMessage> parseNTLMChallenge(std::span<const uint8_t> bytes)
{
    if (bytes.size() < 32 || !std::equal(std::begin(kSignature), std::end(kSignature), bytes.begin())
        || read32(bytes, 8) != 2)
        return std::nullopt;
    NTLMChallengeMessage message;
    message.flags = read32(bytes, 20);
    std::copy(bytes.begin() + 24, bytes.begin() + 32, message.serverChallenge.begin());
    if (bytes.size() >= 48) {
        size_t length = read16(bytes, 40);
        size_t offset = read32(bytes, 44);
        if (length > 0) {
            // Checking the offset first keeps the subtraction from wrapping. With 100 bytes,
            // offset 90 and length 20, only 10 bytes remain and the message is refused.
            if (offset > bytes.size() || length > bytes.size() - offset)
                return std::nullopt;
            message.targetInfo.assign(bytes.begin() + ptrdiff_t(offset), bytes.begin() + ptrdiff_t(offset + length));
        }
    }
    return message;
}

namespace ntlm {

    // Writes the low byte of each UTF-16 unit first, so "A" becomes 41 00 in hex; a character
    // outside the basic plane takes two units and so four bytes.
    static std::vector<uint8_t> utf16le(const std::string& text)
    {
        std::vector<uint8_t> out;
        for (char16_t unit : ns::toUtf16(text)) {
            out.push_back(uint8_t(unit));
            out.push_back(uint8_t(unit >> 8));
        }
        return out;
    }

    // The NTLMv2 key: an HMAC-MD5 keyed with the MD4 of the password, over user name and domain.
    // Only the user name is upper-cased; the domain must go in exactly as it is later sent, or the
    // server computes a different key.
    ns::Data ntowfv2(const std::string& password, const std::string& user, const std::string& domain)
    {
        auto hash = sec::Digest::md4(utf16le(password));
        auto identity = utf16le(ns::uppercaseString(user) + domain);
        return sec::Hmac::md5(hash.span(), identity);
    }

    // Negotiate: Unicode, OEM, request target, NTLM, always sign, extended session security.
    static constexpr uint32_t kNegotiateFlags = 0x00088207;

    // The first message, 32 bytes: signature, type 1, flags, and two empty 8-byte descriptors. It
    // depends on neither the credentials nor the challenge.
    std::vector<uint8_t> negotiateMessage()
    {
        std::vector<uint8_t> out(std::begin(kSignature), std::end(kSignature));
        put32(out, 1);
        put32(out, kNegotiateFlags);
        for (int i = 0; i < 4; ++i)
            put32(out, 0); // no domain, no workstation
        return out;
    }

    // Builds the type 3 message: a 64-byte header of descriptors, then the data they point to. It
    // reads no clock or random source, so equal arguments give equal bytes.
    std::vector<uint8_t> authenticateMessage(const NTLMChallengeMessage& challenge, const HTTPCredentials& credentials,
        const std::array<uint8_t, 8>& clientChallenge, uint64_t fileTime)
    {
        std::string domain = credentials.domain.value_or("");
        auto key = ntowfv2(credentials.password, credentials.username, domain);
        // The client's blob: version bytes, time stamp, client challenge and the server's target
        // information, with zero padding around the last. It is both hashed and sent, so the
        // server can repeat the computation.
        std::vector<uint8_t> temp { 1, 1, 0, 0, 0, 0, 0, 0 };
        for (int i = 0; i < 8; ++i)
            temp.push_back(uint8_t(fileTime >> (8 * i)));
        temp.insert(temp.end(), clientChallenge.begin(), clientChallenge.end());
        put32(temp, 0);
        temp.insert(temp.end(), challenge.targetInfo.begin(), challenge.targetInfo.end());
        put32(temp, 0);
        // The server challenge is hashed in front of the blob, which ties the proof to this
        // exchange. The NT response is then the 16-byte proof followed by the blob itself.
        std::vector<uint8_t> proofInput(challenge.serverChallenge.begin(), challenge.serverChallenge.end());
        proofInput.insert(proofInput.end(), temp.begin(), temp.end());
        auto proof = sec::Hmac::md5(key.span(), proofInput);
        std::vector<uint8_t> nt(proof.bytes(), proof.bytes() + proof.length());
        nt.insert(nt.end(), temp.begin(), temp.end());
        // The LM response has the same shape with only the client challenge as its data: a 16-byte
        // proof plus 8 bytes, 24 in all.
        std::vector<uint8_t> lmInput(challenge.serverChallenge.begin(), challenge.serverChallenge.end());
        lmInput.insert(lmInput.end(), clientChallenge.begin(), clientChallenge.end());
        auto lmProof = sec::Hmac::md5(key.span(), lmInput);
        std::vector<uint8_t> lm(lmProof.bytes(), lmProof.bytes() + lmProof.length());
        lm.insert(lm.end(), clientChallenge.begin(), clientChallenge.end());

        auto domainBytes = utf16le(domain);
        auto userBytes = utf16le(credentials.username);
        std::vector<uint8_t> workstation;
        // This order fixes the descriptors in the header, and the data appended at the end must
        // follow it too. The workstation is empty, so it has a descriptor but no data.
        std::vector<const std::vector<uint8_t>*> fields { &lm, &nt, &domainBytes, &userBytes, &workstation };
        std::vector<uint8_t> out(std::begin(kSignature), std::end(kSignature));
        put32(out, 3);
        // The data starts right after the header: 8 bytes of signature, 4 of type, six descriptors
        // of 8 and 4 of flags make 64. The LM response thus sits at 64 and, being 24 bytes long,
        // puts the NT response at 88.
        uint32_t offset = 64;
        for (auto* field : fields) {
            // Each descriptor holds the length, the allocated length, here the same, and the
            // offset from the start of the message.
            put16(out, uint16_t(field->size()));
            put16(out, uint16_t(field->size()));
            put32(out, offset);
            offset += uint32_t(field->size());
        }
        put16(out, 0); // no session key
        put16(out, 0);
        put32(out, offset);
        put32(out, kNegotiateFlags);
        out.insert(out.end(), lm.begin(), lm.end());
        out.insert(out.end(), nt.begin(), nt.end());
        out.insert(out.end(), domainBytes.begin(), domainBytes.end());
        out.insert(out.end(), userBytes.begin(), userBytes.end());
        return out;
    }

} // namespace ntlm

static std::vector<std::string> challengeFields(const HTTPResponseHead& head, bool proxy)
{
    return head.headers.all(proxy ? "Proxy-Authenticate" : "WWW-Authenticate");
}

// The hash of a Digest challenge's algorithm (MD5 when it names none), and whether the first
// hash takes the nonces in as well ("-sess").
struct DigestAlgorithm {
    ns::Data (*hash)(std::string_view);
    bool session;
    // Only ranks the algorithms against each other; a higher number is preferred.
    int strength;
};

// Names are matched without regard to case. An algorithm outside these four gives nothing, which
// makes applyDigest fail.
static std::optional<DigestAlgorithm> digestAlgorithm(const HTTPChallenge& challenge)
{
    auto it = challenge.parameters.find("algorithm");
    std::string name = it == challenge.parameters.end() ? "MD5" : it->second;
    if (ns::isEqualIgnoringCase(name, "MD5"))
        return DigestAlgorithm { sec::Digest::md5, false, 1 };
    if (ns::isEqualIgnoringCase(name, "MD5-sess"))
        return DigestAlgorithm { sec::Digest::md5, true, 1 };
    if (ns::isEqualIgnoringCase(name, "SHA-256"))
        return DigestAlgorithm { sec::Digest::sha256, false, 2 };
    if (ns::isEqualIgnoringCase(name, "SHA-256-sess"))
        return DigestAlgorithm { sec::Digest::sha256, true, 2 };
    return std::nullopt;
}

// The challenge of `scheme` to answer; among Digest challenges, the one of the strongest algorithm
// this side computes (a server offers its preferred one first, but may still offer MD5 first for
// older clients, in its first challenge and in those that renew a stale nonce alike).
static std::optional<HTTPChallenge> strongestChallengeOfScheme(
    const std::vector<HTTPChallenge>& challenges, const char* scheme)
{
    // Starting below zero lets a Digest challenge with an unknown algorithm, ranked 0, still be
    // chosen when there is no better one; apply then reports that it cannot be answered.
    const HTTPChallenge* best = nullptr;
    int bestStrength = -1;
    for (auto& challenge : challenges) {
        if (!ns::isEqualIgnoringCase(challenge.scheme, scheme))
            continue;
        int strength = 0;
        if (ns::isEqualIgnoringCase(scheme, kCFHTTPAuthenticationSchemeDigest)) {
            auto algorithm = digestAlgorithm(challenge);
            strength = algorithm ? algorithm->strength : 0;
        }
        // The strict comparison keeps the first of equals. With MD5 offered before SHA-256, 2
        // beats 1 and the second challenge is taken; for Basic and NTLM the first one always is.
        if (strength > bestStrength) {
            best = &challenge;
            bestStrength = strength;
        }
    }
    if (!best)
        return std::nullopt;
    auto chosen = *best;
    // Replaces the server's spelling, such as "digest", with the constant's, because the rest of
    // the class compares schemes exactly.
    chosen.scheme = scheme;
    return chosen;
}

// The strongest supported challenge of the response.
static std::optional<HTTPChallenge> chooseChallenge(const std::vector<HTTPChallenge>& challenges)
{
    // The order of this list is the order of preference and outranks the order in which the server
    // offered the schemes.
    for (auto* scheme :
        { kCFHTTPAuthenticationSchemeNTLM, kCFHTTPAuthenticationSchemeDigest, kCFHTTPAuthenticationSchemeBasic }) {
        if (auto chosen = strongestChallengeOfScheme(challenges, scheme))
            return chosen;
    }
    return std::nullopt;
}

// Status 407 selects the proxy fields and any other status the server's own. That choice is stored
// and also decides which fields receive reads and which one apply writes.
std::shared_ptr<HTTPAuthentication> HTTPAuthentication::createFromResponse(const HTTPResponseHead& head)
{
    bool proxy = head.statusCode == 407;
    auto chosen = chooseChallenge(parseChallenges(challengeFields(head, proxy)));
    if (!chosen)
        return nullptr;
    // The nonce goes into every Digest response hash, so a challenge without one gives no object.
    if (chosen->scheme == kCFHTTPAuthenticationSchemeDigest && !chosen->parameters.contains("nonce"))
        return nullptr;
    auto authentication = std::shared_ptr<HTTPAuthentication>(new HTTPAuthentication);
    // The scheme must be copied before the challenge is moved from.
    authentication->m_scheme = chosen->scheme;
    authentication->m_proxy = proxy;
    authentication->m_challenge = std::move(*chosen);
    return authentication;
}

std::optional<std::string> HTTPAuthentication::realm() const
{
    auto it = m_challenge.parameters.find("realm");
    if (it == m_challenge.parameters.end())
        return std::nullopt;
    return it->second;
}

// The error is written only when the object is invalid, and a null pointer is accepted.
bool HTTPAuthentication::isValid(ns::Error* error) const
{
    if (!m_invalidCode)
        return true;
    if (error)
        *error = ns::Error::withDescription(kCFErrorDomainCFNetworkHTTP, *m_invalidCode,
            *m_invalidCode == kCFStreamErrorHTTPAuthenticationBadPassword
                ? "The credentials were refused"
                : "The authentication scheme is not supported");
    return false;
}

// Pass only responses that carry a new challenge: one without a challenge of the object's scheme
// makes the object invalid. Once invalid it stays so, and the first error code is kept.
void HTTPAuthentication::receive(const HTTPResponseHead& head)
{
    if (m_invalidCode)
        return;
    auto same = strongestChallengeOfScheme(parseChallenges(challengeFields(head, m_proxy)), m_scheme.c_str());
    if (!same) {
        m_invalidCode = kCFStreamErrorHTTPAuthenticationTypeUnsupported;
        return;
    }
    if (m_scheme == kCFHTTPAuthenticationSchemeNTLM) {
        // A token counts only as the reply to the first message. After the second message, or when
        // the reply has no token, another NTLM challenge means refusal.
        if (m_ntlmStage == NTLMStage::SentNegotiate && !same->token.empty()) {
            m_challenge.token = same->token;
            m_ntlmStage = NTLMStage::HaveChallenge;
        } else if (m_applied) {
            m_invalidCode = kCFStreamErrorHTTPAuthenticationBadPassword;
        }
        return;
    }
    // Nothing has been sent yet, so this challenge says nothing about the credentials and the
    // stored one stays in use.
    if (!m_applied)
        return;
    // A Digest server that only found the nonce too old still accepts the credentials. One that
    // finds even the nonce it has just issued too old is refusing them: renewals are bounded, or
    // such a server would keep the exchange going for ever.
    auto stale = same->parameters.find("stale");
    if (m_scheme == kCFHTTPAuthenticationSchemeDigest && stale != same->parameters.end()
        && ns::isEqualIgnoringCase(stale->second, "true") && same->parameters.contains("nonce")
        && m_staleNonceRenewals < kMaxStaleNonceRenewals) {
        // The count is never reset, so with a limit of two, the third stale challenge falls
        // through to the bad-password error.
        ++m_staleNonceRenewals;
        same->scheme = m_scheme;
        m_challenge = std::move(*same);
        // The count sent as nc belongs to one nonce, so the first request with the new nonce
        // carries 00000001 again.
        m_nonceCount = 0;
        return;
    }
    m_invalidCode = kCFStreamErrorHTTPAuthenticationBadPassword;
}

// Dispatches on the scheme. When it returns false, no field has been written and the credentials
// do not count as applied.
bool HTTPAuthentication::apply(const HTTPCredentials& credentials, HTTPRequestMessage& message)
{
    if (m_invalidCode)
        return false;
    // The field's values cannot carry line breaks; a user name with a colon is ambiguous in Basic.
    for (auto& text : { credentials.username, credentials.password, credentials.domain.value_or("") }) {
        if (text.find_first_of("\r\n") != std::string::npos || text.find('\0') != std::string::npos)
            return false;
    }
    bool applied = false;
    if (m_scheme == kCFHTTPAuthenticationSchemeBasic) {
        // The receiver splits at the first colon: user "a:b" with password "c" would arrive as
        // user "a" with password "b:c". Colons in the password do no harm.
        if (credentials.username.find(':') != std::string::npos)
            return false;
        auto pair = credentials.username + ":" + credentials.password;
        message.setHeader(fieldName(), "Basic " + sec::Base64::encode(sec::Digest::bytes(pair)));
        applied = true;
    } else if (m_scheme == kCFHTTPAuthenticationSchemeDigest) {
        applied = applyDigest(credentials, message);
    } else if (m_scheme == kCFHTTPAuthenticationSchemeNTLM) {
        applied = applyNTLM(credentials, message);
    }
    // From here on receive reads a further challenge as a verdict on the credentials. For NTLM
    // this is already set after the first message, so there the stage is checked first.
    if (applied)
        m_applied = true;
    return applied;
}

// Escapes quotes and backslashes so that the text cannot end the quoted string early: a"b is
// written as "a\"b".
static std::string quoted(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

// Hashes the credentials and the request into a response the server can recompute. The hashes take
// the plain texts; quoting applies only to the field. The method and target are part of the hash,
// so the field fits this request only and apply must be called again for another.
bool HTTPAuthentication::applyDigest(const HTTPCredentials& credentials, HTTPRequestMessage& message)
{
    auto& p = m_challenge.parameters;
    auto get = [&](const char* name) {
        auto it = p.find(name);
        return it == p.end() ? std::string() : it->second;
    };
    auto algorithm = get("algorithm");
    auto known = digestAlgorithm(m_challenge);
    if (!known)
        return false;
    bool session = known->session;
    auto digestHex = [&](const std::string& text) { return sec::Digest::hex(known->hash(text)); };
    auto realm = get("realm");
    auto nonce = get("nonce");
    auto uri = message.urlParts().target;
    auto random = sec::Random::bytes(8);
    auto cnonce = sec::Digest::hex(random);
    auto ha1 = digestHex(credentials.username + ":" + realm + ":" + credentials.password);
    // A "-sess" algorithm hashes the first result again with both nonces, so the cnonce must be
    // made before this point.
    if (session)
        ha1 = digestHex(ha1 + ":" + nonce + ":" + cnonce);
    auto ha2 = digestHex(message.method() + ":" + uri);
    bool qopAuth = false;
    // The server may list several options, as in "auth,auth-int"; finding "auth" among them is
    // enough.
    for (auto& option : ns::componentsSeparatedByString(get("qop"), ",")) {
        if (equalsIgnoringCase(trimWhitespace(option), "auth"))
            qopAuth = true;
    }
    if (!get("qop").empty() && !qopAuth)
        return false; // only auth-int is offered
    std::string field = "Digest username=" + quoted(credentials.username) + ", realm=" + quoted(realm)
        + ", nonce=" + quoted(nonce) + ", uri=" + quoted(uri);
    if (qopAuth) {
        // Counts requests made with this nonce, as eight hex digits: the first is 00000001, the
        // tenth 0000000a. The same nc and cnonce must appear in the hash and in the field.
        auto nc = ns::format("%08x", ++m_nonceCount);
        auto response = digestHex(ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":auth:" + ha2);
        field += ", qop=auth, nc=" + nc + ", cnonce=" + quoted(cnonce) + ", response=" + quoted(response);
    } else {
        // Without a qop the older form applies: only the nonce stands between the two hashes, and
        // no count is used up.
        field += ", response=" + quoted(digestHex(ha1 + ":" + nonce + ":" + ha2));
    }
    // Repeats the server's own spelling, and is left out if the server named none. It can go
    // unquoted because it has already matched one of the known names.
    if (!algorithm.empty())
        field += ", algorithm=" + algorithm;
    if (auto opaque = p.find("opaque"); opaque != p.end())
        field += ", opaque=" + quoted(opaque->second);
    message.setHeader(fieldName(), field);
    return true;
}

// The fixed values stay in force for every later NTLM answer of this object.
void HTTPAuthentication::setNTLMClientChallengeForTesting(std::array<uint8_t, 8> challenge, uint64_t fileTime)
{
    m_fixedClientChallenge = std::make_pair(challenge, fileTime);
}

// Sends the message that fits the stage. Applying again before the server's reply repeats the
// first message; once the second is sent there is nothing more to send, and the result is false.
bool HTTPAuthentication::applyNTLM(const HTTPCredentials& credentials, HTTPRequestMessage& message)
{
    if (m_ntlmStage == NTLMStage::Start || m_ntlmStage == NTLMStage::SentNegotiate) {
        message.setHeader(fieldName(), "NTLM " + sec::Base64::encode(ntlm::negotiateMessage()));
        m_ntlmStage = NTLMStage::SentNegotiate;
        return true;
    }
    if (m_ntlmStage != NTLMStage::HaveChallenge)
        return false;
    // If the token does not decode or parse, the stage and the request are left as they were.
    auto bytes = sec::Base64::decode(m_challenge.token);
    auto challenge = bytes ? parseNTLMChallenge(bytes->span()) : std::nullopt;
    if (!challenge)
        return false;
    std::array<uint8_t, 8> clientChallenge {};
    uint64_t fileTime;
    if (m_fixedClientChallenge) {
        clientChallenge = m_fixedClientChallenge->first;
        fileTime = m_fixedClientChallenge->second;
    } else {
        auto random = sec::Random::bytes(8);
        std::copy(random.bytes(), random.bytes() + 8, clientChallenge.begin());
        // 100 ns steps since 1601.
        double unix = ns::Clock::current().now() + 978307200.0;
        // The clock counts from 2001, so the first constant moves it to 1970 and this one to 1601.
        // A clock reading of 0 gives 12622780800 seconds, or 126227808000000000 steps.
        fileTime = uint64_t((unix + 11644473600.0) * 1e7);
    }
    message.setHeader(fieldName(),
        "NTLM " + sec::Base64::encode(ntlm::authenticateMessage(*challenge, credentials, clientChallenge, fileTime)));
    // Any further NTLM challenge now makes receive report refused credentials.
    m_ntlmStage = NTLMStage::SentAuthenticate;
    return true;
}

} // namespace net
