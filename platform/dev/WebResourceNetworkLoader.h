#pragma once

#include "ui/WebView.h"

#include <memory>

namespace dev {

// Web views' loads over the device's network (the platform's URL loading), on the main run loop.
// Pages larger than kMaximumPageSize fail rather than fill the memory.
class WebResourceNetworkLoader : public ui::WebResourceLoader {
public:
    static constexpr size_t kMaximumPageSize = 16 << 20;

    std::shared_ptr<Load> start(const ui::WebRequest&, Client) override;

    // Makes every web view load through the network; the device does it when it comes up.
    static void install();
};

} // namespace dev
