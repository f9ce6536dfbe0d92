/*
 * Runs posts, follows and sign-ins of both Weibo services against a local server and checks two
 * sides: the outcome told to the caller and the requests the server recorded. The fixture starts a
 * server for each of its cases and points both services at it; a sign-in is made by handing over a
 * redirect address. A case picks the server's answers by path, makes its calls, turns the run loop
 * until a success or failure block ran, and then reads the requests. That list keeps growing
 * within a case, so checks start from the count noted before a call or from a known position. The
 * text-fitting case needs no server and compares its results with an oracle's.
 */
#include "SocialTestSupport.h"
#include "WeiboTestServer.h"

#include "LocalServers.h"
#include "app/WeiboFollowServiceBridge.h"
#include "cg/BitmapContext.h"
#include "cg/Image.h"
#include "exchange/social/QVSinaWeiboAPI.h"
#include "exchange/social/QVTencentWeiboAPI.h"
#include "exchange/social/WeiboOperation.h"
#include "kit/NSString+QVKit.h"
#include "kit/QVConfig.h"
#include "kit/QVFollowListProvider.h"
#include "kitui/TipBoxView.h"
#include "net/Connection.h"
#include "ns/OperationQueue.h"
#include "ns/String.h"
#include "screens/info/QVSinaWeiboFollowViewController.h"
#include "sec/Digest.h"
#include "ui/Label.h"

#include <chrono>
#include <set>
#include <sstream>
#include <thread>

using namespace socialtest;

namespace {

// Its Chinese part means that a post carrying it also shows non-ASCII text coming through the form
// encoding unharmed.
constexpr const char* kSignature = "来自课程表 Veltrane";
constexpr const char* kServiceRedirect = "https://api.weibo.invalid/oauth2/default.html";

// Form and query values arrive as lists, since a key may be repeated. Comparing with a list of one
// therefore also shows that the key was sent just once.
ns::Value singleValue(const std::string& value) { return ns::Value(ns::Array { ns::Value(value) }); }

// Counters rather than flags, so a block that ran twice, or both blocks running for one call,
// would show up in the numbers.
struct ServiceOutcome {
    int successes { 0 };
    int failures { 0 };
    bool done() const { return successes + failures > 0; }
};

// Both services talk to the same server and are told apart by path, token and signature. Nothing
// is signed in at the start, so a case calls the sign-in it needs.
class Weibo : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp() keeps the test body from running, so the cases may use the
        // server without checking it.
        server = WeiboServer::start();
        ASSERT_TRUE(server);
        auto config = socialtest::sinaWeiboConfig(server->host(), kServiceRedirect);
        config.set(QVSocialSinaWeiboSignature, ns::Value(kSignature));
        config.set(QVSocialTencentWeiboApiUrl, ns::Value(server->host()));
        config.set(QVSocialTencentWeiboAppKey, ns::Value("987654321"));
        config.set(QVSocialTencentWeiboAppSecret, ns::Value("fedcba9876543210fedcba9876543210"));
        config.set(QVSocialTencentWeiboRedirectUrl, ns::Value(kServiceRedirect));
        config.set(QVSocialTencentWeiboSignature, ns::Value("via Veltrane"));
        QVConfig::defaultConfig().setConfigs(config);
    }

    // The token is sent as 2.00tok%2Ben and must come out as 2.00tok+en: unescaped once, with the
    // plus not taken for a space. The same lifetime goes into remind_in and expires_in, while the
    // expiry checks further down depend on expires_in.
    void signInSina(const char* expiresIn = "3600")
    {
        auto url = ns::URL::URLWithString(std::string(kServiceRedirect)
            + "#access_token=2.00tok%2Ben&remind_in=" + expiresIn + "&expires_in=" + expiresIn + "&uid=1904178193");
        ASSERT_TRUE(QVSinaWeiboAPI::handleSignInResponse(*url));
    }
    // This service's answer has an openid and an openkey beside the token. An empty state is
    // accepted, and the lifetime of 604800 seconds is seven days.
    void signInTencent()
    {
        auto url = ns::URL::URLWithString(
            std::string(kServiceRedirect) + "#access_token=qqtok&expires_in=604800&openid=OPENID42&openkey=KEY&state=");
        ASSERT_TRUE(QVTencentWeiboAPI::handleSignInResponse(*url));
    }

    // Posts through the registry and turns the main run loop until a block ran.
    ServiceOutcome post(const std::shared_ptr<QVSocialItem>& item, QVSocialServiceType type)
    {
        ServiceOutcome outcome;
        // Both blocks hold references to the local outcome, so this helper must not return while
        // the queue could still run one of them.
        QVSocial::postItem(
            item, type, [&] { ++outcome.successes; }, [&](const std::optional<ns::Error>&) { ++outcome.failures; });
        EXPECT_TRUE(device.environment.runUntil([&] { return outcome.done(); }, 60));
        // Waits beyond the first block until the share queue has run out. A second call of a block
        // would still be counted, and the server's list is complete when the caller reads it.
        EXPECT_TRUE(socialtest::shareQueueRanOut(device.environment));
        return outcome;
    }

    // Declared ahead of the server, so it is there before SetUp() runs and goes after the server
    // has been destroyed.
    Device device;
    std::unique_ptr<WeiboServer> server;
};

// A null pointer leaves that part unset, which is not the same as setting it to an empty text.
std::shared_ptr<QVSocialItem> item(const char* title, const char* caption)
{
    auto result = QVSocialItem::create();
    if (title)
        result->setTitle(std::string(title));
    if (caption)
        result->setCaption(std::string(caption));
    return result;
}

// A real, if blank, JPEG of 32 by 24, whose bytes can be hashed and compared with what reaches the
// server.
ns::Data jpeg()
{
    auto context = cg::BitmapContext::create(cg::Size { 32, 24 }, 1);
    return context->makeImage()->jpegData(0.8).release();
}

} // namespace

// Refusals, server errors, a dropped connection and an absent server all have to end in one
// failure and no success.
TEST_F(Weibo, APostSucceedsOnlyWhenTheServerAnsweredWith2xx)
{
    signInSina();
    struct Case {
        const char* behaviour;
        bool succeeds;
    };
    for (auto c : { Case { "ok", true }, Case { "400", false }, Case { "403", false }, Case { "500", false },
             Case { "expired", false }, Case { "close", false } }) {
        SCOPED_TRACE(c.behaviour);
        server->setBehaviour({ { "*", c.behaviour } });
        // Marks where this round's requests begin, as the server's list is not emptied between
        // rounds.
        auto before = server->requests().size();
        auto outcome = post(item("Exam", "Maths at 9 & bring a pen"), QVSocialServiceTypeSinaWeibo);
        EXPECT_EQ(outcome.successes, c.succeeds ? 1 : 0);
        EXPECT_EQ(outcome.failures, c.succeeds ? 0 : 1);
        auto received = server->requests();
        // At least one more, not exactly one: a connection the server closes is tried again by the
        // client, so that round may leave two entries.
        ASSERT_GT(received.size(), before);
        auto& request = received[before];
        EXPECT_EQ(request["method"].string(), "POST");
        EXPECT_EQ(request["path"].string(), "/2/statuses/update.json");
        EXPECT_EQ(request["headers"]["authorization"].string(), "OAuth2 2.00tok+en");
        EXPECT_EQ(request["form"]["kind"].string(), "urlencoded");
        EXPECT_EQ(request["form"]["fields"].count(), 1u);
        // Title, caption and the configured signature are joined by single spaces. The '&' in the
        // caption would end the field early if it were not escaped, and the field count above
        // would then be off.
        EXPECT_EQ(request["form"]["fields"]["status"],
            singleValue(std::string("Exam Maths at 9 & bring a pen ") + kSignature));
    }
    // No server at all.
    server->stop();
    auto outcome = post(item("Exam", "Maths"), QVSocialServiceTypeSinaWeibo);
    // With the server gone there is no status to judge by, and the caller must still hear of the
    // failure exactly once.
    EXPECT_EQ(outcome.failures, 1);
    EXPECT_EQ(outcome.successes, 0);
}

TEST_F(Weibo, APictureGoesAsAMultipartUploadAndOtherAttachmentsAsText)
{
    signInSina();
    auto picture = jpeg();
    auto image = QVSocialAttachment::create(QVSocialAttachmentTypeImage);
    image->setData(picture);
    auto withPicture = item("Timetable", nullptr);
    // The item's own signature takes the place of the configured one: the status expected below
    // has "#mine#" and the link, but not kSignature.
    withPicture->setSignature(std::string("#mine#"));
    withPicture->setSourceURL(std::string("https://example.invalid/t/1"));
    withPicture->setAttachments(QVSocialAttachments { image });
    EXPECT_EQ(post(withPicture, QVSocialServiceTypeSinaWeibo).successes, 1);

    auto page = QVSocialAttachment::create(QVSocialAttachmentTypeWebpage);
    page->setURL(std::string("https://example.invalid/"));
    auto pageFirst = item("Page", nullptr);
    // The picture stands second here, behind a web page, and the post goes out as plain text.
    // Having an image somewhere in the list is not enough for an upload.
    pageFirst->setAttachments(QVSocialAttachments { page, image });
    EXPECT_EQ(post(pageFirst, QVSocialServiceTypeSinaWeibo).successes, 1);

    // An image known only by its address has no bytes to upload, so this post must take the text
    // path as well.
    auto noData = QVSocialAttachment::create(QVSocialAttachmentTypeImage);
    noData->setURL(std::string("https://example.invalid/a.jpg"));
    auto imageWithoutData = item("Empty image", nullptr);
    imageWithoutData->setAttachments(QVSocialAttachments { noData });
    // Refusing the text path alone makes the expected failure a sign of the route: an upload would
    // not have met this answer.
    server->setBehaviour({ { "/2/statuses/update.json", "403" } });
    EXPECT_EQ(post(imageWithoutData, QVSocialServiceTypeSinaWeibo).failures, 1);

    auto received = server->requests();
    // Three posts, three requests. The fixed positions used below depend on no request having been
    // repeated.
    ASSERT_EQ(received.size(), 3u);
    auto& upload = received[0];
    EXPECT_EQ(upload["path"].string(), "/2/statuses/upload.json");
    EXPECT_EQ(upload["form"]["kind"].string(), "multipart");
    EXPECT_EQ(upload["form"]["fields"]["status"], singleValue("Timetable #mine# https://example.invalid/t/1"));
    auto& file = upload["form"]["files"]["pic"];
    EXPECT_EQ(file["type"].string(), "image/jpeg");
    // The file name is the device's clock in whole seconds with ".jpg" behind it, which the test
    // clock makes predictable.
    EXPECT_EQ(file["filename"].string(), std::to_string(int64_t(kUnixNow)) + ".jpg");
    // Equal hashes show that the picture's bytes went through the multipart body unchanged,
    // without being encoded again.
    EXPECT_EQ(file["sha256"].string(), sec::Digest::hex(sec::Digest::sha256(picture.span())));
    EXPECT_EQ(upload["headers"]["authorization"].string(), "OAuth2 2.00tok+en");
    for (size_t i : { 1, 2 }) {
        EXPECT_EQ(received[i]["path"].string(), "/2/statuses/update.json");
        EXPECT_EQ(received[i]["form"]["kind"].string(), "urlencoded");
    }
    EXPECT_EQ(received[1]["form"]["fields"]["status"], singleValue(std::string("Page ") + kSignature));
}

// The operation sends one request for each account and reports a single outcome for the lot. An
// empty list is a failure too, and sends nothing.
TEST_F(Weibo, AFollowSucceedsWhenEveryAccountWasFollowed)
{
    signInSina();
    struct Case {
        std::vector<std::string> uids;
        const char* behaviour;
        bool succeeds;
    };
    for (auto& c : std::vector<Case> { { { "1001", "1002" }, "ok", true }, { { "1003" }, "500", false },
             { { "1004" }, "close", false }, { {}, "ok", false } }) {
        SCOPED_TRACE(c.behaviour);
        server->setBehaviour({ { "*", c.behaviour } });
        auto before = server->requests().size();
        auto operation = SinaWeiboFollowOperation::create();
        // The token was not passed in: the operation took it from the stored sign-in when it was
        // created, so signing in has to come first.
        EXPECT_EQ(operation->accessToken(), std::optional<std::string>("2.00tok+en"));
        // Filled before the operation is queued, because once it is on the queue it may start at
        // any moment.
        operation->pendingList().insert(c.uids.begin(), c.uids.end());
        ServiceOutcome outcome;
        operation->setSuccessBlock([&] { ++outcome.successes; });
        operation->setFailureBlock([&](const std::optional<ns::Error>&) { ++outcome.failures; });
        QVSocial::sharedInstance().shareQueue()->addOperation(operation);
        ASSERT_TRUE(device.environment.runUntil([&] { return outcome.done(); }, 60));
        EXPECT_EQ(outcome.successes, c.succeeds ? 1 : 0);
        auto received = server->requests();
        std::vector<std::string> followed;
        for (size_t i = before; i < received.size(); ++i) {
            EXPECT_EQ(received[i]["path"].string(), "/2/friendships/create.json");
            followed.push_back(received[i]["form"]["fields"]["uid"][size_t(0)].string());
        }
        // A closed connection is tried once more by the client.
        followed.erase(std::unique(followed.begin(), followed.end()), followed.end());
        EXPECT_EQ(followed, c.uids);
    }
    // One refused follow among several is a failure, even when the last one went through.
    test::writeFile(server->behaviourPath(), R"({"/2/friendships/create.json": ["403", "ok"]})");
    auto operation = SinaWeiboFollowOperation::create();
    operation->pendingList().insert({ "1", "2", "3" });
    bool failed = false;
    operation->setFailureBlock([&](const std::optional<ns::Error>&) { failed = true; });
    QVSocial::sharedInstance().shareQueue()->addOperation(operation);
    EXPECT_TRUE(device.environment.runUntil([&] { return failed; }, 60));
    // The failure block having run does not by itself show that the queue is done, so the requests
    // are read only after it ran out.
    ASSERT_TRUE(socialtest::shareQueueRanOut(device.environment));
    auto received = server->requests();
    ASSERT_GE(received.size(), 3u);
    // The last request is for the third account, so the refusal of the first did not end the
    // round.
    EXPECT_EQ(received.back()["form"]["fields"]["uid"], singleValue("3")) << "every account was still tried";
}

TEST_F(Weibo, TheFollowScreenFollowsExactlyTheTickedAccountsAndThanks)
{
    signInSina();
    server->setBehaviour({ { "*", "ok" } });
    // The screen reaches the follow code through this shared service. It is process-wide, so it is
    // taken out again at the end, like the follow list.
    QVWeiboFollowService::setShared(std::make_shared<WeiboFollowServiceBridge>());
    ns::Array feed;
    // One uid is a number and two are texts, and both forms must work. The number 2002 has to
    // reach the server as the text "2002".
    for (auto& [uid, checked] : std::vector<std::pair<ns::Value, bool>> {
             { ns::Value("2001"), true }, { ns::Value(int64_t(2002)), false }, { ns::Value("2003"), true } }) {
        ns::Dictionary entry;
        entry.set("name", ns::Value("Account " + uid.stringValue()));
        entry.set("uid", uid);
        entry.set("checked", ns::Value(checked));
        feed.push_back(ns::Value(std::move(entry)));
    }
    QVFollowListProvider::defaultProvider().setFollowList(feed);
    auto screen = ui::ViewController::create<QVSinaWeiboFollowViewController>();
    // Called for its effect: a view controller builds its view on first use, and the rows can be
    // tapped only once the table is there.
    screen->view();
    // A tap flips the row's tick. The feed starts with 2001 on, 2002 off and 2003 on; these two
    // taps turn the first off and the second on, which leaves 2002 and 2003.
    screen->tableView()->tapRow({ 0, 0 }); // off
    screen->tableView()->tapRow({ 0, 1 }); // on
    auto before = server->requests().size();
    screen->commitFollow();
    // The shared tip box may still read "Followed" from an earlier case: the follow is over once
    // the queue ran out.
    ASSERT_TRUE(socialtest::shareQueueRanOut(device.environment));
    ASSERT_TRUE(TipBoxView::sharedTipBox()->label());
    EXPECT_EQ(TipBoxView::sharedTipBox()->label()->text(), "Followed");
    auto received = server->requests();
    // A set, since neither the order of the follows nor a repeated request matters here, only
    // which accounts were asked for.
    std::set<std::string> followed;
    for (size_t i = before; i < received.size(); ++i) {
        EXPECT_EQ(received[i]["path"].string(), "/2/friendships/create.json");
        followed.insert(received[i]["form"]["fields"]["uid"][size_t(0)].string());
    }
    EXPECT_EQ(followed, (std::set<std::string> { "2002", "2003" }));
    EXPECT_EQ(TipBoxView::sharedTipBox()->descLabel()->text(), "Thanks for Support");
    // Both shared objects are put back to nothing, so neither the bridge nor this list is met by a
    // later case.
    QVWeiboFollowService::setShared(nullptr);
    QVFollowListProvider::defaultProvider().setFollowList(std::nullopt);
}

TEST_F(Weibo, TheSignInIsStoredAndExpires)
{
    // Builds a new request on each call, so the form mirrors the sign-in state of that moment.
    // Python's parse_qs reads the body, which gives a list for each key and leaves out keys with
    // blank values. If its output cannot be read as JSON, an empty value comes back and the
    // comparisons fail.
    auto signInForm = [&] {
        auto request = QVSinaWeiboAPI::requestForSignIn();
        EXPECT_TRUE(request);
        EXPECT_EQ(request->url.absoluteString(), "https://" + server->host() + "/oauth2/authorize");
        auto out = test::python("import json,sys,urllib.parse\n"
                                "print(json.dumps(urllib.parse.parse_qs(sys.stdin.read())))\n",
            {}, request->HTTPBody->toString());
        return ns::JSONSerialization::JSONObjectWithBytes(out).valueOr(ns::Value());
    };
    auto form = signInForm();
    EXPECT_EQ(form["redirect_uri"], singleValue(kServiceRedirect));
    EXPECT_EQ(form["client_id"], singleValue("123456789"));
    EXPECT_EQ(form["response_type"], singleValue("token"));
    EXPECT_EQ(form["display"], singleValue("mobile"));
    EXPECT_EQ(form["forcelogin"], singleValue("true"));
    // An exact count, so any further field with a value in the form would fail here.
    EXPECT_EQ(form.count(), 5u) << "no app secret";

    // Incomplete answers store nothing.
    for (auto* answer : { "#access_token=a&remind_in=1&expires_in=5", "#access_token=&remind_in=1&uid=2",
             "#remind_in=1&uid=2&expires_in=5", "#access_token=a&remind_in=1&uid=%C3" }) {
        // In turn: no uid, an empty token, no token at all, and a uid whose escape decodes to the
        // lone byte C3, which is not valid UTF-8. The missing lifetime in some of them is not the
        // reason for the refusal, as an answer without one is accepted further down.
        SCOPED_TRACE(answer);
        auto url = ns::URL::URLWithString(std::string(kServiceRedirect) + answer);
        ASSERT_TRUE(url);
        EXPECT_FALSE(QVSinaWeiboAPI::handleSignInResponse(*url));
    }
    EXPECT_EQ(device.storedDefaults().count(), 0u);

    signInSina("3600");
    auto stored = device.storedDefaults();
    EXPECT_EQ(stored[QVShareServiceSinaWeiboVerified], ns::Value(true));
    EXPECT_EQ(stored[QVShareServiceSinaWeiboAccessToken].string(), "2.00tok+en");
    EXPECT_EQ(stored[QVShareServiceSinaWeiboRemindIn].string(), "3600");
    EXPECT_EQ(stored[QVShareServiceSinaWeiboUID].string(), "1904178193");
    // What is stored is the moment of expiry, the clock plus the lifetime, and not the lifetime
    // itself. Remind_in, by contrast, is kept as the text that came.
    EXPECT_EQ(stored[QVShareServiceSinaWeiboExpireTime].integerValue(), int64_t(kUnixNow) + 3600);
    EXPECT_FALSE(stored.dictionary().contains(QVShareServiceSinaWeiboAccessSecret));
    EXPECT_TRUE(QVSinaWeiboAPI::isAvailable());
    EXPECT_EQ(signInForm()["forcelogin"], singleValue("true"));

    // An hour on, the token has run out: a post fails at once and nothing reaches the server.
    device.environment.advance(3600);
    // The clock has moved by exactly the lifetime, so the sign-in counts as expired from the very
    // second of its expiry and not one later.
    EXPECT_TRUE(QVSinaWeiboAPI::isExpired());
    // Verified and expired are separate answers. Running out does not undo the sign-in, yet the
    // service is no longer available, and a verified but expired state is what changes the sign-in
    // form below.
    EXPECT_TRUE(QVSinaWeiboAPI::isVerified());
    EXPECT_FALSE(QVSocial::isServiceAvailable(QVSocialServiceTypeSinaWeibo));
    ServiceOutcome outcome;
    // Posted directly and not through the fixture's post(), which turns the run loop. Here the
    // failure has to come inside the call, before the loop had a chance to run.
    QVSocial::postItem(
        item("A", "B"), QVSocialServiceTypeSinaWeibo, [&] { ++outcome.successes; },
        [&](const std::optional<ns::Error>&) { ++outcome.failures; });
    EXPECT_EQ(outcome.failures, 1) << "before the call returned";
    EXPECT_EQ(QVSocial::sharedInstance().shareQueue()->operationCount(), 0u);
    EXPECT_TRUE(server->requests().empty());
    // Forcelogin is missing only in this state of the Sina checks, signed in but expired. Before a
    // sign-in, while one is valid and after revoking, it is sent.
    EXPECT_FALSE(signInForm().dictionary().contains("forcelogin")) << "an expired sign-in signs in again";

    // Revoking forgets the sign-in but keeps the expiry.
    QVSocial::revokeService(QVSocialServiceTypeSinaWeibo);
    stored = device.storedDefaults();
    EXPECT_EQ(stored[QVShareServiceSinaWeiboVerified], ns::Value(false));
    EXPECT_FALSE(stored.dictionary().contains(QVShareServiceSinaWeiboAccessToken));
    EXPECT_FALSE(stored.dictionary().contains(QVShareServiceSinaWeiboUID));
    EXPECT_EQ(stored[QVShareServiceSinaWeiboExpireTime].integerValue(), int64_t(kUnixNow) + 3600);
    EXPECT_EQ(signInForm()["forcelogin"], singleValue("true"));

    // An answer without a lifetime is expired at once.
    ASSERT_TRUE(QVSinaWeiboAPI::handleSignInResponse(
        *ns::URL::URLWithString(std::string(kServiceRedirect) + "#access_token=t&remind_in=5&uid=7")));
    // The token and uid are enough to count as verified; without expires_in the sign-in is
    // accepted but has already run out.
    EXPECT_TRUE(QVSinaWeiboAPI::isVerified());
    EXPECT_TRUE(QVSinaWeiboAPI::isExpired());
    // A lifetime beyond any clock is stored as the latest time there is, not a wrapped one.
    ASSERT_TRUE(QVSinaWeiboAPI::handleSignInResponse(*ns::URL::URLWithString(
        std::string(kServiceRedirect) + "#access_token=t&remind_in=5&uid=7&expires_in=99999999999999999999999")));
    // The lifetime is far beyond 64 bits, and adding the clock to the largest 64-bit value would
    // overflow as well. Both steps have to stop at the maximum.
    EXPECT_EQ(device.storedDefaults()[QVShareServiceSinaWeiboExpireTime].integerValue(), INT64_MAX);
    // A lifetime in the past, however far, is an expired sign-in (and no overflow on the way).
    for (auto* lifetime : { "-04800", "-99999999999999999999999" }) {
        ASSERT_TRUE(QVSinaWeiboAPI::handleSignInResponse(*ns::URL::URLWithString(
            std::string(kServiceRedirect) + "#access_token=t&remind_in=5&uid=7&expires_in=" + lifetime)));
        // The clock stands 3600 past kUnixNow, so a lifetime of -4800 ends at kUnixNow - 1200. The
        // leading zero must not make it octal: reading would stop at the 8 and give -4, an end at
        // kUnixNow + 3596, which fails this check. The very long negative number must stay in the
        // past instead of wrapping round to the future.
        EXPECT_LT(device.storedDefaults()[QVShareServiceSinaWeiboExpireTime].integerValue(), int64_t(kUnixNow));
        EXPECT_TRUE(QVSinaWeiboAPI::isExpired()) << lifetime;
    }
}

TEST_F(Weibo, TencentCallsCarryTheOAuth2ParametersInTheQuery)
{
    // Token and openid are there, but an empty openkey makes the answer incomplete and it is
    // refused.
    EXPECT_FALSE(QVTencentWeiboAPI::handleSignInResponse(
        *ns::URL::URLWithString(std::string(kServiceRedirect) + "#access_token=a&openid=b&openkey=&expires_in=9")));
    signInTencent();
    EXPECT_TRUE(QVSocial::isServiceAvailable(QVSocialServiceTypeTencentWeibo));
    // The two paths answer differently, so the outcomes below also tell which way each post went:
    // text is accepted and a picture meets the 500.
    server->setBehaviour({ { "/api/t/add", "ok" }, { "/api/t/add_pic", "500" } });
    EXPECT_EQ(post(item("Exam", "Physics"), QVSocialServiceTypeTencentWeibo).successes, 1);
    auto image = QVSocialAttachment::create(QVSocialAttachmentTypeImage);
    image->setData(jpeg());
    auto withPicture = item("Picture", nullptr);
    withPicture->setAttachments(QVSocialAttachments { image });
    EXPECT_EQ(post(withPicture, QVSocialServiceTypeTencentWeibo).failures, 1) << "HTTP 500";

    auto received = server->requests();
    ASSERT_EQ(received.size(), 2u);
    for (auto& request : received) {
        auto& query = request["query"];
        EXPECT_EQ(query["oauth_consumer_key"], singleValue("987654321"));
        EXPECT_EQ(query["access_token"], singleValue("qqtok"));
        EXPECT_EQ(query["openid"], singleValue("OPENID42"));
        EXPECT_EQ(query["oauth_version"], singleValue("2.a"));
        EXPECT_EQ(query["scope"], singleValue("all"));
        // Only the presence of a single client address is checked, not its value. Together with
        // the count of six this shows that nothing else, such as the app secret, travels in the
        // query.
        EXPECT_EQ(query["clientip"].count(), 1u);
        EXPECT_EQ(query.count(), 6u);
        EXPECT_EQ(request["headers"]["authorization"].string(), "OAuth2 qqtok");
    }
    EXPECT_EQ(received[0]["path"].string(), "/api/t/add");
    auto& fields = received[0]["form"]["fields"];
    // The OAuth values stay in the query, so the form of a text post holds just the format and the
    // content. The content ends with this service's own configured signature, not the Sina one.
    EXPECT_EQ(fields.count(), 2u);
    EXPECT_EQ(fields["format"], singleValue("json"));
    EXPECT_EQ(fields["content"], singleValue("Exam Physics via Veltrane"));
    EXPECT_EQ(received[1]["path"].string(), "/api/t/add_pic");
    EXPECT_EQ(received[1]["form"]["kind"].string(), "multipart");
    // The name has the same clock value as a Sina upload but starts with "photo_".
    EXPECT_EQ(received[1]["form"]["files"]["pic"]["filename"].string(),
        "photo_" + std::to_string(int64_t(kUnixNow)) + ".jpg");

    // The sign-in page and revoking, which forgets the expiry too.
    auto request = QVTencentWeiboAPI::requestForSignIn();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->url.path(), "/cgi-bin/oauth2/authorize");
    auto body = request->HTTPBody->toString();
    EXPECT_EQ(body.find("forcelogin"), std::string::npos);
    EXPECT_NE(body.find("appfrom=ios"), std::string::npos);
    QVTencentWeiboAPI::revoke();
    // With the stored expiry gone the service reads as expired, the same answer as for a sign-in
    // that ran out. Revoking the Sina service leaves its expiry stored.
    EXPECT_TRUE(QVTencentWeiboAPI::isExpired());
    EXPECT_FALSE(device.storedDefaults().dictionary().contains(QVShareServiceTencentWeiboExpireTime));
}

// Each case is fitted twice, by weiboPostText() here and by the oracle from the same fields, and
// the two must agree. A few results are also written out by hand, so that agreement is not the
// only proof.
TEST(WeiboText, FittingTo140UnitsMatchesTheDocumentedCountAndCut)
{
    Device device;
    auto repeat = [](const std::string& s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i)
            out += s;
        return out;
    };
    const std::string emoji = "\xF0\x9F\x98\x80";
    // Twenty full-width characters fill 20 of the 140 units. With the space in front, the trailer
    // takes 21 and leaves 119 for the body.
    const std::string signature20 = repeat("签", 20);
    struct Case {
        // Each part is optional, so a case can tell a part that is absent from one that is set.
        // The last, the configured signature, is an argument to the fitting function and not a
        // part of the item.
        std::optional<std::string> title, caption, captionRaw, signature, sourceURL, configured;
    };
    std::vector<Case> cases {
        { "A", "B", {}, {}, {}, signature20 },
        { {}, repeat("中", 150), {}, {}, {}, signature20 },
        { {}, repeat("a", 238), {}, {}, {}, signature20 },
        { {}, repeat("a", 240), {}, {}, {}, signature20 },
        { "Title", repeat("b", 300), {}, std::string(""), "https://example.invalid/a/very/long/link", signature20 },
        { {}, repeat("x", 200), {}, std::string("mine"), "https://t.invalid/1", {} },
        { {}, {}, repeat("中", 140), {}, {}, signature20 },
        { {}, {}, repeat("中", 141), {}, {}, signature20 },
        { {}, {}, repeat("a", 279) + "中", {}, {}, {} },
        // An emoji across the cut is kept or dropped whole.
        { {}, {}, repeat("中", 139) + emoji + "z", {}, {}, {} },
        { {}, repeat("a", 237) + emoji + "tail", {}, {}, {}, signature20 },
        { {}, repeat(emoji, 80), {}, {}, {}, {} },
        // A trailer longer than the whole allowance leaves the body whole.
        { "T", "C", {}, repeat("长", 150), {}, {} },
        { "Only a title", {}, {}, {}, {}, {} },
        { {}, {}, {}, {}, {}, {} },
        { {}, {}, {}, {}, "https://l.invalid", {} },
    };
    ns::Array list;
    // Optional, because an item may yield no text to post at all; that must stay distinct from a
    // text that is empty.
    std::vector<std::optional<std::string>> ours;
    for (auto& c : cases) {
        ns::Dictionary entry;
        // Leaves an absent part out of the dictionary altogether, so the oracle sees the same
        // difference between absent and set as the item does.
        auto put = [&](const char* key, const std::optional<std::string>& value) {
            if (value)
                entry.set(key, ns::Value(*value));
        };
        put("title", c.title);
        put("caption", c.caption);
        put("captionRaw", c.captionRaw);
        put("signature", c.signature);
        put("sourceURL", c.sourceURL);
        put("configured", c.configured);
        list.push_back(ns::Value(entry));
        auto item = QVSocialItem::create();
        item->setTitle(c.title);
        item->setCaption(c.caption);
        item->setCaptionRaw(c.captionRaw);
        item->setSignature(c.signature);
        item->setSourceURL(c.sourceURL);
        ours.push_back(weiboPostText(*item, c.configured));
    }
    test::TempDir work;
    writePlist(work / "items.plist", ns::Value(list));
    auto expected = oracle({ "fit", (work / "items.plist").string() });
    // Has to stop the case when it fails, since the loop below pairs results with cases by
    // position.
    ASSERT_EQ(expected.count(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        if (expected[i].isNull()) {
            // A null from the oracle stands for no text, and nothing at all must have been
            // produced here either.
            EXPECT_EQ(ours[i], std::nullopt);
            continue;
        }
        ASSERT_TRUE(ours[i]);
        EXPECT_EQ(*ours[i], expected[i].string());
        // A cut made by bytes could fall inside a character; this catches a broken sequence on its
        // own account, whatever the oracle says.
        EXPECT_TRUE(ns::isValidUtf8(*ours[i]));
    }
    // The documented examples, spelled out.
    EXPECT_EQ(*ours[0], "A B " + signature20);
    // The 150 characters are cut to 119, and 119 + 1 + 20 makes exactly 140.
    EXPECT_EQ(*ours[1], repeat("中", 119) + " " + signature20);
    // Two ASCII letters share a unit, so 238 of them take 119 and just fit without a cut. The next
    // case has 240, which would take 120, and loses two.
    EXPECT_EQ(*ours[2], repeat("a", 238) + " " + signature20);
    EXPECT_EQ(*ours[3], repeat("a", 238) + " " + signature20);
    EXPECT_EQ(*ours[6], repeat("中", 140));
    // Without a signature appended to a raw caption the whole 140 is open to it: 140 characters
    // stay as they are and the 141st is dropped.
    EXPECT_EQ(*ours[7], repeat("中", 140));
    EXPECT_EQ(*ours[9], repeat("中", 139)) << "the emoji would need 2 units where 1 is left";
}

TEST_F(Weibo, TheGetCallAnswersTheStatusOrNothingWithoutAServer)
{
    signInSina();
    // The named path takes its own answer and "*" covers the others, so a second path can be
    // refused without changing the behaviour in between.
    server->setBehaviour({ { "/2/account/get_uid.json", "ok" }, { "*", "400" } });
    QVSinaWeiboAPI api(std::string("2.00tok+en"), std::nullopt);
    auto ok = api._performOAuthGetRequestWithPath("/2/account/get_uid.json");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->statusCode, 200);
    ASSERT_TRUE(ok->body);
    EXPECT_NE(ok->body->toString().find("posted"), std::string::npos);
    auto refused = api._performOAuthGetRequestWithPath("/2/other.json");
    // A refusal is still an answer, with its status to read. No answer at all comes back only when
    // the server cannot be reached, as at the end of this case.
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->statusCode, 400);
    auto received = server->requests();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0]["method"].string(), "GET");
    EXPECT_EQ(received[0]["headers"]["authorization"].string(), "OAuth2 2.00tok+en");
    EXPECT_EQ(received[0]["headers"]["user-agent"].string(), "Quorv");
    // The Tencent follow goes where the Sina one does, with the OAuth 2 query.
    signInTencent();
    QVTencentWeiboAPI tencent(std::string("qqtok"), std::nullopt);
    server->setBehaviour({ { "*", "ok" } });
    EXPECT_TRUE(tencent.followWithUID("77"));
    received = server->requests();
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[2]["path"].string(), "/2/friendships/create.json");
    EXPECT_EQ(received[2]["query"]["openid"], singleValue("OPENID42"));
    EXPECT_EQ(received[2]["form"]["fields"]["uid"], singleValue("77"));
    // Without an open id nothing is sent and the call fails.
    QVTencentWeiboAPI::revoke();
    // Has the same token as before, but revoking removed the stored openid, so the call must fail
    // before a request is made. The count staying at three shows it.
    QVTencentWeiboAPI anonymous(std::string("qqtok"), std::nullopt);
    EXPECT_FALSE(anonymous.updateWithOAuth("x"));
    EXPECT_EQ(server->requests().size(), 3u);

    server->stop();
    EXPECT_FALSE(api._performOAuthGetRequestWithPath("/2/account/get_uid.json"));
}

// These helpers need neither server nor sign-in: they take text apart and scale a picture.
TEST(QVSinaWeiboAPI, SmallHelpers)
{
    // A repeated key keeps its last value, so a is 3. A piece without '=' is dropped, so c is
    // missing, and a value ends at a second '=', so d is 4 and not "4=5".
    auto parsed = QVSinaWeiboAPI::dictionaryFromStringParam(std::string("a=1&b=2&c&a=3&d=4=5"));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->get("a").string(), "3");
    EXPECT_EQ(parsed->get("b").string(), "2");
    EXPECT_EQ(parsed->get("d").string(), "4");
    EXPECT_FALSE(parsed->contains("c"));
    EXPECT_FALSE(QVSinaWeiboAPI::dictionaryFromStringParam(std::nullopt));
    // The value runs from behind the given prefix to the next '&' and is then unescaped, so
    // "o%20k" becomes "o k".
    EXPECT_EQ(QVTencentWeiboAPI::getStringFromUrl(std::string("x://y?a=1&openid=o%20k&b=2"), "openid="),
        std::optional<std::string>("o k"));
    EXPECT_FALSE(QVTencentWeiboAPI::getStringFromUrl(std::nullopt, "openid="));

    // Scaling keeps the aspect; an image that already fits is answered as it is.
    auto context = cg::BitmapContext::create(cg::Size { 200, 100 }, 1);
    auto image = context->makeImage();
    // The same image object is expected back, not an equal copy. A limit above the image's width
    // must not enlarge it either.
    EXPECT_EQ(imageByScalingAspectToFitWidth(image, 200), image);
    EXPECT_EQ(imageByScalingAspectToFitWidth(image, 300), image);
    auto scaled = imageByScalingAspectToFitWidth(image, 50);
    ASSERT_TRUE(scaled);
    // 50 is a quarter of the width of 200, so the height of 100 comes down to 25.
    EXPECT_EQ(scaled->pixelWidth(), 50u);
    EXPECT_EQ(scaled->pixelHeight(), 25u);
}
