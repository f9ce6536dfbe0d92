/*
 * Checks the More screen against a feed that a local nginx serves, with a Python script reading
 * the same fixture as the reference. Page sets up the device, the server and the kit's
 * configuration, Page::load fills the process-wide provider, and a PhoneScreen made after that
 * builds its blocks from what the provider holds. describe turns those blocks into text that can
 * be compared with the script's output or with an earlier state. The provider, the user defaults
 * and MoreRoutes outlive a case, so recorded calls are cleared and hooks taken out by the tests
 * that use them.
 */
#include "FeedServers.h"
#include "MoreTestSupport.h"

#include "cg/Image.h"
#include "kit/QVGoody.h"
#include "kit/QVHonoredAppsProvider.h"
#include "kit/QVURLBuilder.h"
#include "kitui/QVShareSheet.h"
#include "kitui/QVSimpleImageView.h"
#include "screens/more/HonoredApps.h"
#include "screens/more/MoreRoutes.h"
#include "screens/more/QVMoreContentView.h"
#include "screens/more/QVMoreHeaderView.h"
#include "screens/more/QVMoreViewController.h"
#include "screens/more/SupportViewController.h"
#include "support/InstalledSchemes.h"
#include "support/TestEnvironment.h"
#include "ui/GestureRecognizer.h"
#include "ui/ImageView.h"
#include "ui/Label.h"
#include "ui/ScrollView.h"
#include "ui/URLRouter.h"
#include "ui/Window.h"

#include <map>
#include <sstream>

// The More page built from a fixture feed served by nginx, against Python reading the same file.
namespace {

std::filesystem::path pageFixture() { return test::sourceDir() / "tests/more/fixtures/more_honored.json"; }

// A row without a badge gives "-", which keeps it apart from a picture with an unexpected name:
// that name is returned whole and so shows up in the comparison.
std::string badgeOf(const QVMoreHonoredAppView& row)
{
    auto image = row.badgeImageView()->image();
    if (!image)
        return "-";
    auto name = image->name();
    auto at = name.find("IconAppBadge");
    // 12 is the length of "IconAppBadge", so "IconAppBadgeNew" gives "New"; whatever stands before
    // the marker is dropped too.
    return at == std::string::npos ? name : name.substr(at + 12);
}

// One block a line, as more_page_oracle.py prints them.
std::string describe(const QVMoreContentView& content)
{
    std::ostringstream out;
    // The lines follow the order of the subviews, so a block in the wrong place fails the
    // comparison as well. A view of none of the classes below prints nothing: a new kind of block
    // needs a branch here and a line in the oracle.
    for (auto& view : content.subviews()) {
        if (auto* row = dynamic_cast<QVMoreHonoredAppView*>(view.get())) {
            // A button without a title prints an empty field, so a row has the same number of bars
            // with or without a price.
            out << "row " << row->titleLabel()->text() << "|" << row->descriptionLabel()->text() << "|"
                << row->priceButton()->titleForState(ui::ControlStateNormal).value_or("") << "|" << badgeOf(*row) << "|"
                << row->button()->URL() << "\n";
        } else if (auto* grid = dynamic_cast<QVMoreHonoredAppGridView*>(view.get())) {
            out << "grid " << grid->titleLabel()->text() << "|";
            bool first = true;
            for (auto& cell : grid->honoredAppViews()) {
                out << (first ? "" : ",") << cell->titleLabel()->text() << "/" << cell->descriptionLabel()->text();
                first = false;
            }
            out << "\n";
        } else if (auto* banner = dynamic_cast<QVMoreGoodiesBanner*>(view.get())) {
            // A banner with one column in portrait prints 2, any other count prints 3. One column,
            // a height of 60 and the title "Tea" give "banner 2 60 Tea".
            out << "banner " << (banner->columnCountPortrait() == 1 ? 2 : 3) << " " << banner->height() << " "
                << banner->goody()->title().stringValue() << "\n";
        } else if (dynamic_cast<QVMoreAllInstalledAppsView*>(view.get())) {
            out << "all-installed\n";
        } else if (auto* strip = dynamic_cast<QVMoreInstalledAppsView*>(view.get())) {
            out << "strip ";
            bool first = true;
            for (auto& item : strip->items()) {
                out << (first ? "" : ",") << item["name"].stringValue();
                first = false;
            }
            out << "\n";
        }
    }
    return out.str();
}

// The base is built first and destroyed last. The server and the installed schemes are members, so
// both are already gone when the base's destructor runs out the provider's remaining work and
// resets it.
struct Page : moretest::Device {
    explicit Page(const std::string& idiom = "phone")
        : moretest::Device(idiom)
    {
        // The first folder under the server's root is the host, the rest is the path of the
        // request. A feed file that is already there is replaced.
        std::filesystem::copy_file(pageFixture(), nginx.root() / "feeds-cdn.test/app/ivelt/honored",
            std::filesystem::copy_options::overwrite_existing);
        // copy_file takes over the mode of the source, so the mode is set here to let the server
        // read the file however the fixture was checked out.
        std::filesystem::permissions(nginx.root() / "feeds-cdn.test/app/ivelt/honored", std::filesystem::perms(0644));
        feeds::configureKit(nginx.host());
    }

    // Loads the feed as the application does, and answers when the provider holds it.
    void load()
    {
        // The main loop has to run for the answer to arrive, so this waits in the loop and does
        // not block. On a timeout ASSERT_TRUE leaves only this function; the calling test goes on.
        bool answered = false;
        QVHonoredAppsProvider::defaultProvider().getHonoredAppsWithCompletion(
            [&](const ns::Dictionary&) { answered = true; });
        ASSERT_TRUE(feeds::runMainUntil([&] { return answered; }));
    }

    std::string oracle(bool honorAll) const
    {
        // The schemes named here must stay the same as those in `installed` below. If they differ,
        // the oracle and the page disagree about which apps are on the device.
        return test::python(test::readFile(test::sourceDir() / "tests/more/more_page_oracle.py"),
            { pageFixture().string(), "tallycount,marbleboard", honorAll ? "all" : "honored" });
    }

    feeds::FeedNginx nginx;
    test::InstalledSchemes installed { { "tallycount", "marbleboard" } };
};

// The screen in the More tab of a phone: a navigation controller in a tab bar controller.
struct PhoneScreen {
    PhoneScreen()
    {
        window = ui::Window::create();
        screen = ui::ViewController::create<VLMoreViewController>();
        navigation = ui::ViewController::create<ui::NavigationController>(screen);
        tabs = ui::ViewController::create<ui::TabBarController>();
        tabs->setViewControllers({ navigation });
        ui::ViewController::setRootViewController(window, tabs);
        window->makeKeyAndVisible();
        // The result is dropped on purpose: the call is made so that the screen has its view
        // before a test asks for the header or the content.
        screen->view();
    }
    // Finds a header button by its identifier. The reference is into the header's own list, so it
    // is good while the screen lives.
    QVMoreButton& button(const std::string& identifier)
    {
        auto header = std::dynamic_pointer_cast<QVMoreHeaderView>(screen->headerView());
        for (auto& b : header->buttons()) {
            if (b->identifier() == identifier)
                return *b;
        }
        ADD_FAILURE() << "no header button " << identifier;
        // Something has to be returned after the failure is recorded, so the first button stands
        // in. The test then goes on with the wrong button, but it has already failed.
        return *header->buttons().front();
    }
    std::shared_ptr<ui::Window> window;
    std::shared_ptr<VLMoreViewController> screen;
    std::shared_ptr<ui::NavigationController> navigation;
    std::shared_ptr<ui::TabBarController> tabs;
};

} // namespace

// One load serves both passes, because the provider keeps the feed. The setting is written before
// the PhoneScreen of that pass is made, so a fresh screen builds its blocks under it and is
// compared with the oracle run in the same mode.
TEST(MorePage, BlocksFromTheFeedWithHonorAllAppsOffAndOn)
{
    Page page;
    page.load();
    for (bool honorAll : { false, true }) {
        SCOPED_TRACE(honorAll ? "honor all" : "honored only");
        ns::UserDefaults::standardUserDefaults().setBool(honorAll, QVUserDefaultsHonorAllApps);
        PhoneScreen phone;
        page.environment.runUntilIdle();
        EXPECT_EQ(describe(*phone.screen->contentView()), page.oracle(honorAll));
        // The page is sized to its blocks below the header.
        auto& content = phone.screen->contentView();
        // Frames are read only after layout. With a header ending at 100 and blocks 300 high, the
        // content starts at 100, the last block ends at 300 in the content's own coordinates, and
        // the scroll view's content is 400 high.
        content->layoutIfNeeded();
        EXPECT_EQ(content->frame().y(), phone.screen->headerView()->frame().maxY());
        EXPECT_EQ(phone.screen->scrollView()->contentSize().height, content->frame().maxY());
        EXPECT_EQ(content->frame().height(), content->subviews().back()->frame().maxY());
    }
}

TEST(MorePage, AFailedRefreshChangesNothing)
{
    Page page;
    page.load();
    PhoneScreen phone;
    page.environment.runUntilIdle();
    auto before = describe(*phone.screen->contentView());
    // Without this an empty page would pass, since two empty descriptions are equal.
    ASSERT_NE(before, "");
    // The server is gone: the refresh fails and announces it without information.
    feeds::configureKit("127.0.0.1:1");
    bool posted = false;
    // The observer is in place before the refresh starts, so the announcement cannot slip by
    // unseen.
    auto token = ns::NotificationCenter::defaultCenter().addObserver(
        QVHonoredInfoDidRefreshNotification, {}, nullptr, [&](const ns::Notification&) { posted = true; });
    QVHonoredAppsProvider::defaultProvider().asyncRefreshHonredInfo();
    ASSERT_TRUE(feeds::runMainUntil([&] { return posted; }));
    // Work that the notification set off gets its turn before the page is compared; otherwise a
    // late rebuild would be missed.
    page.environment.runUntilIdle();
    EXPECT_EQ(describe(*phone.screen->contentView()), before);
}

// A picture that did not arrive is asked for again when the same feed comes again, and when the
// page shows again; the page keeps its views, so nothing on it is built or tracked twice.
TEST(MorePage, PicturesThatFailedAreAskedAgainWhenTheFeedRefreshesOrThePageShows)
{
    Page page;
    auto feed = page.nginx.root() / "feeds-cdn.test/app/ivelt/honored";
    auto icon = [&](const std::string& name) { return page.nginx.url("/img/late-" + name + ".png"); };
    // Writes over the copied fixture with two apps, each alone in a block of type 0. Their icons
    // name files that the server does not have yet, so the first request for each fails. Both icon
    // keys carry the same address, so it makes no difference which one the page picks. This has to
    // happen before the feed is loaded.
    test::python(R"(
import json, sys
apps = [{'hnd_id': n, 'schemes': n + '://', 'name': n.title(), 'desc': n, 'url': 'http://apps.example.invalid/' + n,
         'icon': url, 'icon_2x': url} for n, url in (('alpha', sys.argv[2]), ('beta', sys.argv[3]))]
json.dump({'apps': apps, 'grids': [{'type': 0, 'apps': [n]} for n in ('alpha', 'beta')]}, open(sys.argv[1], 'w'))
)",
        { feed.string(), icon("alpha"), icon("beta") });
    std::filesystem::permissions(feed, std::filesystem::perms(0644));
    page.load();
    PhoneScreen phone;
    auto& content = phone.screen->contentView();
    std::vector<std::shared_ptr<QVSimpleImageView>> pictures;
    // A std::function, because the lambda calls itself by name. The walk goes depth first, so the
    // pictures come in the order of the blocks: alpha at 0, beta at 1.
    std::function<void(const std::shared_ptr<ui::View>&)> walk = [&](const std::shared_ptr<ui::View>& view) {
        if (auto picture = std::dynamic_pointer_cast<QVSimpleImageView>(view))
            pictures.push_back(picture);
        for (auto& subview : view->subviews())
            walk(subview);
    };
    walk(content);
    // The lambdas below index 0 and 1 without checking, so the test stops here if the count is
    // different.
    ASSERT_EQ(pictures.size(), 2u);
    auto shown = [&](size_t i) { return pictures[i]->imageView()->image() != nullptr; };
    // Settled means only that no request is under way; a picture that failed is settled too. That
    // is why the waits further down also ask for shown.
    auto settled = [&] { return !pictures[0]->isLoading() && !pictures[1]->isLoading(); };
    ASSERT_TRUE(page.environment.runUntil(settled));
    EXPECT_FALSE(shown(0));
    EXPECT_FALSE(shown(1));
    // A copy of the list, with shared ownership of the views. The comparison near the end is by
    // pointer, so views that were rebuilt to look the same would fail it.
    auto views = content->subviews();
    // Puts a picture under the name that failed so far. It may be called once for a name:
    // copy_file throws if the target exists.
    auto serve = [&](const std::string& name) {
        auto path = page.nginx.root() / ("img/late-" + name + ".png");
        std::filesystem::copy_file(page.nginx.root() / "img/stripe.png", path);
        std::filesystem::permissions(path, std::filesystem::perms(0644));
    };

    // The same feed again, the first picture there now.
    serve("alpha");
    bool posted = false;
    auto token = ns::NotificationCenter::defaultCenter().addObserver(
        QVHonoredInfoDidRefreshNotification, {}, nullptr, [&](const ns::Notification&) { posted = true; });
    QVHonoredAppsProvider::defaultProvider().asyncRefreshHonredInfo();
    ASSERT_TRUE(feeds::runMainUntil([&] { return posted; }));
    // Being settled could be true before the new requests begin, so the first picture must be
    // there as well. Waiting for both to settle also lets beta's second attempt end before the
    // next check says that it is still absent.
    EXPECT_TRUE(page.environment.runUntil([&] { return shown(0) && settled(); }));
    EXPECT_FALSE(shown(1));

    // Back from a pushed screen, the second one there now.
    serve("beta");
    phone.navigation->pushViewController(ui::ViewController::create(), false);
    page.environment.advance(1);
    phone.navigation->popViewController(false);
    EXPECT_TRUE(page.environment.runUntil([&] { return shown(1) && settled(); }));
    EXPECT_TRUE(shown(0));
    EXPECT_EQ(content->subviews(), views);

    // Each picture was asked for until it came, and not after. The server writes a request's log
    // line after its answer went out, so the line of the last one may come after the picture.
    std::map<std::string, int> asked;
    // Counts from the whole log each time, after clearing the map, so calling it repeatedly while
    // waiting does not add up the same lines twice.
    auto count = [&] {
        asked.clear();
        for (auto& line : page.nginx.accessLog()) {
            for (const char* name : { "alpha", "beta" }) {
                if (line.find("/img/late-" + std::string(name) + ".png") != std::string::npos)
                    ++asked[name];
            }
        }
        // Alpha is asked for when the page is built and again at the refresh, where it arrives: 2.
        // Beta fails both times and arrives when the page shows again: 3.
        return asked["alpha"] >= 2 && asked["beta"] >= 3;
    };
    EXPECT_TRUE(feeds::runMainUntil(count));
    // The wait ends as soon as the counts are reached, so it would not notice requests beyond
    // them. Pending work is run out and the log counted once more before the exact numbers are
    // checked.
    page.environment.runUntilIdle();
    count();
    EXPECT_EQ(asked["alpha"], 2);
    EXPECT_EQ(asked["beta"], 3);
}

TEST(MorePage, HeaderRoutesOnThePhone)
{
    Page page;
    PhoneScreen phone;
    auto& routes = MoreRoutes::shared();
    auto header = std::dynamic_pointer_cast<QVMoreHeaderView>(phone.screen->headerView());
    std::vector<std::string> order;
    for (auto& b : header->buttons())
        order.push_back(b->identifier());
    EXPECT_EQ(order,
        (std::vector<std::string> {
            "receive", "kQVMoreButtonSettings", "kQVMoreButtonFollowUs", "kQVMoreButtonDonate" }));

    // A null pushedTitle means that the pushed screen is recognized by its class instead; a null
    // recorded means that the recorded calls are not checked.
    struct Case {
        const char* identifier;
        const char* pushedTitle; // the title of the screen on top afterwards
        const char* recorded;
    };
    const Case cases[] = {
        { "kQVMoreButtonSettings", "SettingsViewController", "settings" },
        { "kQVMoreButtonFollowUs", "QVSinaWeiboFollowViewController", "followUs 100" },
        { "kQVMoreButtonDonate", nullptr, nullptr },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.identifier);
        // Cleared for each button, because the comparison below is with the complete list of
        // calls.
        routes.clearRecordedCalls();
        phone.button(c.identifier).sendActionsForControlEvents(ui::ControlEventTouchUpInside);
        page.environment.advance(1);
        auto top = phone.navigation->topViewController();
        ASSERT_NE(top, phone.screen);
        if (c.pushedTitle) {
            EXPECT_EQ(top->title(), c.pushedTitle);
        } else {
            EXPECT_TRUE(std::dynamic_pointer_cast<SupportViewController>(top));
        }
        if (c.recorded) {
            EXPECT_EQ(routes.recordedCalls(), std::vector<std::string> { c.recorded });
        }
        // Back to the root, so that the next button starts from the More screen and not from the
        // screen just pushed.
        phone.navigation->popToRootViewController(false);
        page.environment.advance(1);
    }
    EXPECT_TRUE(std::dynamic_pointer_cast<ui::ViewController>(phone.navigation->topViewController()) == phone.screen);

    // Feedback, on the left of the bar: the phone's page on the app-information server, pushed.
    routes.clearRecordedCalls();
    phone.screen->performFeedback();
    page.environment.advance(1);
    ASSERT_EQ(routes.recordedCalls().size(), 1u);
    // The recorded call is the word "webView", a space and the address; cutting the prefix leaves
    // the address alone.
    auto url = routes.recordedCalls()[0].substr(std::string("webView ").size());
    // The server's address may carry a path of its own (the test's server serves hosts as folders).
    const char* feedbackCheck = R"(
import sys, urllib.parse as u
s, base = u.urlsplit(sys.argv[1]), u.urlsplit('http://' + sys.argv[2])
print(s.scheme, s.netloc == base.netloc, s.path[len(base.path):], u.parse_qs(s.query), s.fragment == '')
)";
    // The script cuts the length of the server's own path from the front: with a server under /x,
    // the path /x/app/ivelt/feedback prints as /app/ivelt/feedback. The query is compared parsed,
    // not as text.
    EXPECT_EQ(test::python(feedbackCheck, { url, QVURLBuilder::defaultBuilder().injectServer() }),
        "http True /app/ivelt/feedback {'style': ['white']} True\n");
    EXPECT_TRUE(phone.navigation->topViewController()->hidesBottomBarWhenPushed());

    // Receive twice while the overlay is open: one overlay, shown again.
    routes.clearRecordedCalls();
    std::function<void()> closed;
    int shown = 0;
    // The callback is kept only if there is one, so a second call that brings an empty function
    // does not wipe out the one from the first.
    routes.showNearbyReceive = [&](std::function<void()> whenClosed) {
        ++shown;
        if (whenClosed)
            closed = whenClosed;
    };
    phone.button("receive").sendActionsForControlEvents(ui::ControlEventTouchUpInside);
    phone.button("receive").sendActionsForControlEvents(ui::ControlEventTouchUpInside);
    EXPECT_EQ(shown, 2);
    EXPECT_TRUE(phone.screen->isNearbyOverlayOpen());
    ASSERT_TRUE(closed);
    closed();
    EXPECT_FALSE(phone.screen->isNearbyOverlayOpen());
    // The hook refers to `closed` and `shown`, which end with this test, while MoreRoutes lives
    // on; it must be gone before they are.
    routes.showNearbyReceive = nullptr;
}

TEST(MorePage, HeaderRoutesOnThePad)
{
    Page page("pad");
    auto window = ui::Window::create();
    auto split = ui::ViewController::create();
    ui::ViewController::setRootViewController(window, split);
    window->makeKeyAndVisible();
    auto screen = ui::ViewController::create<VLMoreViewController>();
    std::shared_ptr<ui::ViewController> detail;
    // A plain view controller plays the split view. The screen gets it together with a function
    // for setting the detail, and what it passes there ends up in `detail`.
    screen->setSplitViewController({ split, [&](std::shared_ptr<ui::ViewController> d) { detail = std::move(d); } });
    auto navigation = ui::ViewController::create<ui::NavigationController>(screen);
    split->addChildViewController(navigation);
    split->view()->addSubview(navigation->view());
    auto header = std::dynamic_pointer_cast<QVMoreHeaderView>(screen->headerView());
    // An identifier that no button has presses nothing and reports nothing; the checks after each
    // press are what notice it.
    auto press = [&](const std::string& identifier) {
        for (auto& b : header->buttons()) {
            if (b->identifier() == identifier)
                b->sendActionsForControlEvents(ui::ControlEventTouchUpInside);
        }
        page.environment.advance(1);
    };
    // Settings and Donate become the split view's detail, in a navigation controller with the pad's bar.
    press("kQVMoreButtonSettings");
    auto wrapper = std::dynamic_pointer_cast<ui::NavigationController>(detail);
    ASSERT_TRUE(wrapper);
    EXPECT_EQ(wrapper->topViewController()->title(), "SettingsViewController");
    EXPECT_EQ(wrapper->navigationBar()->className(), "IPNavigationBar");
    press("kQVMoreButtonDonate");
    wrapper = std::dynamic_pointer_cast<ui::NavigationController>(detail);
    ASSERT_TRUE(wrapper);
    auto support = std::dynamic_pointer_cast<SupportViewController>(wrapper->topViewController());
    ASSERT_TRUE(support);
    // Its Back on the pad's detail clears the detail.
    support->dismiss();
    // `detail` changes only through the function given above, so it is empty here only if
    // dismissing passed a null controller to it.
    EXPECT_FALSE(detail);
    // The pad's feedback page.
    MoreRoutes::shared().clearRecordedCalls();
    screen->performFeedback();
    ASSERT_EQ(MoreRoutes::shared().recordedCalls().size(), 1u);
    // Only the end is compared, since the server's address in front differs from run to run. The
    // pad asks for ivelt_hd where the phone asks for ivelt.
    EXPECT_TRUE(MoreRoutes::shared().recordedCalls()[0].ends_with("/app/ivelt_hd/feedback?style=white"));
    // Follow Us: a form sheet presented by the split view, in the app kit's navigation controller.
    press("kQVMoreButtonFollowUs");
    auto presented = std::dynamic_pointer_cast<ui::NavigationController>(split->presentedViewController());
    ASSERT_TRUE(presented);
    EXPECT_EQ(presented->className(), "QVMoreNavigationController");
    EXPECT_EQ(presented->modalPresentationStyle(), ui::ModalPresentationStyle::FormSheet);
    EXPECT_EQ(presented->topViewController()->title(), "QVSinaWeiboFollowViewController");
    // The last call is taken because the feedback call is still in the list. The pad passes 2
    // where the phone passes 100.
    EXPECT_EQ(MoreRoutes::shared().recordedCalls().back(), "followUs 2");
    // No spacer beside the heart button on the pad.
    EXPECT_EQ(screen->navigationItemPointer()->rightBarButtonItems().size(), 1u);
}

TEST(MorePage, PromoteSheetItemsFollowWhatCanPost)
{
    for (bool weChat : { false, true }) {
        SCOPED_TRACE(weChat ? "WeChat" : "no WeChat");
        Page page;
        PhoneScreen phone;
        // Set before the sheet is opened, because the items are read from it right afterwards.
        MoreRoutes::shared().canShareToWeChat = [weChat] { return weChat; };
        phone.screen->love(phone.screen->view());
        auto sheet = std::dynamic_pointer_cast<QVShareSheet>(phone.screen->promoteSheet());
        ASSERT_TRUE(sheet);
        std::vector<std::string> titles;
        for (auto& item : sheet->items())
            titles.push_back(item->title());
        std::vector<std::string> expected { "Rate Us", "Recommend on Weibo" };
        if (weChat) {
            expected.push_back("WeChat");
            expected.push_back("Moments");
        }
        expected.push_back("Email");
        expected.push_back("Message");
        // Takes its argument by value and sorts the copy. The order of the items is therefore not
        // checked, but a missing, extra or doubled one still fails.
        auto sorted = [](std::vector<std::string> v) {
            std::sort(v.begin(), v.end());
            return v;
        };
        EXPECT_EQ(sorted(titles), sorted(expected));
        MoreRoutes::shared().canShareToWeChat = nullptr;
        // Closed as a person would: a sheet left up keeps its window on the screen after the case.
        sheet->dismiss();
        page.environment.advance(1);
        EXPECT_FALSE(sheet->superview());
    }
}

TEST(MorePage, RefreshFlagReloadsOnceAndClearsItself)
{
    Page page;
    page.load();
    PhoneScreen phone;
    page.environment.runUntilIdle();
    // Holding the first block keeps it alive after a rebuild, so a new view cannot be given its
    // address and look like the old one.
    auto first = phone.screen->contentView()->subviews().front();
    ns::UserDefaults::standardUserDefaults().setBool(true, QVUserDefaultsNeedRefreshMore);
    // Back from a pushed screen: the More screen appears again.
    phone.navigation->pushViewController(ui::ViewController::create(), false);
    page.environment.advance(1);
    // Setting the flag and leaving the screen rebuild nothing; the reload belongs to the next
    // appearance.
    EXPECT_EQ(phone.screen->contentView()->subviews().front(), first);
    phone.navigation->popViewController(false);
    page.environment.advance(1);
    EXPECT_NE(phone.screen->contentView()->subviews().front(), first);
    EXPECT_FALSE(ns::UserDefaults::standardUserDefaults().boolForKey(QVUserDefaultsNeedRefreshMore));
}

// The root of its tab turns the back swipe off whenever it appears, also after a pushed screen had
// it on.
TEST(MorePage, AsTheRootOfItsTabItTurnsTheBackSwipeOff)
{
    Page page;
    page.load();
    PhoneScreen phone;
    page.environment.runUntilIdle();
    auto& gesture = phone.navigation->interactivePopGestureRecognizer();
    EXPECT_FALSE(gesture->isEnabled());
    phone.navigation->pushViewController(ui::ViewController::create(), false);
    // Turned on by hand, so that the last check can pass only if coming back turned it off again.
    gesture->setEnabled(true);
    phone.navigation->popViewController(false);
    page.environment.advance(1);
    EXPECT_FALSE(gesture->isEnabled());
}

// A row's corner badge leaves its price in sight: no drawn pixel of any badge picture falls on the
// price button, as the row lays both out.
TEST(MorePage, BadgesLeaveThePriceInSight)
{
    ns::TestEnvironment environment;
    auto row = QVMoreHonoredAppView::create(0);
    row->setFrame({ 0, 0, 320, 67 });
    row->layoutIfNeeded();
    // The two frames are compared directly, which is right only while the button and the badge's
    // image view share a superview.
    auto price = row->priceButton()->frame();
    auto badgeFrame = row->badgeImageView()->frame();
    for (const char* name : { "IconAppBadgeNew", "IconAppBadgeLimitFree", "IconAppBadgePromote" }) {
        SCOPED_TRACE(name);
        auto badge = QVAppKitConstants::imageNamed(name);
        ASSERT_TRUE(badge);
        // Pixels per point in each direction, taking the picture to fill its frame: 60 pixels
        // across 30 points give 2.
        double sx = badge->pixelWidth() / badgeFrame.width(), sy = badge->pixelHeight() / badgeFrame.height();
        int covering = 0, drawn = 0;
        for (uint32_t y = 0; y < badge->pixelHeight(); ++y) {
            for (uint32_t x = 0; x < badge->pixelWidth(); ++x) {
                // The top byte is the alpha. Pixels below 32 of 255, about an eighth, are too
                // faint to count as drawn.
                if ((badge->pixelAt(x, y) >> 24) < 32)
                    continue;
                ++drawn;
                // Uses the middle of the pixel: at 2 pixels a point, column 10 lies 10.5 / 2 =
                // 5.25 points from the frame's left edge.
                cg::Point at { badgeFrame.x() + (x + 0.5) / sx, badgeFrame.y() + (y + 0.5) / sy };
                if (price.contains(at))
                    ++covering;
            }
        }
        // A picture with nothing drawn would cover nothing and pass, so some pixels must have
        // counted.
        EXPECT_GT(drawn, 0);
        EXPECT_EQ(covering, 0);
    }
}
