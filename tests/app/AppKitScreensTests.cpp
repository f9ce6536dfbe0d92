// The app kit's screens as the launched application wires them: the navigation controller that
// wraps kit and sharing screens, the honored applications' store sheet, and a page's ad.
#include "AppTestSupport.h"

#include "cg/Image.h"
#include "dev/StoreProductViewController.h"
#include "exchange/social/QVSocialUI.h"
#include "kit/PMImageHandler.h"
#include "kit/QVAppKit.h"
#include "kit/QVMoreNavigationController.h"
#include "screens/info/AppTableViewCell.h"
#include "screens/info/GoodiesBanner.h"
#include "screens/more/HonoredApps.h"
#include "screens/settings/TestDetailViewController.h"
#include "screens/settings/TestPageView.h"
#include "support/InstalledSchemes.h"
#include "support/ScriptServer.h"
#include "ui/Button.h"
#include "ui/ImageView.h"
#include "ui/URLRouter.h"

#include <gtest/gtest.h>

namespace {

void launch(apptest::Device& device, dev::UserInterfaceIdiom idiom)
{
    dev::Device::setCurrentForTesting(dev::Device::defaults(idiom));
    device.delegate->loadMainInterface();
    device.delegate->didFinishLaunchingWithOptions({});
    device.environment.advance(1);
}

std::shared_ptr<ui::Button> tapAreaOfCell(HonoredApps& view, size_t index)
{
    auto frame = view.getAppItemFrameAtIndex(index);
    for (auto& cell : view.appsView()->subviews()) {
        if (cell->frame() != frame)
            continue;
        for (auto it = cell->subviews().rbegin(); it != cell->subviews().rend(); ++it) {
            if (auto button = std::dynamic_pointer_cast<ui::Button>(*it))
                return button;
        }
    }
    return nullptr;
}

} // namespace

// Sharing screens and the kit's modal screens are wrapped in the kit's More navigation controller,
// whose bar is the one the application registered for the kind of device.
TEST(AppKitScreens, ModalScreensAreWrappedInTheMoreNavigationController)
{
    for (auto idiom : { dev::UserInterfaceIdiom::Phone, dev::UserInterfaceIdiom::Pad }) {
        bool pad = idiom == dev::UserInterfaceIdiom::Pad;
        SCOPED_TRACE(pad ? "pad" : "phone");
        apptest::Device device;
        launch(device, idiom);
        auto social = QVSocialUI::sharedInstance()->navigationControllerClass()(ui::ViewController::create());
        ASSERT_TRUE(social);
        EXPECT_EQ(social->className(), "QVMoreNavigationController");
        EXPECT_EQ(social->navigationBar()->className(), pad ? "IPNavigationBar" : "VLNavigationBar");
        auto kit = QVAppKit::sharedInstance().navigationControllerWithRootViewController(ui::ViewController::create());
        EXPECT_EQ(kit->className(), "QVMoreNavigationController");
        EXPECT_EQ(kit->navigationBar()->className(), pad ? "IPNavigationBar" : "VLNavigationBar");
    }
}

// A tap on an application with a store id shows its store sheet from the shell under a
// "connecting" overlay on the cell; a second tap while it shows opens no other; Done takes the sheet
// and the overlay away. An installed application is not sold: it is offered to be opened.
TEST(AppKitScreens, HonoredAppsShowOneStoreSheetAtATime)
{
    for (auto idiom : { dev::UserInterfaceIdiom::Phone, dev::UserInterfaceIdiom::Pad }) {
        bool pad = idiom == dev::UserInterfaceIdiom::Pad;
        SCOPED_TRACE(pad ? "pad" : "phone");
        apptest::Device device;
        launch(device, idiom);
        ns::Array apps;
        for (auto [name, id] : { std::pair { "First", 363590051 }, std::pair { "Second", 363590052 } }) {
            apps.push_back(ns::Value(ns::Dictionary { { "name", ns::Value(name) },
                { "schemes", ns::Value(std::string(name) + "-missing://") }, { "id", ns::Value(int64_t(id)) },
                { "url", ns::Value("http://apps.example.invalid/" + std::string(name)) } }));
        }
        auto view = HonoredApps::create({ 0, 0, 320, 600 });
        view->setAppsSource([apps] { return apps; });
        view->buildAppsWithStyle(pad ? 2 : 1);
        auto presenter = GoodiesBanner::presentingController();
        ASSERT_TRUE(presenter);
        EXPECT_EQ(presenter->className(), pad ? "VLSplitViewController" : "VeltraneViewController");

        auto first = tapAreaOfCell(*view, 0);
        ASSERT_TRUE(first);
        first->sendActionsForControlEvents(ui::ControlEventTouchUpInside);
        device.environment.advance(1);
        auto sheet = std::dynamic_pointer_cast<dev::StoreProductViewController>(presenter->presentedViewController());
        ASSERT_TRUE(sheet);
        EXPECT_EQ(sheet->itemIdentifier(), "363590051");
        EXPECT_TRUE(view->isLoadingStore());
        EXPECT_TRUE(ui::AlertView::visibleAlerts().empty());
        auto overlay = view->storeLoadingView();
        ASSERT_TRUE(overlay);
        EXPECT_FALSE(overlay->isHidden());
        auto cell = view->getAppItemFrameAtIndex(0);
        EXPECT_EQ(
            overlay->frame(), cg::Rect(cell.x() + (cell.width() - 160) / 2, cell.y() + (pad ? 40 : 20) + 30, 160, 30));

        tapAreaOfCell(*view, 1)->sendActionsForControlEvents(ui::ControlEventTouchUpInside);
        device.environment.advance(1);
        EXPECT_EQ(presenter->presentedViewController(), sheet);
        EXPECT_EQ(sheet->itemIdentifier(), "363590051");
        // The overlay, now over the second cell, leaves for that application's page when tapped.
        EXPECT_EQ(overlay->tag(), 1);
        test::InstalledSchemes browser({ "http" });
        overlay->sendActionsForControlEvents(ui::ControlEventTouchUpInside);
        device.environment.advance(1);
        EXPECT_EQ(browser.opened(), std::vector<std::string> { "http://apps.example.invalid/Second" });

        sheet->done();
        device.environment.advance(1);
        EXPECT_FALSE(view->isLoadingStore());
        EXPECT_TRUE(overlay->isHidden());
        EXPECT_FALSE(presenter->presentedViewController());
    }
}

// A view that goes while its store sheet is up takes the sheet with it: the honored applications and
// the promotion strip, on the phone (where the sheet is the visible screen) and on the pad.
TEST(AppKitScreens, AGoneViewTakesItsStoreSheetAlong)
{
    struct Case {
        const char* name;
        std::function<std::shared_ptr<ui::View>()> openSheet;
    };
    const Case cases[] = {
        { "honored apps",
            [] {
                ns::Array apps { ns::Value(ns::Dictionary { { "name", ns::Value("First") },
                    { "schemes", ns::Value("first-missing://") }, { "id", ns::Value(int64_t(363590051)) } }) };
                auto view = HonoredApps::create({ 0, 0, 320, 600 });
                view->setAppsSource([apps] { return apps; });
                view->buildApps();
                tapAreaOfCell(*view, 0)->sendActionsForControlEvents(ui::ControlEventTouchUpInside);
                return std::static_pointer_cast<ui::View>(view);
            } },
        { "banner",
            [] {
                auto banner = GoodiesBanner::create({ 0, 0, 320, 64 });
                banner->buildADBannerListWithStyle(2,
                    ns::Dictionary { { "related_app", ns::Value(int64_t(363590051)) },
                        { "link", ns::Value("http://example.invalid/") } });
                banner->clickedBtn();
                return std::static_pointer_cast<ui::View>(banner);
            } },
    };
    for (auto idiom : { dev::UserInterfaceIdiom::Phone, dev::UserInterfaceIdiom::Pad }) {
        for (auto& c : cases) {
            SCOPED_TRACE(
                std::string(c.name) + (idiom == dev::UserInterfaceIdiom::Pad ? " on the pad" : " on the phone"));
            apptest::Device device;
            launch(device, idiom);
            auto presenter = GoodiesBanner::presentingController();
            ASSERT_TRUE(presenter);
            std::weak_ptr<ui::View> gone;
            {
                auto view = c.openSheet();
                device.environment.advance(1);
                ASSERT_TRUE(
                    std::dynamic_pointer_cast<dev::StoreProductViewController>(presenter->presentedViewController()));
                gone = view;
            }
            ASSERT_TRUE(gone.expired());
            device.environment.advance(1);
            EXPECT_FALSE(presenter->presentedViewController());
        }
    }
}

// A page's ad: one with a test shows that test alone; one with a link hands the link to the
// link router.
TEST(AppKitScreens, APagesAdOpensItsTestOrItsLink)
{
    apptest::Device device;
    launch(device, dev::UserInterfaceIdiom::Phone);
    test::InstalledSchemes browser({ "http" });
    auto& opened = browser.opened();
    auto presenter = GoodiesBanner::presentingController();
    ASSERT_TRUE(presenter);
    auto page = TestPageView::create({ 0, 0, 320, 480 });
    ns::Dictionary test { { "title", ns::Value("Spring entrance test") },
        { "content", ns::Value("2026-12-19 09:00") } };
    page->setAdList({ ns::Value(ns::Dictionary { { "id", ns::Value(int64_t(7)) }, { "related", ns::Value(test) },
        { "link", ns::Value("http://example.invalid/ad7#direct") } }) });
    page->buildGoodiesBanner();
    page->adViewClicked();
    device.environment.advance(1);
    auto navigation = std::dynamic_pointer_cast<ui::NavigationController>(presenter->presentedViewController());
    ASSERT_TRUE(navigation);
    auto detail = std::dynamic_pointer_cast<TestDetailViewController>(navigation->topViewController());
    ASSERT_TRUE(detail);
    ASSERT_EQ(detail->tests().size(), 1u);
    EXPECT_EQ(ns::Value(detail->tests()[0].dictionary()), ns::Value(test));
    EXPECT_TRUE(opened.empty());
    presenter->dismissViewController(false);
    device.environment.advance(1);

    page->setAdList({ ns::Value(ns::Dictionary {
        { "id", ns::Value(int64_t(8)) }, { "link", ns::Value("http://example.invalid/ad8#direct") } }) });
    page->buildGoodiesBanner();
    page->adViewClicked();
    device.environment.advance(1);
    EXPECT_EQ(opened, std::vector<std::string> { "http://example.invalid/ad8#direct" });
}

// An application row shows the placeholder until the image store's picture of its icon arrives,
// then the picture; a row handed out again, or given another address, lets the old picture go.
TEST(AppKitScreens, AnApplicationRowShowsItsIconFromTheImageStore)
{
    apptest::Device device;
    launch(device, dev::UserInterfaceIdiom::Phone);
    test::TempDir origin;
    test::ScriptServer server { "tests/more/servers/promotion_origin.py", { origin.path().string() } };
    ASSERT_TRUE(server.isRunning());
    auto cell = AppTableViewCell::create(ui::TableViewCellStyle::Default, "app");
    cell->setFrame({ 0, 0, 320, 64 });
    auto url = server.url("/icons/lumen-blue.png");
    cell->setImageURL(url);
    auto object = cell->imageObject();
    ASSERT_TRUE(object);
    cell->layoutIfNeeded();
    auto placeholder = cell->imageView()->image();
    ASSERT_TRUE(placeholder);
    EXPECT_EQ(placeholder->name(), "app_icon_placeholder");
    ASSERT_TRUE(device.environment.runUntil([&] { return !object->isLoading() && cell->needsLayout(); }));
    cell->layoutIfNeeded();
    auto icon = cell->imageView()->image();
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->size(), (cg::Size { 114, 114 }));
    EXPECT_EQ(icon->pixelAt(57, 57) & 0xffffff, 0x3060d0u);

    auto picture = object->image();
    ASSERT_TRUE(picture);
    cell->setImageURL(url);
    EXPECT_EQ(cell->imageObject(), object);
    cell->prepareForReuse();
    EXPECT_EQ(cell->imageURL(), "");
    EXPECT_FALSE(cell->imageObject());
    cell->layoutIfNeeded();
    // The old object's pictures no longer reach the row.
    object->setPicture(picture);
    EXPECT_FALSE(cell->needsLayout());
    EXPECT_EQ(cell->imageView()->image()->name(), "app_icon_placeholder");
}
