#include "HTTPTestSupport.h"
#include "http/HTDownloadCache.h"
#include "support/TestSupport.h"

#include <atomic>
#include <thread>

using servers::Apache;

namespace {

// What another thread writes while the requests run: equal values in fresh strings, so that
// every request still succeeds when each read and write is whole, and a torn one shows.
struct Written {
    std::string user { Apache::user() };
    std::string password { Apache::password() };
    int policies[2] { HTCacheNoRead | HTCacheNoWrite, HTCacheNoRead };
    double timeOuts[2] { 20, 30 };
};

} // namespace

// The caller's thread keeps setting the credentials, the proxy, the cache policy and the time-out
// of requests that the network thread is running (a server challenge makes each run read the
// credentials more than once); a third thread reads them back. Every read sees a value that was
// written, and every request ends with the page the credentials open.
TEST(HTRequestProperties, SettingsSetFromAnotherThreadWhileTheRequestsRun)
{
    auto apache = Apache::start();
    ASSERT_TRUE(apache);
    test::TempDir folder;
    auto cache = std::make_shared<HTDownloadCache>();
    cache->setStoragePath(folder.path().string());
    const Written written;

    std::vector<std::shared_ptr<HTRequest>> requests;
    for (int i = 0; i < 16; ++i) {
        auto request
            = HTRequest::requestWithURL(urlOf(apache->url("/basic/secret.txt")), cache.get(), written.policies[i % 2]);
        request->setUsername(written.user);
        request->setPassword(written.password);
        request->setUseSessionPersistence(false);
        request->setTimeOutSeconds(written.timeOuts[0]);
        requests.push_back(request);
    }
    std::atomic<bool> stop { false };
    std::atomic<int> strayReads { 0 };
    std::thread setter([&] {
        for (unsigned turn = 0; !stop; ++turn) {
            for (auto& request : requests) {
                request->setUsername(std::string(written.user));
                request->setPassword(std::string(written.password));
                request->setProxyHost(std::nullopt);
                request->setProxyPort(0);
                request->setCachePolicy(written.policies[turn % 2]);
                request->setTimeOutSeconds(written.timeOuts[turn % 2]);
            }
        }
    });
    std::thread reader([&] {
        while (!stop) {
            for (auto& request : requests) {
                int policy = request->cachePolicy();
                double timeOut = request->timeOutSeconds();
                if (request->username() != written.user || request->password() != written.password
                    || request->proxyHost() || (policy != written.policies[0] && policy != written.policies[1])
                    || (timeOut != written.timeOuts[0] && timeOut != written.timeOuts[1]))
                    ++strayReads;
            }
        }
    });
    for (auto& request : requests)
        request->startAsynchronous();
    bool ended = runMainUntil([&] {
        return std::all_of(requests.begin(), requests.end(), [](auto& request) { return request->isFinished(); });
    });
    stop = true;
    setter.join();
    reader.join();
    ASSERT_TRUE(ended);
    EXPECT_EQ(strayReads.load(), 0);
    for (auto& request : requests) {
        ASSERT_FALSE(request->error()) << request->error()->localizedDescription();
        EXPECT_EQ(request->responseStatusCode(), 200);
        EXPECT_EQ(body(*request), "the basic secret\n");
        EXPECT_EQ(request->authenticationScheme(), "Basic");
    }
}

// Run state a caller sets before the run steers it as the run's own would: headers marked built
// go out as the caller wrote them, redirects counted already count towards the limit, and a request
// marked synchronous asks nobody for credentials.
TEST(HTRequestProperties, RunStateSetBeforeTheRunSteersIt)
{
    auto apache = Apache::start();
    auto nginx = servers::Nginx::start();
    ASSERT_TRUE(apache && nginx);

    // The jar holds a cookie for the server, which a run that builds the headers sends.
    EmptyCookieJar jar;
    auto server = net::URLParts::parse(nginx->url("/"));
    ASSERT_TRUE(server);
    net::CookieStorage::shared().setCookies(
        net::Cookie::cookiesWithResponseHeaderLines({ "flavour=oat; Path=/" }, *server), *server);
    for (bool built : { false, true }) {
        SCOPED_TRACE(built ? "marked built" : "built by the run");
        auto request = HTRequest::requestWithURL(urlOf(nginx->url("/method")));
        request->addRequestHeader("Authorization", "Bearer caller");
        request->setHaveBuiltRequestHeaders(built);
        runRequest(request, Mode::Asynchronous);
        ASSERT_FALSE(request->error()) << request->error()->description();
        // method|length|type|authorization|cookie, as nginx saw them.
        EXPECT_EQ(body(*request), built ? "GET|||Bearer caller|" : "GET|||Bearer caller|flavour=oat");
    }

    struct RedirectCase {
        int countBefore;
        int code; // 0: the redirect is followed
    };
    for (auto c : { RedirectCase { 0, 0 }, RedirectCase { 4, 0 }, RedirectCase { 5, HTTooMuchRedirectionErrorType } }) {
        SCOPED_TRACE(c.countBefore);
        auto request = HTRequest::requestWithURL(urlOf(nginx->url("/redirect/302")));
        request->setRedirectCount(c.countBefore);
        runRequest(request, Mode::Asynchronous);
        if (c.code) {
            ASSERT_TRUE(request->error());
            EXPECT_EQ(request->error()->code(), c.code);
        } else {
            ASSERT_FALSE(request->error()) << request->error()->description();
            EXPECT_EQ(body(*request).substr(0, 4), "GET|");
            EXPECT_EQ(request->redirectCount(), c.countBefore + 1);
        }
    }

    auto delegate = std::make_shared<CredentialsDelegate>();
    delegate->user = Apache::user();
    delegate->secret = Apache::password();
    auto quiet = HTRequest::requestWithURL(urlOf(apache->url("/basic/secret.txt")));
    quiet->setDelegate(delegate);
    quiet->setSynchronous(true);
    quiet->startAsynchronous();
    ASSERT_TRUE(runMainUntil([&] { return delegate->done.load(); }));
    ASSERT_TRUE(quiet->error());
    EXPECT_EQ(quiet->error()->code(), HTAuthenticationErrorType);
    EXPECT_EQ(delegate->asked.load(), 0);
}
