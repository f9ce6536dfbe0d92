// The address the sign-in page was about to load, as the Weibo services' pages redirect to it: any
// text a page can put there. A sign-in is stored only when the answer carries every value it needs,
// and then exactly those values.

#include "exchange/social/QVSignInAnswer.h"
#include "exchange/social/QVSinaWeiboAPI.h"
#include "exchange/social/QVTencentWeiboAPI.h"
#include "kit/NSString+QVKit.h"
#include "ns/Sandbox.h"
#include "ns/URL.h"
#include "ns/UserDefaults.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

bool usable(const std::optional<std::string>& value) { return value && !value->empty(); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The sign-ins land in a sandbox of the run's own, removed when the run ends.
    static bool once = [] {
        static auto root = std::filesystem::temp_directory_path() / ("sign-in-fuzz-" + std::to_string(getpid()));
        ns::Sandbox::setDeviceRoot(root.string());
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(root, ignored);
        });
        return true;
    }();
    (void)once;
    if (size > 4096)
        return 0;
    auto url = ns::URL::URLWithString(std::string(reinterpret_cast<const char*>(data), size));
    if (!url)
        return 0;
    auto& defaults = ns::UserDefaults::standardUserDefaults();
    QVSinaWeiboAPI::revoke();
    QVTencentWeiboAPI::revoke();
    auto& text = url->absoluteString();
    auto token = stringFromURLNeedle(text, "access_token=");
    bool sina = QVSinaWeiboAPI::handleSignInResponse(*url);
    if (sina
        != (usable(token) && usable(stringFromURLNeedle(text, "remind_in="))
            && usable(stringFromURLNeedle(text, "uid="))))
        std::abort();
    if (sina != QVSinaWeiboAPI::isVerified()
        || (sina && defaults.stringForKey(QVShareServiceSinaWeiboAccessToken) != token))
        std::abort();
    bool tencent = QVTencentWeiboAPI::handleSignInResponse(*url);
    if (tencent
        != (usable(token) && usable(stringFromURLNeedle(text, "openid="))
            && usable(stringFromURLNeedle(text, "openkey="))))
        std::abort();
    if (tencent != QVTencentWeiboAPI::isVerified())
        std::abort();
    // What the sign-in page takes for a complete answer the service always accepts.
    if ((QVSignInAnswer::isComplete(text, QVSocialServiceTypeSinaWeibo) && !sina)
        || (QVSignInAnswer::isComplete(text, QVSocialServiceTypeTencentWeibo) && !tencent))
        std::abort();
    (void)QVSignInAnswer::isAnswer(text, QVSocialServiceTypeSinaWeibo);
    return 0;
}
