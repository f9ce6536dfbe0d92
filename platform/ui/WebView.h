#pragma once

#include "ns/Data.h"
#include "ns/Error.h"
#include "ui/View.h"
#include "ui/WebDocument.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ui {

class ScrollView;
class WebView;

// What a web view asks for: an address, a method, header fields, a body and an idle time-out.
struct WebRequest {
    std::string URL;
    std::string HTTPMethod { "GET" };
    std::vector<std::pair<std::string, std::string>> headerFields;
    ns::Data HTTPBody;
    double timeoutInterval { 60 };

    static WebRequest requestWithURL(std::string url)
    {
        WebRequest request;
        request.URL = std::move(url);
        return request;
    }
    std::optional<std::string> valueForHTTPHeaderField(std::string_view) const;
};

// The head of an answer, as the web view sees it.
struct WebResponse {
    std::string URL; // after redirects
    int statusCode { 0 };
    std::string contentType; // the Content-Type field, "" when absent
};

inline constexpr const char* WebKitErrorDomain = "WebKitErrorDomain";
// A navigation the delegate refused while it was under way (a redirect it did not allow).
inline constexpr int WebKitErrorFrameLoadInterruptedByPolicyChange = 102;

enum class WebViewNavigationType {
    LinkClicked = 0,
    FormSubmitted = 1,
    BackForward = 2,
    Reload = 3,
    FormResubmitted = 4,
    Other = 5
};

// What a web view asks and tells. Every method is optional.
class WebViewDelegate {
public:
    virtual ~WebViewDelegate() = default;
    // Asked before every navigation and every redirect; a refused one is never fetched.
    virtual bool webViewShouldStartLoad(WebView&, const WebRequest&, WebViewNavigationType) { return true; }
    virtual void webViewDidStartLoad(WebView&) { }
    // Any answer of the server ends here, error pages too.
    virtual void webViewDidFinishLoad(WebView&) { }
    // No answer: no connection, time-out, an address it cannot load, or a stop.
    virtual void webViewDidFailLoad(WebView&, const ns::Error&) { }
};

// How web views fetch pages. The device installs one that goes over its network; callbacks come on
// the main run loop, and after cancel() none comes.
class WebResourceLoader {
public:
    struct Client {
        // Before a redirect to `request` is followed; false ends the load there, unfetched.
        std::function<bool(const WebRequest&)> willRedirect;
        std::function<void(const WebResponse&, const ns::Data& body)> didLoad;
        std::function<void(const ns::Error&)> didFail;
    };
    class Load {
    public:
        virtual ~Load() = default;
        virtual void cancel() = 0;
    };
    virtual ~WebResourceLoader() = default;
    virtual std::shared_ptr<Load> start(const WebRequest&, Client) = 0;
};

// A browser without chrome: it loads pages over http and https, keeps a history with back and
// forward, and shows each page plainly: its title and address, then its text, links, form fields
// and buttons as views a person (or the runner) taps and types into. Links and buttons are
// followed by tapping them; `document.title` is the only script it answers. No styles, images or
// media; other schemes (file: among them) fail without being opened.
//
// Main thread only.
class WebView : public View {
public:
    static std::shared_ptr<WebView> create(const cg::Rect& frame = {});
    ~WebView() override;

    // The loader every web view uses from now on (nothing: every load fails).
    static void setResourceLoader(std::shared_ptr<WebResourceLoader>);
    static std::shared_ptr<WebResourceLoader> resourceLoader();

    std::shared_ptr<WebViewDelegate> delegate() const { return m_delegate.lock(); }
    void setDelegate(std::weak_ptr<WebViewDelegate> delegate) { m_delegate = std::move(delegate); }
    // The view the page lies in; its first subviews are the edge shadows of the page.
    const std::shared_ptr<ScrollView>& scrollView() const { return m_scrollView; }

    bool scalesPageToFit() const { return m_scalesPageToFit; }
    void setScalesPageToFit(bool scales) { m_scalesPageToFit = scales; }
    bool mediaPlaybackRequiresUserAction() const { return m_mediaPlaybackRequiresUserAction; }
    void setMediaPlaybackRequiresUserAction(bool required) { m_mediaPlaybackRequiresUserAction = required; }
    bool isOpaque() const { return m_opaque; }
    void setOpaque(bool opaque) { m_opaque = opaque; }

    void loadRequest(const WebRequest&);
    // The request of the page shown, with its address after redirects; nothing before the first.
    const std::optional<WebRequest>& request() const { return m_request; }
    bool isLoading() const { return m_load != nullptr; }
    bool canGoBack() const { return m_index > 0; }
    bool canGoForward() const { return m_index >= 0 && size_t(m_index) + 1 < m_history.size(); }
    void goBack();
    void goForward();
    void reload();
    void stopLoading();

    // "document.title" (with or without a closing semicolon) answers the page's title; any other
    // script answers "".
    std::string stringByEvaluatingJavaScriptFromString(const std::string&) const;

    // The page shown.
    const WebDocument& document() const { return m_document; }
    const std::string& documentTitle() const { return m_document.title; }
    struct Link {
        std::string text;
        std::string URL; // resolved against the page's address
    };
    std::vector<Link> links() const;
    // A person's tap on the link or the submit button whose text is `text`: false when the page
    // has none.
    bool tapElement(const std::string& text);
    // Fills the form field named `name` (as typing into it does); false when there is none.
    bool setValueForField(const std::string& name, const std::string& value);

    void layoutSubviews() override;
    std::string className() const override { return "UIWebView"; }

protected:
    friend class View;
    explicit WebView(const cg::Rect& frame);
    void didCreate() override;

private:
    struct HistoryEntry {
        WebRequest request;
    };
    void navigate(const WebRequest&, WebViewNavigationType, std::optional<int> historyIndex);
    void finishLoad(uint64_t id, const WebResponse&, const ns::Data& body);
    void failLoad(uint64_t id, const ns::Error&);
    bool allowRedirect(uint64_t id, const WebRequest&);
    void cancelLoad(const ns::Error&);
    void followLink(size_t item);
    void submitForm(size_t submitter);
    void rebuildPage();
    std::string fieldValue(size_t item) const;

    std::weak_ptr<WebViewDelegate> m_delegate;
    std::shared_ptr<ScrollView> m_scrollView;
    std::shared_ptr<View> m_content;
    bool m_scalesPageToFit { false };
    bool m_mediaPlaybackRequiresUserAction { true };
    bool m_opaque { true };

    std::vector<HistoryEntry> m_history;
    int m_index { -1 };
    std::optional<WebRequest> m_request;
    WebDocument m_document;
    // The views of the page's items, by item index (null for items not shown).
    std::vector<std::shared_ptr<View>> m_itemViews;
    double m_laidOutWidth { -1 };

    // The load under way.
    std::shared_ptr<WebResourceLoader::Load> m_load;
    uint64_t m_loadID { 0 };
    WebRequest m_loadRequest;
    WebViewNavigationType m_loadType { WebViewNavigationType::Other };
    std::optional<int> m_loadHistoryIndex;
};

} // namespace ui
