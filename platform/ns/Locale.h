#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ns {

// A locale by its identifier ("en_US", "zh_Hans_CN", "en_US_POSIX"). The current locale comes from
// the environment (LC_ALL, LC_MESSAGES, LANG) unless the device or a test sets it.
class Locale {
public:
    explicit Locale(std::string_view identifier);

    static Locale current();
    static void setCurrent(const Locale&);
    static void resetCurrent();
    // The fixed locale for machine-readable dates and numbers.
    static Locale posix() { return Locale("en_US_POSIX"); }

    const std::string& identifier() const { return m_identifier; }
    std::string languageCode() const;
    // Nothing when the identifier names no region.
    std::optional<std::string> countryCode() const;

    bool operator==(const Locale& other) const { return m_identifier == other.m_identifier; }

private:
    std::string m_identifier;
};

} // namespace ns
