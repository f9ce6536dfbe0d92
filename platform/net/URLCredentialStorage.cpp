/*
 * Keeps HTTP credentials per protection space as generic-password items in the keychain, with
 * user, password and optional domain packed into a binary property list as the item's secret.
 * Storing, reading and removing find the item through the same query, whose account is the space's
 * key, so a space must be described identically each time to reach its credential. The class holds
 * no state of its own.
 */
#include "net/URLCredentialStorage.h"

#include "ns/Format.h"
#include "ns/PropertyListSerialization.h"
#include "sec/Keychain.h"

namespace net {

static constexpr const char* kService = "URLCredential";

// Host api.test, port 443, protocol https and realm Staff give: https api.test:443 "Staff".
// Without a realm the last part is -, and for a proxy the word proxy replaces the protocol. Stored
// items are found by this text, so changing its format would orphan them.
std::string ProtectionSpace::key() const
{
    return ns::format("%s %s:%d %s", isProxy ? "proxy" : protocol.c_str(), host.c_str(), port,
        realm ? ("\"" + *realm + "\"").c_str() : "-");
}

URLCredentialStorage& URLCredentialStorage::shared()
{
    static URLCredentialStorage s_storage;
    return s_storage;
}

static ns::Dictionary itemQuery(const ProtectionSpace& space)
{
    ns::Dictionary query;
    query.set(sec::kSecClass, ns::Value(sec::kSecClassGenericPassword));
    query.set(sec::kSecAttrService, ns::Value(kService));
    query.set(sec::kSecAttrAccount, ns::Value(space.key()));
    return query;
}

// Replaces by removing and then adding; the removal's result is ignored, so a space with nothing
// stored takes the same path.
void URLCredentialStorage::setDefaultCredential(const HTTPCredentials& credentials, const ProtectionSpace& space)
{
    auto& keychain = sec::Keychain::shared();
    auto query = itemQuery(space);
    (void)keychain.remove(query);
    ns::Dictionary secret;
    secret.set("user", ns::Value(credentials.username));
    secret.set("password", ns::Value(credentials.password));
    if (credentials.domain)
        secret.set("domain", ns::Value(*credentials.domain));
    auto data = ns::PropertyListSerialization::dataWithPropertyList(
        ns::Value(std::move(secret)), ns::PropertyListFormat::Binary);
    if (data.isError())
        return;
    auto item = query;
    item.set(sec::kSecValueData, ns::Value(data.release()));
    (void)keychain.add(item);
}

std::optional<HTTPCredentials> URLCredentialStorage::defaultCredential(const ProtectionSpace& space) const
{
    auto query = itemQuery(space);
    query.set(sec::kSecReturnData, ns::Value(true));
    ns::Value result;
    if (sec::Keychain::shared().copyMatching(query, &result) != sec::errSecSuccess || !result.isData())
        return std::nullopt;
    auto plist = ns::PropertyListSerialization::propertyListWithData(result.data());
    if (plist.isError() || !plist->isDictionary())
        return std::nullopt;
    auto& secret = plist->dictionary();
    auto* user = secret.find("user");
    auto* password = secret.find("password");
    // User and password are both required, while a missing or non-string domain just leaves that
    // field unset.
    if (!user || !user->isString() || !password || !password->isString())
        return std::nullopt;
    HTTPCredentials credentials { user->string(), password->string(), std::nullopt };
    if (auto* domain = secret.find("domain"); domain && domain->isString())
        credentials.domain = domain->string();
    return credentials;
}

void URLCredentialStorage::removeDefaultCredential(const ProtectionSpace& space)
{
    (void)sec::Keychain::shared().remove(itemQuery(space));
}

} // namespace net
