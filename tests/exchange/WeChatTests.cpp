/*
 * Drives the sending, receiving and registering code for messages exchanged with a messenger that
 * is played by a Python script. A test first prepares a device folder, makes that device current
 * and drops cached probes; messages then travel through files under that folder and through URLs.
 * The Messenger tests run the whole round trip with a launched application, while the
 * WeChatRecords tests call the record, pasteboard and registration code directly. The last large
 * test sends from one device in a child process and receives on another here. Device, sandbox
 * root, URL handler and bundle path are set globally, so the order of setup calls matters
 * throughout.
 */
#include "AppTestSupport.h"

#include "cg/BitmapContext.h"
#include "cg/Image.h"
#include "dev/Device.h"
#include "exchange/AppCommunicate.h"
#include "exchange/ExchangeImporter.h"
#include "exchange/ExchangePayload.h"
#include "exchange/WCApi.h"
#include "exchange/WCApiRegister.h"
#include "exchange/WeChatApiUtil.h"
#include "exchange/social/QVShareKit.h"
#include "exchange/social/QVSocial.h"
#include "kit/QVConfig.h"
#include "model/DataHandler.h"
#include "ns/Bundle.h"
#include "ns/NotificationCenter.h"
#include "ns/OperationQueue.h"
#include "ns/PropertyListSerialization.h"
#include "ns/Sandbox.h"
#include "support/TestEnvironment.h"
#include "ui/AlertView.h"
#include "ui/Pasteboard.h"
#include "ui/URLRouter.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Serves both as the application's ID and as its URL scheme: the tests open this string followed
// by "://" and also configure it as the share kit's scheme.
constexpr const char* kWeChatAppID = "wx3c7e19a05bd284f6";

// The same script is installed as the command behind the messenger's schemes and is also run
// directly, with "record" or "carry" as its first argument.
std::string messengerScript() { return (test::sourceDir() / "tests/exchange/messenger.py").string(); }

void writeWeChatPlist(const std::filesystem::path& path, const ns::Value& value)
{
    // The first write into a subfolder such as URLSchemes finds no folder there yet, so the
    // parents are created before the file.
    std::filesystem::create_directories(path.parent_path());
    test::writeFile(
        path, ns::PropertyListSerialization::dataWithPropertyList(value, ns::PropertyListFormat::XML)->toString());
}

// Prepares a device folder: its system version and the messenger script installed for the
// messenger's schemes. The application's own scheme is the application's to register.
void prepareDevice(const std::filesystem::path& root, const std::string& systemVersion)
{
    ns::Dictionary device;
    device.set("systemVersion", ns::Value(systemVersion));
    writeWeChatPlist(root / "device.plist", ns::Value(device));
    // device.plist has to be written before this line, because Device::load is given only the
    // folder. Probe results cached earlier still describe the previous device, so callers follow
    // prepareDevice with resetCachedProbesForTesting when they go on to use the probes.
    dev::Device::setCurrentForTesting(dev::Device::load(root.string()).release());
    // Both scheme files hold the same command, so either scheme leads to the same script. The
    // command is an array of program and argument, with the interpreter given by its absolute
    // path.
    ns::Dictionary command;
    command.set("command", ns::Value(ns::Array { ns::Value("/usr/bin/python3"), ns::Value(messengerScript()) }));
    writeWeChatPlist(root / "URLSchemes/weixin.plist", ns::Value(command));
    writeWeChatPlist(root / "URLSchemes/wechat.plist", ns::Value(command));
}

// Starts the application on the device as the runner does: its interface, then its launch.
void launch(apptest::Device& device)
{
    device.delegate->loadMainInterface();
    device.delegate->didFinishLaunchingWithOptions({});
    // Work that launching put on the run loop gets done here, before the caller changes
    // registration state or sends anything.
    device.environment.runUntilIdle();
}

// Bounded wait for something another process does; the main run loop keeps turning meanwhile.
bool eventually(ns::TestEnvironment& environment, const std::function<bool()>& condition)
{
    // The inner predicate never becomes true, so a turn ends by its 0.01 limit and not by the
    // condition. A thousand turns bound the wait at about 10 in the units of runUntil.
    for (int i = 0; i < 1000; ++i) {
        if (condition())
            return true;
        environment.runUntil([] { return false; }, 0.01);
    }
    // The condition may become true during the last turn, after its check at the top of the loop,
    // so it is tested once more.
    return condition();
}

// Gives the log's lines in file order, so back() is the latest message. Callers poll this while
// the messenger may not have written yet; a missing file therefore counts as an empty log and not
// as an error.
std::vector<std::string> messengerLog(const std::filesystem::path& root)
{
    std::vector<std::string> lines;
    if (!std::filesystem::exists(root / "messenger.log"))
        return lines;
    std::istringstream in(test::readFile(root / "messenger.log"));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Keeps requests and responses in order of arrival and shares their ownership, so a test can
// examine them after handleOpenURL has returned. Both respondsTo answers are true, which declares
// that this delegate takes either kind.
struct WeChatRecorder final : WCApiDelegate {
    bool respondsToOnReq() const override { return true; }
    bool respondsToOnResp() const override { return true; }
    void onReq(const std::shared_ptr<BaseReq>& request) override { requests.push_back(request); }
    void onResp(const std::shared_ptr<BaseResp>& response) override { responses.push_back(response); }
    std::vector<std::shared_ptr<BaseReq>> requests;
    std::vector<std::shared_ptr<BaseResp>> responses;
};

// Makes a real 16 by 16 JPEG. Arbitrary bytes would not do for a thumbnail: the limits test below
// expects the two bytes "xx" to be refused as no image.
ns::Data jpegThumbnail()
{
    auto context = cg::BitmapContext::create(cg::Size { 16, 16 }, 1);
    return context->makeImage()->jpegData(0.6).release();
}

// Runs its tests once for each system version given as the parameter, with the application
// launched and a handler that feeds opened URLs to WCApi. The handler captures this fixture, so
// TearDown must stop it before the recorder and answers are destroyed.
class Messenger : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override
    {
        prepareDevice(root.path(), GetParam());
        WeChatApiUtil::resetCachedProbesForTesting();
        launch(device);
        // Comes after the launch, so that the registration on the next line starts from reset
        // state and not from what the launch left behind.
        WCApi::resetForTesting();
        ASSERT_TRUE(WCApi::registerApp(std::string(kWeChatAppID)));
        // URLs that reach the router go to handleOpenURL. Its return values are kept in answers,
        // because a test can't see them otherwise when the messenger is the one opening the URL.
        ASSERT_FALSE(ui::URLRouter::shared()
                         .startReceiving([this](const std::string& url, const std::string&) {
                             answers.push_back(WCApi::handleOpenURL(url, &recorder));
                         })
                         .isError());
    }
    void TearDown() override { ui::URLRouter::shared().stopReceiving(); }

    apptest::Device device;
    // root and environment are references into device. Members are initialised in the order of
    // their declaration, so device has to stay above them.
    test::TempDir& root { device.root };
    ns::TestEnvironment& environment { device.environment };
    WeChatRecorder recorder;
    std::vector<bool> answers;
};

TEST_P(Messenger, SentMessagesAreRecordsTheMessengerAcceptsAndItsAnswersReachOnResp)
{
    EXPECT_TRUE(WCApi::isWCAppInstalled());
    EXPECT_TRUE(WCApi::isWCAppSupportApi());
    // The four requests cover plain text, an image, a web page and app-extend data. Only the page
    // sets a scene; the text case expects "0" in the log, which checks the default.
    auto text = std::make_shared<SendMessageToWCReq>();
    text->bText = true;
    text->text = "A note for you";
    auto image = std::make_shared<SendMessageToWCReq>();
    image->message = WCMediaMessage::message();
    image->message->title = "Timetable";
    image->message->thumbData = jpegThumbnail();
    auto imageObject = WCImageObject::object();
    imageObject->imageData = jpegThumbnail();
    image->message->mediaObject = imageObject;
    auto page = std::make_shared<SendMessageToWCReq>();
    page->message = WCMediaMessage::message();
    page->message->description = "Our app";
    auto pageObject = WCWebpageObject::object();
    pageObject->webpageUrl = "http://example.invalid/app";
    page->message->mediaObject = pageObject;
    page->scene = 1;
    auto extend = std::make_shared<SendMessageToWCReq>();
    extend->message = WCMediaMessage::message();
    extend->message->title = "Spring term";
    auto extendObject = WCAppExtendObject::object();
    extendObject->extInfo = "timetable";
    extendObject->fileData = ns::Data::fromString(std::string(100000, 'x'));
    extend->message->mediaObject = extendObject;

    struct Case {
        std::shared_ptr<SendMessageToWCReq> request;
        std::vector<std::string> expected; // fragments of the messenger's log line
    };
    // Where the size depends on the JPEG encoder, only the opening "<" of the logged byte count is
    // matched. The app-extend file has a known size, so its full "<100000 bytes>" is expected.
    std::vector<Case> cases {
        { text, { "\"command\": \"1020\"", "\"title\": \"A note for you\"", "\"scene\": \"0\"" } },
        { image, { "\"objectType\": \"2\"", "\"thumbData\": \"<", "\"fileData\": \"<" } },
        { page, { "\"objectType\": \"5\"", "\"mediaUrl\": \"http://example.invalid/app\"", "\"scene\": \"1\"" } },
        { extend, { "\"objectType\": \"7\"", "\"extInfo\": \"timetable\"", "\"fileData\": \"<100000 bytes>\"" } },
    };
    size_t n = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(n);
        ASSERT_TRUE(WCApi::sendReq(c.request));
        ++n;
        // One round trip is finished before the next request is sent. This keeps the counts in
        // step: after the nth answer there are n responses and n log lines, and the last of each
        // belongs to this case.
        ASSERT_TRUE(eventually(environment, [&] { return recorder.responses.size() == n; }));
        auto response = recorder.responses.back();
        ASSERT_NE(std::dynamic_pointer_cast<SendMessageToWCResp>(response), nullptr);
        EXPECT_EQ(response->errCode, 0) << "the messenger found no fault in the record";
        auto log = messengerLog(root.path());
        ASSERT_EQ(log.size(), n);
        EXPECT_NE(log.back().find("\"problems\": []"), std::string::npos) << log.back();
        for (auto& fragment : c.expected)
            EXPECT_NE(log.back().find(fragment), std::string::npos) << fragment << " in " << log.back();
        // The answer's account goes back with the next request, once.
        if (n > 1) {
            EXPECT_NE(log.back().find("\"account\": \"friend-account\""), std::string::npos);
        }
    }
    // One true for each of the four requests: the messenger's answers came in by URL, and
    // handleOpenURL accepted each of them exactly once.
    EXPECT_EQ(answers, std::vector<bool>(cases.size(), true));
}

TEST_P(Messenger, OpenedURLsAreDispatchedByTheirRecord)
{
    // Builds an incoming app-extend record that is accepted as it stands. The variants below copy
    // it and change fields, so their refusal comes from the changed fields alone.
    auto appExtend = [] {
        ns::Dictionary record;
        record.set("command", ns::Value("1010"));
        record.set("objectType", ns::Value("7"));
        record.set("extInfo", ns::Value("x"));
        record.set("fileData", ns::Value(ns::Data::fromString("bytes")));
        return record;
    };
    auto command = [](const char* code, const char* result = "0") {
        ns::Dictionary record;
        record.set("command", ns::Value(code));
        record.set("result", ns::Value(result));
        return record;
    };
    auto page = appExtend();
    page.set("objectType", ns::Value("5"));
    page.set("mediaUrl", ns::Value("http://x"));
    auto hugeExtInfo = appExtend();
    // 2049 characters is the same length that the test of written messages expects to be refused,
    // so the limit is checked for incoming records too.
    hugeExtInfo.set("extInfo", ns::Value(std::string(2049, 'e')));
    struct Case {
        const char* name;
        std::optional<ns::Dictionary> record;
        std::string url;
        bool answer;
        const char* delivered; // "req:<class>", "resp:<errCode>" or ""
    };
    // The answer and the delivery are separate results. An unknown command makes handleOpenURL
    // return true although the delegate gets nothing, whereas the web page and the overlong record
    // return false and deliver nothing.
    std::vector<Case> cases {
        { "launch", command("2040"), std::string(kWeChatAppID) + "://", true, "req:LaunchFromWCReq" },
        { "get message", command("2000"), std::string(kWeChatAppID) + "://", true, "req:GetMessageFromWCReq" },
        { "show app-extend", appExtend(), std::string(kWeChatAppID) + "://", true, "req:ShowMessageFromWCReq" },
        { "show a web page", page, std::string(kWeChatAppID) + "://", false, "" },
        { "show beyond the limits", hugeExtInfo, std::string(kWeChatAppID) + "://", false, "" },
        { "old answer", command("2010", "3"), std::string(kWeChatAppID) + "://", true, "resp:3" },
        { "answer", command("2020", "-2"), std::string(kWeChatAppID) + "://", true, "resp:-2" },
        { "unknown command", command("9999"), std::string(kWeChatAppID) + "://", true, "" },
        { "no record", std::nullopt, std::string(kWeChatAppID) + "://", false, "" },
        { "another scheme", command("2040"), "other://", false, "" },
    };
    // The handler installed by SetUp would also read records if a URL arrived, and a record can be
    // read only once. With it stopped, the direct calls below are the only readers.
    ui::URLRouter::shared().stopReceiving();
    test::TempDir work;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        recorder.requests.clear();
        recorder.responses.clear();
        // The script places the record, so the reading side is tested against the messenger's own
        // way of writing on either system version. Without a record nothing is placed, and that
        // case relies on the earlier iterations having used theirs up.
        if (c.record) {
            writeWeChatPlist(work / "record.plist", ns::Value(*c.record));
            test::run({ "/usr/bin/python3", messengerScript(), "record", root.path().string(), kWeChatAppID,
                (work / "record.plist").string() });
        }
        EXPECT_EQ(WCApi::handleOpenURL(c.url, &recorder), c.answer);
        // Reduces what arrived to one string. A response replaces a request if both came, "?"
        // marks a request of some other class, and an empty string means that nothing was
        // delivered.
        std::string delivered;
        if (!recorder.requests.empty()) {
            auto* request = recorder.requests[0].get();
            delivered = "req:"
                + std::string(dynamic_cast<LaunchFromWCReq*>(request)  ? "LaunchFromWCReq"
                        : dynamic_cast<GetMessageFromWCReq*>(request)  ? "GetMessageFromWCReq"
                        : dynamic_cast<ShowMessageFromWCReq*>(request) ? "ShowMessageFromWCReq"
                                                                       : "?");
        }
        if (!recorder.responses.empty())
            delivered = "resp:" + std::to_string(recorder.responses[0]->errCode);
        EXPECT_EQ(delivered, c.delivered);
        bool again = WCApi::handleOpenURL(std::string(kWeChatAppID) + "://", &recorder);
        EXPECT_EQ(again, c.url == "other://") << "a record is read once; one for another URL is left waiting";
    }
}

TEST_P(Messenger, ShareKitChatAndTimelineSharesAreRecordsTheMessengerTakes)
{
    // The share kit gets its scheme from the configuration, so this must be set before
    // canShareToWeChat is asked. The value is the ID registered in SetUp, which lets the answers
    // reach the recorder as well.
    ns::Dictionary config;
    config.set(QVSocialTencentWechatUrlScheme, ns::Value(kWeChatAppID));
    QVConfig::defaultConfig().setConfigs(config);
    EXPECT_TRUE(QVShareKit::canShareToWeChat());
    std::vector<std::string> outcomes;
    // Both observers write to the same list, so the comparison at the end checks the order of the
    // successes and, at the same time, that no failure was posted.
    auto succeeded
        = ns::NotificationCenter::defaultCenter().addObserver(QVShareServicePostSucceedNotification, {}, nullptr,
            [&](const ns::Notification& n) { outcomes.push_back("ok " + std::to_string(n.object.integerValue())); });
    auto failed = ns::NotificationCenter::defaultCenter().addObserver(QVShareServicePostFailedNotification, {}, nullptr,
        [&](const ns::Notification& n) { outcomes.push_back("failed " + std::to_string(n.object.integerValue())); });
    auto photo = cg::BitmapContext::create(cg::Size { 8, 8 }, 1)->makeImage();
    auto& kit = QVShareKit::sharedManager();
    kit.shareToWeChatWithTitle(std::string("Spring"), std::string("Week 3"), photo, photo);
    // Each share waits for the messenger's answer, which comes back on the same pasteboard.
    auto answered = [&](size_t n) {
        // The log line shows that the messenger took the share, and the response shows that its
        // answer was read here. Waiting for the log alone could let the next share start while the
        // answer is still on the pasteboard.
        return eventually(
            environment, [&] { return messengerLog(root.path()).size() == n && recorder.responses.size() == n; });
    };
    ASSERT_TRUE(answered(1));
    kit.shareToWeChatTimelineWithTitle(std::string("Spring"), std::string("Week 3"), nullptr, nullptr);
    ASSERT_TRUE(answered(2));
    // The app-extend timetable goes to a chat at once, encrypted: not the plain archive's size.
    kit.shareToWeChatSessionWithData(ns::Data::fromString(std::string(1000, 'a')), std::string("veltrane://t"),
        std::string("Spring"), std::string("from Lin"), nullptr);
    ASSERT_TRUE(answered(3));
    auto log = messengerLog(root.path());
    // Prints one line for each share. Some log lines nest their fields under "record" and others
    // have them at the top level, so the fallback handles both; a field that is absent prints as
    // None.
    auto fields = test::python(R"(
import json, sys
for line in sys.argv[1:]:
    r = json.loads(line)
    record = r.get('record', r)
    print(r['problems'], record.get('scene'), record.get('objectType'), record.get('fileData'))
)",
        log);
    // The photo travels as its PNG bytes in scene 0. The timeline share without images has scene 1
    // and neither an object type nor file data. In the third, 1000 bytes become 1008, because
    // padding fills the last 16-byte cipher block: 63 * 16 = 1008.
    EXPECT_EQ(fields,
        "[] 0 2 <" + std::to_string(photo->pngData()->length())
            + " bytes>\n[] 1 None None\n"
              "[] 0 7 <1008 bytes>\n");
    // Three shares produce only two notifications.
    EXPECT_EQ(outcomes, (std::vector<std::string> { "ok 2", "ok 3" }));
}

// The two versions lie on either side of iOS 7, where the place for records changes, so the round
// trips above are run with both ways of storing.
INSTANTIATE_TEST_SUITE_P(SystemVersions, Messenger, ::testing::Values("6.1", "7.0"));

// Gives the record and registration code a prepared 7.0 device without launching the application
// or installing a URL handler. A test that needs another version calls prepareDevice again and
// then resets the probes.
class WeChatRecords : public ::testing::Test {
protected:
    void SetUp() override
    {
        ns::Sandbox::setDeviceRoot(root.path().string());
        prepareDevice(root.path(), "7.0");
        WeChatApiUtil::resetCachedProbesForTesting();
    }
    test::TempDir root;
    ns::TestEnvironment environment;
};

TEST_F(WeChatRecords, TheLimitsOfWrittenMessages)
{
    // Starts from a message that passes, with an address as the one thing it carries, and lets the
    // case alter a single field. The "nothing to carry" case removes that address and so leaves
    // the object empty.
    auto media = [](std::function<void(WCMediaMessage&, WCAppExtendObject&)> change) {
        auto message = WCMediaMessage::message();
        auto object = WCAppExtendObject::object();
        object->url = "http://x";
        change(*message, *object);
        message->mediaObject = object;
        return message;
    };
    ns::Data thumbnail = jpegThumbnail();
    auto padded = [&](size_t size) {
        ns::Data data = thumbnail;
        data.setLength(size); // bytes after the end of a JPEG are ignored by its decoder
        return data;
    };
    struct Case {
        const char* name;
        std::shared_ptr<WCMediaMessage> message;
        bool accepted;
    };
    // Title, thumbnail and file are tested on both sides of their limits: 512, 32768 and 10485760
    // pass, and one more is refused. Description, tag name, address and ext info are tested only
    // with a length that is refused.
    std::vector<Case> cases {
        { "plain", media([](auto&, auto&) {}), true },
        { "title at the limit", media([](auto& m, auto&) { m.title = std::string(512, 't'); }), true },
        { "title beyond", media([](auto& m, auto&) { m.title = std::string(513, 't'); }), false },
        { "title counted in UTF-16 units", media([](auto& m, auto&) {
             // The units are 257 + 128 + 2 + 125 = 512, as the emoji takes two in UTF-16. In UTF-8
             // it takes four bytes, making 514, so a check that counted bytes would refuse this
             // title.
             m.title = std::string(257 * 1, 'a') + std::string(128, ' ') + "\xF0\x9F\x98\x80" + std::string(125, 'b');
         }),
            true },
        { "description beyond", media([](auto& m, auto&) { m.description = std::string(1025, 'd'); }), false },
        { "thumbnail at the limit", media([&](auto& m, auto&) { m.thumbData = padded(32768); }), true },
        { "thumbnail beyond", media([&](auto& m, auto&) { m.thumbData = padded(32769); }), false },
        { "thumbnail that is no image", media([](auto& m, auto&) { m.thumbData = ns::Data::fromString("xx"); }),
            false },
        { "tag name beyond", media([](auto& m, auto&) { m.mediaTagName = std::string(65, 'g'); }), false },
        { "nothing to carry", media([](auto&, auto& o) { o.url.reset(); }), false },
        { "address beyond", media([](auto&, auto& o) { o.url = std::string(10241, 'u'); }), false },
        { "ext info beyond", media([](auto&, auto& o) { o.extInfo = std::string(2049, 'e'); }), false },
        { "file at the limit", media([](auto&, auto& o) { o.fileData = ns::Data(std::vector<uint8_t>(10485760)); }),
            true },
        { "file beyond", media([](auto&, auto& o) { o.fileData = ns::Data(std::vector<uint8_t>(10485761)); }), false },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh record for each case keeps fields written by an earlier message, accepted or
        // refused, from affecting the next result.
        AppCommunicateData record;
        record.initCommonField(1010);
        EXPECT_EQ(record.makeMediaMessage(c.message), c.accepted);
    }
    auto other = WCMediaMessage::message();
    other->mediaObject = std::make_shared<WCAuthInternal>();
    AppCommunicateData record;
    EXPECT_FALSE(record.makeMediaMessage(other)) << "an object that is no media object";

    struct TextCase {
        std::string text;
        bool accepted;
    };
    // Text does not pass through makeMediaMessage, so its bounds are checked through reqToData: an
    // empty text is refused, 10240 characters pass and 10241 do not.
    for (auto& c : std::vector<TextCase> {
             { "", false }, { std::string(10240, 'a'), true }, { std::string(10241, 'a'), false } }) {
        auto request = std::make_shared<SendMessageToWCReq>();
        request->bText = true;
        request->text = c.text;
        AppCommunicateData text;
        EXPECT_EQ(text.reqToData(request), c.accepted) << c.text.size();
    }
}

TEST_F(WeChatRecords, SystemVersionDecidesWhereRecordsGo)
{
    struct Case {
        const char* version;
        bool ios7;
    };
    // 6.9 and 7.0 fix the boundary, while 7.0.1 and 6.1.3 check that a third version part does not
    // disturb the comparison.
    for (auto c : { Case { "6.9", false }, Case { "7.0", true }, Case { "7.0.1", true }, Case { "6.1.3", false } }) {
        SCOPED_TRACE(c.version);
        prepareDevice(root.path(), c.version);
        // The answer of isiOS7plus may be held from the previous version in the loop, so it has to
        // be dropped after each change of device.
        WeChatApiUtil::resetCachedProbesForTesting();
        EXPECT_EQ(WeChatApiUtil::isiOS7plus(), c.ios7);
    }
    // Before iOS 7 the bytes travel apart, and a read takes whatever bytes wait there.
    prepareDevice(root.path(), "6.0");
    WeChatApiUtil::resetCachedProbesForTesting();
    // The record written below has no file data of its own, so "stale" can only come from this
    // separate store. It was stored under another ID and is still returned, which shows that the
    // bytes are not matched to the application.
    AppCommunicate::setFileData(ns::Data::fromString("stale"), std::string("other"));
    AppCommunicateData record;
    record.initCommonField(2040);
    ASSERT_TRUE(AppCommunicate::setPropertyList(record.propertList(), std::string(kWeChatAppID)));
    auto read = AppCommunicate::appCommunicateDataForAppID(std::string(kWeChatAppID));
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->command(), 2040u);
    EXPECT_EQ(read->fileData->toString(), "stale");
    EXPECT_EQ(AppCommunicate::appCommunicateDataForAppID(std::string(kWeChatAppID)), nullptr) << "consumed";
}

TEST_F(WeChatRecords, RegistrationEntryKeepsOthersAndTheFirstLaunch)
{
    // Another application registered first, as the messenger would find it.
    test::python("import plistlib,os,sys\n"
                 "d=os.path.join(sys.argv[1],'Pasteboards','wechat_register'); os.makedirs(d)\n"
                 "open(os.path.join(d,'content'),'wb').write(plistlib.dumps({'wxother':{'appID':'wxother'}},fmt="
                 "plistlib.FMT_BINARY))\n",
        { root.path().string() });
    ASSERT_TRUE(WCApiRegister::registerApp(std::string(kWeChatAppID), std::string("Timetables")));
    // Moves the clock 3600 on between the two registrations. The entry must then show that same
    // difference between its launch times, which proves that the first one was kept and only the
    // last one updated.
    environment.advance(3600);
    // A description of 1025 characters does not make the registration fail; the entry read back
    // below simply has no field for it.
    ASSERT_TRUE(WCApiRegister::registerApp(std::string(kWeChatAppID), std::string(1025, 'd')));
    auto entry = test::python("import plistlib,sys,json\n"
                              "d=plistlib.loads(open(sys.argv[1]+'/Pasteboards/wechat_register/content','rb').read())\n"
                              "e=d['"
            + std::string(kWeChatAppID)
            + "']\n"
              "print(sorted(d), sorted(e), e['appName'], int(e['laststLaunchTime'])-int(e['firstLaunchTime']))\n",
        { root.path().string() });
    // The other application's entry is still listed, so registering adds to the stored dictionary
    // and does not replace it.
    EXPECT_EQ(entry,
        "['wx3c7e19a05bd284f6', 'wxother'] ['appID', 'appIdentifier', 'appName', 'firstLaunchTime', "
        "'laststLaunchTime'] Veltrane 3600\n");
    EXPECT_FALSE(WCApiRegister::registerApp(std::nullopt));
}

TEST_F(WeChatRecords, TheIconRule)
{
    struct Case {
        const char* name;
        // An absent optional leaves the key out of Info.plist, whereas an empty vector writes an
        // empty array. The cases need both, since a missing list and an empty one are different
        // inputs.
        std::optional<std::vector<std::string>> iconFiles;
        std::optional<std::string> iconFile;
        double scale;
        const char* expected;
    };
    std::vector<Case> cases {
        { "retina picks @2x", std::vector<std::string> { "Icon.png", "Icon@2x.png" }, std::nullopt, 2, "Icon@2x.png" },
        { "plain picks the other", std::vector<std::string> { "Icon@2x.png", "Small.png" }, std::nullopt, 1,
            "Small.png" },
        { "no fit takes the last", std::vector<std::string> { "A@2x.png", "B@2x.png" }, std::nullopt, 1, "B@2x.png" },
        { "empty list", std::vector<std::string> {}, std::nullopt, 2, "Icon@2x.png" },
        { "single icon file", std::nullopt, std::string("App.png"), 1, "App.png" },
        { "nothing named", std::nullopt, std::nullopt, 1, "Icon.png" },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir bundle;
        ns::Dictionary info;
        info.set("CFBundleIdentifier", ns::Value("com.example.icons"));
        if (c.iconFiles) {
            ns::Array files;
            for (auto& file : *c.iconFiles)
                files.push_back(ns::Value(file));
            info.set("CFBundleIconFiles", ns::Value(files));
        }
        if (c.iconFile)
            info.set("CFBundleIconFile", ns::Value(*c.iconFile));
        writeWeChatPlist(bundle / "Info.plist", ns::Value(info));
        ns::Bundle::setMainBundlePath(bundle.path().string());
        ns::Dictionary screen;
        screen.set("scale", ns::Value(c.scale));
        ns::Dictionary device;
        device.set("screen", ns::Value(screen));
        // Replaces the device.plist written by SetUp with one that has only a screen scale. The
        // device must be loaded again and the probes reset before the icon is asked for, or the
        // previous scale could still be in use.
        writeWeChatPlist(root / "device.plist", ns::Value(device));
        dev::Device::setCurrentForTesting(dev::Device::load(root.path().string()).release());
        WeChatApiUtil::resetCachedProbesForTesting();
        EXPECT_EQ(WCApiRegister::getIconString(), bundle.path().string() + "/" + c.expected);
        // The main bundle path is global, while this bundle folder belongs to one iteration, so
        // the path is changed before the folder's object goes out of scope.
        ns::Bundle::setMainBundlePath("");
    }
}

TEST(WCApiParams, PartsWithoutEqualsAreSkipped)
{
    // "flag" has no equals sign and is left out. "b=x=y" is split at its first equals sign only,
    // giving "x=y", and "=empty" is kept under an empty key. The keys stay in the order of the
    // string.
    auto params = WCApi::parseURLParams("a=1&flag&b=x=y&=empty");
    EXPECT_EQ(params.keys(), std::vector<std::string>({ "a", "b", "" }));
    EXPECT_EQ(params.get("b").string(), "x=y");
}

// Device A's part: the application there sends the encrypted timetable in the file `payload` to a
// friend through the messenger. Answers whether the messenger took it.
bool sendFromDeviceA(const std::string& root, const std::string& payload)
{
    // Changes the global sandbox root and current device, which is why the caller runs this in a
    // child process: the parent then keeps its own state for device B.
    ns::Sandbox::setDeviceRoot(root);
    prepareDevice(root, "6.1");
    if (!WCApi::registerApp(std::string(kWeChatAppID)))
        return false;
    auto request = std::make_shared<SendMessageToWCReq>();
    request->message = WCMediaMessage::message();
    request->message->title = "Spring term";
    auto object = WCAppExtendObject::object();
    object->extInfo = "timetable";
    object->fileData = ns::Data::fromString(test::readFile(payload));
    request->message->mediaObject = object;
    return WCApi::sendReq(request);
}

// The application on device A sends a timetable to a friend; the messenger carries it to device B,
// where it arrives as a request to show an app-extend message whose bytes the importer takes.
TEST(MessengerBetweenDevices, AnAppExtendTimetableTravelsFromDeviceAToDeviceB)
{
    // Device A is this case again, in a process of its own.
    if (test::isOwnProcess())
        ::_exit(sendFromDeviceA(getenv("MESSENGER_TEST_DEVICE"), getenv("MESSENGER_TEST_PAYLOAD")) ? 0 : 1);
    test::TempDir a;
    test::TempDir work;
    auto archivePath = work / "archive";
    test::python(test::readFile(test::sourceDir() / "tests/exchange/payloads.py"),
        { "author", "timetable", archivePath.string() });
    // openssl takes the key in hex, so the sixteen added digits are eight zero bytes at its end.
    // The initialisation vector's 32 digits give the 16 bytes of one cipher block.
    auto key = apptest::hex(ExchangePayloadKey) + std::string(16, '0');
    auto encrypted = test::run(
        { "openssl", "enc", "-aes-256-cbc", "-K", key, "-iv", std::string(32, '0') }, test::readFile(archivePath));
    ASSERT_EQ(encrypted.exitCode, 0);
    test::writeFile(work / "payload", encrypted.out);

    pid_t child = test::startOwnProcess(
        { { "MESSENGER_TEST_DEVICE", a.path().string() }, { "MESSENGER_TEST_PAYLOAD", (work / "payload").string() } });
    ASSERT_GT(child, 0);
    int status = 0;
    ::waitpid(child, &status, 0);
    // WEXITSTATUS has a meaning only after a normal exit, so WIFEXITED is tested first; a child
    // ended by a signal fails here too.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    apptest::Device b;
    auto outbox = a / "messenger-outbox.plist";
    // Waiting for the child covers only the sending application. The messenger is a process of its
    // own and may write its outbox later, so the file is polled for before it is carried over.
    ASSERT_TRUE(eventually(b.environment, [&] { return std::filesystem::exists(outbox); }))
        << "the messenger took the message on device A";

    prepareDevice(b.root.path(), "7.0");
    WeChatApiUtil::resetCachedProbesForTesting();
    launch(b);
    // The handler holds the application weakly, so the router does not keep it alive; a URL that
    // arrives after it is gone is ignored.
    std::weak_ptr<VLAppDelegate> application = b.delegate;
    ASSERT_FALSE(ui::URLRouter::shared()
                     .startReceiving([application](const std::string& url, const std::string& source) {
                         if (auto delegate = application.lock())
                             delegate->openURL(url, source);
                     })
                     .isError());
    auto carried = test::run(
        { "/usr/bin/python3", messengerScript(), "carry", a.path().string(), b.root.path().string(), kWeChatAppID });
    ASSERT_EQ(carried.exitCode, 0) << carried.err;
    // A zero exit code from "carry" says only that the script finished. The import becomes pending
    // once the URL has passed through the run loop, and the question can't be answered before
    // that.
    ASSERT_TRUE(b.environment.runUntil([&] { return b.delegate->hasPendingImport(); }, 10));
    ui::URLRouter::shared().stopReceiving();
    // The person adds what the question offers.
    ASSERT_TRUE(ui::AlertView::pressButton(1));
    // The item is stored with one save on the data queue, off the main thread.
    ASSERT_TRUE(b.environment.runUntil([] { return !DataHandler::dataOperationQueue()->operationCount(); }));
    // An empty data queue does not mean that follow-up work on the main loop has run, so that is
    // let finish before the database is queried.
    b.environment.runUntilIdle();
    EXPECT_EQ(b.sql("SELECT tableName FROM Veltrane WHERE tableName = 'Spring term';"), "Spring term\n");
    EXPECT_EQ(b.sql("SELECT count(*) FROM Course;"), "2\n");
}

} // namespace

namespace {

TEST_F(WeChatRecords, AFailedStoreIsNotReportedAsStored)
{
    // With a version before 7 the record and its file bytes are stored apart, so one half can fail
    // while the other succeeds.
    prepareDevice(root.path(), "6.0");
    WeChatApiUtil::resetCachedProbesForTesting();
    auto record = std::make_shared<AppCommunicateData>();
    record->initCommonField(2040);
    record->fileData = ns::Data::fromString("bytes");
    // This first store has to succeed, so that the later false can be put down to the blocked
    // folder and not to the record or the setup.
    ASSERT_TRUE(AppCommunicate::setAppCommunicateData(record, std::string(kWeChatAppID)));
    // The record half cannot be written any more (a file stands where its pasteboard's folder
    // goes), while the file half still can.
    auto pasteboard = root / "Pasteboards/wechat_data";
    std::filesystem::remove_all(pasteboard);
    test::writeFile(pasteboard, "not a folder");
    EXPECT_FALSE(AppCommunicate::setAppCommunicateData(record, std::string(kWeChatAppID)));
}

TEST_F(WeChatRecords, OversizedRecordsAreLeftUnparsed)
{
    ns::Dictionary record;
    record.set("command", ns::Value("2040"));
    // The file data alone is as large as the limit, so the surrounding keys and format push the
    // serialised whole beyond it. The assertion on the length below confirms this before the
    // result is relied on.
    record.set("fileData", ns::Value(ns::Data(std::vector<uint8_t>(WCLimits::kRecord))));
    ns::Dictionary all;
    all.set(kWeChatAppID, ns::Value(record));
    auto data = ns::PropertyListSerialization::dataWithPropertyList(ns::Value(all), ns::PropertyListFormat::Binary);
    ASSERT_GT(data->length(), WCLimits::kRecord);
    ASSERT_FALSE(ui::Pasteboard::generalPasteboard()->setData(*data, "content").isError());
    EXPECT_EQ(AppCommunicate::appCommunicateDataForAppID(std::string(kWeChatAppID)), nullptr);
    // A record that is read gets used up, but one over the limit must stay where it is: the
    // content still has its full length after the refused read.
    EXPECT_EQ(ui::Pasteboard::generalPasteboard()->dataForPasteboardType("content")->length(), data->length());
}

} // namespace
