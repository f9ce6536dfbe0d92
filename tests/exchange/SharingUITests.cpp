/*
 * Drives the sharing UI from the share kit's calls down to the device's composers, alerts and tip
 * box, and looks at what the person would see or send. A test sets up a Device with the services
 * it should offer, fills the shared configuration, and shares from a Screen's root controller
 * where one is needed. Mail and message bodies are compared with those a Python script writes for
 * the same item and signature. The configuration, the sharing UI and the tip box are shared
 * objects, so a composer is sent or cancelled before the next one is opened.
 */
#include "SocialTestSupport.h"

#include "cg/Image.h"
#include "dev/ComposeViewController.h"
#include "dev/MailApplication.h"
#include "dev/MailComposeViewController.h"
#include "dev/MessageComposeViewController.h"
#include "exchange/social/QVMailComposeController.h"
#include "exchange/social/QVSMSComposeController.h"
#include "exchange/social/QVShareKit.h"
#include "exchange/social/QVSocial.h"
#include "exchange/social/QVSocialItem.h"
#include "exchange/social/QVSocialUI.h"
#include "kit/QVConfig.h"
#include "kitui/TipBoxView.h"
#include "ns/Bundle.h"
#include "ns/NotificationCenter.h"
#include "ns/URL.h"
#include "ui/AlertView.h"
#include "ui/Label.h"
#include "ui/ViewController.h"
#include "ui/Window.h"

using socialtest::Device;

namespace {

// Hands the script the kind of body, the item and the device, and adds the signature as a fourth
// argument only if it is a string. A null one is left out, so the script can tell "not configured"
// from an empty signature.
std::string oracle(const std::string& kind, const std::string& itemJSON, bool pad, const ns::Value& configured)
{
    std::vector<std::string> args { kind, itemJSON, pad ? "pad" : "phone" };
    if (configured.isString())
        args.push_back(configured.string());
    return test::python(test::readFile(test::sourceDir() / "tests/exchange/mail_oracle.py"), args);
}

// A field that is absent or not a string stays nullopt, which is kept apart from an empty string.
// {"title": "Only a title", "signature": ""} thus gives an item with an empty signature and no
// caption at all.
std::shared_ptr<QVSocialItem> itemFrom(const ns::Dictionary& fields)
{
    auto item = QVSocialItem::create();
    auto text = [&](const char* key) -> std::optional<std::string> {
        auto& v = fields.get(key);
        return v.isString() ? std::optional<std::string>(v.string()) : std::nullopt;
    };
    item->setTitle(text("title"));
    item->setCaptionPrefix(text("captionPrefix"));
    item->setCaption(text("caption"));
    item->setCaptionRaw(text("captionRaw"));
    item->setSignature(text("signature"));
    return item;
}

// Passing ns::Value() for a signature stores a null, which the tests use for "no signature
// configured". Feedback is on unless a test turns it off.
void configure(const ns::Value& mailSignature, const ns::Value& smsSignature, bool feedback = true)
{
    ns::Dictionary configs;
    configs.set(QVSocialMailSignature, mailSignature);
    configs.set(QVSocialSMSSignature, smsSignature);
    configs.set(QVSocialUIConfigEnableFeedbackView, ns::Value(feedback));
    configs.set(QVSocialTencentWechatUrlScheme, ns::Value("wx3c7e19a05bd284f6"));
    QVConfig::defaultConfig().setConfigs(std::move(configs));
}

// A window with a screen to present the composers from.
struct Screen {
    Screen()
    {
        window = ui::Window::create({ 0, 0, 320, 568 });
        window->makeKeyAndVisible();
        root = ui::ViewController::create<ui::ViewController>();
        ui::ViewController::setRootViewController(window, root);
    }
    std::shared_ptr<ui::Window> window;
    std::shared_ptr<ui::ViewController> root;
};

// The sides differ, 6 by 4 with 24 pixels, so a swapped width and height would show when the sent
// PNG's size is read back.
std::shared_ptr<cg::Image> smallImage()
{
    cg::PixelVector pixels(6 * 4, 0xff3366cc);
    return cg::Image::create(6, 4, std::move(pixels));
}

} // namespace

TEST(SharingUI, MailBodyFollowsTheItemOnPhoneAndPad)
{
    Device device({ "mail" });
    // Each row: item fields (JSON) and the configured signature.
    const char* items[] = {
        R"({"captionRaw": "<p>raw <b>text</b></p>", "title": "ignored", "signature": "ignored too"})",
        R"({"captionPrefix": "Look:", "title": "Week <b>1</b> & more", "caption": "Mon 08:00<br/>", "signature": "sig"})",
        R"({"title": "Only a title", "signature": ""})",
        R"({"caption": "no signature of its own"})",
        R"({})",
    };
    // Crossed with items whose own signature is filled, empty or absent, these two values cover
    // which signature wins. Five items, two signatures and two devices make 20 bodies.
    const ns::Value configured[] = { ns::Value("Configured sign"), ns::Value() };
    for (auto* json : items) {
        auto fields = ns::JSONSerialization::JSONObjectWithBytes(json).value();
        for (auto& sign : configured) {
            for (bool pad : { false, true }) {
                SCOPED_TRACE(std::string(json) + (pad ? " pad" : " phone") + (sign.isString() ? " configured" : ""));
                // The body call takes just the item and the pad flag, so the signature has to be
                // in the shared configuration before it.
                configure(sign, ns::Value());
                auto body = QVMailComposeController::mailBodyForItem(*itemFrom(fields.dictionary()), pad);
                EXPECT_EQ(body, oracle("body", json, pad, sign));
            }
        }
    }
}

TEST(SharingUI, TextMessageBodyDropsTagsAndJoinsItsPieces)
{
    Device device({ "sms" });
    // The captions mix whole tags with a "<" that ends the text and one that is never closed, the
    // places where dropping tags could take too much or too little.
    const char* items[] = {
        R"({"title": "Exam", "caption": "<b>Math</b> at <i>9</i><br/>room 1<", "signature": "sent by me"})",
        R"({"caption": "a < b > c <not closed", "signature": ""})",
        R"({"title": "T"})",
        R"({})",
    };
    for (auto* json : items) {
        for (auto sign : { ns::Value("SMS sign"), ns::Value() }) {
            SCOPED_TRACE(json);
            configure(ns::Value(), sign);
            auto fields = ns::JSONSerialization::JSONObjectWithBytes(json).value();
            EXPECT_EQ(QVSMSComposeController::messageBodyForItem(*itemFrom(fields.dictionary())),
                oracle("sms", json, false, sign));
        }
    }
}

// Follows one share the whole way: the share kit call, the presented composer, the send, and the
// message file in the outbox, which Python then takes apart.
TEST(SharingUI, MailShareReachesTheOutboxWithPictureAndPayload)
{
    Device device({ "mail" });
    configure(ns::Value(), ns::Value());
    Screen screen;
    // The bytes run from 0 to 252 and start again at index 253, so the payload holds zero bytes
    // and values above 127 that handling it as text would damage.
    std::string payload(5000, 'x');
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<char>(i % 253);
    QVShareKit::sharedManager().displayMailComposerWithTitle(std::string("Spring <b>term</b>"),
        std::string("3 classes"), std::string("Prefix"), smallImage(), ns::Data::fromString(payload),
        std::string("application/com.pello.Veltrane.backup"), std::string("Spring.ivlbak"), screen.root);
    device.environment.advance(1);
    auto composer = QVSocialUI::sharedInstance()->mailController()->composer();
    ASSERT_TRUE(composer);
    // The sharing UI, the device and the presenting screen must all hold the same composer, not
    // just one of the same kind.
    EXPECT_EQ(dev::ComposeViewController::visibleComposer(), composer);
    EXPECT_EQ(screen.root->presentedViewController(), composer);
    EXPECT_EQ(composer->modalPresentationStyle(), ui::ModalPresentationStyle::PageSheet);
    ASSERT_FALSE(composer->perform(dev::ComposeAction::Send).isError());
    device.environment.advance(1);
    EXPECT_FALSE(screen.root->presentedViewController());
    EXPECT_FALSE(QVSocialUI::sharedInstance()->mailController());

    // The body the composer got is the one the oracle writes for a phone, signed with the
    // application's own signature.
    auto fields = test::python("import json, sys; print(json.dumps({'title': 'Spring <b>term</b>', "
                               "'captionPrefix': 'Prefix', 'caption': '3 classes<br/>', 'signature': sys.argv[1]}))",
        { ns::Bundle::mainBundle()->localizedStringForKey("Recommend via Email Sign", "") });
    // No configured signature goes in, so the script signs with the item's own. The caption was
    // shared as "3 classes" but is expected with a closing <br/>, which the share path has to add.
    auto expectedBody = oracle("body", fields, false, ns::Value());
    // Both go through files because the payload contains zero bytes, which a command-line argument
    // cannot carry.
    test::writeFile(device.root / "body.html", expectedBody);
    test::writeFile(device.root / "payload.bin", payload);
    // The parts are taken by position: body first, picture second, payload third. The picture is
    // checked by its PNG signature and by the width and height in bytes 16 to 23, the payload by
    // comparing hashes. The subject is expected with its tags untouched, unlike the text of a
    // message.
    auto check = test::python(R"(
import email, email.policy, sys, json, struct, hashlib
m = email.message_from_binary_file(open(sys.argv[1], 'rb'), policy=email.policy.default)
parts = [p for p in m.walk() if not p.is_multipart()]
png = parts[1].get_payload(decode=True)
print(m['subject'])
print(parts[0].get_content() == open(sys.argv[2], encoding='utf-8').read())
print([(str(p['Content-Type']).split(';')[0], p.get_filename()) for p in parts[1:]])
print(png[:8] == b'\x89PNG\r\n\x1a\n', struct.unpack('>II', png[16:24]))
print(hashlib.sha1(parts[2].get_payload(decode=True)).hexdigest() == hashlib.sha1(open(sys.argv[3], 'rb').read()).hexdigest())
)",
        { (device.root / "Outbox/1.eml").string(), (device.root / "body.html").string(),
            (device.root / "payload.bin").string() });
    EXPECT_EQ(check,
        "Spring <b>term</b>\nTrue\n[('image/png', 'image.png'), ('application/com.pello.Veltrane.backup', "
        "'Spring.ivlbak')]\nTrue (6, 4)\nTrue\n");
}

TEST(SharingUI, AttachmentsWithoutDataOrNameAreLeftOut)
{
    Device device({ "mail" });
    configure(ns::Value(), ns::Value());
    Screen screen;
    // The payload is handed over in each row, and only its file name varies. In the second row the
    // picture goes out under the fixed name image.png while the nameless payload is dropped; in
    // the third nothing is left to attach.
    struct Case {
        bool image;
        std::optional<std::string> fileName;
        std::vector<std::string> attached;
    } cases[] = {
        { false, std::string("T.ivlbak"), { "T.ivlbak" } },
        { true, std::nullopt, { "image.png" } },
        { false, std::nullopt, {} },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.attached.size());
        QVShareKit::sharedManager().displayMailComposerWithTitle(std::string("T"), std::string("c"), std::nullopt,
            c.image ? smallImage() : nullptr, ns::Data::fromString("payload"), std::string("application/octet-stream"),
            c.fileName, screen.root);
        auto composer = QVSocialUI::sharedInstance()->mailController()->composer();
        ASSERT_TRUE(composer);
        std::vector<std::string> names;
        for (auto& a : composer->attachments())
            names.push_back(a.fileName);
        EXPECT_EQ(names, c.attached);
        ASSERT_FALSE(composer->perform(dev::ComposeAction::Cancel).isError());
        device.environment.advance(1);
    }
    // The rows all ended in Cancel, so not even the outbox folder may have been created.
    EXPECT_FALSE(std::filesystem::exists(device.root / "Outbox"));
}

TEST(SharingUI, WithoutMailAccountSetUpHandsAnEmptyMailtoToTheMailApplication)
{
    Device device(std::vector<std::string> {});
    configure(ns::Value(), ns::Value());
    // The Mail application has to be installed before "Set Up" is pressed, as it is the one that
    // records the handed-over address.
    ASSERT_FALSE(dev::MailApplication::install().isError());
    Screen screen;
    QVShareKit::sharedManager().displayMailComposerWithTitle(
        std::string("T"), std::string("c"), std::nullopt, nullptr, screen.root);
    auto alert = ui::AlertView::topAlert();
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->title(), "No Email Account");
    EXPECT_FALSE(screen.root->presentedViewController());
    ASSERT_TRUE(ui::AlertView::pressButton("Set Up"));
    device.environment.advance(1);
    EXPECT_FALSE(QVSocialUI::sharedInstance()->mailController());
    auto urls = dev::MailApplication::receivedURLs();
    ASSERT_EQ(urls.size(), 1u);
    // The shared title "T" and caption "c" must not travel along: subject and body are present but
    // empty. parse_qs drops blank values by default, so keep_blank_values is needed to see them.
    auto parsed = test::python(R"(
import sys, urllib.parse
u = urllib.parse.urlsplit(sys.argv[1])
print(u.scheme, '@' in u.path, urllib.parse.parse_qs(u.query, keep_blank_values=True))
)",
        { urls[0] });
    EXPECT_EQ(parsed, "mailto True {'subject': [''], 'body': ['']}\n");

    // "Later" hands nothing over.
    QVShareKit::sharedManager().displayMailComposerWithTitle(
        std::string("T"), std::string("c"), std::nullopt, nullptr, screen.root);
    ASSERT_TRUE(ui::AlertView::pressButton("Later"));
    device.environment.advance(1);
    EXPECT_EQ(dev::MailApplication::receivedURLs().size(), 1u);
}

TEST(SharingUI, TextMessageShareGoesThroughTheComposerOrSaysItCannot)
{
    Device device({ "sms" });
    configure(ns::Value(), ns::Value("— Veltrane"));
    Screen screen;
    QVShareKit::sharedManager().displaySMSComposerWithBody(
        std::string("<b>Exam</b> on Monday"), std::nullopt, std::string("10086"), screen.root);
    auto composer = QVSocialUI::sharedInstance()->smsController()->composer();
    ASSERT_TRUE(composer);
    EXPECT_EQ(composer->modalPresentationStyle(), ui::ModalPresentationStyle::FormSheet);
    EXPECT_TRUE(composer->recipients().empty());
    // The tags are dropped and the configured signature follows on a line of its own.
    EXPECT_EQ(composer->body(), "Exam on Monday\n— Veltrane");
    ASSERT_FALSE(composer->perform(dev::ComposeAction::Send).isError());
    device.environment.advance(1);
    EXPECT_FALSE(QVSocialUI::sharedInstance()->smsController());
    EXPECT_TRUE(std::filesystem::exists(device.root / "Outbox/1.eml"));

    // From here the device offers no services, so the same call must end in an alert and present
    // nothing on the screen.
    device.reset({}, "7.0");
    QVShareKit::sharedManager().displaySMSComposerWithBody(std::string("b"), std::nullopt, std::nullopt, screen.root);
    auto alert = ui::AlertView::topAlert();
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->title(), "Messages Not Available");
    EXPECT_EQ(alert->buttonTitleAtIndex(0), "OK");
    EXPECT_FALSE(screen.root->presentedViewController());
}

TEST(SharingUI, WithoutTheMessengerWeChatIsOffAndAHandOverFailsWithoutTip)
{
    Device device(std::vector<std::string> {});
    configure(ns::Value(), ns::Value());
    EXPECT_FALSE(QVShareKit::canShareToWeChat());
    std::vector<int64_t> failed;
    auto observer = ns::NotificationCenter::defaultCenter().addObserver(QVShareServicePostFailedNotification, {},
        nullptr, [&](const ns::Notification& n) { failed.push_back(n.object.integerValue()); });
    QVShareKit::sharedManager().shareToWeChatWithTitle(std::string("t"), std::string("d"), nullptr, nullptr);
    QVShareKit::sharedManager().shareToWeChatTimelineWithTitle(std::string("t"), std::string("d"), nullptr, nullptr);
    device.environment.advance(1);
    // The notification's object carries the service number. Comparing the whole list checks that
    // each hand-over fails exactly once and in the order of the calls, 2 before 3.
    EXPECT_EQ(failed, (std::vector<int64_t> { 2, 3 }));
    // Feedback is on in this configuration, so a missing tip is not simply the switch being off.
    auto square = TipBoxView::sharedTipBox()->square();
    EXPECT_FALSE(square && square->superview());
}

TEST(SharingUI, PostTipsOnlyForSinaWeiboAndOnlyWhenFeedbackIsOn)
{
    Device device(std::vector<std::string> {});
    Screen screen;
    // Called for its effect alone: the shared sharing UI must exist before the first result is
    // posted.
    QVSocialUI::sharedInstance();
    // A null tip means that none may appear. The last row repeats the first with feedback off,
    // which shows that the switch alone silences Sina Weibo.
    struct Case {
        bool feedback;
        QVSocialServiceType type;
        bool succeeded;
        const char* tip;
    } cases[] = {
        { true, QVSocialServiceTypeSinaWeibo, true, "Shared" },
        { true, QVSocialServiceTypeSinaWeibo, false, "Sharing failed" },
        { true, QVSocialServiceTypeWeChatSession, true, nullptr },
        { true, QVSocialServiceTypeTencentWeibo, false, nullptr },
        { false, QVSocialServiceTypeSinaWeibo, true, nullptr },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.type);
        configure(ns::Value(), ns::Value(), c.feedback);
        device.environment.advance(5); // any earlier tip is gone
        QVSocial::postResultNotification(c.succeeded, c.type, QVSocialItem::create());
        auto label = TipBoxView::sharedTipBox()->label();
        bool shown = label && TipBoxView::sharedTipBox()->square() && TipBoxView::sharedTipBox()->square()->superview();
        EXPECT_EQ(shown, c.tip != nullptr);
        // The check above does not stop the test, so the label is read only if a tip was expected
        // and is really there.
        if (c.tip && shown) {
            EXPECT_EQ(label->text(), c.tip);
        }
    }
}

TEST(SharingUI, ServiceSwitchesAskAndRevokeTheRightWeibo)
{
    Device device(std::vector<std::string> { "sms" });
    ns::Dictionary config;
    config.set(QVSocialTencentWeiboRedirectUrl, ns::Value("https://r.invalid/"));
    config.set(QVSocialSinaWeiboRedirectUrl, ns::Value("https://r.invalid/"));
    QVConfig::defaultConfig().setConfigs(config);
    // Only Tencent Weibo gets signed in. Both services share one redirect address here, so the
    // type passed along decides whose answer it is.
    ASSERT_TRUE(QVSocial::handleSignInResponse(
        *ns::URL::URLWithString("https://r.invalid/#access_token=t&openid=o&openkey=k&expires_in=600"),
        QVSocialServiceTypeTencentWeibo));
    // Any number but 0 asks Tencent Weibo, the SMS service's 5 too.
    struct Case {
        int type;
        bool verified;
    } cases[] = { { 0, false }, { 1, true }, { 5, true } };
    for (auto& c : cases)
        EXPECT_EQ(QVShareKit::shareServiceDidVerified(c.type), c.verified) << c.type;
    EXPECT_TRUE(QVShareKit::isShareServiceEnabled(3));
    // Enabling a service that is already signed in keeps the sign-in. Disabling 0 concerns Sina
    // Weibo and leaves Tencent Weibo alone, while disabling 5 revokes Tencent Weibo, as 5 is not
    // 0.
    QVShareKit::enableShareService(true, 5);
    EXPECT_TRUE(QVShareKit::shareServiceDidVerified(5));
    QVShareKit::enableShareService(false, 0);
    EXPECT_TRUE(QVShareKit::shareServiceDidVerified(5));
    QVShareKit::enableShareService(false, 5);
    EXPECT_FALSE(QVShareKit::shareServiceDidVerified(5));
}
