#pragma once

#include <memory>
#include <string>

namespace cg {
class Image;
}
namespace ns {
class Bundle;
}

inline constexpr const char* QVSocialUIResourceBundlePrefix = "QVSocialUIResource.bundle/";

// The sharing screens' resource bundle ("QVSocialUIResource.bundle" inside the application bundle):
// their localized strings and pictures.
class QVSocialUIConstants {
public:
    // Loaded once for the process; nothing when the application carries no such bundle.
    static std::shared_ptr<ns::Bundle> resourceBundle();

    // The bundle's word for `key` (the key itself when the table has none).
    static std::string localizedString(const std::string& key);
    // A picture of the bundle by its name inside it ("IconShareClose").
    static std::shared_ptr<const cg::Image> imageNamed(const std::string& name);
};
