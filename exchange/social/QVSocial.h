#pragma once

#include "exchange/social/QVOAuth.h"
#include "exchange/social/QVSocialItem.h"
#include "ns/Error.h"

#include <functional>
#include <memory>
#include <optional>

namespace ns {
class OperationQueue;
class URL;
}

// The services a share can go to.
using QVSocialServiceType = unsigned;
inline constexpr QVSocialServiceType QVSocialServiceTypeSinaWeibo = 0;
inline constexpr QVSocialServiceType QVSocialServiceTypeTencentWeibo = 1;
inline constexpr QVSocialServiceType QVSocialServiceTypeWeChatSession = 2;
inline constexpr QVSocialServiceType QVSocialServiceTypeWeChatTimeline = 3;
inline constexpr QVSocialServiceType QVSocialServiceTypeMail = 4;
inline constexpr QVSocialServiceType QVSocialServiceTypeSMS = 5;

inline constexpr const char* QVShareServiceEnabledSinaWeibo = "QVShareServiceEnabledSinaWeibo";
inline constexpr const char* QVShareServiceEnabledTencentWeibo = "QVShareServiceEnabledTencentWeibo";

// Posted on the main thread; the object is the service type as a number, the user info holds the
// item under QVShareServicePostNotificationItemKey.
inline constexpr const char* QVShareServicePostSucceedNotification = "QVShareServicePostSucceedNotification";
inline constexpr const char* QVShareServicePostFailedNotification = "QVShareServicePostFailedNotification";
inline constexpr const char* QVShareServicePostNotificationItemKey = "QVShareServicePostNotificationItemKey";

using QVSocialSuccessBlock = std::function<void()>;
// The error is always absent: the services only tell success from failure.
using QVSocialFailureBlock = std::function<void(const std::optional<ns::Error>&)>;

// The class of a share service: what the registry asks of it. Every service answers these; only the
// Weibo services have a sign-in.
class QVSocialServiceAPI {
public:
    virtual ~QVSocialServiceAPI() = default;
    // Posts or hands over the item; calls one of the blocks (when set) once it knows.
    virtual void postItem(
        const std::shared_ptr<QVSocialItem>&, QVSocialSuccessBlock success, QVSocialFailureBlock failure) const = 0;
    virtual bool isAvailable() const = 0;
    virtual bool isVerified() const = 0;
    virtual bool isExpired() const = 0;
    virtual bool canSendAttachments() const = 0;
    virtual void revoke() const = 0;
    virtual std::optional<QVURLRequest> requestForSignIn() const { return std::nullopt; }
    virtual bool handleSignInResponse(const ns::URL&) const { return false; }
};

// The class object of a service class T whose operations are static members.
template <typename T> class QVSocialServiceClass final : public QVSocialServiceAPI {
public:
    void postItem(const std::shared_ptr<QVSocialItem>& item, QVSocialSuccessBlock success,
        QVSocialFailureBlock failure) const override
    {
        T::postItem(item, std::move(success), std::move(failure));
    }
    bool isAvailable() const override { return T::isAvailable(); }
    bool isVerified() const override { return T::isVerified(); }
    bool isExpired() const override { return T::isExpired(); }
    bool canSendAttachments() const override { return T::canSendAttachments(); }
    void revoke() const override { T::revoke(); }
    std::optional<QVURLRequest> requestForSignIn() const override
    {
        if constexpr (requires { T::requestForSignIn(); })
            return T::requestForSignIn();
        else
            return std::nullopt;
    }
    bool handleSignInResponse(const ns::URL& url) const override
    {
        if constexpr (requires { T::handleSignInResponse(url); })
            return T::handleSignInResponse(url);
        else
            return false;
    }
};

// The registry of share services: maps a service type to the class that serves it and forwards to
// it; a type without a class answers NO and calls no block. The one instance owns the queue the
// Weibo post and follow operations run on (at most three at once).
class QVSocial {
public:
    static QVSocial& sharedInstance();
    const std::shared_ptr<ns::OperationQueue>& shareQueue() const { return m_shareQueue; }

    static const QVSocialServiceAPI* APIClassForService(QVSocialServiceType);
    static void postItem(const std::shared_ptr<QVSocialItem>&, QVSocialServiceType, QVSocialSuccessBlock success,
        QVSocialFailureBlock failure);
    static std::optional<QVURLRequest> requestForSignInWithService(QVSocialServiceType);
    static bool handleSignInResponse(const ns::URL&, QVSocialServiceType);
    static bool isServiceAvailable(QVSocialServiceType);
    static bool isServiceVerified(QVSocialServiceType);
    static bool isServiceExpired(QVSocialServiceType);
    static void revokeService(QVSocialServiceType);
    static bool canSendAttachments(QVSocialServiceType);
    // The user's switch for each Weibo service (NO for any other type).
    static bool isServiceEnable(QVSocialServiceType);
    static void setService(QVSocialServiceType, bool enable);

    // Announces the outcome of a share on the main thread (at once when called there, on a later
    // turn from any other thread), with the service type as the object and the item in the user
    // info.
    static void postResultNotification(bool succeeded, QVSocialServiceType, const std::shared_ptr<QVSocialItem>&);

private:
    QVSocial();
    std::shared_ptr<ns::OperationQueue> m_shareQueue;
};
