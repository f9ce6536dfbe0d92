/*
 * Turns the words of a "kitshare" command into calls on the shared QVShareKit. The first word
 * picks the channel and the remaining ones are joined into the text to share. Sharing needs a
 * screen to present from, found by walking down from the key window's root controller; the
 * "verified" query needs none and is answered before that search.
 */
#include "runner/KitShareCommands.h"

#include "exchange/social/QVShareKit.h"
#include "runner/DeviceSession.h"
#include "ui/ViewController.h"
#include "ui/Window.h"

#include <charconv>
#include <cstdio>

namespace {

ns::ErrorOr<void> failure(std::string message)
{
    return ns::Error::withDescription("VeltraneRunner", 1, std::move(message));
}

// The screen a share button would be on: the top of what the key window shows.
std::shared_ptr<ui::ViewController> screenOnShow()
{
    auto window = ui::Window::keyWindow();
    auto controller = window ? ui::ViewController::rootViewController(window.get()) : nullptr;
    // Goes down one level per round until nothing lies deeper. A presented controller is tried
    // first because it covers whatever is beneath it. For a tab bar whose selected tab is a
    // navigation stack, the walk goes tab bar, navigation, top screen. An empty container is
    // itself the answer.
    while (controller) {
        if (auto presented = controller->presentedViewController()) {
            controller = presented;
            continue;
        }
        if (auto* navigation = dynamic_cast<ui::NavigationController*>(controller.get())) {
            if (auto top = navigation->topViewController()) {
                controller = top;
                continue;
            }
        }
        if (auto* tabs = dynamic_cast<ui::TabBarController*>(controller.get())) {
            if (auto selected = tabs->selectedViewController()) {
                controller = selected;
                continue;
            }
        }
        break;
    }
    return controller;
}

// Joins with single spaces: {"mail", "Hello", "there"} from 1 gives "Hello there". Nothing from
// that index on gives an empty string.
std::string joined(const std::vector<std::string>& words, size_t from)
{
    std::string out;
    for (size_t i = from; i < words.size(); ++i)
        out += (i > from ? " " : "") + words[i];
    return out;
}

ns::ErrorOr<void> share(const std::vector<std::string>& args, DeviceSession& session)
{
    if (args.empty())
        return failure("kitshare takes mail, sms, wechat, timeline, weibo, signin or verified");
    auto& kit = QVShareKit::sharedManager();
    const auto& what = args[0];
    auto text = joined(args, 1);
    if (what == "verified") {
        int number = 0;
        // The end pointer is null unless there are exactly two words, and the size test below then
        // short-circuits before it is used. Parsing must stop at the very end, so "12x" is
        // refused.
        auto* end = args.size() == 2 ? args[1].data() + args[1].size() : nullptr;
        if (args.size() != 2 || std::from_chars(args[1].data(), end, number).ptr != end)
            return failure("kitshare verified takes a service number");
        std::fprintf(runnerOutput(), "%s\n", QVShareKit::shareServiceDidVerified(number) ? "YES" : "NO");
        return {};
    }
    auto screen = screenOnShow();
    if (!screen)
        return failure("kitshare: no screen is on show");
    if (what == "mail")
        kit.displayMailComposerWithTitle(text, std::string("Shared from the runner"), std::nullopt, nullptr, screen);
    else if (what == "sms")
        kit.displaySMSComposerWithBody(text, std::nullopt, std::nullopt, screen);
    else if (what == "wechat")
        kit.shareToWeChatWithTitle(text, text, nullptr, nullptr);
    else if (what == "timeline")
        kit.shareToWeChatTimelineWithTitle(text, text, nullptr, nullptr);
    else if (what == "weibo")
        kit.displaySinaWeiboShareWithTitle(std::nullopt, text, std::nullopt, std::nullopt, std::nullopt, screen);
    else if (what == "signin")
        kit.displaySinaWeiboShareAuthWithDisplayType(0, {}, screen);
    else
        return failure("kitshare takes mail, sms, wechat, timeline, weibo, signin or verified, not \"" + what + "\"");
    // Reached only after a share call; errors and "verified" have already returned.
    session.drain();
    return {};
}

} // namespace

bool handleKitShareCommand(
    const std::string& command, const std::vector<std::string>& args, DeviceSession& session, ns::ErrorOr<void>& result)
{
    // A false answer leaves the caller's result untouched, so another handler can be tried.
    if (command != "kitshare")
        return false;
    result = share(args, session);
    return true;
}
