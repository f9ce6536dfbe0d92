#pragma once

#include "ns/Error.h"

#include <optional>
#include <string>
#include <vector>

class ALCustomVariableBuffer;
class ALEvent;
class ALReferrer;

// Turns one stamped event into its "/__utm.gif" hit strings, one per account id.
class ALHitBuilder {
public:
    static constexpr const char* kPixelPath = "/__utm.gif";
    static constexpr const char* kVersion = "4.9.1mi";

    const std::vector<std::string>& accountIDs() const { return m_accountIDs; }
    void setAccountIDs(std::vector<std::string> ids) { m_accountIDs = std::move(ids); }

    // One hit string per account id, in account order (the event keeps the last id). A transaction
    // or item event without its record is refused: it has no request to make.
    ns::ErrorOr<std::vector<std::string>> constructHitRequestPath(ALEvent&, const ALReferrer*) const;

    std::string constructPageviewRequestPath(const ALEvent&) const;
    std::string constructEventRequestPath(const ALEvent&) const;
    std::string constructTransactionRequestPath(const ALEvent&) const;
    std::string constructItemRequestPath(const ALEvent&) const;
    static std::string getEscapedCookieString(const ALEvent&, const ALReferrer*);
    static std::string customVariableParamsForEvent(const ALEvent&);
    static std::string x10ProjectForProjectNumber(unsigned project, const ALCustomVariableBuffer&);
    static void x10Escape(std::string&);
    static std::string encodeString(const std::optional<std::string>&);
    static std::string encodeDouble(double);
    static std::string encodeInt(int);

private:
    std::vector<std::string> m_accountIDs;
};
