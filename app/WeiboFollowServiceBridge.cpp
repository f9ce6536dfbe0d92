#include "app/WeiboFollowServiceBridge.h"

#include "exchange/social/QVSinaWeiboAPI.h"
#include "exchange/social/QVSocial.h"
#include "exchange/social/WeiboOperation.h"
#include "ns/Log.h"
#include "ns/OperationQueue.h"

bool WeiboFollowServiceBridge::isAvailable() { return QVSinaWeiboAPI::isAvailable(); }

void WeiboFollowServiceBridge::presentSignIn(const std::shared_ptr<ui::ViewController>&, std::function<void()>)
{
    // FIXME: the sharing UI's sign-in page (form sheet, this screen as delegate) once it exists;
    // until then the user stays signed out and nothing is followed.
    ns::log("Follow us: the Sina Weibo sign-in page is not available");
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
