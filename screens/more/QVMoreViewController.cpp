/*
 * Runs the More page: a scroll view with a button header above a content view, plus a heart button
 * that opens a sheet for rating and recommending the app. The content view reports back through
 * its delegate when it has laid itself out, and the page then stacks header and content and sets
 * the scroll size. Header taps arrive by identifier and lead to a screen that is pushed on the
 * phone and shown in a modal form or split view on the pad. VLMoreViewController builds on the
 * general screen with its own header items, navigation bar and destinations, and passes on the
 * taps it doesn't handle. Handlers that may outlive the screen hold it weakly and do nothing once
 * it is gone.
 */
#include "screens/more/QVMoreViewController.h"

#include "cg/Image.h"
#include "dev/Device.h"
#include "kit/QVAppKit.h"
#include "kit/QVConfig.h"
#include "kit/QVHonoredAppsProvider.h"
#include "kit/QVTracker.h"
#include "kit/QVURLBuilder.h"
#include "kitui/QVKitUI.h"
#include "kitui/QVKitUIConstants.h"
#include "kitui/QVShareSheet.h"
#include "ns/Bundle.h"
#include "ns/Format.h"
#include "ns/NotificationCenter.h"
#include "ns/URL.h"
#include "ns/UserDefaults.h"
#include "screens/more/MoreRoutes.h"
#include "screens/more/QVDonateViewController.h"
#include "screens/more/SupportViewController.h"
#include "screens/widgets/NavigationChrome.h"
#include "ui/BarItems.h"
#include "ui/ImageView.h"
#include "ui/NavigationBarClass.h"
#include "ui/ScrollView.h"
#include "ui/URLRouter.h"
#include "ui/Window.h"

namespace {

using dev::isPad;

// The display type handed to screens that get pushed on the phone, where the pad branches hand
// over 2.
constexpr int kDisplayTypePushed = 100;

// A missing picture gives an empty image view rather than null, so the result can be used as a
// title view without a check.
std::shared_ptr<ui::ImageView> titleImageView(const std::string& name)
{
    auto image = cg::Image::named(name);
    return image ? ui::ImageView::create(image) : ui::ImageView::create(cg::Rect {});
}

} // namespace

// MARK: - QVMoreViewController

void QVMoreViewController::viewDidLoad()
{
    auto self = std::dynamic_pointer_cast<QVMoreViewController>(shared_from_this());
    auto& item = *navigationItemPointer();
    // The title is a picture whose name is itself looked up in the string table, so a language can
    // have its own artwork.
    item.setTitleView(titleImageView("QVAppKitResource.bundle/" + QVAppKitConstants::localizedString("TitleMore")));
    std::weak_ptr<QVMoreViewController> weakSelf = self;
    auto heart = qv_barButtonItemWithImage(QVAppKitConstants::imageNamed("ButtonMoreLove"),
        QVAppKitConstants::imageNamed("ButtonMoreLoveHighlighted"), {}, false, ui::ContentHorizontalAlignment::Right);
    // Held weakly because the handler below is stored by this same view; a strong pointer would
    // make the button keep itself alive. The view is passed on as the anchor for the sheet.
    std::weak_ptr<ui::View> heartView = heart->customView();
    if (auto* button = dynamic_cast<ui::Button*>(heart->customView().get())) {
        // A picture only: the name says what it opens.
        button->setAccessibilityLabel(ns::localizedString("Promote App"));
        button->addTarget(
            this,
            [weakSelf, heartView](ui::Control&) {
                if (auto screen = weakSelf.lock())
                    screen->love(heartView.lock());
            },
            ui::ControlEventTouchUpInside);
    }
    qv_setRightBarButtonItemWithLayoutFix(item, heart);

    auto& root = view();
    m_scrollView = ui::ScrollView::create(root->bounds());
    m_scrollView->setAutoresizingMask(ui::AutoresizingFlexibleWidth | ui::AutoresizingFlexibleHeight);
    m_scrollView->setAlwaysBounceVertical(true);
    root->addSubview(m_scrollView);
    root->setBackgroundColor(cg::Color(246 / 255.0, 246 / 255.0, 246 / 255.0));
    m_headerView = createHeaderView();
    if (m_headerView)
        m_scrollView->addSubview(m_headerView);
    m_contentView = QVMoreContentView::create(m_scrollView->bounds());
    // The delegate and the scroll view must both be in place before reloadData: the layout
    // callback arrives through the delegate and uses m_scrollView without a null check.
    m_contentView->setDelegate(std::static_pointer_cast<QVMoreContentViewDelegate>(self));
    m_contentView->setAutoresizingMask(ui::AutoresizingFlexibleWidth | ui::AutoresizingFlexibleBottomMargin);
    m_scrollView->addSubview(m_contentView);
    reloadData();
    // The flag keeps a second run of viewDidLoad from adding another observer, which would reload
    // the page twice for one notification.
    if (!m_observing) {
        m_observing = true;
        ns::NotificationCenter::defaultCenter().addObserver(
            self,
            [weakSelf](const ns::Notification&) {
                if (auto screen = weakSelf.lock())
                    screen->reloadData();
            },
            QVHonoredInfoDidRefreshNotification);
    }
}

// A stored request for a refresh is cleared before the reload, so it is honoured once. The built
// page has to be forgotten first to have the reload start afresh. Without a request, only pictures
// that are still missing are tried again, which keeps the usual return to the page cheap.
void QVMoreViewController::viewWillAppear(bool)
{
    auto& defaults = ns::UserDefaults::standardUserDefaults();
    if (defaults.boolForKey(QVUserDefaultsNeedRefreshMore)) {
        defaults.setBool(false, QVUserDefaultsNeedRefreshMore);
        defaults.synchronize();
        if (m_contentView)
            m_contentView->forgetBuiltPage();
        reloadData();
    } else if (m_contentView) {
        m_contentView->reloadMissingPictures();
    }
}

// As the root of its navigation the screen turns the back swipe off; under another screen it takes it.
void QVMoreViewController::viewDidAppear(bool) { chrome::applyInteractivePopRule(*this); }

void QVMoreViewController::reloadData()
{
    if (m_contentView)
        m_contentView->reloadData();
}

// The height of 58 is what lasts, since moreContentViewDidLayout reads it back from the frame
// while resetting the width. The header holds its delegate weakly, so the screen owning the header
// makes no cycle.
std::shared_ptr<ui::View> QVMoreViewController::createHeaderView()
{
    auto header = QVMoreHeaderView::create({ 0, 0, view()->bounds().size.width, 58 });
    header->setDelegate(std::dynamic_pointer_cast<QVMoreHeaderViewDelegate>(shared_from_this()));
    return header;
}

std::shared_ptr<ui::ViewController> QVMoreViewController::viewControllerForPresenting() { return shared_from_this(); }

ui::InterfaceOrientation QVMoreViewController::moreContentViewInterfaceOrientation(QVMoreContentView&)
{
    return interfaceOrientation();
}

// Stacks the two parts using nothing but its arguments. A width of 320, a header of 58 and content
// of 400 put the content at y = 58 and give a scrollable size of 320 by 458.
QVMoreViewController::PageLayout QVMoreViewController::pageLayout(
    double width, double headerHeight, double contentHeight)
{
    PageLayout layout;
    layout.header = { 0, 0, width, headerHeight };
    layout.content = { 0, layout.header.maxY(), width, contentHeight };
    layout.contentSize = { width, layout.content.maxY() };
    return layout;
}

// Called by the content view once its height is known. Without a header the height counts as 0 and
// the content starts at the top. The scroll size must be set along with the frames, or the end of
// a longer page could not be reached.
void QVMoreViewController::moreContentViewDidLayout(QVMoreContentView& content)
{
    double width = m_scrollView->bounds().size.width;
    auto layout = pageLayout(width, m_headerView ? m_headerView->frame().size.height : 0, content.contentSize().height);
    if (m_headerView)
        m_headerView->setFrame(layout.header);
    content.setFrame(layout.content);
    m_scrollView->setContentSize(layout.contentSize);
}

void QVMoreViewController::moreContentViewDidPressURL(QVMoreContentView&, const std::string& url)
{
    MoreRoutes::shared().openURL(url, viewControllerForPresenting(), 2);
}

// Shows a screen in a form sheet on the pad and pushes it on the phone. The display type is set
// before the screen appears, so it is already known when its view loads; an empty function skips
// that step. With no presenter on the pad, or no navigation controller on the phone, nothing is
// shown. The presenter plays no part on the phone.
void QVMoreViewController::pushOrPresent(const std::shared_ptr<ui::ViewController>& screen, int displayTypeOnPad,
    const std::shared_ptr<ui::ViewController>& padPresenter, const std::function<void(int)>& setDisplayType)
{
    if (isPad()) {
        auto wrapper = QVAppKit::sharedInstance().navigationControllerWithRootViewController(screen);
        wrapper->setModalPresentationStyle(ui::ModalPresentationStyle::FormSheet);
        if (setDisplayType)
            setDisplayType(displayTypeOnPad);
        if (padPresenter)
            padPresenter->presentViewController(wrapper, true);
    } else {
        if (setDisplayType)
            setDisplayType(kDisplayTypePushed);
        if (auto* navigation = navigationController())
            navigation->pushViewController(screen, true);
    }
}

// Handles the taps by identifier. Settings is left to a subclass and returns at once, and an
// identifier without a branch here, such as kQVMoreButtonReceive, has no effect.
void QVMoreViewController::moreHeaderViewDidPressButton(QVMoreHeaderView&, QVMoreButton& button)
{
    auto& identifier = button.identifier();
    if (identifier == kQVMoreButtonSettings)
        return;
    if (identifier == kQVMoreButtonFollowUs) {
        // This screen takes its display type when it is made, which is why pushOrPresent gets an
        // empty function for setting it.
        auto follow = MoreRoutes::shared().followUs(isPad() ? 2 : kDisplayTypePushed);
        pushOrPresent(follow, 2, viewControllerForPresenting(), {});
        (void)QVTracker::sharedTracker().trackEvent("App", "FollowUs", std::nullopt, -1);
        return;
    }
    if (identifier == kQVMoreButtonFeedback) {
        auto preferred = ns::Bundle::mainBundle()->preferredLocalizations();
        auto& builder = QVURLBuilder::defaultBuilder();
        // The first preferred language goes into the query, so "en" ends the path with "lang=en";
        // with no preferred language the value is left empty.
        auto url = builder.appURLWithPath(
            ns::format("/feedback?style=white&lang=%@", preferred.empty() ? std::string() : preferred.front()),
            builder.injectServer());
        MoreRoutes::shared().openURL(url, viewControllerForPresenting(), isPad() ? 2 : kDisplayTypePushed);
        return;
    }
    if (identifier == kQVMoreButtonDonate) {
        auto donate = ui::ViewController::create<QVDonateViewController>();
        // The lambda can own the donate screen without harm: pushOrPresent calls it during this
        // call and doesn't store it.
        pushOrPresent(donate, 2, shared_from_this(), [donate](int type) { donate->setDisplayType(type); });
    }
}

// Builds the sheet afresh on each call, so the store address and the WeChat check are current. The
// sender is the view the sheet is anchored to on the pad.
void QVMoreViewController::love(const std::shared_ptr<ui::View>& sender)
{
    std::weak_ptr<QVMoreViewController> weakSelf = std::dynamic_pointer_cast<QVMoreViewController>(shared_from_this());
    auto track = [](const char* label) { (void)QVTracker::sharedTracker().trackEvent("App", "More", label, -1); };
    auto& config = QVConfig::defaultConfig();
    auto storeURL = config.objectForKey(QVAppKitStoreURL).stringValue();
    // The presenting controller is looked up when an item is tapped, not when the sheet is built.
    // The weak pointer keeps the sheet's handlers from extending the screen's life; if the screen
    // has gone, the share call receives a null presenter.
    auto presenter = [weakSelf]() -> std::shared_ptr<ui::ViewController> {
        auto screen = weakSelf.lock();
        return screen ? screen->viewControllerForPresenting() : nullptr;
    };
    auto sheet = QVShareSheet::create(ns::localizedString("Promote App"), QVKitUIConstants::localizedString("Cancel"));
    sheet->addActionButtonItem(
        QVShareSheetButtonItem::buttonItemWithTitle(QVAppKitConstants::localizedString("Rate Us"),
            QVKitUIConstants::imageNamed("ShareSheetAppStore"), [track, storeURL](bool*) {
                track("Rate");
                // Only the host of the store address is kept; scheme and path are replaced to
                // reach the reviews page for the configured app ID. An address that can't be
                // parsed gives an empty host. If the router can't open the result, the plain store
                // address is opened instead.
                auto url = ns::URL::URLWithString(storeURL);
                auto host = url ? url->host() : std::string();
                auto rate = "itms-apps://" + host
                    + ns::format("/WebObjects/MZStore.woa/wa/viewContentsUserReviews?type=Purple+Software&id=%@",
                        QVConfig::defaultConfig().objectForKey(QVAppStoreID).stringValue());
                auto& router = ui::URLRouter::shared();
                if (router.canOpenURL(rate))
                    router.openURL(rate);
                else
                    router.openURL(storeURL);
            }));
    sheet->addActionButtonItem(
        QVShareSheetButtonItem::buttonItemWithTitle(QVAppKitConstants::localizedString("Recommend via Sina Weibo"),
            QVKitUIConstants::imageNamed("ShareSheetSinaWeibo"), [track, presenter](bool*) {
                track("Weibo");
                // Weibo gets the text alone, whereas the WeChat calls below also pass a title and
                // hand over the store address as an argument of its own.
                MoreRoutes::shared().share(
                    "weibo", {}, ns::localizedString("Recommend via Weibo Content"), {}, {}, presenter());
            }));
    std::vector<std::shared_ptr<QVShareSheetButtonItem>> shares;
    // Both WeChat items depend on this check, so without WeChat the share row holds just Email and
    // Message.
    if (MoreRoutes::shared().weChatAvailable()) {
        shares.push_back(QVShareSheetButtonItem::buttonItemWithTitle(QVKitUIConstants::localizedString("WeChat"),
            QVKitUIConstants::imageNamed("ShareSheetWeChat"), [track, presenter, storeURL](bool*) {
                track("Weibo");
                MoreRoutes::shared().share("wechat", ns::localizedString("Recommend via WeChat Title"),
                    ns::localizedString("Recommend via WeChat Content"), {}, storeURL, presenter());
            }));
        shares.push_back(
            QVShareSheetButtonItem::buttonItemWithTitle(QVKitUIConstants::localizedString("WeChat Timeline"),
                QVKitUIConstants::imageNamed("ShareSheetWeChatTimeline"), [track, presenter, storeURL](bool*) {
                    track("WeChatTimeline");
                    MoreRoutes::shared().share("timeline", ns::localizedString("Recommend via WeChat Title"),
                        ns::localizedString("Recommend via WeChat Content"), {}, storeURL, presenter());
                }));
    }
    shares.push_back(QVShareSheetButtonItem::buttonItemWithTitle(QVKitUIConstants::localizedString("Email"),
        QVKitUIConstants::imageNamed("ShareSheetMail"), [track, presenter](bool*) {
            track("Email");
            MoreRoutes::shared().share("mail", ns::localizedString("Recommend via Email Title"),
                ns::localizedString("Recommend via Email Content"),
                ns::localizedString("Recommend via Email Pre Content"), {}, presenter());
        }));
    shares.push_back(QVShareSheetButtonItem::buttonItemWithTitle(QVKitUIConstants::localizedString("Message"),
        QVKitUIConstants::imageNamed("ShareSheetMessage"), [track, presenter](bool*) {
            track("SMS");
            MoreRoutes::shared().share(
                "sms", {}, ns::localizedString("Recommend via SMS Content"), {}, {}, presenter());
        }));
    sheet->addShareButtonItems(shares);
    m_sheet = sheet;
    // The pad needs a view to point the sheet at, so without a sender it shows nothing. The phone
    // falls back to the screen's own view when the sender is null or not in a window.
    if (isPad()) {
        if (sender)
            sheet->showFromView(sender);
    } else {
        // The phone's sheet rises from the bottom of the window the sender is in.
        std::shared_ptr<ui::View> host
            = sender && sender->window() ? std::static_pointer_cast<ui::View>(sender->window()) : view();
        sheet->showInView(host);
    }
}

// MARK: - VLMoreViewController

void VLMoreViewController::viewDidLoad()
{
    QVMoreViewController::viewDidLoad();
    setupNavigationBarItem();
}

void VLMoreViewController::setupNavigationBarItem()
{
    auto& item = *navigationItemPointer();
    std::weak_ptr<VLMoreViewController> weakSelf = std::dynamic_pointer_cast<VLMoreViewController>(shared_from_this());
    item.setLeftBarButtonItem(chrome::styledButtonWithTitle(ns::localizedString("MoreFeedbackButtonTitle"), [weakSelf] {
        if (auto screen = weakSelf.lock())
            screen->performFeedback();
    }));
    item.setTitleView(titleImageView("BackgroundHeadMore"));
    // The first right-hand item sits nearest the edge, so a space inserted at the front moves the
    // heart inwards: 11 on system 6.1, for instance, and 22 from 7.0 on. Each call adds a space to
    // the list it finds, so it relies on the base class having just set that list anew.
    if (!isPad()) {
        double width = dev::Device::current().compareSystemVersion("7.0") < 0 ? 11 : 22;
        auto items = item.rightBarButtonItems();
        items.insert(items.begin(), ui::BarButtonItem::fixedSpace(width));
        item.rawSetBarButtonItems(false, items);
    }
}

// Feedback is absent because it has its own button on the left of the navigation bar. No item has
// a fixed width, so the four share the row equally: at 320 wide, (310 - 15) / 4 = 73.75 gives 73
// each. The starting width of 100 is replaced by the page's width at the first content layout.
std::shared_ptr<ui::View> VLMoreViewController::createHeaderView()
{
    std::vector<QVMoreButtonItem> items {
        { kQVMoreButtonReceive, 0, cg::Image::named("IconReceive"),
            ns::localizedString("MoreHeaderFlitcastReceiveButtonTitle") },
        { kQVMoreButtonSettings, 0, QVAppKitConstants::imageNamed("IconSetting"),
            ns::localizedString("MoreHeaderSettingsButtonTitle") },
        { kQVMoreButtonFollowUs, 0, QVAppKitConstants::imageNamed("IconFollowUs"),
            ns::localizedString("MoreHeaderWeiboButtonTitle") },
        { kQVMoreButtonDonate, 0, QVAppKitConstants::imageNamed("IconDonate"),
            ns::localizedString("MoreHeaderSupportButtonTitle") },
    };
    auto header = QVMoreHeaderView::create({ 0, 0, 100, 58 }, items);
    header->setDelegate(std::dynamic_pointer_cast<QVMoreHeaderViewDelegate>(shared_from_this()));
    return header;
}

// On the pad this is the split controller, held weakly, so callers must expect null. On the phone
// it is the tab bar controller if there is one, otherwise the screen itself.
std::shared_ptr<ui::ViewController> VLMoreViewController::viewControllerForPresenting()
{
    if (isPad())
        return m_split.controller.lock();
    if (auto* tabs = tabBarController())
        return tabs->shared_from_this();
    return shared_from_this();
}

// Reports portrait whatever way the device is held, unlike the base class, which passes on its
// real orientation.
ui::InterfaceOrientation VLMoreViewController::moreContentViewInterfaceOrientation(QVMoreContentView&)
{
    return ui::InterfaceOrientation::Portrait;
}

// Taps with a destination of their own are caught here. Follow Us reaches the base class through
// the last branch, as would any unknown identifier.
void VLMoreViewController::moreHeaderViewDidPressButton(QVMoreHeaderView& header, QVMoreButton& button)
{
    auto& identifier = button.identifier();
    if (identifier == kQVMoreButtonSettings)
        performSettings();
    else if (identifier == kQVMoreButtonFeedback)
        performFeedback();
    else if (identifier == kQVMoreButtonDonate)
        performDonate();
    else if (identifier == kQVMoreButtonReceive)
        performReceive();
    else
        QVMoreViewController::moreHeaderViewDidPressButton(header, button);
}

// On the pad the screen becomes the root of a new navigation controller, handed to the split view
// through a callback; if that callback is empty, nothing is shown. On the phone the bottom bar
// setting must come before the push, because it is read when the push happens.
void VLMoreViewController::showAsDetail(const std::shared_ptr<ui::ViewController>& screen)
{
    if (isPad()) {
        // The bar class the application registered, else the pad's own bar.
        ui::NavigationController::BarFactory bar
            = [] { return std::static_pointer_cast<ui::NavigationBar>(chrome::IPNavigationBar::create()); };
        // The default bar is replaced only if the configuration holds an object of the right type;
        // a missing entry leaves it in place.
        if (auto registered
            = QVConfig::defaultConfig().objectForKey(QVMoreNavigationBarClass).objectAs<ui::NavigationBarClass>())
            bar = registered->factory();
        auto wrapper = ui::ViewController::create<ui::NavigationController>(screen, bar);
        if (m_split.setDetailViewController)
            m_split.setDetailViewController(wrapper);
        return;
    }
    screen->setHidesBottomBarWhenPushed(true);
    if (auto* navigation = navigationController())
        navigation->pushViewController(screen, true);
}

void VLMoreViewController::performSettings() { showAsDetail(MoreRoutes::shared().settings(shared_from_this())); }

// Server and path are joined directly, so the path must keep its leading slash. The pad has a path
// of its own, and unlike the base class's feedback address this one carries no language.
std::string VLMoreViewController::feedbackURL()
{
    return ns::format("http://%@%@", QVURLBuilder::defaultBuilder().injectServer(),
        isPad() ? "/app/ivelt_hd/feedback?style=white" : "/app/ivelt/feedback?style=white");
}

void VLMoreViewController::performFeedback()
{
    showAsDetail(MoreRoutes::shared().webViewController(feedbackURL(), shared_from_this()));
}

// Opens SupportViewController where the base class opens QVDonateViewController. The split view's
// handles are given to it before it is shown, so they are there when its view loads.
void VLMoreViewController::performDonate()
{
    auto support = ui::ViewController::create<SupportViewController>();
    support->setSplitViewController(m_split);
    showAsDetail(support);
}

void VLMoreViewController::performReceive()
{
    if (m_nearbyOpen) {
        // The open overlay is shown again; no second one is made.
        MoreRoutes::shared().nearbyReceive({});
        return;
    }
    // Set before the call, so that a close reported during the call itself still ends with the
    // flag cleared. Set afterwards, it would stay true and later taps would take the branch above.
    m_nearbyOpen = true;
    std::weak_ptr<VLMoreViewController> weakSelf = std::dynamic_pointer_cast<VLMoreViewController>(shared_from_this());
    MoreRoutes::shared().nearbyReceive([weakSelf] {
        if (auto screen = weakSelf.lock())
            screen->didCloseViewNearbyViewController();
    });
}

// Reached through the close handler given to nearbyReceive. Until it runs, further taps on Receive
// bring back the open overlay instead of starting another.
void VLMoreViewController::didCloseViewNearbyViewController() { m_nearbyOpen = false; }
