#pragma once

#include "exchange/social/QVSocial.h"
#include "ui/ViewController.h"
#include "ui/WebView.h"

#include <memory>

class QVSignInWebViewController;
class QVNavHeaderView;

// Hears how a sign-in ended. A delegate that implements neither callback (answering NO to
// handlesSignInCallbacks()) leaves the page to dismiss itself.
class QVSignInWebViewControllerDelegate {
public:
    virtual ~QVSignInWebViewControllerDelegate() = default;
    virtual bool handlesSignInCallbacks() const { return true; }
    virtual void signInWebViewControllerDidLogin(QVSignInWebViewController&) { }
    virtual void signInWebViewControllerDidCancel(QVSignInWebViewController&) { }
};

// The screen in which the user signs in to a Weibo service: the service's sign-in page in a web
// view. Only a navigation to the service's configured redirect address is the sign-in's answer; it
// is never loaded, its tokens are stored when the answer is complete, and the delegate hears that
// the user signed in or gave up.
class QVSignInWebViewController final : public ui::ViewController, public ui::WebViewDelegate {
public:
    explicit QVSignInWebViewController(QVSocialServiceType);
    static std::shared_ptr<QVSignInWebViewController> controllerWithServiceType(QVSocialServiceType);

    QVSocialServiceType serviceType() const { return m_serviceType; }
    unsigned displayType() const { return m_displayType; }
    void setDisplayType(unsigned type) { m_displayType = type; }
    std::shared_ptr<QVSignInWebViewControllerDelegate> delegate() const { return m_delegate.lock(); }
    void setDelegate(std::weak_ptr<QVSignInWebViewControllerDelegate> delegate) { m_delegate = std::move(delegate); }

    const std::shared_ptr<ui::WebView>& webView() const { return m_webView; }
    const std::shared_ptr<QVNavHeaderView>& navView() const { return m_navView; }

    void popToUpperView();
    void popToUpperViewDidLogin(bool didLogin);
    void dismiss();
    void updateWebViewportWidth();

    bool webViewShouldStartLoad(ui::WebView&, const ui::WebRequest&, ui::WebViewNavigationType) override;
    void webViewDidStartLoad(ui::WebView&) override;
    void webViewDidFinishLoad(ui::WebView&) override;
    void webViewDidFailLoad(ui::WebView&, const ns::Error&) override;

    bool shouldAutorotateToInterfaceOrientation(ui::InterfaceOrientation) override;
    unsigned supportedInterfaceOrientations() override;
    void willAnimateRotationToInterfaceOrientation(ui::InterfaceOrientation, double) override;

    std::string className() const override { return "QVSignInWebViewController"; }

protected:
    void viewDidLoad() override;
    void viewWillAppear(bool) override;
    void viewDidAppear(bool) override;

private:
    void buildNav();
    void buildWebView();
    void startAutoRotate(ui::InterfaceOrientation);
    std::string titleText() const;

    std::shared_ptr<QVNavHeaderView> m_navView;
    std::shared_ptr<ui::WebView> m_webView;
    QVSocialServiceType m_serviceType;
    unsigned m_displayType { 0 };
    std::weak_ptr<QVSignInWebViewControllerDelegate> m_delegate;
};
