#pragma once

#include "exchange/social/OLWeiboResponse.h"
#include "exchange/social/QVSocial.h"

#include <memory>
#include <optional>
#include <string>

namespace cg {
class Image;
}

// The stored Sina Weibo sign-in, in the standard user defaults.
inline constexpr const char* QVShareServiceSinaWeiboVerified = "QVShareServiceSinaWeiboVerified";
inline constexpr const char* QVShareServiceSinaWeiboAccessToken = "QVShareServiceSinaWeiboAccessToken";
inline constexpr const char* QVShareServiceSinaWeiboAccessSecret = "QVShareServiceSinaWeiboAccessSecret";
inline constexpr const char* QVShareServiceSinaWeiboRemindIn = "QVShareServiceSinaWeiboRemindIn";
inline constexpr const char* QVShareServiceSinaWeiboUID = "QVShareServiceSinaWeiboUID";
inline constexpr const char* QVShareServiceSinaWeiboExpireTime = "QVShareServiceSinaWeiboExpireTime";
// An older form of the sign-in, still written by syncAccessToken(token, secret).
inline constexpr const char* WeiboVerified = "WeiboVerified";
inline constexpr const char* WeiboToken = "WeiboToken";
inline constexpr const char* WeiboTokenSecret = "WeiboTokenSecret";

// The Sina Weibo service: the user's sign-in (an OAuth 2 token from the sign-in page), and posts
// with or without a picture and follows through the web API on the configured host. Posts and
// follows run as operations on the share queue.
class QVSinaWeiboAPI {
public:
    static bool isVerified();
    // Now is at or after the stored expiry (no expiry counts as expired).
    static bool isExpired();
    static bool isAvailable();
    static bool canSendAttachments() { return true; }
    // Forgets the sign-in; the expiry time stays.
    static void revoke();
    static std::optional<QVURLRequest> requestForSignIn();
    // Stores the sign-in carried by the URL the sign-in page was about to load; YES when it was
    // complete.
    static bool handleSignInResponse(const ns::URL&);
    static void syncAccessToken(const std::optional<std::string>& accessToken,
        const std::optional<std::string>& accessSecret, const std::optional<std::string>& remindIn,
        const std::optional<std::string>& uid, const std::optional<std::string>& expireIn);
    static void syncAccessToken(
        const std::optional<std::string>& accessToken, const std::optional<std::string>& secret);
    // Queues a post of the item, or fails at once when the service is not available.
    static void postItem(const std::shared_ptr<QVSocialItem>&, QVSocialSuccessBlock, QVSocialFailureBlock);
    static std::shared_ptr<QVSinaWeiboAPI> APIWithAccessToken(
        const std::optional<std::string>& accessToken, const std::optional<std::string>& tokenSecret);

    QVSinaWeiboAPI();
    QVSinaWeiboAPI(std::optional<std::string> accessToken, std::optional<std::string> tokenSecret);

    const std::optional<std::string>& APIRoot() const { return m_APIRoot; }
    const std::optional<std::string>& accessToken() const { return m_accessToken; }
    const std::optional<std::string>& tokenSecret() const { return m_tokenSecret; }

    OLWeiboResponse _performOAuthPostRequestWithPath(
        const std::string& path, const ns::Dictionary& parameters, const std::optional<ns::Data>& data = std::nullopt);
    std::optional<OLWeiboResponse> _performOAuthGetRequestWithPath(const std::string& path);

    // Each answers whether the server took the call (a 2xx answer).
    bool updateWithOAuth(const std::string& text);
    bool uploadWithOAuth(const std::string& text, const ns::Data& picture);
    bool followWithUID(const std::string& uid);

    // "a=1&b=2" as a dictionary; nothing for nothing.
    static std::optional<ns::Dictionary> dictionaryFromStringParam(const std::optional<std::string>&);

private:
    std::optional<std::string> m_APIRoot;
    std::optional<std::string> m_accessToken;
    std::optional<std::string> m_tokenSecret;
};

// The image itself when it is no wider than `width`; otherwise a copy drawn at that width, the
// height scaled alike (scale 1).
std::shared_ptr<cg::Image> imageByScalingAspectToFitWidth(const std::shared_ptr<cg::Image>&, float width);
