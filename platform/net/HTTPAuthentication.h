#pragma once

#include "net/HTTPMessage.h"
#include "ns/Data.h"
#include "ns/Error.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace net {

inline constexpr const char* kCFHTTPAuthenticationSchemeBasic = "Basic";
inline constexpr const char* kCFHTTPAuthenticationSchemeDigest = "Digest";
inline constexpr const char* kCFHTTPAuthenticationSchemeNTLM = "NTLM";

inline constexpr const char* kCFErrorDomainCFNetworkHTTP = "kCFStreamErrorDomainHTTP";
enum HTTPAuthenticationError : int {
    kCFStreamErrorHTTPAuthenticationTypeUnsupported = -1000,
    kCFStreamErrorHTTPAuthenticationBadUserName = -1001,
    kCFStreamErrorHTTPAuthenticationBadPassword = -1002,
};

// User name and password, and the account domain NTLM asks for.
struct HTTPCredentials {
    std::string username;
    std::string password;
    std::optional<std::string> domain;
};

// One challenge of a WWW-Authenticate or Proxy-Authenticate field: the scheme and either its
// parameters (names lower-cased) or a token (NTLM's base64 message).
struct HTTPChallenge {
    std::string scheme;
    std::map<std::string, std::string> parameters;
    std::string token;
};
// Every challenge of the field values, in order; malformed parts are skipped, never trusted.
std::vector<HTTPChallenge> parseChallenges(const std::vector<std::string>& fieldValues);

// The server side of an NTLM exchange as the client reads it.
struct NTLMChallengeMessage {
    uint32_t flags { 0 };
    std::array<uint8_t, 8> serverChallenge {};
    std::vector<uint8_t> targetInfo;
};
std::optional<NTLMChallengeMessage> parseNTLMChallenge(std::span<const uint8_t>);

// The platform's HTTP authentication object: made from a 401 or 407 response, it answers the
// scheme, realm and validity of the challenge and writes the Authorization (or
// Proxy-Authorization) field for credentials. It lives across the exchange: a later challenge on
// the same object (receive) moves NTLM to its second step or renews a stale Digest nonce (a few
// times at most), and after credentials were applied any other new challenge makes the object
// invalid with the bad-password error, which is how the caller learns that the credentials were
// refused.
class HTTPAuthentication {
public:
    // Nothing when the response has no challenge of a supported scheme (Basic, Digest, NTLM).
    static std::shared_ptr<HTTPAuthentication> createFromResponse(const HTTPResponseHead&);

    const std::string& method() const { return m_scheme; }
    std::optional<std::string> realm() const;
    bool isValid(ns::Error* error = nullptr) const;
    bool requiresAccountDomain() const { return m_scheme == kCFHTTPAuthenticationSchemeNTLM; }
    bool requiresUserNameAndPassword() const { return true; }
    bool isProxy() const { return m_proxy; }

    void receive(const HTTPResponseHead&);
    // Writes the field for the credentials into the message; false when the challenge cannot be
    // answered (an NTLM challenge message that does not parse, a Digest algorithm not known).
    bool apply(const HTTPCredentials&, HTTPRequestMessage&);

    // NTLM's client challenge and time stamp are random and the clock's; tests fix them.
    void setNTLMClientChallengeForTesting(std::array<uint8_t, 8> challenge, uint64_t fileTime);

private:
    HTTPAuthentication() = default;
    bool applyDigest(const HTTPCredentials&, HTTPRequestMessage&);
    bool applyNTLM(const HTTPCredentials&, HTTPRequestMessage&);
    const char* fieldName() const { return m_proxy ? "Proxy-Authorization" : "Authorization"; }

    enum class NTLMStage : uint8_t { Start, SentNegotiate, HaveChallenge, SentAuthenticate };
    std::string m_scheme;
    bool m_proxy { false };
    HTTPChallenge m_challenge;
    bool m_applied { false };
    std::optional<int> m_invalidCode;
    uint32_t m_nonceCount { 0 };
    static constexpr int kMaxStaleNonceRenewals = 2;
    int m_staleNonceRenewals { 0 };
    NTLMStage m_ntlmStage { NTLMStage::Start };
    std::optional<std::pair<std::array<uint8_t, 8>, uint64_t>> m_fixedClientChallenge;
};

// The NTLMv2 computations, exposed for checking against the protocol's published examples.
namespace ntlm {
    ns::Data ntowfv2(const std::string& password, const std::string& user, const std::string& domain);
    std::vector<uint8_t> negotiateMessage();
    // The AUTHENTICATE message for a challenge, with the client challenge and time stamp given.
    std::vector<uint8_t> authenticateMessage(const NTLMChallengeMessage&, const HTTPCredentials&,
        const std::array<uint8_t, 8>& clientChallenge, uint64_t fileTime);
}

} // namespace net
