/*
 * Sends posts and follows to Sina Weibo and Tencent Weibo from queued operations. Each create()
 * loads the stored token and secret into a new operation, and its main() builds an API object from
 * them, makes the calls and hands a single bool to deliverOnMainThread, which picks the block to
 * run. Both post operations go through postItemWith, which gets its text from weiboPostText. An
 * operation needs its item or pending list and its blocks before it is queued, as nothing here
 * locks them.
 */
#include "exchange/social/WeiboOperation.h"

#include "exchange/social/QVSinaWeiboAPI.h"
#include "exchange/social/QVTencentWeiboAPI.h"
#include "kit/NSString+QVKit.h"
#include "kit/QVConfig.h"
#include "ns/OperationQueue.h"
#include "ns/Thread.h"
#include "ns/UserDefaults.h"

WeiboOperation::WeiboOperation(std::optional<std::string> accessToken, std::optional<std::string> tokenSecret)
    : m_accessToken(std::move(accessToken))
    , m_tokenSecret(std::move(tokenSecret))
{
}

void WeiboOperation::postDidSuccess()
{
    if (m_successBlock)
        m_successBlock();
}

void WeiboOperation::postDidFail(const std::optional<ns::Error>& error)
{
    if (m_failureBlock)
        m_failureBlock(error);
}

void WeiboOperation::deliverOnMainThread(bool succeeded)
{
    // The lambda holds a plain `this`. Waiting for it keeps main() from returning, so the
    // operation is still there while the blocks run.
    ns::performOnMainThread(
        [this, succeeded] {
            // The API calls used here answer a bool, so a failure block gets no error from this
            // path and has to accept nothing.
            if (succeeded)
                postDidSuccess();
            else
                postDidFail(std::nullopt);
        },
        ns::WaitUntilDone::Yes);
}

void queueWeiboPost(bool available,
    const std::function<std::shared_ptr<WeiboOperation>(const std::shared_ptr<QVSocialItem>&)>& makeOperation,
    const std::shared_ptr<QVSocialItem>& item, QVSocialSuccessBlock success, QVSocialFailureBlock failure)
{
    // The failure block runs on the caller's thread before this function returns, unlike the
    // queued path, and makeOperation is not called.
    if (!available) {
        if (failure)
            failure(std::nullopt);
        return;
    }
    auto operation = makeOperation(item);
    operation->setSuccessBlock(std::move(success));
    operation->setFailureBlock(std::move(failure));
    operation->setQueuePriority(ns::Operation::PriorityHigh);
    // Added last, since the queue may start main() on another thread at once and the blocks must
    // be in place by then.
    QVSocial::sharedInstance().shareQueue()->addOperation(operation);
}

static constexpr size_t kWeiboMaxUnits = 140;
// A link counts as this many units whatever its length, as the service shortens it.
static constexpr size_t kWeiboLinkUnits = 12;

std::optional<std::string> weiboPostText(
    const QVSocialItem& item, const std::optional<std::string>& configuredSignature)
{
    // A ready text goes out without title, signature or link. One that is present but empty also
    // ends here, and postItemWith then refuses it.
    if (auto& raw = item.captionRaw()) {
        if (fullWidthCount(*raw) > kWeiboMaxUnits)
            return substringWithMaxFullWidthCount(*raw, kWeiboMaxUnits);
        return *raw;
    }
    auto body = joinedStringWithString(item.title(), item.caption(), " ");
    auto signature = item.signature() && !item.signature()->empty() ? item.signature() : configuredSignature;
    auto link = item.sourceURL() && !item.sourceURL()->empty() ? item.sourceURL() : std::nullopt;
    // With a signature of 10 units and a link, 10 + 12 units and two spaces are reserved, so the
    // body keeps 118 units less those spaces. The sizes are unsigned: `reserved` must be compared
    // with the maximum before it is subtracted, or the difference would wrap to a huge number.
    size_t reserved = signature ? fullWidthCount(*signature) : 0;
    if (link)
        reserved += kWeiboLinkUnits + fullWidthCount(" ");
    if (reserved)
        reserved += fullWidthCount(" ");
    // A trailer longer than the whole allowance leaves the body as it is.
    if (body && reserved <= kWeiboMaxUnits && fullWidthCount(*body) > kWeiboMaxUnits - reserved)
        body = substringWithMaxFullWidthCount(*body, kWeiboMaxUnits - reserved);
    return joinedStringWithString(body, joinedStringWithString(signature, link, " "), " ");
}

// The picture of a post: the first attachment's data when it is an image that has some.
static std::optional<ns::Data> pictureOf(const QVSocialItem& item)
{
    auto attachment = item.firstAttachment();
    if (attachment && attachment->isImageWithData())
        return attachment->data();
    return std::nullopt;
}

template <typename API>
static bool postItemWith(API& api, const std::shared_ptr<QVSocialItem>& item, const char* signatureKey)
{
    // An operation whose item was not set ends here and reports failure.
    if (!item)
        return false;
    auto text = weiboPostText(*item, weiboConfigString(signatureKey));
    // Nothing to say is not sent: the service refuses an empty status.
    if (!text || text->empty())
        return false;
    // The upload carries text and picture together, so an item makes one call or the other.
    if (auto picture = pictureOf(*item))
        return api.uploadWithOAuth(*text, *picture);
    return api.updateWithOAuth(*text);
}

static std::optional<std::string> storedString(const char* key)
{
    return ns::UserDefaults::standardUserDefaults().stringForKey(key);
}

std::shared_ptr<SinaWeiboPostOperation> SinaWeiboPostOperation::create()
{
    return std::make_shared<SinaWeiboPostOperation>(
        storedString(QVShareServiceSinaWeiboAccessToken), storedString(QVShareServiceSinaWeiboAccessSecret));
}

void SinaWeiboPostOperation::main()
{
    QVSinaWeiboAPI api(accessToken(), tokenSecret());
    deliverOnMainThread(postItemWith(api, m_item, QVSocialSinaWeiboSignature));
}

std::shared_ptr<SinaWeiboFollowOperation> SinaWeiboFollowOperation::create()
{
    return std::make_shared<SinaWeiboFollowOperation>(
        storedString(QVShareServiceSinaWeiboAccessToken), storedString(QVShareServiceSinaWeiboAccessSecret));
}

void SinaWeiboFollowOperation::main()
{
    QVSinaWeiboAPI api(accessToken(), tokenSecret());
    // An empty list counts as a failure.
    bool succeeded = !m_pendingList.empty();
    // The call stands left of && so that a failed follow does not stop the later ones. If the
    // second of three fails, the third is still sent and the result stays false.
    for (auto& uid : m_pendingList)
        succeeded = api.followWithUID(uid) && succeeded;
    deliverOnMainThread(succeeded);
}

std::shared_ptr<TencentWeiboPostOperation> TencentWeiboPostOperation::create()
{
    return std::make_shared<TencentWeiboPostOperation>(
        storedString(QVShareServiceTencentWeiboAccessToken), storedString(QVShareServiceTencentWeiboAccessSecret));
}

void TencentWeiboPostOperation::main()
{
    QVTencentWeiboAPI api(accessToken(), tokenSecret());
    deliverOnMainThread(postItemWith(api, m_item, QVSocialTencentWeiboSignature));
}
