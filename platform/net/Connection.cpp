/*
 * Opens a non-blocking TCP connection, directly or through a SOCKS5 or HTTP CONNECT proxy, with or
 * without TLS, and moves bytes over it. open() starts a name lookup or the first connect; the
 * caller then waits for what the returned Want asks and calls establish() again, until the state
 * has gone from Resolving through Connecting, Tunneling and Handshaking to Established, or to
 * Failed. Lookups run on a few threads shared by the process and wake their connection through a
 * pipe. TLS contexts are shared as well, one for each settings key, under a lock of their own.
 */
#include "net/Connection.h"

#include "net/NetError.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace net {

namespace {

    // Guards: s_trustedFiles.
    std::mutex s_tlsLock;
    std::vector<std::string> s_trustedFiles;

    // The certificate errors that verifyCallback may let pass. They hang on a context, so all
    // sessions made from that context share them.
    struct VerifyOptions {
        bool allowsExpired;
        bool allowsAnyRoot;
    };

    // Contexts live for the process (one per kind of settings); a context dropped from the map may
    // still serve open connections, so its verify options are never freed either.
    std::map<std::string, SSL_CTX*>& s_contexts = *new std::map<std::string, SSL_CTX*>;
    std::vector<std::unique_ptr<VerifyOptions>>& s_verifyOptions = *new std::vector<std::unique_ptr<VerifyOptions>>;

    // The slot in which a context carries its VerifyOptions; -1 until contextFor first asks
    // OpenSSL for one, before any context needs it.
    int s_verifyOptionsIndex = -1;

    // OpenSSL calls this while it checks the chain. Returning 1 goes on in spite of an error, 0
    // fails the handshake. Only a wrong validity period and an unknown root can be waived;
    // anything else, a host name mismatch included, falls to the default and fails.
    int verifyCallback(int preverified, X509_STORE_CTX* store)
    {
        if (preverified)
            return 1;
        auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
        auto* options = ssl
            ? static_cast<VerifyOptions*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), s_verifyOptionsIndex))
            : nullptr;
        if (!options)
            return 0;
        switch (X509_STORE_CTX_get_error(store)) {
        case X509_V_ERR_CERT_HAS_EXPIRED:
        case X509_V_ERR_CERT_NOT_YET_VALID:
            return options->allowsExpired ? 1 : 0;
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
            return options->allowsAnyRoot ? 1 : 0;
        default:
            return 0;
        }
    }

    ns::ErrorOr<SSL_CTX*> contextFor(const TLSSettings& settings)
    {
        // Held from the search to the insertion, so two connections with the same settings cannot
        // both build a context for one key.
        std::lock_guard lock(s_tlsLock);
        auto key = settings.key();
        if (auto it = s_contexts.find(key); it != s_contexts.end())
            return it->second;
        if (s_verifyOptionsIndex < 0)
            s_verifyOptionsIndex = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
        SSL_CTX* context = SSL_CTX_new(TLS_client_method());
        if (!context)
            return sslError(errSSLProtocol, "Unable to create a TLS context");
        SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
        SSL_CTX_set_default_verify_paths(context);
        for (auto& file : s_trustedFiles)
            SSL_CTX_load_verify_locations(context, file.c_str(), nullptr);
        if (settings.validatesCertificateChain) {
            // The context keeps a raw pointer to the options. They are allocated one by one
            // because a growing vector moves its elements, while the objects behind the
            // unique_ptrs stay where they are.
            s_verifyOptions.push_back(std::make_unique<VerifyOptions>(
                VerifyOptions { settings.allowsExpiredCertificates, settings.allowsAnyRoot }));
            SSL_CTX_set_ex_data(context, s_verifyOptionsIndex, s_verifyOptions.back().get());
            SSL_CTX_set_verify(context, SSL_VERIFY_PEER, verifyCallback);
        } else {
            SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
        }
        if (!settings.clientCertificateChainFile.empty()) {
            if (SSL_CTX_use_certificate_chain_file(context, settings.clientCertificateChainFile.c_str()) != 1
                || SSL_CTX_use_PrivateKey_file(context, settings.clientKeyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
                // The context is not in the map yet, so it is freed here and the next connection
                // with these settings tries the files again. OpenSSL's error queue belongs to the
                // thread; entries left in it could be taken for the failure of a later call.
                SSL_CTX_free(context);
                ERR_clear_error();
                return sslError(errSSLBadCert, "The client certificate could not be loaded");
            }
        }
        s_contexts.emplace(key, context);
        return context;
    }

    // inet_pton takes bare numeric addresses only: "::1" is a literal, while "[::1]" with its
    // brackets counts as a name.
    bool isIPLiteral(const std::string& host)
    {
        in6_addr address6;
        in_addr address4;
        return inet_pton(AF_INET, host.c_str(), &address4) == 1 || inet_pton(AF_INET6, host.c_str(), &address6) == 1;
    }

    // Gives each address as the raw bytes of its sockaddr, port included, ready for connect(). A
    // failed lookup and one without results both give an empty list. With AI_NUMERICHOST in flags
    // no name server is asked.
    std::vector<std::vector<uint8_t>> addressesOf(const std::string& host, uint16_t port, int flags)
    {
        addrinfo hints {};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV | flags;
        addrinfo* result = nullptr;
        std::vector<std::vector<uint8_t>> addresses;
        if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &result) != 0 || !result)
            return addresses;
        for (auto* entry = result; entry; entry = entry->ai_next) {
            auto* bytes = reinterpret_cast<const uint8_t*>(entry->ai_addr);
            addresses.emplace_back(bytes, bytes + entry->ai_addrlen);
        }
        freeaddrinfo(result);
        return addresses;
    }

    // Guards: s_resolver (empty: the system's), s_resolverGeneration.
    std::mutex s_resolverLock;
    Connection::Resolver& s_resolver = *new Connection::Resolver;
    // Changes with the resolver, so that a lookup under way with another resolver is not shared.
    uint64_t s_resolverGeneration = 0;

    using Addresses = std::vector<std::vector<uint8_t>>;

    // Name lookups run on a few threads of their own. The system's lookup blocks for as long as
    // its name servers take, or without end where none answers: it must never take the threads
    // that decode, load or save, however many connections ask. A connection that asks for a name
    // already being looked up waits for that lookup instead of starting another behind it.
    class LookupThreads {
    public:
        // At most this many lookups block at once; further names wait in the queue.
        static constexpr int kThreads = 4;

        struct Waiter {
            // False once nobody waits for the answer (the connection went).
            std::function<bool()> wanted;
            std::function<void(const Addresses&)> answer;
        };

        static LookupThreads& shared()
        {
            static auto* s_threads = new LookupThreads;
            return *s_threads;
        }

        // The first request for a key queues the lookup, and later ones only add their waiter to
        // it. The answer holds the port as well as the address, so the port is part of the key:
        // generation 2, port 80 and host "localhost" give "2|80|localhost".
        void lookUp(
            Connection::Resolver resolver, uint64_t generation, const std::string& host, uint16_t port, Waiter waiter)
        {
            auto key = std::to_string(generation) + "|" + std::to_string(port) + "|" + host;
            bool spawn = false;
            {
                std::lock_guard guard(m_lock);
                auto& entry = m_entries[key];
                // operator[] makes a blank entry for an unknown key, and a blank entry has no
                // waiter and is neither queued nor running.
                bool isNew = entry.waiters.empty() && !entry.queued && !entry.running;
                entry.waiters.push_back(std::move(waiter));
                if (!isNew)
                    return;
                entry.resolver = std::move(resolver);
                entry.host = host;
                entry.port = port;
                entry.queued = true;
                m_queue.push_back(key);
                // A thread is added only when none is idle, and counted under the lock, so that
                // requests arriving together cannot go past kThreads. The count never falls,
                // because a thread, once started, stays for later lookups.
                if (m_idle == 0 && m_threads < kThreads) {
                    ++m_threads;
                    spawn = true;
                }
            }
            // A new thread needs no notification, since it looks at the queue before it sleeps. It
            // can be detached because the shared object is never destroyed.
            if (spawn)
                std::thread([this] { work(); }).detach();
            else
                m_ready.notify_one();
        }

    private:
        struct Entry {
            Connection::Resolver resolver;
            std::string host;
            uint16_t port { 0 };
            bool queued { false };
            bool running { false };
            std::vector<Waiter> waiters;
        };

        // The loop of one lookup thread. The lock is held throughout except while it sleeps,
        // resolves or answers, so no slow call and no callback to a waiter's answer runs under it.
        void work()
        {
            pthread_setname_np(pthread_self(), "net.lookup");
            std::unique_lock guard(m_lock);
            for (;;) {
                ++m_idle;
                m_ready.wait(guard, [&] { return !m_queue.empty(); });
                --m_idle;
                auto key = std::move(m_queue.front());
                m_queue.pop_front();
                auto& entry = m_entries[key];
                entry.queued = false;
                // A lookup whose connections all went before it started is not made.
                std::erase_if(entry.waiters, [](const Waiter& waiter) { return !waiter.wanted(); });
                if (entry.waiters.empty()) {
                    // The lock has been held since the key left the queue, so no new waiter can
                    // have slipped in, and the next request for this name queues it afresh.
                    m_entries.erase(key);
                    continue;
                }
                entry.running = true;
                // Copied because the lock is released for the blocking call. Meanwhile the entry
                // stays in the map, marked as running, and other connections may still join its
                // waiters.
                auto resolver = entry.resolver;
                auto host = entry.host;
                auto port = entry.port;
                guard.unlock();
                auto addresses = resolver(host, port);
                guard.lock();
                // This takes the waiters that joined during the lookup too. The entry goes under
                // the same lock, so a later request starts a new lookup: answers are shared but
                // not cached.
                auto waiters = std::move(m_entries[key].waiters);
                m_entries.erase(key);
                guard.unlock();
                for (auto& waiter : waiters)
                    waiter.answer(addresses);
                // Destroys the callbacks, and whatever they hold, before the lock is taken again.
                waiters.clear();
                guard.lock();
            }
        }

        // Guards: m_entries, m_queue, m_threads, m_idle.
        std::mutex m_lock;
        std::condition_variable m_ready;
        std::map<std::string, Entry> m_entries;
        std::deque<std::string> m_queue;
        int m_threads { 0 };
        int m_idle { 0 };
    };

} // namespace

// A name lookup on a lookup thread. The connection waits on the read end of a pipe; the lookup
// writes a byte to the other end when it is done. A connection that goes away first abandons the
// lookup, which then finishes unheard.
struct Connection::Lookup {
    // The write end closes with the last owner: usually the connection, or a lookup thread that is
    // just delivering its answer.
    ~Lookup()
    {
        if (notifyFd >= 0)
            ::close(notifyFd);
    }

    // Guards: done, abandoned, addresses.
    std::mutex lock;
    bool done { false };
    bool abandoned { false };
    std::vector<std::vector<uint8_t>> addresses;
    // Set before the lookup is queued and not changed afterwards, so it is read without needing
    // the lock.
    int notifyFd { -1 };
};

Connection::Resolver Connection::systemResolver()
{
    // The variable is read each time a resolver is made, which startLookup does for each lookup
    // unless another resolver is set. With the value "1" only address literals and localhost names
    // resolve, and no name server is asked.
    const char* closed = std::getenv(kClosedNetworkVariable);
    if (closed && std::string_view(closed) == "1") {
        return [](const std::string& host, uint16_t port) {
            if (isIPLiteral(host))
                return addressesOf(host, port, AI_NUMERICHOST);
            auto name = host;
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
            // The suffix is compared with its dot: "app.localhost" passes, "mylocalhost" does not.
            // The empty list for other names becomes a "cannot find host" error in finishLookup.
            if (name != "localhost" && !name.ends_with(".localhost"))
                return Addresses();
            Addresses addresses;
            // IPv4 comes first, and connectNextAddress tries the addresses in this order.
            for (auto* loopback : { "127.0.0.1", "::1" }) {
                auto found = addressesOf(loopback, port, AI_NUMERICHOST);
                addresses.insert(addresses.end(), found.begin(), found.end());
            }
            return addresses;
        };
    }
    return [](const std::string& host, uint16_t port) { return addressesOf(host, port, 0); };
}

void Connection::setResolverForTesting(Resolver resolver)
{
    std::lock_guard lock(s_resolverLock);
    s_resolver = std::move(resolver);
    ++s_resolverGeneration;
}

// Connections with equal keys share a context, so any setting that contextFor puts into a context
// has to show here. Validation with no exceptions, no peer name and no client certificate gives
// "Verp||"; with the peer name "a.test" it is "VerP|a.test||".
std::string TLSSettings::key() const
{
    std::string key;
    key += validatesCertificateChain ? 'V' : 'v';
    key += allowsExpiredCertificates ? 'E' : 'e';
    key += allowsAnyRoot ? 'R' : 'r';
    key += peerNameIsNull ? 'N' : (peerName ? 'P' : 'p');
    if (peerName && !peerNameIsNull)
        key += "|" + *peerName;
    key += "|" + clientCertificateChainFile + "|" + clientKeyFile;
    return key;
}

bool TLSSettings::addTrustedCertificateFile(const std::string& pemPath)
{
    if (access(pemPath.c_str(), R_OK) != 0)
        return false;
    std::lock_guard lock(s_tlsLock);
    s_trustedFiles.push_back(pemPath);
    // Contexts made earlier do not know the new anchor; later connections make new ones.
    for (auto& [key, context] : s_contexts)
        SSL_CTX_free(context);
    // SSL_CTX_free drops only the map's reference; a session made from a context keeps its own
    // until SSL_free.
    s_contexts.clear();
    return true;
}

// Returns while the connection is still being made: the result has to be driven with establish()
// before read() or write(). On an early return the unique_ptr runs the destructor, which frees the
// session and the descriptor made so far.
ns::ErrorOr<std::unique_ptr<Connection>> Connection::open(
    const std::string& host, uint16_t port, const TLSSettings* tls, const ProxyTunnel* tunnel)
{
    std::unique_ptr<Connection> connection(new Connection);
    connection->m_host = host;
    connection->m_port = port;
    if (tunnel) {
        // SOCKS5 carries the length of a host name in one byte, so socksStep could not send a
        // longer one.
        if (tunnel->kind == ProxyTunnel::Kind::SOCKS5 && host.size() > 255)
            return networkError(kCFURLErrorCannotFindHost, "The host name is too long for the SOCKS proxy");
        connection->m_tunnel = *tunnel;
    }
    // The TCP connection goes to the proxy, while m_host and m_port go on naming the server, which
    // the tunnel request needs.
    const std::string& connectHost = tunnel ? tunnel->proxyHost : host;
    uint16_t connectPort = tunnel ? tunnel->proxyPort : port;
    if (tls) {
        SSL_CTX* context = NS_TRY(contextFor(*tls));
        connection->m_ssl = SSL_new(context);
        if (!connection->m_ssl)
            return sslError(errSSLProtocol, "Unable to create a TLS session");
        // The server name extension of TLS carries host names, not addresses. It takes the host
        // even where peerName replaces the name that the certificate is checked against.
        if (!isIPLiteral(host))
            SSL_set_tlsext_host_name(connection->m_ssl, host.c_str());
        if (tls->validatesCertificateChain && !tls->peerNameIsNull) {
            const std::string& name = tls->peerName ? *tls->peerName : host;
            // An address is matched against the IP entries of the certificate, a name against its
            // host names.
            if (isIPLiteral(name))
                X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(connection->m_ssl), name.c_str());
            else
                SSL_set1_host(connection->m_ssl, name.c_str());
        }
    }
    // A literal needs no lookup thread, so its connect begins at once.
    if (isIPLiteral(connectHost)) {
        connection->m_addresses = addressesOf(connectHost, connectPort, AI_NUMERICHOST);
        if (connection->m_addresses.empty())
            return connection->cannotFindHostError();
        NS_TRY(connection->connectNextAddress());
    } else {
        NS_TRY(connection->startLookup(connectHost, connectPort));
    }
    return connection;
}

ns::Error Connection::cannotFindHostError() const
{
    // With a tunnel the proxy's name is the one looked up here; the server's name is left to the
    // proxy.
    if (m_tunnel)
        return networkError(kCFErrorHTTPProxyConnectionFailure, "The proxy server could not be found.");
    return networkError(kCFURLErrorCannotFindHost, "A server with the specified hostname could not be found.");
}

ns::ErrorOr<void> Connection::startLookup(const std::string& host, uint16_t port)
{
    int ends[2];
    // Non-blocking, so that the write of the lookup thread cannot hang.
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
        return posixError(errno);
    // The read end stands in for the socket, so the caller can watch one descriptor number from
    // the start; connectNextAddress later puts the socket under the same number.
    m_fd = ends[0];
    // m_lookup is the lasting owner. The callbacks hold the lookup weakly, so it goes away with
    // the connection even while its request is still queued.
    auto lookup = std::make_shared<Lookup>();
    lookup->notifyFd = ends[1];
    m_lookup = lookup;
    m_state = State::Resolving;
    Resolver resolver;
    uint64_t generation = 0;
    {
        // Both are read under one lock, so that the generation in the key belongs to the resolver
        // that is used.
        std::lock_guard lock(s_resolverLock);
        resolver = s_resolver ? s_resolver : systemResolver();
        generation = s_resolverGeneration;
    }
    std::weak_ptr<Lookup> weak = lookup;
    LookupThreads::shared().lookUp(std::move(resolver), generation, host, port,
        { [weak] {
             auto waiting = weak.lock();
             if (!waiting)
                 return false;
             std::lock_guard lock(waiting->lock);
             return !waiting->abandoned;
         },
            [weak](const Addresses& addresses) {
                auto waiting = weak.lock();
                if (!waiting)
                    return;
                std::lock_guard lock(waiting->lock);
                // The addresses and the flag are in place before the byte is written, so a
                // connection woken by it finds its answer. They are copied because other waiters
                // get the same list.
                waiting->addresses = addresses;
                waiting->done = true;
                // The read end stays open until the connection abandons the lookup, under this lock.
                if (!waiting->abandoned) {
                    char byte = 1;
                    (void)!::write(waiting->notifyFd, &byte, 1);
                }
            } });
    return {};
}

ns::ErrorOr<Connection::Want> Connection::finishLookup()
{
    {
        std::lock_guard lock(m_lookup->lock);
        // Asked too early: the caller goes on waiting for the pipe to turn readable.
        if (!m_lookup->done)
            return Want::Read;
        m_addresses = std::move(m_lookup->addresses);
    }
    // The byte in the pipe stays unread, because connectNextAddress replaces the read end with the
    // socket.
    m_lookup.reset();
    if (m_addresses.empty()) {
        m_state = State::Failed;
        m_lastConnectError = cannotFindHostError();
        return m_lastConnectError;
    }
    return connectNextAddress();
}

Connection::~Connection()
{
    // This has to come before m_fd is closed. The lookup thread writes under the same lock and
    // only while the flag is unset, so it cannot write to a pipe without a reader, which would
    // raise SIGPIPE.
    if (m_lookup) {
        std::lock_guard lock(m_lookup->lock);
        m_lookup->abandoned = true;
    }
    if (m_ssl) {
        // Only a finished handshake leaves a session to close. The close alert is sent without
        // waiting for the peer's own.
        if (m_state == State::Established)
            SSL_shutdown(m_ssl);
        SSL_free(m_ssl);
    }
    if (m_fd >= 0)
        ::close(m_fd);
}

// Starts connecting to the first address that accepts the attempt. m_nextAddress moves past an
// address before it is tried, so when the first of three is refused later on, establish() calls
// this again and it goes on with the second. When none is left, the state is Failed and the last
// error is the answer.
ns::ErrorOr<Connection::Want> Connection::connectNextAddress()
{
    while (m_nextAddress < m_addresses.size()) {
        auto& address = m_addresses[m_nextAddress++];
        auto* sockaddress = reinterpret_cast<const sockaddr*>(address.data());
        int socketFd = ::socket(sockaddress->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (socketFd < 0) {
            m_lastConnectError = posixError(errno);
            continue;
        }
        // No descriptor exists yet only when the host was a literal and this is its first socket.
        // Otherwise m_fd is the lookup's pipe or the socket of an earlier address.
        if (m_fd < 0) {
            m_fd = socketFd;
        } else {
            // The socket takes over the number watchers already wait on (closing what it named).
            int adopted = ::dup3(socketFd, m_fd, O_CLOEXEC);
            // Saved at once, because the close() that follows may change errno.
            int error = errno;
            ::close(socketFd);
            if (adopted < 0) {
                m_lastConnectError = posixError(error);
                continue;
            }
        }
        int one = 1;
        // Turns off the delay that gathers small writes, so short requests leave immediately.
        setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // EINPROGRESS is the normal answer of a non-blocking connect. One that succeeds at once
        // takes the same path, and establish() confirms both.
        if (::connect(m_fd, sockaddress, socklen_t(address.size())) == 0 || errno == EINPROGRESS) {
            m_state = State::Connecting;
            return Want::Write;
        }
        m_lastConnectError = posixError(errno);
    }
    m_state = State::Failed;
    return m_lastConnectError;
}

ns::Error Connection::handshakeError(int sslResult)
{
    // Looked at first, because a rejected certificate shows in sslResult only as a general
    // failure, while the verify result tells the reason. An expired certificate thus becomes
    // errSSLCertExpired rather than errSSLProtocol.
    long verify = SSL_get_verify_result(m_ssl);
    ERR_clear_error();
    m_state = State::Failed;
    if (verify != X509_V_OK) {
        std::string text = X509_verify_cert_error_string(verify);
        switch (verify) {
        case X509_V_ERR_CERT_HAS_EXPIRED:
        case X509_V_ERR_CERT_NOT_YET_VALID:
            return sslError(errSSLCertExpired, text);
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
            return sslError(errSSLNoRootCert, text);
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
            return sslError(errSSLBadCert, text);
        default:
            return sslError(errSSLXCertChainInvalid, text);
        }
    }
    if (sslResult == SSL_ERROR_SYSCALL || sslResult == SSL_ERROR_ZERO_RETURN)
        return sslError(errSSLClosedAbort, "The server closed the connection during the TLS handshake");
    return sslError(errSSLProtocol, "The TLS handshake failed");
}

// Goes as far as it can without blocking. Nothing means that the connection is ready for read()
// and write(); Read or Write means that m_fd has to become readable or writable before the next
// call. After a failure further calls return the same error.
ns::ErrorOr<Connection::Want> Connection::establish()
{
    switch (m_state) {
    case State::Established:
        return Want::Nothing;
    case State::Failed:
        return m_lastConnectError;
    case State::Resolving:
        return finishLookup();
    case State::Connecting: {
        // Still connecting until the socket turns writable (or fails); asked before that, the
        // checks below would take a connection in progress for a refused one.
        pollfd entry { m_fd, POLLOUT, 0 };
        if (::poll(&entry, 1, 0) == 0)
            return Want::Write;
        int error = 0;
        socklen_t length = sizeof error;
        // SO_ERROR hands over the result of the background connect, and reading it clears it.
        if (getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
            error = errno;
        if (error == EINPROGRESS || error == EALREADY)
            return Want::Write;
        if (error != 0) {
            m_lastConnectError = posixError(error);
            // Only a failed connect moves on to the next address; a failure in the tunnel or in
            // the TLS handshake ends the connection.
            return connectNextAddress();
        }
        // Writable again without an error means the connection is up, unless it is not.
        sockaddr_storage peer;
        socklen_t peerLength = sizeof peer;
        if (getpeername(m_fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) {
            // An unconnected socket without a recorded error is reported as refused, which tells
            // the caller more than ENOTCONN.
            m_lastConnectError = posixError(errno == ENOTCONN ? ECONNREFUSED : errno);
            return connectNextAddress();
        }
        if (m_tunnel) {
            m_state = State::Tunneling;
            return tunnel();
        }
        return startTLS();
    }
    case State::Tunneling:
        return tunnel();
    case State::Handshaking: {
        // SSL_get_error also looks at the thread's error queue, so an entry left by another
        // session would make this one seem to have failed.
        ERR_clear_error();
        int result = SSL_do_handshake(m_ssl);
        if (result == 1) {
            m_state = State::Established;
            return Want::Nothing;
        }
        int error = SSL_get_error(m_ssl, result);
        if (error == SSL_ERROR_WANT_READ)
            return Want::Read;
        if (error == SSL_ERROR_WANT_WRITE)
            return Want::Write;
        m_lastConnectError = handshakeError(error);
        return m_lastConnectError;
    }
    }
    return Want::Nothing;
}

// A count of 0 has two meanings: with want set there is nothing yet and the caller has to wait,
// with want Nothing the peer has ended the stream.
ns::ErrorOr<size_t> Connection::read(uint8_t* buffer, size_t length, Want& want)
{
    want = Want::Nothing;
    // A proxy's refusal of the tunnel, kept by httpConnectStep, comes out first, as if the server
    // had answered.
    if (!m_pending.empty()) {
        size_t count = std::min(length, m_pending.size());
        std::memcpy(buffer, m_pending.data(), count);
        m_pending.erase(0, count);
        return count;
    }
    if (!m_ssl) {
        while (true) {
            ssize_t count = ::recv(m_fd, buffer, length, 0);
            if (count >= 0)
                return size_t(count);
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                want = Want::Read;
                return size_t(0);
            }
            return posixError(errno);
        }
    }
    ERR_clear_error();
    // SSL_read takes its length as an int, so one call asks for at most 2^30 bytes.
    int count = SSL_read(m_ssl, buffer, int(std::min<size_t>(length, 1 << 30)));
    if (count > 0)
        return size_t(count);
    int error = SSL_get_error(m_ssl, count);
    switch (error) {
    case SSL_ERROR_WANT_READ:
        want = Want::Read;
        return size_t(0);
    case SSL_ERROR_WANT_WRITE:
        // TLS may have to send something of its own before it can go on reading, so a read can end
        // up waiting for the socket to turn writable.
        want = Want::Write;
        return size_t(0);
    case SSL_ERROR_ZERO_RETURN:
        // The peer ended the session with a close alert, so m_closedWithoutNotify is left alone.
        return size_t(0);
    case SSL_ERROR_SYSCALL:
        if (errno == 0 || errno == EAGAIN) {
            m_closedWithoutNotify = true; // the peer closed without a TLS close alert
            return size_t(0);
        }
        return posixError(errno);
    default:
        break;
    }
    // A peer that closes without its close notification has ended the connection; the response
    // parser decides whether what arrived is complete (a body that only the end of the connection
    // delimits cannot be), and says what was cut off if it is not.
    if (ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        ERR_clear_error();
        m_closedWithoutNotify = true;
        return size_t(0);
    }
    ERR_clear_error();
    return sslError(errSSLProtocol, "The TLS connection failed");
}

// May take fewer bytes than offered; the caller sends the rest. A count of 0 with want set means
// that nothing was accepted and the same call has to be repeated after the wait.
ns::ErrorOr<size_t> Connection::write(const uint8_t* bytes, size_t length, Want& want)
{
    want = Want::Nothing;
    if (!m_ssl) {
        while (true) {
            // MSG_NOSIGNAL turns a vanished peer into the error EPIPE instead of a SIGPIPE that
            // could end the process.
            ssize_t count = ::send(m_fd, bytes, length, MSG_NOSIGNAL);
            if (count >= 0)
                return size_t(count);
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                want = Want::Write;
                return size_t(0);
            }
            return posixError(errno);
        }
    }
    ERR_clear_error();
    // OpenSSL wants a write that could not finish repeated with the same buffer and contents, and
    // contextFor sets no mode that relaxes this. The caller must therefore keep the bytes in place
    // until they are accepted.
    int count = SSL_write(m_ssl, bytes, int(std::min<size_t>(length, 1 << 30)));
    if (count > 0)
        return size_t(count);
    int error = SSL_get_error(m_ssl, count);
    if (error == SSL_ERROR_WANT_READ) {
        want = Want::Read;
        return size_t(0);
    }
    if (error == SSL_ERROR_WANT_WRITE) {
        want = Want::Write;
        return size_t(0);
    }
    if (error == SSL_ERROR_SYSCALL && errno != 0)
        return posixError(errno);
    ERR_clear_error();
    // Other TLS failures look like the broken pipe that a plain socket reports when its peer is
    // gone.
    return posixError(EPIPE);
}

// Bytes held here or already decrypted inside OpenSSL do not make the socket readable, so a caller
// that only polled m_fd could wait for data it already has.
bool Connection::hasBufferedBytes() const { return !m_pending.empty() || (m_ssl && SSL_pending(m_ssl) > 0); }

ns::ErrorOr<Connection::Want> Connection::startTLS()
{
    if (!m_ssl) {
        m_state = State::Established;
        return Want::Nothing;
    }
    // The session gets the descriptor only now, because earlier it may have been a pipe, the
    // socket of a failed address or the plain-text talk with the proxy. The destructor still
    // closes it, since SSL_set_fd does not hand over ownership.
    SSL_set_fd(m_ssl, m_fd);
    SSL_set_connect_state(m_ssl);
    m_state = State::Handshaking;
    return establish();
}

ns::ErrorOr<Connection::Want> Connection::tunnel()
{
    // Both steps can be called again after a wait: m_tunnelStage and the two tunnel buffers keep
    // their place.
    auto want = m_tunnel->kind == ProxyTunnel::Kind::SOCKS5 ? socksStep() : httpConnectStep();
    if (want.isError()) {
        m_state = State::Failed;
        m_lastConnectError = want.error();
        return want;
    }
    if (*want != Want::Nothing)
        return want;
    if (m_tunnelRefused) {
        // The refusal is the answer; there is no server to speak TLS with.
        if (m_ssl) {
            SSL_free(m_ssl);
            // Without a session read() takes the plain path and gives out the refusal held in
            // m_pending.
            m_ssl = nullptr;
        }
        m_state = State::Established;
        return Want::Nothing;
    }
    return startTLS();
}

// The offset outlives the call, so after a partial send the next call goes on with the first
// unsent byte.
ns::ErrorOr<Connection::Want> Connection::sendTunnelBytes()
{
    while (m_tunnelOutOffset < m_tunnelOut.size()) {
        ssize_t count = ::send(
            m_fd, m_tunnelOut.data() + m_tunnelOutOffset, m_tunnelOut.size() - m_tunnelOutOffset, MSG_NOSIGNAL);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return Want::Write;
            return posixError(errno);
        }
        m_tunnelOutOffset += size_t(count);
    }
    return Want::Nothing;
}

// True with want Nothing: bytes were added to m_tunnelIn. True with want Read: none are there yet.
// False: the proxy closed the connection. A read takes whatever has arrived, up to 4096 bytes, so
// it can run past the end of a reply; that is why the steps check for surplus bytes.
ns::ErrorOr<bool> Connection::receiveTunnelBytes(Want& want)
{
    want = Want::Nothing;
    char buffer[4096];
    while (true) {
        ssize_t count = ::recv(m_fd, buffer, sizeof buffer, 0);
        if (count > 0) {
            m_tunnelIn.append(buffer, size_t(count));
            return true;
        }
        if (count == 0)
            return false;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            want = Want::Read;
            return true;
        }
        return posixError(errno);
    }
}

// Stage 0 builds the request, stage 1 sends it and stage 2 reads the answer up to its blank line.
ns::ErrorOr<Connection::Want> Connection::httpConnectStep()
{
    // A CONNECT answer longer than this is not a proxy's answer.
    static constexpr size_t kMaxConnectHead = 64 * 1024;
    // An IPv6 address needs brackets to keep its colons apart from the port's: "::1" and 443
    // become "[::1]:443".
    std::string authority = m_host.find(':') != std::string::npos ? "[" + m_host + "]" : m_host;
    authority += ":" + std::to_string(m_port);
    if (m_tunnelStage == 0) {
        m_tunnelOut = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
        for (auto& [name, value] : m_tunnel->connectFields) {
            // A line break inside a field would end it early and start another line of the
            // request, and a colon would cut the name short, so such fields are left out.
            if (name.find_first_of("\r\n:") != std::string::npos || value.find_first_of("\r\n") != std::string::npos)
                continue;
            m_tunnelOut += name + ": " + value + "\r\n";
        }
        m_tunnelOut += "\r\n";
        m_tunnelStage = 1;
    }
    if (m_tunnelStage == 1) {
        auto want = NS_TRY(sendTunnelBytes());
        if (want != Want::Nothing)
            return want;
        m_tunnelStage = 2;
    }
    while (true) {
        size_t end = m_tunnelIn.find("\r\n\r\n");
        if (end != std::string::npos) {
            // "HTTP/1.1 200 Connection established"
            auto& head = m_tunnelIn;
            int status = 0;
            // Twelve characters are the length of "HTTP/1.1 200", the shortest head with a full
            // status.
            if (head.size() >= 12 && head.compare(0, 5, "HTTP/") == 0) {
                size_t space = head.find(' ');
                if (space != std::string::npos && space + 4 <= head.size()) {
                    // "407" goes 4, 40, 407. A character that is no digit sets -1000, and a digit
                    // after it only takes the value further down, so "2x0" ends at -10000 and
                    // fails the check below.
                    for (size_t i = space + 1; i < space + 4; ++i)
                        status
                            = std::isdigit(static_cast<unsigned char>(head[i])) ? status * 10 + (head[i] - '0') : -1000;
                }
            }
            if (status < 100)
                return networkError(kCFErrorHTTPSProxyConnectionFailure, "The proxy's answer to CONNECT is not HTTP");
            if (status >= 200 && status < 300) {
                // The TLS handshake reads from the socket itself and would miss bytes already
                // taken into m_tunnelIn, so an answer with anything after its blank line is an
                // error.
                if (end + 4 != head.size())
                    return networkError(
                        kCFErrorHTTPSProxyConnectionFailure, "The proxy sent bytes before the tunnel was used");
                m_tunnelIn.clear();
                return Want::Nothing;
            }
            // Any other status from 100 up is a refusal. Its head, and what has arrived of its
            // body, move to m_pending, so the reader sees a 407, for instance, as an ordinary
            // response.
            m_tunnelRefused = true;
            m_pending = std::move(m_tunnelIn);
            m_tunnelIn.clear();
            return Want::Nothing;
        }
        if (m_tunnelIn.size() > kMaxConnectHead)
            return networkError(kCFErrorHTTPParseFailure, "The proxy's answer to CONNECT is too long");
        Want want;
        bool open = NS_TRY(receiveTunnelBytes(want));
        if (want != Want::Nothing)
            return want;
        if (!open)
            return networkError(
                kCFErrorHTTPSProxyConnectionFailure, "The proxy closed the connection instead of opening a tunnel");
    }
}

static const char* socksReplyText(uint8_t reply)
{
    switch (reply) {
    case 1:
        return "general failure";
    case 2:
        return "connection not allowed by its rules";
    case 3:
        return "network unreachable";
    case 4:
        return "host unreachable";
    case 5:
        return "connection refused";
    case 6:
        return "time to live expired";
    case 7:
        return "command not supported";
    case 8:
        return "address type not supported";
    default:
        return "unknown reply";
    }
}

// Stage 0 prepares the greeting, 1 sends it, 2 reads the chosen method and prepares the request, 3
// sends that and 4 reads the reply. A break leaves only the switch, so the loop goes straight on
// to the next stage until a wait, an error or the end.
ns::ErrorOr<Connection::Want> Connection::socksStep()
{
    while (true) {
        switch (m_tunnelStage) {
        case 0:
            // Version 5, one method: no authentication.
            m_tunnelOut = std::string("\x05\x01\x00", 3);
            m_tunnelOutOffset = 0;
            m_tunnelStage = 1;
            break;
        case 1:
        case 3: {
            auto want = NS_TRY(sendTunnelBytes());
            if (want != Want::Nothing)
                return want;
            m_tunnelStage++;
            break;
        }
        case 2:
        case 4: {
            size_t needed = 2;
            if (m_tunnelStage == 4) {
                // Five bytes are enough to tell the length of the reply: the fourth is the type of
                // its address, and the fifth is the length when that address is a name.
                needed = 5;
                if (m_tunnelIn.size() >= 5) {
                    switch (uint8_t(m_tunnelIn[3])) {
                    case 1:
                        needed = 4 + 4 + 2;
                        break;
                    case 4:
                        needed = 4 + 16 + 2;
                        break;
                    case 3:
                        // A name of 9 characters makes a reply of 4 + 1 + 9 + 2 = 16 bytes; IPv4
                        // makes 10 and IPv6 makes 22.
                        needed = 4 + 1 + uint8_t(m_tunnelIn[4]) + 2;
                        break;
                    default:
                        if (m_tunnelIn[0] == 5 && m_tunnelIn[1] == 0)
                            return networkError(kCFSOCKS5ErrorBadResponseAddr, "The SOCKS proxy's reply is malformed");
                        // A refusal or a wrong version may come with an unknown address type. Five
                        // bytes will do then, and the checks below report the real cause.
                        needed = 5;
                        break;
                    }
                }
            }
            if (m_tunnelIn.size() < needed) {
                Want want;
                bool open = NS_TRY(receiveTunnelBytes(want));
                if (want != Want::Nothing)
                    return want;
                if (!open)
                    return networkError(kCFErrorHTTPProxyConnectionFailure,
                        "The SOCKS proxy closed the connection during its handshake");
                // Back round the loop to work out the length again, since the new bytes may have
                // revealed the address type.
                break;
            }
            if (m_tunnelIn[0] != 5)
                return networkError(kCFSOCKSErrorUnsupportedServerVersion, "The proxy does not speak SOCKS version 5");
            if (m_tunnelStage == 2) {
                // The proxy has nothing more to say before it gets the request, so surplus bytes
                // mean a malformed reply.
                if (m_tunnelIn.size() != 2)
                    return networkError(kCFSOCKS5ErrorBadResponseAddr, "The SOCKS proxy's reply is malformed");
                if (m_tunnelIn[1] != 0)
                    return networkError(kCFSOCKS5ErrorNoAcceptableMethod,
                        "The SOCKS proxy asks for an authentication method this client does not offer");
                m_tunnelIn.clear();
                // CONNECT to the host by address when it is a literal, by name otherwise.
                m_tunnelOut = std::string("\x05\x01\x00", 3);
                in_addr address4;
                in6_addr address6;
                if (inet_pton(AF_INET, m_host.c_str(), &address4) == 1) {
                    m_tunnelOut += '\x01';
                    // in_addr is already in network byte order, so its bytes go out as they are.
                    m_tunnelOut.append(reinterpret_cast<const char*>(&address4), 4);
                } else if (inet_pton(AF_INET6, m_host.c_str(), &address6) == 1) {
                    m_tunnelOut += '\x04';
                    m_tunnelOut.append(reinterpret_cast<const char*>(&address6), 16);
                } else {
                    m_tunnelOut += '\x03';
                    // Fits one byte, because open() turned away names longer than 255.
                    m_tunnelOut += char(m_host.size());
                    m_tunnelOut += m_host;
                }
                // High byte first: port 443 is sent as 0x01 0xbb.
                m_tunnelOut += char(m_port >> 8);
                m_tunnelOut += char(m_port & 0xff);
                m_tunnelOutOffset = 0;
                m_tunnelStage = 3;
                break;
            }
            // Checked before the exact size, because a refusal with an unknown address type may be
            // longer than the five bytes asked for.
            if (uint8_t reply = uint8_t(m_tunnelIn[1]); reply != 0) {
                return networkError(kCFErrorHTTPProxyConnectionFailure,
                    "The SOCKS proxy could not connect to " + m_host + ":" + std::to_string(m_port) + " ("
                        + socksReplyText(reply) + ")");
            }
            if (m_tunnelIn.size() != needed)
                return networkError(kCFSOCKS5ErrorBadResponseAddr, "The SOCKS proxy sent more than its reply");
            m_tunnelIn.clear();
            return Want::Nothing;
        }
        default:
            return Want::Nothing;
        }
    }
}

// Tells whether a connection kept open can carry another request. The peek takes nothing from the
// socket: 0 means that the peer has closed, a byte means data nobody asked for, and only "would
// block" means open and quiet. Under TLS any waiting record counts against it, even one without
// application data, because the raw socket is asked.
bool Connection::isIdleAndUsable() const
{
    if (m_state != State::Established || hasBufferedBytes())
        return false;
    char probe;
    ssize_t count = ::recv(m_fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    return count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

} // namespace net
