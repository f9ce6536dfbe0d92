#pragma once

#include "ns/Bundle.h"
#include "ns/Locale.h"
#include "ns/TimeZone.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace test {

// What "local" means to the process (the default time zone, the current locale and the user's
// preferred languages) is global. A guard notes all three when it is made and puts them back when
// it goes, so a test may set any of them without the tests after it seeing the change.
class RegionGuard {
public:
    RegionGuard()
        : m_zone(ns::TimeZone::defaultTimeZone())
        , m_zoneFollowedSystem(m_zone == ns::TimeZone::systemTimeZone())
        , m_locale(ns::Locale::current())
        , m_languages(ns::Bundle::preferredLanguages())
    {
    }
    // Also makes `zone` the default time zone while the guard lives.
    explicit RegionGuard(std::string_view zone)
        : RegionGuard()
    {
        setZone(zone);
    }
    ~RegionGuard()
    {
        if (m_zoneFollowedSystem)
            ns::TimeZone::resetDefaultTimeZone();
        else
            ns::TimeZone::setDefaultTimeZone(m_zone);
        ns::Locale::setCurrent(m_locale);
        ns::Bundle::setPreferredLanguages(m_languages);
    }
    RegionGuard(const RegionGuard&) = delete;
    RegionGuard& operator=(const RegionGuard&) = delete;

    static void setZone(std::string_view name)
    {
        auto zone = ns::TimeZone::named(name);
        EXPECT_TRUE(zone) << name;
        if (zone)
            ns::TimeZone::setDefaultTimeZone(*zone);
    }

private:
    ns::TimeZone m_zone;
    bool m_zoneFollowedSystem;
    ns::Locale m_locale;
    std::vector<std::string> m_languages;
};

} // namespace test
