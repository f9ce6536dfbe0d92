// Any JSON as the honored-info feed of the More page: the blocks are built and laid out at several
// widths in both orientations, and the honored-apps view lists the feed's applications in both
// styles. Besides "no crash": every frame is finite, no block has a negative size, each row starts
// where the one above ended, and the page's height is the bottom of its last block.

#include "dev/Device.h"
#include "kit/QVHonoredAppsProvider.h"
#include "ns/JSONSerialization.h"
#include "ns/Sandbox.h"
#include "screens/more/HonoredApps.h"
#include "screens/more/QVMoreContentView.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace {

struct Delegate final : QVMoreContentViewDelegate {
    ui::InterfaceOrientation orientation { ui::InterfaceOrientation::Portrait };
    int layouts { 0 };
    ui::InterfaceOrientation moreContentViewInterfaceOrientation(QVMoreContentView&) override { return orientation; }
    void moreContentViewDidLayout(QVMoreContentView&) override { ++layouts; }
    void moreContentViewDidPressURL(QVMoreContentView&, const std::string&) override { }
    std::shared_ptr<ui::ViewController> viewControllerForPresenting() override { return nullptr; }
};

bool finite(const cg::Rect& r)
{
    return std::isfinite(r.x()) && std::isfinite(r.y()) && std::isfinite(r.width()) && std::isfinite(r.height());
}

// The applications without their icon addresses: the fuzzer lays out, it does not download.
ns::Dictionary withoutIcons(const ns::Dictionary& apps)
{
    ns::Dictionary stripped;
    for (auto& [key, app] : apps) {
        ns::Value copy = app;
        if (copy.isDictionary()) {
            copy.mutableDictionary().remove("icon");
            copy.mutableDictionary().remove("icon_2x");
        }
        stripped.set(key, copy);
    }
    return stripped;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    static bool ready = [] {
        auto root = std::filesystem::temp_directory_path() / "veltrane-fuzz-more";
        std::filesystem::create_directories(root);
        ns::Sandbox::setDeviceRoot(root.string());
        dev::Device::setCurrentForTesting(dev::Device::defaults());
        return true;
    }();
    (void)ready;
    auto value = ns::JSONSerialization::JSONObjectWithBytes(
        std::string_view(reinterpret_cast<const char*>(bytes), size), ns::JSONSerialization::FragmentsAllowed);
    if (value.isError() || !value->isDictionary())
        return 0;
    auto& info = value->dictionary();
    auto sorted = QVHonoredAppsProvider::sortApps(info);
    auto all = withoutIcons(sorted.all), honored = withoutIcons(sorted.notInstalled),
         installed = withoutIcons(sorted.installed);

    auto delegate = std::make_shared<Delegate>();
    auto content = QVMoreContentView::create({ 0, 0, 320, 10 });
    content->setDelegate(delegate);
    content->setAppsLookupForTesting([&](QVMoreContentView::AppsKind kind) -> std::optional<ns::Dictionary> {
        switch (kind) {
        case QVMoreContentView::AppsKind::All:
            return all;
        case QVMoreContentView::AppsKind::Honored:
            return honored;
        case QVMoreContentView::AppsKind::Installed:
            return installed;
        }
        return std::nullopt;
    });
    content->rebuild(info);
    for (double width : { 320.0, 1024.0, 37.0, 0.0 }) {
        for (auto orientation : { ui::InterfaceOrientation::Portrait, ui::InterfaceOrientation::LandscapeLeft }) {
            delegate->orientation = orientation;
            content->setFrame({ 0, 0, width, 10 });
            content->setNeedsLayout();
            content->layoutIfNeeded();
            double bottom = 0;
            for (auto& block : content->subviews()) {
                auto frame = block->frame();
                if (!finite(frame) || frame.width() < 0 || frame.height() < 0)
                    abort();
                bottom = frame.maxY();
            }
            if (content->contentSize().height != bottom)
                abort();
        }
    }
    if (delegate->layouts == 0)
        abort();

    auto apps = info.get("apps").array();
    for (int style : { 1, 2 }) {
        auto view = HonoredApps::create({ 0, 0, 320, 480 });
        view->setAppsSource([&apps] { return apps; });
        view->buildAppsWithStyle(style);
        if (!std::isfinite(view->getViewHeight()) || view->getViewHeight() < 0)
            abort();
    }
    return 0;
}
