/*
 * Shows one web page below either the kit's own header view or the system navigation bar, as a
 * configuration flag decides. viewDidLoad builds the root view, then the header or the bar button,
 * then the web view, which starts loading at once, and finally lets startAutoRotate size them. The
 * load callbacks drive the title and the network indicator, and popToUpperView closes the screen
 * and tells the delegate. Once the view is built, m_navView being null is how the other methods
 * know that the system bar is in use.
 */
#include "screens/info/QVWebViewController.h"

#include "kit/QVConfig.h"
#include "kitui/KitUIOrientation.h"
#include "kitui/QVKitUI.h"
#include "kitui/QVKitUIConstants.h"
#include "kitui/QVNavHeaderView.h"
#include "ui/Application.h"
#include "ui/ColorObject.h"
#include "ui/ImageView.h"
#include "ui/Label.h"
#include "ui/Layer.h"
#include "ui/Screen.h"
#include "ui/ScrollView.h"

QVWebViewController::~QVWebViewController()
{
    // The web view is null if the view never loaded. Otherwise the load is stopped and the
    // delegate cleared, so no callback reaches a controller that is being destroyed.
    if (m_webView) {
        m_webView->stopLoading();
        m_webView->setDelegate({});
    }
}

bool QVWebViewController::ownHeader() const
{
    return QVConfig::defaultConfig().boolForKey(QVKitUICustomizeNavigationBar);
}

// Zero without an own header, which lets the web view start at the top of the root view.
double QVWebViewController::headerHeight() const { return m_navView ? m_navView->frame().height() : 0; }

void QVWebViewController::viewDidLoad()
{
    auto screen = ui::Screen::mainScreen().bounds();
    auto* navigation = navigationController();
    cg::Rect frame;
    if (navigation && navigation->modalPresentationStyle() == ui::ModalPresentationStyle::FormSheet) {
        frame = { 0, 0, 540, 576 };
        if (kitui::isPad() && kitui::isSystemVersionAtLeast7()) {
            navigation->view()->layer()->setCornerRadius(5);
            if (auto superview = navigation->view()->superview())
                superview->setBackgroundColor(cg::Color::clear());
        }
    } else {
        // Leaves out 20 points with the own header and 64 with the system bar: a screen 568 high
        // gives a view of 548 or 504.
        frame = { screen.x(), screen.y(), screen.width(), screen.height() - (ownHeader() ? 20 : 64) };
    }
    auto plain = ui::View::create(frame);
    plain->setAutoresizingMask(ui::AutoresizingFlexibleWidth | ui::AutoresizingFlexibleHeight);
    plain->setBackgroundColor(cg::Color::whiteColor());
    // White remains when the configuration holds no colour object under this key.
    if (auto color
        = QVConfig::defaultConfig().objectForKey(QVKitUICustomizeBackgroundColor).objectAs<ui::ColorObject>())
        plain->setBackgroundColor(color->color());
    setView(plain);

    std::weak_ptr<QVWebViewController> weak = std::dynamic_pointer_cast<QVWebViewController>(shared_from_this());
    // The header has to exist before buildWebView runs, which takes its top edge from
    // headerHeight().
    if (ownHeader()) {
        buildNav();
    } else {
        if (navigation) {
            if (auto tint = QVConfig::defaultConfig()
                                .objectForKey(QVSocialSystemNavigationBarTintColor)
                                .objectAs<ui::ColorObject>())
                navigation->navigationBar()->setTintColor(tint->color());
        }
        bool pushed = m_displayType == kDisplayTypePush;
        qv_setLeftBarButtonItemWithLayoutFix(navigationItem(),
            qv_barButtonItemWithTitle(
                qv_navigationBarOf(*this), QVKitUIConstants::localizedString(pushed ? "Back" : "Close"),
                [weak] {
                    if (auto self = weak.lock())
                        self->popToUpperView();
                },
                pushed));
    }
    buildWebView();
    startAutoRotate(ui::Application::sharedApplication().statusBarOrientation());
}

void QVWebViewController::buildNav()
{
    // Only a starting height: startAutoRotate sets the final one at the end of viewDidLoad.
    double height = kitui::isSystemVersionAtLeast7() ? 66 : 46;
    m_navView = QVNavHeaderView::create({ 0, 0, view()->bounds().width(), height });
    m_navView->setAutoresizingMask(ui::AutoresizingFlexibleWidth);
    std::weak_ptr<QVWebViewController> weak = std::dynamic_pointer_cast<QVWebViewController>(shared_from_this());
    m_navView->setBackButtonWithTarget(this, [weak] {
        if (auto self = weak.lock())
            self->popToUpperView();
    });
    m_navView->setTitle(QVKitUIConstants::localizedString("Loading"));
    view()->addSubview(m_navView);
}

void QVWebViewController::buildWebView()
{
    auto size = view()->bounds().size;
    double top = headerHeight();
    // Fills what the header leaves: in a view 548 high with a header of 66, the page starts at 66
    // and is 482 high.
    m_webView = ui::WebView::create({ 0, top, size.width, size.height - top });
    m_webView->setBackgroundColor(cg::Color::clear());
    m_webView->setOpaque(false);
    // Set before loadRequest, so that the start of the first load is already reported and shows
    // the "Loading" title.
    m_webView->setDelegate(std::dynamic_pointer_cast<QVWebViewController>(shared_from_this()));
    m_webView->setScalesPageToFit(true);
    m_webView->setMediaPlaybackRequiresUserAction(false);
    m_webView->setAutoresizingMask(ui::AutoresizingFlexibleWidth | ui::AutoresizingFlexibleHeight);
    // Hides only the image views present directly in the scroll view at this point; ones added
    // later are not touched.
    for (auto& subview : m_webView->scrollView()->subviews()) {
        if (dynamic_cast<ui::ImageView*>(subview.get()))
            subview->setHidden(true);
    }
    view()->addSubview(m_webView);
    m_webView->loadRequest(ui::WebRequest::requestWithURL(m_webViewURL));
}

// Sizes the header for the given orientation and then fits the web view beneath it. The order
// matters, because headerHeight() reads the frame the header has just been given.
void QVWebViewController::startAutoRotate(ui::InterfaceOrientation orientation)
{
    if (m_navView) {
        auto screen = ui::Screen::mainScreen().bounds().size;
        bool system7 = kitui::isSystemVersionAtLeast7();
        double navHeight = QVConfig::defaultConfig().doubleForKey(QVKitUICustomizeNavHeight);
        double width, height;
        // The pad uses the configured height as it is. The phone in portrait adds 20 from system
        // version 7 on, so 44 becomes 64; in landscape it ignores the setting and takes 52, or 32
        // on older systems.
        if (kitui::isPad()) {
            width = view()->bounds().width();
            height = navHeight;
        } else if (ui::isLandscape(orientation)) {
            // The screen's height serves as the width in landscape, so the bounds are taken as
            // portrait ones: 320 by 568 gives a header 568 wide.
            width = screen.height;
            height = system7 ? 52 : 32;
        } else {
            width = screen.width;
            height = navHeight + (system7 ? 20 : 0);
        }
        m_navView->setFrame({ 0, 0, width, height });
        m_navView->updateOrientation();
    }
    if (m_webView) {
        auto size = view()->bounds().size;
        double top = headerHeight();
        m_webView->setFrame({ 0, top, size.width, size.height - top });
    }
}

void QVWebViewController::willAnimateRotationToInterfaceOrientation(ui::InterfaceOrientation orientation, double)
{
    // Passes on the orientation being turned to, so the new frames are set while the rotation
    // animates.
    startAutoRotate(orientation);
}

// The kit browser's toolbar is never built, so there are no page buttons to update.
void QVWebViewController::checkPageButton() { }

std::string QVWebViewController::shownTitle() const { return m_navView ? m_navView->titleLabel()->text() : title(); }

// Writes to the place shownTitle() reads from: the own header when there is one, otherwise the
// controller's title.
void QVWebViewController::showTitle(const std::string& text)
{
    if (m_navView)
        m_navView->setTitle(text);
    else
        setTitle(text);
}

void QVWebViewController::webViewDidStartLoad(ui::WebView&)
{
    showTitle(QVKitUIConstants::localizedString("Loading"));
    ui::Application::setNetworkActivityIndicatorVisible(true);
    checkPageButton();
}

void QVWebViewController::webViewDidFinishLoad(ui::WebView& webView)
{
    // Asks the loaded page itself for its title; a page without one leaves the heading empty.
    showTitle(webView.stringByEvaluatingJavaScriptFromString("document.title"));
    ui::Application::setNetworkActivityIndicatorVisible(false);
    checkPageButton();
}

void QVWebViewController::webViewDidFailLoad(ui::WebView&, const ns::Error&)
{
    ui::Application::setNetworkActivityIndicatorVisible(false);
}

void QVWebViewController::popToUpperView()
{
    // Closing may cut a load short, and the destructor detaches the delegate, so the indicator is
    // switched off here rather than left to a load callback.
    ui::Application::setNetworkActivityIndicatorVisible(false);
    // Popping or dismissing may drop the last other reference, while the delegate still has to be
    // handed a live controller.
    auto keepAlive = shared_from_this();
    if (m_displayType == kDisplayTypePush) {
        if (auto* navigation = navigationController())
            navigation->popViewController(true);
    } else {
        dismissViewController(true);
    }
    if (auto delegate = m_delegate.lock())
        delegate->webViewControllerDidDismiss(*this);
}

bool QVWebViewController::shouldAutorotateToInterfaceOrientation(ui::InterfaceOrientation orientation)
{
    // Derived from the mask below, so both ways of asking about rotation give the same answer.
    return (supportedInterfaceOrientations() & ui::maskForOrientation(orientation)) != 0;
}

unsigned QVWebViewController::supportedInterfaceOrientations()
{
    return kitui::isPad() ? ui::InterfaceOrientationMaskAll : ui::InterfaceOrientationMaskAllButUpsideDown;
}
