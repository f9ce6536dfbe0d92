/*
 * Lookups read the current set through one atomic pointer, which writers replace under a lock and
 * readers load without one.
 */
#include "kit/QVConfig.h"

QVConfig& QVConfig::defaultConfig()
{
    static QVConfig* s_config = new QVConfig;
    return *s_config;
}

QVConfig::QVConfig()
{
    // An empty set comes first, so configs() has something to dereference before setConfigs() is
    // called.
    m_given.push_back(std::make_unique<const ns::Dictionary>());
    m_configs.store(m_given.back().get(), std::memory_order_release);
}

void QVConfig::setConfigs(ns::Dictionary configs)
{
    // Two writers must not grow the vector at once.
    std::lock_guard lock(m_lock);
    m_given.push_back(std::make_unique<const ns::Dictionary>(std::move(configs)));
    m_configs.store(m_given.back().get(), std::memory_order_release);
}

const ns::Value& QVConfig::objectForKey(std::string_view key) const { return configs().get(key); }

int64_t QVConfig::integerForKey(std::string_view key) const { return objectForKey(key).integerValue(); }

bool QVConfig::boolForKey(std::string_view key) const { return objectForKey(key).boolValue(); }

double QVConfig::doubleForKey(std::string_view key) const { return objectForKey(key).doubleValue(); }
