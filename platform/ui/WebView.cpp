/*
 * Loads pages through a shared WebResourceLoader and shows them as a column of labels, buttons and
 * text fields in a scroll view. Requests, history moves, links and forms meet in navigate, which
 * asks the delegate, cancels a running load and starts the new one under a fresh m_loadID. The
 * answers come back through allowRedirect, finishLoad and failLoad, which ignore those with an
 * outdated id. finishLoad records history, parses the body and calls rebuildPage; layoutSubviews
 * then places the views. m_itemViews runs parallel to the items of m_document, and the field and
 * form code depends on that.
 */
#include "ui/WebView.h"

#include "cg/Font.h"
#include "ns/PercentEscape.h"
#include "ns/RunLoop.h"
#include "ns/String.h"
#include "ns/StringEncoding.h"
#include "ns/URL.h"
#include "ui/Button.h"
#include "ui/ImageView.h"
#include "ui/Label.h"
#include "ui/ScrollView.h"
#include "ui/TextField.h"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace ui {

namespace {

    constexpr int NSURLErrorCancelled = -999;
    constexpr int NSURLErrorUnsupportedURL = -1002;
    constexpr int NSURLErrorNotConnectedToInternet = -1009;

    constexpr double kMargin = 10;
    constexpr double kSpacing = 6;
    constexpr double kFieldHeight = 31;
    constexpr double kButtonHeight = 36;

    const cg::Color kLinkColor { 0, 0.33, 0.8 };

    ns::Error urlError(int code, std::string description)
    {
        return ns::Error::withDescription("NSURLErrorDomain", code, std::move(description));
    }

    bool isWebScheme(const std::string& url)
    {
        auto parsed = ns::URL::URLWithString(url);
        if (!parsed)
            return false;
        auto scheme = ns::lowercaseString(parsed->scheme());
        return (scheme == "http" || scheme == "https") && !parsed->host().empty();
    }

    std::mutex& loaderLock()
    {
        static std::mutex lock;
        return lock;
    }

    // Outlives static destruction, as the device that installs it does.
    std::shared_ptr<WebResourceLoader>& loaderSlot()
    {
        static auto* s_loader = new std::shared_ptr<WebResourceLoader>;
        return *s_loader;
    }

    // A load that can only fail: reported on a later turn of the main run loop unless cancelled.
    class FailingLoad : public WebResourceLoader::Load {
    public:
        // Reporting from inside start would reach failLoad before navigate has stored the load in
        // m_load, and failLoad would drop it. The run loop holds the load weakly, so one the view
        // has let go of reports nothing.
        static std::shared_ptr<FailingLoad> start(ns::Error error, std::function<void(const ns::Error&)> didFail)
        {
            auto load = std::make_shared<FailingLoad>();
            std::weak_ptr<FailingLoad> weak = load;
            ns::RunLoop::main()->perform([weak, error, didFail] {
                if (auto self = weak.lock(); self && !self->m_cancelled)
                    didFail(error);
            });
            return load;
        }
        void cancel() override { m_cancelled = true; }

    private:
        bool m_cancelled { false };
    };

    // application/x-www-form-urlencoded, as browsers write it.
    std::string formEncode(const std::string& text)
    {
        // The space is left unescaped here so that the replacement below can turn it into '+'. A
        // '+' in the text is not in the set and is already escaped by then, so the two cannot be
        // confused: "a b+c" becomes "a+b%2Bc".
        static constexpr ns::AsciiSet kKept = ns::AsciiAlphanumerics + ns::AsciiSet("*-._ ");
        auto escaped = ns::stringByAddingPercentEscapes(text, kKept);
        std::replace(escaped.begin(), escaped.end(), ' ', '+');
        return escaped;
    }

    // The result is in lower case, which the comparisons in finishLoad rely on, and empty if no
    // charset is named. 'text/html; charset="UTF-8"' gives utf-8: the value is cut at a ';' or
    // space, then the quotes come off.
    std::string charsetOf(const std::string& contentType)
    {
        auto lowered = ns::lowercaseString(contentType);
        auto at = lowered.find("charset=");
        if (at == std::string::npos)
            return {};
        auto value = lowered.substr(at + 8);
        auto end = value.find_first_of("; ");
        value = value.substr(0, end);
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\''))
            value = value.substr(1, value.size() - 2);
        return value;
    }

} // namespace

std::optional<std::string> WebRequest::valueForHTTPHeaderField(std::string_view name) const
{
    for (auto& [field, value] : headerFields) {
        if (ns::isEqualIgnoringCase(field, name))
            return value;
    }
    return std::nullopt;
}

void WebView::setResourceLoader(std::shared_ptr<WebResourceLoader> loader)
{
    std::lock_guard lock(loaderLock());
    loaderSlot() = std::move(loader);
}

std::shared_ptr<WebResourceLoader> WebView::resourceLoader()
{
    // The shared pointer is copied under the lock, so a caller can go on using its loader after
    // another has been installed.
    std::lock_guard lock(loaderLock());
    return loaderSlot();
}

std::shared_ptr<WebView> WebView::create(const cg::Rect& frame) { return make<WebView>(frame); }

WebView::WebView(const cg::Rect& frame)
    : View(frame)
{
}

WebView::~WebView()
{
    // cancelLoad cannot be used here: it calls shared_from_this, which fails once the last owner
    // is gone.
    if (m_load)
        m_load->cancel();
}

// The views are built here and not in the constructor, because rebuildPage calls shared_from_this,
// which needs a shared_ptr that already owns the view.
void WebView::didCreate()
{
    setBackgroundColor(cg::Color::whiteColor());
    m_scrollView = ScrollView::create(bounds());
    m_scrollView->setAutoresizingMask(AutoresizingFlexibleWidth | AutoresizingFlexibleHeight);
    m_scrollView->setAlwaysBounceVertical(true);
    // The page's edge shadows, as the platform's web view has them above and below the page.
    m_scrollView->addSubview(ImageView::create(cg::Rect {}));
    m_scrollView->addSubview(ImageView::create(cg::Rect {}));
    m_content = View::create(bounds());
    m_scrollView->addSubview(m_content);
    addSubview(m_scrollView);
    rebuildPage();
}

void WebView::loadRequest(const WebRequest& request) { navigate(request, WebViewNavigationType::Other, std::nullopt); }

// m_index is not moved here. finishLoad sets it to the index passed along once the page has
// arrived, so a refused or failed load leaves the history where it was.
void WebView::goBack()
{
    if (canGoBack()) {
        auto& entry = m_history[size_t(m_index - 1)].request;
        navigate(entry,
            entry.HTTPMethod == "POST" ? WebViewNavigationType::FormResubmitted : WebViewNavigationType::BackForward,
            m_index - 1);
    }
}

void WebView::goForward()
{
    if (canGoForward()) {
        auto& entry = m_history[size_t(m_index + 1)].request;
        navigate(entry,
            entry.HTTPMethod == "POST" ? WebViewNavigationType::FormResubmitted : WebViewNavigationType::BackForward,
            m_index + 1);
    }
}

// With a page in the history, its entry is loaded again in place. Before a first page has arrived,
// for instance after the first load failed, the request last tried is repeated.
void WebView::reload()
{
    if (m_index >= 0) {
        auto entry = m_history[size_t(m_index)].request;
        navigate(entry,
            entry.HTTPMethod == "POST" ? WebViewNavigationType::FormResubmitted : WebViewNavigationType::Reload,
            m_index);
    } else if (!m_loadRequest.URL.empty()) {
        navigate(m_loadRequest, WebViewNavigationType::Reload, std::nullopt);
    }
}

void WebView::stopLoading()
{
    if (m_load)
        cancelLoad(urlError(NSURLErrorCancelled, "cancelled"));
}

// m_load must be set. It is emptied and the id raised before cancel is called, so an answer the
// loader still sends, even from within cancel, no longer matches and is ignored.
void WebView::cancelLoad(const ns::Error& error)
{
    auto load = std::move(m_load);
    ++m_loadID;
    load->cancel();
    // The delegate may drop the last reference to the view in its callback; this one keeps the
    // view alive until the method returns.
    auto keepAlive = std::static_pointer_cast<WebView>(shared_from_this());
    if (auto delegate = m_delegate.lock())
        delegate->webViewDidFailLoad(*this, error);
}

// The delegate is asked before anything is touched, so a refusal leaves a running load and the
// page as they are. `historyIndex` is the entry finishLoad will overwrite; without one it adds a
// new entry.
void WebView::navigate(const WebRequest& request, WebViewNavigationType type, std::optional<int> historyIndex)
{
    auto keepAlive = std::static_pointer_cast<WebView>(shared_from_this());
    if (auto delegate = m_delegate.lock(); delegate && !delegate->webViewShouldStartLoad(*this, request, type))
        return;
    if (m_load)
        cancelLoad(urlError(NSURLErrorCancelled, "cancelled"));
    uint64_t id = ++m_loadID;
    m_loadRequest = request;
    m_loadType = type;
    m_loadHistoryIndex = historyIndex;
    // The callbacks hold the view weakly and carry the id by value: a load does not keep the view
    // alive, and an answer to an earlier load can be told from the current one.
    std::weak_ptr<WebView> weak = keepAlive;
    auto didFail = [weak, id](const ns::Error& error) {
        if (auto self = weak.lock())
            self->failLoad(id, error);
    };
    auto loader = resourceLoader();
    if (!isWebScheme(request.URL)) {
        // Nothing but the web is loaded here; the address is not handed to anyone else either.
        m_load = FailingLoad::start(urlError(NSURLErrorUnsupportedURL, "unsupported URL"), didFail);
        return;
    }
    if (!loader) {
        m_load = FailingLoad::start(
            urlError(NSURLErrorNotConnectedToInternet, "The Internet connection appears to be offline."), didFail);
    } else {
        WebResourceLoader::Client client;
        client.willRedirect = [weak, id](const WebRequest& next) {
            auto self = weak.lock();
            return self && self->allowRedirect(id, next);
        };
        client.didLoad = [weak, id](const WebResponse& response, const ns::Data& body) {
            if (auto self = weak.lock())
                self->finishLoad(id, response, body);
        };
        client.didFail = didFail;
        m_load = loader->start(request, std::move(client));
    }
    // Called after m_load is set, so a delegate that calls stopLoading from here finds a load to
    // cancel.
    if (auto delegate = m_delegate.lock())
        delegate->webViewDidStartLoad(*this);
}

// Tells the loader whether to follow a redirect. The id is checked again after the delegate has
// been asked, since the delegate may have stopped this load or started another meanwhile.
bool WebView::allowRedirect(uint64_t id, const WebRequest& next)
{
    if (id != m_loadID || !m_load)
        return false;
    auto keepAlive = std::static_pointer_cast<WebView>(shared_from_this());
    if (auto delegate = m_delegate.lock();
        delegate && !delegate->webViewShouldStartLoad(*this, next, WebViewNavigationType::Other)) {
        // The load ends here, as interrupted by the refusal; the redirect's target is never asked for.
        if (id == m_loadID && m_load)
            cancelLoad(ns::Error::withDescription(
                WebKitErrorDomain, WebKitErrorFrameLoadInterruptedByPolicyChange, "Frame load interrupted"));
        return false;
    }
    return id == m_loadID && m_load;
}

void WebView::finishLoad(uint64_t id, const WebResponse& response, const ns::Data& body)
{
    if (id != m_loadID || !m_load)
        return;
    m_load = nullptr;
    auto keepAlive = std::static_pointer_cast<WebView>(shared_from_this());
    WebRequest shown = m_loadRequest;
    if (!response.URL.empty())
        shown.URL = response.URL;
    if (response.URL != m_loadRequest.URL && shown.HTTPMethod == "POST") {
        // A redirect after a form's POST lands on a GET of the new address.
        shown.HTTPMethod = "GET";
        shown.HTTPBody = {};
    }
    m_request = shown;
    // Going to an existing entry keeps those after it, so going forward still works. The request
    // is stored again because a redirect may have changed its address.
    if (m_loadHistoryIndex && size_t(*m_loadHistoryIndex) < m_history.size()) {
        m_index = *m_loadHistoryIndex;
        m_history[size_t(m_index)].request = shown;
    } else {
        // A new page drops what lay ahead. With entries A, B and C and m_index 0, loading D erases
        // B and C, and D becomes index 1.
        if (m_index + 1 < int(m_history.size()))
            m_history.erase(m_history.begin() + (m_index + 1), m_history.end());
        m_history.push_back({ shown });
        m_index = int(m_history.size()) - 1;
    }

    std::string_view bytes(reinterpret_cast<const char*>(body.bytes()), body.length());
    std::string text;
    auto charset = charsetOf(response.contentType);
    // The parser works on UTF-8, so other encodings are converted first. If that fails, the bytes
    // are read as UTF-8 with invalid sequences replaced.
    if (!charset.empty() && charset != "utf-8" && charset != "utf8") {
        if (auto decoded = ns::stringFromBytes(bytes, charset))
            text = std::move(*decoded);
        else
            text = ns::sanitizedUtf8(bytes);
    } else {
        text = ns::sanitizedUtf8(bytes);
    }
    auto type = ns::lowercaseString(response.contentType);
    if (type.starts_with("text/plain"))
        m_document = WebDocument::plainText(text);
    else
        m_document = WebDocument::parseHTML(text);
    // The views must match the new document before the delegate hears of it, since it may call
    // setValueForField, which indexes m_itemViews by item.
    rebuildPage();
    if (auto delegate = m_delegate.lock())
        delegate->webViewDidFinishLoad(*this);
}

// The document, its views and the history are left alone, so the page shown before stays.
void WebView::failLoad(uint64_t id, const ns::Error& error)
{
    if (id != m_loadID || !m_load)
        return;
    m_load = nullptr;
    auto keepAlive = std::static_pointer_cast<WebView>(shared_from_this());
    if (auto delegate = m_delegate.lock())
        delegate->webViewDidFailLoad(*this, error);
}

// No script is run. document.title is the one expression answered, with trailing semicolons and
// white space allowed; anything else gives an empty string.
std::string WebView::stringByEvaluatingJavaScriptFromString(const std::string& script) const
{
    auto trimmed = ns::trimmingWhitespaceAndNewlines(script);
    while (!trimmed.empty() && trimmed.back() == ';')
        trimmed = ns::trimmingWhitespaceAndNewlines(trimmed.substr(0, trimmed.size() - 1));
    return trimmed == "document.title" ? m_document.title : std::string();
}

std::vector<WebView::Link> WebView::links() const
{
    std::vector<Link> out;
    auto base = m_request ? ns::URL::URLWithString(m_request->URL) : std::nullopt;
    for (auto& item : m_document.items) {
        if (item.kind != WebDocument::ItemKind::Link)
            continue;
        auto resolved = base ? ns::URL::URLWithString(item.href, *base) : ns::URL::URLWithString(item.href);
        out.push_back({ item.text, resolved ? resolved->absoluteString() : item.href });
    }
    return out;
}

// Taps the first link or submit button whose text matches exactly; paragraphs and fields with the
// same text are passed over. True means the element was found, not that a load started, as the
// delegate may still refuse.
bool WebView::tapElement(const std::string& text)
{
    for (size_t i = 0; i < m_document.items.size(); ++i) {
        auto& item = m_document.items[i];
        if (item.text != text)
            continue;
        if (item.kind == WebDocument::ItemKind::Link) {
            followLink(i);
            return true;
        }
        if (item.kind == WebDocument::ItemKind::Submit) {
            submitForm(i);
            return true;
        }
    }
    return false;
}

bool WebView::setValueForField(const std::string& name, const std::string& value)
{
    for (size_t i = 0; i < m_document.items.size(); ++i) {
        auto& item = m_document.items[i];
        if (item.kind != WebDocument::ItemKind::Field || item.name != name)
            continue;
        // Both copies are set: the item's value serves hidden fields, which have no view, and the
        // text field is what fieldValue reads for the others.
        item.value = value;
        if (auto field = std::dynamic_pointer_cast<TextField>(m_itemViews[i]))
            field->setText(value);
        return true;
    }
    return false;
}

// What the user typed lives in the text field and is not written back to the document, so the view
// is asked first. A hidden field has a null view, the cast gives null, and the document's value is
// used.
std::string WebView::fieldValue(size_t index) const
{
    if (auto field = std::dynamic_pointer_cast<TextField>(m_itemViews[index]))
        return field->text();
    return m_document.items[index].value;
}

void WebView::followLink(size_t index)
{
    auto& item = m_document.items[index];
    auto base = m_request ? ns::URL::URLWithString(m_request->URL) : std::nullopt;
    auto resolved = base ? ns::URL::URLWithString(item.href, *base) : ns::URL::URLWithString(item.href);
    navigate(WebRequest::requestWithURL(resolved ? resolved->absoluteString() : item.href),
        WebViewNavigationType::LinkClicked, std::nullopt);
}

// Encodes the form's fields in item order, adds the pressed button and navigates. A field q
// holding "a b" and a button go with the value 1 give "q=a+b&go=1".
void WebView::submitForm(size_t submitter)
{
    auto& button = m_document.items[submitter];
    std::string action;
    std::string method = "GET";
    if (button.form >= 0 && size_t(button.form) < m_document.forms.size()) {
        action = m_document.forms[size_t(button.form)].action;
        method = m_document.forms[size_t(button.form)].method;
    }
    std::string encoded;
    auto add = [&](const std::string& name, const std::string& value) {
        if (name.empty())
            return;
        if (!encoded.empty())
            encoded += '&';
        encoded += formEncode(name) + "=" + formEncode(value);
    };
    for (size_t i = 0; i < m_document.items.size(); ++i) {
        auto& item = m_document.items[i];
        if (item.form != button.form)
            continue;
        if (item.kind == WebDocument::ItemKind::Field)
            add(item.name, fieldValue(i));
        else if (i == submitter)
            add(item.name, item.value);
    }
    auto base = m_request ? ns::URL::URLWithString(m_request->URL) : std::nullopt;
    std::optional<ns::URL> target;
    if (action.empty())
        target = base;
    else
        target = base ? ns::URL::URLWithString(action, *base) : ns::URL::URLWithString(action);
    if (!target)
        return;
    WebRequest request;
    auto url = target->absoluteString();
    // A fragment is not sent to a server, and the query would otherwise be appended behind it.
    if (auto hash = url.find('#'); hash != std::string::npos)
        url.erase(hash);
    if (method == "POST") {
        request.URL = url;
        request.HTTPMethod = "POST";
        request.HTTPBody = ns::Data::fromString(encoded);
        request.headerFields.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    } else {
        // The form's data replaces a query already in the action: "/find?x=1" with q set to a
        // becomes "/find?q=a".
        if (auto query = url.find('?'); query != std::string::npos)
            url.erase(query);
        request.URL = url + "?" + encoded;
    }
    navigate(request, WebViewNavigationType::FormSubmitted, std::nullopt);
}

// Replaces the page's views with new ones for m_document. The title and address labels must stay
// the first two subviews, because layoutSubviews finds them by position and casts them to Label
// without a check.
void WebView::rebuildPage()
{
    for (auto& view : std::vector<std::shared_ptr<View>>(m_content->subviews()))
        view->removeFromSuperview();
    m_itemViews.assign(m_document.items.size(), nullptr);

    auto title = Label::create();
    title->setFont(cg::Font::boldSystemFont(17));
    title->setNumberOfLines(0);
    title->setText(m_document.title);
    m_content->addSubview(title);
    auto address = Label::create();
    address->setFont(cg::Font::systemFont(12));
    address->setTextColor(cg::Color::white(0.45));
    address->setNumberOfLines(0);
    address->setText(m_request ? m_request->URL : std::string());
    m_content->addSubview(address);

    std::weak_ptr<WebView> weak = std::static_pointer_cast<WebView>(shared_from_this());
    for (size_t i = 0; i < m_document.items.size(); ++i) {
        auto& item = m_document.items[i];
        std::shared_ptr<View> view;
        switch (item.kind) {
        case WebDocument::ItemKind::Text: {
            auto label = Label::create();
            label->setFont(cg::Font::systemFont(15));
            label->setNumberOfLines(0);
            label->setText(item.text);
            view = label;
            break;
        }
        case WebDocument::ItemKind::Link:
        case WebDocument::ItemKind::Submit: {
            bool link = item.kind == WebDocument::ItemKind::Link;
            auto button = Button::create();
            button->setTitle(item.text, ControlStateNormal);
            button->setTitleColor(link ? kLinkColor : cg::Color::black(), ControlStateNormal);
            button->titleLabel()->setFont(link ? cg::Font::systemFont(15) : cg::Font::boldSystemFont(15));
            button->titleLabel()->setNumberOfLines(link ? 0 : 1);
            // layoutSubviews tells links from submit buttons by this alignment, so the two places
            // must change together.
            button->setContentHorizontalAlignment(
                link ? ContentHorizontalAlignment::Left : ContentHorizontalAlignment::Center);
            if (!link)
                button->setBackgroundColor(cg::Color::white(0.88));
            // The handler holds the view weakly, since a strong reference would form a cycle
            // through the subviews. It keeps the item's index and tests it on each tap instead of
            // holding a reference into m_document.
            button->addTarget(
                this,
                [weak, i, link](Control&) {
                    if (auto self = weak.lock(); self && i < self->m_document.items.size())
                        link ? self->followLink(i) : self->submitForm(i);
                },
                ControlEventTouchUpInside);
            view = button;
            break;
        }
        case WebDocument::ItemKind::Field: {
            if (item.type == "hidden")
                break;
            auto field = TextField::create();
            field->setBorderStyle(TextBorderStyle::RoundedRect);
            field->setPlaceholder(item.text);
            field->setText(item.value);
            field->setSecureTextEntry(item.type == "password");
            field->setAutocapitalization(false);
            field->setAutocorrection(false);
            view = field;
            break;
        }
        }
        if (view) {
            m_itemViews[i] = view;
            m_content->addSubview(view);
        }
    }
    // No real width is negative, so the next layout pass runs in full even if the width has not
    // changed.
    m_laidOutWidth = -1;
    setNeedsLayout();
}

void WebView::layoutSubviews()
{
    double width = bounds().width();
    // Positions depend on the width alone, so a change of height needs no work here; the scroll
    // view follows it through its autoresizing mask.
    if (width == m_laidOutWidth)
        return;
    m_laidOutWidth = width;
    double inner = std::max(0.0, width - 2 * kMargin);
    double y = kMargin;
    // Puts a view at y and moves y below it: a view 20 high placed at 10 leaves y at 36.
    auto place = [&](const std::shared_ptr<View>& view, double height) {
        view->setFrame({ kMargin, y, inner, height });
        y += height + kSpacing;
    };
    auto& views = m_content->subviews();
    // The title and the address come first, then the page's items in order.
    for (size_t i = 0; i < views.size() && i < 2; ++i) {
        auto label = std::static_pointer_cast<Label>(views[i]);
        // The height of 1e6 stands for no limit, so the label reports what its wrapped text needs,
        // and ceil keeps a fraction of a point from being cut off. An empty label gets no height,
        // but the spacing after it remains.
        place(label, label->text().empty() ? 0 : std::ceil(label->sizeThatFits({ inner, 1e6 }).height));
    }
    y += kSpacing;
    for (auto& view : m_itemViews) {
        if (!view)
            continue;
        if (auto field = std::dynamic_pointer_cast<TextField>(view)) {
            place(field, kFieldHeight);
        } else if (auto button = std::dynamic_pointer_cast<Button>(view)) {
            // Links may wrap over several lines and are measured; submit buttons have one fixed
            // height.
            bool link = button->contentHorizontalAlignment() == ContentHorizontalAlignment::Left;
            double height = link ? std::ceil(button->titleLabel()->sizeThatFits({ inner, 1e6 }).height) : kButtonHeight;
            place(button, std::max(height, 20.0));
        } else if (auto label = std::dynamic_pointer_cast<Label>(view)) {
            place(label, std::ceil(label->sizeThatFits({ inner, 1e6 }).height));
        }
    }
    m_content->setFrame({ 0, 0, width, y + kMargin });
    m_scrollView->setContentSize({ width, y + kMargin });
}

} // namespace ui
