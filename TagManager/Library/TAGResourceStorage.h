#pragma once

#include "TagManager/Library/TAGExpandedResource.h"
#include "ns/Object.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace veltrane::tagmanager {
class TAGPResource;
class TAGPResourceWithMetadata;
}

// Why a load brought nothing.
enum TAGLoadFailure : int32_t {
    // Nothing to load: no saved copy (or the container is previewed), or no connection.
    TAGLoadFailureNotAvailable = 1,
    // The saved copy is unreadable, or the server answered an error status.
    TAGLoadFailureIOError = 2,
    // The server does not know the container, or gave no usable answer.
    TAGLoadFailureServerError = 3,
};

// Told of the start and of exactly one outcome of each load.
template <typename Resource> class TAGLoadCallback {
public:
    virtual ~TAGLoadCallback() = default;
    virtual void startLoad() = 0;
    virtual void onSuccess(std::shared_ptr<const Resource>) = 0;
    virtual void onFailure(int32_t failure) = 0;
};
using TAGDiskLoadCallbackInterface = TAGLoadCallback<veltrane::tagmanager::TAGPResourceWithMetadata>;
using TAGNetworkLoadCallbackInterface = TAGLoadCallback<veltrane::tagmanager::TAGPResource>;

// The outcome of one disk load.
class TAGTypeOrFailure final : public ns::Object {
public:
    explicit TAGTypeOrFailure(std::shared_ptr<const veltrane::tagmanager::TAGPResourceWithMetadata> type)
        : m_type(std::move(type))
    {
    }
    explicit TAGTypeOrFailure(int32_t failure)
        : m_failure(failure)
    {
    }
    const std::shared_ptr<const veltrane::tagmanager::TAGPResourceWithMetadata>& type() const { return m_type; }
    int32_t failure() const { return m_failure; }
    std::string className() const override { return "TAGTypeOrFailure"; }

private:
    std::shared_ptr<const veltrane::tagmanager::TAGPResourceWithMetadata> m_type;
    int32_t m_failure { 0 };
};

// Where a container keeps its saved copy and finds its default version.
class TAGResourceStorage {
public:
    virtual ~TAGResourceStorage() = default;
    virtual void loadResourceFromDiskInBackground() = 0;
    virtual void saveResourceToDiskInBackground(std::shared_ptr<const veltrane::tagmanager::TAGPResourceWithMetadata>)
        = 0;
    virtual std::shared_ptr<const veltrane::tagmanager::TAGPResource> loadResourceFromContainerFile(
        const std::string& containerId)
        = 0;
    virtual std::shared_ptr<TAGExpandedResource> loadExpandedResourceFromJsonFile(const std::string& containerId) = 0;
    virtual std::shared_ptr<TAGExpandedResource> loadExpandedResourceFromPlistFile(const std::string& containerId) = 0;
    virtual std::shared_ptr<TAGDiskLoadCallbackInterface> loadCallback() const = 0;
    virtual void setLoadCallback(std::shared_ptr<TAGDiskLoadCallbackInterface>) = 0;
};

// The saved copy in "Library/Application Support/TagManager/resource_<id>", the default versions
// in the main bundle. Saves run one after another on one queue of the process, in the order they
// were asked for, and replace the file atomically, so a reader never sees half a copy and an older
// copy never lands over a newer one.
class TAGResourceStorageImpl final : public TAGResourceStorage {
public:
    explicit TAGResourceStorageImpl(std::string containerId);

    void loadResourceFromDiskInBackground() override;
    std::shared_ptr<TAGTypeOrFailure> loadResourceFromDisk();
    void saveResourceToDiskInBackground(std::shared_ptr<const veltrane::tagmanager::TAGPResourceWithMetadata>) override;
    // The block, when given, hears the outcome on the main queue.
    void saveResourceToDiskInBackground(
        std::shared_ptr<const veltrane::tagmanager::TAGPResourceWithMetadata>, std::function<void(bool)> resultBlock);
    bool saveResourceToDisk(const veltrane::tagmanager::TAGPResourceWithMetadata&);

    std::shared_ptr<const veltrane::tagmanager::TAGPResource> loadResourceFromContainerFile(
        const std::string& containerId) override;
    std::shared_ptr<TAGExpandedResource> loadExpandedResourceFromJsonFile(const std::string& containerId) override;
    std::shared_ptr<TAGExpandedResource> loadExpandedResourceFromPlistFile(const std::string& containerId) override;

    std::shared_ptr<TAGDiskLoadCallbackInterface> loadCallback() const override;
    void setLoadCallback(std::shared_ptr<TAGDiskLoadCallbackInterface>) override;
    const std::string& containerId() const { return m_containerId; }

    // Throws ns::Exception "UnableToCreateDataDirectory" when the folder cannot be made.
    static std::string dataPath();
    std::string resourceFilename() const;

    // Waits until every save asked for so far has ended.
    static void waitForPendingSavesForTesting();

private:
    const std::string m_containerId;
    mutable std::mutex m_lock;
    // Guards: m_loadCallback.
    std::shared_ptr<TAGDiskLoadCallbackInterface> m_loadCallback;
};

inline constexpr const char* TAGUnableToCreateDataDirectoryException = "UnableToCreateDataDirectory";
