/*
 * Opens the Sina Weibo compose overlay in a phone-sized window and checks its counter, layout,
 * attachment mark, posting, closing, button names and drawing. A LightBox sets up the device, the
 * service configuration and the window, then shows the overlay for an item and lets a second pass
 * before anything is read. Signing in has to come before opening where the editing parts are
 * needed, because a signed-out overlay has no text field. Posts go to a local port where nothing
 * is expected to answer, so a finished post is seen through the failure notification. Orientation,
 * language and the image cache are shared beyond one overlay, so the cases that change the
 * language or take pictures also put such state in order around their checks.
 */
#include "SocialTestSupport.h"

#include "cg/Image.h"
#include "exchange/social/QVSinaWeiboAPI.h"
#include "exchange/social/QVSocial.h"
#include "exchange/social/QVSocialItem.h"
#include "exchange/social/QVWeiboComposeView.h"
#include "kit/QVConfig.h"
#include "ns/Bundle.h"
#include "ns/Format.h"
#include "ns/NotificationCenter.h"
#include "ns/URL.h"
#include "ui/Application.h"
#include "ui/Button.h"
#include "ui/ImageView.h"
#include "ui/Label.h"
#include "ui/SystemNotifications.h"
#include "ui/TextField.h"
#include "ui/Touch.h"
#include "ui/Window.h"

#include "support/RegionGuard.h"

using socialtest::Device;

namespace {

// Used both in the configuration and at the head of the answer that signIn() builds, so the two
// agree on where the sign-in comes back to.
constexpr const char* kComposerRedirect = "https://api.weibo.invalid/oauth2/default.html";

void configureSina()
{
    ns::Dictionary config;
    // Nothing is expected to listen on this loopback port. A post therefore ends in a failure
    // without leaving the machine, and the posting cases wait for exactly that failure.
    config.set(QVSocialSinaWeiboApiUrl, ns::Value("127.0.0.1:9"));
    config.set(QVSocialSinaWeiboAuthorizeUrl, ns::Value("/oauth2/authorize"));
    config.set(QVSocialSinaWeiboAppKey, ns::Value("123456789"));
    config.set(QVSocialSinaWeiboRedirectUrl, ns::Value(kComposerRedirect));
    config.set(QVSocialUIConfigEnableFeedbackView, ns::Value(true));
    QVConfig::defaultConfig().setConfigs(config);
}

// Hands a ready-made redirect to the API in place of a web sign-in; the values travel in the
// fragment behind the '#'. A failed ASSERT in here leaves this helper alone, so the calling case
// would carry on signed out.
void signIn()
{
    ASSERT_TRUE(QVSinaWeiboAPI::handleSignInResponse(*ns::URL::URLWithString(
        std::string(kComposerRedirect) + "#access_token=tok&remind_in=3600&expires_in=3600&uid=42")));
}

// Counts removals instead of setting a flag, so a case can tell one closing from a closing that
// was reported twice.
struct ComposerRecorder final : QVWeiboComposeViewDelegate {
    void weiboComposeViewDidRemove(QVWeiboComposeView&) override { ++removed; }
    int removed { 0 };
};

// Members are initialised before the constructor body runs, so the Device is in place before the
// configuration is set and the window is made. They go in reverse order, the recorder and the
// window before the device.
struct LightBox {
    LightBox()
    {
        configureSina();
        // The expected frames follow from this size. A 275 by 220 box centred in 320 by 568 rests
        // at x = (320 - 275) / 2 = 22.5 and y = (568 - 220) / 2 = 174.
        window = ui::Window::create({ 0, 0, 320, 568 });
        window->makeKeyAndVisible();
    }
    // Delegate and item are set before show(), so the overlay is built with both known. It may be
    // called repeatedly on one LightBox; the single recorder then adds up the removals of all the
    // overlays opened.
    std::shared_ptr<QVWeiboComposeView> open(const std::shared_ptr<QVSocialItem>& item)
    {
        auto view = QVWeiboComposeView::create(QVSocialServiceTypeSinaWeibo);
        view->setDelegate(recorder);
        view->setShareItem(item);
        view->show();
        // Gives what show() started a second to play out, so that frames and alpha are read at
        // their final values.
        device.environment.advance(1);
        return view;
    }
    Device device { std::vector<std::string> {} };
    std::shared_ptr<ui::Window> window;
    std::shared_ptr<ComposerRecorder> recorder = std::make_shared<ComposerRecorder>();
};

std::shared_ptr<QVSocialItem> composerItem(const std::string& title, const std::string& caption)
{
    auto item = QVSocialItem::create();
    item->setTitle(title);
    item->setCaption(caption);
    return item;
}

} // namespace

// The expected count is worked out in Python from the UTF-16 encoding, two bytes to a unit, so it
// does not lean on the string code being tested. The limit itself is still grey: 120 units leave
// 0, and red begins at 121 with -1 left.
TEST(WeiboComposer, PhoneCounterCountsUtf16UnitsAgainst120)
{
    LightBox box;
    signIn();
    auto view = box.open(composerItem("t", "c"));
    ASSERT_TRUE(view->tweetField());
    std::string cjk;
    for (int i = 0; i < 121; ++i)
        cjk += "课";
    std::string emoji;
    // One emoji is a surrogate pair, two UTF-16 units, so 61 of them make 122 units and leave -2.
    // Counted as characters they would seem to fit.
    for (int i = 0; i < 61; ++i)
        emoji += "\xF0\x9F\x98\x80";
    for (const std::string& text : { std::string(121, 'a'), std::string(120, 'a'), cjk, emoji, std::string("a课😀") }) {
        SCOPED_TRACE(text);
        // Emptied first, so the count belongs to this round's text and not also to the item's text
        // or the round before.
        view->tweetField()->setText("");
        view->tweetField()->typeText(text);
        // The script prints without a line end, so its output compares directly with the joined
        // text and colour. The mixed string, for example, has 1 + 1 + 2 = 4 units and gives "116
        // grey".
        auto expected = test::python("import sys; n = len(sys.argv[1].encode('utf-16-le')) // 2; "
                                     "print(120 - n, 'red' if n > 120 else 'grey', end='')",
            { text });
        // Opaque pure red is the one colour told apart here; whatever else the label shows is
        // taken as grey.
        auto color = view->tweetCount()->textColor() == cg::Color(1, 0, 0, 1) ? "red" : "grey";
        EXPECT_EQ(view->tweetCount()->text() + " " + color, expected);
    }
}

TEST(WeiboComposer, PhoneBoxLaysOutAndMovesUpForTheKeyboardOnly)
{
    LightBox box;
    signIn();
    auto view = box.open(composerItem("Week 3", "Math"));
    ASSERT_TRUE(view->shareView());
    EXPECT_EQ(view->shareView()->superview(), box.window);
    EXPECT_EQ(view->shareView()->alpha(), 1);
    EXPECT_EQ(view->tweetField()->text(), "Week 3 - Math");
    // The text took the keyboard, which moved the box up by 90 from the centre.
    EXPECT_TRUE(view->tweetField()->isFirstResponder());
    EXPECT_TRUE(view->isBoxMovedUp());
    // 174 is the centred top, and the keyboard's 90 brings it to 84. The x of 22.5 stays, as the
    // box moves straight up.
    EXPECT_EQ(view->shareBox()->frame(), (cg::Rect { 22.5, 174 - 90, 275, 220 }));
    EXPECT_EQ(view->tweetField()->frame(), (cg::Rect { 20, 50, 235, 110 }));
    EXPECT_EQ(view->submitButton()->frame(), (cg::Rect { 157, 170, 104, 35 }));
    EXPECT_EQ(view->tweetCount()->frame(), (cg::Rect { 205, 150, 45, 10 }));
    // The keyboard going away leaves the box where it is.
    view->tweetField()->resignFirstResponder();
    box.device.environment.advance(1);
    // Still 174 - 90: giving up the keyboard must not send the box back down.
    EXPECT_EQ(view->shareBox()->frame().origin.y, 84);

    // Turned to landscape, the box takes its wide shape and goes up by 75.
    ui::Application::sharedApplication().setStatusBarOrientation(ui::InterfaceOrientation::LandscapeRight);
    // Posted after the orientation is set, so that whoever handles it already finds the new
    // orientation.
    ns::NotificationCenter::defaultCenter().post(ui::UIApplicationDidChangeStatusBarFrameNotification);
    box.device.environment.advance(1);
    EXPECT_TRUE(view->isLandscape());
    // On its side the overlay measures 568 by 320. The 450 by 140 box is centred at x = (568 -
    // 450) / 2 = 59 and y = (320 - 140) / 2 = 90, and going up by 75 leaves its top at 15.
    EXPECT_EQ(view->shareBox()->frame(), (cg::Rect { 59, 90 - 75, 450, 140 }));
    EXPECT_EQ(view->tweetField()->frame(), (cg::Rect { 15, 30, 415, 60 }));
    ui::Application::sharedApplication().setStatusBarOrientation(ui::InterfaceOrientation::LandscapeLeft);
    ns::NotificationCenter::defaultCenter().post(ui::UIApplicationDidChangeStatusBarFrameNotification);
    box.device.environment.advance(1);
    EXPECT_EQ(view->shareBox()->frame(), (cg::Rect { 59, 320 - 75, 450, 140 }));
}

// The mark's view is there in all four cases and its alpha alone tells whether it shows. An image
// counts with data or with just an address; an image with neither, or a file that has data, does
// not.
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
        auto item = composerItem("t", "c");
        auto attachment = QVSocialAttachment::create(c.type);
        if (c.data)
            attachment->setData(ns::Data::fromString("png"));
        if (c.url)
            attachment->setURL(std::string("https://example.com/a.png"));
        item->setAttachments(QVSocialAttachments { attachment });
        auto view = box.open(item);
        ASSERT_TRUE(view->imageAttached());
        EXPECT_EQ(view->imageAttached()->alpha(), c.alpha);
        // All cases share one window, so this overlay is taken away and given time to go before
        // the next one opens.
        view->removeLightBox();
        box.device.environment.advance(1);
    }
}

// The edited text returns to the field it came from. Without a raw caption the box shows title and
// caption joined, and the posted item carries the whole edited line as its caption with the title
// cleared, so the title is not posted twice. With a raw caption the edit lands there and the title
// stays.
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
        // Emptied for each case, because the wait below ends as soon as the list holds an item;
        // one left from the previous case would end it too early.
        posted.clear();
        auto item = composerItem("Title", "Caption");
        item->setCaptionRaw(c.captionRaw);
        auto view = box.open(item);
        // A raw caption takes the place of the joined text and is shown as it stands, markup
        // included.
        EXPECT_EQ(view->tweetField()->text(), c.captionRaw.value_or("Title - Caption"));
        view->tweetField()->typeText(" edited");
        view->submitButton()->sendActionsForControlEvents(ui::ControlEventTouchUpInside);
        // No server answers: the failure comes back with the item that was posted.
        ASSERT_TRUE(box.device.environment.runUntil([&] { return !posted.empty(); }));
        // The box closes on its own time, so it gets a second to finish before its superview is
        // read.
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
    // Two cases share the recorder and each closes its box once.
    EXPECT_EQ(box.recorder->removed, 2);
}

TEST(WeiboComposer, TappingOutsideOrCloseRemovesTheOverlay)
{
    LightBox box;
    // Revoked explicitly, so the signed-out state does not depend on what was stored before this
    // case.
    QVSocial::revokeService(QVSocialServiceTypeSinaWeibo);
    auto view = box.open(composerItem("t", "c"));
    // Not signed in: no editing parts, only the box.
    EXPECT_FALSE(view->tweetField());
    ASSERT_TRUE(view->closeButton());
    view->closeButton()->sendActionsForControlEvents(ui::ControlEventTouchUpInside);
    box.device.environment.advance(1);
    EXPECT_FALSE(view->shareView()->superview());
    EXPECT_EQ(box.recorder->removed, 1);
}

namespace {

// The view of the window that a person reaches by `name` (its title, text or accessibility label),
// when a finger at its centre touches it and nothing drawn over it.
std::shared_ptr<ui::View> reachableByName(const std::shared_ptr<ui::Window>& window, const std::string& name)
{
    // A depth-first walk with its own stack. Subviews pushed last are looked at first, so when
    // several touchable views bear the same name, the one later among its siblings is found first.
    std::vector<std::shared_ptr<ui::View>> pending { window };
    while (!pending.empty()) {
        auto view = pending.back();
        pending.pop_back();
        auto* button = dynamic_cast<ui::Button*>(view.get());
        bool named = view->accessibilityLabel() == name || (button && button->currentTitle() == name);
        // Hidden or all but transparent views take no touches, so they are passed over here. The
        // walk still goes on into their subviews, where the hit test decides again.
        if (named && !view->isHidden() && view->alpha() > 0.01) {
            auto frame = view->convertRect(view->bounds(), window.get());
            // The hit has to be this very view. If something drawn above it or one of its own
            // subviews takes the touch, the name does not count as reachable and the search
            // continues.
            auto hit = window->hitTest({ frame.midX(), frame.midY() }, nullptr);
            if (hit == view)
                return view;
        }
        for (auto& subview : view->subviews())
            pending.push_back(subview);
    }
    return nullptr;
}

// Taps the same centre that the search has just hit-tested. When the name is not found, ASSERT
// ends this helper but not the case that called it.
void tapByName(const std::shared_ptr<ui::Window>& window, const std::string& name)
{
    auto view = reachableByName(window, name);
    ASSERT_TRUE(view) << "nothing on screen is named " << name;
    auto frame = view->convertRect(view->bounds(), window.get());
    ui::tap(window, { frame.midX(), frame.midY() });
}

} // namespace

// The send and close buttons are pictures alone; a person who cannot see them (or a script) reaches
// them by their names.
TEST(WeiboComposer, SendAndCloseAreReachedByTheirNames)
{
    struct Case {
        const char* name;
        bool posts;
    };
    for (const Case& c : { Case { "Send", true }, Case { "Close", false } }) {
        SCOPED_TRACE(c.name);
        // A fresh box and recorder for each button, so one removal is expected in both rounds.
        LightBox box;
        signIn();
        int failed = 0;
        auto observer = ns::NotificationCenter::defaultCenter().addObserver(
            QVShareServicePostFailedNotification, {}, nullptr, [&](const ns::Notification&) { ++failed; });
        auto view = box.open(composerItem("Week 3", "Math"));
        tapByName(box.window, c.name);
        box.device.environment.advance(1);
        if (c.posts) {
            EXPECT_TRUE(box.device.environment.runUntil([&] { return failed == 1; }));
        }
        EXPECT_FALSE(view->shareView()->superview());
        EXPECT_EQ(box.recorder->removed, 1);
        // Lets anything still pending run before counting again: Send must have failed exactly
        // once, and Close must not have posted at all, not even late.
        box.device.environment.runUntilIdle();
        EXPECT_EQ(failed, c.posts ? 1 : 0);
    }
}

// The send button speaks the device's language: its picture's words are the picture of that
// language, and it is named in that language for a person who cannot see it.
TEST(WeiboComposer, SendSpeaksTheDevicesLanguage)
{
    struct Case {
        const char* language;
        const char* send;
        const char* close;
    };
    for (const Case& c : { Case { "en", "Send", "Close" }, Case { "zh-Hans", "发送", "关闭" } }) {
        SCOPED_TRACE(c.language);
        test::RegionGuard region;
        ns::Bundle::setPreferredLanguages({ c.language });
        // Named pictures are cached, so one loaded under the previous language could be answered
        // again. The cache is cleared after the language changes and before the overlay loads its
        // pictures.
        cg::Image::clearNamedCacheForTesting();
        LightBox box;
        signIn();
        auto view = box.open(composerItem("Week 3", "Math"));
        auto& send = view->submitButton();
        ASSERT_TRUE(send);
        EXPECT_EQ(send->accessibilityLabel(), c.send);
        auto picture = send->currentImage();
        ASSERT_TRUE(picture);
        EXPECT_EQ(picture->localization(), c.language);
        tapByName(box.window, c.close);
        box.device.environment.advance(1);
        EXPECT_FALSE(view->shareView()->superview());
    }
    // Keeps the last language's pictures from being handed to the cases that follow.
    cg::Image::clearNamedCacheForTesting();
}

// The text takes a dark keyboard, leaves a tap on the status bar to the screen below, and its return
// key does nothing while the text is empty.
TEST(WeiboComposer, PhoneTextTakesADarkKeyboardAndReturnOnlyWithText)
{
    LightBox box;
    signIn();
    auto view = box.open(composerItem("Week 3", "Math"));
    auto field = view->tweetField();
    ASSERT_TRUE(field);
    ASSERT_TRUE(field->isFirstResponder());
    EXPECT_EQ(field->keyboardAppearance(), ui::KeyboardAppearance::Dark);
    EXPECT_FALSE(field->scrollsToTop());
    field->setText("");
    field->pressReturn();
    EXPECT_EQ(field->text(), "");
    field->typeText("a");
    field->pressReturn();
    // With a character in the field the return key puts in a line break; it neither posts nor
    // closes.
    EXPECT_EQ(field->text(), "a\n");
    view->removeLightBox();
    box.device.environment.advance(1);
}

namespace {

// Saves the window's picture and checks it with PIL: the dimmed overlay shows where the box is not,
// the box's own drawing covers its frame, and the strip the box left when it went up is overlay
// again. `left` is the box's frame before it moved, both in window points.
void checkPicture(ui::Window& window, const std::string& name, cg::Rect box, cg::Rect left)
{
    auto png = window.snapshot()->pngData();
    ASSERT_FALSE(png.isError());
    // The name keeps the two pictures apart. They stay in the build directory, and a failed check
    // prints the path so the picture can be looked at.
    auto path = std::string(VELTRANE_BINARY_DIR) + "/weibo-box-" + name + ".png";
    test::writeFile(path, png.value().toString());
    auto numbers = [](cg::Rect r) { return ns::format("%g %g %g %g", r.minX(), r.minY(), r.maxX(), r.maxY()); };
    // Window points are scaled to pixels by the picture's width. 49 samples lie within the box,
    // and nine in ten, at least 45, must differ from the corner's colour. Upright, the box spans y
    // 84 to 304 and rested down to 394, so the strip is read at 304 + 12 = 316 and 394 - 4 = 390.
    // Points still inside the box are left out, which matters when it moved sideways, and the
    // strip may not be empty, or the last check would pass on nothing.
    EXPECT_EQ(test::python(R"(
import sys
from PIL import Image
image = Image.open(sys.argv[1]).convert('RGB')
scale = image.size[0] / float(sys.argv[2])
box = [float(v) * scale for v in sys.argv[3].split()]
left = [float(v) * scale for v in sys.argv[4].split()]
def inside(r, x, y):
    return r[0] <= x < r[2] and r[1] <= y < r[3]
# The overlay's colour: a corner far from both places of the box.
corner = image.getpixel((2, 2))
# Inside the box, a grid of samples away from its rounded edge: most are the box's own drawing.
samples = [(box[0] + (box[2] - box[0]) * i / 10, box[1] + (box[3] - box[1]) * j / 10)
           for i in range(2, 9) for j in range(2, 9)]
drawn = sum(1 for x, y in samples if image.getpixel((int(x), int(y))) != corner)
# Where the box rested and is no more, only the overlay.
strip = [(left[0] + (left[2] - left[0]) * i / 10, y)
         for i in range(2, 9) for y in (box[3] + 12 * scale, left[3] - 4 * scale)
         if not inside(box, left[0] + (left[2] - left[0]) * i / 10, y)]
bare = all(image.getpixel((int(x), int(y))) == corner for x, y in strip)
print(drawn * 10 >= len(samples) * 9, len(strip) > 0, bare)
)",
                  { path, ns::format("%g", window.bounds().width()), numbers(box), numbers(left) }),
        "True True True\n")
        << path;
}

} // namespace

// The phone's light box as a person sees it: upright with the keyboard up, then turned to landscape.
// No keyboard is drawn in-process; the box goes up as the keyboard's notification moves it.
TEST(WeiboComposer, PhoneBoxPicturesWithTheKeyboardUpAndInLandscape)
{
    // The orientation belongs to the application and outlives a case, so it is set at the start
    // and put back at the end.
    ui::Application::sharedApplication().setStatusBarOrientation(ui::InterfaceOrientation::Portrait);
    LightBox box;
    signIn();
    auto item = composerItem("Week 3", "Math at 8:00, Physics at 10:00");
    auto attachment = QVSocialAttachment::create(QVSocialAttachmentTypeImage);
    attachment->setData(ns::Data::fromString("png"));
    item->setAttachments(QVSocialAttachments { attachment });
    auto view = box.open(item);
    ASSERT_TRUE(view->shareBox());
    // Converts the bounds anew on each call, so the answer takes in both the box's latest move and
    // the turn of the overlay.
    auto inWindow = [&] { return view->shareBox()->convertRect(view->shareBox()->bounds(), box.window.get()); };
    ASSERT_TRUE(view->isBoxMovedUp());
    auto up = inWindow();
    auto resting = up;
    // Undoes the move of 90 to get the place the box left, where bare overlay must show again.
    resting.origin.y += 90;
    checkPicture(*box.window, "keyboard-up", up, resting);

    // Turned: the box is laid out afresh at rest, then goes up again for the keyboard that is still
    // there. The notification of a keyboard showing again leaves it where it is.
    ui::Application::sharedApplication().setStatusBarOrientation(ui::InterfaceOrientation::LandscapeRight);
    ns::NotificationCenter::defaultCenter().post(ui::UIApplicationDidChangeStatusBarFrameNotification);
    box.device.environment.advance(1);
    ns::NotificationCenter::defaultCenter().post(ui::Keyboard::WillShowNotification);
    box.device.environment.advance(1);
    ASSERT_TRUE(view->isLandscape());
    ASSERT_TRUE(view->isBoxMovedUp());
    auto turnedUp = inWindow();
    // Turned a quarter to the right, the overlay's up is the window's left.
    auto turnedResting = view->shareBox()->frame();
    // The 75 is undone in the overlay's own coordinates, before converting. In the window the same
    // move runs along x, so adding it to y after the conversion would give a wrong place.
    turnedResting.origin.y += 75;
    turnedResting = view->shareBox()->superview()->convertRect(turnedResting, box.window.get());
    // The 450 by 140 box stands on its side in the window's coordinates, so width and height
    // change places.
    EXPECT_EQ(turnedUp.size.width, 140);
    EXPECT_EQ(turnedUp.size.height, 450);
    EXPECT_LT(turnedUp.origin.x, turnedResting.origin.x);
    checkPicture(*box.window, "landscape", turnedUp, turnedResting);
    ui::Application::sharedApplication().setStatusBarOrientation(ui::InterfaceOrientation::Portrait);
}
