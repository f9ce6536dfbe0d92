/*
 * Runs requests against a real nginx and checks what a caller can see: error, status, body, final
 * URL and the order of delegate events. The fixture starts a new server for each test, and its
 * tests run once in synchronous and once in asynchronous mode through runRequest, so both ways
 * have to give the same outcome. The plain tests after them start what they need themselves and
 * cover cancelling, the shared network thread and requests that cannot begin.
 */
#include "HTTPTestSupport.h"

#include "http/HTDataDecompressor.h"
#include "ns/OperationQueue.h"
#include "ns/String.h"

#include <fstream>
#include <set>
#include <sstream>

using servers::Nginx;

namespace {

class HTRequestAgainstNginx : public testing::TestWithParam<Mode> {
protected:
    void SetUp() override
    {
        nginx = Nginx::start();
        ASSERT_TRUE(nginx) << "nginx did not start";
    }
    std::shared_ptr<HTRequest> get(const std::string& path)
    {
        return HTRequest::requestWithURL(urlOf(nginx->url(path)));
    }

    std::unique_ptr<Nginx> nginx;
};

} // namespace

TEST_P(HTRequestAgainstNginx, GetsAFile)
{
    auto request = get("/ok.txt");
    auto recorder = runRequest(request, GetParam());
    EXPECT_FALSE(request->error()) << request->error()->description();
    EXPECT_EQ(request->responseStatusCode(), 200);
    EXPECT_EQ(request->responseStatusMessage(), "HTTP/1.1 200 OK");
    EXPECT_EQ(body(*request), "ok\n");
    EXPECT_EQ(request->contentLength(), 3u);
    // The name is asked for in lower case: header lookup ignores case.
    EXPECT_EQ(request->responseHeader("content-type"), "text/plain");
    EXPECT_TRUE(request->isFinished());
    EXPECT_FALSE(request->isExecuting());
    // The whole list is compared, so an extra event, such as a second finish, fails the test as
    // much as a missing one.
    EXPECT_EQ(recorder->events(), (std::vector<std::string> { "started", "headers", "finished" }));
}

// A block that holds its own request (the usual way to read the answer in it) does not keep the
// request alive once it ended, whether it finished or failed.
TEST_P(HTRequestAgainstNginx, BlocksThatHoldTheirRequestLetItGoWhenItEnds)
{
    // A port that was just free has no listener, so the connection is refused and the failed block
    // runs.
    auto refused = "http://127.0.0.1:" + std::to_string(test::freePort()) + "/ok.txt";
    for (auto url : { nginx->url("/ok.txt"), refused }) {
        SCOPED_TRACE(url);
        std::weak_ptr<HTRequest> weak;
        // Each outcome adds its own number: 1 for a 200, 10 for a failure with an error, 100 for a
        // wrong state. A sum such as 11 would mean that both blocks ran.
        std::atomic<int> ended { 0 };
        {
            auto request = HTRequest::requestWithURL(urlOf(url));
            weak = request;
            // The request owns the block and the block owns the request, a cycle that keeps both
            // alive until the request drops its blocks at the end. The inner scope takes away the
            // test's own reference, so weak can expire only if that happens.
            request->setCompletionBlock([request, &ended] { ended += request->responseStatusCode() == 200 ? 1 : 100; });
            request->setFailedBlock([request, &ended] { ended += request->error() ? 10 : 100; });
            if (GetParam() == Mode::Synchronous)
                request->startSynchronous();
            else
                request->startAsynchronous();
        }
        EXPECT_TRUE(runMainUntil([&] { return ended.load() != 0; }));
        EXPECT_EQ(ended.load(), url == refused ? 10 : 1);
        // Waited for separately, since the count changes while the block still runs and holds the
        // request.
        EXPECT_TRUE(runMainUntil([&] { return weak.expired(); }));
    }
}

TEST_P(HTRequestAgainstNginx, ReusesTheKeptAliveConnection)
{
    for (int i = 0; i < 3; ++i) {
        auto request = get("/ok.txt");
        runRequest(request, GetParam());
        ASSERT_FALSE(request->error());
        EXPECT_TRUE(request->connectionCanBeReused());
    }
    // nginx numbers its connections: all three requests came over the first one.
    auto log = nginx->accessLog(3);
    ASSERT_EQ(log.size(), 3u);
    std::set<std::string> connections;
    for (auto& line : log)
        connections.insert(line.substr(0, line.find(' ')));
    EXPECT_EQ(connections.size(), 1u) << log[0] << " / " << log[1] << " / " << log[2];
    // The second field counts the requests on that connection, so a third line that starts with "1
    // 3" gives 3.
    EXPECT_EQ(log[2].substr(log[2].find(' ') + 1, 1), "3");
}

TEST_P(HTRequestAgainstNginx, InflatesGzipMadeOnTheFlyWhenTheBodyIsAskedFor)
{
    auto request = get("/gzip/text.txt");
    runRequest(request, GetParam());
    ASSERT_FALSE(request->error());
    EXPECT_TRUE(request->isResponseCompressed());
    auto expected = test::readFile(nginx->root() / "gzip" / "text.txt");
    // The body is kept as received; Python's gzip reads it back to the file.
    auto raw = request->rawResponseData()->toString();
    EXPECT_NE(raw, expected);
    EXPECT_EQ(
        test::python("import gzip, sys; sys.stdout.buffer.write(gzip.decompress(sys.stdin.buffer.read()))", {}, raw),
        expected);
    EXPECT_EQ(body(*request), expected);
}

TEST_P(HTRequestAgainstNginx, KeepsAPrecompressedFileAsItIsAndInflatesItOnRequest)
{
    auto request = get("/static/pre.txt");
    runRequest(request, GetParam());
    ASSERT_FALSE(request->error());
    // The raw body is the stored .gz file byte for byte; the plain text appears only when the body
    // is read below.
    EXPECT_EQ(request->rawResponseData()->toString(), test::readFile(nginx->root() / "static" / "pre.txt.gz"));
    EXPECT_EQ(body(*request), test::readFile(nginx->root() / "static" / "pre.txt"));
}

TEST_P(HTRequestAgainstNginx, InflatesWhileReadingWhenAskedNotToWait)
{
    auto request = get("/gzip/text.txt");
    request->setShouldWaitToInflateCompressedResponses(false);
    runRequest(request, GetParam());
    ASSERT_FALSE(request->error());
    auto expected = test::readFile(nginx->root() / "gzip" / "text.txt");
    // Unlike in the two tests above, the raw data is plain text already, since it was inflated as
    // it was read.
    EXPECT_EQ(request->rawResponseData()->toString(), expected);
    EXPECT_EQ(body(*request), expected);
}

TEST_P(HTRequestAgainstNginx, AGzipBodyInflatesOnlyUpToTheBound)
{
    ScopedDefaultMaxInflatedLength bound(1000);
    auto request = get("/static/pre.txt");
    request->setShouldWaitToInflateCompressedResponses(false);
    runRequest(request, GetParam());
    ASSERT_TRUE(request->error());
    EXPECT_EQ(request->error()->code(), HTCompressionError);
    // After the failure the raw data may be null or hold a part of the text, but no more than the
    // 1000 bytes of the bound.
    EXPECT_FALSE(request->rawResponseData() && request->rawResponseData()->length() > 1000);
}

TEST_P(HTRequestAgainstNginx, Answers204WithNoBody)
{
    auto request = get("/204");
    runRequest(request, GetParam());
    ASSERT_FALSE(request->error());
    EXPECT_EQ(request->responseStatusCode(), 204);
    // An empty body is data of length 0, not a null pointer, so its length can be asked for.
    EXPECT_EQ(request->rawResponseData()->length(), 0u);
}

TEST_P(HTRequestAgainstNginx, AChallengeEndsTheRequestWithCode3UntilCredentialsCanBeApplied)
{
    auto request = get("/401");
    auto recorder = runRequest(request, GetParam());
    ASSERT_TRUE(request->error());
    EXPECT_EQ(request->error()->code(), HTAuthenticationErrorType);
    EXPECT_EQ(request->error()->localizedDescription(), "Authentication needed");
    // The error does not hide the answer: the status of the response can still be read.
    EXPECT_EQ(request->responseStatusCode(), 401);
    EXPECT_EQ(recorder->count("failed"), 1);
}

TEST_P(HTRequestAgainstNginx, SendsAConditionalGet)
{
    auto first = get("/ok.txt");
    runRequest(first, GetParam());
    auto etag = first->responseHeader("ETag");
    ASSERT_TRUE(etag);
    auto second = get("/ok.txt");
    second->addRequestHeader("If-None-Match", *etag);
    runRequest(second, GetParam());
    EXPECT_FALSE(second->error());
    // 304 is one of the 3xx codes, but it is neither followed as a redirect nor reported as an
    // error.
    EXPECT_EQ(second->responseStatusCode(), 304);
    EXPECT_EQ(second->rawResponseData()->length(), 0u);
}

TEST_P(HTRequestAgainstNginx, FollowsRedirectsByTheirRules)
{
    // What the target should see: 301, 302 and 303 turn the POST into a GET without a body, while
    // 307 repeats both method and body.
    struct Case {
        const char* path;
        const char* method; // at the target
        bool bodyFollows;
    } cases[] = {
        { "/redirect/301", "GET", false },
        { "/redirect/302", "GET", false },
        { "/redirect/303", "GET", false },
        { "/redirect/307", "POST", true },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto request = get(c.path);
        // Adding a body is enough to make this a POST; the test does not set the method.
        request->appendPostData(ns::Data::fromString("a=1"));
        request->addRequestHeader("Content-Type", "application/x-test");
        auto recorder = runRequest(request, GetParam());
        ASSERT_FALSE(request->error()) << request->error()->description();
        EXPECT_EQ(request->url()->path(), "/method");
        EXPECT_EQ(request->originalURL()->path(), c.path);
        EXPECT_EQ(request->redirectCount(), 1);
        EXPECT_EQ(recorder->count("redirected"), 1);
        // The /method path answers with five fields split by bars: method, content length, content
        // type, authorization and cookies. A body of a=1 that follows gives 3 as the second field;
        // a dropped one leaves that field and the content type empty.
        auto parts = ns::componentsSeparatedByString(body(*request), "|");
        ASSERT_EQ(parts.size(), 5u);
        EXPECT_EQ(parts[0], c.method);
        EXPECT_EQ(parts[1], c.bodyFollows ? "3" : "");
        EXPECT_EQ(parts[2], c.bodyFollows ? "application/x-test" : "");
    }
}

TEST_P(HTRequestAgainstNginx, KeepsMethodOn301And302InRFC2616ModeButNotOn303)
{
    for (auto [path, method] :
        { std::pair { "/redirect/301", "POST" }, { "/redirect/302", "POST" }, { "/redirect/303", "GET" } }) {
        SCOPED_TRACE(path);
        auto request = get(path);
        request->setShouldUseRFC2616RedirectBehaviour(true);
        request->appendPostData(ns::Data::fromString("xyz"));
        runRequest(request, GetParam());
        ASSERT_FALSE(request->error());
        // The bar in the prefix makes the whole method field match, not just its start.
        EXPECT_TRUE(ns::hasPrefix(body(*request), std::string(method) + "|"));
    }
}

TEST_P(HTRequestAgainstNginx, ResolvesARelativeLocation)
{
    auto request = get("/redirect/relative");
    runRequest(request, GetParam());
    ASSERT_FALSE(request->error());
    EXPECT_EQ(request->url()->absoluteString(), nginx->url("/method"));
}

TEST_P(HTRequestAgainstNginx, FollowsFiveRedirectsAndFailsOnTheSixth)
{
    // The number in the path is not the count of redirects: /chain/3 ends after five, while
    // /chain/2 goes one past the limit.
    auto five = get("/chain/3");
    runRequest(five, GetParam());
    EXPECT_FALSE(five->error());
    EXPECT_EQ(body(*five), "ok\n");
    EXPECT_EQ(five->redirectCount(), 5);

    auto six = get("/chain/2");
    auto recorder = runRequest(six, GetParam());
    ASSERT_TRUE(six->error());
    EXPECT_EQ(six->error()->domain(), HTRequestErrorDomain);
    EXPECT_EQ(six->error()->code(), HTTooMuchRedirectionErrorType);
    EXPECT_EQ(six->error()->localizedDescription(), "The request failed because it redirected too many times");
    EXPECT_EQ(recorder->count("failed"), 1);
    EXPECT_EQ(recorder->count("finished"), 0);
}

TEST_P(HTRequestAgainstNginx, KeepsAuthorizationOnTheSameServer)
{
    auto request = get("/redirect/307");
    request->addRequestHeader("Authorization", "Bearer secret");
    runRequest(request, GetParam());
    ASSERT_FALSE(request->error());
    // The opposite case, where the header is dropped on the way to another server, is in
    // FormTests.cpp.
    EXPECT_EQ(ns::componentsSeparatedByString(body(*request), "|")[3], "Bearer secret");
}

TEST_P(HTRequestAgainstNginx, DoesNotFollowARedirectToAFile)
{
    auto request = get("/redirect/file");
    runRequest(request, GetParam());
    ASSERT_TRUE(request->error());
    EXPECT_EQ(request->error()->code(), HTUnableToCreateRequestErrorType);
    // The user list of a Unix system usually starts with root:, so a body that begins this way
    // would mean that a local file was read.
    EXPECT_NE(body(*request).find("root:"), 0u);
}

TEST_P(HTRequestAgainstNginx, SendsCookiesSetOnTheWay)
{
    // The storage is shared by the whole process, and a cookie left by an earlier test could spoil
    // the exact match below.
    net::CookieStorage::shared().removeAll();
    auto request = get("/redirect/cookie");
    runRequest(request, GetParam());
    ASSERT_FALSE(request->error());
    EXPECT_EQ(ns::componentsSeparatedByString(body(*request), "|")[4], "flavour=oat");
}

TEST_P(HTRequestAgainstNginx, TimesOutWithCode2)
{
    auto request = get("/slow/big.bin");
    request->setTimeOutSeconds(0.5);
    auto recorder = runRequest(request, GetParam());
    ASSERT_TRUE(request->error());
    EXPECT_EQ(request->error()->code(), HTRequestTimedOutErrorType);
    EXPECT_EQ(request->error()->localizedDescription(), "The request timed out");
    EXPECT_EQ(recorder->count("failed"), 1);
    EXPECT_EQ(recorder->count("finished"), 0);
}

TEST_P(HTRequestAgainstNginx, RetriesOnTimeOutAsOftenAsAsked)
{
    auto request = get("/slow/big.bin");
    request->setTimeOutSeconds(0.3);
    request->setNumberOfTimesToRetryOnTimeout(2);
    auto recorder = runRequest(request, GetParam());
    ASSERT_TRUE(request->error());
    EXPECT_EQ(request->error()->code(), HTRequestTimedOutErrorType);
    EXPECT_EQ(request->retryCount(), 2);
    // One start and two retries make three tries of 0.3 seconds each. Each try reports a start,
    // but the failure is reported only once, after the last.
    EXPECT_EQ(recorder->count("started"), 3);
    EXPECT_EQ(recorder->count("failed"), 1);
}

TEST_P(HTRequestAgainstNginx, ANonHTTPURLIsRefused)
{
    auto request = HTRequest::requestWithURL(urlOf("ftp://127.0.0.1/file"));
    auto recorder = runRequest(request, GetParam());
    ASSERT_TRUE(request->error());
    EXPECT_EQ(request->error()->code(), HTUnableToCreateRequestErrorType);
    EXPECT_EQ(request->error()->localizedDescription(), "Unable to create request (bad url?)");
}

// Without this the TEST_P bodies above would not run. The empty first argument is the optional
// prefix of the test names.
INSTANTIATE_TEST_SUITE_P(, HTRequestAgainstNginx, testing::Values(Mode::Synchronous, Mode::Asynchronous), modeName);

TEST(HTRequest, CancellingARunningRequestReportsOneFailureWithCode4)
{
    auto nginx = Nginx::start();
    ASSERT_TRUE(nginx);
    auto request = HTRequest::requestWithURL(urlOf(nginx->url("/slow/big.bin")));
    auto recorder = std::make_shared<Recorder>();
    request->setDelegate(recorder);
    std::atomic<bool> started { false };
    request->setStartedBlock([&] { started = true; });
    request->startAsynchronous();
    // Waits for the start, so that the cancel meets a request already under way and not one still
    // waiting to begin.
    ASSERT_TRUE(runMainUntil([&] { return started.load(); }));
    request->cancel();
    ASSERT_TRUE(runMainUntil([&] { return recorder->done.load(); }));
    ASSERT_TRUE(request->error());
    EXPECT_EQ(request->error()->code(), HTRequestCancelledErrorType);
    EXPECT_EQ(request->error()->localizedDescription(), "The request was cancelled");
    EXPECT_TRUE(runMainUntil([&] { return request->isCancelled(); }));
    // A second cancel changes nothing.
    request->cancel();
    ASSERT_TRUE(runMainUntil([&] { return request->isFinished(); }));
    // Counted at the very end, after the second cancel and the finish, so that a late second
    // failure would show.
    EXPECT_EQ(recorder->count("failed"), 1);
}

TEST(HTRequest, CancellingASynchronousRequestFromAnotherThreadEndsIt)
{
    auto nginx = Nginx::start();
    ASSERT_TRUE(nginx);
    auto request = HTRequest::requestWithURL(urlOf(nginx->url("/slow/big.bin")));
    // startSynchronous blocks this thread until the request ends, so the cancel is given from
    // within the started block.
    request->setStartedBlock([request] { request->cancel(); });
    request->startSynchronous();
    ASSERT_TRUE(request->error());
    EXPECT_EQ(request->error()->code(), HTRequestCancelledErrorType);
}

TEST(HTRequest, AsynchronousRequestsRunOnTheOneNetworkThread)
{
    auto nginx = Nginx::start();
    ASSERT_TRUE(nginx);
    std::vector<std::shared_ptr<HTRequest>> requests;
    std::atomic<int> finished { 0 };
    for (int i = 0; i < 8; ++i) {
        auto request = HTRequest::requestWithURL(urlOf(nginx->url("/ok.txt")));
        request->setCompletionBlock([&] { ++finished; });
        // The list keeps the requests alive until their bodies are read at the end.
        requests.push_back(request);
        request->startAsynchronous();
    }
    ASSERT_TRUE(runMainUntil([&] { return finished.load() == 8; }));
    // The answer does not depend on the request: null gives the same thread as a real one.
    EXPECT_EQ(HTRequest::threadForRequest(nullptr), HTRequest::threadForRequest(requests[0].get()));
    for (auto& request : requests)
        EXPECT_EQ(body(*request), "ok\n");
}

TEST(HTRequest, ARequestWithoutURLFailsWithCode5)
{
    auto request = HTRequest::requestWithURL(std::nullopt);
    auto recorder = runRequest(request, Mode::Synchronous);
    ASSERT_TRUE(request->error());
    EXPECT_EQ(request->error()->code(), HTUnableToCreateRequestErrorType);
    // The failure is the only event; no start is reported for a request that has no URL.
    EXPECT_EQ(recorder->events(), (std::vector<std::string> { "failed" }));
}

TEST(HTRequest, ARequestThatAlreadyFailedFinishesWithoutTouchingTheNetwork)
{
    auto request = HTRequest::requestWithURL(std::nullopt);
    runRequest(request, Mode::Synchronous);
    // A new recorder, since the first run has already reported its failure to the old one. The URL
    // set below is well formed, so it is the error kept from that run that has to stop main() from
    // starting.
    auto recorder = std::make_shared<Recorder>();
    request->setDelegate(recorder);
    request->setURL(urlOf("http://127.0.0.1:1/"));
    request->main();
    EXPECT_TRUE(recorder->events().empty());
}

TEST(HTRequest, StartingACancelledRequestSynchronouslyReturnsAtOnce)
{
    auto request = HTRequest::requestWithURL(urlOf("http://127.0.0.1:1/"));
    request->cancel();
    // The cancel may take effect a little later, so the test waits for either flag before the
    // start.
    ASSERT_TRUE(runMainUntil([&] { return request->isCancelled() || request->complete(); }, 5));
    request->startSynchronous();
    EXPECT_FALSE(request->inProgress());
}
