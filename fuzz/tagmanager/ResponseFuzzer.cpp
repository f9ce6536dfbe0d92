#include "TagManager/Library/TAGContainer.h"
#include "TagManager/Library/TAGManager.h"
#include "TagManager/Library/TAGResourceLoader.h"
#include "TagManager/Library/TAGStartup.h"
#include "TagManager/Library/Util/TAGLog.h"
#include "TagManager/Schema/TAGPServing.pb.h"

#include <cstddef>
#include <cstdint>

namespace {

// A storage with no saved copy and no bundle defaults, so nothing touches the disk.
class NoStorage final : public TAGResourceStorage {
public:
    void loadResourceFromDiskInBackground() override { }
    void saveResourceToDiskInBackground(std::shared_ptr<const veltrane::tagmanager::TAGPResourceWithMetadata>) override
    {
    }
    std::shared_ptr<const veltrane::tagmanager::TAGPResource> loadResourceFromContainerFile(const std::string&) override
    {
        return nullptr;
    }
    std::shared_ptr<TAGExpandedResource> loadExpandedResourceFromJsonFile(const std::string&) override
    {
        return nullptr;
    }
    std::shared_ptr<TAGExpandedResource> loadExpandedResourceFromPlistFile(const std::string&) override
    {
        return nullptr;
    }
    std::shared_ptr<TAGDiskLoadCallbackInterface> loadCallback() const override { return nullptr; }
    void setLoadCallback(std::shared_ptr<TAGDiskLoadCallbackInterface>) override { }
};

// Installs what the loader hands over, as a container does, then reads a macro.
class Installer final : public TAGNetworkLoadCallbackInterface {
public:
    explicit Installer(std::shared_ptr<TAGContainer> container)
        : m_container(std::move(container))
    {
    }
    void startLoad() override { }
    void onSuccess(std::shared_ptr<const veltrane::tagmanager::TAGPResource> resource) override
    {
        if (resource)
            m_container->setupEvaluatorsWithResource(*resource, false);
        (void)m_container->stringForKey("a");
        m_container->evaluateTags("e");
    }
    void onFailure(int32_t) override { }

private:
    std::shared_ptr<TAGContainer> m_container;
};

} // namespace

// A container server's answer from anywhere: judged by the loader and installed into a container.
// Nothing may crash, hang or throw.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    static auto* installer = [] {
        TAGRegisterAtProcessStart();
        TAGLog::setLogger(nullptr);
        auto container = TAGContainer::create("VLT-FUZZ", TAGManager::instance(), std::make_shared<NoStorage>());
        return new std::shared_ptr<Installer>(std::make_shared<Installer>(container));
    }();
    auto loader = std::make_shared<TAGResourceLoader>("VLT-FUZZ");
    loader->setCallback(*installer);
    loader->connectionDidFinish(200, { bytes, size });
    return 0;
}
