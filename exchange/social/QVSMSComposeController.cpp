/*
 * Turns a share item into the text of a message and shows it in the device's message composer.
 * displayComposerWithItem fills a new composer, makes this object its delegate and holds it in
 * m_composer while it is up. When the user is done, messageComposeViewControllerDidFinish takes
 * the composer down, lets go of it and tells this object's own delegate.
 */
#include "exchange/social/QVSMSComposeController.h"

#include "exchange/social/QVMailComposeController.h"
#include "exchange/social/QVSocialItem.h"
#include "exchange/social/QVSocialUIConstants.h"
#include "kit/NSString+QVKit.h"
#include "kit/QVConfig.h"
#include "kit/regex/RegexLite.h"
#include "kitui/QVKitUIConstants.h"

std::string QVSMSComposeController::messageBodyForItem(const QVSocialItem& item)
{
    std::optional<std::string> caption = item.caption();
    if (caption) {
        // "Buy <b>now</b>" becomes "Buy now"; a "<" with no ">" after it stays as text. If the
        // replacement yields nothing, the caption is kept as it was.
        if (auto stripped = stringByReplacingOccurrencesOfRegex(*caption, "<[^>]+>", ""))
            caption = *stripped;
    }
    std::optional<std::string> signature = item.signature();
    // The configured signature stands in only when the item has none set; a signature set to an
    // empty string still counts as the item's own.
    if (!signature) {
        auto& configured = QVConfig::defaultConfig().objectForKey(QVSocialSMSSignature);
        if (configured.isString())
            signature = configured.string();
    }
    return joinedStringWithString(item.title(), joinedStringWithString(caption, signature, "\n"), "\n")
        .value_or(std::string());
}

void QVSMSComposeController::displayComposerWithItem(const std::shared_ptr<QVSocialItem>& item,
    unsigned presentationStyle, const std::shared_ptr<ui::ViewController>& viewController)
{
    if (!dev::MessageComposeViewController::canSendText()) {
        auto alert = ui::AlertView::create(QVSocialUIConstants::localizedString("SMS Not Supported"),
            QVSocialUIConstants::localizedString("SMS Not Supported Desc"), weak_from_this(),
            QVKitUIConstants::localizedString("OK"));
        alert->show();
        return;
    }
    auto composer = dev::MessageComposeViewController::create();
    if (auto tint = composerBarTint())
        composer->navigationBar()->setTintColor(*tint);
    composer->setMessageComposeDelegate(weak_from_this());
    if (item) {
        if (item->recipients())
            composer->setRecipients(*item->recipients());
        composer->setBody(messageBodyForItem(*item));
    }
    composer->setModalPresentationStyle(composerPresentationStyle(presentationStyle));
    m_composer = composer;
    if (viewController)
        viewController->presentViewController(composer, true);
}

void QVSMSComposeController::messageComposeViewControllerDidFinish(
    dev::MessageComposeViewController& composer, dev::MessageComposeResult)
{
    // Keeps this object alive to the end of the method, as the dismissal or the delegate may drop
    // its last other owner.
    auto self = shared_from_this();
    if (auto presenting = composer.presentingViewController())
        presenting->dismissViewController(true);
    // Cleared before the delegate is told, so composer() is already null inside
    // smsComposerDidDismiss.
    m_composer = nullptr;
    if (auto delegate = m_delegate.lock())
        delegate->smsComposerDidDismiss(*this);
}
