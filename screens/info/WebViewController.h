#pragma once

#include "ui/ViewController.h"
#include "ui/WebView.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace cg {
class Image;
}

namespace ui {
class ActivityIndicatorView;
class Button;
class Label;
} // namespace ui

// The feedback browser: the feedback page of the app-information server in a web view, with a
// toolbar (back, forward, reload or stop, a spinner, and an action sheet that opens the start page
// in the system browser, mails it or copies the page shown). Main thread only.
class WebViewController : public ui::ViewController, public ui::WebViewDelegate {
public:
    static constexpr double kToolbarHeight = 44;

    const std::string& originalSourceURL() const { return m_originalSourceURL; }
    void setOriginalSourceURL(std::string url) { m_originalSourceURL = std::move(url); }
    const std::optional<std::string>& originalURL() const { return m_originalURL; }
    const std::optional<std::string>& currentURL() const { return m_currentURL; }
    void setCurrentURL(std::optional<std::string> url) { m_currentURL = std::move(url); }
    // The split view whose detail this browser is on the pad: closing clears that detail.
    void setSplitViewController(std::function<void()> clearDetail) { m_clearSplitDetail = std::move(clearDetail); }

    // The mail composer the Mail button presents, with the page as its HTML body; nothing when the
    // device cannot send mail. `finished` runs when the user is done with it.
    using MailComposerFactory = std::function<std::shared_ptr<ui::ViewController>(
        const std::string& htmlBody, std::function<void()> finished)>;
    static void setMailComposerFactory(MailComposerFactory);

    // The toolbar's pictures by name: "back", "forward", "reload", "stop", "action", each also with
    // "-disabled" for the faded one.
    static std::shared_ptr<const cg::Image> toolbarImage(const std::string& name);

    const std::shared_ptr<ui::WebView>& webView();
    ui::BarButtonItems toolbarItems();
    const std::shared_ptr<ui::View>& toolbar() const { return m_toolbar; }
    void goBack();
    void goForward();
    void reload();
    void action();
    void updateToolbarButtons();
    void dismiss();
    void setTitle(const std::string&);
    void displayMailComposerSheet();
    void actionSheetClickedButton(const std::string& title);

    bool webViewShouldStartLoad(ui::WebView&, const ui::WebRequest&, ui::WebViewNavigationType) override;
    void webViewDidStartLoad(ui::WebView&) override;
    void webViewDidFinishLoad(ui::WebView&) override;
    void webViewDidFailLoad(ui::WebView&, const ns::Error&) override;

    bool shouldAutorotateToInterfaceOrientation(ui::InterfaceOrientation) override;
    const std::shared_ptr<ui::Button>& backButton() const { return m_backButton; }
    const std::shared_ptr<ui::Button>& forwardButton() const { return m_forwardButton; }
    const std::shared_ptr<ui::Button>& reloadButton() const { return m_reloadButton; }
    const std::shared_ptr<ui::Button>& actionButton() const { return m_actionButton; }
    const std::shared_ptr<ui::ActivityIndicatorView>& activityIndicator() const { return m_activityIndicator; }
    std::string className() const override { return "WebViewController"; }

    ~WebViewController() override;

protected:
    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;

private:
    void buildToolbar();

    std::shared_ptr<ui::WebView> m_webView;
    std::shared_ptr<ui::View> m_toolbar;
    std::shared_ptr<ui::Button> m_backButton;
    std::shared_ptr<ui::Button> m_forwardButton;
    std::shared_ptr<ui::Button> m_reloadButton;
    std::shared_ptr<ui::Button> m_actionButton;
    std::shared_ptr<ui::ActivityIndicatorView> m_activityIndicator;
    ui::BarButtonItems m_items;
    std::optional<std::string> m_originalURL;
    std::string m_originalSourceURL;
    std::optional<std::string> m_currentURL;
    // A followed link or form, until its load starts: one the web view refuses (a script, a file)
    // starts no load and never becomes the page shown.
    std::optional<std::string> m_followedURL;
    std::function<void()> m_clearSplitDetail;
};
