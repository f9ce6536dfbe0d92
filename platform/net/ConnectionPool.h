#pragma once

#include "net/Connection.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace net {

// Idle kept-alive connections, shared by key: streams that ask for a persistent connection with the
// same sharing key, scheme, host, port and TLS settings take turns on one connection.
class ConnectionPool {
public:
    static ConnectionPool& shared();

    // An idle connection for the key that the server has not closed meanwhile, or nothing.
    std::unique_ptr<Connection> take(const std::string& key);
    // Keeps a connection whose last response allowed reuse. Answers a token naming it.
    uint64_t put(const std::string& key, std::unique_ptr<Connection>);
    // Closes the connection of a token if it is still idle.
    void drop(uint64_t token);
    void removeAll();
    size_t idleCount() const;

    static constexpr size_t kMaxIdleConnections = 16;

private:
    struct Entry {
        std::string key;
        uint64_t token;
        std::unique_ptr<Connection> connection;
    };
    // Guards: m_idle, m_nextToken.
    mutable std::mutex m_lock;
    std::vector<Entry> m_idle;
    uint64_t m_nextToken { 1 };
};

} // namespace net
