#pragma once

#include "exchange/social/QVMailComposeController.h"
#include "exchange/social/QVSMSComposeController.h"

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

// Shows the right screen for a share: the device's mail and message composers, or the WeChat
// hand-over; it also tells the user how Sina Weibo posts went. One for the process, main thread
// only.
class QVSocialUI final : public std::enable_shared_from_this<QVSocialUI>,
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

    void displayMailComposerWithItem(
        const std::shared_ptr<QVSocialItem>&, unsigned presentationStyle, const std::shared_ptr<ui::ViewController>&);
    void displaySMSComposerWithItem(
        const std::shared_ptr<QVSocialItem>&, unsigned presentationStyle, const std::shared_ptr<ui::ViewController>&);
    void displayWeChatComposerWithItem(const std::shared_ptr<QVSocialItem>&);
    void displayWeChatTimelineComposerWithItem(const std::shared_ptr<QVSocialItem>&);

    const std::shared_ptr<QVMailComposeController>& mailController() const { return m_mailController; }
    const std::shared_ptr<QVSMSComposeController>& smsController() const { return m_smsController; }

    void mailComposerDidDismiss(QVMailComposeController&) override;
    void smsComposerDidDismiss(QVSMSComposeController&) override;

    void shareSucceed(const ns::Notification&);
    void shareFailed(const ns::Notification&);

private:
    void startObserving();
    NavigationControllerClass m_navigationControllerClass;
    std::shared_ptr<QVMailComposeController> m_mailController;
    std::shared_ptr<QVSMSComposeController> m_smsController;
};
