#pragma once

#include "ns/Error.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace net {

// How a TLS connection checks its server. The defaults check the chain against the system's roots
// (and any the process added) and the certificate's name against the host.
struct TLSSettings {
    bool validatesCertificateChain { true };
    bool allowsExpiredCertificates { false };
    bool allowsAnyRoot { false };
    // The name the certificate must carry: the URL's host when unset; no name check when null.
    std::optional<std::string> peerName;
    bool peerNameIsNull { false };
    // A client identity: PEM certificate chain (leaf first) and PEM private key.
    std::string clientCertificateChainFile;
    std::string clientKeyFile;

    // The settings as a string, part of the key under which connections are shared.
    std::string key() const;

    // Adds trust anchors for every later connection of the process (tests trust their own CA).
    static bool addTrustedCertificateFile(const std::string& pemPath);
};

// A proxy a connection goes through before it reaches its server: an HTTP proxy asked to open a
// tunnel with CONNECT, or a SOCKS5 proxy. (Plain http through an HTTP proxy needs no tunnel: the
// connection simply goes to the proxy.)
struct ProxyTunnel {
    enum class Kind : uint8_t { HTTPConnect, SOCKS5 };
    Kind kind { Kind::HTTPConnect };
    std::string proxyHost;
    uint16_t proxyPort { 0 };
    // Header fields sent with CONNECT ("Proxy-Authorization", "User-Agent").
    std::vector<std::pair<std::string, std::string>> connectFields;
};

// One TCP connection, optionally with TLS, driven without blocking: the owner waits for the
// descriptor to become readable or writable as the last call asked and calls again.
class Connection {
public:
    enum class Want : uint8_t { Nothing, Read, Write };

    // Starts connecting: at once to an address, after a lookup for a host name. The lookup runs on
    // a worker thread, so a slow name server never holds up the thread driving connections (nor
    // its other connections and timers). TLS settings make it a TLS connection. With a tunnel, the
    // TCP connection goes to the proxy, which is asked to reach host and port.
    static ns::ErrorOr<std::unique_ptr<Connection>> open(
        const std::string& host, uint16_t port, const TLSSettings* tls, const ProxyTunnel* tunnel = nullptr);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // The socket addresses (the bytes of a sockaddr each) a host name stands for; none when it does
    // not resolve. Called on a worker thread.
    using Resolver = std::function<std::vector<std::vector<uint8_t>>(const std::string& host, uint16_t port)>;
    // The system's lookup. Where the environment names a closed network (kClosedNetworkVariable set
    // to 1), no name server is asked: an address stands for itself, localhost for the loopback
    // addresses, and every other name is not found at once, as on a device whose network reaches nothing but itself.
    // Tests run so, whatever the machine's name server does with names it cannot answer.
    static Resolver systemResolver();
    static constexpr const char* kClosedNetworkVariable = "VELTRANE_CLOSED_NETWORK";
    // Replaces how host names are looked up (addresses are never looked up); an empty resolver
    // brings the system's back.
    static void setResolverForTesting(Resolver);

    // The descriptor to wait on. It keeps its number for the life of the connection, through the
    // lookup and every address tried, so a watcher set up once stays valid.
    int fd() const { return m_fd; }
    bool isResolving() const { return m_state == State::Resolving; }
    bool isSecure() const { return m_ssl != nullptr; }
    bool isEstablished() const { return m_state == State::Established; }
    // An HTTP proxy answered CONNECT with something other than success: the connection then
    // carries that answer (read it as the response; nothing may be sent).
    bool tunnelRefused() const { return m_tunnelRefused; }

    // Moves connecting and the TLS handshake on. Answers Nothing once established, else what to
    // wait for.
    ns::ErrorOr<Want> establish();
    // Reads what is there: a count above 0, 0 at the end of the connection, or nothing with `want`
    // set when the call must wait.
    ns::ErrorOr<size_t> read(uint8_t* buffer, size_t length, Want& want);
    ns::ErrorOr<size_t> write(const uint8_t* bytes, size_t length, Want& want);
    // A TLS peer ended the connection without its close notification: the end of the bytes read
    // may be an attacker's or a broken network's, not the peer's.
    bool closedWithoutNotify() const { return m_closedWithoutNotify; }
    // Bytes already decrypted and waiting in the TLS layer (no descriptor event will announce them).
    bool hasBufferedBytes() const;
    // An idle kept-alive connection is usable when the server has neither closed it nor sent
    // anything unasked.
    bool isIdleAndUsable() const;

    // Counts requests sent over this connection (tests see reuse through it).
    unsigned useCount { 0 };

private:
    enum class State : uint8_t { Resolving, Connecting, Tunneling, Handshaking, Established, Failed };
    struct Lookup;
    Connection() = default;
    ns::ErrorOr<void> startLookup(const std::string& host, uint16_t port);
    ns::ErrorOr<Want> finishLookup();
    ns::ErrorOr<Want> connectNextAddress();
    ns::Error cannotFindHostError() const;
    // Moves the proxy's handshake on; Nothing once the tunnel is open (or refused).
    ns::ErrorOr<Want> tunnel();
    ns::ErrorOr<Want> httpConnectStep();
    ns::ErrorOr<Want> socksStep();
    ns::ErrorOr<Want> sendTunnelBytes();
    // Reads what the proxy sent so far into m_tunnelIn; false at the end of the connection.
    ns::ErrorOr<bool> receiveTunnelBytes(Want&);
    ns::ErrorOr<Want> startTLS();
    ns::Error handshakeError(int sslResult);

    int m_fd { -1 };
    State m_state { State::Connecting };
    SSL* m_ssl { nullptr };
    std::shared_ptr<Lookup> m_lookup;
    std::vector<std::vector<uint8_t>> m_addresses;
    size_t m_nextAddress { 0 };
    std::string m_host;
    uint16_t m_port { 0 };
    ns::Error m_lastConnectError;

    std::optional<ProxyTunnel> m_tunnel;
    uint8_t m_tunnelStage { 0 };
    std::string m_tunnelOut;
    size_t m_tunnelOutOffset { 0 };
    std::string m_tunnelIn;
    bool m_tunnelRefused { false };
    bool m_closedWithoutNotify { false };
    // Bytes of the proxy's refusal read during the handshake, handed out before the socket's.
    std::string m_pending;
};

} // namespace net
