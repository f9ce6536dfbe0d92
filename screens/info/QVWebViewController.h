#pragma once

#include "ui/ViewController.h"
#include "ui/WebView.h"

#include <memory>
#include <string>

class QVNavHeaderView;
class QVWebViewController;

// Told when the kit's browser has been closed.
class QVWebViewControllerDelegate {
public:
    virtual ~QVWebViewControllerDelegate() = default;
    virtual void webViewControllerDidDismiss(QVWebViewController&) { }
};

// The app kit's browser for links: pushed (display type 100, "Back") or presented in the kit's
// navigation controller ("Close"); its title is "Loading" until a page's own title arrives.
class QVWebViewController : public ui::ViewController, public ui::WebViewDelegate {
public:
    static constexpr unsigned kDisplayTypePush = 100;

    unsigned displayType() const { return m_displayType; }
    void setDisplayType(unsigned type) { m_displayType = type; }
    const std::string& webViewURL() const { return m_webViewURL; }
    void setWebViewURL(std::string url) { m_webViewURL = std::move(url); }
    void setDelegate(std::weak_ptr<QVWebViewControllerDelegate> delegate) { m_delegate = std::move(delegate); }

    const std::shared_ptr<ui::WebView>& webView() const { return m_webView; }
    const std::shared_ptr<QVNavHeaderView>& navView() const { return m_navView; }
    // The title shown: the header's in own-header mode, else the browser's.
    std::string shownTitle() const;

    void buildNav();
    void buildWebView();
    void popToUpperView();
    void startAutoRotate(ui::InterfaceOrientation);
    void checkPageButton();

    bool webViewShouldStartLoad(ui::WebView&, const ui::WebRequest&, ui::WebViewNavigationType) override
    {
        return true;
    }
    void webViewDidStartLoad(ui::WebView&) override;
    void webViewDidFinishLoad(ui::WebView&) override;
    void webViewDidFailLoad(ui::WebView&, const ns::Error&) override;

    bool shouldAutorotate() override { return true; }
    bool shouldAutorotateToInterfaceOrientation(ui::InterfaceOrientation) override;
    unsigned supportedInterfaceOrientations() override;
    void willAnimateRotationToInterfaceOrientation(ui::InterfaceOrientation, double duration) override;
    std::string className() const override { return "QVWebViewController"; }

    ~QVWebViewController() override;

protected:
    void viewDidLoad() override;

private:
    bool ownHeader() const;
    double headerHeight() const;
    void showTitle(const std::string&);

    std::shared_ptr<QVNavHeaderView> m_navView;
    std::shared_ptr<ui::WebView> m_webView;
    unsigned m_displayType { 0 };
    std::weak_ptr<QVWebViewControllerDelegate> m_delegate;
    std::string m_webViewURL;
};
