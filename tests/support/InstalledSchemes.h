#pragma once

#include "ui/URLRouter.h"

#include <memory>
#include <string>
#include <vector>

namespace test {

// Other applications on the device, as handlers of their URL schemes inside the test's process:
// the device counts them as installed, and the URLs opened with them are kept in `opened`. The
// handlers go with the object, so a later case of the same process sees none of them.
class InstalledSchemes {
public:
    explicit InstalledSchemes(std::vector<std::string> schemes)
        : m_schemes(std::move(schemes))
        , m_opened(std::make_shared<std::vector<std::string>>())
    {
        for (auto& scheme : m_schemes) {
            ui::URLRouter::shared().setHandlerForTesting(
                scheme, [opened = m_opened](const std::string& url, const std::string&) { opened->push_back(url); });
        }
    }
    ~InstalledSchemes()
    {
        for (auto& scheme : m_schemes)
            ui::URLRouter::shared().setHandlerForTesting(scheme, {});
    }
    InstalledSchemes(const InstalledSchemes&) = delete;
    InstalledSchemes& operator=(const InstalledSchemes&) = delete;

    std::vector<std::string>& opened() { return *m_opened; }

private:
    std::vector<std::string> m_schemes;
    std::shared_ptr<std::vector<std::string>> m_opened;
};

} // namespace test
