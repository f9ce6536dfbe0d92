#pragma once

#include "ui/ViewController.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

// Where the More screens hand over to screens and services that live elsewhere: the link router,
// the settings screen, the in-app browser, the follow-us screen, the nearby receive overlay and the
// share composers. The application installs the real ones; until it does, each route records its
// call and shows a plain stand-in screen (links go to the kit's link router), so the More screens
// work on their own.
class MoreRoutes {
public:
    static MoreRoutes& shared();

    using Presenter = std::shared_ptr<ui::ViewController>;

    // +[QVAppUtils openURL:inViewController:presentationStyle:]
    std::function<void(const std::string& url, Presenter, int presentationStyle)> openURLInViewController;
    // +[QVAppUtils askToOpenURL:withTitle:message:confirmButton:]
    std::function<void(
        const std::string& url, const std::string& title, const std::string& message, const std::string& confirm)>
        askToOpenURLHandler;
    // The settings screen, given the More screen (to reload it) and the pad's split view.
    std::function<std::shared_ptr<ui::ViewController>(std::shared_ptr<ui::ViewController> moreScreen)> makeSettings;
    // The in-app browser of an address, given the More screen that opens it (and the pad's split view).
    std::function<std::shared_ptr<ui::ViewController>(
        const std::string& url, std::shared_ptr<ui::ViewController> moreScreen)>
        makeWebViewController;
    // The follow-us screen with a display type.
    std::function<std::shared_ptr<ui::ViewController>(int displayType)> makeFollowUs;
    // Shows the nearby overlay in receive mode; `closed` runs when the overlay has gone.
    std::function<void(std::function<void()> closed)> showNearbyReceive;
    // The social composers of the promote sheet: "weibo", "wechat", "timeline", "mail", "sms".
    std::function<void(const std::string& service, const std::string& title, const std::string& caption,
        const std::string& captionPrefix, const std::string& link, Presenter)>
        compose;
    // Whether WeChat can post now.
    std::function<bool()> canShareToWeChat;

    void openURL(const std::string& url, Presenter, int presentationStyle);
    void askToOpenURL(
        const std::string& url, const std::string& title, const std::string& message, const std::string& confirm);
    std::shared_ptr<ui::ViewController> settings(std::shared_ptr<ui::ViewController> moreScreen);
    std::shared_ptr<ui::ViewController> webViewController(
        const std::string& url, std::shared_ptr<ui::ViewController> moreScreen);
    std::shared_ptr<ui::ViewController> followUs(int displayType);
    void nearbyReceive(std::function<void()> closed);
    void share(const std::string& service, const std::string& title, const std::string& caption,
        const std::string& captionPrefix, const std::string& link, Presenter);
    bool weChatAvailable();

    // What reached a route that had no handler: "openURL <url> <style>", "settings", ...
    const std::vector<std::string>& recordedCalls() const { return m_calls; }
    void clearRecordedCalls() { m_calls.clear(); }

private:
    MoreRoutes() = default;
    std::shared_ptr<ui::ViewController> standIn(const std::string& name);
    std::vector<std::string> m_calls;
};
