#pragma once

#include "ns/Seconds.h"
#include "ui/WebView.h"

#include <memory>

namespace dev {

// Web views' loads over the device's network (the platform's URL loading), on the main run loop.
// They are bounded as every other load of the device is: pages larger than kMaximumPageSize fail
// rather than fill the memory (one that announces more is refused from its head), and no page
// loads for longer than kDeadline however steadily its server trickles bytes.
class WebResourceNetworkLoader : public ui::WebResourceLoader {
public:
    static constexpr size_t kMaximumPageSize = 16 << 20;
    static constexpr ns::Seconds kDeadline { 30 };

    std::shared_ptr<Load> start(const ui::WebRequest&, Client) override;

    // Makes every web view load through the network; the device does it when it comes up.
    static void install();
};

} // namespace dev
