#pragma once

#include "exchange/social/OLWeiboResponse.h"
#include "exchange/social/QVSocial.h"

#include <memory>
#include <optional>
#include <string>

// The stored Tencent Weibo sign-in, in the standard user defaults.
inline constexpr const char* QVShareServiceTencentWeiboVerified = "QVShareServiceTencentWeiboVerified";
inline constexpr const char* QVShareServiceTencentWeiboAccessToken = "QVShareServiceTencentWeiboAccessToken";
inline constexpr const char* QVShareServiceTencentWeiboAccessSecret = "QVShareServiceTencentWeiboAccessSecret";
inline constexpr const char* QVShareServiceTencentWeiboOpenID = "QVShareServiceTencentWeiboOpenID";
inline constexpr const char* QVShareServiceTencentWeiboOpenKey = "QVShareServiceTencentWeiboOpenKey";
inline constexpr const char* QVShareServiceTencentWeiboExpireTime = "QVShareServiceTencentWeiboExpireTime";

// The Tencent Weibo service: the Sina Weibo service's counterpart with its own sign-in (an OAuth 2
// token with an open id and key) and its own request form (the OAuth 2 parameters in the query).
class QVTencentWeiboAPI {
public:
    static bool isVerified();
    static bool isExpired();
    static bool isAvailable();
    static bool canSendAttachments() { return true; }
    // Forgets the whole sign-in, expiry included.
    static void revoke();
    static std::optional<QVURLRequest> requestForSignIn();
    static bool handleSignInResponse(const ns::URL&);
    static void syncAccessToken(const std::optional<std::string>& accessToken,
        const std::optional<std::string>& accessSecret, const std::optional<std::string>& openID,
        const std::optional<std::string>& openKey, const std::optional<std::string>& expireIn);
    static void postItem(const std::shared_ptr<QVSocialItem>&, QVSocialSuccessBlock, QVSocialFailureBlock);
    static std::shared_ptr<QVTencentWeiboAPI> APIWithAccessToken(
        const std::optional<std::string>& accessToken, const std::optional<std::string>& tokenSecret);
    // The value after `needle` up to the next "&", unescaped; nothing without the needle or a URL.
    static std::optional<std::string> getStringFromUrl(
        const std::optional<std::string>& url, const std::string& needle);

    QVTencentWeiboAPI();
    // Also takes the stored open id.
    QVTencentWeiboAPI(std::optional<std::string> accessToken, std::optional<std::string> tokenSecret);

    const std::optional<std::string>& APIRoot() const { return m_APIRoot; }
    const std::optional<std::string>& accessToken() const { return m_accessToken; }
    const std::optional<std::string>& tokenSecret() const { return m_tokenSecret; }
    const std::optional<std::string>& openID() const { return m_openID; }

    // The path followed by "?" and the OAuth 2 parameters; `queryString` receives the joined
    // `params`.
    std::string getOauth2RequestUrl(const std::string& path, const std::string& httpMethod,
        const std::optional<std::string>& appkey, const std::optional<std::string>& accessToken,
        const std::optional<std::string>& openid, const ns::Dictionary& params, std::string* queryString) const;
    // "key=value" pairs, the values escaped, joined by "&".
    std::string connectParams(const ns::Dictionary&) const;

    OLWeiboResponse _performOAuthPostRequestWithPath(
        const std::string& path, const ns::Dictionary& parameters, const std::optional<ns::Data>& data = std::nullopt);
    std::optional<OLWeiboResponse> _performOAuthGetRequestWithPath(const std::string& path);

    // Each answers whether the server took the call (a 2xx answer).
    bool updateWithOAuth(const std::string& text);
    bool uploadWithOAuth(const std::string& text, const ns::Data& picture);
    bool followWithUID(const std::string& uid);

    static std::optional<ns::Dictionary> dictionaryFromStringParam(const std::optional<std::string>&);

private:
    std::optional<std::string> m_APIRoot;
    std::optional<std::string> m_accessToken;
    std::optional<std::string> m_tokenSecret;
    std::optional<std::string> m_openID;
};
