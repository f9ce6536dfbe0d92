#include "SocialTestSupport.h"

#include "exchange/social/QVSinaWeiboAPI.h"
#include "exchange/social/QVSocial.h"
#include "exchange/social/QVSocialItem.h"
#include "exchange/social/QVWeiboComposeView.h"
#include "kit/QVConfig.h"
#include "ns/NotificationCenter.h"
#include "ns/URL.h"
#include "ui/Application.h"
#include "ui/Button.h"
#include "ui/ImageView.h"
#include "ui/Label.h"
#include "ui/SystemNotifications.h"
#include "ui/Window.h"

using socialtest::Device;

namespace {

constexpr const char* kRedirect = "https://api.weibo.invalid/oauth2/default.html";

void configureSina()
{
    ns::Dictionary config;
    config.set(QVSocialSinaWeiboApiUrl, ns::Value("127.0.0.1:9"));
    config.set(QVSocialSinaWeiboAuthorizeUrl, ns::Value("/oauth2/authorize"));
    config.set(QVSocialSinaWeiboAppKey, ns::Value("123456789"));
    config.set(QVSocialSinaWeiboRedirectUrl, ns::Value(kRedirect));
    config.set(QVSocialUIConfigEnableFeedbackView, ns::Value(true));
    QVConfig::defaultConfig().setConfigs(config);
}

void signIn()
{
    ASSERT_TRUE(QVSinaWeiboAPI::handleSignInResponse(
        *ns::URL::URLWithString(std::string(kRedirect) + "#access_token=tok&remind_in=3600&expires_in=3600&uid=42")));
}

struct Recorder final : QVWeiboComposeViewDelegate {
    void weiboComposeViewDidRemove(QVWeiboComposeView&) override { ++removed; }
    int removed { 0 };
};

struct LightBox {
    LightBox()
    {
        configureSina();
        window = ui::Window::create({ 0, 0, 320, 568 });
        window->makeKeyAndVisible();
    }
    std::shared_ptr<QVWeiboComposeView> open(const std::shared_ptr<QVSocialItem>& item)
    {
        auto view = QVWeiboComposeView::create(QVSocialServiceTypeSinaWeibo);
        view->setDelegate(recorder);
        view->setShareItem(item);
        view->show();
        device.environment.advance(1);
        return view;
    }
    Device device { std::vector<std::string> {} };
    std::shared_ptr<ui::Window> window;
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
};

std::shared_ptr<QVSocialItem> textItem(const std::string& title, const std::string& caption)
{
    auto item = QVSocialItem::create();
    item->setTitle(title);
    item->setCaption(caption);
    return item;
}

} // namespace

TEST(WeiboComposer, PhoneCounterCountsUtf16UnitsAgainst120)
{
    LightBox box;
    signIn();
    auto view = box.open(textItem("t", "c"));
    ASSERT_TRUE(view->tweetField());
    std::string cjk;
    for (int i = 0; i < 121; ++i)
        cjk += "课";
    std::string emoji;
    for (int i = 0; i < 61; ++i)
        emoji += "\xF0\x9F\x98\x80";
    for (const std::string& text : { std::string(121, 'a'), std::string(120, 'a'), cjk, emoji, std::string("a课😀") }) {
        SCOPED_TRACE(text);
        view->tweetField()->setText("");
        view->tweetField()->typeText(text);
        auto expected = test::python("import sys; n = len(sys.argv[1].encode('utf-16-le')) // 2; "
                                     "print(120 - n, 'red' if n > 120 else 'grey', end='')",
            { text });
        auto color = view->tweetCount()->textColor() == cg::Color(1, 0, 0, 1) ? "red" : "grey";
        EXPECT_EQ(view->tweetCount()->text() + " " + color, expected);
    }
}

TEST(WeiboComposer, PhoneBoxLaysOutAndMovesUpForTheKeyboardOnly)
{
    LightBox box;
    signIn();
    auto view = box.open(textItem("Week 3", "Math"));
    ASSERT_TRUE(view->shareView());
    EXPECT_EQ(view->shareView()->superview(), box.window);
    EXPECT_EQ(view->shareView()->alpha(), 1);
    EXPECT_EQ(view->tweetField()->text(), "Week 3 - Math");
    // The text took the keyboard, which moved the box up by 90 from the centre.
    EXPECT_TRUE(view->tweetField()->isFirstResponder());
    EXPECT_TRUE(view->isBoxMovedUp());
    EXPECT_EQ(view->shareBox()->frame(), (cg::Rect { 22.5, 174 - 90, 275, 220 }));
    EXPECT_EQ(view->tweetField()->frame(), (cg::Rect { 20, 50, 235, 110 }));
    EXPECT_EQ(view->submitButton()->frame(), (cg::Rect { 157, 170, 104, 35 }));
    EXPECT_EQ(view->tweetCount()->frame(), (cg::Rect { 205, 150, 45, 10 }));
    // The keyboard going away leaves the box where it is.
    view->tweetField()->resignFirstResponder();
    box.device.environment.advance(1);
    EXPECT_EQ(view->shareBox()->frame().origin.y, 84);

    // Turned to landscape, the box takes its wide shape and goes up by 75.
    ui::Application::sharedApplication().setStatusBarOrientation(ui::InterfaceOrientation::LandscapeRight);
    ns::NotificationCenter::defaultCenter().post(ui::UIApplicationDidChangeStatusBarFrameNotification);
    box.device.environment.advance(1);
    EXPECT_TRUE(view->isLandscape());
    EXPECT_EQ(view->shareBox()->frame(), (cg::Rect { 59, 90 - 75, 450, 140 }));
    EXPECT_EQ(view->tweetField()->frame(), (cg::Rect { 15, 30, 415, 60 }));
    ui::Application::sharedApplication().setStatusBarOrientation(ui::InterfaceOrientation::LandscapeLeft);
    ns::NotificationCenter::defaultCenter().post(ui::UIApplicationDidChangeStatusBarFrameNotification);
    box.device.environment.advance(1);
    EXPECT_EQ(view->shareBox()->frame(), (cg::Rect { 59, 320 - 75, 450, 140 }));
}

TEST(WeiboComposer, AttachedMarkOnlyForAPictureThatIsThere)
{
    LightBox box;
    signIn();
    struct Case {
        QVSocialAttachmentType type;
        bool data, url;
        double alpha;
    } cases[] = {
        { QVSocialAttachmentTypeImage, true, false, 1 },
        { QVSocialAttachmentTypeImage, false, true, 1 },
        { QVSocialAttachmentTypeImage, false, false, 0 },
        { QVSocialAttachmentTypeFile, true, false, 0 },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.alpha);
        auto item = textItem("t", "c");
        auto attachment = QVSocialAttachment::create(c.type);
        if (c.data)
            attachment->setData(ns::Data::fromString("png"));
        if (c.url)
            attachment->setURL(std::string("https://example.com/a.png"));
        item->setAttachments(QVSocialAttachments { attachment });
        auto view = box.open(item);
        ASSERT_TRUE(view->imageAttached());
        EXPECT_EQ(view->imageAttached()->alpha(), c.alpha);
        view->removeLightBox();
        box.device.environment.advance(1);
    }
}

TEST(WeiboComposer, PhonePostSendsTheEditedTextAndClosesTheBox)
{
    LightBox box;
    signIn();
    std::vector<std::shared_ptr<QVSocialItem>> posted;
    auto observer = ns::NotificationCenter::defaultCenter().addObserver(
        QVShareServicePostFailedNotification, {}, nullptr, [&](const ns::Notification& notification) {
            posted.push_back(notification.userInfo.get(QVShareServicePostNotificationItemKey).objectAs<QVSocialItem>());
        });
    struct Case {
        std::optional<std::string> captionRaw;
    } cases[] = { { std::nullopt }, { std::string("raw <b>caption</b>") } };
    for (auto& c : cases) {
        posted.clear();
        auto item = textItem("Title", "Caption");
        item->setCaptionRaw(c.captionRaw);
        auto view = box.open(item);
        EXPECT_EQ(view->tweetField()->text(), c.captionRaw.value_or("Title - Caption"));
        view->tweetField()->typeText(" edited");
        view->submitButton()->sendActionsForControlEvents(ui::ControlEventTouchUpInside);
        // No server answers: the failure comes back with the item that was posted.
        ASSERT_TRUE(box.device.environment.runUntil([&] { return !posted.empty(); }));
        box.device.environment.advance(1);
        ASSERT_TRUE(posted[0]);
        if (c.captionRaw) {
            EXPECT_EQ(posted[0]->captionRaw(), *c.captionRaw + " edited");
            EXPECT_EQ(posted[0]->title(), "Title");
        } else {
            EXPECT_FALSE(posted[0]->title());
            EXPECT_EQ(posted[0]->caption(), "Title - Caption edited");
        }
        EXPECT_FALSE(view->shareView()->superview());
    }
    EXPECT_EQ(box.recorder->removed, 2);
}

TEST(WeiboComposer, TappingOutsideOrCloseRemovesTheOverlay)
{
    LightBox box;
    QVSocial::revokeService(QVSocialServiceTypeSinaWeibo);
    auto view = box.open(textItem("t", "c"));
    // Not signed in: no editing parts, only the box.
    EXPECT_FALSE(view->tweetField());
    ASSERT_TRUE(view->closeButton());
    view->closeButton()->sendActionsForControlEvents(ui::ControlEventTouchUpInside);
    box.device.environment.advance(1);
    EXPECT_FALSE(view->shareView()->superview());
    EXPECT_EQ(box.recorder->removed, 1);
}
