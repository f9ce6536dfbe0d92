#pragma once

#include "screens/info/QVWeiboFollowService.h"

class QVSignInWebViewControllerDelegate;

// The follow-us screen's service over the sharing layer: the stored Sina Weibo sign-in and the
// follow operation on the share queue.
class WeiboFollowServiceBridge : public QVWeiboFollowService {
public:
    bool isAvailable() override;
    void presentSignIn(const std::shared_ptr<ui::ViewController>&, std::function<void()> didLogin) override;
    void follow(std::set<std::string> uids, std::function<void()> success) override;

private:
    std::shared_ptr<QVSignInWebViewControllerDelegate> m_signIn;
};
