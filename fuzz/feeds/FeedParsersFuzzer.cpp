// Hostile feed bodies into what the kit makes of them: the cloud file's parse and kind filter, the
// honored-apps sorting, the goodies and the strict decoder of the cache manager's feeds. Besides
// "no crash": the sorted dictionaries agree with each other (every app is in "all" and in exactly
// one of the two others).

#include "kit/QVCloudFile.h"
#include "kit/QVGoody.h"
#include "kit/QVHonoredAppsProvider.h"
#include "kit/json/JSONDecoder.h"
#include "ns/Data.h"
#include "ns/Sandbox.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    static bool ready = [] {
        auto root = std::filesystem::temp_directory_path() / "veltrane-fuzz-feeds";
        std::filesystem::create_directories(root);
        ns::Sandbox::setDeviceRoot(root.string());
        return true;
    }();
    (void)ready;
    ns::Data data(bytes, size);

    auto value = QVCloudFile::parse(data);
    if (value) {
        for (auto type : { QVCloudFile::ClassType::Dictionary, QVCloudFile::ClassType::Array,
                 QVCloudFile::ClassType::String, QVCloudFile::ClassType::Number })
            (void)QVCloudFile::isKind(*value, type);
        if (value->isDictionary()) {
            auto sorted = QVHonoredAppsProvider::sortApps(value->dictionary());
            if (sorted.all.size() != sorted.installed.size() + sorted.notInstalled.size())
                abort();
            for (auto& [key, entry] : sorted.all) {
                if (sorted.installed.contains(key) == sorted.notInstalled.contains(key))
                    abort();
            }
            for (auto& grid : value->dictionary().get("grids").array()) {
                for (auto& goody : grid["goodies"].array())
                    (void)QVGoody::goodyWithDictionary(goody.dictionary());
            }
        }
        for (auto& element : value->array())
            (void)QVGoody::goodyWithDictionary(element.dictionary())->clip();
    }

    if (auto object = objectFromJSONData(data)) {
        auto tree = object.toValue();
        if (!tree.isArray() && !tree.isDictionary())
            abort();
    }
    return 0;
}
