#pragma once

#include "exchange/social/QVSocial.h"

#include <memory>

class SendMessageToWCReq;

// Shares to the messenger: the item becomes a send request handed to the messenger application
// (a media message built from the first attachment, or a text message without one), in the chat.
// The application registers with the messenger before the first use of the class.
class QVWeChatAPI {
public:
    // The messenger is installed and supports the interface.
    static bool isVerified();
    static bool isAvailable() { return isVerified(); }
    static bool isExpired() { return false; }
    static bool canSendAttachments() { return true; }
    static void revoke() { }
    // The send request for a chat.
    static std::shared_ptr<SendMessageToWCReq> reqWithItem(const std::shared_ptr<QVSocialItem>&);
    // Hands the request over; success means the messenger took it. The block runs before this returns.
    static void postItem(const std::shared_ptr<QVSocialItem>&, QVSocialSuccessBlock, QVSocialFailureBlock);

protected:
    static void send(const std::shared_ptr<SendMessageToWCReq>&, QVSocialSuccessBlock, QVSocialFailureBlock);
    static void initialize();
};

// The same for the messenger's timeline.
class QVWeChatTimelineAPI : public QVWeChatAPI {
public:
    static void postItem(const std::shared_ptr<QVSocialItem>&, QVSocialSuccessBlock, QVSocialFailureBlock);
};
