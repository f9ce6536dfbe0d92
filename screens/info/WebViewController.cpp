#include "screens/info/WebViewController.h"

#include "cg/Font.h"
#include "cg/Image.h"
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

namespace {

WebViewController::MailComposerFactory& mailComposerFactory()
{
    static auto* factory = new WebViewController::MailComposerFactory;
    return *factory;
}

std::shared_ptr<ui::Button> toolButton(const std::string& title, std::function<void()> action)
{
    auto button = ui::Button::create(cg::Rect { 0, 0, 64, 44 });
    button->setTitle(title, ui::ControlStateNormal);
    button->setTitleColor(cg::Color::whiteColor(), ui::ControlStateNormal);
    button->setTitleColor(cg::Color::white(1, 0.35), ui::ControlStateDisabled);
    button->titleLabel()->setFont(cg::Font::boldSystemFont(14));
    button->addTarget(
        nullptr, [action](ui::Control&) { action(); }, ui::ControlEventTouchUpInside);
    return button;
}

} // namespace

void WebViewController::setMailComposerFactory(MailComposerFactory factory)
{
    mailComposerFactory() = std::move(factory);
}

WebViewController::~WebViewController()
{
    if (m_webView) {
        m_webView->stopLoading();
        m_webView->setDelegate({});
    }
}

const std::shared_ptr<ui::WebView>& WebViewController::webView()
{
    (void)view();
    return m_webView;
}

void WebViewController::loadView()
{
    m_webView = ui::WebView::create(cg::Rect { 0, 0, 320, 480 });
    m_webView->setDelegate(std::dynamic_pointer_cast<WebViewController>(shared_from_this()));
    m_webView->setScalesPageToFit(true);
    if (auto background = cg::Image::named("Background"))
        m_webView->setBackgroundColor(cg::Color::pattern(background));
    m_webView->setOpaque(false);
    for (auto& subview : m_webView->scrollView()->subviews()) {
        if (dynamic_cast<ui::ImageView*>(subview.get()))
            subview->setHidden(true);
    }
    setView(m_webView);
}

void WebViewController::viewDidLoad()
{
    setTitle(ns::localizedString("FeedbackTitle"));
    std::weak_ptr<WebViewController> weak = std::dynamic_pointer_cast<WebViewController>(shared_from_this());
    navigationItem().setLeftBarButtonItem(
        chrome::backButtonWithTitle(ns::localizedString("NavigationBarBackButtonTitle"), [weak] {
            if (auto self = weak.lock())
                self->dismiss();
        }));
    if (auto url = ns::URL::URLWithString(m_originalSourceURL))
        m_originalURL = url->absoluteString();
    if (!m_originalSourceURL.empty())
        m_webView->loadRequest(ui::WebRequest::requestWithURL(m_originalSourceURL));
    m_currentURL = m_originalURL;
    buildToolbar();
    updateToolbarButtons();
}

void WebViewController::viewWillAppear(bool)
{
    if (auto* navigation = navigationController())
        navigation->navigationBar()->setTintColor(cg::Color(48 / 255.0, 82 / 255.0, 66 / 255.0));
}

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
    // The browser shows its toolbar along its own bottom edge, over the page.
    auto size = m_webView->bounds().size;
    m_toolbar = ui::View::create({ 0, size.height - kToolbarHeight, size.width, kToolbarHeight });
    m_toolbar->setAutoresizingMask(ui::AutoresizingFlexibleWidth | ui::AutoresizingFlexibleTopMargin);
    m_toolbar->setBackgroundColor(cg::Color(48 / 255.0, 82 / 255.0, 66 / 255.0));
    (void)toolbarItems();
    double x = 4;
    for (auto view : std::vector<std::shared_ptr<ui::View>> {
             m_backButton, m_forwardButton, m_activityIndicator, m_reloadButton, m_actionButton }) {
        auto frame = view->frame();
        view->setFrame({ x, (kToolbarHeight - frame.height()) / 2, frame.width(), frame.height() });
        x += frame.width() + 6;
        m_toolbar->addSubview(view);
    }
    m_webView->addSubview(m_toolbar);
    auto inset = m_webView->scrollView()->contentInset();
    inset.bottom = kToolbarHeight;
    m_webView->scrollView()->setContentInset(inset);
}

ui::BarButtonItems WebViewController::toolbarItems()
{
    if (!m_items.empty())
        return m_items;
    std::weak_ptr<WebViewController> weak = std::dynamic_pointer_cast<WebViewController>(shared_from_this());
    auto act = [weak](void (WebViewController::*method)()) {
        return [weak, method] {
            if (auto self = weak.lock())
                ((*self).*method)();
        };
    };
    m_backButton = toolButton("Back", act(&WebViewController::goBack));
    m_forwardButton = toolButton("Forward", act(&WebViewController::goForward));
    m_reloadButton = toolButton("Reload", act(&WebViewController::reload));
    m_actionButton = toolButton("Action", act(&WebViewController::action));
    m_activityIndicator = ui::ActivityIndicatorView::create(ui::ActivityIndicatorStyle::White);
    m_activityIndicator->setFrame({ 0, 0, 20, 20 });
    auto space = [] { return ui::BarButtonItem::withSystemItem(ui::BarButtonSystemItem::FlexibleSpace); };
    m_items = { ui::BarButtonItem::withCustomView(m_backButton), space(),
        ui::BarButtonItem::withCustomView(m_forwardButton), space(),
        ui::BarButtonItem::withCustomView(m_activityIndicator), space(),
        ui::BarButtonItem::withCustomView(m_reloadButton), space(), ui::BarButtonItem::withCustomView(m_actionButton) };
    return m_items;
}

void WebViewController::updateToolbarButtons()
{
    if (!m_webView || !m_backButton)
        return;
    bool loading = m_webView->isLoading();
    m_backButton->setEnabled(m_webView->canGoBack());
    m_forwardButton->setEnabled(m_webView->canGoForward());
    m_items[0]->setEnabled(m_webView->canGoBack());
    m_items[2]->setEnabled(m_webView->canGoForward());
    m_reloadButton->setTitle(loading ? "Stop" : "Reload", ui::ControlStateNormal);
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
    sheet->setOnButton([weak](ui::AlertView& sheet, int index) {
        if (auto self = weak.lock(); self && index != sheet.cancelButtonIndex())
            self->actionSheetClickedButton(sheet.buttonTitleAtIndex(index));
    });
    sheet->show();
}

void WebViewController::actionSheetClickedButton(const std::string& title)
{
    if (title == ns::localizedString("FeedbackActionSheetSafari")) {
        if (m_originalURL)
            ui::URLRouter::shared().openURL(*m_originalURL);
    } else if (title == ns::localizedString("FeedbackActionSheetMail")) {
        displayMailComposerSheet();
    } else if (title == ns::localizedString("FeedbackActionSheetCopy")) {
        auto board = ui::Pasteboard::generalPasteboard();
        auto url = m_currentURL.value_or("");
        // As URL, then as string (each write replaces the pasteboard's content).
        (void)board->setData(ns::Data::fromString(url), "public.url");
        (void)board->setData(ns::Data::fromString(url), "public.utf8-plain-text");
    }
}

void WebViewController::displayMailComposerSheet()
{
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
    if (type == ui::WebViewNavigationType::LinkClicked || type == ui::WebViewNavigationType::FormSubmitted
        || type == ui::WebViewNavigationType::FormResubmitted)
        m_currentURL = request.URL;
    return true;
}

void WebViewController::webViewDidStartLoad(ui::WebView&)
{
    navigationItem().setTitle(ns::localizedString("FeedbackLoading"));
    updateToolbarButtons();
}

void WebViewController::webViewDidFinishLoad(ui::WebView& webView)
{
    navigationItem().setTitle(webView.stringByEvaluatingJavaScriptFromString("document.title"));
    if (webView.request())
        m_currentURL = webView.request()->URL;
    updateToolbarButtons();
}

void WebViewController::webViewDidFailLoad(ui::WebView&, const ns::Error&) { updateToolbarButtons(); }

bool WebViewController::shouldAutorotateToInterfaceOrientation(ui::InterfaceOrientation orientation)
{
    return dev::Device::current().isPad() || orientation == ui::InterfaceOrientation::Portrait;
}
