#pragma once

#include "net/HTTPAuthentication.h"

#include <optional>
#include <string>

namespace net {

// Where a credential applies: a server (host, port, protocol, realm) or a proxy (host, port,
// realm).
struct ProtectionSpace {
    std::string host;
    int port { 0 };
    std::string protocol; // "http", "https"; empty for a proxy
    std::optional<std::string> realm;
    bool isProxy { false };

    std::string key() const;
};

// The platform's store of default credentials per protection space, kept with permanent
// persistence in the device's keychain.
class URLCredentialStorage {
public:
    static URLCredentialStorage& shared();
    void setDefaultCredential(const HTTPCredentials&, const ProtectionSpace&);
    std::optional<HTTPCredentials> defaultCredential(const ProtectionSpace&) const;
    void removeDefaultCredential(const ProtectionSpace&);
};

} // namespace net
