#pragma once

#include "exchange/social/QVOAuth.h"
#include "ns/Data.h"
#include "ns/Value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The answer to one Weibo call: the HTTP status (0 when no answer arrived) and the body.
struct OLWeiboResponse {
    int32_t statusCode { 0 };
    std::optional<ns::Data> body;

    // Only a 2xx answer means the server did what was asked.
    bool succeeded() const { return statusCode >= 200 && statusCode < 300; }
};

// Sends the POST `built` describes as a form of `parameters` (multipart with a "pic" file part when
// a picture is given), with the built request's authorization, synchronously on the calling
// thread. A reply object comes back even when nothing answered.
OLWeiboResponse performWeiboFormPost(const QVURLRequest& built, const ns::Dictionary& parameters,
    const std::optional<ns::Data>& picture, const std::string& pictureFileName);
// Sends a built GET synchronously; nothing on a transport failure.
std::optional<OLWeiboResponse> performWeiboGet(const QVURLRequest&);

// A string value of the kits' configuration, or nothing.
std::optional<std::string> weiboConfigString(std::string_view key);
// The current Unix time in whole seconds.
int64_t weiboUnixTime();

// The stored sign-ins of the Weibo services, in the standard user defaults.
// Now (whole seconds, as 32 bits) is at or after the expiry under `expiryKey`; none reads as 0.
bool weiboSignInExpired(const char* expiryKey);
// Stores the value under the key, or removes the key for nothing.
void storeWeiboValue(const std::optional<std::string>& value, const char* key);
// Stores now plus the integer value of `expiresIn` (0 without one) under the key.
void storeWeiboExpiry(const std::optional<std::string>& expiresIn, const char* key);
// A value of a sign-in answer that counts: present and not empty.
inline bool isUsableSignInValue(const std::optional<std::string>& value) { return value && !value->empty(); }
