/*
 * Each call here first looks for the handler the application installed and, when there is one,
 * hands the arguments over and returns. Without a handler, the action routes append a line to the
 * recorded calls; the link routes then go on to QVAppUtils, and the screen routes return a plain
 * titled screen. An installed handler replaces that fallback entirely, so the calls it takes leave
 * no record here.
 */
#include "screens/more/MoreRoutes.h"

#include "kit/QVAppUtils.h"
#include "ns/Format.h"
#include "ns/Log.h"
#include "ui/Label.h"

MoreRoutes& MoreRoutes::shared()
{
    // Allocated once and never deleted, so code that runs during static destruction at exit can
    // still reach the routes.
    static MoreRoutes* routes = new MoreRoutes;
    return *routes;
}

std::shared_ptr<ui::ViewController> MoreRoutes::standIn(const std::string& name)
{
    auto controller = ui::ViewController::create();
    controller->setTitle(name);
    auto label = ui::Label::create({ 20, 100, 280, 30 });
    label->setText(name);
    controller->view()->setBackgroundColor(cg::Color::white(1));
    controller->view()->addSubview(label);
    return controller;
}

void MoreRoutes::openURL(const std::string& url, Presenter presenter, int presentationStyle)
{
    // An unset std::function tests false; calling it regardless would throw
    // std::bad_function_call.
    if (openURLInViewController)
        return openURLInViewController(url, std::move(presenter), presentationStyle);
    m_calls.push_back(ns::format("openURL %@ %d", url, presentationStyle));
    // Only a raw pointer goes on, but the by-value presenter keeps the controller alive until this
    // call returns.
    QVAppUtils::openURL(url, presenter.get(), static_cast<unsigned>(presentationStyle));
}

void MoreRoutes::askToOpenURL(
    const std::string& url, const std::string& title, const std::string& message, const std::string& confirm)
{
    if (askToOpenURLHandler)
        return askToOpenURLHandler(url, title, message, confirm);
    m_calls.push_back("askToOpenURL " + url);
    QVAppUtils::askToOpenURL(url, title, message, confirm);
}

std::shared_ptr<ui::ViewController> MoreRoutes::settings(std::shared_ptr<ui::ViewController> moreScreen)
{
    if (makeSettings)
        return makeSettings(std::move(moreScreen));
    m_calls.push_back("settings");
    return standIn("SettingsViewController");
}

std::shared_ptr<ui::ViewController> MoreRoutes::webViewController(
    const std::string& url, std::shared_ptr<ui::ViewController> moreScreen)
{
    if (makeWebViewController)
        return makeWebViewController(url, std::move(moreScreen));
    m_calls.push_back("webView " + url);
    return standIn("WebViewController");
}

std::shared_ptr<ui::ViewController> MoreRoutes::followUs(int displayType)
{
    if (makeFollowUs)
        return makeFollowUs(displayType);
    m_calls.push_back(ns::format("followUs %d", displayType));
    return standIn("QVSinaWeiboFollowViewController");
}

void MoreRoutes::nearbyReceive(std::function<void()> closed)
{
    if (showNearbyReceive)
        return showNearbyReceive(std::move(closed));
    m_calls.push_back("nearbyReceive");
}

void MoreRoutes::share(const std::string& service, const std::string& title, const std::string& caption,
    const std::string& captionPrefix, const std::string& link, Presenter presenter)
{
    if (compose)
        return compose(service, title, caption, captionPrefix, link, std::move(presenter));
    m_calls.push_back("share " + service);
}

// Without a handler the answer is a plain no and nothing is recorded.
bool MoreRoutes::weChatAvailable() { return canShareToWeChat ? canShareToWeChat() : false; }
