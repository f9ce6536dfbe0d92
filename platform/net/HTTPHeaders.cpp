/*
 * Stores header fields as a flat vector of name and value pairs and finds them by a linear scan
 * that ignores ASCII case. add() may leave several fields of one name, and the lookups differ in
 * how they show them: get() joins the values, all() keeps them apart and dictionary() makes one
 * entry of them. The free functions do the case and whitespace work on plain text.
 */
#include "net/HTTPHeaders.h"

#include <algorithm>

namespace net {

// Only A to Z change, whatever the locale; bytes above 0x7f pass through as they are.
static char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// The second text is indexed by the length of the first, so a shorter one would be read past its
// end; equalsIgnoringCase() compares the sizes before it calls this.
bool equalsIgnoringCaseSameLength(std::string_view a, std::string_view b)
{
    for (size_t i = 0; i < a.size(); ++i) {
        if (lowerASCII(a[i]) != lowerASCII(b[i]))
            return false;
    }
    return true;
}

std::string toLower(std::string_view text)
{
    std::string result(text);
    for (auto& c : result)
        c = lowerASCII(c);
    return result;
}

// The result is a view into the caller's text and must not outlive it; text of nothing but
// whitespace gives an empty view.
std::string_view trimWhitespace(std::string_view text)
{
    while (
        !text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r' || text.front() == '\n'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

void HTTPHeaders::set(std::string_view name, std::string_view value)
{
    auto it
        = std::find_if(m_fields.begin(), m_fields.end(), [&](auto& f) { return equalsIgnoringCase(f.first, name); });
    if (it == m_fields.end()) {
        m_fields.emplace_back(std::string(name), std::string(value));
        return;
    }
    // Just the value changes: setting "host" over a stored "Host" keeps the old spelling.
    it->second = std::string(value);
    auto first = it - m_fields.begin();
    std::erase_if(m_fields, [&, index = ptrdiff_t(0)](auto& f) mutable {
        bool drop = index > first && equalsIgnoringCase(f.first, name);
        ++index;
        return drop;
    });
}

void HTTPHeaders::add(std::string name, std::string value)
{
    // A message usually has a handful of fields: room for them at once rather than growing by steps.
    if (m_fields.empty())
        m_fields.reserve(8);
    m_fields.emplace_back(std::move(name), std::move(value));
}

void HTTPHeaders::remove(std::string_view name)
{
    std::erase_if(m_fields, [&](auto& f) { return equalsIgnoringCase(f.first, name); });
}

void HTTPHeaders::appendToLastValue(std::string_view text)
{
    if (!m_fields.empty())
        m_fields.back().second.append(" ").append(text);
}

bool HTTPHeaders::contains(std::string_view name) const
{
    return std::any_of(m_fields.begin(), m_fields.end(), [&](auto& f) { return equalsIgnoringCase(f.first, name); });
}

std::optional<std::string> HTTPHeaders::get(std::string_view name) const
{
    std::optional<std::string> result;
    for (auto& [fieldName, value] : m_fields) {
        if (!equalsIgnoringCase(fieldName, name))
            continue;
        // This tests for an earlier field, not for an empty value: an empty first value followed
        // by "b" gives ", b".
        if (result)
            result->append(", ").append(value);
        else
            result = value;
    }
    return result;
}

std::vector<std::string> HTTPHeaders::all(std::string_view name) const
{
    std::vector<std::string> result;
    for (auto& [fieldName, value] : m_fields) {
        if (equalsIgnoringCase(fieldName, name))
            result.push_back(value);
    }
    return result;
}

ns::Dictionary HTTPHeaders::dictionary() const
{
    ns::Dictionary result;
    result.reserve(m_fields.size());
    for (size_t i = 0; i < m_fields.size(); ++i) {
        const std::string& name = m_fields[i].first;
        const std::string& value = m_fields[i].second;
        auto sameName = [&](const Field& field) { return equalsIgnoringCase(field.first, name); };
        // A repeated field was merged into the entry of its first occurrence.
        if (std::any_of(m_fields.begin(), m_fields.begin() + ptrdiff_t(i), sameName))
            continue;
        // For A: 1, B: 2, a: 3 the first round finds the later "a" and stores "1, 3" under "A", B
        // is stored as it is, and the third round is skipped above.
        if (std::none_of(m_fields.begin() + ptrdiff_t(i) + 1, m_fields.end(), sameName))
            result.appendUnchecked(name, ns::Value(value));
        else
            result.appendUnchecked(name, ns::Value(*get(name)));
    }
    return result;
}

} // namespace net
