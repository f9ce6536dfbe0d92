// The device's own screens (the mail and message composers, the movie player, the store sheet)
// speak the device's language: their field names, buttons and lines are the platform's words, as a
// person on an English or a Chinese device reads them on the screen.
#include "dev/MailComposeViewController.h"
#include "dev/MessageComposeViewController.h"
#include "dev/MoviePlayerViewController.h"
#include "dev/StoreProductViewController.h"
#include "ns/Bundle.h"
#include "ns/Data.h"
#include "ui/ScreenTaps.h"
#include "ui/View.h"
#include "ui/ViewController.h"
#include "ui/Window.h"

#include "../support/RegionGuard.h"
#include "../support/TestEnvironment.h"

#include <functional>
#include <gtest/gtest.h>

namespace {

// Walks the view tree depth first, taking a view's own texts before those of its subviews. A
// hidden view ends the walk at that point, so everything beneath it is left out even where a
// subview is not hidden itself.
void collectTexts(const ui::View& view, std::vector<std::string>& out)
{
    if (view.isHidden())
        return;
    for (auto& text : ui::textsOf(view))
        out.push_back(text);
    for (auto& subview : view.subviews())
        collectTexts(*subview, out);
}

// Every text of the visible windows.
std::vector<std::string> textsOnScreen()
{
    // Layout runs before the walk, so that the texts are read from a tree that is up to date.
    ui::layOutWindows();
    std::vector<std::string> out;
    for (auto& window : ui::Window::windows()) {
        if (!window->isHidden())
            collectTexts(*window, out);
    }
    return out;
}

// Used for failure messages. Each text stands on its own line in quotes, which makes a trailing
// blank visible, as in "To: ".
std::string joined(const std::vector<std::string>& texts)
{
    std::string out;
    for (auto& text : texts)
        out += "\n  \"" + text + "\"";
    return out;
}

std::shared_ptr<ui::ViewController> mailComposer()
{
    auto composer = dev::MailComposeViewController::create();
    // The subject and the attachment's name come back in the expected lines of the table below;
    // the body is not looked for.
    composer->setSubject("Spring term");
    composer->setMessageBody("body", false);
    composer->addAttachmentData(ns::Data::fromString("x"), "application/octet-stream", "spring.ivlbak");
    return composer;
}

std::shared_ptr<ui::ViewController> messageComposer()
{
    auto composer = dev::MessageComposeViewController::create();
    composer->setRecipients({ "+86 138 0000 0000" });
    composer->setBody("body");
    return composer;
}

std::shared_ptr<ui::ViewController> moviePlayer()
{
    auto player = ui::ViewController::create<dev::MoviePlayerViewController>("http://example.com/a.mp4");
    player->play();
    return player;
}

std::shared_ptr<ui::ViewController> storeSheet()
{
    auto sheet = ui::ViewController::create<dev::StoreProductViewController>();
    sheet->loadProductWithItemIdentifier("123456", {});
    return sheet;
}

} // namespace

TEST(PlatformScreens, SpeakTheDevicesLanguage)
{
    // Both lists are compared with whole texts, not with parts of them: "To: " matches only a
    // label that is exactly that, blank included. The Chinese cases list the English lines as not
    // shown, so a screen that showed both languages would fail.
    struct Case {
        const char* screen;
        std::function<std::shared_ptr<ui::ViewController>()> make;
        const char* language;
        std::vector<std::string> shown;
        std::vector<std::string> notShown;
    };
    const Case cases[] = {
        { "mail", mailComposer, "en", { "To: ", "Subject: Spring term", "Attached: spring.ivlbak" }, {} },
        { "mail", mailComposer, "zh-Hans", { "收件人： ", "主题： Spring term", "附件： spring.ivlbak" },
            { "To: ", "Subject: Spring term", "Attached: spring.ivlbak" } },
        { "message", messageComposer, "en", { "To: +86 138 0000 0000" }, {} },
        { "message", messageComposer, "zh-Hans", { "收件人： +86 138 0000 0000" }, { "To: +86 138 0000 0000" } },
        { "movie", moviePlayer, "en", { "Done", "Playing\nhttp://example.com/a.mp4" }, {} },
        { "movie", moviePlayer, "zh-Hans", { "完成", "正在播放\nhttp://example.com/a.mp4" },
            { "Done", "Playing\nhttp://example.com/a.mp4" } },
        { "store", storeSheet, "en", { "Done", "App Store item 123456" }, {} },
        { "store", storeSheet, "zh-Hans", { "完成", "App Store 项目 123456" }, { "Done", "App Store item 123456" } },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.screen) + " " + c.language);
        // Declared before the environment, so it is destroyed after it when the turn ends. The
        // language is set before the screen is made, since the screen may pick its words while it
        // is being built.
        test::RegionGuard region;
        ns::Bundle::setPreferredLanguages({ c.language });
        ns::TestEnvironment environment;
        auto window = ui::Window::create({ 0, 0, 320, 480 });
        auto root = ui::ViewController::create();
        ui::ViewController::setRootViewController(window, root);
        window->makeKeyAndVisible();
        root->presentViewController(c.make(), false);
        // The screen is presented without animation, and what it has queued on the run loop is
        // finished here before its texts are read.
        ns::TestEnvironment::runUntilIdle();
        auto texts = textsOnScreen();
        for (auto& text : c.shown)
            EXPECT_NE(std::find(texts.begin(), texts.end(), text), texts.end()) << text << " not in:" << joined(texts);
        for (auto& text : c.notShown)
            EXPECT_EQ(std::find(texts.begin(), texts.end(), text), texts.end()) << text << " in:" << joined(texts);
        // Texts are gathered from every visible window, so this one must not stay up for the next
        // case. A leftover English "Done", for example, would fail the Chinese case that follows
        // it.
        root->dismissViewController(false);
        window->setHidden(true);
    }
}
