#include "HTTPTestSupport.h"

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
