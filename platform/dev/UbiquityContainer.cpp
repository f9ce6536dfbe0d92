/*
 * Answers questions about the ubiquity account from the property list of the device under the
 * sandbox's device root. The two lookups reload it on each call and give nullopt on failure, while
 * deviceIdentifier() may also write to it and passes errors to its caller.
 */
#include "dev/UbiquityContainer.h"

#include "dev/Device.h"
#include "ns/FileManager.h"
#include "ns/Log.h"
#include "ns/Sandbox.h"
#include "ns/String.h"
#include "ns/UUID.h"

#include <mutex>

namespace dev {

namespace {

    constexpr const char* kContainerKey = "ubiquityContainer";
    constexpr const char* kIdentityTokenKey = "ubiquityIdentityToken";
    constexpr const char* kDeviceIDKey = "ubiquityDeviceID";

    std::optional<Device> readDevice()
    {
        auto device = Device::load(ns::Sandbox::deviceRoot());
        if (device.isError()) {
            ns::log("Ubiquity container: %@", device.error().localizedDescription());
            return std::nullopt;
        }
        return std::move(device.value());
    }

    // A value of another type and an empty string both count as not set.
    std::optional<std::string> nonEmptyString(const ns::Value& value)
    {
        if (!value.isString() || value.string().empty())
            return std::nullopt;
        return value.string();
    }

} // namespace

std::optional<std::string> UbiquityContainer::ubiquityIdentityToken()
{
    auto device = readDevice();
    if (!device)
        return std::nullopt;
    return nonEmptyString(device->value(kIdentityTokenKey));
}

std::optional<std::string> UbiquityContainer::URLForUbiquityContainerIdentifier(
    const std::optional<std::string>& identifier)
{
    // Any identifier is refused, even an empty string; only nullopt goes on to the configured
    // container.
    if (identifier)
        return std::nullopt;
    auto device = readDevice();
    if (!device)
        return std::nullopt;
    // A folder alone is not enough: without an identity token there is no container.
    auto folder = nonEmptyString(device->value(kContainerKey));
    if (!folder || !nonEmptyString(device->value(kIdentityTokenKey)))
        return std::nullopt;
    // With the root "/device", "Cloud" becomes "/device/Cloud", while "/tmp/Cloud" stays as it is.
    std::string path = (!folder->empty() && folder->front() == '/')
        ? *folder
        : ns::stringByAppendingPathComponent(ns::Sandbox::deviceRoot(), *folder);
    if (auto created = ns::FileManager::defaultManager().createDirectoryAtPath(path, ns::IntermediateDirectories::Yes);
        created.isError()) {
        ns::log("Ubiquity container: %@", created.error().localizedDescription());
        return std::nullopt;
    }
    return path;
}

ns::ErrorOr<std::string> UbiquityContainer::deviceIdentifier()
{
    // Two threads asking at once for the first time would otherwise make two identifiers.
    static std::mutex s_lock; // Guards: the read-modify-write of device.plist's identifier.
    // Held from load to save, so a waiting thread then loads the identifier the first one saved.
    std::lock_guard guard(s_lock);
    std::string root = ns::Sandbox::deviceRoot();
    auto device = NS_TRY(Device::load(root));
    // Text that does not parse as a UUID is replaced by a new identifier.
    if (auto existing = nonEmptyString(device.value(kDeviceIDKey)); existing && ns::UUID::fromString(*existing))
        return *existing;
    std::string identifier = ns::UUID().UUIDString();
    device.setValue(kDeviceIDKey, identifier);
    // Saving comes before returning: if it fails, the caller gets the error, not an identifier the
    // next call could not find.
    NS_TRY(device.save(root));
    return identifier;
}

} // namespace dev
