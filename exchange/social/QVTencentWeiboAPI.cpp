/*
 * Signs the user in to Tencent Weibo, keeps the sign-in in the user defaults, and sends calls on
 * the user's behalf. requestForSignIn builds the page request, handleSignInResponse reads the
 * answer from the redirect URL, and syncAccessToken stores it; isAvailable then judges from those
 * stored values. Posting goes through a queued operation, while the instance methods add the OAuth
 * 2 query to a path, send the form and report whether it succeeded. An instance takes its token
 * from the caller but its open id from the defaults, so sign-in has to come first.
 */
#include "exchange/social/QVTencentWeiboAPI.h"

#include "exchange/social/QVSinaWeiboAPI.h"
#include "exchange/social/WeiboOperation.h"
#include "kit/NSString+QVKit.h"
#include "kit/QVConfig.h"
#include "ns/Format.h"
#include "ns/UserDefaults.h"

static ns::UserDefaults& defaults() { return ns::UserDefaults::standardUserDefaults(); }

// The client address the OAuth 2 query names; the service only wants one to be there.
static constexpr const char* kClientIP = "127.0.0.1";
static constexpr const char* kSignInPath = "/cgi-bin/oauth2/authorize";

bool QVTencentWeiboAPI::isVerified() { return defaults().boolForKey(QVShareServiceTencentWeiboVerified); }

bool QVTencentWeiboAPI::isExpired() { return weiboSignInExpired(QVShareServiceTencentWeiboExpireTime); }

// Both are needed: the verified flag stays set when the time runs out, so the flag alone would let
// an old token through.
bool QVTencentWeiboAPI::isAvailable() { return isVerified() && !isExpired(); }

void QVTencentWeiboAPI::revoke()
{
    // The flag is cleared along with the five stored values, so isAvailable turns false at once
    // and no part of the old sign-in is left for the next user.
    defaults().setBool(false, QVShareServiceTencentWeiboVerified);
    for (auto* key :
        { QVShareServiceTencentWeiboAccessToken, QVShareServiceTencentWeiboAccessSecret,
            QVShareServiceTencentWeiboOpenID, QVShareServiceTencentWeiboOpenKey, QVShareServiceTencentWeiboExpireTime })
        defaults().removeObjectForKey(key);
    defaults().synchronize();
}

std::optional<QVURLRequest> QVTencentWeiboAPI::requestForSignIn()
{
    ns::Dictionary parameters;
    // A missing configuration entry is sent as an empty string, so the parameter itself is always
    // present.
    parameters.set("redirect_uri", ns::Value(weiboConfigString(QVSocialTencentWeiboRedirectUrl).value_or("")));
    parameters.set("client_id", ns::Value(weiboConfigString(QVSocialTencentWeiboAppKey).value_or("")));
    parameters.set("appfrom", ns::Value("ios"));
    // Asking for "token" makes the service put the access token straight into the redirect URL,
    // with no code to exchange afterwards. handleSignInResponse relies on this.
    parameters.set("response_type", ns::Value("token"));
    parameters.set("wap", ns::Value("2"));
    return QVOAuth::URLRequestForPathPOSTParameters(std::string(kSignInPath), parameters,
        weiboConfigString(QVSocialTencentWeiboApiUrl), weiboConfigString(QVSocialTencentWeiboAppKey),
        weiboConfigString(QVSocialTencentWeiboAppSecret), std::nullopt, std::nullopt);
}

// Called with the URL the sign-in page was redirected to. Returns true only after the values have
// been stored.
bool QVTencentWeiboAPI::handleSignInResponse(const ns::URL& url)
{
    auto& text = url.absoluteString();
    auto token = stringFromURLNeedle(text, "access_token=");
    auto openID = stringFromURLNeedle(text, "openid=");
    auto openKey = stringFromURLNeedle(text, "openkey=");
    auto expiresIn = stringFromURLNeedle(text, "expires_in=");
    // Token, open id and open key must all be usable; if one isn't, nothing is written and an
    // earlier sign-in stays intact. The expiry isn't required and is passed on as found.
    if (!isUsableSignInValue(token) || !isUsableSignInValue(openID) || !isUsableSignInValue(openKey))
        return false;
    // This OAuth 2 answer has no token secret, hence the empty second argument.
    syncAccessToken(token, std::nullopt, openID, openKey, expiresIn);
    return true;
}

void QVTencentWeiboAPI::syncAccessToken(const std::optional<std::string>& accessToken,
    const std::optional<std::string>& accessSecret, const std::optional<std::string>& openID,
    const std::optional<std::string>& openKey, const std::optional<std::string>& expireIn)
{
    // The flag is set without looking at the values, so callers check them first, as
    // handleSignInResponse does.
    defaults().setBool(true, QVShareServiceTencentWeiboVerified);
    storeWeiboValue(accessToken, QVShareServiceTencentWeiboAccessToken);
    storeWeiboValue(accessSecret, QVShareServiceTencentWeiboAccessSecret);
    storeWeiboValue(openID, QVShareServiceTencentWeiboOpenID);
    storeWeiboValue(openKey, QVShareServiceTencentWeiboOpenKey);
    storeWeiboExpiry(expireIn, QVShareServiceTencentWeiboExpireTime);
    // Flushes the defaults once, after the last value, so the flag and the values are saved
    // together.
    defaults().synchronize();
}

void QVTencentWeiboAPI::postItem(
    const std::shared_ptr<QVSocialItem>& item, QVSocialSuccessBlock success, QVSocialFailureBlock failure)
{
    // Availability is worked out now, at the time of the call, and handed over with the item. The
    // function argument makes the Tencent kind of operation for a given item, which leaves the
    // queueing code independent of the service.
    queueWeiboPost(
        isAvailable(),
        [](const std::shared_ptr<QVSocialItem>& item) {
            auto operation = TencentWeiboPostOperation::create();
            operation->setItem(item);
            return operation;
        },
        item, std::move(success), std::move(failure));
}

std::shared_ptr<QVTencentWeiboAPI> QVTencentWeiboAPI::APIWithAccessToken(
    const std::optional<std::string>& accessToken, const std::optional<std::string>& tokenSecret)
{
    return std::make_shared<QVTencentWeiboAPI>(accessToken, tokenSecret);
}

std::optional<std::string> QVTencentWeiboAPI::getStringFromUrl(
    const std::optional<std::string>& url, const std::string& needle)
{
    // No URL gives no value, the same kind of result as a search without a match.
    if (!url)
        return std::nullopt;
    return stringFromURLNeedle(*url, needle);
}

QVTencentWeiboAPI::QVTencentWeiboAPI()
    : m_APIRoot(weiboConfigString(QVSocialTencentWeiboApiUrl))
{
}

// The open id is read from the defaults once, here. An instance made before a sign-in doesn't pick
// up the new id, so make a new one afterwards.
QVTencentWeiboAPI::QVTencentWeiboAPI(std::optional<std::string> accessToken, std::optional<std::string> tokenSecret)
    : m_APIRoot(weiboConfigString(QVSocialTencentWeiboApiUrl))
    , m_accessToken(std::move(accessToken))
    , m_tokenSecret(std::move(tokenSecret))
    , m_openID(defaults().stringForKey(QVShareServiceTencentWeiboOpenID))
{
}

// Returns the path with the identifying OAuth values as its query. The call's own parameters are
// not added to it; they come back joined through queryString if the caller passes one. The unnamed
// argument, the HTTP method, has no influence.
std::string QVTencentWeiboAPI::getOauth2RequestUrl(const std::string& path, const std::string&,
    const std::optional<std::string>& appkey, const std::optional<std::string>& accessToken,
    const std::optional<std::string>& openid, const ns::Dictionary& params, std::string* queryString) const
{
    ns::Dictionary oauth;
    auto add = [&oauth](const char* key, const std::optional<std::string>& value) {
        // A missing value drops its name from the query too, instead of sending an empty one.
        if (value)
            oauth.set(key, ns::Value(*value));
    };
    add("oauth_consumer_key", appkey);
    add("access_token", accessToken);
    add("openid", openid);
    add("clientip", std::string(kClientIP));
    add("oauth_version", std::string("2.a"));
    add("scope", std::string("all"));
    if (queryString)
        *queryString = connectParams(params);
    auto joined = connectParams(oauth);
    // The path is taken to have no query yet, since a "?" is put in front of the joined values.
    return joined.empty() ? path : path + "?" + joined;
}

std::string QVTencentWeiboAPI::connectParams(const ns::Dictionary& params) const
{
    std::string joined;
    for (auto& [key, value] : params) {
        // The separator goes before each pair but the first, so none is left at the end:
        // format=json and content=hi become "format=json&content=hi", in the dictionary's order.
        if (!joined.empty())
            joined += "&";
        // Values are URL-encoded but keys go in as they are, so keys must be plain names.
        joined += ns::format("%@=%@", key, URLEncodedString(value.stringValue()));
    }
    return joined;
}

OLWeiboResponse QVTencentWeiboAPI::_performOAuthPostRequestWithPath(
    const std::string& path, const ns::Dictionary& parameters, const std::optional<ns::Data>& data)
{
    // Every call names the user by token and open id; without them the server could only refuse.
    if (!isUsableSignInValue(m_accessToken) || !isUsableSignInValue(m_openID))
        return {};
    auto appKey = weiboConfigString(QVSocialTencentWeiboAppKey);
    std::string query;
    // The user is named in the URL's query, while the call's parameters go in the form body built
    // by performWeiboFormPost.
    auto fullPath = getOauth2RequestUrl(path, "POST", appKey, m_accessToken, m_openID, parameters, &query);
    auto built = QVOAuth::URLRequestForPathPOSTParameters(fullPath, parameters, m_APIRoot, appKey,
        weiboConfigString(QVSocialTencentWeiboAppSecret), m_accessToken, m_tokenSecret);
    // A request that can't be built gives an empty response, as a missing token does, so callers
    // have one kind of failure to handle.
    if (!built)
        return {};
    // The picture's file name comes from the current Unix time, for instance photo_1700000000.jpg
    // at second 1700000000.
    return performWeiboFormPost(
        *built, parameters, data, ns::format("photo_%@.jpg", ns::format("%lu", (unsigned long)weiboUnixTime())));
}

// Unlike the POST path, this adds no OAuth 2 query and gives nullopt, not an empty response, when
// the request can't be built.
std::optional<OLWeiboResponse> QVTencentWeiboAPI::_performOAuthGetRequestWithPath(const std::string& path)
{
    auto built
        = QVOAuth::URLRequestForPathGETParameters(path, {}, m_APIRoot, weiboConfigString(QVSocialTencentWeiboAppKey),
            weiboConfigString(QVSocialTencentWeiboAppSecret), m_accessToken, m_tokenSecret);
    if (!built)
        return std::nullopt;
    return performWeiboGet(*built);
}

bool QVTencentWeiboAPI::updateWithOAuth(const std::string& text)
{
    // "format" asks for a JSON answer. The result is true only if the response counts as
    // succeeded; a call that was never sent gives false.
    return _performOAuthPostRequestWithPath(
        "/api/t/add", { { "format", ns::Value("json") }, { "content", ns::Value(text) } })
        .succeeded();
}

bool QVTencentWeiboAPI::uploadWithOAuth(const std::string& text, const ns::Data& picture)
{
    // Same fields as a plain post, but another path and the picture's data as the third argument,
    // which updateWithOAuth leaves unset.
    return _performOAuthPostRequestWithPath(
        "/api/t/add_pic", { { "format", ns::Value("json") }, { "content", ns::Value(text) } }, picture)
        .succeeded();
}

bool QVTencentWeiboAPI::followWithUID(const std::string& uid)
{
    return _performOAuthPostRequestWithPath("/2/friendships/create.json", { { "uid", ns::Value(uid) } }).succeeded();
}

std::optional<ns::Dictionary> QVTencentWeiboAPI::dictionaryFromStringParam(const std::optional<std::string>& text)
{
    // Both Weibo services share one parser, so a change to the Sina version changes the result
    // here too.
    return QVSinaWeiboAPI::dictionaryFromStringParam(text);
}
