#pragma once

#include <memory>
#include <string>

namespace cg {
class Image;
}
namespace ns {
class Bundle;
}

inline constexpr const char* QVKitUIResourceBundlePrefix = "QVKitUIResource.bundle/";

// The kit's resource bundle ("QVKitUIResource.bundle" inside the application bundle): its pictures
// and its string table.
class QVKitUIConstants {
public:
    // Made once for the process; nothing when the application carries no kit bundle.
    static std::shared_ptr<ns::Bundle> resourceBundle();

    // A picture of the kit bundle by its name inside the bundle ("ShareSheetMail").
    static std::shared_ptr<const cg::Image> imageNamed(const std::string& name);
    // The kit table's word for `key` (the key itself when the table has none).
    static std::string localizedString(const std::string& key);
};
