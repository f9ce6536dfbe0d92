/*
 * Checks how an address that comes back from a Weibo sign-in page is judged. Two independent
 * questions are put to it: whether it is the redirect address configured for the service, and
 * whether it carries usable sign-in fields. The redirect addresses must be configured first,
 * because the calls receive only the address and the service type.
 */
#include "exchange/social/QVSignInAnswer.h"
#include "kit/QVConfig.h"

#include <gtest/gtest.h>

TEST(SignInAnswer, OnlyTheConfiguredRedirectAddressIsAnAnswer)
{
    ns::Dictionary config;
    config.set(QVSocialSinaWeiboRedirectUrl, ns::Value("https://api.weibo.invalid/oauth2/default.html"));
    config.set(QVSocialTencentWeiboRedirectUrl, ns::Value("https://t.invalid/back"));
    QVConfig::defaultConfig().setConfigs(config);
    struct Case {
        QVSocialServiceType type;
        const char* url;
        bool answer;
        // Judged without regard to the address, so the other.html row is complete yet no answer.
        // The lifetime must be a plain positive number: 60 passes, while -5, 0, 1e9 and a missing
        // one fail. Type 2 has neither an answer nor a complete one.
        bool complete;
    } cases[] = {
        { 0, "https://api.weibo.invalid/oauth2/default.html#access_token=a&remind_in=1&expires_in=60&uid=2", true,
            true },
        { 0, "HTTPS://API.weibo.invalid/oauth2/default.html?error=access_denied", true, false },
        { 0, "https://api.weibo.invalid/oauth2/default.html?code=abc&state=x", true, false },
        { 0, "https://api.weibo.invalid/oauth2/default.html#access_token=a&remind_in=1&expires_in=-5&uid=2", true,
            false },
        { 0, "https://api.weibo.invalid/oauth2/default.html#access_token=a&remind_in=1&expires_in=0&uid=2", true,
            false },
        { 0, "https://api.weibo.invalid/oauth2/default.html#access_token=a&remind_in=1&expires_in=1e9&uid=2", true,
            false },
        { 0, "https://api.weibo.invalid/oauth2/default.html#access_token=a&remind_in=1&uid=2", true, false },
        { 0, "https://api.weibo.invalid/oauth2/default.html#access_token=&remind_in=1&expires_in=60&uid=2", true,
            false },
        { 0, "https://api.weibo.invalid/oauth2/other.html#access_token=a&remind_in=1&expires_in=60&uid=2", false,
            true },
        { 0, "https://api.weibo.invalid:8443/oauth2/default.html#access_token=a", false, false },
        { 0, "http://api.weibo.invalid/oauth2/default.html#access_token=a", false, false },
        { 0, "https://evil.example/?r=https://api.weibo.invalid/oauth2/default.html&access_token=a", false, false },
        { 0, "not a url", false, false },
        { 1, "https://t.invalid/back#access_token=t&expires_in=604800&openid=o&openkey=k", true, true },
        { 1, "https://t.invalid/back#access_token=t&expires_in=604800&openid=o", true, false },
        { 1, "https://api.weibo.invalid/oauth2/default.html#access_token=t&expires_in=60&openid=o&openkey=k", false,
            true },
        { 2, "https://t.invalid/back#access_token=t&expires_in=604800&openid=o&openkey=k", false, false },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(QVSignInAnswer::isAnswer(c.url, c.type), c.answer);
        EXPECT_EQ(QVSignInAnswer::isComplete(c.url, c.type), c.complete);
    }
}
