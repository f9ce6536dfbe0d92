/*
 * Keeps idle connections in one list, longest idle first, under a single mutex. A connection being
 * discarded is first moved into a local declared before the lock, so its destructor runs after the
 * mutex is released and other threads don't wait for it.
 */
#include "net/ConnectionPool.h"

namespace net {

ConnectionPool& ConnectionPool::shared()
{
    static ConnectionPool* s_pool = new ConnectionPool;
    return *s_pool;
}

// Tries matches from the longest idle on, discarding each that fails isIdleAndUsable until one
// passes; null when none does.
std::unique_ptr<Connection> ConnectionPool::take(const std::string& key)
{
    std::vector<std::unique_ptr<Connection>> dead;
    std::unique_ptr<Connection> result;
    {
        std::lock_guard lock(m_lock);
        for (auto it = m_idle.begin(); it != m_idle.end();) {
            if (it->key != key) {
                ++it;
                continue;
            }
            auto connection = std::move(it->connection);
            it = m_idle.erase(it);
            if (connection->isIdleAndUsable()) {
                result = std::move(connection);
                break;
            }
            dead.push_back(std::move(connection));
        }
    }
    return result;
}

uint64_t ConnectionPool::put(const std::string& key, std::unique_ptr<Connection> connection)
{
    std::unique_ptr<Connection> evicted;
    std::lock_guard lock(m_lock);
    // The front entry has been idle longest, so it makes room.
    if (m_idle.size() >= kMaxIdleConnections) {
        evicted = std::move(m_idle.front().connection);
        m_idle.erase(m_idle.begin());
    }
    uint64_t token = m_nextToken++;
    m_idle.push_back(Entry { key, token, std::move(connection) });
    return token;
}

// Tokens come from a counter that only grows, so one whose connection was already taken or evicted
// matches nothing here.
void ConnectionPool::drop(uint64_t token)
{
    std::unique_ptr<Connection> dropped;
    std::lock_guard lock(m_lock);
    for (auto it = m_idle.begin(); it != m_idle.end(); ++it) {
        if (it->token == token) {
            dropped = std::move(it->connection);
            m_idle.erase(it);
            break;
        }
    }
}

void ConnectionPool::removeAll()
{
    std::vector<Entry> entries;
    std::lock_guard lock(m_lock);
    entries.swap(m_idle);
}

size_t ConnectionPool::idleCount() const
{
    std::lock_guard lock(m_lock);
    return m_idle.size();
}

} // namespace net
