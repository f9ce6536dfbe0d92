/*
 * Routes share, sign-in and status calls to the service that a numeric type stands for. Each
 * forwarding function looks the service up through APIClassForService() and copes with a null
 * result itself, so callers may pass any number. The per-service on/off switches are handled here
 * directly, in the user defaults, and are independent of whether the user is signed in. The single
 * instance exists to hold the share queue; the other operations are static and need no instance.
 */
#include "exchange/social/QVSocial.h"

#include "exchange/social/QVMailAPI.h"
#include "exchange/social/QVSinaWeiboAPI.h"
#include "exchange/social/QVTencentWeiboAPI.h"
#include "exchange/social/QVWeChatAPI.h"
#include "ns/NotificationCenter.h"
#include "ns/OperationQueue.h"
#include "ns/Thread.h"
#include "ns/UserDefaults.h"

QVSocial::QVSocial()
    : m_shareQueue(ns::OperationQueue::create("QVSocial share queue"))
{
    m_shareQueue->setMaxConcurrentOperationCount(3);
}

QVSocial& QVSocial::sharedInstance()
{
    // Created on first use, with initialization that is safe across threads, and never deleted, so
    // the queue outlives static destruction at exit.
    static QVSocial* instance = new QVSocial;
    return *instance;
}

const QVSocialServiceAPI* QVSocial::APIClassForService(QVSocialServiceType type)
{
    // These adapters hold no data and live until the program ends, so the returned pointer may be
    // kept but must not be deleted.
    static const QVSocialServiceClass<QVSinaWeiboAPI> sinaWeibo;
    static const QVSocialServiceClass<QVTencentWeiboAPI> tencentWeibo;
    static const QVSocialServiceClass<QVWeChatAPI> weChat;
    static const QVSocialServiceClass<QVWeChatTimelineAPI> weChatTimeline;
    static const QVSocialServiceClass<QVMailAPI> mail;
    static const QVSocialServiceClass<QVSMSAPI> sms;
    switch (type) {
    case QVSocialServiceTypeSinaWeibo:
        return &sinaWeibo;
    case QVSocialServiceTypeTencentWeibo:
        return &tencentWeibo;
    case QVSocialServiceTypeWeChatSession:
        return &weChat;
    case QVSocialServiceTypeWeChatTimeline:
        return &weChatTimeline;
    case QVSocialServiceTypeMail:
        return &mail;
    case QVSocialServiceTypeSMS:
        return &sms;
    // The type is a plain unsigned number, not an enum, so values such as 6 can arrive and end
    // here. A new service needs both an adapter above and a case in this switch.
    default:
        return nullptr;
    }
}

void QVSocial::postItem(const std::shared_ptr<QVSocialItem>& item, QVSocialServiceType type,
    QVSocialSuccessBlock success, QVSocialFailureBlock failure)
{
    if (auto* service = APIClassForService(type))
        service->postItem(item, std::move(success), std::move(failure));
}

std::optional<QVURLRequest> QVSocial::requestForSignInWithService(QVSocialServiceType type)
{
    auto* service = APIClassForService(type);
    // No value means either an unknown type or a service without a sign-in page; the caller cannot
    // tell which.
    return service ? service->requestForSignIn() : std::nullopt;
}

bool QVSocial::handleSignInResponse(const ns::URL& url, QVSocialServiceType type)
{
    auto* service = APIClassForService(type);
    return service && service->handleSignInResponse(url);
}

bool QVSocial::isServiceAvailable(QVSocialServiceType type)
{
    auto* service = APIClassForService(type);
    return service && service->isAvailable();
}

bool QVSocial::isServiceVerified(QVSocialServiceType type)
{
    auto* service = APIClassForService(type);
    return service && service->isVerified();
}

bool QVSocial::isServiceExpired(QVSocialServiceType type)
{
    auto* service = APIClassForService(type);
    // False also covers an unknown type, so it does not show that a service can be used;
    // isServiceAvailable() answers that.
    return service && service->isExpired();
}

void QVSocial::revokeService(QVSocialServiceType type)
{
    if (auto* service = APIClassForService(type))
        service->revoke();
}

bool QVSocial::canSendAttachments(QVSocialServiceType type)
{
    auto* service = APIClassForService(type);
    return service && service->canSendAttachments();
}

static const char* enabledKey(QVSocialServiceType type)
{
    switch (type) {
    case QVSocialServiceTypeSinaWeibo:
        return QVShareServiceEnabledSinaWeibo;
    case QVSocialServiceTypeTencentWeibo:
        return QVShareServiceEnabledTencentWeibo;
    default:
        // Services without a stored switch end here, and both callers below must test for null
        // before using the key.
        return nullptr;
    }
}

bool QVSocial::isServiceEnable(QVSocialServiceType type)
{
    auto* key = enabledKey(type);
    return key && ns::UserDefaults::standardUserDefaults().boolForKey(key);
}

void QVSocial::setService(QVSocialServiceType type, bool enable)
{
    auto& defaults = ns::UserDefaults::standardUserDefaults();
    if (auto* key = enabledKey(type))
        defaults.setBool(enable, key);
    // Runs even for a type without a switch, when nothing was written.
    defaults.synchronize();
}

void QVSocial::postResultNotification(
    bool succeeded, QVSocialServiceType type, const std::shared_ptr<QVSocialItem>& item)
{
    // Captures by value because the block may run after this function has returned; the copied
    // pointer keeps the item alive until then.
    auto post = [succeeded, type, item] {
        ns::Dictionary userInfo;
        userInfo.set(QVShareServicePostNotificationItemKey, item ? ns::Value(item) : ns::Value());
        ns::NotificationCenter::defaultCenter().post(
            succeeded ? QVShareServicePostSucceedNotification : QVShareServicePostFailedNotification, ns::Value(type),
            std::move(userInfo));
    };
    if (ns::Thread::isMainThread())
        post();
    else
        ns::performOnMainThread(std::move(post), ns::WaitUntilDone::No);
}
