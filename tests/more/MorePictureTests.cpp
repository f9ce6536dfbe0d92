/*
 * Draws the More, promote, support, donate and honored-apps screens on a phone and on a pad and
 * saves each as a PNG. Each test sets up a device, puts its screen in a window, lets the
 * environment advance and calls save, which takes the snapshot and has Python check the size of
 * the file. The apps come straight from the fixture through replaced lookups, so no server is
 * needed. The window must be visible before a snapshot, since save captures the screen and not a
 * given view.
 */
#include "MoreTestSupport.h"

#include "cg/Image.h"
#include "kit/QVHonoredAppsProvider.h"
#include "kitui/QVShareSheet.h"
#include "ns/JSONSerialization.h"
#include "screens/more/HonoredApps.h"
#include "screens/more/MoreRoutes.h"
#include "screens/more/QVDonateViewController.h"
#include "screens/more/QVMoreViewController.h"
#include "screens/more/SupportViewController.h"
#include "ui/URLRouter.h"
#include "ui/Window.h"

// The More screens drawn into pictures a person can look at (more-*.png in the build folder), on a
// phone and on a pad. The checks read the PNG back with Python and a few pixels where a screen
// must have painted.
namespace {

std::string save(const std::string& name, cg::Size points)
{
    // Scale 1 makes a pixel of each point, so a window of 320 by 480 points must read back as "320
    // 480".
    auto image = ui::Window::screenSnapshot(1);
    EXPECT_TRUE(image);
    if (!image)
        return {};
    auto png = image->pngData();
    EXPECT_FALSE(png.isError());
    std::string path = std::string(VELTRANE_BINARY_DIR) + "/more-" + name + ".png";
    test::writeFile(path, png.value().toString());
    // The two big-endian 32-bit numbers at offset 16 are the width and height: they follow the
    // 8-byte signature and the length and type of the IHDR chunk.
    auto size = test::python(R"(
import struct, sys
data = open(sys.argv[1], 'rb').read()
assert data[:8] == b'\x89PNG\r\n\x1a\n'
print(*struct.unpack('>II', data[16:24]))
)",
        { path });
    EXPECT_EQ(size, std::to_string(int(points.width)) + " " + std::to_string(int(points.height)) + "\n");
    return path;
}

// A fixture that does not parse fails the test but still gives an empty dictionary, so callers
// need no check of their own.
ns::Dictionary fixtureFeed()
{
    auto text = test::readFile(test::sourceDir() / "tests/more/fixtures/more_honored.json");
    auto value = ns::JSONSerialization::JSONObjectWithBytes(text, ns::JSONSerialization::FragmentsAllowed);
    EXPECT_FALSE(value.isError());
    return value.isError() ? ns::Dictionary() : value->dictionary();
}

// The More screen over the fixture feed, in `window`.
std::shared_ptr<VLMoreViewController> showMore(moretest::Device& device, std::shared_ptr<ui::Window>& window)
{
    // Installed before the sort below, which divides the apps by what the device has.
    for (auto scheme : { "tallycount", "marbleboard" })
        device.installAppForScheme(scheme);
    window = ui::Window::create();
    auto screen = ui::ViewController::create<VLMoreViewController>();
    auto navigation = ui::ViewController::create<ui::NavigationController>(screen);
    ui::ViewController::setRootViewController(window, navigation);
    window->makeKeyAndVisible();
    auto info = fixtureFeed();
    auto sorted = QVHonoredAppsProvider::sortApps(info);
    auto& content = screen->contentView();
    // Answers from a copy of the sorted feed held by the lambda, so it stays good after this
    // function returns. It must be set before rebuild, which otherwise would not build from the
    // fixture.
    content->setAppsLookupForTesting([sorted](QVMoreContentView::AppsKind kind) -> std::optional<ns::Dictionary> {
        switch (kind) {
        case QVMoreContentView::AppsKind::All:
            return sorted.all;
        case QVMoreContentView::AppsKind::Honored:
            return sorted.notInstalled;
        case QVMoreContentView::AppsKind::Installed:
            return sorted.installed;
        }
        return std::nullopt;
    });
    content->rebuild(info);
    window->layoutIfNeeded();
    content->layoutIfNeeded();
    return screen;
}

// The parameter is true for the pad and false for the phone.
class Pictures : public testing::TestWithParam<bool> { };

} // namespace

TEST_P(Pictures, MorePageAndPromoteSheet)
{
    bool pad = GetParam();
    moretest::Device device(pad ? "pad" : "phone");
    std::shared_ptr<ui::Window> window;
    auto screen = showMore(device, window);
    device.environment.advance(1);
    auto size = window->bounds().size;
    save(std::string("page-") + (pad ? "pad" : "phone"), size);
    screen->love(screen->view());
    device.environment.advance(1);
    save(std::string("promote-") + (pad ? "pad" : "phone"), size);
    // Closed as a person would: a sheet left up keeps its window on the screen after the case.
    auto sheet = std::dynamic_pointer_cast<QVShareSheet>(screen->promoteSheet());
    ASSERT_TRUE(sheet);
    sheet->dismiss();
    device.environment.advance(1);
    EXPECT_FALSE(sheet->isVisible());
}

TEST_P(Pictures, SupportBadgesAndTheKitDonatePage)
{
    bool pad = GetParam();
    moretest::Device device(pad ? "pad" : "phone");
    auto& defaults = ns::UserDefaults::standardUserDefaults();
    // Stored before either screen is made. The third product's 12 is the number that badge(3)
    // shows in both.
    defaults.setInteger(1, "com.quorvel.veltrane.donate.product.002.count");
    defaults.setInteger(12, "com.quorvel.veltrane.donate.product.003.count");
    auto window = ui::Window::create();
    auto support = ui::ViewController::create<SupportViewController>();
    ui::ViewController::setRootViewController(window, ui::ViewController::create<ui::NavigationController>(support));
    window->makeKeyAndVisible();
    device.environment.advance(1);
    auto size = window->bounds().size;
    save(std::string("support-") + (pad ? "pad" : "phone"), size);
    // The badge of 12 painted red where it stands.
    auto image = ui::Window::screenSnapshot(1);
    // Converted to the window's coordinates, which at scale 1 are also the pixel positions in the
    // snapshot.
    auto badge = support->badge(3)->convertRect(support->badge(3)->bounds(), nullptr);
    auto pixel = image->pixelAt(uint32_t(badge.x() + 3), uint32_t(badge.midY()));
    // Red is in bits 16 to 23 and green in bits 8 to 15; strong red with little green tells the
    // badge from a white or grey background.
    EXPECT_GT((pixel >> 16) & 0xff, 150u) << std::hex << pixel;
    EXPECT_LT((pixel >> 8) & 0xff, 100u) << std::hex << pixel;

    auto donate = ui::ViewController::create<QVDonateViewController>();
    donate->setDisplayType(100);
    ui::ViewController::setRootViewController(window, ui::ViewController::create<ui::NavigationController>(donate));
    device.environment.advance(1);
    save(std::string("donate-") + (pad ? "pad" : "phone"), size);
    EXPECT_FALSE(donate->badge(3)->isHidden());
    EXPECT_EQ(donate->badge(3)->frame().width(), 20) << "\"12\" is narrower than 20 points";
}

TEST_P(Pictures, HonoredApps)
{
    bool pad = GetParam();
    moretest::Device device(pad ? "pad" : "phone");
    device.installAppForScheme("tallycount");
    auto window = ui::Window::create();
    window->setBackgroundColor(cg::Color::white(0.95));
    window->makeKeyAndVisible();
    auto size = window->bounds().size;
    // Starts 20 points down and is 20 shorter, so its bottom edge meets the window's: a height of
    // 480 leaves 460.
    auto view = HonoredApps::create({ 0, 20, size.width, size.height - 20 });
    auto apps = fixtureFeed().get("apps").array();
    // The source has to be replaced before the apps are built, since building reads the list.
    view->setAppsSource([apps] { return apps; });
    view->buildAppsWithStyle(pad ? 2 : 1);
    window->addSubview(view);
    device.environment.advance(1);
    save(std::string("honored-") + (pad ? "pad" : "phone"), size);
    EXPECT_EQ(view->appsList().size(), 5u);
    // One subview for each app in the list, so nothing else may be added to this view without
    // changing the count.
    EXPECT_EQ(view->appsView()->subviews().size(), 5u);
}

// The last argument names the cases, so they read as More/Pictures.HonoredApps/Phone and /Pad
// instead of ending in 0 and 1.
INSTANTIATE_TEST_SUITE_P(More, Pictures, testing::Values(false, true),
    [](const testing::TestParamInfo<bool>& info) { return info.param ? "Pad" : "Phone"; });
