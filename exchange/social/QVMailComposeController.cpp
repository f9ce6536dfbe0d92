/*
 * Turns a share item into a mail draft and follows the system composer until it closes.
 * displayComposerWithItem either fills and presents a composer or, when the device cannot send
 * mail, shows an alert that offers to set up an account. Both paths report back to this object as
 * a delegate and end in tellDismissed, so the owner learns of the end in the same way. The system
 * objects get only weak references to this controller, so the owner must keep it alive until then.
 */
#include "exchange/social/QVMailComposeController.h"
#include "kit/NSString+QVKit.h"

#include "dev/Device.h"
#include "exchange/social/QVSocialItem.h"
#include "exchange/social/QVSocialUIConstants.h"
#include "kit/QVConfig.h"
#include "kitui/QVKitUIConstants.h"
#include "ns/Format.h"
#include "ns/PercentEscape.h"
#include "ui/ColorObject.h"
#include "ui/URLRouter.h"

namespace {

// Where "Set Up" points the mail application: nobody in particular, so the user fills it in.
constexpr const char* kSetUpMailAddress = "someone@example.com";

} // namespace

// A configured value that is not a color object is treated like a missing one, and the bar then
// keeps its own tint.
std::optional<cg::Color> composerBarTint()
{
    auto& value = QVConfig::defaultConfig().objectForKey(QVSocialSystemNavigationBarTintColor);
    if (auto color = value.isObject() ? value.objectAs<ui::ColorObject>() : nullptr)
        return color->color();
    return std::nullopt;
}

ui::ModalPresentationStyle composerPresentationStyle(unsigned presentationStyle)
{
    return presentationStyle < 3 ? static_cast<ui::ModalPresentationStyle>(presentationStyle)
                                 : ui::ModalPresentationStyle::FormSheet;
}

std::string QVMailComposeController::mailBodyForItem(const QVSocialItem& item, bool pad)
{
    std::string imageWidth = pad ? "500px" : "auto";
    std::string boxWidth = pad ? "500px" : "300px";
    // A raw caption takes the place of the whole composed text: greeting, title, caption and
    // signature are all left out, and the caption goes in as HTML just as it is.
    if (item.captionRaw())
        return ns::format("<style>img { max-width:%s; height:auto; }</style><div "
                          "style=\"width:%s;height:auto;font-size:14px;\">%s</div>",
            boxWidth.c_str(), imageWidth.c_str(), item.captionRaw()->c_str());
    // The div opened here stays open while the optional parts are appended and is closed after the
    // signature, so new parts belong between the two.
    auto body = ns::format("<style>img { max-width:%s; height:auto; }</style><div "
                           "style=\"width:%s;height:auto;font-size:14px;\">%s<br />",
        imageWidth.c_str(), boxWidth.c_str(),
        qv_stringByEscapingHTML(QVSocialUIConstants::localizedString("Mail Greeting")).c_str());
    if (item.captionPrefix())
        body += ns::format("%s<br />", item.captionPrefix()->c_str());
    // The title is plain text (it is the subject too); the other parts are written as HTML.
    if (item.title())
        body += ns::format("<br /><strong>%s</strong><br />", qv_stringByEscapingHTML(*item.title()).c_str());
    if (item.caption())
        body += ns::format("<br />%s<br />", item.caption()->c_str());
    // The item's own signature wins, even an empty one; the configured signature is read only when
    // the item has none.
    std::optional<std::string> signature = item.signature();
    if (!signature) {
        auto& configured = QVConfig::defaultConfig().objectForKey(QVSocialMailSignature);
        if (configured.isString())
            signature = configured.string();
    }
    if (signature)
        body += ns::format("=======================<br/>%s", signature->c_str());
    body += "</div>";
    return body;
}

std::string QVMailComposeController::setUpMailURL()
{
    auto text = ns::format("%s%s%s", (std::string("mailto:") + kSetUpMailAddress + "?subject=").c_str(), "", "&body=");
    return ns::stringByAddingPercentEscapes(text, ns::URLLegalCharacters);
}

void QVMailComposeController::displayComposerWithItem(const std::shared_ptr<QVSocialItem>& item,
    unsigned presentationStyle, const std::shared_ptr<ui::ViewController>& viewController)
{
    // This check comes before a composer is made. The item is not kept for later, so after setting
    // up an account the user has to share again.
    if (!dev::MailComposeViewController::canSendMail()) {
        launchMailAppOnDevice();
        return;
    }
    auto composer = dev::MailComposeViewController::create();
    composer->setMailComposeDelegate(weak_from_this());
    if (auto tint = composerBarTint())
        composer->navigationBar()->setTintColor(*tint);
    if (item) {
        if (item->title())
            composer->setSubject(*item->title());
        composer->setMessageBody(mailBodyForItem(*item, dev::Device::current().isPad()), true);
        if (auto& attachments = item->attachments()) {
            for (auto& attachment : *attachments) {
                // An attachment that lacks its data, type or file name is skipped, and the others
                // are still added.
                if (attachment && attachment->data() && attachment->fileMimeType() && attachment->fileName())
                    composer->addAttachmentData(
                        *attachment->data(), *attachment->fileMimeType(), *attachment->fileName());
            }
        }
    }
    composer->setModalPresentationStyle(composerPresentationStyle(presentationStyle));
    m_composer = composer;
    if (viewController)
        viewController->presentViewController(composer, true);
}

void QVMailComposeController::mailComposeControllerDidFinish(
    dev::MailComposeViewController& composer, dev::MailComposeResult, const std::optional<ns::Error>&)
{
    // Holds this object for the rest of the method, since the dismissal or the delegate may let go
    // of the last outside reference to it. The result is not examined, so sent, cancelled and
    // failed mails end alike.
    auto self = shared_from_this();
    if (auto presenting = composer.presentingViewController())
        presenting->dismissViewController(true);
    // Cleared before the delegate is told, so composer() is already empty inside that callback.
    m_composer = nullptr;
    tellDismissed();
}

void QVMailComposeController::launchMailAppOnDevice()
{
    auto alert = ui::AlertView::create(QVSocialUIConstants::localizedString("No Email Account"),
        QVSocialUIConstants::localizedString("No Email Account Desc"), weak_from_this(),
        QVKitUIConstants::localizedString("Later"), { QVSocialUIConstants::localizedString("Set Up") });
    alert->show();
}

void QVMailComposeController::clickedButtonAtIndex(ui::AlertView&, int index)
{
    auto self = shared_from_this();
    // Index 1 is the "Set Up" button, the one added after "Later". Any other index opens nothing
    // and only reports the dismissal.
    if (index == 1)
        ui::URLRouter::shared().openURL(setUpMailURL());
    tellDismissed();
}

void QVMailComposeController::tellDismissed()
{
    if (auto delegate = m_delegate.lock())
        delegate->mailComposerDidDismiss(*this);
}

bool QVMailComposeController::shouldAutorotateToInterfaceOrientation(ui::InterfaceOrientation orientation) const
{
    if (dev::Device::current().isPad())
        return true;
    return orientation != ui::InterfaceOrientation::PortraitUpsideDown;
}
