#include "app/WeiboFollowServiceBridge.h"

#include "exchange/social/QVSignInWebViewController.h"
#include "exchange/social/QVSinaWeiboAPI.h"
#include "exchange/social/QVSocial.h"
#include "exchange/social/QVSocialUI.h"
#include "exchange/social/WeiboOperation.h"
#include "ns/OperationQueue.h"

#include <utility>

namespace {

// Hears the sign-in page for the follow-us screen: a sign-in closes the page, then follows; a
// cancel only closes it. It lives as long as the page that holds it.
class FollowSignIn final : public QVSignInWebViewControllerDelegate {
public:
    explicit FollowSignIn(std::function<void()> didLogin)
        : m_didLogin(std::move(didLogin))
    {
    }
    void signInWebViewControllerDidLogin(QVSignInWebViewController& page) override
    {
        page.dismiss();
        if (auto didLogin = std::exchange(m_didLogin, nullptr))
            didLogin();
    }
    void signInWebViewControllerDidCancel(QVSignInWebViewController& page) override { page.dismiss(); }

private:
    std::function<void()> m_didLogin;
};

} // namespace

bool WeiboFollowServiceBridge::isAvailable() { return QVSinaWeiboAPI::isAvailable(); }

void WeiboFollowServiceBridge::presentSignIn(
    const std::shared_ptr<ui::ViewController>& presenter, std::function<void()> didLogin)
{
    // The page keeps only a weak reference to its delegate: the bridge holds the latest one.
    m_signIn = std::make_shared<FollowSignIn>(std::move(didLogin));
    QVSocialUI::sharedInstance()->displaySinaWeiboShareAuthWithPresentationStyle(2, m_signIn, presenter);
}

void WeiboFollowServiceBridge::follow(std::set<std::string> uids, std::function<void()> success)
{
    auto operation = SinaWeiboFollowOperation::create();
    operation->pendingList() = std::move(uids);
    operation->setSuccessBlock([success] {
        if (success)
            success();
    });
    QVSocial::sharedInstance().shareQueue()->addOperation(operation);
}
