#include "FeedServers.h"
#include "MoreTestSupport.h"
#include "kit/QVPictureDecoder.h"

#include "cg/Image.h"
#include "http/HTRequest.h"
#include "kit/QVHonoredAppsProvider.h"
#include "kit/QVPictureDecoder.h"
#include "ns/Bundle.h"
#include "ns/OperationQueue.h"
#include "screens/info/SinglePhotoViewCell.h"
#include "screens/more/HonoredApps.h"
#include "screens/more/QVMoreViewController.h"
#include "support/InstalledSchemes.h"
#include "ui/AlertView.h"
#include "ui/Button.h"
#include "ui/ImageView.h"
#include "ui/Label.h"
#include "ui/ScrollView.h"
#include "ui/URLRouter.h"
#include "ui/Window.h"

#include <gtest/gtest.h>

// The maker's other applications: on the More page under the feed's blocks, their cells, the
// strip of installed ones and what a tap does when the platform has no store sheet.
namespace {

ns::Value app(const std::string& name, const std::string& scheme, ns::Dictionary extra = {})
{
    ns::Dictionary entry { { "name", ns::Value(name) }, { "schemes", ns::Value(scheme) },
        { "desc", ns::Value(name + " does things") }, { "url", ns::Value("http://apps.example.invalid/" + name) },
        { "icon", ns::Value("http://img.example.invalid/" + name + ".png") } };
    for (auto& [key, value] : extra)
        entry.set(key, value);
    return ns::Value(std::move(entry));
}

template <typename T> std::vector<std::shared_ptr<T>> subviewsOf(const ui::View& view)
{
    std::vector<std::shared_ptr<T>> found;
    for (auto& subview : view.subviews()) {
        if (auto typed = std::dynamic_pointer_cast<T>(subview))
            found.push_back(typed);
    }
    return found;
}

std::shared_ptr<ui::Button> tapArea(const ui::View& cell)
{
    // The tap area is the last button, covering the whole cell.
    auto buttons = subviewsOf<ui::Button>(cell);
    return buttons.empty() ? nullptr : buttons.back();
}

} // namespace

// The More page lists the maker's applications through the feed's blocks alone: the stand-alone
// view is not on it, so no application shows twice and no "FREE" stands beside the blocks' "Free".
TEST(HonoredApps, TheMorePageShowsNoneBesideTheFeedsBlocks)
{
    for (bool pad : { false, true }) {
        SCOPED_TRACE(pad ? "pad" : "phone");
        moretest::Device device(pad ? "pad" : "phone");
        feeds::FeedNginx nginx;
        std::filesystem::copy_file(test::sourceDir() / "tests/more/fixtures/more_honored.json",
            nginx.root() / "feeds-cdn.test/app/ivelt/honored", std::filesystem::copy_options::overwrite_existing);
        std::filesystem::permissions(nginx.root() / "feeds-cdn.test/app/ivelt/honored", std::filesystem::perms(0644));
        feeds::configureKit(nginx.host());
        test::InstalledSchemes installed({ "tallycount", "marbleboard" });
        auto window = ui::Window::create();
        auto screen = ui::ViewController::create<VLMoreViewController>();
        ui::ViewController::setRootViewController(window, ui::ViewController::create<ui::NavigationController>(screen));
        window->makeKeyAndVisible();
        screen->view();
        bool answered = false;
        QVHonoredAppsProvider::defaultProvider().getHonoredAppsWithCompletion(
            [&](const ns::Dictionary&) { answered = true; });
        ASSERT_TRUE(feeds::runMainUntil([&] { return answered; }));
        screen->reloadData();
        device.environment.advance(1);
        window->layoutIfNeeded();

        std::vector<std::string> texts;
        std::function<void(const ui::View&)> walk = [&](const ui::View& view) {
            EXPECT_EQ(dynamic_cast<const HonoredApps*>(&view), nullptr);
            if (auto* label = dynamic_cast<const ui::Label*>(&view); label && !label->text().empty())
                texts.push_back(label->text());
            for (auto& subview : view.subviews())
                walk(*subview);
        };
        walk(*screen->scrollView());
        ASSERT_FALSE(texts.empty());
        EXPECT_EQ(std::count(texts.begin(), texts.end(), "FREE"), 0);
        // The page ends with the feed's blocks.
        EXPECT_EQ(screen->scrollView()->contentSize().height, screen->contentView()->frame().maxY());
        // Lumen, missing from the device, is shown by the blocks alone: one row of the fixture.
        EXPECT_EQ(std::count(texts.begin(), texts.end(), "Lumen"), 1);
    }
}

// Each cell: the icon as a remote picture, name, description, the price on the download picture in
// the bold face (FREE without a price), the badge the flags choose, and a tap area over all of it
// tagged with the cell's index; grid cells in the left column draw a border on their right edge.
TEST(HonoredApps, CellsShowIconPriceBadgeAndATapArea)
{
    moretest::Device device;
    struct Case {
        ns::Dictionary extra;
        const char* price;
        const char* badge;
    };
    const Case cases[] = {
        { { { "price", ns::Value("$0.99") }, { "is_new", ns::Value(true) } }, "$0.99", "HAIconAppBadgeNew" },
        { { { "is_limit_free", ns::Value(true) }, { "is_new", ns::Value(true) } }, "FREE", "HAIconAppBadgeLimitFree" },
        { { { "is_promote", ns::Value(true) }, { "is_limit_free", ns::Value(true) } }, "FREE",
            "HAIconAppBadgePromote" },
        { {}, "FREE", nullptr },
    };
    ns::Array apps;
    for (size_t i = 0; i < std::size(cases); ++i)
        apps.push_back(app("App" + std::to_string(i), "none" + std::to_string(i) + "://", cases[i].extra));
    for (int style : { 1, 2 }) {
        auto view = HonoredApps::create({ 0, 0, 320, 600 });
        view->setAppsSource([apps] { return apps; });
        view->buildAppsWithStyle(style);
        ASSERT_EQ(view->appsList().size(), std::size(cases));
        for (size_t i = 0; i < std::size(cases); ++i) {
            SCOPED_TRACE("style " + std::to_string(style) + " cell " + std::to_string(i));
            auto frame = view->getAppItemFrameAtIndex(i);
            std::shared_ptr<ui::View> cell;
            for (auto& subview : view->appsView()->subviews()) {
                if (subview->frame() == frame)
                    cell = subview;
            }
            ASSERT_TRUE(cell);
            auto icons = subviewsOf<SinglePhotoViewCell>(*cell);
            ASSERT_EQ(icons.size(), 1u);
            EXPECT_EQ(icons[0]->frame(), style == 2 ? cg::Rect(0, 0, 110, 110) : cg::Rect(5, 0, 67, 67));
            auto buttons = subviewsOf<ui::Button>(*cell);
            ASSERT_EQ(buttons.size(), 2u);
            auto& price = buttons[0];
            EXPECT_EQ(price->titleForState(ui::ControlStateNormal).value_or(""), cases[i].price);
            EXPECT_EQ(price->titleLabel()->font().name(), "HelveticaNeue-Bold");
            EXPECT_TRUE(price->backgroundImageForState(ui::ControlStateNormal));
            auto tap = buttons[1];
            EXPECT_EQ(tap->frame(), cg::Rect(0, 0, frame.width(), frame.height()));
            EXPECT_EQ(tap->tag(), int(i));
            std::vector<std::string> pictures;
            for (auto& image : subviewsOf<ui::ImageView>(*cell)) {
                if (image->image())
                    pictures.push_back(image->image()->name());
            }
            bool border = std::any_of(pictures.begin(), pictures.end(),
                [](const std::string& name) { return name.find("HABackgroundAppCellBorder") != std::string::npos; });
            EXPECT_EQ(border, style == 2 && i % 2 == 0);
            bool badge = false;
            for (auto& name : pictures) {
                if (name.find("HAIconAppBadge") != std::string::npos) {
                    EXPECT_NE(cases[i].badge, nullptr) << name;
                    if (cases[i].badge) {
                        EXPECT_NE(name.find(cases[i].badge), std::string::npos) << name;
                    }
                    badge = true;
                }
            }
            EXPECT_EQ(badge, cases[i].badge != nullptr);
        }
    }
}

// An icon's load ends against an answer that never does (an endless or hugely announced picture,
// one trickled byte by byte), so no icon holds one of the HTTP client's shared places for long; and
// a later icon loads again.
TEST(HonoredApps, AnIconLoadEndsAgainstEveryHostileAnswer)
{
    moretest::Device device;
    feeds::FailureServer server;
    int loads = 0;
    feeds::expectBoundedAgainstEveryHostileAnswer(server, device.environment, [&]() -> std::function<bool()> {
        // A new address each time: a picture that did arrive is shown from the download cache after.
        auto icon = server.url("/img/stripe.png?load=" + std::to_string(++loads));
        auto view = HonoredApps::create({ 0, 0, 320, 600 });
        view->setAppsSource([icon] { return ns::Array { app("Sole", "sole://", { { "icon", ns::Value(icon) } }) }; });
        view->buildAppsWithStyle(1);
        return [view] {
            return HTRequest::sharedQueue()->operationCount() == 0
                && QVPictureDecoder::loadQueue()->operationCount() == 0;
        };
    });
}

// Without a store sheet a tap asks first: an installed application is offered to be opened by its
// scheme, another one's page on the store by its link; Cancel opens nothing. A rebuild keeps one
// title.
TEST(HonoredApps, TapsAskBeforeOpeningTheApplicationOrItsLink)
{
    moretest::Device device;
    test::InstalledSchemes installed({ "hereapp", "http" });
    ns::Array apps { app("Away", "awayapp://"), app("Here", "hereapp://") };
    auto view = HonoredApps::create({ 0, 0, 320, 600 });
    view->setAppsSource([apps] { return apps; });
    view->buildApps();
    view->buildApps();
    size_t titles = 0;
    for (auto& label : subviewsOf<ui::Label>(*view))
        titles += !label->text().empty();
    EXPECT_EQ(titles, 1u);
    ASSERT_EQ(view->appsList().size(), 1u);
    ASSERT_EQ(view->myAppsList().size(), 1u);

    struct Case {
        std::shared_ptr<ui::Button> button;
        std::string title;
        std::string opens;
    };
    auto items = view->myAppsScrollView()->subviews();
    std::shared_ptr<ui::View> item;
    for (auto& subview : items) {
        if (tapArea(*subview))
            item = subview;
    }
    ASSERT_TRUE(item);
    EXPECT_EQ(item->frame(), cg::Rect(0, 25, 67, 67));
    const Case cases[] = {
        { tapArea(*view->appsView()->subviews().front()), ns::localizedString("Visit App Store"),
            "http://apps.example.invalid/Away" },
        { tapArea(*item), ns::localizedString("Thanks for your support"), "hereapp://" },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.opens);
        ASSERT_TRUE(c.button);
        for (int press : { 0, 1 }) {
            installed.opened().clear();
            c.button->sendActionsForControlEvents(ui::ControlEventTouchUpInside);
            auto alerts = ui::AlertView::visibleAlerts();
            ASSERT_EQ(alerts.size(), 1u);
            EXPECT_EQ(alerts[0]->title(), c.title);
            EXPECT_EQ(view->curLink(), c.opens);
            EXPECT_FALSE(view->isLoadingStore());
            ASSERT_TRUE(alerts[0]->press(press));
            device.environment.advance(1);
            EXPECT_EQ(installed.opened(), press ? std::vector<std::string> { c.opens } : std::vector<std::string> {});
        }
    }
}
