/*
 * Checks the social layer below the screens: the registry that passes calls on by service type,
 * the share item, the result notifications, the share queue, mail and text messages, and posts to
 * the WeChat messenger. Most tests set up a device in its own folder with a virtual clock, act
 * through the static calls of the layer, and count the results in an Outcome. The messenger is
 * played by a script outside the process. Its tests post an item, wait for the script's log and
 * its answers to appear in the device's folder, and then compare the records it took.
 */
#include "AppTestSupport.h"
#include "SocialTestSupport.h"
#include "app/VLAppDelegate.h"

#include "cg/BitmapContext.h"
#include "cg/Image.h"
#include "exchange/WCApi.h"
#include "exchange/WeChatApiUtil.h"
#include "exchange/social/QVMailAPI.h"
#include "exchange/social/QVSinaWeiboAPI.h"
#include "exchange/social/QVSocial.h"
#include "exchange/social/QVTencentWeiboAPI.h"
#include "exchange/social/QVWeChatAPI.h"
#include "kit/CacheManager.h"
#include "kit/QVConfig.h"
#include "ns/NotificationCenter.h"
#include "ns/OperationQueue.h"
#include "ns/Thread.h"
#include "ns/UserDefaults.h"
#include "ui/AlertView.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

using namespace socialtest;

namespace {

// Counts how often each block of a post was called. The blocks keep a pointer to this object, so
// it has to stay in place until the posts it was given to have reported.
struct Outcome {
    int successes { 0 };
    int failures { 0 };
    QVSocialSuccessBlock success()
    {
        return [this] { ++successes; };
    }
    QVSocialFailureBlock failure()
    {
        return [this](const std::optional<ns::Error>& error) {
            // In these tests a failure is reported without an error object; a block called with
            // one fails the test.
            EXPECT_FALSE(error.has_value());
            ++failures;
        };
    }
};

// A null argument leaves the field unset, which is not the same as setting it to an empty string.
std::shared_ptr<QVSocialItem> textItem(const char* title, const char* caption)
{
    auto item = QVSocialItem::create();
    if (title)
        item->setTitle(std::string(title));
    if (caption)
        item->setCaption(std::string(caption));
    return item;
}

} // namespace

TEST(QVSocial, TheRegistryForwardsToTheServiceOfEachType)
{
    // A mail account but no text messages: of types 4 and 5, only the first is verified below.
    Device device({ dev::CapabilityMailAccount });
    // Sina Weibo signed in for an hour; Tencent Weibo signed in but expired; no messenger installed.
    QVSinaWeiboAPI::syncAccessToken(
        std::string("t"), std::nullopt, std::string("1"), std::string("9"), std::string("3600"));
    // A lifetime of 0 seconds ends at the moment it is stored. The service then counts as
    // verified, since it has a token, and as expired at once.
    QVTencentWeiboAPI::syncAccessToken(
        std::string("t"), std::nullopt, std::string("o"), std::string("k"), std::string("0"));
    // A service is available when it is verified and not expired. Type 1 is verified and expired,
    // so it is not available; types 2 and 3 are not expired but also not verified, so they are not
    // either.
    struct Case {
        QVSocialServiceType type;
        bool hasClass, verified, expired, available, attachments;
    };
    // Types 6 and 1000 have no class behind them, and the registry answers no to every question
    // about them. Types 2 and 3 can take attachments even while no messenger is installed, so that
    // answer does not depend on availability.
    for (auto c : { Case { 0, true, true, false, true, true }, Case { 1, true, true, true, false, true },
             Case { 2, true, false, false, false, true }, Case { 3, true, false, false, false, true },
             Case { 4, true, true, false, true, true }, Case { 5, true, false, false, false, false },
             Case { 6, false, false, false, false, false }, Case { 1000, false, false, false, false, false } }) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(QVSocial::APIClassForService(c.type) != nullptr, c.hasClass);
        EXPECT_EQ(QVSocial::isServiceVerified(c.type), c.verified);
        EXPECT_EQ(QVSocial::isServiceExpired(c.type), c.expired);
        EXPECT_EQ(QVSocial::isServiceAvailable(c.type), c.available);
        EXPECT_EQ(QVSocial::canSendAttachments(c.type), c.attachments);
    }
    // Only the Weibo services have a sign-in page.
    QVConfig::defaultConfig().setConfigs({ { QVSocialSinaWeiboApiUrl, ns::Value("api.example.invalid") },
        { QVSocialSinaWeiboAuthorizeUrl, ns::Value("/oauth2/authorize") } });
    ASSERT_TRUE(QVSocial::requestForSignInWithService(0).has_value());
    // The configuration holds a bare host and a path; the https scheme is put in front when the
    // request is built.
    EXPECT_EQ(
        QVSocial::requestForSignInWithService(0)->url.absoluteString(), "https://api.example.invalid/oauth2/authorize");
    EXPECT_FALSE(QVSocial::requestForSignInWithService(4).has_value());
    // Type 4 is mail, which has no sign-in, so an answer handed to it is refused. The Weibo answer
    // below carries its values in the fragment of the address, after the '#'.
    EXPECT_FALSE(QVSocial::handleSignInResponse(*ns::URL::URLWithString("x://r#access_token=a&openid=b&openkey=c"), 4));
    EXPECT_TRUE(QVSocial::handleSignInResponse(
        *ns::URL::URLWithString("x://r#access_token=a&openid=b&openkey=c&expires_in=60"), 1));
    // The new token lives 60 seconds and replaces the expired one, so type 1 turns from
    // unavailable to available.
    EXPECT_TRUE(QVSocial::isServiceAvailable(1));

    // Posts: mail and SMS fail at once, an unknown type calls nothing, a service that is not
    // available fails at once without queueing.
    Outcome mail, sms, unknown, tencentExpired;
    // Nothing turns the run loop between these posts and the checks, so the blocks must have been
    // called before postItem returned.
    QVSocial::postItem(textItem("T", "C"), 4, mail.success(), mail.failure());
    QVSocial::postItem(textItem("T", "C"), 5, sms.success(), sms.failure());
    QVSocial::postItem(textItem("T", "C"), 6, unknown.success(), unknown.failure());
    // The sign-in above made type 1 available again; without this the post would be queued instead
    // of failing at once. The service is thus revoked at this point, not merely expired.
    QVSocial::revokeService(1);
    QVSocial::postItem(textItem("T", "C"), 1, tencentExpired.success(), tencentExpired.failure());
    EXPECT_EQ(std::make_pair(mail.successes, mail.failures), std::make_pair(0, 1));
    EXPECT_EQ(std::make_pair(sms.successes, sms.failures), std::make_pair(0, 1));
    // For an unknown type neither block is called, so a caller that waits for one of them would
    // wait forever.
    EXPECT_EQ(std::make_pair(unknown.successes, unknown.failures), std::make_pair(0, 0));
    EXPECT_EQ(std::make_pair(tencentExpired.successes, tencentExpired.failures), std::make_pair(0, 1));
    EXPECT_EQ(QVSocial::sharedInstance().shareQueue()->operationCount(), 0u);
    // Revoking through the registry reached the service; an unknown type is ignored.
    EXPECT_FALSE(QVSocial::isServiceVerified(1));
    QVSocial::revokeService(77);
    // Revoking an unknown type must leave the others alone: Sina Weibo still has its token.
    EXPECT_TRUE(QVSocial::isServiceVerified(0));
}

TEST(QVSocial, TheEnabledSwitchesAreStoredForTheWeiboServicesOnly)
{
    Device device;
    QVSocial::setService(0, true);
    QVSocial::setService(1, false);
    QVSocial::setService(2, true);
    auto stored = device.storedDefaults();
    EXPECT_EQ(stored[QVShareServiceEnabledSinaWeibo], ns::Value(true));
    // Switching off writes an explicit false; the key is not removed.
    EXPECT_EQ(stored[QVShareServiceEnabledTencentWeibo], ns::Value(false));
    EXPECT_EQ(stored.count(), 2u) << "type 2 stores nothing";
    EXPECT_TRUE(QVSocial::isServiceEnable(0));
    EXPECT_FALSE(QVSocial::isServiceEnable(1));
    // Whatever the defaults hold, other types answer NO.
    ns::UserDefaults::standardUserDefaults().setBool(true, "QVShareServiceEnabled2");
    EXPECT_FALSE(QVSocial::isServiceEnable(2));
    EXPECT_FALSE(QVSocial::isServiceEnable(9));
}

TEST(QVSocialItem, ACopyHasItsOwnFieldsAndSharesTheAttachments)
{
    auto image = QVSocialAttachment::create(QVSocialAttachmentTypeImage);
    image->setData(ns::Data::fromString("jpeg"));
    auto page = QVSocialAttachment::create(QVSocialAttachmentTypeWebpage);
    page->setURL(std::string("https://example.invalid/"));
    auto item = QVSocialItem::create();
    item->setTitle(std::string("Title"));
    item->setCaptionPrefix(std::string("Prefix"));
    item->setCaption(std::string("Caption"));
    item->setCaptionRaw(std::string("Raw"));
    item->setSignature(std::string("Sign"));
    item->setSourceURL(std::string("https://s.invalid"));
    item->setAttachments(QVSocialAttachments { image, page });
    item->setRecipients(std::vector<std::string> { "10086" });
    item->setUserInfo(ns::Dictionary { { "k", ns::Value("v") } });

    auto copy = item->copy();
    // The copy has to be a separate object; the field checks below would also pass if copy()
    // returned the item itself.
    ASSERT_NE(copy, item);
    EXPECT_EQ(copy->title(), item->title());
    EXPECT_EQ(copy->captionPrefix(), item->captionPrefix());
    EXPECT_EQ(copy->captionRaw(), item->captionRaw());
    EXPECT_EQ(copy->signature(), item->signature());
    EXPECT_EQ(copy->sourceURL(), item->sourceURL());
    EXPECT_EQ(copy->recipients(), item->recipients());
    EXPECT_EQ(copy->userInfo(), item->userInfo());
    ASSERT_EQ(copy->attachments()->size(), 2u);
    EXPECT_EQ((*copy->attachments())[0], image) << "the same attachment object";
    copy->setCaption(std::string("Changed"));
    // The list is taken out, shortened and set back on the copy alone. The original still has two
    // entries, so each item holds its own list although the attachments in it are shared.
    auto list = *copy->attachments();
    list.pop_back();
    copy->setAttachments(list);
    EXPECT_EQ(item->caption(), std::optional<std::string>("Caption"));
    EXPECT_EQ(item->attachments()->size(), 2u);
    // A change to a shared attachment shows in both.
    image->setFileName(std::string("a.jpg"));
    EXPECT_EQ((*copy->attachments())[0]->fileName(), std::optional<std::string>("a.jpg"));

    // An image without data is no picture; nothing is fetched for it.
    auto empty = QVSocialAttachment::create(QVSocialAttachmentTypeImage);
    empty->setURL(std::string("https://example.invalid/a.jpg"));
    // The attachment has an address but no data, and the fetch reports failure straight away, so
    // it still does not count as a picture.
    EXPECT_FALSE(empty->fetchDataFromWeb());
    EXPECT_FALSE(empty->isImageWithData());
    EXPECT_TRUE(image->isImageWithData());
    EXPECT_FALSE(page->isImageWithData());
}

TEST(QVSocial, ResultNotificationsArriveOnTheMainThreadWithTheTypeAndTheItem)
{
    Device device;
    struct Seen {
        std::string name;
        int64_t type;
        std::shared_ptr<QVSocialItem> item;
        bool onMain;
    };
    std::vector<Seen> seen;
    // The service type travels as the notification's object and the item in its user info. The
    // thread is noted on arrival, because the observer is where the main-thread rule matters.
    auto record = [&](const ns::Notification& n) {
        seen.push_back({ n.name, n.object.integerValue(),
            n.userInfo[QVShareServicePostNotificationItemKey].objectAs<QVSocialItem>(), ns::Thread::isMainThread() });
    };
    auto succeeded = ns::NotificationCenter::defaultCenter().addObserver(
        QVShareServicePostSucceedNotification, nullptr, nullptr, record);
    auto failed = ns::NotificationCenter::defaultCenter().addObserver(
        QVShareServicePostFailedNotification, nullptr, nullptr, record);
    auto first = textItem("A", "B");
    auto second = textItem("C", nullptr);
    // Posted from another thread, so it has to be handed to the main thread, which does not turn
    // its loop while it waits in join().
    std::thread worker([&] { QVSocial::postResultNotification(false, QVSocialServiceTypeWeChatTimeline, second); });
    worker.join();
    QVSocial::postResultNotification(true, QVSocialServiceTypeWeChatSession, first);
    // Only here does the main loop turn and deliver the worker's notification. That is why the
    // success, posted second but from the main thread, is the first one seen.
    ASSERT_TRUE(device.environment.runUntil([&] { return seen.size() == 2; }));
    EXPECT_EQ(seen[0].name, QVShareServicePostSucceedNotification);
    EXPECT_EQ(seen[0].type, 2);
    EXPECT_EQ(seen[0].item, first);
    EXPECT_EQ(seen[1].name, QVShareServicePostFailedNotification);
    EXPECT_EQ(seen[1].type, 3);
    EXPECT_EQ(seen[1].item, second);
    EXPECT_TRUE(seen[0].onMain && seen[1].onMain);
}

TEST(QVSocial, TheShareQueueRunsAtMostThreeOperationsAtOnce)
{
    // This is the one queue the whole layer shares, so the test must leave it empty again.
    auto queue = QVSocial::sharedInstance().shareQueue();
    std::mutex lock;
    std::condition_variable changed;
    int running = 0, most = 0, started = 0;
    bool release = false;
    for (int i = 0; i < 4; ++i) {
        // Each operation stays inside until `release` is set, so the number running climbs to the
        // queue's limit and stops there. The operations refer to the locals of this test, which
        // therefore must not end before they do.
        queue->addOperation([&] {
            std::unique_lock hold(lock);
            ++started;
            // The highest count is noted on entry, under the lock, before any operation can leave.
            most = std::max(most, ++running);
            changed.notify_all();
            // Waiting gives up the lock, which lets the next operation enter and count itself.
            changed.wait(hold, [&] { return release; });
            --running;
        });
    }
    {
        std::unique_lock hold(lock);
        // The limit is real time, not the virtual clock, because the operations run on threads of
        // their own.
        ASSERT_TRUE(changed.wait_for(hold, std::chrono::seconds(10), [&] { return started == 3; }));
        // The fourth waits while three run.
        EXPECT_FALSE(changed.wait_for(hold, std::chrono::milliseconds(100), [&] { return started == 4; }));
        // Set under the lock, so no operation can check the flag and fall asleep between the
        // change and the notice. The fourth operation starts later, finds the flag already set and
        // passes straight through.
        release = true;
        changed.notify_all();
    }
    queue->waitUntilAllOperationsAreFinished();
    EXPECT_EQ(started, 4);
    // Still three after the fourth has run: it could start only once another had finished.
    EXPECT_EQ(most, 3);
}

TEST(QVMailAPI, MailAndMessagesAnswerWhatTheDeviceCanDo)
{
    Device device;
    struct Case {
        std::vector<std::string> capabilities;
        const char* version;
        bool mail, sms, smsAttachments;
    };
    // Attachments in text messages need both the capability and a new enough system: with 7.0 they
    // are possible, with 6.1 they are not, though plain messages are. Mail takes attachments in
    // every case, even without an account.
    for (auto& c : std::vector<Case> { { {}, "7.0", false, false, false },
             { { dev::CapabilityMailAccount }, "7.0", true, false, false },
             { { dev::CapabilityTextMessages }, "7.0", false, true, true },
             { { dev::CapabilityTextMessages, dev::CapabilityMailAccount }, "6.1", true, true, false } }) {
        SCOPED_TRACE(c.version);
        // Writes the device description anew and loads it again, so one device object can serve
        // all cases.
        device.reset(c.capabilities, c.version);
        EXPECT_EQ(QVMailAPI::isVerified(), c.mail);
        EXPECT_EQ(QVMailAPI::isAvailable(), c.mail);
        EXPECT_EQ(QVSMSAPI::isVerified(), c.sms);
        EXPECT_EQ(QVSMSAPI::isAvailable(), c.sms);
        EXPECT_EQ(QVSMSAPI::canSendAttachments(), c.smsAttachments);
        EXPECT_TRUE(QVMailAPI::canSendAttachments());
        EXPECT_FALSE(QVMailAPI::isExpired() || QVSMSAPI::isExpired());
    }
}

namespace {

// The id under which the application is expected to register with the messenger; the test of chat
// posts compares the two. The configuration uses it as the application's URL scheme as well.
constexpr const char* kAppID = "wx3c7e19a05bd284f6";

// A device with the messenger script installed for the messenger's schemes (or none), running the
// application, which registers its own messenger id as its URL scheme when it launches.
struct MessengerDevice : Device {
    explicit MessengerDevice(bool installed)
    {
        // The base has already pointed the sandbox at a fresh folder. Each file is named after a
        // scheme and gives the command that handles it; without these files no messenger is found.
        if (installed) {
            ns::Dictionary command;
            command.set("command",
                ns::Value(ns::Array { ns::Value("/usr/bin/python3"),
                    ns::Value((test::sourceDir() / "tests/exchange/messenger.py").string()) }));
            writePlist(root.path() / "URLSchemes/weixin.plist", ns::Value(command));
            writePlist(root.path() / "URLSchemes/wechat.plist", ns::Value(command));
        }
        // The answer to whether a messenger is installed is cached for the process. It is dropped
        // before the application launches, or an earlier test's device would still decide it.
        WeChatApiUtil::resetCachedProbesForTesting();
        // The defaults object may still belong to the previous device's folder; it is made anew so
        // that the launch reads and writes this one's.
        ns::UserDefaults::resetStandardUserDefaults();
        application = VLAppDelegate::create();
        application->loadMainInterface();
        application->didFinishLaunchingWithOptions({});
        environment.runUntilIdle();
        // Set after the launch, so that nothing the launch configures can take its place.
        QVConfig::defaultConfig().setConfigs({ { QVSocialTencentWechatUrlScheme, ns::Value(kAppID) } });
    }
    ~MessengerDevice()
    {
        // Ends the application while the folder, the clock and the delegate still exist. The base
        // destructor calls this again afterwards, so ending an application twice has to be
        // harmless.
        apptest::endApplication(environment);
        ns::UserDefaults::resetStandardUserDefaults();
    }

    // The messenger's log lines of the records it took (it reads the pasteboard with plistlib);
    // waits (bounded) until `count` were taken and answered (the answer ends in this
    // application's inbox, after which the pasteboard is free for the next record).
    std::vector<ns::Value> records(size_t count)
    {
        auto path = root.path() / "messenger.log";
        std::vector<ns::Value> lines;
        environment.runUntil(
            [&] {
                // The log is read from the start on every turn, so the lines of the previous turn
                // are thrown away first. A line that does not parse becomes an empty value, which
                // keeps the count of lines right.
                lines.clear();
                if (!std::filesystem::exists(path))
                    return false;
                std::istringstream in(test::readFile(path));
                for (std::string line; std::getline(in, line);)
                    lines.push_back(ns::JSONSerialization::JSONObjectWithBytes(line).valueOr(ns::Value()));
                auto inbox = root.path() / "URLSchemes/Inbox" / ns::Sandbox::applicationIdentifier();
                // Both the lines and the answers are counted from the device's start, and `count`
                // is a running total. This works only as long as nothing empties the inbox between
                // two posts.
                size_t answers = 0;
                if (std::filesystem::exists(inbox))
                    answers = size_t(std::distance(
                        std::filesystem::directory_iterator(inbox), std::filesystem::directory_iterator()));
                return lines.size() >= count && answers >= count;
            },
            20);
        // If the 20 seconds run out, this holds fewer than `count` lines, so callers have to check
        // the size before they index.
        return lines;
    }

    // Keeps the application alive for as long as the device, since the tests reach it only through
    // the shared services.
    std::shared_ptr<VLAppDelegate> application;
};

std::shared_ptr<cg::Image> thumbnail()
{
    // Nothing is drawn: the tests only ask whether a thumbnail was sent, not what it shows.
    auto context = cg::BitmapContext::create(cg::Size { 20, 20 }, 1);
    return context->makeImage();
}

} // namespace

TEST(QVWeChatAPI, ChatAndTimelinePostsReachTheMessengerAsRecordsItAccepts)
{
    MessengerDevice device(true);
    EXPECT_TRUE(QVWeChatAPI::isVerified());
    EXPECT_TRUE(QVSocial::isServiceAvailable(QVSocialServiceTypeWeChatTimeline));
    EXPECT_EQ(WCApi::registeredAppIDForTesting(), std::optional<std::string>(kAppID));

    auto page = QVSocialAttachment::create(QVSocialAttachmentTypeWebpage);
    page->setURL(std::string("https://example.invalid/timetable"));
    page->setThumbImage(thumbnail());
    auto ignored = QVSocialAttachment::create(QVSocialAttachmentTypeImage);
    // Goes second in the list, with data that would be noticed in the record if more than the
    // first attachment were sent.
    ignored->setData(ns::Data::fromString("not sent"));
    auto pageItem = textItem("Spring term", "My classes");
    pageItem->setAttachments(QVSocialAttachments { page, ignored });
    auto htmlItem = textItem("<b>Exam</b>", "Room <i>101</i> at <a href=\"x\">9</a>");
    auto captionOnly = textItem(nullptr, "Only a caption");

    // One at a time: the hand-over record waits on the shared pasteboard until the messenger took it.
    Outcome outcome;
    std::vector<ns::Value> records;
    auto post = [&](const std::shared_ptr<QVSocialItem>& item, QVSocialServiceType type) {
        QVSocial::postItem(item, type, outcome.success(), outcome.failure());
        // Waits for one record more than are known and takes over the whole log: the first post
        // waits for one line, the second for two. Posting the next item sooner could overwrite a
        // record still on the pasteboard.
        records = device.records(records.size() + 1);
    };
    post(pageItem, QVSocialServiceTypeWeChatSession);
    post(pageItem, QVSocialServiceTypeWeChatTimeline);
    post(htmlItem, QVSocialServiceTypeWeChatSession);
    post(captionOnly, QVSocialServiceTypeWeChatTimeline);
    EXPECT_EQ(outcome.successes, 4) << "each hand-over succeeded before the call returned";
    // An item with neither title nor caption has no text to send.
    QVSocial::postItem(QVSocialItem::create(), QVSocialServiceTypeWeChatSession, outcome.success(), outcome.failure());
    // The four posts before it left this count at zero, so the one failure belongs to the empty
    // item.
    EXPECT_EQ(outcome.failures, 1);
    ASSERT_EQ(records.size(), 4u);
    // The script notes what it finds wrong with each record it takes; an empty list means that it
    // accepted the record.
    for (auto& r : records)
        EXPECT_EQ(r["problems"].count(), 0u) << r["problems"].description();

    // Chat and timeline differ only in the scene.
    auto chat = records[0]["record"].dictionary();
    auto timeline = records[1]["record"].dictionary();
    EXPECT_EQ(chat["scene"].string(), "0");
    EXPECT_EQ(timeline["scene"].string(), "1");
    // The scene must differ and is checked above, and the account is left out of the comparison;
    // all the remaining fields have to be equal.
    chat.remove("scene");
    timeline.remove("scene");
    chat.remove("account");
    timeline.remove("account");
    EXPECT_EQ(chat, timeline);
    // A post with a media object goes out under this command, the plain text message further down
    // under 1020.
    EXPECT_EQ(chat["command"].string(), "1010");
    EXPECT_EQ(chat["objectType"].string(), "5") << "a web page";
    EXPECT_EQ(chat["mediaUrl"].string(), "https://example.invalid/timetable");
    EXPECT_EQ(chat["title"].string(), "Spring term");
    EXPECT_EQ(chat["description"].string(), "My classes");
    EXPECT_TRUE(chat.contains("thumbData")) << "the attachment's thumbnail";
    EXPECT_FALSE(chat.contains("fileData")) << "the second attachment is ignored";

    // Without attachments: a text message, the tags removed as Python's re removes them, and a
    // missing title left out.
    auto html = records[2]["record"].dictionary();
    EXPECT_EQ(html["command"].string(), "1020");
    // Title and caption are joined by a line break and then lose whatever stands between '<' and
    // '>'. For this item the result is "Exam", a line break, and "Room 101 at 9". The empty end
    // keeps print from adding a line break of its own.
    auto expected
        = test::python("import re,sys\nprint(re.sub(r'<[^>]+>', '', sys.argv[1] + '\\n' + sys.argv[2]), end='')",
            { *htmlItem->title(), *htmlItem->caption() });
    EXPECT_EQ(html["title"].string(), expected);
    // With no title, the text starts directly with the caption, without an empty first line.
    EXPECT_EQ(records[3]["record"]["title"].string(), "Only a caption");
    EXPECT_EQ(records[3]["record"]["scene"].string(), "1");
}

TEST(QVWeChatAPI, TheRequestCarriesTheMediaObjectOfTheFirstAttachmentsKind)
{
    MessengerDevice device(true);
    struct Case {
        QVSocialAttachmentType type;
        const char* object; // the media object's class, "" for none
    };
    // Type 7 matches no known kind: the request still carries a message, but that message has no
    // media object.
    for (auto c : { Case { QVSocialAttachmentTypeFile, "file" }, Case { QVSocialAttachmentTypeImage, "image" },
             Case { QVSocialAttachmentTypeWebpage, "page" }, Case { QVSocialAttachmentTypeVideo, "video" },
             Case { QVSocialAttachmentTypeAppExtend, "extend" }, Case { 7, "" } }) {
        SCOPED_TRACE(c.type);
        // Each case gets the same data, address and extension, so the branches below show which of
        // them a kind makes use of. A file takes the data and the extension, an image the data and
        // the address, a page or video only the address.
        auto attachment = QVSocialAttachment::create(c.type);
        attachment->setData(ns::Data::fromString("bytes"));
        attachment->setURL(std::string("u"));
        attachment->setFileExtension(std::string("ivlbak"));
        auto item = textItem("T", "C");
        item->setAttachments(QVSocialAttachments { attachment });
        // Only builds the request; nothing is handed to the messenger, so no record has to be
        // awaited.
        auto request = QVWeChatAPI::reqWithItem(item);
        ASSERT_NE(request->message, nullptr);
        EXPECT_FALSE(request->bText);
        // Requests are built for the chat; the value 1 for the timeline appears only in records
        // posted through that service.
        EXPECT_EQ(request->scene, 0);
        auto* object = request->message->mediaObject.get();
        // Stays empty when there is no object, since dynamic_cast on a null pointer gives null in
        // every branch. That is the expected result for type 7.
        std::string kind;
        if (auto* file = dynamic_cast<WCFileObject*>(object)) {
            kind = "file";
            EXPECT_EQ(file->fileData->toString(), "bytes");
            EXPECT_EQ(file->fileExtension, std::optional<std::string>("ivlbak"));
        } else if (auto* image = dynamic_cast<WCImageObject*>(object)) {
            kind = "image";
            EXPECT_EQ(image->imageData->toString(), "bytes");
            EXPECT_EQ(image->imageUrl, std::optional<std::string>("u"));
        } else if (auto* page = dynamic_cast<WCWebpageObject*>(object)) {
            kind = "page";
            EXPECT_EQ(page->webpageUrl, std::optional<std::string>("u"));
        } else if (auto* video = dynamic_cast<WCVideoObject*>(object)) {
            kind = "video";
            EXPECT_EQ(video->videoUrl, std::optional<std::string>("u"));
        } else if (auto* extend = dynamic_cast<WCAppExtendObject*>(object)) {
            kind = "extend";
            EXPECT_EQ(extend->fileData->toString(), "bytes");
            // This kind has no field for an address, so the attachment's address travels as the
            // extra information.
            EXPECT_EQ(extend->extInfo, std::optional<std::string>("u"));
        }
        EXPECT_EQ(kind, c.object);
    }
}

TEST(QVWeChatAPI, WithoutTheMessengerEveryPostFails)
{
    // No scheme files are written for this device, so the probe finds nothing that could take a
    // record.
    MessengerDevice device(false);
    EXPECT_FALSE(QVWeChatAPI::isVerified());
    EXPECT_FALSE(QVSocial::isServiceVerified(QVSocialServiceTypeWeChatSession));
    Outcome outcome;
    QVSocial::postItem(textItem("T", "C"), QVSocialServiceTypeWeChatSession, outcome.success(), outcome.failure());
    QVSocial::postItem(textItem("T", "C"), QVSocialServiceTypeWeChatTimeline, outcome.success(), outcome.failure());
    EXPECT_EQ(outcome.successes, 0);
    // Checked without turning the run loop: with no messenger, both posts fail before postItem
    // returns.
    EXPECT_EQ(outcome.failures, 2);
}
