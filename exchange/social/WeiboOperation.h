#pragma once

#include "exchange/social/QVSocial.h"
#include "ns/Operation.h"

#include <memory>
#include <optional>
#include <set>
#include <string>

// The base of the Weibo post and follow operations: the sign-in they work with (their own copies,
// taken on the main thread when they are made) and the blocks they report to. They run on the
// share queue and deliver on the main thread, waiting until the block returned.
class WeiboOperation : public ns::Operation {
public:
    WeiboOperation(std::optional<std::string> accessToken, std::optional<std::string> tokenSecret);

    const std::optional<std::string>& accessToken() const { return m_accessToken; }
    const std::optional<std::string>& tokenSecret() const { return m_tokenSecret; }
    void setSuccessBlock(QVSocialSuccessBlock block) { m_successBlock = std::move(block); }
    void setFailureBlock(QVSocialFailureBlock block) { m_failureBlock = std::move(block); }

    void postDidSuccess();
    void postDidFail(const std::optional<ns::Error>&);

protected:
    // Runs postDidSuccess or postDidFail(nothing) on the main thread and waits for it.
    void deliverOnMainThread(bool succeeded);

private:
    std::optional<std::string> m_accessToken;
    std::optional<std::string> m_tokenSecret;
    QVSocialSuccessBlock m_successBlock;
    QVSocialFailureBlock m_failureBlock;
};

// Posts one item to Sina Weibo: the text fitted to 140 units, with the first image attachment that
// has data as the picture.
class SinaWeiboPostOperation final : public WeiboOperation {
public:
    // Takes the stored token and secret.
    static std::shared_ptr<SinaWeiboPostOperation> create();
    const std::shared_ptr<QVSocialItem>& item() const { return m_item; }
    void setItem(std::shared_ptr<QVSocialItem> item) { m_item = std::move(item); }
    void main() override;

private:
    using WeiboOperation::WeiboOperation;
    std::shared_ptr<QVSocialItem> m_item;
};

// Follows each account of the pending list on Sina Weibo; succeeds when every follow did.
class SinaWeiboFollowOperation final : public WeiboOperation {
public:
    static std::shared_ptr<SinaWeiboFollowOperation> create();
    std::set<std::string>& pendingList() { return m_pendingList; }
    void main() override;
    // Runs the failure block with nothing.
    void postFailed() { postDidFail(std::nullopt); }

private:
    using WeiboOperation::WeiboOperation;
    std::set<std::string> m_pendingList;
};

// Posts one item to Tencent Weibo, by the same rules as the Sina Weibo post.
class TencentWeiboPostOperation final : public WeiboOperation {
public:
    static std::shared_ptr<TencentWeiboPostOperation> create();
    const std::shared_ptr<QVSocialItem>& item() const { return m_item; }
    void setItem(std::shared_ptr<QVSocialItem> item) { m_item = std::move(item); }
    void main() override;

private:
    using WeiboOperation::WeiboOperation;
    std::shared_ptr<QVSocialItem> m_item;
};

// Queues a post operation of the item on the share queue at high priority, or fails at once when
// the service is not available (nothing is queued then).
void queueWeiboPost(bool available,
    const std::function<std::shared_ptr<WeiboOperation>(const std::shared_ptr<QVSocialItem>&)>& makeOperation,
    const std::shared_ptr<QVSocialItem>&, QVSocialSuccessBlock, QVSocialFailureBlock);

// The text a Weibo post of the item sends: a ready text cut to 140 units, or the title and caption
// cut to what the signature and link leave of 140 units, followed by the signature (the item's, or
// `configuredSignature` when the item's is empty) and the link. Nothing when no text results.
std::optional<std::string> weiboPostText(const QVSocialItem&, const std::optional<std::string>& configuredSignature);
