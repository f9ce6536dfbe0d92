/*
 * Connects screens that know nothing of the application's upper layer to its share kit, video
 * player and promotion banner. The links between them are handlers stored in the screens' classes,
 * so they have to be installed before a screen needs them. Links and videos are presented from the
 * topmost controller, found when the handler runs. The banner handlers pass plain views across and
 * recover the concrete type on this side.
 */
#include "app/HandOverWiring.h"

#include "app/VLAppDelegate.h"
#include "app/shell/RootViewController.h"
#include "app/shell/TabBarController.h"
#include "app/shell/VLSplitViewController.h"
#include "exchange/social/QVShareKit.h"
#include "kit/QVAppUtils.h"
#include "kit/QVGoody.h"
#include "kitui/QVGoodiesBanner.h"
#include "kitui/QVSimpleImageView.h"
#include "screens/more/QVMoreContentView.h"
#include "screens/settings/TestPageView.h"
#include "ui/URLRouter.h"

namespace {

// The image content mode that fits a promotion's picture to the banner's height.
constexpr int kFitHeightContentMode = 13;

// A controller that presents something already cannot present more: what the person sees is the
// last one presented.
std::shared_ptr<ui::ViewController> onScreen(std::shared_ptr<ui::ViewController> controller)
{
    // Follows the presentations to their end: if A presents B and B presents C, the result is C.
    // Null goes in and comes out as null.
    while (controller && controller->presentedViewController())
        controller = controller->presentedViewController();
    return controller;
}

// Where the test pages' links are shown: over the pad's root controller, over the phone's screen on
// show in the selected tab.
std::shared_ptr<ui::ViewController> linkPresenter(const VLAppDelegate& delegate)
{
    if (auto& root = delegate.rootViewController())
        return onScreen(root);
    if (auto& tabs = delegate.tabBarController())
        return onScreen(tabs->visibleViewController());
    return nullptr;
}

} // namespace

void registerApplicationURLSchemes() { ui::URLRouter::shared().registerSchemesOfMainBundle(); }

// Starts from the split view controller if there is one, otherwise from the selected tab's visible
// screen. With neither, the player is still called, with a null presenter. The local shared
// pointer keeps the presenter alive during the call, which receives only a raw pointer.
void VLAppDelegate::videoDetector(const std::string& url)
{
    std::shared_ptr<ui::ViewController> presenter;
    if (m_splitViewController)
        presenter = onScreen(m_splitViewController);
    else if (m_tabBarController)
        presenter = onScreen(m_tabBarController->visibleViewController());
    QVAppUtils::playVideoWithURL(url, presenter.get(), QVPresentationStyleFullScreen);
}

void installTestPageHandlers(std::weak_ptr<VLAppDelegate> weak)
{
    // The handler is kept beyond this call, so it holds the delegate weakly and does nothing once
    // the delegate has gone.
    TestPageView::setLinkHandler([weak](const std::string& url) {
        auto delegate = weak.lock();
        if (!delegate)
            return;
        QVShareKit::sharedManager().urlDetector(url, linkPresenter(*delegate), 1);
    });
    TestPageView::setVideoHandler([weak](const std::string& url) {
        if (auto delegate = weak.lock())
            delegate->videoDetector(url);
    });
}

void installGoodiesBanners()
{
    // The More page handles its banners as plain views through these three functions, so it needs
    // no knowledge of QVGoodiesBanner. The functions that receive a view cast it back and ignore
    // one of another type.
    QVMoreGoodiesBanner::BannerFactory factory;
    factory.make = [] { return std::static_pointer_cast<ui::View>(QVGoodiesBanner::create()); };
    factory.reload = [](ui::View& view, const std::shared_ptr<QVGoody>& goody) {
        auto* banner = dynamic_cast<QVGoodiesBanner*>(&view);
        if (!banner)
            return;
        banner->reloadDataWithStyle(0, goody);
        // The content mode is applied after each reload, and skipped if the banner has no content
        // view or image view by then.
        if (auto& content = banner->contentView(); content && content->imageView())
            content->imageView()->setImageContentMode(kFitHeightContentMode);
    };
    factory.setPresenter = [](ui::View& view, std::shared_ptr<ui::ViewController> presenter) {
        if (auto* banner = dynamic_cast<QVGoodiesBanner*>(&view))
            banner->setViewControllerForPresenting(presenter);
    };
    QVMoreGoodiesBanner::setBannerFactory(std::move(factory));
}
