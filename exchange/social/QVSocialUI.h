#pragma once

#include "exchange/social/QVMailComposeController.h"
#include "exchange/social/QVSMSComposeController.h"
#include "exchange/social/QVSignInWebViewController.h"
#include "exchange/social/QVWeiboComposeView.h"

#include <functional>
#include <memory>

class QVSocialItem;
namespace ns {
struct Notification;
}
namespace ui {
class NavigationController;
class ViewController;
}

// The presentation style that pushes a screen onto the given navigation controller instead of
// presenting it modally.
inline constexpr unsigned QVSocialPresentationStylePush = 100;

// Shows the right screen for a share: the Weibo composer (a form sheet on the pad, a light box on
// the phone) with the sign-in page first when needed, the device's mail and message composers, or
// the WeChat hand-over; it also tells the user how Sina Weibo posts went. One for the process, main
// thread only.
class QVSocialUI final : public std::enable_shared_from_this<QVSocialUI>,
                         public QVWeiboComposeViewDelegate,
                         public QVSignInWebViewControllerDelegate,
                         public QVMailComposeControllerDelegate,
                         public QVSMSComposeControllerDelegate {
public:
    static std::shared_ptr<QVSocialUI> sharedInstance();
    QVSocialUI() = default;

    // What wraps modally shown sharing screens: makes a navigation controller with a root screen.
    using NavigationControllerClass
        = std::function<std::shared_ptr<ui::NavigationController>(std::shared_ptr<ui::ViewController> root)>;
    // The platform's navigation controller until one is set.
    const NavigationControllerClass& navigationControllerClass();
    void setNavigationControllerClass(NavigationControllerClass);

    // Pushes the controller (style 100) onto the presenting navigation controller, or presents it
    // modally in a new navigation controller.
    void manageViewControllerDisplayType(unsigned style, const std::shared_ptr<ui::ViewController>& controller,
        const std::shared_ptr<ui::ViewController>& presenting);

    void displaySinaWeiboComposerWithItem(
        const std::shared_ptr<QVSocialItem>&, unsigned presentationStyle, const std::shared_ptr<ui::ViewController>&);
    void displaySinaWeiboShareAuthWithPresentationStyle(unsigned presentationStyle,
        std::weak_ptr<QVSignInWebViewControllerDelegate>, const std::shared_ptr<ui::ViewController>&);
    void displayTencentWeiboComposerWithItem(
        const std::shared_ptr<QVSocialItem>&, unsigned presentationStyle, const std::shared_ptr<ui::ViewController>&);
    void displayTencentWeiboShareAuthWithPresentationStyle(unsigned presentationStyle,
        std::weak_ptr<QVSignInWebViewControllerDelegate>, const std::shared_ptr<ui::ViewController>&);

    void displayMailComposerWithItem(
        const std::shared_ptr<QVSocialItem>&, unsigned presentationStyle, const std::shared_ptr<ui::ViewController>&);
    void displaySMSComposerWithItem(
        const std::shared_ptr<QVSocialItem>&, unsigned presentationStyle, const std::shared_ptr<ui::ViewController>&);
    void displayWeChatComposerWithItem(const std::shared_ptr<QVSocialItem>&);
    void displayWeChatTimelineComposerWithItem(const std::shared_ptr<QVSocialItem>&);

    const std::shared_ptr<QVWeiboComposeView>& weiboComposeView() const { return m_weiboComposeView; }
    const std::shared_ptr<QVMailComposeController>& mailController() const { return m_mailController; }
    const std::shared_ptr<QVSMSComposeController>& smsController() const { return m_smsController; }

    void weiboComposeViewDidRemove(QVWeiboComposeView&) override;
    void signInWebViewControllerDidLogin(QVSignInWebViewController&) override;
    void signInWebViewControllerDidCancel(QVSignInWebViewController&) override;
    void mailComposerDidDismiss(QVMailComposeController&) override;
    void smsComposerDidDismiss(QVSMSComposeController&) override;

    void shareSucceed(const ns::Notification&);
    void shareFailed(const ns::Notification&);

private:
    void startObserving();
    void displayWeiboComposer(QVSocialServiceType, const std::shared_ptr<QVSocialItem>&,
        const std::shared_ptr<ui::ViewController>&, bool mayHideBar);
    void displayShareAuth(QVSocialServiceType, unsigned presentationStyle,
        std::weak_ptr<QVSignInWebViewControllerDelegate>, const std::shared_ptr<ui::ViewController>&);
    std::shared_ptr<QVWeiboComposeView> m_weiboComposeView;
    NavigationControllerClass m_navigationControllerClass;
    std::shared_ptr<QVMailComposeController> m_mailController;
    std::shared_ptr<QVSMSComposeController> m_smsController;
};
