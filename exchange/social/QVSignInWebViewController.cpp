/*
 * Shows a service's sign-in page in a web view and watches its navigations for the service's
 * answer. viewDidLoad builds the bar and the web view, and viewDidAppear loads the request that
 * QVSocial makes. webViewShouldStartLoad catches the redirect address, has QVSocial handle a
 * complete answer and ends the page. Success, failure and the close button all meet in
 * popToUpperViewDidLogin, which either tells the delegate or closes the page itself.
 */
#include "exchange/social/QVSignInWebViewController.h"

#include "dev/Device.h"
#include "exchange/social/QVSignInAnswer.h"
#include "exchange/social/QVSocialUIConstants.h"
#include "kit/QVConfig.h"
#include "kitui/QVKitUI.h"
#include "kitui/QVKitUIConstants.h"
#include "kitui/QVNavHeaderView.h"
#include "kitui/TipBoxView.h"
#include "ns/Format.h"
#include "ns/URL.h"
#include "ui/Application.h"
#include "ui/ColorObject.h"
#include "ui/ImageView.h"
#include "ui/Layer.h"
#include "ui/Screen.h"
#include "ui/ScrollView.h"

namespace {

// The display type of a page pushed onto a navigation controller: its button reads "Back" and
// dismiss pops it. With any other value the page counts as presented and is dismissed.
constexpr unsigned kPushed = 100;

// Only a setting that holds a ui::ColorObject counts. Anything else gives nothing, and the callers
// then leave the colour as it is.
std::optional<cg::Color> configuredColor(const char* key)
{
    auto& value = QVConfig::defaultConfig().objectForKey(key);
    if (auto color = value.isObject() ? value.objectAs<ui::ColorObject>() : nullptr)
        return color->color();
    return std::nullopt;
}

bool isSevenOrLater() { return dev::Device::current().compareSystemVersion("7.0") >= 0; }

} // namespace

QVSignInWebViewController::QVSignInWebViewController(QVSocialServiceType type)
    : m_serviceType(type)
{
}

std::shared_ptr<QVSignInWebViewController> QVSignInWebViewController::controllerWithServiceType(
    QVSocialServiceType type)
{
    return ui::ViewController::create<QVSignInWebViewController>(type);
}

std::string QVSignInWebViewController::titleText() const
{
    if (m_serviceType == QVSocialServiceTypeSinaWeibo)
        return QVSocialUIConstants::localizedString("Log In to Sina Weibo");
    if (m_serviceType == QVSocialServiceTypeTencentWeibo)
        return QVSocialUIConstants::localizedString("Log In to Tencent Weibo");
    return {};
}

void QVSignInWebViewController::viewDidLoad()
{
    auto& root = view();
    auto* navigation = navigationController();
    bool ownHeader = QVConfig::defaultConfig().boolForKey(QVSocialCustomizSignInWebViewControllerNavigationBar);
    // A form sheet has a fixed size of its own, so the screen's bounds are used only for the other
    // styles.
    if (navigation && navigation->modalPresentationStyle() == ui::ModalPresentationStyle::FormSheet) {
        if (dev::Device::current().isPad() && isSevenOrLater()) {
            navigation->view()->layer()->setCornerRadius(5);
            // The view behind the sheet is cleared so that its background does not fill the
            // rounded corners.
            if (auto super = navigation->view()->superview())
                super->setBackgroundColor(cg::Color::clear());
        }
        root->setFrame({ 0, 0, 540, 576 });
    } else {
        auto bounds = ui::Screen::mainScreen().bounds();
        // The 20 points are the status bar. The navigation bar's height comes off only when the
        // system's bar is used, as the page's own header lies inside this view: with a 480 point
        // screen and a configured height of 44, the view is 416 high with the system bar and 460
        // with its own header.
        bounds.size.height -= 20;
        if (!ownHeader)
            bounds.size.height -= QVConfig::defaultConfig().doubleForKey(QVKitUICustomizeNavHeight);
        root->setFrame(bounds);
    }
    if (auto color = configuredColor(QVKitUICustomizeBackgroundColor))
        root->setBackgroundColor(*color);
    if (ownHeader) {
        buildNav();
    } else {
        if (auto tint = configuredColor(QVSocialSystemNavigationBarTintColor); tint && navigation)
            navigation->navigationBar()->setTintColor(*tint);
        bool pushed = m_displayType == kPushed;
        // The button belongs to this controller's navigation item, so a strong pointer in its
        // action would keep the controller alive for good.
        std::weak_ptr<QVSignInWebViewController> weak
            = std::static_pointer_cast<QVSignInWebViewController>(shared_from_this());
        auto button = qv_barButtonItemWithTitle(
            qv_navigationBarOf(*this), QVKitUIConstants::localizedString(pushed ? "Back" : "Close"),
            [weak] {
                if (auto self = weak.lock())
                    self->popToUpperView();
            },
            pushed);
        qv_setLeftBarButtonItemWithLayoutFix(navigationItem(), button);
        setTitle(titleText());
    }
    // Must come after buildNav, because the web view takes its top edge from the header's height.
    buildWebView();
    // Fits the header and web view to the current orientation at once, as the rotation callback
    // runs only on a later turn. With the system's bar there is no m_navView and the call would do
    // nothing.
    if (ownHeader)
        startAutoRotate(ui::Application::sharedApplication().statusBarOrientation());
}

void QVSignInWebViewController::viewWillAppear(bool)
{
    // The status bar keeps the platform's default look here; nothing else changes with it.
}

void QVSignInWebViewController::viewDidAppear(bool)
{
    // This runs each time the page appears, so coming back from a screen that covered it starts
    // the sign-in afresh. Without a request nothing is loaded, and the user can still close the
    // page.
    auto request = QVSocial::requestForSignInWithService(m_serviceType);
    if (!request || !m_webView)
        return;
    ui::WebRequest web;
    web.URL = request->url.absoluteString();
    web.HTTPMethod = request->HTTPMethod;
    // Copies the service's request into the web view's own type; header values that aren't strings
    // are left out.
    for (auto& [field, value] : request->allHTTPHeaderFields) {
        // The web view measures the body it sends itself.
        if (value.isString() && field != "Content-Length")
            web.headerFields.emplace_back(field, value.string());
    }
    if (request->HTTPBody)
        web.HTTPBody = *request->HTTPBody;
    web.timeoutInterval = request->timeoutInterval;
    m_webView->loadRequest(web);
}

void QVSignInWebViewController::buildNav()
{
    // A second call keeps the existing header instead of stacking another on top.
    if (m_navView)
        return;
    // From system version 7 the view reaches under the status bar, so the header grows by its 20
    // points: a configured 44 becomes 64.
    double height = QVConfig::defaultConfig().doubleForKey(QVKitUICustomizeNavHeight) + (isSevenOrLater() ? 20 : 0);
    auto& headerClass = QVConfig::defaultConfig().objectForKey(QVKitUICustomizeNavigationBarClass);
    auto header = QVNavHeaderView::createOfClass(
        headerClass.isString() ? headerClass.string() : std::string(), { 0, 0, view()->bounds().size.width, height });
    header->setAutoresizingMask(ui::AutoresizingFlexibleWidth);
    std::weak_ptr<QVSignInWebViewController> weak
        = std::static_pointer_cast<QVSignInWebViewController>(shared_from_this());
    header->setBackButtonWithTarget(this, [weak] {
        if (auto self = weak.lock())
            self->popToUpperView();
    });
    header->setTitle(titleText());
    view()->addSubview(header);
    m_navView = header;
}

void QVSignInWebViewController::buildWebView()
{
    auto bounds = view()->bounds();
    // Without an own header the web view starts at 0 and fills the view. With a header of 64 in a
    // view 460 high it starts at 64 and is 396 high.
    double top = m_navView ? m_navView->frame().size.height : 0;
    m_webView = ui::WebView::create({ 0, top, bounds.size.width, bounds.size.height - top });
    m_webView->setBackgroundColor(cg::Color::clear());
    m_webView->setOpaque(false);
    m_webView->setDelegate(
        std::weak_ptr<ui::WebViewDelegate>(std::static_pointer_cast<QVSignInWebViewController>(shared_from_this())));
    m_webView->setScalesPageToFit(true);
    m_webView->setMediaPlaybackRequiresUserAction(false);
    m_webView->setAutoresizingMask(ui::AutoresizingFlexibleWidth | ui::AutoresizingFlexibleHeight);
    if (auto& scroll = m_webView->scrollView()) {
        // Hides the image views the web view puts directly into its scroll view, leaving the page
        // alone on the clear background.
        for (auto& sub : scroll->subviews()) {
            if (std::dynamic_pointer_cast<ui::ImageView>(sub))
                sub->setHidden(true);
        }
    }
    view()->addSubview(m_webView);
}

bool QVSignInWebViewController::webViewShouldStartLoad(
    ui::WebView& webView, const ui::WebRequest& request, ui::WebViewNavigationType)
{
    const auto& url = request.URL;
    // Only the service's redirect address carries the answer; "access_token=" anywhere else is
    // just part of some page's address.
    if (!QVSignInAnswer::isAnswer(url, m_serviceType))
        return true;
    // Holds the controller until the method returns, since closing the page below may release its
    // last other owner.
    auto self = std::static_pointer_cast<QVSignInWebViewController>(shared_from_this());
    // Detached first so that the web view sends no more callbacks while the page closes and one
    // answer is handled only once. The load callbacks can then no longer switch off the network
    // indicator, so the closing code does it.
    webView.setDelegate({});
    auto address = ns::URL::URLWithString(url);
    // The order matters: QVSocial gets the answer only once the address has parsed and every part
    // is present, so an incomplete one never reaches it. Its own refusal also counts as a failed
    // sign-in.
    bool signedIn = address && QVSignInAnswer::isComplete(url, m_serviceType)
        && QVSocial::handleSignInResponse(*address, m_serviceType);
    if (signedIn) {
        popToUpperViewDidLogin(true);
    } else {
        ui::Application::setNetworkActivityIndicatorVisible(false);
        TipBoxView::sharedTipBox()->labelText(
            QVSocialUIConstants::localizedString("Weibo Auth Failed"), "", "QVKitUIResource.bundle/IconSad.png", true);
        popToUpperView();
    }
    // The answer has been used, so the redirect address itself is never loaded.
    return false;
}

void QVSignInWebViewController::webViewDidStartLoad(ui::WebView&)
{
    ui::Application::setNetworkActivityIndicatorVisible(true);
}

void QVSignInWebViewController::webViewDidFinishLoad(ui::WebView&)
{
    ui::Application::setNetworkActivityIndicatorVisible(false);
    updateWebViewportWidth();
}

void QVSignInWebViewController::webViewDidFailLoad(ui::WebView&, const ns::Error&)
{
    // The web view shows the failure; the page stays until the user closes it.
    ui::Application::setNetworkActivityIndicatorVisible(false);
}

// Sets the page's viewport to the web view's present width, dropping any fraction: 320.0 gives
// "width=320;". It is called after each load, as a new page brings its own viewport, and after
// each new layout, as the width may have changed.
void QVSignInWebViewController::updateWebViewportWidth()
{
    if (!m_webView)
        return;
    m_webView->stringByEvaluatingJavaScriptFromString(
        ns::format("document.querySelector('meta[name=viewport]').setAttribute('content', 'width=%d;', false); ",
            static_cast<int>(m_webView->bounds().size.width)));
}

void QVSignInWebViewController::willAnimateRotationToInterfaceOrientation(ui::InterfaceOrientation orientation, double)
{
    startAutoRotate(orientation);
}

// Lays out the page's own header and gives the web view the rest. An iPad header is 46 high and as
// wide as the view. Elsewhere the width is the screen's longer side in landscape and its shorter
// one otherwise, so it is right whether or not the screen's bounds turn with the device: 320 by
// 480 in landscape gives a header 480 wide, 52 high from version 7 and 32 before. These heights
// replace the one buildNav set.
void QVSignInWebViewController::startAutoRotate(ui::InterfaceOrientation orientation)
{
    if (!m_navView || !m_webView)
        return;
    auto bounds = view()->bounds();
    auto screen = ui::Screen::mainScreen().bounds().size;
    bool landscape = orientation == ui::InterfaceOrientation::LandscapeLeft
        || orientation == ui::InterfaceOrientation::LandscapeRight;
    cg::Rect header;
    if (dev::Device::current().isPad()) {
        header = { 0, 0, bounds.size.width, 46 };
    } else if (landscape) {
        header = { 0, 0, std::max(screen.width, screen.height), isSevenOrLater() ? 52.0 : 32.0 };
    } else {
        header = { 0, 0, std::min(screen.width, screen.height), isSevenOrLater() ? 66.0 : 46.0 };
    }
    m_navView->setFrame(header);
    m_webView->setFrame({ 0, header.size.height, bounds.size.width, bounds.size.height - header.size.height });
    updateWebViewportWidth();
}

// States the same rule as supportedInterfaceOrientations, every orientation on an iPad and
// portrait elsewhere; change both together.
bool QVSignInWebViewController::shouldAutorotateToInterfaceOrientation(ui::InterfaceOrientation orientation)
{
    return dev::Device::current().isPad() || orientation == ui::InterfaceOrientation::Portrait;
}

unsigned QVSignInWebViewController::supportedInterfaceOrientations()
{
    return dev::Device::current().isPad() ? ui::InterfaceOrientationMaskAll : ui::InterfaceOrientationMaskPortrait;
}

void QVSignInWebViewController::popToUpperView() { popToUpperViewDidLogin(false); }

// A delegate that handles the callbacks takes over closing the page, so this returns without
// calling dismiss. With no delegate, or one that declines, the page closes itself. A failed
// sign-in is reported as a cancel, just like the close button.
void QVSignInWebViewController::popToUpperViewDidLogin(bool didLogin)
{
    ui::Application::setNetworkActivityIndicatorVisible(false);
    // The delegate may release this controller during its callback; this pointer keeps it valid
    // until the method ends.
    auto self = std::static_pointer_cast<QVSignInWebViewController>(shared_from_this());
    if (auto delegate = m_delegate.lock(); delegate && delegate->handlesSignInCallbacks()) {
        if (didLogin)
            delegate->signInWebViewControllerDidLogin(*this);
        else
            delegate->signInWebViewControllerDidCancel(*this);
        return;
    }
    dismiss();
}

void QVSignInWebViewController::dismiss()
{
    if (m_displayType == kPushed) {
        if (auto* navigation = navigationController())
            navigation->popViewController(true);
        return;
    }
    // Inside a navigation controller it is that controller which was presented, so it is the one
    // to dismiss. The request goes to the presenter when there is one, otherwise to the presented
    // controller itself.
    auto presented = navigationController() ? navigationController()->shared_from_this() : shared_from_this();
    if (auto presenting = presented->presentingViewController())
        presenting->dismissViewController(true);
    else
        presented->dismissViewController(true);
}
