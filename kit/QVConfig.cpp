#include "kit/QVConfig.h"

QVConfig& QVConfig::defaultConfig()
{
    static QVConfig* s_config = new QVConfig;
    return *s_config;
}

void QVConfig::setConfigs(ns::Dictionary configs) { m_configs = std::move(configs); }

const ns::Value& QVConfig::objectForKey(std::string_view key) const { return m_configs.get(key); }

int64_t QVConfig::integerForKey(std::string_view key) const { return objectForKey(key).integerValue(); }

bool QVConfig::boolForKey(std::string_view key) const { return objectForKey(key).boolValue(); }

double QVConfig::doubleForKey(std::string_view key) const { return objectForKey(key).doubleValue(); }
