/*
 * Finds the sharing screens' resource bundle once and looks up strings and pictures in it.
 */
#include "exchange/social/QVSocialUIConstants.h"

#include "cg/Image.h"
#include "ns/Bundle.h"

#include <mutex>

std::shared_ptr<ns::Bundle> QVSocialUIConstants::resourceBundle()
{
    static std::once_flag once;
    static std::shared_ptr<ns::Bundle>* bundle = new std::shared_ptr<ns::Bundle>;
    std::call_once(once, [] {
        // If the bundle isn't found the pointer stays null for good, as the search isn't repeated.
        if (auto path = ns::Bundle::mainBundle()->pathForResource("QVSocialUIResource", "bundle"))
            *bundle = ns::Bundle::bundleWithPath(*path);
    });
    return *bundle;
}

std::string QVSocialUIConstants::localizedString(const std::string& key)
{
    auto bundle = resourceBundle();
    // Without the bundle the English key itself is shown.
    return bundle ? bundle->localizedStringForKey(key, {}) : key;
}

std::shared_ptr<const cg::Image> QVSocialUIConstants::imageNamed(const std::string& name)
{
    return cg::Image::named(QVSocialUIResourceBundlePrefix + name);
}
