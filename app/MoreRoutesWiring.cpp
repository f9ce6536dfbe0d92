#include "app/MoreRoutesWiring.h"

#include "app/ExchangeShareChannels.h"
#include "dev/Device.h"
#include "exchange/NearbyViewController.h"
#include "exchange/social/QVSocial.h"
#include "exchange/social/QVSocialItem.h"
#include "exchange/social/QVSocialUI.h"
#include "screens/info/GoodiesBanner.h"
#include "screens/info/QVSinaWeiboFollowViewController.h"
#include "screens/info/WebViewController.h"
#include "screens/more/MoreRoutes.h"
#include "screens/more/QVMoreViewController.h"
#include "screens/settings/SettingsViewController.h"
#include "screens/settings/TestDetailViewController.h"
#include "screens/widgets/NavigationChrome.h"

namespace {

// A promotion's public test, alone on a page without the promotion strip, in a modal navigation
// controller: on the pad a form sheet with the pad's bar over the root controller, on the phone
// over the selected tab's screen.
void showPromotedTest(const ns::Dictionary& test)
{
    auto entries = TestListEntry::entriesFromValue(ns::Value(ns::Array { ns::Value(test) }));
    auto presenter = GoodiesBanner::presentingController();
    if (!entries || entries->empty() || !presenter)
        return;
    auto detail = ui::ViewController::create<TestDetailViewController>(std::move(*entries), true);
    bool pad = dev::Device::current().isPad();
    ui::NavigationController::BarFactory bar;
    if (pad)
        bar = [] { return chrome::IPNavigationBar::create(); };
    auto navigation = ui::ViewController::create<ui::NavigationController>(detail, bar);
    if (pad) {
        navigation->setModalPresentationStyle(ui::ModalPresentationStyle::FormSheet);
        navigation->navigationBar()->setAutoresizingMask(ui::AutoresizingFlexibleWidth);
    }
    presenter->presentViewController(navigation, true);
}

// What a screen the More screen shows as the pad's detail does when it goes back: it empties the
// split view's detail pane. Nothing on the phone, where the screen is pushed and goes back by a pop.
std::function<void()> detailPaneClearOf(const std::shared_ptr<VLMoreViewController>& moreScreen)
{
    if (!moreScreen || !moreScreen->splitViewController())
        return {};
    std::weak_ptr<VLMoreViewController> more = moreScreen;
    return [more] {
        auto screen = more.lock();
        if (screen && screen->splitViewController().setDetailViewController)
            screen->splitViewController().setDetailViewController(nullptr);
    };
}

} // namespace

void installMoreRoutes()
{
    GoodiesBanner::setAdDetector(showPromotedTest);
    auto& routes = MoreRoutes::shared();
    routes.canShareToWeChat = [] { return QVSocial::isServiceAvailable(QVSocialServiceTypeWeChatSession); };
    routes.compose = [](const std::string& service, const std::string& title, const std::string& caption,
                         const std::string& captionPrefix, const std::string& link,
                         std::shared_ptr<ui::ViewController> presenter) {
        auto item = QVSocialItem::create();
        if (!title.empty())
            item->setTitle(title);
        item->setCaption(caption);
        if (!captionPrefix.empty())
            item->setCaptionPrefix(captionPrefix);
        if (!link.empty()) {
            auto attachment = QVSocialAttachment::create(QVSocialAttachmentTypeWebpage);
            attachment->setURL(link);
            item->setAttachments(QVSocialAttachments { attachment });
        }
        auto ui = QVSocialUI::sharedInstance();
        if (service == "mail")
            ui->displayMailComposerWithItem(item, 2, presenter);
        else if (service == "sms")
            ui->displaySMSComposerWithItem(item, 2, presenter);
        else if (service == "wechat")
            ui->displayWeChatComposerWithItem(item);
        else if (service == "timeline")
            ui->displayWeChatTimelineComposerWithItem(item);
        else if (service == "weibo")
            ui->displaySinaWeiboComposerWithItem(item, 2, presenter);
    };
    routes.makeSettings = [](std::shared_ptr<ui::ViewController> moreScreen) {
        auto settings = ui::ViewController::create<SettingsViewController>();
        // The More screen stays alive under the settings (or beside them, on the pad): its list
        // follows the honor-all-apps switch at once.
        auto moreScreenOfApp = std::dynamic_pointer_cast<VLMoreViewController>(moreScreen);
        std::weak_ptr<VLMoreViewController> more = moreScreenOfApp;
        settings->setMoreViewReload([more] {
            if (auto screen = more.lock())
                screen->reloadData();
        });
        // On the pad the settings fill the split view's detail pane: going back empties it.
        if (auto clear = detailPaneClearOf(moreScreenOfApp))
            settings->setSplitViewDetailClear(std::move(clear));
        return std::static_pointer_cast<ui::ViewController>(settings);
    };
    routes.makeWebViewController = [](const std::string& url, std::shared_ptr<ui::ViewController> moreScreen) {
        auto browser = ui::ViewController::create<WebViewController>();
        browser->setOriginalSourceURL(url);
        // The same for the feedback browser: its Back empties the pad's detail pane.
        browser->setSplitViewController(
            detailPaneClearOf(std::dynamic_pointer_cast<VLMoreViewController>(std::move(moreScreen))));
        return std::static_pointer_cast<ui::ViewController>(browser);
    };
    routes.makeFollowUs = [](int displayType) {
        auto follow = ui::ViewController::create<QVSinaWeiboFollowViewController>();
        follow->setDisplayType(unsigned(displayType));
        return std::static_pointer_cast<ui::ViewController>(follow);
    };
    routes.showNearbyReceive = [](std::function<void()> closed) {
        // The overlay is kept while it is on screen and let go when it closes.
        static std::shared_ptr<ui::ViewController> s_overlay;
        auto channels = ExchangeShareChannels::create();
        s_overlay = channels->createNearbyOverlay([closed = std::move(closed)] {
            if (closed)
                closed();
            s_overlay = nullptr;
        });
        channels->showNearbyOverlay(s_overlay, NearbyModeReceive, std::nullopt);
    };
}
