#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>

namespace ui {
class ViewController;
}

// What the follow-us screen needs of the sharing layer, which lives beside the screens: whether the
// user's Sina Weibo sign-in is usable, the sign-in page, and the follow operation on the share
// queue. The application installs it at launch; until then nobody is signed in and nothing is
// followed.
class QVWeiboFollowService {
public:
    virtual ~QVWeiboFollowService() = default;

    static std::shared_ptr<QVWeiboFollowService> shared();
    static void setShared(std::shared_ptr<QVWeiboFollowService>);

    virtual bool isAvailable() { return false; }
    // Shows the sign-in page as a form sheet over `presenter`; `didLogin` runs once the user signed
    // in (after the page is dismissed), never when the user cancels.
    virtual void presentSignIn(
        const std::shared_ptr<ui::ViewController>& /*presenter*/, std::function<void()> /*didLogin*/)
    {
    }
    // Follows each uid in turn on the share queue; `success` runs on the main thread when every
    // follow call succeeded. An empty set is a failure.
    virtual void follow(std::set<std::string> /*uids*/, std::function<void()> /*success*/) { }
};
