/*
 * Runs an in-app browser: a web view above a hand-built toolbar whose buttons step through the
 * page history, reload or stop, and offer the page's address to other places. Loading the view
 * creates the web view; viewDidLoad then starts the first page and builds the toolbar. From there
 * the web view's delegate calls drive the state: each start, finish or failure refreshes the
 * toolbar, and the first two also keep the current address up to date. The original address is
 * settled once in viewDidLoad, while the current one moves with the pages. Callbacks given to
 * buttons, sheets and the mail composer hold the controller weakly, so it can go away while they
 * still exist.
 */
#include "screens/info/WebViewController.h"

#include "cg/BitmapContext.h"
#include "cg/Font.h"
#include "cg/Image.h"
#include "cg/Path.h"
#include "dev/Device.h"
#include "ns/Bundle.h"
#include "screens/widgets/NavigationChrome.h"
#include "ui/AlertView.h"
#include "ui/Button.h"
#include "ui/ImageView.h"
#include "ui/Label.h"
#include "ui/Pasteboard.h"
#include "ui/ScrollView.h"
#include "ui/SimpleControls.h"
#include "ui/URLRouter.h"

#include <utility>

namespace {

// Returns a reference, so the public setter assigns through it and displayMailComposerSheet reads
// the same slot. The factory is empty until one is set.
WebViewController::MailComposerFactory& mailComposerFactory()
{
    // Allocated once and not deleted, so no static destructor runs at exit while other code might
    // still use the factory.
    static auto* factory = new WebViewController::MailComposerFactory;
    return *factory;
}

// The toolbar's glyphs, drawn white on clear at 24 x 24 points.
// A name ending in "-disabled" draws the glyph faded, for a button that cannot be used.
std::shared_ptr<const cg::Image> drawGlyph(std::string name)
{
    auto context = cg::BitmapContext::create({ 24, 24 }, 2);
    if (!context)
        return nullptr;
    double alpha = 1;
    // The suffix is cut off before the name is compared below: "back-disabled" becomes "back" with
    // an alpha of 0.35, so both states share one drawing.
    if (name.ends_with("-disabled")) {
        name.resize(name.size() - std::string("-disabled").size());
        alpha = 0.35;
    }
    context->setFillColor(cg::Color::white(1, alpha));
    context->setStrokeColor(cg::Color::white(1, alpha));
    context->setLineWidth(3);
    cg::Path path;
    if (name == "back" || name == "forward") {
        bool back = name == "back";
        // Forward is back mirrored about x = 12, each x becoming 24 - x: 17 turns into 7 and 5
        // into 19.
        path.moveTo({ back ? 17.0 : 7.0, 3 });
        path.lineTo({ back ? 5.0 : 19.0, 12 });
        path.lineTo({ back ? 17.0 : 7.0, 21 });
        path.close();
        context->fillPath(path);
    } else if (name == "reload") {
        // From -1.2 to 4.4 is 5.6 radians of the 6.28 in a full turn, which leaves a gap at the
        // top. The angle -1.2 falls near (14.9, 5.5), inside the arrowhead filled below.
        path.addArc({ 12, 13 }, 8, -1.2, 4.4, true);
        context->strokePath(path);
        cg::Path head;
        head.moveTo({ 13, 0 });
        head.lineTo({ 20, 5 });
        head.lineTo({ 12, 9 });
        head.close();
        context->fillPath(head);
    } else if (name == "stop") {
        context->strokeLine({ 5, 5 }, { 19, 19 });
        context->strokeLine({ 19, 5 }, { 5, 19 });
    } else if (name == "action") {
        // Thinner than the 3 points set above. The box is left open at the top between x = 8 and x
        // = 16, where the arrow passes through.
        context->setLineWidth(2);
        path.moveTo({ 8, 9 });
        path.lineTo({ 4, 9 });
        path.lineTo({ 4, 22 });
        path.lineTo({ 20, 22 });
        path.lineTo({ 20, 9 });
        path.lineTo({ 16, 9 });
        context->strokePath(path);
        context->strokeLine({ 12, 15 }, { 12, 4 });
        cg::Path head;
        head.moveTo({ 7, 7 });
        head.lineTo({ 12, 1 });
        head.lineTo({ 17, 7 });
        head.close();
        context->fillPath(head);
    }
    // A name that matches no branch has drawn nothing by now, so it gives a clear image and not an
    // error.
    return context->makeImage();
}

// The button keeps its own copy of the action for as long as it lives, so an action must not own
// the controller that owns the button.
std::shared_ptr<ui::Button> toolButton(const std::string& glyph, const std::string& label, std::function<void()> action)
{
    auto button = ui::Button::create(cg::Rect { 0, 0, 64, 44 });
    button->setImage(WebViewController::toolbarImage(glyph), ui::ControlStateNormal);
    button->setImage(WebViewController::toolbarImage(glyph + "-disabled"), ui::ControlStateDisabled);
    button->setAccessibilityLabel(label);
    button->addTarget(
        nullptr, [action](ui::Control&) { action(); }, ui::ControlEventTouchUpInside);
    return button;
}

} // namespace

std::shared_ptr<const cg::Image> WebViewController::toolbarImage(const std::string& name)
{
    // Each glyph is drawn on first use and then shared by later callers. The map has no lock, so
    // calls must stay on one thread.
    static auto* glyphs = new std::map<std::string, std::shared_ptr<const cg::Image>>;
    // The lookup inserts a null entry for a new name. If drawing fails the entry stays null, and
    // the next call tries again.
    auto& glyph = (*glyphs)[name];
    if (!glyph)
        glyph = drawGlyph(name);
    return glyph;
}

void WebViewController::setMailComposerFactory(MailComposerFactory factory)
{
    mailComposerFactory() = std::move(factory);
}

WebViewController::~WebViewController()
{
    // The web view is null if the view was not loaded. Since webView() hands out shared ownership,
    // the web view can outlive this object, so its load is stopped and its delegate cleared.
    if (m_webView) {
        m_webView->stopLoading();
        m_webView->setDelegate({});
    }
}

// Asking for the view first makes loadView run when needed, and that is where the web view is
// created.
const std::shared_ptr<ui::WebView>& WebViewController::webView()
{
    (void)view();
    return m_webView;
}

void WebViewController::loadView()
{
    // The page above the toolbar, which runs along the bottom edge.
    auto container = ui::View::create(cg::Rect { 0, 0, 320, 480 });
    // The browser takes whatever its place is: the phone's screen, the pad's detail pane, and their
    // turned shapes. Fixed, it kept the portrait screen it was first given and ran past the pane.
    container->setAutoresizingMask(ui::AutoresizingFlexibleWidth | ui::AutoresizingFlexibleHeight);
    // The web view starts kToolbarHeight short of the container's bottom. With both dimensions
    // flexible and the margins fixed, that strip stays free for the toolbar at other sizes.
    m_webView = ui::WebView::create(cg::Rect { 0, 0, 320, 480 - kToolbarHeight });
    m_webView->setAutoresizingMask(ui::AutoresizingFlexibleWidth | ui::AutoresizingFlexibleHeight);
    container->addSubview(m_webView);
    // shared_from_this needs a shared_ptr that already owns the controller, so this cannot move
    // into the constructor.
    m_webView->setDelegate(std::dynamic_pointer_cast<WebViewController>(shared_from_this()));
    m_webView->setScalesPageToFit(true);
    if (auto background = cg::Image::named("Background"))
        m_webView->setBackgroundColor(cg::Color::pattern(background));
    m_webView->setOpaque(false);
    // Hides only image views that sit directly in the scroll view at this moment; deeper ones, or
    // ones added later, are not touched.
    for (auto& subview : m_webView->scrollView()->subviews()) {
        if (dynamic_cast<ui::ImageView*>(subview.get()))
            subview->setHidden(true);
    }
    setView(container);
}

void WebViewController::viewDidLoad()
{
    setTitle(ns::localizedString("FeedbackTitle"));
    // The controller owns its navigation item and, through it, this button's block; a strong
    // pointer here would form a cycle.
    std::weak_ptr<WebViewController> weak = std::dynamic_pointer_cast<WebViewController>(shared_from_this());
    navigationItem().setLeftBarButtonItem(
        chrome::backButtonWithTitle(ns::localizedString("NavigationBarBackButtonTitle"), [weak] {
            if (auto self = weak.lock())
                self->dismiss();
        }));
    // If the source string does not parse, the original address stays empty, and the current
    // address copied from it below does too. The raw string is still handed to the web view unless
    // it is empty.
    if (auto url = ns::URL::URLWithString(m_originalSourceURL))
        m_originalURL = url->absoluteString();
    if (!m_originalSourceURL.empty())
        m_webView->loadRequest(ui::WebRequest::requestWithURL(m_originalSourceURL));
    m_currentURL = m_originalURL;
    // The toolbar must be built before it is updated: updateToolbarButtons returns early while
    // there is no back button.
    buildToolbar();
    updateToolbarButtons();
}

void WebViewController::viewWillAppear(bool)
{
    if (auto* navigation = navigationController())
        navigation->navigationBar()->setTintColor(cg::Color(48 / 255.0, 82 / 255.0, 66 / 255.0));
}

// Puts a new label in the navigation item on each call, sized to its text once, so a changed text
// needs another call.
void WebViewController::setTitle(const std::string& title)
{
    bool pad = dev::Device::current().isPad();
    auto label = ui::Label::create();
    label->setBackgroundColor(cg::Color::clear());
    label->setFont(cg::Font::boldSystemFont(pad ? 23 : 18));
    label->setTextAlignment(cg::TextAlignment::Center);
    label->setTextColor(cg::Color::whiteColor());
    label->setText(title);
    label->sizeToFit();
    navigationItem().setTitleView(label);
}

void WebViewController::buildToolbar()
{
    auto size = view()->bounds().size;
    // Placed from the view's present bounds; the flexible top margin then keeps it on the bottom
    // edge as the height changes.
    m_toolbar = ui::View::create({ 0, size.height - kToolbarHeight, size.width, kToolbarHeight });
    m_toolbar->setAutoresizingMask(ui::AutoresizingFlexibleWidth | ui::AutoresizingFlexibleTopMargin);
    m_toolbar->setBackgroundColor(cg::Color(48 / 255.0, 82 / 255.0, 66 / 255.0));
    (void)toolbarItems();
    double x = 4;
    // These views exist only because toolbarItems() was called just above. With buttons 64 wide,
    // the indicator 20 wide and gaps of 6, they start at x = 4, 74, 144, 170 and 240, and the last
    // ends at 304.
    for (auto view : std::vector<std::shared_ptr<ui::View>> {
             m_backButton, m_forwardButton, m_activityIndicator, m_reloadButton, m_actionButton }) {
        auto frame = view->frame();
        view->setFrame({ x, (kToolbarHeight - frame.height()) / 2, frame.width(), frame.height() });
        x += frame.width() + 6;
        m_toolbar->addSubview(view);
    }
    view()->addSubview(m_toolbar);
}

// Builds the buttons and their items on the first call and returns the same items afterwards, so
// the button fields stay valid and are not replaced.
ui::BarButtonItems WebViewController::toolbarItems()
{
    if (!m_items.empty())
        return m_items;
    std::weak_ptr<WebViewController> weak = std::dynamic_pointer_cast<WebViewController>(shared_from_this());
    // Turns a member function into a button action that does nothing once the controller is gone.
    auto act = [weak](void (WebViewController::*method)()) {
        return [weak, method] {
            if (auto self = weak.lock())
                ((*self).*method)();
        };
    };
    // The page history's steps are named apart from the navigation bar's Back, which leaves the
    // browser: one name for two buttons would leave a screen reader (or a script) unable to say which.
    m_backButton
        = toolButton("back", ns::localizedString("WebViewPreviousPageButtonLabel"), act(&WebViewController::goBack));
    m_forwardButton
        = toolButton("forward", ns::localizedString("WebViewNextPageButtonLabel"), act(&WebViewController::goForward));
    m_reloadButton
        = toolButton("reload", ns::localizedString("WebViewReloadButtonLabel"), act(&WebViewController::reload));
    m_actionButton
        = toolButton("action", ns::localizedString("WebViewActionButtonLabel"), act(&WebViewController::action));
    m_activityIndicator = ui::ActivityIndicatorView::create(ui::ActivityIndicatorStyle::White);
    m_activityIndicator->setFrame({ 0, 0, 20, 20 });
    auto space = [] { return ui::BarButtonItem::withSystemItem(ui::BarButtonSystemItem::FlexibleSpace); };
    // The order matters: updateToolbarButtons reaches the back item as index 0 and the forward
    // item as index 2, with a space at index 1.
    m_items = { ui::BarButtonItem::withCustomView(m_backButton), space(),
        ui::BarButtonItem::withCustomView(m_forwardButton), space(),
        ui::BarButtonItem::withCustomView(m_activityIndicator), space(),
        ui::BarButtonItem::withCustomView(m_reloadButton), space(), ui::BarButtonItem::withCustomView(m_actionButton) };
    return m_items;
}

void WebViewController::updateToolbarButtons()
{
    // Load callbacks can arrive before the toolbar exists. The items are filled in the same call
    // that creates the back button, so this check also covers the indexing below.
    if (!m_webView || !m_backButton)
        return;
    bool loading = m_webView->isLoading();
    m_backButton->setEnabled(m_webView->canGoBack());
    m_forwardButton->setEnabled(m_webView->canGoForward());
    m_items[0]->setEnabled(m_webView->canGoBack());
    m_items[2]->setEnabled(m_webView->canGoForward());
    // One button serves both purposes. Its picture and label follow isLoading(), the same test
    // reload() makes when the button is tapped, so the two must change together.
    m_reloadButton->setImage(toolbarImage(loading ? "stop" : "reload"), ui::ControlStateNormal);
    m_reloadButton->setAccessibilityLabel(
        ns::localizedString(loading ? "WebViewStopButtonLabel" : "WebViewReloadButtonLabel"));
    if (loading)
        m_activityIndicator->startAnimating();
    else
        m_activityIndicator->stopAnimating();
}

void WebViewController::goBack()
{
    if (m_webView->canGoBack())
        m_webView->goBack();
}

void WebViewController::goForward()
{
    if (m_webView->canGoForward())
        m_webView->goForward();
}

void WebViewController::reload()
{
    if (m_webView->isLoading())
        m_webView->stopLoading();
    else
        m_webView->reload();
}

void WebViewController::action()
{
    auto sheet = ui::AlertView::createActionSheet(m_currentURL.value_or(""), {},
        ns::localizedString("ActionSheetCancelButtonTitle"), std::nullopt,
        { ns::localizedString("FeedbackActionSheetSafari"), ns::localizedString("FeedbackActionSheetMail"),
            ns::localizedString("FeedbackActionSheetCopy") });
    std::weak_ptr<WebViewController> weak = std::dynamic_pointer_cast<WebViewController>(shared_from_this());
    // Cancel is filtered out by its index; the other choices are passed on by title, not by
    // position.
    sheet->setOnButton([weak](ui::AlertView& sheet, int index) {
        if (auto self = weak.lock(); self && index != sheet.cancelButtonIndex())
            self->actionSheetClickedButton(sheet.buttonTitleAtIndex(index));
    });
    sheet->show();
}

void WebViewController::actionSheetClickedButton(const std::string& title)
{
    // The titles are compared as localized text, so the keys here must match those used to build
    // the sheet. If two translations were equal, the earlier branch would win.
    if (title == ns::localizedString("FeedbackActionSheetSafari")) {
        if (m_originalURL)
            ui::URLRouter::shared().openURL(*m_originalURL);
    } else if (title == ns::localizedString("FeedbackActionSheetMail")) {
        displayMailComposerSheet();
    } else if (title == ns::localizedString("FeedbackActionSheetCopy")) {
        auto board = ui::Pasteboard::generalPasteboard();
        // Copy takes the current address, while Safari and Mail take the one the browser was
        // opened with. After following a link from page A to page B, Copy gives B and the others
        // A.
        auto url = m_currentURL.value_or("");
        // As URL, then as string (each write replaces the pasteboard's content).
        (void)board->setData(ns::Data::fromString(url), "public.url");
        (void)board->setData(ns::Data::fromString(url), "public.utf8-plain-text");
    }
}

void WebViewController::displayMailComposerSheet()
{
    // Without a factory, or when it returns null, choosing Mail does nothing. The block passed
    // along is how the composer asks to be closed.
    auto& factory = mailComposerFactory();
    if (!factory)
        return;
    std::weak_ptr<WebViewController> weak = std::dynamic_pointer_cast<WebViewController>(shared_from_this());
    auto composer = factory(m_originalSourceURL, [weak] {
        if (auto self = weak.lock())
            self->dismissViewController(true);
    });
    if (composer)
        presentViewController(composer, true);
}

void WebViewController::dismiss()
{
    // A controller pushed onto others is popped, even when a split-detail handler is set. As the
    // only one in its stack, or without a stack, it runs that handler if there is one, and
    // otherwise is dismissed as a presented controller.
    auto* navigation = navigationController();
    if (navigation && navigation->viewControllers().size() > 1)
        navigation->popViewController(true);
    else if (m_clearSplitDetail)
        m_clearSplitDetail();
    else
        dismissViewController(true);
}

bool WebViewController::webViewShouldStartLoad(
    ui::WebView&, const ui::WebRequest& request, ui::WebViewNavigationType type)
{
    bool followed = type == ui::WebViewNavigationType::LinkClicked || type == ui::WebViewNavigationType::FormSubmitted
        || type == ui::WebViewNavigationType::FormResubmitted;
    // Remembers the target of a tapped link or submitted form until the load starts. Any other
    // kind of navigation clears it, so an address left from an earlier request cannot be taken for
    // the new one.
    m_followedURL = followed ? std::optional<std::string>(request.URL) : std::nullopt;
    return true;
}

void WebViewController::webViewDidStartLoad(ui::WebView&)
{
    // Moves the address out and leaves the field empty, so it is used for one start only. The
    // sheet can thus show a link's target while it is still loading, and keeps it if the load
    // fails.
    if (m_followedURL)
        m_currentURL = std::exchange(m_followedURL, std::nullopt);
    navigationItem().setTitle(ns::localizedString("FeedbackLoading"));
    updateToolbarButtons();
}

void WebViewController::webViewDidFinishLoad(ui::WebView& webView)
{
    navigationItem().setTitle(webView.stringByEvaluatingJavaScriptFromString("document.title"));
    // This also covers moves that set no followed address, such as back and forward. Without a
    // request, the address noted earlier stays.
    if (webView.request())
        m_currentURL = webView.request()->URL;
    updateToolbarButtons();
}

void WebViewController::webViewDidFailLoad(ui::WebView&, const ns::Error&) { updateToolbarButtons(); }

// A pad may turn to any orientation; other devices stay in upright portrait.
bool WebViewController::shouldAutorotateToInterfaceOrientation(ui::InterfaceOrientation orientation)
{
    return dev::Device::current().isPad() || orientation == ui::InterfaceOrientation::Portrait;
}
