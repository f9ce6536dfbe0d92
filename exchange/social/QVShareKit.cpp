/*
 * Packs plain arguments from the screens into share items and passes them to QVSocialUI, which
 * shows the composer for each kind of sharing. Sending archived data to a WeChat chat goes another
 * way: the data is encrypted here and sent straight through WCApi, without a composer. Questions
 * about a service and signing out of it go to QVSocial, and links and videos to QVAppUtils. The
 * share methods keep no state between calls; each builds its item or request afresh.
 */
#include "exchange/social/QVShareKit.h"

#include "cg/Image.h"
#include "exchange/ExchangePayload.h"
#include "exchange/WCApi.h"
#include "exchange/WCApiObject.h"
#include "exchange/social/QVSocial.h"
#include "exchange/social/QVSocialItem.h"
#include "exchange/social/QVSocialUI.h"
#include "kit/CacheManager.h"
#include "kit/QVAppUtils.h"
#include "kit/QVConfig.h"
#include "ns/Bundle.h"
#include "ns/Format.h"
#include "ui/AlertView.h"

#include <mutex>

namespace {

// The styles are fixed for each kind of composer, so a screen can't choose one through this class.
constexpr unsigned kSMSPresentationStyle = 2;
constexpr unsigned kMailPresentationStyle = 1;
constexpr unsigned kWeiboPresentationStyle = 2;
constexpr unsigned kSignInPresentationStyle = 1;

// No image and a failed PNG encoding both give nothing, so callers can hand the result straight to
// setData without a check of their own.
std::optional<ns::Data> pngDataOf(const std::shared_ptr<cg::Image>& image)
{
    if (!image)
        return std::nullopt;
    auto data = image->pngData();
    if (data.isError())
        return std::nullopt;
    return data.value();
}

// The main bundle's word for the mail signature; empty should its table lack one (the lookup then
// answers the key itself).
std::string mailSignature()
{
    constexpr const char* key = "Recommend via Email Sign";
    auto signature = ns::Bundle::mainBundle()->localizedStringForKey(key, "");
    return signature == key ? std::string() : signature;
}

// Builds the item for both the WeChat chat and the timeline, which differ only in the QVSocialUI
// call that receives it. The thumbnail travels on the photo's attachment, so without a photo it is
// dropped and the item has no attachments set.
std::shared_ptr<QVSocialItem> weChatItem(const std::optional<std::string>& title,
    const std::optional<std::string>& description, const std::shared_ptr<cg::Image>& photo,
    const std::shared_ptr<cg::Image>& thumbnail)
{
    auto item = QVSocialItem::create();
    item->setTitle(title);
    item->setCaption(description);
    if (photo) {
        auto attachment = QVSocialAttachment::create(QVSocialAttachmentTypeImage);
        attachment->setData(pngDataOf(photo));
        attachment->setFileExtension("png");
        attachment->setThumbImage(thumbnail);
        item->setAttachments(QVSocialAttachments { attachment });
    }
    return item;
}

} // namespace

// call_once makes the object exactly once even when several threads ask first at the same moment.
// It is never deleted, so the reference stays valid until the process ends, also during the
// destruction of static objects.
QVShareKit& QVShareKit::sharedManager()
{
    static std::once_flag once;
    static QVShareKit* manager = nullptr;
    std::call_once(once, [] { manager = new QVShareKit; });
    return *manager;
}

// No title is set, so the message consists of the body and the signature. With a null sign,
// QVSMSComposeController::messageBodyForItem falls back on the configured signature.
void QVShareKit::displaySMSComposerWithBody(const std::optional<std::string>& body,
    const std::optional<std::string>& sign, const std::optional<std::string>&,
    const std::shared_ptr<ui::ViewController>& viewController)
{
    auto item = QVSocialItem::create();
    item->setCaption(body);
    item->setSignature(sign);
    QVSocialUI::sharedInstance()->displaySMSComposerWithItem(item, kSMSPresentationStyle, viewController);
}

void QVShareKit::displayMailComposerWithTitle(const std::optional<std::string>& title,
    const std::optional<std::string>& content, const std::optional<std::string>& preContent,
    const std::shared_ptr<cg::Image>& image, const std::shared_ptr<ui::ViewController>& viewController)
{
    // Without attachment data the full version adds no file record, so the mail has only the
    // picture record.
    displayMailComposerWithTitle(
        title, content, preContent, image, std::nullopt, std::nullopt, std::nullopt, viewController);
}

void QVShareKit::displayMailComposerWithTitle(const std::optional<std::string>& title,
    const std::optional<std::string>& content, const std::optional<std::string>& preContent,
    const std::shared_ptr<cg::Image>& image, const std::optional<ns::Data>& attachmentData,
    const std::optional<std::string>& attachmentMimeType, const std::optional<std::string>& attachmentFileName,
    const std::shared_ptr<ui::ViewController>& viewController)
{
    auto item = QVSocialItem::create();
    item->setTitle(title);
    item->setCaptionPrefix(preContent);
    // The caption is HTML: "Hello" becomes "Hello<br/>", and the break puts whatever follows on a
    // new line. Without content no caption is set, so no lone break is left in the mail.
    if (content)
        item->setCaption(ns::format("%s<br/>", content->c_str()));
    item->setSignature(mailSignature());
    // The picture record is always there; without an image it has no data and the composer skips it.
    auto picture = QVSocialAttachment::create(QVSocialAttachmentTypeImage);
    picture->setData(pngDataOf(image));
    picture->setFileMimeType("image/png");
    picture->setFileName("image.png");
    QVSocialAttachments attachments { picture };
    // The file record depends on the data alone; type and name are passed on as given, even when
    // null. It is pushed after the picture, which therefore stays first in the list.
    if (attachmentData) {
        auto file = QVSocialAttachment::create(QVSocialAttachmentTypeFile);
        file->setData(attachmentData);
        file->setFileMimeType(attachmentMimeType);
        file->setFileName(attachmentFileName);
        attachments.push_back(file);
    }
    item->setAttachments(std::move(attachments));
    QVSocialUI::sharedInstance()->displayMailComposerWithItem(item, kMailPresentationStyle, viewController);
}

void QVShareKit::displaySinaWeiboShareWithTitle(const std::optional<std::string>& title,
    const std::optional<std::string>& caption, const std::optional<std::string>&,
    const std::optional<ns::Data>& photoData, const std::optional<std::string>&,
    const std::shared_ptr<ui::ViewController>& viewController)
{
    auto item = QVSocialItem::create();
    item->setCaption(caption);
    item->setTitle(title);
    // The picture record is added even when photoData is null, so the item has one attachment in
    // either case, and its data tells whether there is a picture. Unlike the mail picture, the
    // bytes are passed on as they came, with no PNG encoding and no type or file name.
    auto picture = QVSocialAttachment::create(QVSocialAttachmentTypeImage);
    picture->setData(photoData);
    item->setAttachments(QVSocialAttachments { picture });
    QVSocialUI::sharedInstance()->displaySinaWeiboComposerWithItem(item, kWeiboPresentationStyle, viewController);
}

// The display type is ignored: the sign-in page opens in kSignInPresentationStyle whatever the
// caller passes.
void QVShareKit::displaySinaWeiboShareAuthWithDisplayType(int,
    std::weak_ptr<QVSignInWebViewControllerDelegate> delegate,
    const std::shared_ptr<ui::ViewController>& viewController)
{
    QVSocialUI::sharedInstance()->displaySinaWeiboShareAuthWithPresentationStyle(
        kSignInPresentationStyle, std::move(delegate), viewController);
}

bool QVShareKit::canShareToWeChat() { return QVSocial::isServiceVerified(QVSocialServiceTypeWeChatSession); }

void QVShareKit::shareToWeChatWithTitle(const std::optional<std::string>& title,
    const std::optional<std::string>& description, const std::shared_ptr<cg::Image>& photo,
    const std::shared_ptr<cg::Image>& thumbnail)
{
    QVSocialUI::sharedInstance()->displayWeChatComposerWithItem(weChatItem(title, description, photo, thumbnail));
}

void QVShareKit::shareToWeChatTimelineWithTitle(const std::optional<std::string>& title,
    const std::optional<std::string>& description, const std::shared_ptr<cg::Image>& photo,
    const std::shared_ptr<cg::Image>& thumbnail)
{
    QVSocialUI::sharedInstance()->displayWeChatTimelineComposerWithItem(
        weChatItem(title, description, photo, thumbnail));
}

void QVShareKit::shareToWeChatSessionWithData(const ns::Data& archivedData, const std::optional<std::string>& url,
    const std::optional<std::string>& title, const std::optional<std::string>& description,
    const std::shared_ptr<cg::Image>& thumbnail)
{
    // Encryption comes before any call to WeChat, so when it fails nothing has been registered or
    // sent and the alert is the only effect.
    auto file = ExchangePayload::encrypt(archivedData);
    if (file.isError()) {
        // A chat that receives a file no phone reads would look shared and carry nothing.
        ui::AlertView::create(ns::localizedString("ShareTooLargeTitle"), file.error().localizedDescription(), {},
            ns::localizedString("VeltraneShareAlertOK"))
            ->show();
        return;
    }
    auto& appID = QVConfig::defaultConfig().objectForKey(QVSocialTencentWechatUrlScheme);
    // The app is registered again before each send, with the configured id at that moment. A
    // setting that isn't a string is passed on as no id.
    WCApi::registerApp(appID.isString() ? std::optional<std::string>(appID.string()) : std::nullopt);
    auto request = std::make_shared<SendMessageToWCReq>();
    // The request carries a media message, not plain text; title, description and thumbnail
    // describe the file held in its media object.
    request->bText = false;
    auto message = WCMediaMessage::message();
    message->title = title;
    message->description = description;
    message->setThumbImage(thumbnail);
    auto object = WCAppExtendObject::object();
    object->url = url;
    // The encrypted bytes are moved out of the result, so file must not be read after this line.
    object->fileData = std::move(file.value());
    message->mediaObject = object;
    request->message = message;
    // Scene 0 addresses a chat, not the timeline.
    request->scene = 0;
    WCApi::sendReq(request);
}

bool QVShareKit::shareServiceDidVerified(int type)
{
    return QVSocial::isServiceVerified(type == 0 ? QVSocialServiceTypeSinaWeibo : QVSocialServiceTypeTencentWeibo);
}

// Enabling returns early because a sign-in needs the user and goes through
// displaySinaWeiboShareAuthWithDisplayType. Disabling revokes the stored service, yet
// isShareServiceEnabled goes on answering true; shareServiceDidVerified is the one to ask for the
// sign-in state.
void QVShareKit::enableShareService(bool enable, int type)
{
    if (enable)
        return;
    QVSocial::revokeService(type == 0 ? QVSocialServiceTypeSinaWeibo : QVSocialServiceTypeTencentWeibo);
}

// The router gets a plain pointer, which gives it no ownership of the view controller; an empty
// shared pointer arrives as null.
void QVShareKit::playVideoWithURL(const std::string& url, const std::shared_ptr<ui::ViewController>& viewController)
{
    QVAppUtils::playVideoWithURL(url, viewController.get(), 0);
}

void QVShareKit::urlDetector(
    const std::string& url, const std::shared_ptr<ui::ViewController>& viewController, int displayType)
{
    // Every non-zero display type collapses to style 1, so 1 and 5 open the link in the same way.
    QVAppUtils::openURL(url, viewController.get(), displayType != 0 ? 1 : QVSocialPresentationStylePush);
}

// An empty retina address falls back even on a retina screen: retinaURL("", "a.png") gives
// "a.png". The replacement is not checked, so the result is empty when both are.
std::string QVShareKit::retinaURL(const std::string& retina, const std::string& replace)
{
    return isRetinaScreen() && !retina.empty() ? retina : replace;
}
