/*
 * Keeps one user's Sina Weibo sign-in in the user defaults and sends signed OAuth calls to the web
 * API. A sign-in starts with requestForSignIn(), and the address the page then heads for goes to
 * handleSignInResponse(), which stores its values through the five-argument syncAccessToken(). The
 * static state checks read those defaults again on each call, and postItem() uses them to decide
 * whether a post may be queued. Instances stand apart from that store: they sign with the token
 * pair given at construction, so the caller has to pass in the right one. A separate helper
 * shrinks images to a given width.
 */
#include "exchange/social/QVSinaWeiboAPI.h"

#include "cg/BitmapContext.h"
#include "cg/Image.h"
#include "exchange/social/WeiboOperation.h"
#include "kit/NSString+QVKit.h"
#include "kit/QVConfig.h"
#include "ns/Date.h"
#include "ns/Format.h"
#include "ns/UserDefaults.h"

static ns::UserDefaults& defaults() { return ns::UserDefaults::standardUserDefaults(); }

bool QVSinaWeiboAPI::isVerified() { return defaults().boolForKey(QVShareServiceSinaWeiboVerified); }

bool QVSinaWeiboAPI::isExpired() { return weiboSignInExpired(QVShareServiceSinaWeiboExpireTime); }

// Both halves are needed: revoke() leaves the expiry time behind, so an unexpired time alone does
// not prove that a sign-in exists.
bool QVSinaWeiboAPI::isAvailable() { return isVerified() && !isExpired(); }

void QVSinaWeiboAPI::revoke()
{
    // Clearing this flag is enough to make isAvailable() false. It also makes the next
    // requestForSignIn() ask for a forced login, whatever expiry time is still stored.
    defaults().setBool(false, QVShareServiceSinaWeiboVerified);
    defaults().removeObjectForKey(QVShareServiceSinaWeiboAccessToken);
    defaults().removeObjectForKey(QVShareServiceSinaWeiboAccessSecret);
    defaults().removeObjectForKey(QVShareServiceSinaWeiboRemindIn);
    defaults().removeObjectForKey(QVShareServiceSinaWeiboUID);
    defaults().synchronize();
}

std::optional<QVURLRequest> QVSinaWeiboAPI::requestForSignIn()
{
    ns::Dictionary parameters;
    // A missing setting still sends its parameter, with an empty value, so the set of names in the
    // request does not depend on the configuration.
    parameters.set("redirect_uri", ns::Value(weiboConfigString(QVSocialSinaWeiboRedirectUrl).value_or("")));
    parameters.set("client_id", ns::Value(weiboConfigString(QVSocialSinaWeiboAppKey).value_or("")));
    parameters.set("response_type", ns::Value("token"));
    parameters.set("display", ns::Value("mobile"));
    // A signed-in user whose token ran out may sign in again without typing the account.
    if (!(isVerified() && isExpired()))
        parameters.set("forcelogin", ns::Value("true"));
    // The last two arguments are the user's token and secret, which do not exist yet at this
    // stage; only the app's own key and secret are supplied.
    return QVOAuth::URLRequestForPathPOSTParameters(weiboConfigString(QVSocialSinaWeiboAuthorizeUrl), parameters,
        weiboConfigString(QVSocialSinaWeiboApiUrl), weiboConfigString(QVSocialSinaWeiboAppKey),
        weiboConfigString(QVSocialSinaWeiboAppSecret), std::nullopt, std::nullopt);
}

bool QVSinaWeiboAPI::handleSignInResponse(const ns::URL& url)
{
    auto& text = url.absoluteString();
    auto token = stringFromURLNeedle(text, "access_token=");
    auto remindIn = stringFromURLNeedle(text, "remind_in=");
    auto uid = stringFromURLNeedle(text, "uid=");
    auto expiresIn = stringFromURLNeedle(text, "expires_in=");
    // Everything is read and checked before anything is written, so an incomplete answer leaves an
    // earlier sign-in as it was. expires_in is not part of the check: an answer with a usable
    // token, remind_in and uid returns true without it.
    if (!isUsableSignInValue(token) || !isUsableSignInValue(remindIn) || !isUsableSignInValue(uid))
        return false;
    // The answer carries no access secret, hence the empty second argument.
    syncAccessToken(token, std::nullopt, remindIn, uid, expiresIn);
    return true;
}

void QVSinaWeiboAPI::syncAccessToken(const std::optional<std::string>& accessToken,
    const std::optional<std::string>& accessSecret, const std::optional<std::string>& remindIn,
    const std::optional<std::string>& uid, const std::optional<std::string>& expireIn)
{
    defaults().setBool(true, QVShareServiceSinaWeiboVerified);
    storeWeiboValue(accessToken, QVShareServiceSinaWeiboAccessToken);
    storeWeiboValue(accessSecret, QVShareServiceSinaWeiboAccessSecret);
    storeWeiboValue(remindIn, QVShareServiceSinaWeiboRemindIn);
    storeWeiboValue(uid, QVShareServiceSinaWeiboUID);
    storeWeiboExpiry(expireIn, QVShareServiceSinaWeiboExpireTime);
    defaults().synchronize();
}

// Writes only the older keys. isVerified(), isExpired() and revoke() do not look at them, so
// calling this overload neither makes the service available nor is undone by revoke().
void QVSinaWeiboAPI::syncAccessToken(
    const std::optional<std::string>& accessToken, const std::optional<std::string>& secret)
{
    defaults().setBool(true, WeiboVerified);
    storeWeiboValue(accessToken, WeiboToken);
    storeWeiboValue(secret, WeiboTokenSecret);
    defaults().synchronize();
}

void QVSinaWeiboAPI::postItem(
    const std::shared_ptr<QVSocialItem>& item, QVSocialSuccessBlock success, QVSocialFailureBlock failure)
{
    // Availability is judged here, once, at the time of the call. The factory captures nothing and
    // gets the item as its argument, so it holds no reference to this call's locals.
    queueWeiboPost(
        isAvailable(),
        [](const std::shared_ptr<QVSocialItem>& item) {
            auto operation = SinaWeiboPostOperation::create();
            operation->setItem(item);
            return operation;
        },
        item, std::move(success), std::move(failure));
}

std::shared_ptr<QVSinaWeiboAPI> QVSinaWeiboAPI::APIWithAccessToken(
    const std::optional<std::string>& accessToken, const std::optional<std::string>& tokenSecret)
{
    return std::make_shared<QVSinaWeiboAPI>(accessToken, tokenSecret);
}

// Without a token pair, requests from this instance are built with both user values absent. The
// API root is read once here, whereas the app key and secret are looked up again for each request.
QVSinaWeiboAPI::QVSinaWeiboAPI()
    : m_APIRoot(weiboConfigString(QVSocialSinaWeiboApiUrl))
{
}

QVSinaWeiboAPI::QVSinaWeiboAPI(std::optional<std::string> accessToken, std::optional<std::string> tokenSecret)
    : m_APIRoot(weiboConfigString(QVSocialSinaWeiboApiUrl))
    , m_accessToken(std::move(accessToken))
    , m_tokenSecret(std::move(tokenSecret))
{
}

OLWeiboResponse QVSinaWeiboAPI::_performOAuthPostRequestWithPath(
    const std::string& path, const ns::Dictionary& parameters, const std::optional<ns::Data>& data)
{
    // The same parameters are used twice: here to build the request, and below to fill the form
    // that is sent.
    auto built = QVOAuth::URLRequestForPathPOSTParameters(path, parameters, m_APIRoot,
        weiboConfigString(QVSocialSinaWeiboAppKey), weiboConfigString(QVSocialSinaWeiboAppSecret), m_accessToken,
        m_tokenSecret);
    // If no request can be built, nothing is sent and the caller gets a default response, so the
    // wrappers below can ask it for succeeded() without a separate check.
    if (!built)
        return {};
    // The picture's file name is the current time rounded to whole seconds: 1700000000.4 gives
    // "1700000000.jpg". Names can therefore repeat within a second and must not be used as unique
    // keys.
    return performWeiboFormPost(
        *built, parameters, data, ns::format("%.0f.jpg", ns::Date::now().timeIntervalSince1970()));
}

std::optional<OLWeiboResponse> QVSinaWeiboAPI::_performOAuthGetRequestWithPath(const std::string& path)
{
    // The parameter dictionary is empty, so whatever the call needs has to be in the path already.
    auto built
        = QVOAuth::URLRequestForPathGETParameters(path, {}, m_APIRoot, weiboConfigString(QVSocialSinaWeiboAppKey),
            weiboConfigString(QVSocialSinaWeiboAppSecret), m_accessToken, m_tokenSecret);
    // Unlike the POST variant, this one tells "never sent" (no value) apart from a response.
    if (!built)
        return std::nullopt;
    return performWeiboGet(*built);
}

bool QVSinaWeiboAPI::updateWithOAuth(const std::string& text)
{
    return _performOAuthPostRequestWithPath("/2/statuses/update.json", { { "status", ns::Value(text) } }).succeeded();
}

bool QVSinaWeiboAPI::uploadWithOAuth(const std::string& text, const ns::Data& picture)
{
    // Differs from updateWithOAuth() in its path and in passing the picture as data, which the
    // shared method otherwise defaults to none.
    return _performOAuthPostRequestWithPath("/2/statuses/upload.json", { { "status", ns::Value(text) } }, picture)
        .succeeded();
}

bool QVSinaWeiboAPI::followWithUID(const std::string& uid)
{
    return _performOAuthPostRequestWithPath("/2/friendships/create.json", { { "uid", ns::Value(uid) } }).succeeded();
}

std::optional<ns::Dictionary> QVSinaWeiboAPI::dictionaryFromStringParam(const std::optional<std::string>& text)
{
    // Absent text stays absent, while empty text still goes through the parser and yields a
    // dictionary.
    if (!text)
        return std::nullopt;
    return URLParamsDictionary(*text);
}

std::shared_ptr<cg::Image> imageByScalingAspectToFitWidth(const std::shared_ptr<cg::Image>& image, float width)
{
    // Never enlarges. For a positive target width, getting past this line also means the image is
    // wider than zero, which keeps the division below valid.
    if (!image || width >= image->size().width)
        return image;
    // An 800 by 600 image at width 320 gets 600 * (320 / 800) = 240. The result is not rounded, so
    // the height can be fractional.
    double height = image->size().height * (width / image->size().width);
    auto context = cg::BitmapContext::create(cg::Size { width, height }, 1);
    // A null result can thus come from a non-null image; callers must check for it before using
    // the copy.
    if (!context)
        return nullptr;
    context->drawImage(image, cg::Rect { 0, 0, width, height });
    return context->makeImage();
}
