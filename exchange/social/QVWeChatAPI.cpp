/*
 * Turns a social item into a messenger send request and hands it to WCApi. Both posting entries
 * build the request with reqWithItem(), which registers the application first, and pass it to
 * send(), which turns the yes or no of WCApi into one of the two blocks. A chat post and a
 * timeline post differ only in the scene number on the request.
 */
#include "exchange/social/QVWeChatAPI.h"

#include "exchange/WCApi.h"
#include "kit/NSString+QVKit.h"
#include "kit/QVConfig.h"
#include "kit/regex/RegexLite.h"

#include <atomic>

namespace {
constexpr int32_t kSceneChat = 0;
constexpr int32_t kSceneTimeline = 1;
}

void QVWeChatAPI::initialize()
{
    // Once a registration took, it holds for the process; one that found no id is tried again.
    static std::atomic<bool> registered { false };
    if (registered)
        return;
    auto& appID = QVConfig::defaultConfig().objectForKey(QVSocialTencentWechatUrlScheme);
    registered = WCApi::registerApp(appID.isString() ? std::optional<std::string>(appID.string()) : std::nullopt);
}

bool QVWeChatAPI::isVerified()
{
    initialize();
    return WCApi::isWCAppInstalled() && WCApi::isWCAppSupportApi();
}

// Fills just the fields that the attachment's kind uses; for an app extend, the attachment's URL
// travels as extInfo. A type not listed gives null, and the message then carries no media object.
static std::shared_ptr<WCMediaObject> mediaObjectOf(const QVSocialAttachment& attachment)
{
    switch (attachment.type()) {
    case QVSocialAttachmentTypeFile: {
        auto object = WCFileObject::object();
        object->fileData = attachment.data();
        object->fileExtension = attachment.fileExtension();
        return object;
    }
    case QVSocialAttachmentTypeImage: {
        auto object = WCImageObject::object();
        object->imageData = attachment.data();
        object->imageUrl = attachment.URL();
        return object;
    }
    case QVSocialAttachmentTypeWebpage: {
        auto object = WCWebpageObject::object();
        object->webpageUrl = attachment.URL();
        return object;
    }
    case QVSocialAttachmentTypeVideo: {
        auto object = WCVideoObject::object();
        object->videoUrl = attachment.URL();
        return object;
    }
    case QVSocialAttachmentTypeAppExtend: {
        auto object = WCAppExtendObject::object();
        object->fileData = attachment.data();
        object->extInfo = attachment.URL();
        return object;
    }
    default:
        return nullptr;
    }
}

std::shared_ptr<SendMessageToWCReq> QVWeChatAPI::reqWithItem(const std::shared_ptr<QVSocialItem>& item)
{
    initialize();
    auto request = std::make_shared<SendMessageToWCReq>();
    request->scene = kSceneChat;
    if (!item)
        return request;
    // The first attachment alone decides the form of the request; later ones are not read. Title
    // and caption become the message's title and description, with their tags left in.
    if (auto attachment = item->firstAttachment()) {
        auto message = WCMediaMessage::message();
        message->title = item->title();
        message->description = item->caption();
        message->setThumbImage(attachment->thumbImage());
        message->mediaObject = mediaObjectOf(*attachment);
        request->message = std::move(message);
        request->bText = false;
        return request;
    }
    // A missing title or caption is left out rather than written as a placeholder.
    auto text = joinedStringWithString(item->title(), item->caption(), "\n").value_or("");
    // Tags are cut out of plain text, so "<b>Hi</b>" is sent as "Hi". If the replacement yields
    // nothing, the text goes as it was.
    request->text = stringByReplacingOccurrencesOfRegex(text, "<[^>]+>", "").value_or(text);
    request->bText = true;
    return request;
}

void QVWeChatAPI::send(
    const std::shared_ptr<SendMessageToWCReq>& request, QVSocialSuccessBlock success, QVSocialFailureBlock failure)
{
    // Either block may be empty, so each is tested before it is called. A refusal carries no error
    // object.
    if (WCApi::sendReq(request)) {
        if (success)
            success();
    } else if (failure) {
        failure(std::nullopt);
    }
}

void QVWeChatAPI::postItem(
    const std::shared_ptr<QVSocialItem>& item, QVSocialSuccessBlock success, QVSocialFailureBlock failure)
{
    send(reqWithItem(item), std::move(success), std::move(failure));
}

void QVWeChatTimelineAPI::postItem(
    const std::shared_ptr<QVSocialItem>& item, QVSocialSuccessBlock success, QVSocialFailureBlock failure)
{
    auto request = reqWithItem(item);
    // reqWithItem() returns a request even for a null item, so the scene can be changed without a
    // check.
    request->scene = kSceneTimeline;
    send(request, std::move(success), std::move(failure));
}
