/*
 * Builds the http URLs of the configured servers, whose names are made from a prefix and a domain
 * at construction. App paths are first placed under "/app/" and the service name, then every path
 * goes through the two-argument URLWithPath. There a delegate may supply the whole URL; otherwise
 * idiom and app version are appended as query fields. m_lock guards the prefix, domain and
 * delegate, while the server names are read without it.
 */
#include "kit/QVURLBuilder.h"

#include "kit/QVConfig.h"
#include "kit/QVDeviceTraits.h"
#include "ns/Format.h"

QVURLBuilder& QVURLBuilder::defaultBuilder()
{
    static QVURLBuilder* builder = new QVURLBuilder;
    return *builder;
}

QVURLBuilder::QVURLBuilder()
{
    auto& config = QVConfig::defaultConfig();
    m_prefix = config.objectForKey(QVServerDefaultPrefix).stringValue();
    m_domain = config.objectForKey(QVServerDefaultDomain).stringValue();
    // With prefix "p" and domain "d.e" this gives "p-cdn.d.e".
    m_dataServer = ns::format("%@-cdn.%@", m_prefix, m_domain);
    m_injectServer = ns::format("%@-inject.%@", m_prefix, m_domain);
    m_pushServer = ns::format("%@-push.%@", m_prefix, m_domain);
    m_checkServer = ns::format("%@-check.%@", m_prefix, m_domain);
}

void QVURLBuilder::rebuildDefaultBuilderForTesting()
{
    // Built before the lock is taken, then moved over member by member: references to the default
    // builder stay valid and its delegate is kept.
    QVURLBuilder fresh;
    auto& builder = defaultBuilder();
    std::lock_guard lock(builder.m_lock);
    builder.m_prefix = std::move(fresh.m_prefix);
    builder.m_domain = std::move(fresh.m_domain);
    builder.m_dataServer = std::move(fresh.m_dataServer);
    builder.m_injectServer = std::move(fresh.m_injectServer);
    builder.m_pushServer = std::move(fresh.m_pushServer);
    builder.m_checkServer = std::move(fresh.m_checkServer);
}

std::string QVURLBuilder::URLWithPath(const std::string& path, const std::string& server) const
{
    // The strong reference keeps the delegate alive during the call. m_lock is already released,
    // so the delegate may use the builder's accessors without deadlock.
    if (auto delegate = this->delegate()) {
        if (auto answer = delegate->URLWithPath(path, server))
            return *answer;
    }
    // "/list" gets "?ver=iphone&app_ver=12", while "/list?p=2" gets "&ver=iphone&app_ver=12".
    // Nothing is put between server and path, so the path must bring its own leading "/".
    const char* separator = path.find('?') == std::string::npos ? "?" : "&";
    bool pad = QVDeviceTraits::current().idiom == QVDeviceTraits::Idiom::Pad;
    auto idiom = ns::format("%sver=%s", separator, pad ? "hd" : "iphone");
    auto version = ns::format("&app_ver=%ld", long(QVConfig::defaultConfig().integerForKey(QVAppIntVersion)));
    return ns::format("http://%@%@%@%@", server, path, idiom, version);
}

std::string QVURLBuilder::URLWithPath(const std::string& path) const { return URLWithPath(path, m_dataServer); }

std::string QVURLBuilder::appURLWithPath(const std::string& path, const std::string& server) const
{
    std::string base = ns::format("/app/%@/", QVConfig::defaultConfig().objectForKey(QVAppServiceName).stringValue());
    // Joined as a path component: one "/" between the two, none at the end.
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    // With service "news", "//top/" becomes "/app/news/top"; an empty path or one of slashes alone
    // gives "/app/news".
    size_t start = path.find_first_not_of('/');
    std::string component = start == std::string::npos ? std::string() : path.substr(start);
    while (!component.empty() && component.back() == '/')
        component.pop_back();
    std::string joined = component.empty() ? base : base + "/" + component;
    return URLWithPath(joined, server);
}

std::string QVURLBuilder::appURLWithPath(const std::string& path) const { return appURLWithPath(path, m_dataServer); }

std::string QVURLBuilder::prefix() const
{
    std::lock_guard lock(m_lock);
    return m_prefix;
}

void QVURLBuilder::setPrefix(std::string prefix)
{
    std::lock_guard lock(m_lock);
    m_prefix = std::move(prefix);
}

std::string QVURLBuilder::domain() const
{
    std::lock_guard lock(m_lock);
    return m_domain;
}

void QVURLBuilder::setDomain(std::string domain)
{
    std::lock_guard lock(m_lock);
    m_domain = std::move(domain);
}

std::shared_ptr<QVURLBuilderDelegate> QVURLBuilder::delegate() const
{
    std::lock_guard lock(m_lock);
    // Null once the delegate's owners have let it go; the builder then builds its own URLs again.
    return m_delegate.lock();
}

void QVURLBuilder::setDelegate(const std::shared_ptr<QVURLBuilderDelegate>& delegate)
{
    std::lock_guard lock(m_lock);
    // Held weakly, so the caller must keep the delegate alive for as long as it should answer.
    m_delegate = delegate;
}
