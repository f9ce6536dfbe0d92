/*
 * Builds errors and their texts: the user info's description is used when it holds one, otherwise
 * a sentence made from domain and code, and the log form embeds whichever was chosen.
 */
#include "ns/Error.h"

namespace ns {

Error::Error(std::string domain, int64_t code, Dictionary userInfo)
    : m_domain(std::move(domain))
    , m_code(code)
    , m_userInfo(std::move(userInfo))
{
}

Error Error::withDescription(std::string domain, int64_t code, std::string description)
{
    Dictionary info;
    info.set(NSLocalizedDescriptionKey, Value(std::move(description)));
    return Error(std::move(domain), code, std::move(info));
}

std::string Error::localizedDescription() const
{
    const Value& description = m_userInfo.get(NSLocalizedDescriptionKey);
    // Only a string counts; a value of another type under the key is passed over, not converted.
    if (description.isString())
        return description.string();
    return "The operation couldn\xE2\x80\x99t be completed. (" + m_domain + " error " + std::to_string(m_code) + ".)";
}

std::string Error::description() const
{
    std::string out
        = "Error Domain=" + m_domain + " Code=" + std::to_string(m_code) + " \"" + localizedDescription() + "\"";
    // Empty user info leaves the suffix out altogether.
    if (!m_userInfo.empty())
        out += " UserInfo=" + Value(m_userInfo).description();
    return out;
}

} // namespace ns
