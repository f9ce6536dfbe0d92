#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

// Takes over URL building when set on the builder.
class QVURLBuilderDelegate {
public:
    virtual ~QVURLBuilderDelegate() = default;
    // An answer replaces the built URL; nothing lets the builder build its own.
    virtual std::optional<std::string> URLWithPath(const std::string& path, const std::string& server) = 0;
};

// Names the maker's servers from the configured prefix and domain and builds versioned URLs of
// their resources: every URL says which idiom asks ("ver") and which build ("app_ver").
class QVURLBuilder {
public:
    static QVURLBuilder& defaultBuilder();

    std::string URLWithPath(const std::string& path, const std::string& server) const;
    std::string URLWithPath(const std::string& path) const;
    std::string appURLWithPath(const std::string& path, const std::string& server) const;
    std::string appURLWithPath(const std::string& path) const;

    // The server names are fixed when the builder is made; a later prefix or domain changes only
    // the stored values.
    const std::string& dataServer() const { return m_dataServer; }
    const std::string& injectServer() const { return m_injectServer; }
    const std::string& pushServer() const { return m_pushServer; }
    const std::string& checkServer() const { return m_checkServer; }
    std::string prefix() const;
    void setPrefix(std::string);
    std::string domain() const;
    void setDomain(std::string);
    std::shared_ptr<QVURLBuilderDelegate> delegate() const;
    void setDelegate(const std::shared_ptr<QVURLBuilderDelegate>&);

    // Names the servers again from the configuration now, as a builder made afresh would: one
    // process may stand for devices of different configurations one after the other.
    static void rebuildDefaultBuilderForTesting();

private:
    QVURLBuilder();

    // Guards: m_prefix, m_domain, m_delegate.
    mutable std::mutex m_lock;
    std::string m_prefix;
    std::string m_domain;
    std::weak_ptr<QVURLBuilderDelegate> m_delegate;
    std::string m_dataServer;
    std::string m_injectServer;
    std::string m_pushServer;
    std::string m_checkServer;
};
