#pragma once

#include "support/Ports.h"
#include "support/TestSupport.h"

#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace servers {

// A child process that is stopped by its pid when the object goes away.
class Process {
public:
    Process() = default;
    explicit Process(pid_t pid)
        : m_pid(pid)
    {
    }
    ~Process() { stop(); }
    Process(Process&& other) noexcept
        : m_pid(other.m_pid)
    {
        other.m_pid = -1;
    }
    Process& operator=(Process&&) noexcept;
    void stop();
    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid { -1 };
};

using test::freePort;
using test::waitForPort;

// nginx with the project's test configuration, a document root of known files, a TLS listener
// with a certificate for 127.0.0.1 signed by a CA of its own (caPath()).
class Nginx {
public:
    static std::unique_ptr<Nginx> start(uint16_t apachePort = 0);
    uint16_t port() const { return m_port; }
    uint16_t tlsPort() const { return m_tlsPort; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }
    std::string tlsURL(const std::string& path) const
    {
        return "https://127.0.0.1:" + std::to_string(m_tlsPort) + path;
    }
    std::filesystem::path root() const { return m_dir.path() / "www"; }
    std::filesystem::path caPath() const { return m_dir.path() / "ca.pem"; }
    // The access log's lines: "<connection> <request on it> <method> <uri>".
    // nginx writes a line once it has sent the response, which may be after the client read it,
    // so this waits (bounded) until at least `expectedLines` are there.
    std::vector<std::string> accessLog(size_t expectedLines = 0) const;
    // The same lines as "<method> <uri> <status>".
    std::vector<std::string> statusLog(size_t expectedLines = 0) const;
    void stop() { m_process.stop(); }

private:
    std::vector<std::string> readLog(const std::string& name, size_t expectedLines) const;
    test::TempDir m_dir;
    uint16_t m_port { 0 };
    uint16_t m_tlsPort { 0 };
    Process m_process;
};

class Apache {
public:
    static std::unique_ptr<Apache> start();
    // The one user of /basic and /digest.
    static const char* user() { return "ada"; }
    static const char* password() { return "s3cret pass"; }
    uint16_t port() const { return m_port; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }

private:
    test::TempDir m_dir;
    uint16_t m_port { 0 };
    Process m_process;
};

// A Python server of this folder that prints its port on its first line, stopped by its pid.
class ScriptServer {
public:
    static std::unique_ptr<ScriptServer> start(const std::string& script, const std::vector<std::string>& args = {});
    uint16_t port() const { return m_port; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }

private:
    uint16_t m_port { 0 };
    Process m_process;
};

// An HTTP proxy: squid (optionally asking every client for Basic credentials) or tinyproxy. Both
// open CONNECT tunnels to any port of 127.0.0.1.
class Proxy {
public:
    enum class Kind { Squid, Tinyproxy };
    static std::unique_ptr<Proxy> startSquid(bool requireCredentials = false);
    // squid handing every request for a named host to the HTTP server at 127.0.0.1:`parentPort` (so
    // host names need not resolve here; addresses of 127.0.0.1 it reaches itself), asking for Basic
    // credentials only for URL paths matching the regular expression `protectedPaths`.
    static std::unique_ptr<Proxy> startSquidBefore(uint16_t parentPort, const std::string& protectedPaths);
    static std::unique_ptr<Proxy> startTinyproxy();
    // The credentials squid accepts when it asks for them.
    static const char* user() { return "proxyuser"; }
    static const char* password() { return "pr0xy pass"; }
    uint16_t port() const { return m_port; }
    // The lines of its log that name `needle` (a URL, or "CONNECT 127.0.0.1:port"). Waits (bounded)
    // until at least `expected` are there: the proxy logs after it answered.
    std::vector<std::string> logLinesWith(const std::string& needle, size_t expected = 1) const;

private:
    static std::unique_ptr<Proxy> startSquidOnce(bool requireCredentials, const std::string& extraLines = {});
    static std::unique_ptr<Proxy> startTinyproxyOnce();
    Kind m_kind { Kind::Squid };
    test::TempDir m_dir;
    uint16_t m_port { 0 };
    Process m_process;
};

// socks5_server.py: a SOCKS5 proxy that logs each CONNECT as "<address type> <host> <port>".
class Socks5Proxy {
public:
    // "relay", "refuse" or "password-only".
    static std::unique_ptr<Socks5Proxy> start(const std::string& behaviour = "relay");
    uint16_t port() const { return m_server->port(); }
    std::vector<std::string> connects() const;

private:
    test::TempDir m_dir;
    std::unique_ptr<ScriptServer> m_server;
};

// One of the broken servers of broken_server.py.
class BrokenServer {
public:
    static std::unique_ptr<BrokenServer> start(const std::string& behaviour);
    std::string url(const std::string& path) const { return m_server->url(path); }

private:
    std::unique_ptr<ScriptServer> m_server;
};

// A name server that answers slowly: while the guard lives, every host name is looked up by
// holding the lookup until release() (or a bound of 20 s) and then answering 127.0.0.1, or no
// address for a name under "nowhere.". The system's resolver comes back when the guard goes.
class HeldResolver {
public:
    HeldResolver();
    ~HeldResolver();
    HeldResolver(const HeldResolver&) = delete;
    HeldResolver& operator=(const HeldResolver&) = delete;

    void release();
    // Lookups that have started (held or answered), and those answered.
    int lookupsStarted() const;
    int lookupsAnswered() const;

private:
    struct Gate;
    std::shared_ptr<Gate> m_gate;
};

} // namespace servers
