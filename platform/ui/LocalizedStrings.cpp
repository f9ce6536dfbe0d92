#include "ui/LocalizedStrings.h"

#include "ns/Bundle.h"

namespace ui {

std::string localizedString(const std::string& key)
{
    // The platform's bundle lies beside its sources, as a phone's frameworks carry their own.
    auto bundle = ns::Bundle::bundleWithPath(VELTRANE_UI_BUNDLE_DIR);
    return bundle ? bundle->localizedStringForKey(key, {}) : key;
}

} // namespace ui
