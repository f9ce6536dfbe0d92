#pragma once

#include "ns/Value.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace net {

// Header fields in the order they were received or set. Names compare without regard to case, as
// HTTP says; the spelling of the first occurrence is what the merged dictionary shows.
class HTTPHeaders {
public:
    using Field = std::pair<std::string, std::string>;

    // Replaces every field of that name with one field (kept at the first one's position).
    void set(std::string_view name, std::string_view value);
    void add(std::string name, std::string value);
    void remove(std::string_view name);
    // Continues the last field (a folded line of an old server).
    void appendToLastValue(std::string_view);
    bool contains(std::string_view name) const;
    // The value of a field; repeated fields are joined with ", " as the platform merges them.
    std::optional<std::string> get(std::string_view name) const;
    // Every value of a field, one per line received (Set-Cookie lines must never be merged).
    std::vector<std::string> all(std::string_view name) const;

    const std::vector<Field>& fields() const { return m_fields; }
    size_t size() const { return m_fields.size(); }
    bool empty() const { return m_fields.empty(); }
    // The merged fields as the platform's header dictionary (one entry per name).
    ns::Dictionary dictionary() const;

private:
    std::vector<Field> m_fields;
};

// The bytes a token (a method, a field name) may hold: visible ASCII other than the separators.
inline constexpr std::array<bool, 256> kHTTPTokenCharacters = [] {
    std::array<bool, 256> table {};
    for (int c = '!'; c < 0x7f; ++c)
        table[size_t(c)] = true;
    for (char c : std::string_view("()<>@,;:\\\"/[]?={}"))
        table[static_cast<unsigned char>(c)] = false;
    return table;
}();
inline bool isHTTPTokenCharacter(unsigned char c) { return kHTTPTokenCharacters[c]; }

// Compares two texts of the same length.
bool equalsIgnoringCaseSameLength(std::string_view, std::string_view);
// Most names a header lookup meets differ in length; those are told apart without a call.
inline bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && equalsIgnoringCaseSameLength(a, b);
}
std::string toLower(std::string_view);
std::string_view trimWhitespace(std::string_view);

} // namespace net
