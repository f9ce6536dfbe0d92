/*
 * Carries out Weibo requests that were built elsewhere and keeps the sign-in values and expiry
 * times in the user defaults. Both senders copy what they need from the built request into a new
 * HTTP request, block until it ends and turn the outcome into a response. storeWeiboExpiry writes
 * the absolute time that weiboSignInExpired later compares with the clock, so both must be given
 * the same key.
 */
#include "exchange/social/OLWeiboResponse.h"

#include "http/HTFormDataRequest.h"
#include "kit/QVConfig.h"
#include "kit/QVLoadPolicy.h"
#include "ns/Date.h"
#include "ns/UserDefaults.h"

#include <cmath>
#include <cstdint>

static OLWeiboResponse responseOf(const HTRequest& request)
{
    OLWeiboResponse response;
    // A request that failed may still hold the status of an answer it gave up on; without a
    // complete answer there is none.
    response.statusCode = request.error() ? 0 : request.responseStatusCode();
    if (!request.error())
        response.body = request.responseData();
    return response;
}

OLWeiboResponse performWeiboFormPost(const QVURLRequest& built, const ns::Dictionary& parameters,
    const std::optional<ns::Data>& picture, const std::string& pictureFileName)
{
    auto request = QVLoadPolicy::formRequest(built.url);
    request->setRequestMethod("POST");
    for (auto& [key, value] : parameters)
        request->addPostValue(value, key);
    if (picture)
        request->addData(*picture, pictureFileName, std::string("image/jpeg"), "pic");
    // Only this header is taken over. The form gets its body from the fields added above, so the
    // built request's own body and its content type and length do not apply.
    if (auto authorization = built.valueForHTTPHeaderField("Authorization"))
        request->addRequestHeader("Authorization", *authorization);
    request->startSynchronous();
    return responseOf(*request);
}

std::optional<OLWeiboResponse> performWeiboGet(const QVURLRequest& built)
{
    auto request = QVLoadPolicy::request(built.url);
    request->setRequestMethod(built.HTTPMethod);
    for (auto& [name, value] : built.allHTTPHeaderFields)
        request->addRequestHeader(name, value.stringValue());
    request->setTimeOutSeconds(built.timeoutInterval);
    request->startSynchronous();
    // An HTTP error status is still an answer and is returned as a response; only a failed
    // transfer gives nothing here.
    if (request->error())
        return std::nullopt;
    return responseOf(*request);
}

std::optional<std::string> weiboConfigString(std::string_view key)
{
    auto& value = QVConfig::defaultConfig().objectForKey(key);
    if (value.isString())
        return value.string();
    if (value.isInteger() || value.isReal())
        return value.stringValue();
    return std::nullopt;
}

int64_t weiboUnixTime() { return int64_t(std::floor(ns::Date::now().timeIntervalSince1970())); }

// With an expiry of 1000, a clock at 999 is still signed in and one at 1000 is expired. A missing
// expiry reads as 0 and so counts as expired.
bool weiboSignInExpired(const char* expiryKey)
{
    auto now = uint32_t(weiboUnixTime());
    auto expiry = uint32_t(ns::UserDefaults::standardUserDefaults().integerForKey(expiryKey));
    return now >= expiry;
}

void storeWeiboValue(const std::optional<std::string>& value, const char* key)
{
    auto& defaults = ns::UserDefaults::standardUserDefaults();
    if (value)
        defaults.setObject(ns::Value(*value), key);
    else
        defaults.removeObjectForKey(key);
}

void storeWeiboExpiry(const std::optional<std::string>& expiresIn, const char* key)
{
    int64_t lifetime = expiresIn ? ns::Value(*expiresIn).integerValue() : 0;
    int64_t now = weiboUnixTime();
    // The lifetime comes from a web page's redirect: keep the sum inside 64 bits whatever it says.
    int64_t expiry;
    // Normally 1000 plus a lifetime of 3600 stores 4600. A sum that overflows is held at the
    // nearer end of the range, because signed overflow is undefined.
    if (__builtin_add_overflow(now, lifetime, &expiry))
        expiry = lifetime > 0 ? INT64_MAX : INT64_MIN;
    ns::UserDefaults::standardUserDefaults().setInteger(expiry, key);
}
