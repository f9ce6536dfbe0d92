/*
 * Brings up the screen that fits each share service and announces how Sina Weibo posts ended.
 * Weibo goes to a form-sheet composer on the pad and to an overlay view elsewhere, with a sign-in
 * page first when needed; mail and SMS get a controller of their own, and WeChat gets the item
 * directly. The object holds the current overlay and mail and SMS controllers strongly, while they
 * hold it weakly as delegate, and it lets go when they report that they are gone.
 */
#include "exchange/social/QVSocialUI.h"

#include "dev/Device.h"
#include "exchange/social/QVSocial.h"
#include "exchange/social/QVSocialComposeViewController.h"
#include "exchange/social/QVSocialItem.h"
#include "exchange/social/QVSocialUIConstants.h"
#include "kit/QVConfig.h"
#include "kitui/KitUIOrientation.h"
#include "kitui/TipBoxView.h"
#include "ns/NotificationCenter.h"
#include "ui/ViewController.h"

#include <mutex>

std::shared_ptr<QVSocialUI> QVSocialUI::sharedInstance()
{
    static std::once_flag once;
    // The pointer lives on the heap and is never deleted, so the instance isn't destroyed during
    // process exit.
    static std::shared_ptr<QVSocialUI>* instance = new std::shared_ptr<QVSocialUI>;
    // startObserving must wait until make_shared has returned: it calls shared_from_this, which
    // throws if used in the constructor.
    std::call_once(once, [] {
        *instance = std::make_shared<QVSocialUI>();
        (*instance)->startObserving();
    });
    return *instance;
}

void QVSocialUI::startObserving()
{
    auto& center = ns::NotificationCenter::defaultCenter();
    center.addObserver(shared_from_this(), &QVSocialUI::shareSucceed, QVShareServicePostSucceedNotification);
    center.addObserver(shared_from_this(), &QVSocialUI::shareFailed, QVShareServicePostFailedNotification);
}

namespace {

// Only Sina Weibo posts get a tip, and only when the configuration asks for them.
void showPostTip(const ns::Notification& notification, const char* text, const char* image)
{
    if (!QVConfig::defaultConfig().boolForKey(QVSocialUIConfigEnableFeedbackView))
        return;
    auto& object = notification.object;
    // The notification's object is read as the service type; one that is no number, or another
    // service, shows no tip.
    if (!object.isNumber() || object.integerValue() != QVSocialServiceTypeSinaWeibo)
        return;
    TipBoxView::sharedTipBox()->labelText(QVSocialUIConstants::localizedString(text), "", image, true);
}

} // namespace

void QVSocialUI::shareSucceed(const ns::Notification& notification)
{
    showPostTip(notification, "Share Posted", "QVKitUIResource.bundle/IconTipCheck");
}

void QVSocialUI::shareFailed(const ns::Notification& notification)
{
    showPostTip(notification, "Share Failed", "QVKitUIResource.bundle/IconSad");
}

const QVSocialUI::NavigationControllerClass& QVSocialUI::navigationControllerClass()
{
    // The default is filled in on first use, so setting an empty function brings back the
    // platform's controller.
    if (!m_navigationControllerClass) {
        m_navigationControllerClass = [](std::shared_ptr<ui::ViewController> root) {
            return ui::ViewController::create<ui::NavigationController>(std::move(root));
        };
    }
    return m_navigationControllerClass;
}

void QVSocialUI::setNavigationControllerClass(NavigationControllerClass navigationControllerClass)
{
    m_navigationControllerClass = std::move(navigationControllerClass);
}

void QVSocialUI::manageViewControllerDisplayType(unsigned style, const std::shared_ptr<ui::ViewController>& controller,
    const std::shared_ptr<ui::ViewController>& asked)
{
    // A push needs the very controller the caller named, whereas a modal screen goes up from
    // whichever one presenterOnScreen finds for it.
    auto presenting = style == QVSocialPresentationStylePush ? asked : kitui::presenterOnScreen(asked);
    // Only the sign-in page keeps its display style; it is told before it is shown.
    if (auto page = std::dynamic_pointer_cast<QVSignInWebViewController>(controller))
        page->setDisplayType(style);
    if (style == QVSocialPresentationStylePush) {
        // The caller may pass the navigation controller itself or a screen inside one. If it is
        // neither, nothing is pushed.
        if (auto* navigation = dynamic_cast<ui::NavigationController*>(presenting.get()))
            navigation->pushViewController(controller, true);
        else if (auto* parent = presenting ? presenting->navigationController() : nullptr)
            parent->pushViewController(controller, true);
        return;
    }
    auto navigation = navigationControllerClass()(controller);
    // With a customized bar the wrapper's own one is hidden.
    if (QVConfig::defaultConfig().boolForKey(QVKitUICustomizeNavigationBar))
        navigation->setNavigationBarHidden(true);
    navigation->setModalPresentationStyle(ui::ModalPresentationStyle::FormSheet);
    if (presenting)
        presenting->presentViewController(navigation, true);
}

// Common path for both services. Only Sina Weibo passes true for mayHideBar, so the Tencent
// composer keeps its navigation bar whatever the configuration says.
void QVSocialUI::displayWeiboComposer(QVSocialServiceType type, const std::shared_ptr<QVSocialItem>& item,
    const std::shared_ptr<ui::ViewController>& asked, bool mayHideBar)
{
    auto viewController = kitui::presenterOnScreen(asked);
    if (dev::Device::current().isPad()) {
        auto composer = QVSocialComposeViewController::create(type);
        composer->setShareItem(item);
        auto navigation = navigationControllerClass()(composer);
        if (mayHideBar && QVConfig::defaultConfig().boolForKey(QVKitUICustomizeNavigationBar))
            navigation->setNavigationBarHidden(true);
        navigation->setModalPresentationStyle(ui::ModalPresentationStyle::FormSheet);
        if (viewController)
            viewController->presentViewController(navigation, true);
        // On the pad the composer deals with sign-in itself, so the check below is for the overlay
        // only.
        return;
    }
    // An overlay still held is used again with the new item; weiboComposeViewDidRemove clears the
    // pointer once it goes.
    if (!m_weiboComposeView) {
        m_weiboComposeView = QVWeiboComposeView::create(type);
        m_weiboComposeView->setDelegate(weak_from_this());
    }
    // The item goes in before the sign-in check, so that after a login the waiting overlay only
    // has to be shown.
    m_weiboComposeView->setShareItem(item);
    if (QVSocial::isServiceAvailable(type))
        m_weiboComposeView->show();
    else
        displayShareAuth(type, 0, weak_from_this(), viewController);
}

void QVSocialUI::displayShareAuth(QVSocialServiceType type, unsigned presentationStyle,
    std::weak_ptr<QVSignInWebViewControllerDelegate> delegate,
    const std::shared_ptr<ui::ViewController>& viewController)
{
    auto page = QVSignInWebViewController::controllerWithServiceType(type);
    // Set before the page appears, so no result can come without a listener.
    page->setDelegate(std::move(delegate));
    manageViewControllerDisplayType(presentationStyle, page, viewController);
}

// The presentation style is ignored: the device decides how the composer is shown.
void QVSocialUI::displaySinaWeiboComposerWithItem(
    const std::shared_ptr<QVSocialItem>& item, unsigned, const std::shared_ptr<ui::ViewController>& viewController)
{
    displayWeiboComposer(QVSocialServiceTypeSinaWeibo, item, viewController, true);
}

void QVSocialUI::displaySinaWeiboShareAuthWithPresentationStyle(unsigned presentationStyle,
    std::weak_ptr<QVSignInWebViewControllerDelegate> delegate,
    const std::shared_ptr<ui::ViewController>& viewController)
{
    displayShareAuth(QVSocialServiceTypeSinaWeibo, presentationStyle, std::move(delegate), viewController);
}

void QVSocialUI::displayTencentWeiboComposerWithItem(
    const std::shared_ptr<QVSocialItem>& item, unsigned, const std::shared_ptr<ui::ViewController>& viewController)
{
    displayWeiboComposer(QVSocialServiceTypeTencentWeibo, item, viewController, false);
}

void QVSocialUI::displayTencentWeiboShareAuthWithPresentationStyle(unsigned presentationStyle,
    std::weak_ptr<QVSignInWebViewControllerDelegate> delegate,
    const std::shared_ptr<ui::ViewController>& viewController)
{
    displayShareAuth(QVSocialServiceTypeTencentWeibo, presentationStyle, std::move(delegate), viewController);
}

void QVSocialUI::weiboComposeViewDidRemove(QVWeiboComposeView& view)
{
    // Comparing addresses keeps a late report from an earlier view from dropping a newer one.
    if (m_weiboComposeView.get() == &view)
        m_weiboComposeView = nullptr;
}

void QVSocialUI::signInWebViewControllerDidLogin(QVSignInWebViewController& page)
{
    page.dismiss();
    // The overlay was held back by displayWeiboComposer until now; without one, closing the page
    // is all there is to do.
    if (m_weiboComposeView)
        m_weiboComposeView->show();
}

void QVSocialUI::signInWebViewControllerDidCancel(QVSignInWebViewController& page)
{
    page.dismiss();
    // Without a sign-in there is nothing to compose for, so the waiting overlay is taken down too.
    if (m_weiboComposeView)
        m_weiboComposeView->removeLightBox();
}

void QVSocialUI::displayMailComposerWithItem(const std::shared_ptr<QVSocialItem>& item, unsigned presentationStyle,
    const std::shared_ptr<ui::ViewController>& viewController)
{
    auto controller = QVMailComposeController::create();
    controller->setDelegate(weak_from_this());
    // This member keeps the controller alive after the method returns. It is set before the
    // display call, so that even an immediate dismissal finds its match in mailComposerDidDismiss.
    m_mailController = controller;
    controller->displayComposerWithItem(item, presentationStyle, kitui::presenterOnScreen(viewController));
}

void QVSocialUI::mailComposerDidDismiss(QVMailComposeController& controller)
{
    // A controller that has already been replaced must not clear its successor.
    if (m_mailController.get() == &controller)
        m_mailController = nullptr;
}

void QVSocialUI::displaySMSComposerWithItem(const std::shared_ptr<QVSocialItem>& item, unsigned presentationStyle,
    const std::shared_ptr<ui::ViewController>& viewController)
{
    auto controller = QVSMSComposeController::create();
    controller->setDelegate(weak_from_this());
    // Held here until smsComposerDidDismiss, in the same way as the mail controller.
    m_smsController = controller;
    controller->displayComposerWithItem(item, presentationStyle, kitui::presenterOnScreen(viewController));
}

void QVSocialUI::smsComposerDidDismiss(QVSMSComposeController& controller)
{
    if (m_smsController.get() == &controller)
        m_smsController = nullptr;
}

namespace {

// No screen of this object's own is shown. Both outcomes are announced as notifications carrying
// the type and item, and the callbacks own the item until then.
void handOverToWeChat(const std::shared_ptr<QVSocialItem>& item, QVSocialServiceType type)
{
    QVSocial::postItem(
        item, type, [item, type] { QVSocial::postResultNotification(true, type, item); },
        [item, type](const std::optional<ns::Error>&) { QVSocial::postResultNotification(false, type, item); });
}

} // namespace

void QVSocialUI::displayWeChatComposerWithItem(const std::shared_ptr<QVSocialItem>& item)
{
    handOverToWeChat(item, QVSocialServiceTypeWeChatSession);
}

void QVSocialUI::displayWeChatTimelineComposerWithItem(const std::shared_ptr<QVSocialItem>& item)
{
    handOverToWeChat(item, QVSocialServiceTypeWeChatTimeline);
}
