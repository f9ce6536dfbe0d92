#pragma once

#include "exchange/social/QVSocial.h"

// Mail and text messages are written in the platform's composers, which the sharing screens show
// themselves; these classes only answer what the device can do. A post through the registry fails
// at once and sends nothing.
class QVMailAPI {
public:
    // The device has a mail account.
    static bool isVerified();
    static bool isAvailable() { return isVerified(); }
    static bool isExpired() { return false; }
    static bool canSendAttachments() { return true; }
    static void revoke() { }
    static void postItem(const std::shared_ptr<QVSocialItem>&, QVSocialSuccessBlock, QVSocialFailureBlock);
};

class QVSMSAPI {
public:
    // The device can send text messages.
    static bool isVerified();
    static bool isAvailable() { return isVerified(); }
    static bool isExpired() { return false; }
    // Messages carry attachments from system 7.0 on, where the device sends messages at all.
    static bool canSendAttachments();
    static void revoke() { }
    static void postItem(const std::shared_ptr<QVSocialItem>&, QVSocialSuccessBlock, QVSocialFailureBlock);
};
