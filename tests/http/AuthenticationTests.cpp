#include "HTTPTestSupport.h"

#include "net/ProxyConfiguration.h"
#include "ns/Thread.h"

using servers::Apache;
using servers::ScriptServer;

namespace {

class HTRequestAuthentication : public testing::TestWithParam<Mode> {
protected:
    void SetUp() override
    {
        apache = Apache::start();
        ASSERT_TRUE(apache);
    }
    std::shared_ptr<HTRequest> request(const std::string& path)
    {
        return HTRequest::requestWithURL(urlOf(apache->url(path)));
    }
    std::unique_ptr<Apache> apache;
};

} // namespace

TEST_P(HTRequestAuthentication, BasicAndDigestSucceedWithTheRightCredentials)
{
    for (auto* area : { "basic", "digest" }) {
        SCOPED_TRACE(area);
        auto path = std::string("/") + area + "/secret.txt";
        auto first = request(path);
        first->setUsername(Apache::user());
        first->setPassword(Apache::password());
        runRequest(first, GetParam());
        ASSERT_FALSE(first->error()) << first->error()->description();
        EXPECT_EQ(first->responseStatusCode(), 200);
        EXPECT_EQ(body(*first), std::string("the ") + area + " secret\n");
        EXPECT_EQ(first->authenticationScheme(), std::string(area) == "basic" ? "Basic" : "Digest");
        EXPECT_EQ(first->authenticationRealm(), std::string(area) + " realm");

        // The session store answers the next request to the server before any challenge.
        auto second = request(path);
        runRequest(second, GetParam());
        ASSERT_FALSE(second->error()) << second->error()->description();
        EXPECT_EQ(second->responseStatusCode(), 200);
        EXPECT_EQ(second->authenticationRetryCount(), 0);
    }
}

TEST_P(HTRequestAuthentication, RefusedCredentialsFailWithCode3AndLeaveTheSessionStore)
{
    for (auto* area : { "basic", "digest" }) {
        SCOPED_TRACE(area);
        auto wrong = request(std::string("/") + area + "/secret.txt");
        wrong->setUsername(Apache::user());
        wrong->setPassword("not the password");
        runRequest(wrong, GetParam());
        ASSERT_TRUE(wrong->error());
        EXPECT_EQ(wrong->error()->code(), HTAuthenticationErrorType);
        EXPECT_EQ(wrong->error()->localizedDescription(), "Authentication needed");
        EXPECT_EQ(wrong->responseStatusCode(), 401);
        for (auto& record : HTRequest::sessionCredentialsStore())
            EXPECT_NE(record->credentials->password, "not the password");
    }
}

TEST_P(HTRequestAuthentication, WithoutCredentialsTheDelegateIsAskedOnlyForAsynchronousRequests)
{
    auto delegate = std::make_shared<CredentialsDelegate>();
    delegate->user = Apache::user();
    delegate->secret = Apache::password();
    auto asking = request("/digest/secret.txt");
    asking->setDelegate(delegate);
    if (GetParam() == Mode::Synchronous) {
        asking->startSynchronous();
        ASSERT_TRUE(asking->error());
        EXPECT_EQ(asking->error()->code(), HTAuthenticationErrorType);
        EXPECT_EQ(delegate->asked.load(), 0);
        return;
    }
    asking->startAsynchronous();
    ASSERT_TRUE(runMainUntil([&] { return delegate->done.load(); }));
    ASSERT_FALSE(asking->error()) << asking->error()->description();
    EXPECT_EQ(delegate->asked.load(), 1);
    EXPECT_FALSE(delegate->offMainThread.load());
    EXPECT_EQ(body(*asking), "the digest secret\n");

    // A delegate that gives up fails the request with code 3.
    HTRequest::clearSession();
    auto refused = std::make_shared<CredentialsDelegate>();
    auto giveUp = request("/basic/secret.txt");
    giveUp->setDelegate(refused);
    giveUp->startAsynchronous();
    ASSERT_TRUE(runMainUntil([&] { return refused->done.load(); }));
    ASSERT_TRUE(giveUp->error());
    EXPECT_EQ(giveUp->error()->code(), HTAuthenticationErrorType);
    EXPECT_EQ(refused->asked.load(), 1);
}

TEST_P(HTRequestAuthentication, CredentialsInTheURLWinAndKeychainCredentialsOutliveTheSession)
{
    auto withURL = HTRequest::requestWithURL(
        urlOf("http://ada:s3cret%20pass@127.0.0.1:" + std::to_string(apache->port()) + "/basic/secret.txt"));
    withURL->setUsername("someone");
    withURL->setPassword("else");
    runRequest(withURL, GetParam());
    ASSERT_FALSE(withURL->error()) << withURL->error()->description();

    HTRequest::clearSession();
    auto saving = request("/digest/secret.txt");
    saving->setUsername(Apache::user());
    saving->setPassword(Apache::password());
    saving->setUseKeychainPersistence(true);
    runRequest(saving, GetParam());
    ASSERT_FALSE(saving->error());
    auto saved = HTRequest::savedCredentialsForHost("127.0.0.1", apache->port(), "http", "digest realm");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->username, Apache::user());

    HTRequest::clearSession();
    auto fromKeychain = request("/digest/secret.txt");
    fromKeychain->setUseKeychainPersistence(true);
    runRequest(fromKeychain, GetParam());
    ASSERT_FALSE(fromKeychain->error()) << fromKeychain->error()->description();
    HTRequest::removeCredentialsForHost("127.0.0.1", apache->port(), "http", "digest realm");
    EXPECT_FALSE(HTRequest::savedCredentialsForHost("127.0.0.1", apache->port(), "http", "digest realm"));
}

TEST_P(HTRequestAuthentication, NTLMAnswersTheServersChallengeOnOneConnection)
{
    auto server = ScriptServer::start("ntlm_server.py", { "ada", "LAB", "Pa55word" });
    ASSERT_TRUE(server);
    struct Case {
        const char* user;
        const char* domain;
        const char* password;
        bool succeeds;
    };
    const Case cases[] = {
        { "LAB\\ada", "", "Pa55word", true }, // the domain comes from the user name
        { "ada", "LAB", "Pa55word", true },
        { "ada", "", "Pa55word", false }, // no domain: the empty one
        { "LAB\\ada", "", "wrong", false },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.user) + " " + c.domain + " " + c.password);
        HTRequest::clearSession();
        auto ntlm = HTRequest::requestWithURL(urlOf(server->url("/private")));
        ntlm->setUsername(c.user);
        ntlm->setDomain(c.domain);
        ntlm->setPassword(c.password);
        runRequest(ntlm, GetParam());
        if (c.succeeds) {
            ASSERT_FALSE(ntlm->error()) << ntlm->error()->description();
            EXPECT_EQ(body(*ntlm), "hello LAB\\ada");
            EXPECT_EQ(ntlm->authenticationScheme(), "NTLM");
        } else {
            ASSERT_TRUE(ntlm->error());
            EXPECT_EQ(ntlm->error()->code(), HTAuthenticationErrorType);
            // Credentials are applied at most twice: negotiate, then authenticate.
            EXPECT_EQ(ntlm->authenticationRetryCount(), 2);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(, HTRequestAuthentication, testing::Values(Mode::Synchronous, Mode::Asynchronous), modeName);

TEST(HTRequestAuthenticationSafety, CredentialsAreNotGivenToTheServerARedirectLeadsTo)
{
    auto apache = Apache::start();
    ASSERT_TRUE(apache);
    auto nginx = servers::Nginx::start(apache->port());
    ASSERT_TRUE(nginx);
    auto redirected = HTRequest::requestWithURL(urlOf(nginx->url("/redirect/other-host")));
    redirected->setUsername(Apache::user());
    redirected->setPassword(Apache::password());
    redirected->setAuthenticationScheme("Basic");
    redirected->startSynchronous();
    ASSERT_FALSE(redirected->error()) << redirected->error()->description();
    EXPECT_EQ(redirected->url()->port(), apache->port());
    EXPECT_FALSE(redirected->responseHeader("X-Seen-Authorization"));
}

namespace {

// Answers every challenge, of the server or of the proxy, from the main thread with the next
// password of its list; once the list is used up it gives up.
class ChangingAnswers : public Recorder {
public:
    bool respondsToSelector(HTSelector selector) const override
    {
        return selector == HTSelector::authenticationNeededForRequest
            || selector == HTSelector::proxyAuthenticationNeededForRequest || Recorder::respondsToSelector(selector);
    }
    void authenticationNeededForRequest(HTRequest& request) override { answer(request, false); }
    void proxyAuthenticationNeededForRequest(HTRequest& request) override { answer(request, true); }

    std::string user;
    std::vector<std::string> passwords;
    std::atomic<int> asked { 0 };

private:
    void answer(HTRequest& request, bool proxy)
    {
        size_t index = size_t(asked++);
        if (index >= passwords.size()) {
            request.cancelAuthentication();
            return;
        }
        if (proxy) {
            request.setProxyUsername(user);
            request.setProxyPassword(passwords[index]);
        } else {
            request.setUsername(user);
            request.setPassword(passwords[index]);
        }
        request.retryUsingSuppliedCredentials();
    }
};

// Who asks for credentials: the server behind an area of Apache, or squid in front of nginx.
struct ChallengerCase {
    const char* name;
    const char* area; // nullptr: the proxy asks
};

void PrintTo(const ChallengerCase& c, std::ostream* os) { *os << c.name; }

const ChallengerCase kChallengers[] = {
    { "basic_server", "basic" },
    { "digest_server", "digest" },
    { "proxy", nullptr },
};

class HTRequestAskingAgain : public testing::TestWithParam<ChallengerCase> {
protected:
    void SetUp() override
    {
        HTRequest::clearSession();
        if (GetParam().area) {
            apache = Apache::start();
            ASSERT_TRUE(apache);
            user = Apache::user();
            password = Apache::password();
            return;
        }
        nginx = servers::Nginx::start();
        squid = servers::Proxy::startSquid(true);
        ASSERT_TRUE(nginx && squid);
        user = servers::Proxy::user();
        password = servers::Proxy::password();
    }
    std::shared_ptr<HTRequest> challenged()
    {
        if (apache)
            return HTRequest::requestWithURL(urlOf(apache->url(std::string("/") + GetParam().area + "/secret.txt")));
        auto request = HTRequest::requestWithURL(urlOf(nginx->url("/proxy-headers")));
        request->setProxyHost("127.0.0.1");
        request->setProxyPort(squid->port());
        request->setProxyType(net::kCFProxyTypeHTTP);
        request->setShouldPresentProxyAuthenticationDialog(false);
        return request;
    }
    std::unique_ptr<Apache> apache;
    std::unique_ptr<servers::Nginx> nginx;
    std::unique_ptr<servers::Proxy> squid;
    std::string user, password;
};

} // namespace

// Refused credentials bring the question back; the answer given then is the one sent.
TEST_P(HTRequestAskingAgain, TheSecondAnswerOfTheDelegateIsSent)
{
    auto delegate = std::make_shared<ChangingAnswers>();
    delegate->user = user;
    delegate->passwords = { "not the password", password };
    auto request = challenged();
    request->setDelegate(delegate);
    request->startAsynchronous();
    ASSERT_TRUE(runMainUntil([&] { return delegate->done.load(); }));
    ASSERT_FALSE(request->error()) << request->error()->description();
    EXPECT_EQ(request->responseStatusCode(), 200);
    EXPECT_EQ(delegate->asked.load(), 2);
}

// A request waiting for the delegate's answer ends when it is cancelled: it fails as cancelled, and
// an answer that comes later does not bring it back.
TEST_P(HTRequestAskingAgain, CancellingEndsTheWaitForCredentials)
{
    struct Holding : ChangingAnswers {
        void authenticationNeededForRequest(HTRequest&) override { ++asked; }
        void proxyAuthenticationNeededForRequest(HTRequest&) override { ++asked; }
    };
    auto delegate = std::make_shared<Holding>();
    auto request = challenged();
    request->setDelegate(delegate);
    request->startAsynchronous();
    ASSERT_TRUE(runMainUntil([&] { return delegate->asked.load() == 1; }));
    request->cancel();
    ASSERT_TRUE(runMainUntil([&] { return request->isFinished(); }));
    ASSERT_TRUE(request->error());
    EXPECT_EQ(request->error()->code(), HTRequestCancelledErrorType);
    EXPECT_TRUE(request->isCancelled());

    // The answer arrives after all: nothing is sent, and the request stays cancelled.
    if (GetParam().area) {
        request->setUsername(user);
        request->setPassword(password);
    } else {
        request->setProxyUsername(user);
        request->setProxyPassword(password);
    }
    request->retryUsingSuppliedCredentials();
    auto probe = HTRequest::requestWithURL(urlOf(apache ? apache->url("/") : nginx->url("/")));
    runRequest(probe, Mode::Asynchronous);
    EXPECT_EQ(request->error()->code(), HTRequestCancelledErrorType);
    EXPECT_NE(request->responseStatusCode(), 200);
    EXPECT_EQ(delegate->count("finished"), 0);
}

INSTANTIATE_TEST_SUITE_P(, HTRequestAskingAgain, testing::ValuesIn(kChallengers),
    [](const testing::TestParamInfo<ChallengerCase>& info) { return std::string(info.param.name); });

namespace {

// The Digest challenges a server sends, in order, and the algorithm the answer should use: the
// strongest one offered.
struct DigestCase {
    const char* name;
    std::vector<std::string> offered;
    const char* chosen;
};

void PrintTo(const DigestCase& c, std::ostream* os) { *os << c.name; }

const DigestCase kDigestCases[] = {
    { "sha256", { "SHA-256" }, "SHA-256" },
    { "sha256_sess", { "SHA-256-sess" }, "SHA-256-sess" },
    { "md5_sess", { "MD5-sess" }, "MD5-sess" },
    { "sha256_before_md5", { "SHA-256", "MD5" }, "SHA-256" },
    { "md5_before_sha256", { "MD5", "SHA-256" }, "SHA-256" },
};

class HTRequestDigestAlgorithms : public testing::TestWithParam<std::tuple<DigestCase, Mode>> { };

} // namespace

// digest_server.py checks the answer with hashlib; a wrong password is refused as any other.
TEST_P(HTRequestDigestAlgorithms, AnswersWithTheStrongestAlgorithmOffered)
{
    auto [c, mode] = GetParam();
    std::vector<std::string> arguments { "ada", "s3cret pass" };
    arguments.insert(arguments.end(), c.offered.begin(), c.offered.end());
    auto server = ScriptServer::start("digest_server.py", arguments);
    ASSERT_TRUE(server);
    HTRequest::clearSession();
    auto request = HTRequest::requestWithURL(urlOf(server->url("/private?x=1")));
    request->setUsername("ada");
    request->setPassword("s3cret pass");
    runRequest(request, mode);
    ASSERT_FALSE(request->error()) << request->error()->description();
    EXPECT_EQ(request->responseStatusCode(), 200);
    EXPECT_EQ(body(*request), std::string("hello ada with ") + c.chosen);
    EXPECT_EQ(request->authenticationScheme(), "Digest");

    // The session's credentials answer the next request before any challenge.
    auto again = HTRequest::requestWithURL(urlOf(server->url("/other")));
    runRequest(again, mode);
    ASSERT_FALSE(again->error()) << again->error()->description();
    EXPECT_EQ(body(*again), std::string("hello ada with ") + c.chosen);

    HTRequest::clearSession();
    auto wrong = HTRequest::requestWithURL(urlOf(server->url("/private")));
    wrong->setUsername("ada");
    wrong->setPassword("not the password");
    runRequest(wrong, mode);
    ASSERT_TRUE(wrong->error());
    EXPECT_EQ(wrong->error()->code(), HTAuthenticationErrorType) << wrong->error()->description();
    EXPECT_EQ(wrong->responseStatusCode(), 401);
}

INSTANTIATE_TEST_SUITE_P(, HTRequestDigestAlgorithms,
    testing::Combine(testing::ValuesIn(kDigestCases), testing::Values(Mode::Synchronous, Mode::Asynchronous)),
    [](const testing::TestParamInfo<std::tuple<DigestCase, Mode>>& info) {
        return std::string(std::get<0>(info.param).name)
            + (std::get<1>(info.param) == Mode::Synchronous ? "_Synchronous" : "_Asynchronous");
    });
